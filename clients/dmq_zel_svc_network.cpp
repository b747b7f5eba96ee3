/*
 * Runs one network of clients on the network's thread. Contexts sit in exactly one group by
 * NetState: Members_ keyed by sort key, or a vector per waiting or closing state. IdIndex_,
 * CallsignIndex_ and the verdict set Answerable_ stay in step with the groups. Work arrives as
 * queued records: ProcessQueue drains Pending_, keeps early client lines or dispatches each record
 * through RunRecord, and calls Housekeeping on a 500 ms cadence and whenever a record marks it
 * dirty. A client joins as AwaitingAuth or Newbie, passes Quarantine and Approved, and becomes a
 * member inside Housekeeping. It leaves through ExitMembers into Aborted, DeleteHold, DisposeHold
 * or MovingOut, and DisposeHold contexts are freed at the end of Housekeeping.
 */
#include "clients/dmq_zel_svc_network.hpp"

#include <algorithm>
#include <ctime>
#include <new>
#include <string>
#include <utility>

#include "clients/dmq_zel_svc_connect_line.hpp"
#include "clients/dmq_zel_svc_context.hpp"
#include "clients/dmq_zel_svc_context_parrot.hpp"
#include "clients/dmq_zel_svc_packets.hpp"
#include "foundation/dmq_ansi_unicode_converter.hpp"
#include "foundation/dmq_exception.hpp"
#include "foundation/dmq_syscharset.hpp"
#include "service/dmq_zel_svc_globals.hpp"
#include "service/dmq_zel_svc_server_id.hpp"
#include "service/dmq_zel_svc_tick.hpp"
#include "service/dmq_zel_utils.hpp"

