/*
 * Turns client data or file lines into mute and block entries and keeps three prepared texts for
 * each: a protocol line, a command line and a file line. Every path that changes an entry's Data
 * (AssignFromClient, AssignData) ends in RebuildText, so the texts always follow Data.
 * ParseMuteBlockLine reads one file line, repairs what it can and sets Rewrite when it does. The
 * list operations hand callbacks to the shared list helpers (AddListClient, MergeListRecord,
 * MergeListWalk). One builder lent by the network serves every rebuild.
 */
#include "service/dmq_zel_svc_muteblock_list.hpp"

#include <algorithm>
#include <vector>

#include "foundation/dmq_datetime.hpp"
#include "service/dmq_zel_svc_params.hpp"

namespace zel {

namespace {

// Passed as the requester level by MuteBlockListRemoveByServer; under LevelMuteBlock only a setter
// level above it could refuse the server.
constexpr uint8_t kServerLevel = static_cast<uint8_t>(TZELClientPrivilege::clpr_SERVOWNER);

// Only the client's own values: Id, Start, Duration and the setter are left out, so a repeated
// mute of an unchanged client counts as no change.
bool ClientValuesEqual(const TZELSVCMuteBlockData& D, const TZELSVCListClientData& C) noexcept {
    return D.NN == C.NN && D.CT == C.CT && D.BC == C.BC && D.ON == C.ON && D.ClientType == C.ClientType &&
           D.NN8 == C.NN8 && D.CT8 == C.CT8 && D.BC8 == C.BC8 && D.ON8 == C.ON8;
}

}  // namespace

// End is left out because both sides derive it from Start and Duration; Id is the key both already
// share.
bool MuteBlockValuesEqual(const TZELSVCMuteBlockData& A, const TZELSVCMuteBlockData& B) noexcept {
    // The setter's fields too: an operator's edit of them is taken, not written back over.
    return A.Start == B.Start && A.Duration == B.Duration && A.NN == B.NN && A.CT == B.CT && A.BC == B.BC &&
           A.ON == B.ON && A.ClientType == B.ClientType && A.NN8 == B.NN8 && A.CT8 == B.CT8 && A.BC8 == B.BC8 &&
           A.ON8 == B.ON8 && A.SetterLevel == B.SetterLevel && A.SetterId == B.SetterId && A.AI == B.AI &&
           A.AI8 == B.AI8;
}

// ---------------------------------------------------------------------------------------------
// Entry.

bool TZELSVCMuteBlock::EqualsClient(const TZELSVCListClientData& C) const noexcept {
    return ClientValuesEqual(Data, C);
}

void TZELSVCMuteBlock::AssignFromClient(const TZELSVCListClientData& C, AnsiView AI, AnsiView AI8,
                                        AnsiView SetterId, int64_t Start, uint8_t SetterLevel, int32_t Duration,
                                        TStringBldA& Builder) {
    TZELSVCMuteBlockData d;
    d.Start = Start;
    // Zero or negative Duration means permanent. With Duration 600, End comes from
    // AddListSeconds(Start, 600); with 0 or -5, End stays 0.
    d.Duration = Duration >= 1 ? Duration : 0;
    d.End = d.Duration >= 1 ? AddListSeconds(Start, d.Duration) : 0;
    d.Id = C.Id;
    d.NN = C.NN, d.CT = C.CT, d.BC = C.BC, d.ON = C.ON;
    d.NN8 = C.NN8, d.CT8 = C.CT8, d.BC8 = C.BC8, d.ON8 = C.ON8;
    d.AI = AI;
    d.AI8 = AI8;
    d.SetterId = SetterId;
    d.ClientType = C.ClientType;
    d.SetterLevel = SetterLevel;
    // Utf8 decides whether the command line carries the UTF-8 forms or the plain ones.
    d.Utf8 = C.Utf8;
    AssignData(d, Builder);
}

void TZELSVCMuteBlock::AssignData(const TZELSVCMuteBlockData& D, TStringBldA& Builder) {
    Data = D;
    RebuildText(Builder);
}

void TZELSVCMuteBlock::RebuildText(TStringBldA& B) {
    // One digit per type, e.g. ClientType 2 gives '2'; the same character goes into all three
    // lines.
    const char type = static_cast<char>('0' + Data.ClientType);
    const bool temporary = Data.Duration > 0;
    // Computed once and used by the RT element, the 'B' item and EndText, so all three agree.
    AnsiString endText = Data.Duration >= 1 ? Int64ToStrA(Data.End) : AnsiString();
    // The three lines are built one after another in the same builder, each taken out with
    // TakeListText before the next begins.
    StrBldAReset(B);

    StrBldAAddElement(B, "AI", Data.AI);
    StrBldAAddElement(B, "NN", Data.NN);
    StrBldAAddElement(B, "CT", Data.CT);
    StrBldAAddElement(B, "BC", Data.BC);
    StrBldAAddElementChar(B, "CM", type);
    StrBldAAddElement(B, "ON", Data.ON);
    StrBldAAddElement(B, "ID", Data.Id);
    if (temporary) StrBldAAddElement(B, "RT", endText);
    StrBldAAddCRLF(B);
    AnsiString proto = TakeListText(B);

    // The command line opens with the UTF-8 flag and the type; AI is always written plain under
    // '9', and AI8 under 'A' only when the flag is set.
    const bool u8 = Data.Utf8 != 0;
    StrBldAAddChar(B, u8 ? '1' : '0');
    StrBldAAddChar(B, type);
    StrBldAAddTLV(B, '9', Data.AI);
    if (u8) {
        StrBldAAddTLV(B, 'A', Data.AI8);
        AddListClientItems(B, Data.NN8, Data.CT8, Data.BC8, Data.ON8);
    } else {
        AddListClientItems(B, Data.NN, Data.CT, Data.BC, Data.ON);
    }
    StrBldAAddTLV(B, '8', Data.Id);
    StrBldAAddTLV(B, 'C', Int64ToStrA(Data.Start));
    if (temporary) StrBldAAddTLV(B, 'B', endText);
    StrBldAAddCRLF(B);
    AnsiString command = TakeListText(B);

    // The file line's field order is the one ParseMuteBlockLine reads: network, id, AI to ON,
    // type, Start, the UTF-8 forms, setter level, setter id, duration.
    StrBldAAdd(B, Owner->ListNameUtf8());
    StrBldAAddChar(B, '|');
    StrBldAAdd(B, Data.Id);
    AddListHexFields(B, {Data.AI, Data.NN, Data.CT, Data.BC, Data.ON});
    StrBldAAddChar(B, '|');
    StrBldAAddChar(B, type);
    AddListTimeField(B, Data.Start);
    AddListHexFields(B, {Data.AI8, Data.NN8, Data.CT8, Data.BC8, Data.ON8});
    StrBldAAddChar(B, '|');
    StrBldAAddChar(B, static_cast<char>('0' + Data.SetterLevel));
    StrBldAAddChar(B, '|');
    StrBldAAdd(B, Data.SetterId);
    StrBldAAddChar(B, '|');
    // A permanent entry leaves the duration field empty, which the reader takes as 0.
    if (temporary) StrBldAAddInt(B, Data.Duration);
    StrBldAAddCRLF(B);

    // The members are replaced only after all three lines are built.
    ProtoLine = std::move(proto);
    CommandLine = std::move(command);
    FileLine = TakeListText(B);
    EndText = std::move(endText);
}

// ---------------------------------------------------------------------------------------------
// Reader.

bool ParseMuteBlockLine(TZELSVCMuteBlockRecord& Rec, AnsiView Line, int64_t Now, bool& Rewrite, AnsiString& Reason) {
    TZELListLineFields f;
    // A line without at least the network name is dropped.
    if (f.Split(Line, 17) < 2) return ListLineFail(Reason, "fewer than 2 fields");
    if (!ReadListNetworkField(f[1], Rec.Network)) return ListLineFail(Reason, "field 1: invalid network name");
    TZELSVCMuteBlockData& d = Rec.Data;
    if (!ReadListIdField(f[2], d.Id, Rewrite)) return ListLineFail(Reason, "field 2: invalid client id");
    if (!ReadListHexFields(f, 3, {&d.AI, &d.NN, &d.CT, &d.BC, &d.ON}, Reason)) return false;
    if (ReadClientTypeField(d.ClientType, f[8]) < 0) return ListLineFail(Reason, "field 8: invalid client type");
    // A bad time field never drops the line; it can only set Rewrite.
    ReadListTimeField(f[9], d.Start, Rewrite);
    if (!ReadListHexFields(f, 10, {&d.AI8, &d.NN8, &d.CT8, &d.BC8, &d.ON8}, Reason)) return false;
    // An unreadable AI8 is cleared on its own, and the line is written back without it.
    if (!d.AI8.empty() && !IsValidUtf8A(d.AI8)) {
        d.AI8.clear();
        Rewrite = true;
    }
    bool any = false;
    const bool valid = ListUtf8TextsValid({&d.NN8, &d.CT8, &d.BC8, &d.ON8}, any);
    d.Utf8 = any ? 1 : 0;
    // One invalid client UTF-8 form clears all five, AI8 included, so the entry falls back to the
    // plain texts.
    if (any && !valid) {
        for (AnsiString* t : {&d.AI8, &d.NN8, &d.CT8, &d.BC8, &d.ON8}) t->clear();
        d.Utf8 = 0;
        Rewrite = true;
    }

    int32_t level = 0;
    // Any level that is unreadable or outside 0..3 becomes 1, e.g. "7" gives 1; this does not set
    // Rewrite.
    d.SetterLevel = TryStrToInt32A(f[15], level) && level >= 0 && level <= 3 ? static_cast<uint8_t>(level) : 1;
    // An unreadable setter id becomes empty, which means unknown.
    if (!ReadListIdField(f[16], d.SetterId, Rewrite)) d.SetterId.clear();

    const AnsiView duration = f[17];
    int32_t seconds = 0;
    if (!duration.empty() && !TryBufToInt32A(duration.data(), static_cast<int32_t>(duration.size()), seconds)) {
        seconds = 0;
        Rewrite = true;
    }
    // A duration needs a known Start: with Start 0, a duration of 600 leaves a permanent entry,
    // because no End could be derived.
    d.Duration = seconds > 0 && d.Start != 0 ? seconds : 0;
    d.End = d.Duration > 0 ? AddListSeconds(d.Start, d.Duration) : 0;
    // E.g. a Start 600 seconds before Now with a duration of 300 gives an End before Now: the line
    // is dropped, and the empty reason means no warning.
    if (d.Duration > 0 && d.End < Now) return ListLineFail(Reason, "");  // expired: dropped without a warning
    return true;
}

TZELSVCMuteBlockRecordChain ReadMuteBlockFile(UnicodeView FileName, int64_t Now, bool& RewriteFlag,
                                              const TZELListWarningProc& Warning, const TZELListReadHooks& Hooks) {
    return ReadListRecords<TZELSVCMuteBlockRecord>(
        FileName, RewriteFlag, Warning,
        [Now](TZELSVCMuteBlockRecord& rec, AnsiView line, bool& rewrite, AnsiString& reason) {
            return ParseMuteBlockLine(rec, line, Now, rewrite, reason);
        },
        Hooks);
}

// ---------------------------------------------------------------------------------------------
// List operations.

namespace {

// WithIndex is passed on to MergeListRecord; the two callbacks make a new entry and fill one.
bool MergeMuteBlockRecord(TZELSVCMuteBlockList& List, const TZELSVCMuteBlockData& Data, TZELSVCNetworkBase& Owner,
                          TStringBldA& Builder, bool WithIndex) {
    return MergeListRecord(
        List, Data.Id, Data.Start, WithIndex, [&] { return std::make_unique<TZELSVCMuteBlock>(Owner); },
        [&](TZELSVCMuteBlock& e) { e.AssignData(Data, Builder); });
}

}  // namespace

bool MuteBlockListAddClient(TZELSVCMuteBlockList& List, const TZELSVCListClientData& Target,
                            const TZELSVCListClientData& Setter, int32_t Duration, TZELSVCNetworkBase& Owner,
                            TStringBldA& Builder) {
    return AddListClient(
        List, Target.Id, Target.Online, [&] { return std::make_unique<TZELSVCMuteBlock>(Owner); },
        [&](TZELSVCMuteBlock& e) {
            // For a new entry the setter's ON and ON8 become AI and AI8, Start is now, and the
            // level is the setter's privilege.
            e.AssignFromClient(Target, Setter.ON, Setter.ON8, Setter.Id, GetUnixTime(),
                               static_cast<uint8_t>(Setter.Privilege), Duration, Builder);
        },
        [&](TZELSVCMuteBlock& e) {
            if (e.EqualsClient(Target)) return false;
            // A copy, because the views passed to AssignFromClient would otherwise point into the
            // Data that it replaces.
            const TZELSVCMuteBlockData old = e.Data;
            e.AssignFromClient(Target, old.AI, old.AI8, old.SetterId, old.Start, old.SetterLevel, old.Duration,
                               Builder);
            return true;
        });
}

bool MuteBlockListFindClient(const TZELSVCMuteBlockList& List, const TZELSVCListClientData& Context, bool& Differs) {
    const TZELSVCMuteBlock* e = List.Find(Context.Id);
    if (e == nullptr) return false;
    // Differs is written only when the entry is found.
    Differs = !e->EqualsClient(Context);
    return true;
}

bool MuteBlockListMergeRecord(TZELSVCMuteBlockList& List, const TZELSVCMuteBlockData& Data, TZELSVCNetworkBase& Owner,
                              TStringBldA& Builder) {
    return MergeMuteBlockRecord(List, Data, Owner, Builder, true);
}

bool MuteBlockListRemove(TZELSVCMuteBlockList& List, AnsiView Id, AnsiView RequesterId, uint8_t RequesterLevel,
                         TZELSVCNetworkBase& Network) {
    int32_t i = 0;
    if (!List.Find(Id, i)) return false;
    const TZELSVCMuteBlockData& d = List.Get(i)->Data;
    const bool byLevel = Network.LevelMuteBlock();
    const bool exact = Network.ExactMuteBlock();
    // Under LevelMuteBlock a setter above the requester keeps the entry, e.g. setter 2 against
    // requester 1.
    if (byLevel && d.SetterLevel > RequesterLevel) return false;
    if (exact) {
        if (d.SetterId.empty()) {
            // Nobody's id matches an unknown setter: such an entry yields to its level.
            if (RequesterLevel < d.SetterLevel) return false;
        } else if (d.SetterId != RequesterId && (!byLevel || d.SetterLevel == RequesterLevel)) {
            return false;
        }
    }
    List.Remove(i);
    return true;
}

bool MuteBlockListRemoveByServer(TZELSVCMuteBlockList& List, AnsiView Id, TZELSVCNetworkBase& Network) {
    return MuteBlockListRemove(List, Id, Network.ServerId(), kServerLevel, Network);
}

bool MuteBlockListRemoveExpired(TZELSVCMuteBlockList& List, int64_t Now, bool Silent, TZELSVCNetworkBase& Network) {
    // From the last entry to the first, as the network is told; then out of the list together.
    std::vector<int32_t> expired;
    // Indices are gathered from the end, so they come out in descending order and are reversed to
    // ascending for RemoveMany.
    for (int32_t i = List.Count() - 1; i >= 0; --i) {
        const TZELSVCMuteBlock* e = List.Get(i);
        // An End equal to Now is still kept here, while MuteBlockListRemoveEnded already takes it.
        if (e->Data.Duration <= 0 || e->Data.End >= Now) continue;
        // The unmute goes out while the entry, and so its Id, is still in the list.
        if (!Silent) Network.UnmuteClientById(e->Data.Id);
        expired.push_back(i);
    }
    std::reverse(expired.begin(), expired.end());
    List.RemoveMany(expired);
    return !expired.empty();
}

bool MuteBlockListRemoveEnded(TZELSVCMuteBlockList& List, AnsiView Id, int64_t Now) {
    int32_t i = 0;
    if (!List.Find(Id, i)) return false;
    const TZELSVCMuteBlockData& d = List.Get(i)->Data;
    if (d.Duration <= 0 || d.End > Now) return false;
    List.Remove(i);
    return true;
}

bool MuteBlockListMerge(TZELSVCMuteBlockList& Current, TZELSVCMuteBlockRecordList& New, TZELSVCNetworkBase& Network,
                        bool IsBlocks, TStringBldA& Builder, const TZELListHeldKeys* Held) {
    // With RereadCompareAttr off, a reread never changes an existing entry; it only adds and
    // removes.
    const bool compare = Network.RereadCompareAttr();
    return MergeListWalk(
        Current, New,
        [&](const TZELSVCMuteBlockRecord& rec) {
            auto e = std::make_unique<TZELSVCMuteBlock>(Network);
            e->AssignData(rec.Data, Builder);
            return e;
        },
        [&](AnsiView id) {
            // An entry the reread adds is applied at once, as a block or as a mute.
            if (IsBlocks)
                Network.BlockClientById(id);
            else
                Network.MuteClientById(id);
        },
        [&](TZELSVCMuteBlock& e, const TZELSVCMuteBlockRecord& rec) {
            if (!compare || MuteBlockValuesEqual(e.Data, rec.Data)) return false;
            e.AssignData(rec.Data, Builder);
            return true;
        },
        [&](AnsiView id) {
            // Only a removed mute is lifted; a removed block calls nothing.
            if (!IsBlocks) Network.UnmuteClientById(id);
        },
        Held);
}

}  // namespace zel
