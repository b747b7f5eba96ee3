/*
 * Keeps the access entries of a network and turns them to and from text. Each TZELSVCAccess holds
 * its data and three prepared lines: a protocol line, a command line and a file line. Every method
 * that changes the data or the mark calls RebuildText, so the lines stay in step with the data.
 * ParseAccessLine reads one file line into a record for ReadAccessFile. AccessListAddClient, the
 * single-record merge and the reread merge all find entries by Data.Key.
 */
#include "service/dmq_zel_svc_rights_list.hpp"

#include "foundation/dmq_datetime.hpp"
#include "service/dmq_zel_svc_params.hpp"
#include "service/dmq_zel_utils.hpp"

namespace zel {

// Mark, Key and Utf8 are left out. A record that differs from an entry only in its mark compares
// equal here, and AccessListMerge then takes just the mark through SetMark.
bool AccessValuesEqual(const TZELSVCAccessData& A, const TZELSVCAccessData& B) noexcept {
    return A.Time == B.Time && A.EMail == B.EMail && A.NN == B.NN && A.CT == B.CT && A.BC == B.BC && A.ON == B.ON &&
           A.ClientType == B.ClientType && A.NN8 == B.NN8 && A.CT8 == B.CT8 && A.BC8 == B.BC8 && A.ON8 == B.ON8;
}

// ---------------------------------------------------------------------------------------------
// Entry.

void TZELSVCAccess::AssignDataFromClient(const TZELSVCListClientData& C) {
    Data.EMail = C.EMail;
    // A context without its own key gets one padded from the e-mail. AccessListAddClient looks the
    // entry up by the same rule, so the lookup key and the stored key agree.
    Data.Key = C.EMailKey.empty() ? PadKey8A(C.EMail) : C.EMailKey;
    Data.NN = C.NN, Data.CT = C.CT, Data.BC = C.BC, Data.ON = C.ON;
    Data.NN8 = C.NN8, Data.CT8 = C.CT8, Data.BC8 = C.BC8, Data.ON8 = C.ON8;
    Data.ClientType = C.ClientType;
    Data.Utf8 = C.Utf8;
}

// Time, Mark and Utf8 are not compared. A client whose visible fields are unchanged leaves the
// entry's stamp, mark and texts as they are.
bool TZELSVCAccess::EqualsClient(const TZELSVCListClientData& C) const noexcept {
    return Data.EMail == C.EMail && Data.NN == C.NN && Data.CT == C.CT && Data.BC == C.BC && Data.ON == C.ON &&
           Data.ClientType == C.ClientType && Data.NN8 == C.NN8 && Data.CT8 == C.CT8 && Data.BC8 == C.BC8 &&
           Data.ON8 == C.ON8;
}

void TZELSVCAccess::AssignFromClient(const TZELSVCListClientData& C) {
    AssignDataFromClient(C);
    RebuildText();
}

bool TZELSVCAccess::UpdateFromClient(const TZELSVCListClientData& C) {
    // With nothing different, no texts are rebuilt and false tells the caller that the list did
    // not change.
    if (EqualsClient(C)) return false;
    AssignFromClient(C);
    return true;
}

void TZELSVCAccess::AssignData(const TZELSVCAccessData& D) {
    Data = D;
    RebuildText();
}

bool TZELSVCAccess::SetMark(uint8_t Mark) {
    if (Data.Mark == Mark) return false;
    Data.Mark = Mark;
    RebuildText();
    return true;
}

void TZELSVCAccess::RebuildText() {
    // Shown inverted: '0' for a marked entry.
    const char mark = Data.Mark == 1 ? '0' : '1';
    // One builder serves all three texts. Each text is taken out with TakeListText before the next
    // one is added.
    TStringBldA b;
    StrBldAInit(b, 512);

    StrBldAAddElementChar(b, "AI", mark);
    StrBldAAddElement(b, "NN", Data.NN);
    StrBldAAddElement(b, "CT", Data.CT);
    StrBldAAddElement(b, "BC", Data.BC);
    StrBldAAddElement(b, "ON", Data.ON);
    StrBldAAddElement(b, "ID", Data.EMail);
    StrBldAAddCRLF(b);
    AnsiString proto = TakeListText(b);

    // The command line carries the UTF-8 forms when the entry has them, and the plain texts
    // otherwise. Its first character, '1' or '0', tells which set follows.
    const bool u8 = Data.Utf8 != 0;
    StrBldAAddChar(b, u8 ? '1' : '0');
    StrBldAAddChar(b, mark);
    if (u8)
        AddListClientItems(b, Data.NN8, Data.CT8, Data.BC8, Data.ON8);
    else
        AddListClientItems(b, Data.NN, Data.CT, Data.BC, Data.ON);
    // The e-mail and the decimal Unix time follow as tagged elements, '0' and 'C'.
    StrBldAAddTLV(b, '0', Data.EMail);
    StrBldAAddTLV(b, 'C', Int64ToStrA(Data.Time));
    StrBldAAddCRLF(b);
    AnsiString command = TakeListText(b);

    // The file line is laid out in the order ParseAccessLine reads it: network name, mark, hex
    // e-mail and four texts, client type, time, then the four UTF-8 forms. Unlike the other two
    // lines, the mark is not inverted here: '1' means marked.
    StrBldAAdd(b, Owner->ListNameUtf8());
    StrBldAAddChar(b, '|');
    StrBldAAddChar(b, Data.Mark == 1 ? '1' : '0');
    AddListHexFields(b, {Data.EMail, Data.NN, Data.CT, Data.BC, Data.ON});
    StrBldAAddChar(b, '|');
    // The client type is one character, '0' plus the type: type 2 is written as '2'.
    StrBldAAddChar(b, static_cast<char>('0' + Data.ClientType));
    AddListTimeField(b, Data.Time);
    AddListHexFields(b, {Data.NN8, Data.CT8, Data.BC8, Data.ON8});
    StrBldAAddCRLF(b);

    // The members are assigned only after all three texts are built. An exception while building
    // leaves the previous texts in place.
    ProtoLine = std::move(proto);
    CommandLine = std::move(command);
    FileLine = TakeListText(b);
}

// ---------------------------------------------------------------------------------------------
// Reader.

bool ParseAccessLine(TZELSVCAccessRecord& Rec, AnsiView Line, bool& Rewrite, AnsiString& Reason) {
    TZELListLineFields f;
    if (f.Split(Line, 13) < 3) return ListLineFail(Reason, "fewer than 3 fields");
    if (!ReadListNetworkField(f[1], Rec.Network)) return ListLineFail(Reason, "field 1: invalid network name");
    TZELSVCAccessData& d = Rec.Data;
    // The mark is 1 only for a single character other than '0'. "1" gives 1, while "0", an empty
    // field or "10" give 0.
    d.Mark = f[2].size() == 1 && f[2][0] != '0' ? 1 : 0;
    if (f[3].empty()) return ListLineFail(Reason, "field 3: empty e-mail");
    // A NUL would pad to the key of the e-mail without it: two entries, one key.
    if (ReadHexTextField(d.EMail, f[3]) <= 0 || !TryPadKey8A(d.EMail, d.Key))
        return ListLineFail(Reason, "field 3: invalid e-mail");
    if (!IsSafeElementTextA(d.EMail)) return ListLineFail(Reason, "field 3: forbidden characters");
    if (!ReadListHexFields(f, 4, {&d.NN, &d.CT, &d.BC, &d.ON}, Reason)) return false;
    if (ReadClientTypeField(d.ClientType, f[8]) < 0) return ListLineFail(Reason, "field 8: invalid client type");
    // A time that cannot be read does not reject the line. The reader may ask for a rewrite
    // instead.
    ReadListTimeField(f[9], d.Time, Rewrite);
    if (!ReadListHexFields(f, 10, {&d.NN8, &d.CT8, &d.BC8, &d.ON8}, Reason)) return false;
    bool any = false;
    // When some UTF-8 forms are present but they are not all valid, all four are dropped and the
    // line is flagged for rewrite, so no partial set is kept. With none present, Utf8 stays 0.
    const bool valid = ListUtf8TextsValid({&d.NN8, &d.CT8, &d.BC8, &d.ON8}, any);
    d.Utf8 = any ? 1 : 0;
    if (any && !valid) {
        for (AnsiString* t : {&d.NN8, &d.CT8, &d.BC8, &d.ON8}) t->clear();
        d.Utf8 = 0;
        Rewrite = true;
    }
    return true;
}

TZELSVCAccessRecordChain ReadAccessFile(UnicodeView FileName, bool& RewriteFlag, const TZELListWarningProc& Warning,
                                        const TZELListReadHooks& Hooks) {
    // ReadListRecords runs ParseAccessLine on each line and collects the records and the rewrite
    // flag.
    return ReadListRecords<TZELSVCAccessRecord>(FileName, RewriteFlag, Warning, ParseAccessLine, Hooks);
}

// ---------------------------------------------------------------------------------------------
// List operations.

namespace {

bool MergeAccessRecord(TZELSVCAccessList& List, const TZELSVCAccessData& Data, TZELSVCNetworkBase& Owner,
                       bool WithIndex) {
    // MergeListRecord decides by Key and Time. It makes an entry through the first lambda and
    // fills it through AssignData, which also rebuilds the texts.
    return MergeListRecord(
        List, Data.Key, Data.Time, WithIndex, [&] { return std::make_unique<TZELSVCAccess>(Owner); },
        [&](TZELSVCAccess& e) { e.AssignData(Data); });
}

}  // namespace

bool AccessListAddClient(TZELSVCAccessList& List, const TZELSVCListClientData& Context, TZELSVCNetworkBase& Owner) {
    // The e-mail of an owner's or the command port's request is shown in the ID element.
    if (!IsSafeElementTextA(Context.EMail)) return false;
    // This is the same key rule as AssignDataFromClient, so a new entry can be found again by this
    // key.
    const AnsiString key = Context.EMailKey.empty() ? PadKey8A(Context.EMail) : Context.EMailKey;
    return AddListClient(
        List, key, Context.Online, [&] { return std::make_unique<TZELSVCAccess>(Owner); },
        [&](TZELSVCAccess& e) {
            e.AssignDataFromClient(Context);
            // The stamp is set after AssignDataFromClient, which keeps Time, and before the
            // rebuild, since the command and file lines show the time.
            e.Data.Time = GetUnixTime();
            e.RebuildText();
        },
        [&](TZELSVCAccess& e) { return e.UpdateFromClient(Context); });
}

bool AccessListRemove(TZELSVCAccessList& List, AnsiView Key) {
    int32_t i = 0;
    // Find yields the index that Remove needs; a key that is not there leaves the list unchanged.
    if (!List.Find(Key, i)) return false;
    List.Remove(i);
    return true;
}

bool AccessListSetMark(TZELSVCAccessList& List, AnsiView Key, uint8_t Mark) {
    TZELSVCAccess* e = List.Find(Key);
    return e != nullptr && e->SetMark(Mark);
}

bool AccessListMergeRecord(TZELSVCAccessList& List, const TZELSVCAccessData& Data, TZELSVCNetworkBase& Owner) {
    return MergeAccessRecord(List, Data, Owner, true);
}

bool AccessListMerge(TZELSVCAccessList& Current, TZELSVCAccessRecordList& New, TZELSVCNetworkBase& Network,
                     const TZELListHeldKeys* Held) {
    // The setting is read once for the whole walk.
    const bool compare = Network.RereadCompareAttr();
    return MergeListWalk(
        Current, New,
        [&](const TZELSVCAccessRecord& rec) {
            auto e = std::make_unique<TZELSVCAccess>(Network);
            e->AssignData(rec.Data);
            return e;
        },
        [](AnsiView) {},
        [&](TZELSVCAccess& e, const TZELSVCAccessRecord& rec) {
            // With comparison on, any difference in the values replaces the whole data. With it
            // off, or when the values are equal, only the reread's mark is taken.
            if (compare && !AccessValuesEqual(e.Data, rec.Data)) {
                e.AssignData(rec.Data);  // the mark too
                return true;
            }
            return e.SetMark(rec.Data.Mark);
        },
        [](AnsiView) {}, Held);
}

}  // namespace zel
