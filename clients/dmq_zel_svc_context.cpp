/*
 * Holds the working state of one voice-network client: login parsing and answers (passed on to
 * helper functions), the System Managers' verdict over three link records, the preparation of a
 * join into a network, the client-list entries and sort key, the log lines, and the reading of its
 * command lines. An accepted connect line builds the list entries at once. JoinPrepare later works
 * out the ClientFlags role and options and the granted extensions, and stores ClientFlags before
 * SetLineRights, because the rights take the owner role from those flags. The worker reads a
 * locked copy of Rights_ for each command line and stamps the parsed line with that copy's network
 * and serial. ClientFlags is atomic, and Rights_ is guarded by RightsLock_.
 */
#include "clients/dmq_zel_svc_context.hpp"

#include <algorithm>
#include <string>

#include "foundation/dmq_ansi_unicode_converter.hpp"
#include "foundation/dmq_syscharset.hpp"
#include "foundation/dmq_zel_classes.hpp"
#include "clients/dmq_zel_svc_login_answer.hpp"
#include "clients/dmq_zel_svc_network.hpp"
#include "net/dmq_sock.hpp"
#include "service/dmq_zel_svc_bases.hpp"
#include "service/dmq_zel_svc_globals.hpp"
#include "service/dmq_zel_svc_networks_list.hpp"
#include "service/dmq_zel_svc_server_id.hpp"
#include "service/dmq_zel_svc_sysman_queue.hpp"
#include "service/dmq_zel_utils.hpp"

