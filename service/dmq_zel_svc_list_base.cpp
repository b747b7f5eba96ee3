/*
 * Implements the shared list-file machinery: the load-state record that lets a save go ahead or
 * refuses it, the line reader that feeds each usable line to a parser, and the field readers and
 * writers for the '|'-separated line format. ReadListFile opens the file, scans it line by line
 * and skips BOM, blank, comment and held lines. It hands the rest to ParseLine and collects
 * warnings and the rewrite flag. A caller passes what the reader raised to SetListLoadFailure, and
 * later asks CheckListSave before writing. The writers append fields to a TStringBldA, and
 * TakeListText then takes out the finished line.
 */
#include "service/dmq_zel_svc_list_base.hpp"

#include <cerrno>
#include <charconv>
#include <limits>
#include <new>

#include "foundation/dmq_datetime.hpp"
#include "foundation/dmq_syscharset.hpp"
#include "service/dmq_zel_svc_params.hpp"
#include "service/dmq_zel_utils.hpp"

namespace zel {

// ---------------------------------------------------------------------------------------------
// Load state.

void SetListLoaded(TZELListLoadData& L) noexcept {
    // Code and Error are cleared so that a success after a failed read leaves no stale message.
    L.State = TZELListLoadState::lls_Loaded;
    L.Code = 0;
    L.Error.clear();
}

void SetListMissing(TZELListLoadData& L) noexcept {
    L.State = TZELListLoadState::lls_Missing;
    // A missing file keeps ENOENT as its code, but no message: ListSaveAllowed still lets the list
    // be saved, which creates the file.
    L.Code = ENOENT;
    L.Error.clear();
}

void SetListLoadFailed(TZELListLoadData& L, int Code, AnsiView Error) {
    L.State = TZELListLoadState::lls_Failed;
    L.Code = Code;
    L.Error.assign(Error);
}

void SetListLoadFailure(TZELListLoadData& L, const std::exception& E) {
    // This test must come first: EListFileMissing derives from EListFileError, so the cast below
    // would also match it and record a failure.
    if (dynamic_cast<const EListFileMissing*>(&E) != nullptr) {
        SetListMissing(L);
        return;
    }
    const auto* fe = dynamic_cast<const EListFileError*>(&E);
    // An exception that is no file error (a parser's, a stop) is recorded with code 0 and its
    // text.
    SetListLoadFailed(L, fe != nullptr ? fe->Code() : 0, E.what());
}

bool ListSaveAllowed(const TZELListLoadData& L) noexcept { return L.State != TZELListLoadState::lls_Failed; }

void CheckListSave(const TZELListLoadData& L, UnicodeView FileName) {
    if (ListSaveAllowed(L)) return;
    const AnsiString name = DefaultUnicodeToAnsiA(FileName);
    throw EListSaveRefused(FormatA("Not saved: \"%s\" could not be read (%s); reread it first", name.c_str(),
                                   L.Error.c_str()));
}

// ---------------------------------------------------------------------------------------------
// Reader.

namespace {

[[noreturn]] void RaiseListFileError(int Code, const char* What, AnsiView Name) {
    const std::string_view what(What);
    // The step name picks the error text, so "opening" and "reading" get their file-specific
    // wording and any other name gets the generic system text.
    const AnsiString text = what == "opening"   ? FileOpenErrorText(Code)
                            : what == "reading" ? FileReadErrorText(Code)
                                                : SysErrorText(Code);
    AnsiString msg = FormatA("error [%d] of %s file \"%.*s\": %s", Code, What, static_cast<int>(Name.size()),
                             Name.data(), text.c_str());
    // Only ENOENT becomes the missing-file exception; every other code, including a failure while
    // closing, counts as a failed read.
    if (Code == ENOENT) throw EListFileMissing(Code, std::move(msg));
    throw EListFileError(Code, std::move(msg));
}

constexpr char kBom[] = "\xEF\xBB\xBF";

}  // namespace

AnsiString FormatListLineMessage(int32_t LineNo, AnsiView Text) {
    // Number 0 is the summary warning of tellUntold, which has no line of its own.
    if (LineNo == 0) return AnsiString(Text);
    return FormatA("line %d: %.*s", LineNo, static_cast<int>(Text.size()), Text.data());
}

void ReadListFile(UnicodeView FileName, const TZELListLineProc& ParseLine, bool& RewriteFlag,
                  const TZELListWarningProc& Warning, const TZELListReadParams& Params) {
    const AnsiString name = UnicodeToSysCharsetProc(FileName);
    // The buffer is declared before f, so it is destroyed after the text file that reads through
    // it.
    std::unique_ptr<char[]> buf(new char[Params.BufSize]);
    TTextFile f;
    if (const int code = TryResetTextName(f, name, buf.get(), Params.BufSize))
        RaiseListFileError(code, "opening", name);
    // Lines ended by CR alone (an old Mac editor) or a CR left inside a LF file by hand would
    // otherwise join lines: their entries would be lost without a word, and the next save would
    // replace the operator's file without them. The server writes no CR but in its CR LF.
    SetTextLineEnds(f, TTextLineEnds::tle_Any);

    // A few bytes over the limit (room for a byte order mark and the CR that the scanner drops
    // at the end of what it keeps, plus one) tell a longer line from one at the limit.
    constexpr int32_t scanLimit = ZELListMaxLineLen + 5;
    TStringBldA line;
    StrBldAInit(line, 256);
    AnsiString reason;
    bool rewrite = false;
    int32_t lineNo = 0;
    // A file that is no list (random bytes, another program's file) would give a warning for
    // nearly every line: the first few are told, the rest only counted.
    int32_t warnings = 0;
    // Every refused line is counted, but only the first ZELListWarningsShown reach the hook.
    auto warn = [&](AnsiView why) {
        if (Warning && ++warnings <= ZELListWarningsShown) Warning(lineNo, why);
    };
    // Also when the read fails: the lines refused until then are told.
    auto tellUntold = [&] {
        if (Warning && warnings > ZELListWarningsShown)
            Warning(0, FormatA("%d more lines refused", warnings - ZELListWarningsShown));
    };
    const TZELListReadHooks& hooks = Params.Hooks;
    try {
        for (;;) {
            // Filling before the EOF test lets a read error surface instead of looking like an end
            // of file.
            if (const int code = TryFillTextBuf(f)) RaiseListFileError(code, "reading", name);
            if (EofText(f)) break;  // filled above, so this reads nothing
            if (hooks.Stop && lineNo % ZELListStopCheckLines == 0 && hooks.Stop())
                throw EListReadStopped("reading given up at the stop");
            if (const int code = TryStrBldAReadLn(f, line, scanLimit, false))
                RaiseListFileError(code, "reading", name);
            ++lineNo;
            AnsiView s = StrBldAView(line);
            // substr clamps to the line's length, so a line shorter than three bytes compares
            // unequal rather than failing.
            if (lineNo == 1 && s.substr(0, 3) == AnsiView(kBom, 3)) s.remove_prefix(3);
            // The scanner keeps up to scanLimit bytes, so an overlong line always exceeds the
            // maximum here and is never taken cut short.
            if (s.size() > static_cast<size_t>(ZELListMaxLineLen)) {
                rewrite = true;
                warn(FormatA("longer than %d bytes, dropped", ZELListMaxLineLen));
                continue;
            }
            while (!s.empty() && static_cast<unsigned char>(s.front()) <= 32) s.remove_prefix(1);
            if (s.empty() || Params.CommentChars.find(s.front()) != AnsiView::npos) continue;
            if (hooks.Hold && hooks.Hold(s)) continue;
            // Cleared for every line, so a parser that returns false without a reason gives no
            // warning and no earlier reason is repeated.
            reason.clear();
            bool taken;
            try {
                taken = ParseLine(s, rewrite, reason);
            } catch (const std::exception& e) {
                throw Exception(FormatListLineMessage(lineNo, e.what()));
            }
            if (!taken) {
                rewrite = true;
                if (!reason.empty()) warn(reason);
            }
        }
    } catch (...) {
        // This also covers file errors and a stop, so the summary of refused lines reaches the
        // hook before the exception leaves.
        tellUntold();
        throw;
    }
    tellUntold();
    if (const int code = TryCloseText(f)) RaiseListFileError(code, "closing", name);
    // This is reached only after a successful close; a failed read or close leaves the caller's
    // flag untouched.
    if (rewrite) RewriteFlag = true;
}

bool FindListKey(const TZELSortedAnsiStringList& List, AnsiView Key, int32_t& I) {
    // A key whose length is a multiple of 8 is searched as is; a 22-byte id is padded first, so it
    // matches the 24-byte form that ListSortKey stored.
    if (Key.size() % 8 == 0) return List.Find(Key, I);
    return List.Find(PadKey8A(Key), I);
}

AnsiString ListSortKey(AnsiView Key) { return Key.size() % 8 == 0 ? AnsiString(Key) : PadKey8A(Key); }

// ---------------------------------------------------------------------------------------------
// Fields.

int32_t TZELListLineFields::Split(AnsiView Line, int32_t Max) noexcept {
    // Max is clamped to the array's size, so a larger request cannot write past fields_.
    if (Max > MaxFields) Max = MaxFields;
    TSplitBufInfo info;
    info.Text = Line.data();
    info.Len = static_cast<int32_t>(Line.size());
    info.Fields = fields_;
    info.MaxFields = Max;
    info.Delimiter = '|';
    count_ = SplitBufFields(info);
    for (int32_t i = 0; i < count_; ++i) TrimPCharLen(fields_[i].P, fields_[i].Len);
    return count_;
}

AnsiView TZELListLineFields::operator[](int32_t N) const noexcept {
    // Numbers below 1 or past the split count give an empty view instead of reading past the
    // array.
    if (N < 1 || N > count_) return AnsiView();
    const TBufFieldRec& f = fields_[N - 1];
    return f.Len > 0 ? AnsiView(f.P, static_cast<size_t>(f.Len)) : AnsiView();
}

bool ListLineFail(AnsiString& Reason, AnsiView Text) {
    Reason.assign(Text);
    return false;
}

bool ReadListNetworkField(AnsiView Field, UnicodeString& Network) {
    const AnsiString t = TrimA(Field);
    if (t.empty()) return false;
    UnicodeString n = DefaultAnsiToUnicodeU(t);
    // A name whose bytes do not survive the round trip, such as invalid UTF-8, is refused rather
    // than stored altered.
    if (DefaultUnicodeToAnsiA(n) != t) return false;
    Network = std::move(n);
    return true;
}

bool ReadListIdField(AnsiView Field, AnsiString& Id, bool& Rewrite) {
    AnsiString id = TrimA(Field);
    // The length is checked before normalisation, so an id of any other length is refused without
    // being touched.
    if (id.size() != 22 && id.size() != 24) return false;
    bool changed = false;
    if (!NormalizeSourceId(id, changed)) return false;
    if (changed) Rewrite = true;
    Id = std::move(id);
    return true;
}

void ReadListTimeField(AnsiView Field, int64_t& Time, bool& Rewrite) {
    Time = 0;
    const AnsiString t = TrimA(Field);
    if (t.empty()) return;
    if (t[0] == 'u' || t[0] == 'U') {
        int64_t v = 0;
        // The digits after the letter must form a number of at least 1: "u1700" gives 1700, while
        // "u0" or "u" falls through to the rewrite below with Time 0.
        if (TryBufToInt64A(t.data() + 1, static_cast<int32_t>(t.size() - 1), v) && v >= 1) {
            Time = v;
            return;
        }
    } else if (t.size() == 17 && t.find_first_not_of("0123456789") == AnsiString::npos) {
        TDateTime d = 0;
        if (TryParseTimestampA(t, d)) {
            const int64_t v = DateTimeToUnixSec(d);
            // A stamp before the Unix epoch gives a negative value, which is stored as 0.
            Time = v > 0 ? v : 0;
        }
    }
    // This is reached for every non-empty form except a valid "u" time, so a 17-digit stamp still
    // makes the file be rewritten in the "u" form.
    Rewrite = true;
}

bool ReadListHexFields(const TZELListLineFields& Line, int32_t First, std::initializer_list<AnsiString*> Values,
                       AnsiString& Reason) {
    int32_t n = First;
    for (AnsiString* v : Values) {
        // n is the 1-based field number that is reported, so the first bad field of First = 4 and
        // Values of three reads "field 4: invalid hex".
        if (ReadHexTextField(*v, Line[n]) < 0) return ListLineFail(Reason, FormatA("field %d: invalid hex", n));
        if (!IsSafeElementTextA(*v)) return ListLineFail(Reason, FormatA("field %d: forbidden characters", n));
        ++n;
    }
    return true;
}

bool ListUtf8TextsValid(std::initializer_list<const AnsiString*> Texts, bool& Any) noexcept {
    bool valid = true;
    Any = false;
    for (const AnsiString* t : Texts) {
        // Empty texts are skipped, so all-empty input gives true with Any false.
        if (t->empty()) continue;
        Any = true;
        if (!IsValidUtf8A(*t)) valid = false;
    }
    return valid;
}

int64_t AddListSeconds(int64_t A, int32_t B) noexcept {
    int64_t r = 0;
    // Example: A = INT64_MAX - 5 and B = 10 overflow, so the result is INT64_MAX; a negative B
    // that underflows gives INT64_MIN.
    if (__builtin_add_overflow(A, static_cast<int64_t>(B), &r))
        return B > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

// ---------------------------------------------------------------------------------------------
// Writers.

void StrBldAAddInt64(TStringBldA& B, int64_t V) {
    // 24 bytes hold the longest int64 text, INT64_MIN's 20 characters, so to_chars cannot fail
    // here.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, V);
    StrBldAAddBuf(B, buf, static_cast<int32_t>(r.ptr - buf));
}

AnsiString Int64ToStrA(int64_t V) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, V);
    return AnsiString(buf, r.ptr);
}