namespace zel {

namespace {

using DC = TZELSVCDisconnectCause;
using NS = TZELNetClientState;

// Network codes handled here (the service forwards 0 to 5, 38, 40, 44 to 46 and 55 to 83).
using Q = TZELSVCNetQueueCommand;

// The housekeeping cadence: ProcessQueue advances LastRun_ by this step on each full run.
constexpr uint32_t kRunMs = 500;

// Names for error log lines only; a member prints as "visual".
UnicodeView StateName(NS S) {
    switch (S) {
        case NS::ncs_None: return u"none";
        case NS::ncs_Newbie: return u"newbie";
        case NS::ncs_Quarantine: return u"QUARANTINE";
        case NS::ncs_Approved: return u"approved";
        case NS::ncs_DeleteHold: return u"delete";
        case NS::ncs_Member: return u"visual";
        case NS::ncs_Aborted: return u"aborted";
        case NS::ncs_DisposeHold: return u"dispose";
        case NS::ncs_AwaitingAuth: return u"awaiting";
        case NS::ncs_MovingOut: return u"moving";
    }
    return u"?";
}

// The states a manager's verdict is looked for in.
bool Answerable(NS S) {
    return S == NS::ncs_AwaitingAuth || S == NS::ncs_Newbie || S == NS::ncs_Quarantine || S == NS::ncs_Approved ||
           S == NS::ncs_Member;
}

// Removes the first occurrence only. Returns false when C is absent, so callers may erase from
// every request list without checking.
bool Erase(std::vector<TZELSVCContext*>& G, TZELSVCContext* C) {
    const auto it = std::find(G.begin(), G.end(), C);
    if (it == G.end()) return false;
    G.erase(it);
    return true;
}

// The owner and admin roles each mark their own fixed set of dirty bits on approval; any other
// role marks only the member list.
uint32_t ApprovedDirtyBits(uint32_t Flags) {
    switch (Flags & ZELClientRoleMask) {
        case ZELClientRoleOwner: return 0x5551;
        case ZELClientRoleAdmin: return 0x51;
        default: return ZELNetDirtyMembers;
    }
}

// Any result other than the three named ones maps to a server error.
DC CauseOfResult(uint8_t Result) {
    switch (Result) {
        case ZELLoginWrong: return DC::fsdc_ServerWrongPasssword;
        case ZELLoginBlock: return DC::fsdc_ServerBlock;
        case ZELLoginDupl: return DC::fsdc_ServerDuplicate;
        default: return DC::fsdc_ServerError;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creation.

TZELServNetwork::TZELServNetwork(TZELService& Service, const TZELServNetworkRec& Rec)
    : S_(Service), Name_(TrimU(Rec.Name)), Options_(Rec.Options), Lists_(Options_.OutputBufferLimit) {
    // If opening the network's charset or encoding the name throws, both the converter and the
    // name fall back: the server's charset and the UTF-8 name. EMailCharset_ is then taken from
    // whichever charset actually opened.
    NameUtf8_ = UnicodeToUtf8A(Name_);
    // The clients see the name, and type their owners' e-mails, in the network's charset.
    TAnsiUnicodeConverter conv;
    try {
        OpenClientCharset(conv, NetworkCharsetName(this, S_.GetServerCharsetName()));
        NameA_ = EncodeCheckedText(conv, INT32_MAX, Name_, TZELTextCheck::tc_Element);
    } catch (const std::exception&) {
        // The clients' texts are then read in the server's set (the connect line falls back so).
        OpenClientCharset(conv, S_.GetServerCharsetName());
        NameA_ = NameUtf8_;
    }
    EMailCharset_ = conv.CharsetName();
    // A level of the network's own holds, even one equal to the server's at start; otherwise the
    // network follows the server's level, which the command port may change.
    if (Options_.LogClientLevelSet) OwnLogLevel_ = Options_.LogClientLevel;
    // Owner addresses become ids in the network's e-mail charset, the form IsNetOwnerId compares
    // with; addresses yielding an empty id are left out.
    for (const UnicodeString& mail : Options_.OwnerEMail) {
        AnsiString id = ConfiguredAddressId(mail, EMailCharset_);
        if (!id.empty()) OwnerIds_.push_back(std::move(id));
    }
    StrBldAInit(AnswerBld_, 200);
    StrBldAInit(ListBld_, 200);
    StrBldAInit(MemberBld_, 500);
    InitFloor();
    // LastRun_ starts at the construction tick, so the cadence counts from here.
    Now_ = S_.CurrentTick();
    LastRun_ = Now_;
    ModeInForce_ = Options_.ManagerMode;
    CheckManagers(7);
    // The bot joins straight as a member through ParrotJoin and skips the join checks and the
    // manager verdict.
    if (Options_.Parrot.ParrotEnable) {
        ParrotBot_ = CreateWrkCtx<TZELSVCContextParrot>(&S_, this);
        ParrotJoin(ParrotBot_.get());
    }
}

TZELServNetwork::~TZELServNetwork() { FreeAll(); }

// Every context is gathered before the groups are cleared, so each is deleted once after nothing
// refers to it. The bot is skipped because ParrotBot_ owns it and frees it last.
void TZELServNetwork::FreeAll() noexcept {
    // Only the service's tail gets here with contexts left (their workers are gone).
    std::vector<TZELSVCContext*> all;
    for (auto& [k, c] : Members_) all.push_back(c);
    for (TGroup* g : {&AwaitingAuth_, &Newbies_, &Approved_, &Quarantine_, &Aborted_, &DeleteHold_, &DisposeHold_,
                      &MovingOut_})
        all.insert(all.end(), g->begin(), g->end());
    Members_.clear();
    Answerable_.clear();
    for (TGroup* g : {&AwaitingAuth_, &Newbies_, &Approved_, &Quarantine_, &Aborted_, &DeleteHold_, &DisposeHold_,
                      &MovingOut_})
        g->clear();
    Kept_.Clear();
    for (TZELSVCContext* c : all)
        if (c != Parrot_) delete c;
    // No worker ever holds the bot: the network that made it frees it.
    Parrot_ = nullptr;
    ParrotBot_.reset();
}

void TZELServNetwork::SetLogHooks(TZELSVCLogHook Info, TZELSVCLogHook Error) {
    Info_ = std::move(Info);
    Error_ = std::move(Error);
}

// Without an installed hook, errors go to the service's network error log.
void TZELServNetwork::LogError(UnicodeView Text) {
    if (Error_)
        Error_(Text);
    else
        S_.NetworksError(Text);
}

bool TZELServNetwork::RereadCompareAttr() const { return S_.RereadCompareAttr; }

int32_t TZELServNetwork::ClientLogLevel() const noexcept {
    // A negative own level means this network follows the service's level, read at each call.
    return OwnLogLevel_ >= 0 ? OwnLogLevel_ : S_.LogClientLevel.load(std::memory_order_relaxed);
}
AnsiString TZELServNetwork::ServerId() const { return S_.ParrotId(); }

// In the remaining access-info mode the notice is shown only while connection mode or talk mode is
// on; MessageTextUtf8 uses the same rule.
AnsiString TZELServNetwork::MessageText() const {
    switch (Options_.AccessInfoMode) {
        case TZELSVCAccessInfoMode::fsaim_Always: return Notices_.Notice1;
        case TZELSVCAccessInfoMode::fsaim_Never: return AnsiString();
        default: return ConnectionMode_ || TalkMode_ ? Notices_.Notice1 : AnsiString();
    }
}

AnsiString TZELServNetwork::MessageTextUtf8() const {
    switch (Options_.AccessInfoMode) {
        case TZELSVCAccessInfoMode::fsaim_Always: return Notices_.Notice2;
        case TZELSVCAccessInfoMode::fsaim_Never: return AnsiString();
        default: return ConnectionMode_ || TalkMode_ ? Notices_.Notice2 : AnsiString();
    }
}

int32_t TZELServNetwork::SpeechLimitSeconds() const {
    // Milliseconds truncated to seconds, e.g. 90500 gives 90; the result is 0 whenever the limit
    // is off.
    return Options_.SpeechLimit ? static_cast<int32_t>(Options_.MaxSpeechTime / 1000) : 0;
}

bool TZELServNetwork::IsNetOwnerId(AnsiView Id) const {
    return std::find(OwnerIds_.begin(), OwnerIds_.end(), Id) != OwnerIds_.end();
}

bool TZELServNetwork::IsServerOwnerId(AnsiView Id) const {
    const UnicodeString& mail = S_.ServerOwnerEMail();
    // The id is recomputed only when the service's owner address changes; otherwise the cached id
    // is compared.
    if (mail != ServerOwnerMail_) {
        ServerOwnerMail_ = mail;
        ServerOwnerId_ = ConfiguredAddressId(mail, EMailCharset_);
    }
    return !ServerOwnerId_.empty() && ServerOwnerId_ == Id;
}

// Checked in order server owner, network owner, admin, user, so the highest role wins.
TZELClientPrivilege TZELServNetwork::RoleOf(const TZELSVCContext& C) const {
    using P = TZELClientPrivilege;
    // A client whose id was made in another e-mail charset is compared with the owner addresses
    // encoded in that charset, not with the cached ids.
    if (C.EMailCharset.empty() || C.EMailCharset == EMailCharset_) {
        if (IsServerOwnerId(C.Id)) return P::clpr_SERVOWNER;
        if (IsNetOwnerId(C.Id)) return P::clpr_NETOWNER;
    } else {
        // A client moved in from a network of another set: its e-mail is as it typed it there.
        if (ConfiguredAddressId(S_.ServerOwnerEMail(), C.EMailCharset) == C.Id) return P::clpr_SERVOWNER;
        for (const UnicodeString& mail : Options_.OwnerEMail)
            if (ConfiguredAddressId(mail, C.EMailCharset) == C.Id) return P::clpr_NETOWNER;
    }
    if (Admins_.Find(C.Id) != nullptr) return P::clpr_ADMIN;
    return P::clpr_USER;
}

// ---------------------------------------------------------------------------------------------
// Groups.

TZELServNetwork::TGroup* TZELServNetwork::GroupOf(NS State) {
    // Shares the const lookup; Member and None have no vector.
    return const_cast<TGroup*>(static_cast<const TZELServNetwork*>(this)->GroupOf(State));
}

const TZELServNetwork::TGroup* TZELServNetwork::GroupOf(NS State) const {
    switch (State) {
        case NS::ncs_Newbie: return &Newbies_;
        case NS::ncs_Quarantine: return &Quarantine_;
        case NS::ncs_Approved: return &Approved_;
        case NS::ncs_DeleteHold: return &DeleteHold_;
        case NS::ncs_Aborted: return &Aborted_;
        case NS::ncs_DisposeHold: return &DisposeHold_;
        case NS::ncs_AwaitingAuth: return &AwaitingAuth_;
        case NS::ncs_MovingOut: return &MovingOut_;
        default: return nullptr;
    }
}

// Enter never removes C from its previous group. Any caller whose context is not in state None
// calls Leave first. The only check is that C is not already in the target state, which throws.
void TZELServNetwork::Enter(TZELSVCContext* C, NS State) {
    if (State == NS::ncs_Member) {
        Members_.emplace(C->SortKey, C);
        Dirty_ |= ZELNetDirtyMembers;
    } else {
        TGroup* g = GroupOf(State);
        // A context is in the group its state names, and only there: no walk of the group.
        if (C->NetState == State) {
            if (State == NS::ncs_DeleteHold) throw Exception("Already in <delete> hold");
            if (State == NS::ncs_DisposeHold) throw Exception("Already in <dispose> hold");
            throw Exception("Already in group");
        }
        g->push_back(C);
    }
    if (Answerable(State)) Answerable_.insert(C);
    C->NetState = State;
}

// The member entry is erased only when its key maps to C, so a different context under the same
// key stays. An approved client leaving also marks the member list, since the list counted it.
// Afterwards the state is None, which belongs to no group.
void TZELServNetwork::Leave(TZELSVCContext* C) {
    if (C->NetState == NS::ncs_Member) {
        const auto it = Members_.find(C->SortKey);
        if (it != Members_.end() && it->second == C) Members_.erase(it);
        // The listed members keep no pointer to a context that may be freed before the next list:
        // its slot stays empty, so the difference still tells the members who left.
        Lists_.Unlist(C);
        Dirty_ |= ZELNetDirtyMembers;
    } else if (TGroup* g = GroupOf(C->NetState)) {
        Erase(*g, C);
        if (C->NetState == NS::ncs_Approved) Dirty_ |= ZELNetDirtyMembers;
    }
    if (Answerable(C->NetState)) Answerable_.erase(C);
    C->NetState = NS::ncs_None;
}

// Counts members, newbies, quarantined and approved clients. Contexts awaiting a verdict and
// closing ones are not included.
int32_t TZELServNetwork::ClientCount() const noexcept {
    return static_cast<int32_t>(Members_.size() + Newbies_.size() + Quarantine_.size() + Approved_.size());
}

int32_t TZELServNetwork::HeldCount() const noexcept {
    // Counts every context the network holds, closing ones included.
    size_t n = Members_.size();
    for (const TGroup* g : {&AwaitingAuth_, &Newbies_, &Approved_, &Quarantine_, &Aborted_, &DeleteHold_,
                            &DisposeHold_, &MovingOut_})
        n += g->size();
    return static_cast<int32_t>(n);
}

int32_t TZELServNetwork::GroupCount(NS State) const noexcept {
    if (State == NS::ncs_Member) return MemberCount();
    const TGroup* g = GroupOf(State);
    return g ? static_cast<int32_t>(g->size()) : 0;
}

// Returns the first broken rule as text, or an empty string when all hold. The rules: each context
// is in exactly one group matching its state; the indexes point at contexts in a group; listed
// slot i holds ListIndex i + 1; Answerable_ matches the waiting states; request lists and the
// talker name held contexts.
std::string TZELServNetwork::CheckGroups() const {
    std::map<const TZELSVCContext*, int> seen;
    for (const auto& [k, c] : Members_) {
        if (c->NetState != NS::ncs_Member || k != c->SortKey) return "member with another state or key";
        ++seen[c];
    }
    for (NS s : {NS::ncs_Newbie, NS::ncs_Quarantine, NS::ncs_Approved, NS::ncs_DeleteHold, NS::ncs_Aborted,
                 NS::ncs_DisposeHold, NS::ncs_AwaitingAuth, NS::ncs_MovingOut}) {
        for (const TZELSVCContext* c : *GroupOf(s)) {
            if (c->NetState != s) return "context in a group its state does not name";
            ++seen[c];
        }
    }
    for (const auto& [c, n] : seen)
        if (n != 1) return "context in more than one group";
    for (const auto& [k, c] : IdIndex_) {
        if (!seen.count(c)) return "id index names a context in no group";
        if (!c->Indexed || c->Id != k) return "id index out of step";
    }
    for (const auto& [k, c] : CallsignIndex_)
        if (!seen.count(c) || c->CallsignKey != k) return "callsign index out of step";
    const std::vector<TZELSVCContext*>& listed = Lists_.Listed();
    for (const TZELSVCContext* c : listed)
        if (c != nullptr && (!seen.count(c) || c->NetState != NS::ncs_Member)) return "listed context not a member";
    // Slot 0 carries ListIndex 1, so a ListIndex of 0 means unlisted.
    for (size_t i = 0; i < listed.size(); ++i)
        if (listed[i] != nullptr && listed[i]->ListIndex != i + 1) return "listed member off its index";
    size_t answerable = 0;
    for (const auto& [c, n] : seen) {
        if (!Answerable(c->NetState)) continue;
        ++answerable;
        if (Answerable_.count(c) == 0) return "waiting context not in the verdict index";
    }
    if (answerable != Answerable_.size()) return "verdict index names a context in no waiting group";
    for (const auto& q : Requests_)
        for (const TZELSVCContext* c : q)
            if (!seen.count(c)) return "list request of a context in no group";
    if (Talker() != nullptr && !seen.count(Talker())) return "talker in no group";
    for (const auto& [c, n] : seen)
        if (c->Indexed && (IdIndex_.count(c->Id) == 0 || IdIndex_.at(c->Id) != c)) return "indexed context not in index";
    return std::string();
}

TZELSVCContext* TZELServNetwork::AsClient(TZELSVCWrkCtxBase* C) const { return dynamic_cast<TZELSVCContext*>(C); }

// ---------------------------------------------------------------------------------------------
// Exits.

void TZELServNetwork::ExitMembers(TZELSVCContext* C) {
    if (C->NetState == NS::ncs_Member) {
        Leave(C);
        C->ClientFlags.fetch_and(~ZELClientChanged);
    }
    for (auto& q : Requests_) Erase(q, C);
    Kept_.Forget(*C, [this](TZELSVCContext& L, UnicodeView T) { LogLines(L, T); });
    ReleaseAndFree(C);
    Cache_.Remove(*C);
    // What it was told here means nothing in a network it joins next.
    C->CacheBitmap = 0;
    C->ToldPos = -1;
    C->ToldMsgPos = -1;
    C->ToldTalkerKey = ~uint64_t(0);
    C->ListIndex = 0;
    // The managers that hold a session for the client learn that it left.
    for (int32_t i = 0; i < 3; ++i) {
        if (C->LinkStates[size_t(i)] == 2 && (ActiveMask_ & (1u << i)) != 0) S_.SysManClientLeft(i, C->Id, this);
        C->LinkStates[size_t(i)] = 0;
        C->ManagerInfo[size_t(i)].Answer = 0;
    }
}

// ExitMembers leaves the member at state None, so entering Aborted cannot throw. The closing flag
// is set before the abort.
void TZELServNetwork::DropMember(TZELSVCContext* C, DC Cause) {
    ExitMembers(C);
    C->ClientFlags.fetch_or(ZELClientClosing);
    Enter(C, NS::ncs_Aborted);
    C->AbortWithCause(Cause);
}

// For a waiting client this Leave takes it out of its group. For a member ExitMembers already
// left, and this Leave finds state None and changes nothing.
void TZELServNetwork::DeleteHold(TZELSVCContext* C, DC Cause) {
    ExitMembers(C);
    Leave(C);
    C->ClientFlags.fetch_or(ZELClientClosing);
    Enter(C, NS::ncs_DeleteHold);
    C->AbortWithCause(Cause);
}

// Closing, moving and disposed states are ignored, so a second drop of the same client does
// nothing.
void TZELServNetwork::DropClient(TZELSVCContext* C, DC Cause) {
    switch (C->NetState) {
        case NS::ncs_Member:
            DropMember(C, Cause);
            return;
        case NS::ncs_AwaitingAuth:
        case NS::ncs_Newbie:
        case NS::ncs_Quarantine:
        case NS::ncs_Approved:
            DeleteHold(C, Cause);
            return;
        default:
            return;
    }
}

// Logs a mismatch when the id entry, or with unique callsigns the callsign entry, does not map to
// C. "#1" means one of them matched, "#0" that none did. Then only the entries that do map to C
// are erased.
void TZELServNetwork::CleanIndexes(TZELSVCContext* C) {
    const auto id = IdIndex_.find(C->Id);
    const bool idMatch = id != IdIndex_.end() && id->second == C;
    auto call = CallsignIndex_.end();
    bool callMatch = true;
    if (Options_.UniqCallsign) {
        call = CallsignIndex_.find(C->CallsignKey);
        callMatch = call != CallsignIndex_.end() && call->second == C;
    }
    if (!(idMatch && callMatch))
        LogError(idMatch || (Options_.UniqCallsign && callMatch) ? u"_CleaningFromDupl: synchro mismatch #1"
                                                                 : u"_CleaningFromDupl: synchro mismatch #0");
    // What maps to this context goes in any case: no index keeps a context that is freed.
    if (idMatch) IdIndex_.erase(id);
    if (Options_.UniqCallsign && call != CallsignIndex_.end() && call->second == C) CallsignIndex_.erase(call);
    for (auto& q : Requests_) Erase(q, C);
    C->Indexed = false;
}

// Throws through Enter when C is already in DisposeHold; the context is freed at the next
// housekeeping.
void TZELServNetwork::Dispose(TZELSVCContext* C) {
    Enter(C, NS::ncs_DisposeHold);
    if (C->Indexed) CleanIndexes(C);
}

void TZELServNetwork::ClientDisconnected(TZELSVCContext* C) {
    // The graceful cause is set before the state checks, so even the throwing branch leaves it
    // set.
    C->SetDisconnectCause(DC::fsdc_GracefullDisconnect);
    switch (C->NetState) {
        case NS::ncs_DisposeHold:
            throw Exception("Already in <dispose> hold");
        // A context in no group is logged and disposed anyway.
        case NS::ncs_None:
            LogError(u"client disconnect: not in a group of its network");
            break;
        default:
            ExitMembers(C);
            Leave(C);
            break;
    }
    Dispose(C);
    if (ClientLogLevel() >= DisconnectCauseInfo(C->Cause()).Level) S_.AddLogLine(C->DisconnectLine(true));
}

// Members and each waiting group are copied first, because each drop erases from the container
// being walked. The bot stays a member. Stopped_ and KickPending_ stay set until a housekeeping
// finds Aborted_ and DeleteHold_ empty.
void TZELServNetwork::KickAll(DC Cause) {
    std::vector<TZELSVCContext*> members;
    for (auto& [k, c] : Members_)
        if (c != Parrot_) members.push_back(c);
    for (TZELSVCContext* c : members) DropMember(c, Cause);
    for (TGroup* g : {&AwaitingAuth_, &Newbies_, &Approved_, &Quarantine_}) {
        const TGroup copy = *g;
        for (TZELSVCContext* c : copy) DeleteHold(c, Cause);
    }
    Stopped_ = true;
    KickPending_ = true;
}

// ---------------------------------------------------------------------------------------------
// The join.

void TZELServNetwork::LogClient(TZELSVCContext* C, UnicodeView Text, bool Description) {
    TStringBldU b;
    StrBldUAdd(b, C->LogName);
    StrBldUAdd(b, Text);
    if (Description) C->AddLogDescription(b);
    S_.AddLogLine(StrBldUToStr(b));
}

void TZELServNetwork::AddClient(TZELSVCContext* C, int32_t Kind, int32_t MoveTime) {
    // Moves only: the origin drops the moving context before this network takes it. A change of
    // charset rebuilds the client's texts.
    if (Kind != ZELJoinLogin) {
        // The origin lets go of the client first: it keeps no pointer to a context it no longer
        // serves, and a client moved away can come back.
        if (C->NetState == NS::ncs_MovingOut)
            if (auto* origin = dynamic_cast<TZELServNetwork*>(C->OriginNet)) origin->Leave(C);
        const UnicodeString charset = C->TextCharset();
        C->Net = this;
        // Its texts are this network's clients' texts now.
        if (C->TextCharset() != charset) C->RemakeNetworkTexts();
    }
    // The service's level is checked here, not this network's own level.
    if (S_.LogClientLevel >= 5) {
        if (Kind == ZELJoinLogin) {
            UnicodeString t = u" HANDSHAKE_STR_OK ";
            t += C->LogTextOf(C->ConnectText);
            LogClient(C, t, false);
        } else {
            UnicodeString t;
            if (Kind == ZELJoinMove && MoveTime >= 1) {
                t = u" MOVE_TEMP Time=`" + WidenStrU(std::to_string(MoveTime)) + u"` NetTo=`";
            } else {
                t = Kind == ZELJoinMove ? u" MOVE NetTo=`" : u" MOVE_AUTO_BACK NetTo=`";
            }
            t += Name_;
            t += u"`";
            LogClient(C, t, true);
        }
    }
    const bool moved = Kind != ZELJoinLogin;
    // A timed move remembers the origin as home; any other move clears the home.
    if (Kind == ZELJoinMove && MoveTime >= 1)
        C->HomeNet = C->OriginNet;
    else if (moved)
        C->HomeNet = nullptr;

    uint8_t kind = ZELLoginAccepted;
    DC cause = DC::fsdc_DisconnectWithoutAuth;
    // Capacity counts every client on its way in, so joins within one housekeeping pass cannot
    // overfill the network.
    if (Options_.MaxClients > 0 && ClientCount() >= Options_.MaxClients) {
        kind = ZELLoginError;
        cause = DC::fsdc_NetMaxClients;
    } else if (IdIndex_.count(C->Id) != 0 ||
               (Options_.UniqCallsign && CallsignIndex_.count(C->CallsignKey) != 0)) {
        kind = ZELLoginDupl;
        cause = DC::fsdc_ServerDuplicate;
    } else {
        C->JoinPrepare(*this);
        if (C->HandshakeResult != ZELLoginAccepted) {
            kind = C->HandshakeResult >= ZELLoginError && C->HandshakeResult <= ZELLoginDupl ? C->HandshakeResult
                                                                                            : ZELLoginError;
            cause = CauseOfResult(C->HandshakeResult);
        }
    }
    C->Moved = moved;
    if (kind != ZELLoginAccepted) {
        RefuseJoin(C, kind, cause);
        return;
    }

    C->ListCacheBits = 0;
    // If the callsign insert throws, the id entry is taken back, so neither index keeps a
    // half-joined context.
    IdIndex_.emplace(C->Id, C);
    if (Options_.UniqCallsign) {
        try {
            CallsignIndex_.emplace(C->CallsignKey, C);
        } catch (...) {
            IdIndex_.erase(C->Id);
            throw;
        }
    }
    C->Indexed = true;
    C->JoinTime = Now_;
    // Standalone mode needs no verdict. A moved client is made ready at once. A login gets its
    // accepted answer and waits for its own ready record.
    if (EffectiveMode_ == TZELSystemManagerMode::smm_Standalone) {
        C->ResetManagerAnswers(EffectiveMode_);
        Enter(C, NS::ncs_Newbie);
        if (moved)
            ClientReady(C);
        else
            C->SendAcceptedLogin();
        return;
    }
    C->ResetManagerAnswers(EffectiveMode_);
    C->LinkStates = {};
    // Otherwise the client waits in AwaitingAuth until the managers' verdict arrives as a queued
    // answer record.
    Enter(C, NS::ncs_AwaitingAuth);
    S_.SysManAuthenticateClient(C, this);
}

// Leave runs before the DeleteHold entry so the context leaves its current group first.
void TZELServNetwork::Refuse(TZELSVCContext* C, uint8_t Kind, DC Cause) {
    C->SetDisconnectCause(Cause);
    C->ClientFlags.fetch_or(ZELClientClosing);
    Leave(C);
    Enter(C, NS::ncs_DeleteHold);
    C->BuildRefusal(AnswerBld_, Kind);
    C->vSendAndClose(StrBldAView(AnswerBld_));
}

// Returns 0 for no change, 1 for a changed listen-only flag, 2 when the client must go. Owners and
// the bot are never touched. Example: talk mode on, a rights entry with Mark 0, listen-only clear.
// mayTalk is false and does not match, so listen-only is set, the floor released and 1 returned.
uint8_t TZELServNetwork::MemberCanStay(TZELSVCContext* C) {
    const uint32_t flags = C->ClientFlags.load();
    if ((flags & ZELClientRoleMask) == ZELClientRoleOwner || (flags & ZELClientParrot) != 0 || C == Parrot_) return 0;
    const TZELSVCAccess* entry = nullptr;
    if (ConnectionMode_ || TalkMode_) entry = Rights_.Find(C->EMailKey);
    if (ConnectionMode_ && entry == nullptr) return 2;
    const bool mayTalk = TalkMode_ ? entry != nullptr && entry->Data.Mark != 0 : true;
    const bool listenOnly = (flags & ZELClientListenOnly) != 0;
    if (listenOnly == !mayTalk) return 0;
    if (mayTalk) {
        C->ClientFlags.fetch_and(~ZELClientListenOnly);
    } else {
        C->ClientFlags.fetch_or(ZELClientListenOnly);
        // A talker that may no longer talk gives the floor back at once.
        ReleaseAndFree(C);
    }
    C->ClientFlags.fetch_or(ZELClientChanged);
    C->WriteEntryStatus();
    return 1;
}

void TZELServNetwork::Approve(TZELSVCContext* C) {
    // The dirty bits follow the role flags read before the group change.
    Dirty_ |= ApprovedDirtyBits(C->ClientFlags.load());
    Enter(C, NS::ncs_Approved);
}

void TZELServNetwork::ClientReady(TZELSVCContext* C) {
    // Only a newbie moves on, so a repeated ready record does nothing.
    if (C->NetState != NS::ncs_Newbie) return;
    Leave(C);
    if (Options_.QuarantineTime != 0) {
        C->QuarantineStart = Now_;
        Enter(C, NS::ncs_Quarantine);
        return;
    }
    Approve(C);
}

void TZELServNetwork::PromoteQuarantined() {
    // Walks backwards because Leave erases from Quarantine_. Example: QuarantineTime 3000 and
    // start 10000 give promotion at tick 13000, not at 12999.
    for (size_t i = Quarantine_.size(); i-- > 0;) {
        TZELSVCContext* c = Quarantine_[i];
        if (Now_ - c->QuarantineStart < Options_.QuarantineTime) continue;
        Leave(c);
        Approve(c);
    }
}

// Prepares each approved client for membership: its session clock, the state answer for a moved
// client that accepted it, and the list entries its refresh marks name. The group change itself
// happens in Housekeeping.
void TZELServNetwork::AdmitApproved() {
    // Approved stays filled: the welcome step of the housekeeping walks it once more.
    TZELSVCListClientData data;
    for (size_t i = Approved_.size(); i-- > 0;) {
        TZELSVCContext* c = Approved_[i];
        c->ClientFlags.fetch_and(~ZELClientChanged);
        c->LastSecond = Now_;
        c->SessionLeft = Options_.ClientSessionMaxTime;
        if (c->Moved && (c->AcceptedFlags & ZELExtNetChangeInfo) != 0 && c->BuildStateAnswer(AnswerBld_))
            c->vSend(StrBldAView(AnswerBld_));
        if (c->RefreshMarks != 0) {
            // New client values in the client's entries: no change that anyone was answered.
            c->FillListClientData(data);
            if ((c->RefreshMarks & TZELSVCContext::kRefreshMuted) && Mutes_.Find(c->Id) &&
                MuteBlockListAddClient(Mutes_, data, data, 0, *this, ListBld_)) {
                Dirty_ |= 0x18;
                S_.MarkListsForRewrite(ZELSVCFlagMutes);
            }
            if ((c->RefreshMarks & TZELSVCContext::kRefreshBlocked) && Blocks_.Find(c->Id) &&
                MuteBlockListAddClient(Blocks_, data, data, 0, *this, ListBld_)) {
                Dirty_ |= 0x60;
                S_.MarkListsForRewrite(ZELSVCFlagBlocks);
            }
            if ((c->RefreshMarks & TZELSVCContext::kRefreshAdmin) && Admins_.Find(c->Id) &&
                AdminsListAddClient(Admins_, data, *this)) {
                Dirty_ |= 0x180;
                S_.MarkListsForRewrite(ZELSVCFlagAdmins);
            }
            if ((c->RefreshMarks & TZELSVCContext::kRefreshRights) && Rights_.Find(c->EMailKey) &&
                AccessListAddClient(Rights_, data, *this)) {
                Dirty_ |= 0x1800;
                S_.MarkListsForRewrite(ZELSVCFlagRights);
            }
            if (c->RefreshMarks & TZELSVCContext::kRefreshOwner) {
                S_.SetOwner(c->Callsign, c->CallsignUtf8);
            }
            c->RefreshMarks = 0;
        }
        if (ClientLogLevel() >= 4) {
            if (c->Moved && c->OriginNet != nullptr)
                LogClient(c, u" MOVED NetFrom=`" + c->OriginNet->NetworkName() + u"`", true);
            else
                LogClient(c, u" LOGIN", true);
        }
    }
}

void TZELServNetwork::CountSessionTime() {
    std::vector<TZELSVCContext*> over;
    for (auto& [k, c] : Members_) {
        if (c == Parrot_ || (c->ClientFlags.load() & ZELClientParrot) != 0) continue;
        // Whole seconds are taken by stepping LastSecond, so the remainder carries over. Example:
        // LastSecond 5000 at tick 7400 gives two steps, LastSecond 7000, SessionLeft lowered by 2.
        while (Now_ - c->LastSecond >= 1000) {
            c->LastSecond += 1000;
            --c->SessionLeft;
        }
        if (c->SessionLeft < 1) over.push_back(c);
    }
    // Drops run after the walk, since DropMember erases from Members_.
    for (TZELSVCContext* c : over) DropMember(c, DC::fsdc_SessionTimeLimit);
}

void TZELServNetwork::ProcessAccessModes() {
    // Each state's clients are copied before the checks, since a drop moves them to a closing
    // group.
    for (NS s : {NS::ncs_Member, NS::ncs_Quarantine, NS::ncs_Approved, NS::ncs_Newbie}) {
        std::vector<TZELSVCContext*> clients;
        if (s == NS::ncs_Member) {
            for (auto& [k, c] : Members_) clients.push_back(c);
        } else {
            clients = *GroupOf(s);
        }
        for (TZELSVCContext* c : clients) {
            try {
                const uint8_t r = MemberCanStay(c);
                // Only a member's change marks the status lists; waiting clients are not listed
                // yet.
                if (r == 1 && s == NS::ncs_Member) Dirty_ |= ZELNetDirtyStatus;
                if (r == 2) DropClient(c, DC::fsdc_ServerAccessDenied);
            } catch (const std::exception& e) {
                UnicodeString t = u"process_access_modes: ";
                t += StateName(s);
                t += u": ";
                t += DecodeUtf8U(ExceptionClassName(e));
                t += u": ";
                t += DecodeUtf8U(e.what());
                LogError(t);
                // A failed check drops only that client. Out of memory sets no disconnect text;
                // every other error sets e.what() as the text.
                const bool oom = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
                if (!oom) c->SetDisconnectText(e.what());
                DropClient(c, oom ? DC::fsdc_ServOutOfMemory : DC::fsdc_ServInternalError);
            }
        }
    }
}

bool TZELServNetwork::SetConnectionMode(bool On) {
    // An unchanged mode returns false without walking the clients; SetTalkMode does the same.
    if (ConnectionMode_ == On) return false;
    ConnectionMode_ = On;
    ProcessAccessModes();
    return true;
}

bool TZELServNetwork::SetTalkMode(bool On) {
    if (TalkMode_ == On) return false;
    TalkMode_ = On;
    ProcessAccessModes();
    return true;
}

// The nested handlers take back what was inserted: the callsign entry when Enter fails, the id
// entry when either step fails.
void TZELServNetwork::ParrotJoin(TZELSVCContext* Parrot) {
    IdIndex_.emplace(Parrot->Id, Parrot);
    try {
        if (Options_.UniqCallsign) CallsignIndex_.emplace(Parrot->CallsignKey, Parrot);
        try {
            Enter(Parrot, NS::ncs_Member);
        } catch (...) {
            if (Options_.UniqCallsign) CallsignIndex_.erase(Parrot->CallsignKey);
            throw;
        }
    } catch (...) {
        IdIndex_.erase(Parrot->Id);
        throw;
    }
    Parrot->Indexed = true;
    Parrot->SetLineRights(this);
    Parrot_ = Parrot;
    Lists_.ListAll(Members_);
}

// ---------------------------------------------------------------------------------------------
// Moves.

uint8_t TZELServNetwork::FindActiveClient(AnsiView Id, TZELSVCWrkCtxBase*& Client) {
    // Only members are found. The bot is reported apart and never returned.
    Client = nullptr;
    TZELSVCContext* c = MemberById(Id);
    if (c == nullptr) return ZELFindAbsent;
    if (c == Parrot_) return ZELFindParrot;
    Client = c;
    return ZELFindFound;
}

// Capacity, moving out, a duplicate id or callsign, and a block refuse everyone. Owner roles skip
// only the connection-mode rights check.
bool TZELServNetwork::CanAcceptClient(TZELSVCWrkCtxBase* Client) {
    TZELSVCContext* c = AsClient(Client);
    if (c == nullptr) return false;
    if (Options_.MaxClients > 0 && ClientCount() >= Options_.MaxClients) return false;
    if (std::find(MovingOut_.begin(), MovingOut_.end(), c) != MovingOut_.end()) return false;
    if (IdIndex_.count(c->Id) != 0) return false;
    // What the join will check, with what the client will be here: its callsign made anew in this
    // network's set, its role here. A refusal here keeps the client where it is; one at the join
    // would close it.
    if (Options_.UniqCallsign && CallsignIndex_.count(c->CallsignKeyFor(this)) != 0) return false;
    if (Blocks_.Find(c->Id) != nullptr) return false;
    if (RoleOf(*c) >= TZELClientPrivilege::clpr_NETOWNER) return true;
    if (ConnectionMode_ && Rights_.Find(c->EMailKey) == nullptr) return false;
    return true;
}

bool TZELServNetwork::IsActiveMember(TZELSVCWrkCtxBase* Client, uint32_t Session) {
    return IsRequestingMember(Client, Session) && (AsClient(Client)->ClientFlags.load() & ZELClientClosing) == 0;
}

bool TZELServNetwork::IsRequestingMember(TZELSVCWrkCtxBase* Client, uint32_t Session) {
    TZELSVCContext* c = AsClient(Client);
    // The session number must match too, so a reused context of another session fails.
    if (c == nullptr || c->Number() != Session) return false;
    const auto it = IdIndex_.find(c->Id);
    return it != IdIndex_.end() && it->second == c && c->NetState == NS::ncs_Member;
}

// Only members move out. The client leaves the indexes and waits in MovingOut with OriginNet set,
// so the target's AddClient can take it out of this network.
void TZELServNetwork::RemoveClient(TZELSVCWrkCtxBase* Client) {
    TZELSVCContext* c = AsClient(Client);
    if (c == nullptr || c->NetState != NS::ncs_Member) return;
    c->ClientFlags.fetch_and(~ZELClientChanged);
    ExitMembers(c);
    c->ResetManagerAnswers(EffectiveMode_);
    if (c->Indexed) CleanIndexes(c);
    Enter(c, NS::ncs_MovingOut);
    c->OriginNet = this;
    AppendOwn(Q::fsnq_MemberListChanged, 0);
    // Called from inside ProcessQueue, the appended record is not in the batch already taken, so
    // it runs at the next call.
    ProcessQueue(false);
}

void TZELServNetwork::AddMovedClient(TZELSVCWrkCtxBase* Client, int32_t Kind, int32_t MoveTime) {
    if (TZELSVCContext* c = AsClient(Client)) AddClient(c, Kind, MoveTime);
}

// ---------------------------------------------------------------------------------------------
// The dispatcher.

void TZELServNetwork::AppendOwn(TZELSVCNetQueueCommand Code, int32_t Value) {
    auto r = std::make_unique<TZELSVCNetQueueRecord>();
    r->Command = Code;
    r->Value1 = Value;
    Pending_.Add(std::move(r));
}

void TZELServNetwork::PostKickAllStopped() { AppendOwn(Q::fsnq_KickAllStopped, 0); }
void TZELServNetwork::PostKickAllByOwner() { AppendOwn(Q::fsnq_KickAllByOwner, 0); }
void TZELServNetwork::PostFlagSet(int32_t Value) { AppendOwn(Q::fsnq_SetStopped, Value); }
void TZELServNetwork::PostFlagClear(int32_t Value) { AppendOwn(Q::fsnq_ClearStopped, Value); }
void TZELServNetwork::PostLinkUp(int32_t Index) { AppendOwn(Q::fsnq_ManagerLinkUp, Index); }
void TZELServNetwork::PostLinkDown(int32_t Index) { AppendOwn(Q::fsnq_ManagerLinkDown, Index); }

void TZELServNetwork::ProcessQueue(bool Housekeeping) {
    // Example: LastRun_ 10000 at tick 10510 becomes 10500. At tick 11200 the gap of 1200 reaches
    // 1000, so LastRun_ jumps to 11200.
    Now_ = S_.CurrentTick();
    if (Housekeeping) {
        // Exactly 500 ms on, so the cadence never drifts; a clock far ahead (the first run, a
        // stalled timer) is met at once instead of with a run per tick until it catches up.
        if (static_cast<int32_t>(Now_ - LastRun_) >= static_cast<int32_t>(2 * kRunMs))
            LastRun_ = Now_;
        else
            LastRun_ += kRunMs;
    }
    // All pending records are taken at once; records appended while they run wait for the next
    // call.
    TZELSVCPendingCommands::TRecords recs = Pending_.TakeAll();
    if (!recs.empty()) S_.SetServiceFlags(ZELSVCFlagNetworkActivity);
    // The full housekeeping runs before the batch, so clients admitted in it are members when
    // their records run.
    if (Housekeeping) this->Housekeeping(true);
    for (auto& r : recs) {
        // One record that fails costs only itself: the records after it (a disconnect among them)
        // still run.
        try {
            if (!KeepClientCommand(r)) RunRecord(*r);
        } catch (const std::exception& e) {
            S_.LogNetworkError(*this, e);
        }
        // While stopped, every record is followed by a housekeeping pass.
        if (Stopped_) Dirty_ |= ZELNetDirtyHousekeep;
        r.reset();
        if (Dirty_ & ZELNetDirtyHousekeep) this->Housekeeping(false);
    }
    // A removal run from inside (RemoveClient) appends while the loop runs: those run next time.
    // The floor's part (idle packets, acknowledgements, silence) ran with the first: once per
    // cadence.
    if (Housekeeping || (Dirty_ & ZELNetDirtyHousekeep)) this->Housekeeping(false);
}

void TZELServNetwork::RunRecord(TZELSVCNetQueueRecord& Rec) {
    const TZELSVCNetQueueCommand code = Rec.Command;
    // Every code up to the notice install is a configuration record.
    if (code <= Q::fsnq_InstallNotices) {
        InstallRecord(Rec);
        return;
    }
    // Only the records a client posted about itself are followed to it: a verdict (44) or a
    // command-port request may name a context that is gone.
    // The floor and block codes (56 to 61) are the client's own too.
    const bool fromClient =
        code == Q::fsnq_ClientHandshakeDone || code == Q::fsnq_ClientDisconnected || code == Q::fsnq_ClientReady ||
        (code >= Q::fsnq_ClientOperating && code <= Q::fsnq_ClientShortBlock);
    // For any other code c stays null, so a missing context is never followed.
    TZELSVCContext* c = fromClient ? AsClient(Rec.Owner) : nullptr;
    switch (code) {
        case Q::fsnq_ClientHandshakeDone:
            if (c) AddClient(c, ZELJoinLogin, 0);
            return;
        case Q::fsnq_ClientDisconnected:
            if (c) ClientDisconnected(c);
            return;
        case Q::fsnq_SetStopped:
            Stopped_ = true;
            return;
        case Q::fsnq_ClearStopped:
            Stopped_ = false;
            return;
        case Q::fsnq_ManagerAuthAnswer:
            ManagerAnswer(Rec);
            return;
        case Q::fsnq_ManagerLinkUp:
        case Q::fsnq_ManagerLinkDown:
            LinkChanged(Rec.Value1, code == Q::fsnq_ManagerLinkUp);
            return;
        case Q::fsnq_ClientReady:
            if (c) ClientReady(c);
            return;
        case Q::fsnq_KickAllStopped:
            KickAll(DC::fsdc_ServerStopped);
            return;
        case Q::fsnq_KickAllByOwner:
            KickAll(DC::fsdc_ByOwner);
            return;
        case Q::fsnq_MemberListChanged:
            Dirty_ |= ZELNetDirtyHousekeep | ZELNetDirtyMembers;
            return;
        case Q::fsnq_CmdMute: case Q::fsnq_CmdBlock: case Q::fsnq_CmdAdmin: case Q::fsnq_CmdRight:
        case Q::fsnq_CmdRightMark: case Q::fsnq_CmdNotice: case Q::fsnq_CmdConnMode: case Q::fsnq_CmdTalkMode:
        case Q::fsnq_SetServerManagerMode: case Q::fsnq_SetNetManagerMode: case Q::fsnq_CmdDisconnect:
            RunCommandPort(Rec);
            return;
        default:
            if (IsClientLineCode(code)) {
                RunClientCommand(Rec);
                return;
            }
            break;
    }
    // An unknown code throws; ProcessQueue logs it and goes on with the next record.
    if (c == nullptr || !RunFloorRecord(code, *c, Rec))
        throw Exception(FormatA("Unknown network command: %d", static_cast<int>(code)));
}

// Returns false for codes that are not floor records, which RunRecord turns into an error.
bool TZELServNetwork::RunFloorRecord(TZELSVCNetQueueCommand Code, TZELSVCContext& C, TZELSVCNetQueueRecord& Rec) {
    switch (Code) {
        case Q::fsnq_ClientOperating:
            // The worker owns the protocol state; the network only has the output flushed.
            C.RequestFlush();
            return true;
        case Q::fsnq_ClientStatus:
            SetStatus(&C, Rec.Value1);
            return true;
        case Q::fsnq_ClientStopTalking:
            StopTalking(&C);
            return true;
        case Q::fsnq_ClientRequestFloor:
            RequestFloor(&C);
            return true;
        case Q::fsnq_ClientVoiceBlock:
            VoiceBlock(&C, Rec.Text1);
            return true;
        case Q::fsnq_ClientShortBlock:
            ShortBlock(&C, Rec.Text1);
            return true;
        default:
            return false;
    }
}

// Full is true only on the cadence's run. The steps run in order: expiries, session time,
// quarantine, admission, lists, floor, limits, bandwidth, welcome, then kept lines and freeing.
void TZELServNetwork::Housekeeping(bool Full) {
    // 1. Expired mutes and blocks.
    if (Mutes_.Count() > 0 || Blocks_.Count() > 0) {
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        // An expiry is no answered change: a file that keeps the entry drops it when it is read.
        if (Mutes_.Count() > 0 && MuteBlockListRemoveExpired(Mutes_, now, false, *this)) {
            Dirty_ |= ZELNetDirtyMutes;
            S_.MarkListsForRewrite(ZELSVCFlagMutes);
        }
        if (Blocks_.Count() > 0 && MuteBlockListRemoveExpired(Blocks_, now, true, *this)) {
            Dirty_ |= ZELNetDirtyBlocks;
            S_.MarkListsForRewrite(ZELSVCFlagBlocks);
        }
    }
    // 2. Session time, quarantine, admission.
    if (Options_.ClientSessionMaxTime > 0) CountSessionTime();
    if (!Quarantine_.empty()) PromoteQuarantined();
    if (!Approved_.empty()) AdmitApproved();
    // Admitted clients are members from here on.
    const TGroup welcome = Approved_;
    for (TZELSVCContext* c : welcome) {
        Leave(c);
        Enter(c, NS::ncs_Member);
    }
    // 3. and 4. The member lists and the output limit. A change of status alone waits for the
    // cadence's first run: one member toggling its status costs every member one list per cadence.
    const bool statusOnly = (Dirty_ & ZELNetDirtyMemberLists) == ZELNetDirtyStatus;
    // Example: only the status bit set and Full false. deferred keeps that bit through the clear
    // below, so the status lists go out on the next full run.
    const uint32_t deferred = statusOnly && !Full ? ZELNetDirtyStatus : 0;
    if ((Dirty_ & ZELNetDirtyMemberLists) != 0 && deferred == 0) MemberListDiff();
    if (Dirty_ & (ZELNetDirtyMembers | ZELNetDirtyEntry)) {
        Lists_.BuildFull(Members_);
        if (ListedCount() > 0) SendMemberLists();
        Lists_.UpdateOutputLimit(Options_.OutputBufferFactor, S_.ClientActivityTimeout(), Now_);
    } else if ((Dirty_ & ZELNetDirtyStatus) && deferred == 0 && ListedCount() > 0) {
        Lists_.BuildFull(Members_);
        SendMemberLists();
    }
    // Clears the member-list bits except a deferred status bit.
    Dirty_ &= ~ZELNetDirtyMemberLists | deferred;
    // 5. The floor.
    if (Full) FloorHousekeeping();
    // 6. A lowered output limit takes effect after half the activity time-out.
    Lists_.ApplyLowerLimit(Now_, S_.ClientActivityTimeoutMs() / 2);
    // 7. Bandwidth: a member whose output backs up beyond the limit is dropped. Once per cadence:
    // the count asks the kernel for each member's socket.
    if (Full) {
        std::vector<TZELSVCContext*> over;
        for (auto& [k, c] : Members_)
            if (c != Parrot_ && c->vIsOutputOverLimit(OutputLimit())) over.push_back(c);
        for (TZELSVCContext* c : over) DropMember(c, DC::fsdc_BandWidthLimit);
    }
    // 8. The network's lists to those that may see them.
    SendListPackets(welcome);
    // 9. Welcome: the admitted clients are no longer joining; the Parrot greets them.
    const AnsiView greeting = ParrotBot_ ? ParrotBot_->GreetingPacket() : AnsiView();
    AnsiString parrotSender;
    if (!greeting.empty()) {
        StrBldAReset(TextBld_);
        StrBldAAddChar(TextBld_, ZELPacketMessageSender);
        AddCompactEntry(TextBld_, ParrotBot_.get());
        parrotSender.assign(StrBldAView(TextBld_));
    }
    // Walks welcome from its end, as AdmitApproved walked Approved_. Contexts dropped since their
    // admission are skipped.
    for (auto it = welcome.rbegin(); it != welcome.rend(); ++it) {
        TZELSVCContext* c = *it;
        if (c->NetState != NS::ncs_Member) continue;
        // No greeting text is defined for the server: the welcome sends none of its own.
        const uint32_t f = c->ClientFlags.load();
        if (!greeting.empty() && (f & ZELClientClosing) == 0) {
            // The sender text once, for a client that takes speaker texts or keeps a cache.
            if ((f & 0x2800080u) == 0x2000080u || (f & 0x4800080u) == 0x4000080u) {
                c->vSendNoFlush(parrotSender);
                // After the sender text, the told message position and key are reset.
                c->ToldMsgPos = -1;
                c->ToldMsgKey = ~uint64_t(0);
            }
            c->vSend(greeting);
        }
        c->ClientFlags.fetch_and(~ZELClientJoining);
        c->Moved = false;
        if ((c->ClientFlags.load() & (ZELClientClosing | ZELClientHoldsFloor)) == ZELClientHoldsFloor) {
            // A member that holds the floor and is not closing learns so in three bytes: the grant
            // code and its list index.
            char state[3] = {ZELPacketFloorGrant, 0, 0};
            PutIndex(state + 1, c->ListIndex);
            c->vSend(AnsiView(state, 3));
        }
    }
    // The new members' early lines run once the housekeeping is done, as lines that came after it
    // would; the others go now, before their contexts are freed.
    TRecordList early = Kept_.Settle([this](TZELSVCContext& C, UnicodeView T) { LogLines(C, T); });
    // 10. Free the disposed contexts; each was one open connection.
    const TGroup dispose = std::exchange(DisposeHold_, TGroup());
    for (TZELSVCContext* c : dispose) {
        // Each freed context is also taken out of the service's timed moves, and one connection is
        // counted off.
        S_.TemporaryMoves().Remove(c);
        delete c;
        S_.DecConnectionCount();
    }
    // A kick ends only when no aborted or held client is left, and then Stopped_ clears too.
    if (KickPending_ && Aborted_.empty() && DeleteHold_.empty()) {
        KickPending_ = false;
        Stopped_ = false;
    }
    // 11. A member dropped by the steps after the lists (floor, bandwidth) is published at the
    // next housekeeping; everything else was handled.
    Dirty_ &= ZELNetDirtyMemberLists;
    // The kept lines run after this housekeeping has completed, including the trim of Dirty_.
    if (!early.empty()) RunKeptLines(early);
}

}  // namespace zel