namespace zel {

namespace {

using DC = TZELSVCDisconnectCause;

// Accept marks by manager mode (row) and answer code (column).
constexpr bool kManagerAccept[4][6] = {
    {true, true, true, true, true, true},
    {true, true, true, true, true, true},
    {true, true, true, false, false, true},
    {true, true, false, false, false, false},
};

// Adds the type's value to '0', so a client type of value 2 gives the character '2' for the CL
// element and the sort key.
char TypeDigit(TZELClientType T) { return static_cast<char>('0' + static_cast<int>(T)); }

// A field of the sort key: the bytes cut or filled with blanks to Width.
void AddFixedWidth(TStringBldA& B, AnsiView S, int32_t Width) {
    // n is the byte count, capped at Width, and the rest is filled with blanks. With Width 19,
    // "Germany" gives its 7 bytes plus 12 blanks, and a 25-byte text gives its first 19 bytes and
    // no blanks. Width - n is never negative.
    const int32_t n = static_cast<int32_t>(std::min(S.size(), static_cast<size_t>(Width)));
    StrBldAAddBuf(B, S.data(), n);
    StrBldAAddChars(B, ' ', Width - n);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction.

TZELSVCContext::TZELSVCContext(TZELService* Owner, int32_t Handle, AnsiView PeerText, int32_t ConnValue,
                               int32_t Extra)
    : TZELSVCWrkCtx(Owner, Handle, PeerText, ConnValue, Extra) {
    Tag = ZELWrkCtxTagClient;
    // All three links' records: a client may be asked by every link.
    for (TZELSVCContextManagerInfo& m : ManagerInfo) m = TZELSVCContextManagerInfo{};
    // Both ticks come from the same GetTickMs reading.
    LastActivity = ConnectTick = GetTickMs();
    StrBldAInit(RecvLine, 250);
    StrBldAInit(Answer, 150);
    // Built once here, so LogName keeps the peer and connection texts as they stood at
    // construction.
    LogName = u"Client: " + WidenStrU(this->PeerText()) + u" " + WidenStrU(ConnText());
}

TZELSVCContext::~TZELSVCContext() = default;

// This base answer is never over the limit, whatever Limit is.
bool TZELSVCContext::vIsOutputOverLimit(int32_t) const { return false; }

// Without an owning service the level is 0. A relaxed load is enough for a plain level that other
// threads may change.
int32_t TZELSVCContext::ClientLogLevel() const noexcept { return Owner ? Owner->LogClientLevel.load(std::memory_order_relaxed) : 0; }

UnicodeString TZELSVCContext::ServerCharset() const { return Owner ? Owner->GetServerCharsetName() : UnicodeString(); }

UnicodeString TZELSVCContext::TextCharset() const { return NetworkCharsetName(Net, ServerCharset()); }

void TZELSVCContext::OpenTextCharset(TAnsiUnicodeConverter& Converter) const {
    OpenClientCharset(Converter, TextCharset());
}

UnicodeString TZELSVCContext::LogTextOf(AnsiView Bytes) const { return ClientBytesLogText(TextCharset(), Bytes); }

// ---------------------------------------------------------------------------------------------
// Login.

void TZELSVCContext::ParseConnectString(AnsiView Line) {
    // Without an owner, only the charset and the log level are filled in, and the country, network
    // and network list keep their defaults.
    TZELConnectLineEnv env;
    env.ServerCharset = ServerCharset();
    if (Owner != nullptr) {
        env.DefaultCountry = Owner->DefaultCountry();
        env.DefaultNetwork = Owner->DefaultNetwork();
        env.Networks = Owner->LoginNetworks();
    }
    env.LogLevel = ClientLogLevel();
    TZELConnectLineReport report;
    ParseConnectLine(Line, env, report);
    // The report's cause is applied before its lines are logged, whatever the parse result.
    SetDisconnectCause(report.Cause);
    // Each report line goes to the error log or the plain log according to its Error mark.
    for (const TZELConnectLineReport::TLine& l : report.Lines) {
        if (l.Error)
            LogError(l.Text);
        else
            LogText(l.Text);
    }
    // Only an accepted handshake builds the list entries; a refused one leaves them as they were.
    if (HandshakeResult == ZELLoginAccepted) BuildListEntries();
}

AnsiView TZELSVCContext::AcceptedWord() const { return LoginAnswerWord(*this); }

void TZELSVCContext::BuildLoginAnswer(TStringBldA& B, bool Accepted, AnsiView AL) {
    BuildLoginAnswerLines(B, *this, Accepted, AL, Owner);
}

void TZELSVCContext::SendAcceptedLogin() {
    const AnsiView word = AcceptedWord();
    // The shared Answer builder is reused for each login answer, and the view passed on points
    // into it.
    BuildLoginAnswer(Answer, true, word);
    vSendLoginAnswer(StrBldAView(Answer));
}

void TZELSVCContext::BuildRefusal(TStringBldA& B, uint8_t Reason) { BuildLoginRefusal(B, *this, Reason, Owner); }

void TZELSVCContext::RefuseHandshake() {
    // The cause is set first, then the refusal is written into Answer, and the posted record
    // carries a view of that builder.
    SetDisconnectCause(LoginRefusalCause(HandshakeResult, Owner));
    BuildRefusal(Answer, HandshakeResult);
    if (Owner) Owner->PostLoginRefused(this, StrBldAView(Answer));
}

bool TZELSVCContext::BuildStateAnswer(TStringBldA& B) { return BuildLoginStateAnswer(B, *this, Owner); }

// ---------------------------------------------------------------------------------------------
// The System Managers' verdict.

bool TZELSVCContext::ManagerAccepts(TZELSystemManagerMode Mode, uint8_t Answer) noexcept {
    const unsigned row = static_cast<unsigned>(Mode);
    // Both indexes are bounds-checked, and an unknown mode or answer code is not accepted. Column
    // 0 ("no answer yet") is true in all four rows. Row 3 accepts only answers 0 and 1, and row 2
    // also refuses answers 3 and 4.
    return row < 4 && Answer < 6 && kManagerAccept[row][Answer];
}

bool TZELSVCContext::ManagerVerdict(uint8_t& Reason) const {
    // Both a missing network and standalone mode throw, so callers must check the mode first.
    if (Net == nullptr || Net->EffectiveManagerMode() == TZELSystemManagerMode::smm_Standalone)
        throw Exception("Manager mode must not be STANDALONE");
    const uint32_t mask = Net->ActiveManagersMask();
    bool any = false;
    uint32_t answered = 0;  // bit n: some selected link answered n
    // Bit i of the active mask selects link i. The first selected link marked accepted returns
    // true at once; otherwise each selected answer is added as a bit. For example, answers 3 and 5
    // give answered = 0b101000.
    for (int i = 0; i < 3; ++i) {
        if ((mask & (1u << i)) == 0) continue;
        any = true;
        if (ManagerInfo[i].Accept) return true;
        answered |= 1u << ManagerInfo[i].Answer;
    }
    // If no link is selected, the result is false and Reason is left untouched.
    if (!any) return false;
    // DUPL is checked first, then WRONG, BLOCK and ERROR. In the example above Reason becomes
    // DUPL, though link 0 answered WRONG.
    for (uint8_t r : {ZELLoginDupl, ZELLoginWrong, ZELLoginBlock, ZELLoginError}) {
        if (answered & (1u << r)) {
            Reason = r;
            return false;
        }
    }
    // Only "none" or "OK" answers without an accept mark remain, so no refusal reason is given.
    Reason = 0;
    return false;
}

void TZELSVCContext::ResetManagerAnswers(TZELSystemManagerMode Mode) {
    ManagerAnswerCount = 0;
    for (TZELSVCContextManagerInfo& m : ManagerInfo) {
        m.Session.clear();
        m.Answer = 0;
        // Answer 0 is accepted in every table row, so a reset link counts as accepting until its
        // answer is remarked.
        m.Accept = ManagerAccepts(Mode, 0);
    }
}

void TZELSVCContext::ClearManagerAnswer(int32_t Link, TZELSystemManagerMode Mode) {
    // A link index outside 0 to 2 is ignored. The count never drops below zero.
    if (Link < 0 || Link > 2) return;
    TZELSVCContextManagerInfo& m = ManagerInfo[static_cast<size_t>(Link)];
    m.Session.clear();
    m.Answer = 0;
    m.Accept = ManagerAccepts(Mode, 0);
    if (ManagerAnswerCount > 0) --ManagerAnswerCount;
}

void TZELSVCContext::RemarkManagerAnswers(TZELSystemManagerMode Mode) {
    // Only the marks change; the sessions, the answers and ManagerAnswerCount stay as they are.
    for (TZELSVCContextManagerInfo& m : ManagerInfo) m.Accept = ManagerAccepts(Mode, m.Answer);
}

// ---------------------------------------------------------------------------------------------
// The join preparation.

void TZELSVCContext::FillListClientData(TZELSVCListClientData& D) const {
    // The UTF-8 fields are copied only for a UTF-8 client; otherwise they go out empty, and Utf8
    // is 0.
    const bool utf8 = (ClientFlags.load() & ZELClientUtf8) != 0;
    D.Id = Id;
    D.EMail = EMail;
    D.EMailKey = EMailKey;
    D.NN = Country;
    D.CT = City;
    D.BC = Band;
    D.ON = Callsign;
    D.NN8 = utf8 ? CountryUtf8 : AnsiString();
    D.CT8 = utf8 ? CityUtf8 : AnsiString();
    D.BC8 = utf8 ? BandUtf8 : AnsiString();
    D.ON8 = utf8 ? CallsignUtf8 : AnsiString();
    D.ClientType = static_cast<uint8_t>(ClientType);
    D.Utf8 = utf8 ? 1 : 0;
    D.Privilege = Privilege;
    D.Online = true;
}

void TZELSVCContext::JoinPrepare(TZELServNetwork& N) {
    // The member-list cache positions and the refresh marks start fresh at each join.
    ListCacheIndex.fill(-1);
    RefreshMarks = 0;
    // The preset adds ZELClientLoggedIn and ZELClientJoining. Its rank bits (0x300000) are
    // replaced below along with the rest of the role bits.
    uint32_t flags = (ClientFlags.load() & 0x78023B3u) | 0x700800u;
    // Only the extension bits in mask 0x8CF survive; the ones granted below are added again for
    // this network.
    AcceptedFlags &= 0x8CFu;
    TZELSVCListClientData data;
    FillListClientData(data);

    // The role replaces bits 17 to 21 as a whole: OR-ed into the preset rank, an administrator
    // would pass the owners' test.
    uint32_t role;
    // Privilege is the network's verdict on this client, and the role and rank bits follow from
    // it.
    Privilege = N.RoleOf(*this);
    if (Privilege >= TZELClientPrivilege::clpr_NETOWNER) {
        role = ZELClientRoleOwner | 0x180000u;
    } else if (Privilege == TZELClientPrivilege::clpr_ADMIN) {
        role = ZELClientRoleAdmin | 0x280000u;
        // An administrator whose stored admin entry no longer matches the client's current values
        // marks the entry for refresh.
        if (!N.AdminList().Find(Id)->EqualsClient(data)) RefreshMarks |= kRefreshAdmin;
    } else {
        role = 0x300000u;
    }
    // This clears bits 17 to 21 before setting the role, so a user gets exactly 0x300000 there,
    // with no leftover owner or admin bit.
    flags = (flags & ~ZELClientRoleBits) | role;
    data.Privilege = Privilege;

    HandshakeResult = ZELLoginAccepted;
    bool differs = false;
    // differs reports that the block-list entry's stored values differ from the client's.
    const bool blocked = MuteBlockListFindClient(N.BlockList(), data, differs);
    // Only a plain user is refused by the block list. Before returning, the flags and line rights
    // of this join are still written, and the cause and BLOCK result are set.
    if (blocked && Privilege == TZELClientPrivilege::clpr_USER) {
        ClientFlags.store(flags);
        SetLineRights(&N);
        SetDisconnectCause(TZELSVCDisconnectCause::fsdc_ServerAdminBlock);
        HandshakeResult = ZELLoginBlock;
        return;
    }
    // A blocked administrator or owner is let in; only its stale entry is marked.
    if (blocked && differs) RefreshMarks |= kRefreshBlocked;
    const TZELSVCAccess* right = N.RightsList().Find(EMailKey);
    const bool owner = Privilege >= TZELClientPrivilege::clpr_NETOWNER;
    // In connection mode, everyone but an owner needs an entry in the rights list.
    if (N.ConnectionMode() && right == nullptr && !owner) {
        ClientFlags.store(flags);
        SetLineRights(&N);
        SetDisconnectCause(TZELSVCDisconnectCause::fsdc_ServerAccessDenied);
        HandshakeResult = ZELLoginBlock;
        return;
    }
    if (right != nullptr && !right->EqualsClient(data)) RefreshMarks |= kRefreshRights;

    differs = false;
    if (MuteBlockListFindClient(N.MuteList(), data, differs)) {
        flags |= ZELClientMuted;
        if (differs) RefreshMarks |= kRefreshMuted;
    }
    // A client may talk if it is an owner, if the network is not in talk mode, or if its rights
    // entry has a nonzero mark; otherwise it becomes listen-only.
    const bool mayTalk = owner || !N.TalkMode() || (right != nullptr && right->Data.Mark != 0);
    if (mayTalk)
        flags &= ~ZELClientListenOnly;
    else
        flags |= ZELClientListenOnly;

    const TZELSVCNetworkOptions& o = N.NetworkOptions();
    // Short frames are granted only when the client asks and the network offers them. 0x4000 is
    // the ZELClientShortFrames bit.
    if ((RequestedFlags & ZELExtShortFrames) && o.ShortFrames) {
        flags |= 0x4000u;
        AcceptedFlags |= ZELExtShortFrames;
    }
    // Temporary mute/block needs both the network option and a privilege above user.
    if ((RequestedFlags & ZELExtTempMuteBlock) && o.TempMuteBlock && Privilege > TZELClientPrivilege::clpr_USER)
        AcceptedFlags |= ZELExtTempMuteBlock;
    if (RequestedFlags & ZELExtNetChangeInfo) AcceptedFlags |= ZELExtNetChangeInfo;
    if ((RequestedFlags & ZELExtMoveClient) && owner) AcceptedFlags |= ZELExtMoveClient;
    // ClientFlags must be stored before SetLineRights, which reads the owner role from it,
    // together with AcceptedFlags.
    ClientFlags.store(flags);
    // From here on its lines are read with the rights of this network; none read before acts here.
    SetLineRights(&N);
    // After the flags, the classic entry's status and muted digits are brought in line with
    // ClientFlags.
    WriteEntryStatus();

    ManagerConnectText.clear();
    // Also in STANDALONE: a link that comes up, or a mode set later, asks the managers about the
    // clients already in.
    {
        // The request text is rebuilt at each join, so it names the current network (NT) and the
        // current fields.
        TStringBldA b;
        StrBldAAdd(b, "CC:");
        StrBldAAddElement(b, "EA", EMail);
        StrBldAAddElement(b, "PW", Password);
        StrBldAAddElement(b, "ON", Callsign);
        StrBldAAddElementChar(b, "CL", TypeDigit(ClientType));
        StrBldAAddElement(b, "BC", Band);
        StrBldAAddElement(b, "NN", Country);
        StrBldAAddElement(b, "CT", City);
        StrBldAAddElement(b, "DS", Description);
        StrBldAAddElement(b, "NT", N.ManagerNetworkName());
        ManagerConnectText = StrBldAToStr(b);
    }
    // A server owner whose callsign differs from the owner record held by the service marks that
    // record for refresh.
    if (Privilege == TZELClientPrivilege::clpr_SERVOWNER && Owner != nullptr &&
        Owner->OwnerDiffers(Callsign, CallsignUtf8))
        RefreshMarks |= kRefreshOwner;
}

void TZELSVCContext::ManagerScriptTexts(std::array<UnicodeString, 8>& Texts) const {
    Texts[smst_EMail] = EMailU;
    Texts[smst_Callsign] = CallsignU;
    Texts[smst_Band] = BandU;
    Texts[smst_City] = CityU;
    Texts[smst_Country] = CountryU;
    Texts[smst_Description] = DescriptionU;
    Texts[smst_Id] = WidenStrU(Id);
    Texts[smst_Network].clear();
    // Without a network, the network text stays empty.
    if (Net == nullptr) return;
    // A UTF-8 client gets the network's UTF-8 list name. Other clients get its 8-bit manager name,
    // read in TextCharset with replacement for bytes that do not convert.
    if ((ClientFlags.load() & ZELClientUtf8) != 0) {
        Texts[smst_Network] = DecodeUtf8U(Net->ListNameUtf8());
        return;
    }
    TAnsiUnicodeConverter conv;
    OpenTextCharset(conv);
    Texts[smst_Network] = conv.ToUnicodeReplacing(Net->ManagerNetworkName());
}

// ---------------------------------------------------------------------------------------------
// Client-list entries.

void TZELSVCContext::BuildListEntries() { MakeListEntries(false); }

void TZELSVCContext::MakeListEntries(bool KeptTexts) {
    const uint32_t flags = ClientFlags.load();
    const char type = TypeDigit(ClientType);
    TStringBldA b;
    StrBldAInit(b, 200);

    // S and M start as '0'. WriteEntryStatus then writes over positions 3 and 11 from the flags.
    StrBldAAddElementChar(b, "S", '0');
    StrBldAAddElementChar(b, "M", '0');
    StrBldAAddElement(b, "NN", Country);
    StrBldAAddElement(b, "CT", City);
    StrBldAAddElement(b, "BC", Band);
    StrBldAAddElementChar(b, "CL", type);
    StrBldAAddElement(b, "ON", Callsign);
    StrBldAAddElement(b, "ID", Id);
    StrBldAAddElementLn(b, "DS", Description);
    ClassicEntry = StrBldAToStr(b);
    WriteEntryStatus();

    // Each call resets the shared builder b and returns a copy, so the entries built one after
    // another do not mix.
    const auto compact = [&](uint8_t Head, const AnsiString& Co, const AnsiString& Ci, const AnsiString& Ba,
                             const AnsiString& Ca, const AnsiString& De) {
        StrBldAReset(b);
        StrBldAAddHexByte(b, Head);
        StrBldAAddTLV(b, '5', Co);
        StrBldAAddTLV(b, '6', Ci);
        StrBldAAddTLV(b, '3', Ba);
        StrBldAAddTLV(b, '2', Ca);
        StrBldAAddTLV(b, '8', Id);
        StrBldAAddTLV(b, '4', De);
        StrBldAAddCRLF(b);
        return StrBldAToStr(b);
    };
    // The head byte keeps flag bits 0 to 5. The UTF-8 client's entry below uses mask 191, which
    // also keeps bit 7.
    CompactEntry = compact(static_cast<uint8_t>(flags & 63), Country, City, Band, Callsign, Description);
    ManagerUtf8Text.clear();
    // There are three cases: a non-UTF-8 client after a move uses its kept UTF-16 texts; a
    // non-UTF-8 client otherwise has its 8-bit texts read in TextCharset; a UTF-8 client uses its
    // UTF-8 fields and also gets ManagerUtf8Text.
    if ((flags & ZELClientUtf8) == 0 && KeptTexts) {
        // The texts as read where the client logged in: the 8-bit forms of this network may have
        // lost characters that its set lacks.
        CompactEntryUtf8 = compact(static_cast<uint8_t>(flags & 63), UnicodeToUtf8A(CountryU), UnicodeToUtf8A(CityU),
                                   UnicodeToUtf8A(BandU), UnicodeToUtf8A(CallsignU), UnicodeToUtf8A(DescriptionU));
    } else if ((flags & ZELClientUtf8) == 0) {
        // A UTF-8 member never receives bytes that are not UTF-8: the 8-bit texts as the
        // network's character set reads them, a byte that does not convert as "?".
        TAnsiUnicodeConverter conv;
        OpenTextCharset(conv);
        const auto utf8 = [&conv](const AnsiString& S) { return UnicodeToUtf8A(conv.ToUnicodeReplacing(S)); };
        CompactEntryUtf8 = compact(static_cast<uint8_t>(flags & 63), utf8(Country), utf8(City), utf8(Band),
                                   utf8(Callsign), utf8(Description));
    } else {
        CompactEntryUtf8 = compact(static_cast<uint8_t>(flags & 191), CountryUtf8, CityUtf8, BandUtf8, CallsignUtf8,
                                   DescriptionUtf8);
        StrBldAReset(b);
        StrBldAAdd(b, "<U8TF>");
        StrBldAAddChar(b, type);
        StrBldAAddTLV(b, '0', EMailUtf8);
        StrBldAAddTLV(b, '1', PasswordUtf8);
        StrBldAAddTLV(b, '2', CallsignUtf8);
        StrBldAAddTLV(b, '3', BandUtf8);
        StrBldAAddTLV(b, '4', DescriptionUtf8);
        StrBldAAddTLV(b, '5', CountryUtf8);
        StrBldAAddTLV(b, '6', CityUtf8);
        StrBldAAdd(b, "</U8TF>");
        ManagerUtf8Text = StrBldAToStr(b);
    }

    // The key is the type digit, then 19+20+28+20 = 87 bytes of fixed-width fields, then 4 number
    // bytes: 92 bytes passed to BufToSortKeyA.
    StrBldAReset(b);
    StrBldAAddChar(b, type);
    AddFixedWidth(b, Country, 19);
    AddFixedWidth(b, City, 20);
    AddFixedWidth(b, Callsign, 28);
    AddFixedWidth(b, Band, 20);
    // Big-endian, so that equal texts order by the context's number.
    const uint32_t n = Number();
    // For example, Number() 0x00000102 gives the bytes 00 00 01 02, so lower numbers sort first
    // among equal texts.
    const char number[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                            static_cast<char>(n)};
    StrBldAAddBuf(b, number, 4);
    SortKey = BufToSortKeyA(b.Buf(), b.Len());
}

void TZELSVCContext::RemakeNetworkTexts() {
    // The client's texts stay what it sent (its UTF-8 part's, else its 8-bit texts as read where it
    // logged in): only their 8-bit forms become this network's. Reading the old bytes in the new
    // set would give the members garbage.
    TAnsiUnicodeConverter conv;
    // The converter uses the new network's charset, since TextCharset follows Net, and
    // EncodeTextsFor rewrites the 8-bit texts with it.
    OpenTextCharset(conv);
    EncodeTextsFor(conv);
    // true makes the UTF-8 entry come from the kept UTF-16 texts, not from the freshly encoded
    // 8-bit ones.
    MakeListEntries(true);
}

AnsiString TZELSVCContext::CallsignKeyFor(const TZELSVCNetworkBase* Target) const {
    const UnicodeString charset = NetworkCharsetName(Target, ServerCharset());
    // If the charset matches, the current key is reused. Otherwise the callsign is encoded in
    // Target's set and padded the way a move would make it.
    if (charset == TextCharset()) return CallsignKey;
    TAnsiUnicodeConverter conv;
    OpenClientCharset(conv, charset);
    return PadKey8A(CallsignIn(conv));
}

void TZELSVCContext::WriteEntryStatus() {
    // Both positions must exist: an entry of 11 bytes or fewer (for example, before it is built)
    // is left alone.
    if (ClassicEntry.size() <= static_cast<size_t>(ZELEntryMutedPos)) return;
    const uint32_t flags = ClientFlags.load();
    // Listen-only adds 5 to the status value. For example, status 1 with ListenOnly writes '6'.
    const uint32_t status = (flags & ZELClientStatusMask) + ((flags & ZELClientListenOnly) ? 5 : 0);
    ClassicEntry[ZELEntryStatusPos] = static_cast<char>('0' + status);
    ClassicEntry[ZELEntryMutedPos] = (flags & ZELClientMuted) ? '1' : '0';
}

// ---------------------------------------------------------------------------------------------
// Log lines.

void TZELSVCContext::AddLogDescription(TStringBldU& B) const {
    // The client's own texts may hold C1 controls and DEL: escaped, as in every other line.
    const auto add = [&B](UnicodeView Key, UnicodeView Value) {
        // Empty values write neither the key nor the backticks.
        if (Value.empty()) return;
        StrBldUAdd(B, Key);
        StrBldUAdd(B, EscapeLogTextU(Value));
        StrBldUAddChar(B, u'`');
    };
    add(u" EMail=`", EMailU);
    add(u" Call=`", CallsignU);
    add(u" Net=`", Net ? UnicodeView(Net->NetworkName()) : UnicodeView(NetworkU));
    for (int i = 0; i < 3; ++i) {
        if (ManagerInfo[i].Session.empty()) continue;
        // The key is built per link; link 2 gives " MID2=`". Links without a session are left out.
        const char16_t key[] = {u' ', u'M', u'I', u'D', static_cast<char16_t>(u'0' + i), u'=', u'`', 0};
        add(key, WidenStrU(ManagerInfo[i].Session));
    }
    add(u" SID=`", WidenStrU(Id));
    add(u" City=`", CityU);
    add(u" Band=`", BandU);
    add(u" Descr=`", DescriptionU);
    add(u" Country=`", CountryU);
    if (Privilege != TZELClientPrivilege::clpr_USER) {
        StrBldUAdd(B, u" Priv=");
        StrBldUAdd(B, ClientPrivilegeText(Privilege));
    }
    const uint32_t flags = ClientFlags.load();
    const auto option = [&B](bool Set, UnicodeView Name) {
        if (!Set) return;
        StrBldUAddChar(B, u' ');
        StrBldUAdd(B, Name);
    };
    option(flags & ZELClientListenOnly, u"ListenOnly");
    option(AcceptedFlags & ZELExtUtf8, u"UTF8");
    option(AcceptedFlags & ZELExtSoundAck, u"SoundAck");
    StrBldUAdd(B, u" ListFormat=");
    // The list format is written by name even when it is 0, unlike the options, which appear only
    // when set.
    StrBldUAdd(B, ZELProtoListFormatTexts[AcceptedFlags & ZELExtListFormat]);
    option(AcceptedFlags & ZELExtShortFrames, u"ShortFrames");
    option(AcceptedFlags & ZELExtCompressList, u"CompressList");
    option(AcceptedFlags & ZELExtSpeakerInfo, u"SpeakerInfo");
    option(AcceptedFlags & ZELExtTempMuteBlock, u"TempMuteBlock");
    option(AcceptedFlags & ZELExtNetChangeInfo, u"NetChangeInfo");
    option(AcceptedFlags & ZELExtMoveClient, u"MoveClient");
    option(AcceptedFlags & ZELExtCacheList, u"CacheList");
}

UnicodeString TZELSVCContext::DisconnectLogLine() const {
    TStringBldU b;
    StrBldUInit(b, 200);
    StrBldUAdd(b, LogName);
    StrBldUAddChar(b, u' ');
    StrBldUAdd(b, DisconnectCauseInfo(Cause()).Text);
    // WRONG_CMD carries LastErrorText, which a refused ParseCommandLine sets.
    if (Cause() == DC::fsdc_ClientWrongCommand) {
        StrBldUAdd(b, u" WRONG_CMD=`");
        StrBldUAdd(b, LastErrorText);
        StrBldUAddChar(b, u'`');
    }
    if (HasCauseText()) {
        StrBldUAdd(b, u" ERROR_TEXT=`");
        StrBldUAddEscapedA(b, CauseText());
        StrBldUAddChar(b, u'`');
    }
    return StrBldUToStr(b);
}

UnicodeString TZELSVCContext::ActionLogLine(const TZELSVCContext& Actor, UnicodeView Action) const {
    TStringBldU b;
    StrBldUInit(b, 300);
    StrBldUAdd(b, LogName);
    StrBldUAdd(b, Action);
    StrBldUAdd(b, u": by=");
    StrBldUAdd(b, ClientPrivilegeText(Actor.Privilege));
    StrBldUAdd(b, u" byCall=`");
    StrBldUAdd(b, EscapeLogTextU(Actor.CallsignU));
    StrBldUAdd(b, u"` byEMail=`");
    StrBldUAdd(b, EscapeLogTextU(Actor.EMailU));
    StrBldUAddChar(b, u'`');
    AddLogDescription(b);
    return StrBldUToStr(b);
}

// ---------------------------------------------------------------------------------------------
// Operating lines: the client commands.

TZELLineRights TZELSVCContext::LineRights() const {
    // The copy is taken under the lock, so a reader never sees the network, privilege and
    // extensions of two different joins mixed.
    TCriticalSectionLock g(RightsLock_);
    return Rights_;
}

void TZELSVCContext::SetLineRights(TZELSVCNetworkBase* Network) {
    TCriticalSectionLock g(RightsLock_);
    Rights_.Stamp.Net = Network;
    // Each call raises the serial, so lines stamped under an earlier join can be told apart from
    // lines read after it.
    ++Rights_.Stamp.Serial;
    Rights_.Privilege = Privilege;
    // The owner role is read from ClientFlags, so the flags of the join must be stored first.
    Rights_.NetOwner = (ClientFlags.load() & ZELClientRoleMask) == ZELClientRoleOwner;
    Rights_.Extensions = AcceptedFlags.load();
}

void TZELSVCContext::RevokeLineRights() {
    TCriticalSectionLock g(RightsLock_);
    // The network stays and the serial rises. The privilege drops to user, and the move and
    // temporary mute/block extensions are removed.
    ++Rights_.Stamp.Serial;
    Rights_.Privilege = TZELClientPrivilege::clpr_USER;
    Rights_.NetOwner = false;
    Rights_.Extensions &= ~(ZELExtMoveClient | ZELExtTempMuteBlock);
}

bool TZELSVCContext::ParseCommandLine(AnsiView Line, TZELClientLine& Out) {
    // One copy of the rights: the privilege, the role and the extensions of one join, and the
    // network whose charset reads the texts.
    const TZELLineRights rights = LineRights();
    TZELClientCommandSender sender;
    sender.Privilege = rights.Privilege;
    sender.Extensions = rights.Extensions;
    sender.NetOwner = rights.NetOwner;
    sender.Id = Id;
    sender.Charset = NetworkCharsetName(rights.Stamp.Net, ServerCharset());
    TZELClientCommandRefusal refusal;
    if (ParseClientCommandLine(Line, sender, Out, refusal)) {
        // Only a parsed line carries the stamp; a refused line sets the cause and, if the refusal
        // has text, LastErrorText.
        Out.Stamp = rights.Stamp;
        return true;
    }
    SetDisconnectCause(refusal.Cause);
    if (refusal.HasText) LastErrorText = std::move(refusal.Text);
    return false;
}

bool TZELSVCContext::DispatchCommandLine(AnsiView Line) {
    TZELClientLine l;
    if (!ParseCommandLine(Line, l)) return false;
    // Without a service, a parsed line is dropped but still reported as read.
    if (Owner == nullptr) return true;
    if (l.Kind == TZELClientLine::clk_Move) {
        // A network that is not there asks for nothing.
        const TZELNetworksList* nets = Owner->LoginNetworks();
        // The target is looked up by Text2 decoded as UTF-8. An unknown network, or no list, posts
        // nothing and still returns true.
        TZELSVCNetworkBase* target = nets != nullptr ? nets->Find(DecodeUtf8U(l.Text2)) : nullptr;
        if (target != nullptr) Owner->PostClientMoveRequest(this, target, l.Text1, l.Value, l.Stamp);
        return true;
    }
    TZELSVCClientCommandArgs a;
    // The stamp goes with the command, so its handler can compare it against the rights in force.
    StampRecord(a, l.Stamp);
    a.Text1 = l.Text1;
    a.Text2 = l.Text2;
    a.Text3 = l.Text3;
    a.Value1 = l.Value;
    Owner->PostClientCommand(l.Code, this, a);
    return true;
}

}  // namespace zel