void AddListHexField(TStringBldA& B, AnsiView Text) {
    StrBldAAddChar(B, '|');
    StrBldAAddHex(B, Text);
}

void AddListHexFields(TStringBldA& B, std::initializer_list<AnsiView> Texts) {
    for (AnsiView t : Texts) AddListHexField(B, t);
}

void AddListClientItems(TStringBldA& B, AnsiView NN, AnsiView CT, AnsiView BC, AnsiView ON) {
    StrBldAAddTLV(B, '5', NN);
    StrBldAAddTLV(B, '6', CT);
    StrBldAAddTLV(B, '3', BC);
    StrBldAAddTLV(B, '2', ON);
}

void AddListTimeField(TStringBldA& B, int64_t Time) {
    StrBldAAddChar(B, '|');
    // A time of 0 or below writes an empty field, which ReadListTimeField reads back as 0 without
    // setting the rewrite flag.
    if (Time > 0) {
        StrBldAAddChar(B, 'u');
        StrBldAAddInt64(B, Time);
    }
}

AnsiString TakeListText(TStringBldA& B) {
    AnsiString s = StrBldAToStr(B);
    // The builder is reset only after its text has been copied out, so it can be reused for the
    // next line.
    StrBldAReset(B);
    return s;
}

}  // namespace zel
