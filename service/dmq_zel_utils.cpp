/*
 * Gathers the helpers that the server and the console share, none of which keeps state between
 * calls. Source ids are an MD5 digest written in the id alphabet; AddIdCheckChars appends two
 * check characters taken from Crc16 of the 22-character body, and IsValidSourceId recomputes them.
 * Tagged fields are parsed in place into a table the caller owns, and FindTaggedField then
 * searches that table. Command-channel items are written with EncodeTlvLength and read back
 * through one bounds-checked reader of the hex length form. Text sent to clients passes through
 * EncodeCutToBytes and then EncodeCheckedText, which replaces any character whose bytes would
 * break markup or lines.
 */
#include "service/dmq_zel_utils.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <string>
#include <vector>

#include "foundation/dmq_ansi_unicode_converter.hpp"
#include "foundation/dmq_crc.hpp"
#include "foundation/dmq_fileutils.hpp"
#include "foundation/dmq_hex.hpp"
#include "foundation/dmq_inifile_utf8.hpp"
#include "foundation/dmq_strbld_a.hpp"
#include "foundation/dmq_syscharset.hpp"
#include "net/dmq_snps_code.hpp"

namespace zel {

namespace {

// Two hex digits at p (the caller guarantees both are readable).
int HexByte(const char* p) noexcept {
    const int hi = HexValue(p[0]);
    if (hi < 0) return -1;
    const int lo = HexValue(p[1]);
    if (lo < 0) return -1;
    // Combines the two digit values, so "7F" gives 7 * 16 + 15 = 127. If HexValue rejects either
    // digit, the whole byte is -1.
    return hi * 16 + lo;
}

// Reads a length or number in item form from up to Avail bytes at P. Returns the digits used
// (0 on failure). Only 1 to 4 length bytes are accepted, and the value must fit Int32: these
// bytes come from clients and the command port.
int32_t ReadTlvForm(const char* P, size_t Avail, int32_t& Value) noexcept {
    // Even the short form needs two digits, so fewer available bytes mean failure. Value is left
    // untouched on every failing path.
    if (Avail < 2) return 0;
    const int first = HexByte(P);
    if (first < 0) return 0;
    if (first <= 128) {  // a first byte of exactly 128 is the length 128 itself
        Value = first;
        return 2;
    }
    // Above 128, the first byte counts the length bytes that follow. "8180" gives n = 1 and the
    // value 0x80 = 128, and "82012C" gives n = 2 and 0x012C = 300, using 2 + 2 * n digits.
    const int n = first - 128;
    if (n > 4) return 0;
    if (Avail < 2 + 2 * static_cast<size_t>(n)) return 0;
    // Accumulating in 64 bits lets four bytes, up to 0xFFFFFFFF, be compared with INT32_MAX below
    // without overflowing.
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
        const int b = HexByte(P + 2 + 2 * i);
        if (b < 0) return 0;
        v = (v << 8) | static_cast<uint64_t>(b);
    }
    if (v > static_cast<uint64_t>(INT32_MAX)) return 0;
    Value = static_cast<int32_t>(v);
    return 2 + 2 * n;
}

// Zero-terminated variant: the terminator is no hex digit, so the scan stops at it.
int32_t ReadTlvFormZ(const char* P, int32_t& Value) noexcept {
    // Ten characters is the longest form: two for the first byte and eight for four length bytes.
    // The count therefore never reads past the terminator or beyond what the long form can use.
    size_t avail = 0;
    while (avail < 10 && P[avail] != '\0') ++avail;
    return ReadTlvForm(P, avail, Value);
}

bool IsBlankOrTab(char c) noexcept { return c == ' ' || c == '\t'; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Source ids

namespace {

void AppendCheckChars(AnsiString& s, const char* Body) {
    // The high and low bytes of the CRC each pick one character by their low six bits, so 0x1234
    // gives index 18, "S", and index 52, "0". Body must hold at least ZELSourceIdBodyLen bytes.
    const uint16_t c = Crc16(0xADB9, Body, ZELSourceIdBodyLen);
    s += ZELIdAlphabet[(c >> 8) & 63];
    s += ZELIdAlphabet[c & 63];
}

}  // namespace

AnsiString AddIdCheckChars(AnsiView Id) {
    // This length check is what lets AppendCheckChars read 22 bytes from Id.data(). Any characters
    // after the body, including old check characters, are dropped.
    if (Id.size() < static_cast<size_t>(ZELSourceIdBodyLen)) throw Exception("Invalid source id length");
    AnsiString s(Id.substr(0, ZELSourceIdBodyLen));
    AppendCheckChars(s, Id.data());
    return s;
}

bool IsValidSourceId(const char* P, int32_t Len) noexcept {
    if (P == nullptr || Len != ZELSourceIdLen) return false;
    // A null pointer or any length other than 24 is refused before anything is read; otherwise the
    // CRC of the body is recomputed and compared with positions 22 and 23.
    const uint16_t c = Crc16(0xADB9, P, ZELSourceIdBodyLen);
    return P[22] == ZELIdAlphabet[(c >> 8) & 63] && P[23] == ZELIdAlphabet[c & 63];
}

bool IsValidSourceId(AnsiView Id) noexcept {
    return IsValidSourceId(Id.data(), static_cast<int32_t>(Id.size()));
}

bool NormalizeSourceId(AnsiString& Id, bool& Changed) {
    // A bare body, or a 24-character id still ending in the encoder's "==" fill, gets its check
    // characters computed. An id of any other shape must already pass the check, and when the
    // result is false, Changed is left as it was.
    if (Id.size() == static_cast<size_t>(ZELSourceIdBodyLen) ||
        (Id.size() == static_cast<size_t>(ZELSourceIdLen) && Id.compare(22, 2, "==") == 0)) {
        Id = AddIdCheckChars(Id);
        Changed = true;
        return true;
    }
    if (IsValidSourceId(Id)) {
        Changed = false;
        return true;
    }
    return false;
}

AnsiString CalcSourceId(AnsiView Text, AnsiString& Digest) {
    TMD5Ctx ctx;
    TMD5Digest d;
    MD5Init(ctx);
    MD5Update(ctx, Text);
    MD5Final(ctx, d);
    Digest = MD5DigestToStr(d);
    // 16 bytes give 22 letters and the fill "==", whose place takes the check characters.
    return AddIdCheckChars(EncodeTriplet(Digest, ZELIdAlphabet));
}

AnsiString CalcSourceId(AnsiView Text) {
    AnsiString digest;
    return CalcSourceId(Text, digest);
}

// ---------------------------------------------------------------------------------------------
// Extension flags

UnicodeString ExtensionFlagsToText(uint32_t Flags) {
    UnicodeString s;
    auto add = [&s](std::u16string_view name) {
        if (!s.empty()) s += u", ";
        s += name;
    };
    // The two low bits select the list format name, and format 0 adds nothing, so Flags 0 gives an
    // empty text. Names follow this fixed order rather than bit order; 0x0A gives format text 2
    // followed by "UTF8".
    if ((Flags & 3) != 0) add(ZELProtoListFormatTexts[Flags & 3]);
    if (Flags & 0x8) add(u"UTF8");
    if (Flags & 0x4) add(u"SoundAck");
    if (Flags & 0x10) add(u"ShortFrames");
    if (Flags & 0x40) add(u"CompressList");
    if (Flags & 0x80) add(u"SpeakerInfo");
    if (Flags & 0x100) add(u"TempMuteBlock");
    if (Flags & 0x200) add(u"NetChangeInfo");
    if (Flags & 0x400) add(u"MoveClient");
    if (Flags & 0x800) add(u"CacheList");
    if (Flags & 0x1000) add(u"Extender1");
    return s;
}

UnicodeString ExtensionFlagsToLetters(uint32_t Flags) {
    // Column 0 holds the format letter and columns 1 to 9 follow kCols in order; bit 0x1000 has no
    // column. For example, 0x0B gives "DU" followed by eight dots.
    UnicodeString s(10, u'.');
    static constexpr char16_t kFormat[4] = {u'.', u'N', u'C', u'D'};
    s[0] = kFormat[Flags & 3];
    static constexpr struct {
        uint32_t Bit;
        char16_t Letter;
    } kCols[9] = {{0x8, u'U'},   {0x4, u'A'},   {0x10, u'S'},  {0x40, u'Z'}, {0x80, u'I'},
                  {0x100, u'T'}, {0x200, u'G'}, {0x400, u'V'}, {0x800, u'H'}};
    for (size_t i = 0; i < 9; ++i) {
        if (Flags & kCols[i].Bit) s[i + 1] = kCols[i].Letter;
    }
    return s;
}

uint32_t AdjustExtensionFlags(uint32_t Flags) {
    uint32_t r;
    // Format 0, and formats 1 and 2 without the UTF8 bit, keep only bits 0x114. Format 3, or
    // format 1 or 2 with UTF8 set, keeps every bit.
    if ((Flags & 3) == 0) {
        r = Flags & 0x114;
    } else if ((Flags & 11) == 2) {
        r = (Flags & 0x114) | 2;
    } else if ((Flags & 11) == 1) {
        r = (Flags & 0x114) | 1;
    } else {
        r = Flags;
    }
    // The difference list needs UTF-8 and excludes the speaker texts and the cache.
    if ((r & 3) == 3) r = (r & ~uint32_t{0x880}) | 0x8;
    // For example, 0x883 first keeps all its bits and ends as 0x0B: format 3 plus UTF8, with 0x800
    // and 0x80 cleared.
    return r;
}

// ---------------------------------------------------------------------------------------------
// Tagged fields

AnsiString MakeTagField(AnsiView Tag, AnsiView Value) {
    // An empty tag gives no field at all, even when the value is not empty. Value is copied as it
    // is, so it must not be able to close the element (see IsSafeElementTextA); ("a", "x") gives
    // "<a>x</a>".
    if (Tag.empty()) return AnsiString();
    AnsiString s;
    // The five extra bytes are '<', '>', "</" and the final '>'.
    s.reserve(2 * Tag.size() + Value.size() + 5);
    s += '<';
    s += Tag;
    s += '>';
    s += Value;
    s += "</";
    s += Tag;
    s += '>';
    return s;
}

AnsiString MakeTagFieldChar(AnsiView Tag, char C) { return MakeTagField(Tag, AnsiView(&C, 1)); }

int32_t ParseTaggedFields(TTaggedFieldParser& Parser, const char* Line, int32_t Length) {
    // Line, length and a zero count are stored before any check. After a failure, Count is
    // therefore 0 and no field from an earlier line remains visible.
    Parser.Line = Line;
    Parser.LineLen = Length;
    Parser.Count = 0;
    if (Line == nullptr || Length < 1) return 0;
    const char* p = Line;
    const char* const end = Line + Length;
    int32_t count = 0;
    for (;;) {
        while (p < end && IsBlankOrTab(*p)) ++p;
        // Only blanks and tabs may stand between fields. Any other byte below 32 there returns -2,
        // while any other stray byte fails the malformed check below.
        if (p < end && static_cast<unsigned char>(*p) < 32) return -2;
        if (p == end) break;
        // Seven bytes is the shortest possible field, "<a></a>". Fewer bytes left, no '<', or a
        // stray closing tag make the line malformed.
        if (end - p < 7 || p[0] != '<' || p[1] == '/') return -1;
        // Tag up to ">".
        const char* tag = p + 1;
        const char* q = tag;
        for (;;) {
            if (q == end) return -1;
            const unsigned char c = static_cast<unsigned char>(*q);
            if (c == '>') break;
            if (c == '\t' || c == ' ') return -1;
            if (c < 32) return -2;
            ++q;
        }
        const int32_t tagLen = static_cast<int32_t>(q - tag);
        // An empty tag is malformed, and so is a '>' as the last byte, which leaves no room for a
        // value and a closing tag.
        if (tagLen == 0 || q + 1 == end) return -1;
        // Value up to "</" tag ">"; a "<" that does not start it belongs to the value.
        const char* value = q + 1;
        const char* v = value;
        for (;;) {
            if (v == end) return -1;  // no closing tag before the end of the line
            const unsigned char c = static_cast<unsigned char>(*v);
            if (IsCtrlChar(c)) return -2;
            if (c == '<') {
                // Fewer than tagLen + 3 bytes from v onward cannot hold "</" tag ">". No closing
                // tag can follow, so the line is already known to be malformed.
                if (end - v < tagLen + 3) return -1;
                // Only the first exact closing tag ends the value. A value may hold '<' and even
                // other tags, but never its own closing tag; "<a>1<2</a>" gives the value "1<2".
                if (v[1] == '/' && std::equal(tag, tag + tagLen, v + 2) && v[2 + tagLen] == '>') break;
            }
            ++v;
        }
        // Fields beyond Capacity, or every field when there is no table, are still walked so the
        // rest of the line is validated, but they are not counted in the result.
        if (count < Parser.Capacity && Parser.Fields != nullptr) {
            TTaggedField& f = Parser.Fields[count];
            f.Tag = tag;
            f.TagLen = tagLen;
            f.Value = value;
            f.ValueLen = static_cast<int32_t>(v - value);
            ++count;
        }
        // Skips "</" tag ">", which is tagLen + 3 bytes. The blank loop also accepts zero blanks,
        // so fields may stand directly side by side.
        p = v + tagLen + 3;
    }
    Parser.Count = count;
    return count;
}

const TTaggedField* FindTaggedField(const TTaggedFieldParser& Parser, AnsiView Tag) noexcept {
    // The search is linear and case-sensitive, and the first match wins. The result points into
    // the caller's table, and its Tag and Value point into the parsed line, so both must outlive
    // its use.
    for (int32_t i = 0; i < Parser.Count && i < Parser.Capacity; ++i) {
        const TTaggedField& f = Parser.Fields[i];
        if (f.TagView() == Tag) return &f;
    }
    return nullptr;
}

namespace {

template <class Char>
bool IsSafeElementChar(Char C) noexcept {
    // The 8-bit variant receives its bytes as unsigned char, so bytes from 128 up, such as UTF-8
    // sequences, pass. Only '<', '>' and values below 32 fail.
    return C != '<' && C != '>' && static_cast<uint32_t>(C) >= 32;
}

}  // namespace

bool IsSafeElementTextA(AnsiView Text) noexcept {
    return std::all_of(Text.begin(), Text.end(), [](char c) { return IsSafeElementChar(static_cast<unsigned char>(c)); });
}

bool IsSafeElementTextU(UnicodeView Text) noexcept {
    return std::all_of(Text.begin(), Text.end(), [](char16_t c) { return IsSafeElementChar(c); });
}

int32_t TrimPCharLen(const char*& P, int32_t& Len) noexcept {
    // Bytes below 33 are the blank and every control byte. Skipping the leading ones moves P
    // forward, so the caller's pointer and length then describe the trimmed text.
    while (Len > 0 && static_cast<unsigned char>(*P) < 33) {
        ++P;
        --Len;
    }
    return TrimRightPCharLen(P, Len);
}

int32_t TrimRightPCharLen(const char*& P, int32_t& Len) noexcept {
    while (Len > 0 && static_cast<unsigned char>(P[Len - 1]) < 33) --Len;
    // A negative Len passed in skips both loops and comes back as 0.
    if (Len < 0) Len = 0;
    return Len;
}

// ---------------------------------------------------------------------------------------------
// Items

AnsiString MakeTlvValue(AnsiView Value) {
    // The length is the value's byte count. The value follows unescaped, so a reader relies on the
    // length alone to find where it ends.
    AnsiString s = EncodeTlvLength(static_cast<int32_t>(Value.size()));
    s += Value;
    return s;
}

AnsiString MakeTlvItem(char Tag, AnsiView Value) {
    // An empty value drops the tag too, so no zero-length item is ever written.
    if (Value.empty()) return AnsiString();
    AnsiString s(1, Tag);
    s += MakeTlvValue(Value);
    return s;
}

AnsiString EncodeTlvLength(int32_t N) {
    TStringBldA b;
    StrBldAAddHexLen(b, N);
    return StrBldAToStr(b);
}

AnsiString EncodeTlvLengthNonNeg(int32_t N) { return EncodeTlvLength(N < 0 ? 0 : N); }

bool ReadTlvLength(const char*& P, int32_t& Len) noexcept {
    // P advances past the length digits only on success; on failure, both P and Len are untouched.
    if (P == nullptr) return false;
    int32_t v = 0;
    const int32_t used = ReadTlvFormZ(P, v);
    if (used == 0) return false;
    P += used;
    Len = v;
    return true;
}

bool ReadTlvLengthBounded(AnsiView& Rest, int32_t& Len) noexcept {
    int32_t v = 0;
    const int32_t used = ReadTlvForm(Rest.data(), Rest.size(), v);
    if (used == 0) return false;
    // The length must fit in the bytes after its digits. For example, Rest "03abc" uses two
    // digits, finds 3 bytes left and leaves Rest at "abc", with the value itself still unconsumed.
    if (static_cast<size_t>(v) > Rest.size() - static_cast<size_t>(used)) return false;
    Rest.remove_prefix(static_cast<size_t>(used));
    Len = v;
    return true;
}

bool ReadTlvNumber(AnsiView& Rest, int32_t& Value) noexcept {
    int32_t v = 0;
    const int32_t used = ReadTlvForm(Rest.data(), Rest.size(), v);
    // Unlike ReadTlvLengthBounded, this accepts a number larger than the rest of the input,
    // because no value follows it.
    if (used == 0) return false;
    Rest.remove_prefix(static_cast<size_t>(used));
    Value = v;
    return true;
}

bool ReadTlvByte(AnsiView& Rest, uint8_t& Value) noexcept {
    // This reads exactly two digits and never the long form, so values stay within 0 to 255.
    if (Rest.size() < 2) return false;
    const int b = HexByte(Rest.data());
    if (b < 0) return false;
    Rest.remove_prefix(2);
    Value = static_cast<uint8_t>(b);
    return true;
}

char* WordToHex4(uint16_t Value, char* Buffer) noexcept {
    // No terminator is written, and Buffer needs room for four characters. For example, 0x0A3F
    // gives "0A3F", and the returned pointer lets the caller keep appending.
    Buffer[0] = HexDigitsUpper[(Value >> 12) & 15];
    Buffer[1] = HexDigitsUpper[(Value >> 8) & 15];
    Buffer[2] = HexDigitsUpper[(Value >> 4) & 15];
    Buffer[3] = HexDigitsUpper[Value & 15];
    return Buffer + 4;
}

// ---------------------------------------------------------------------------------------------
// Option parsers

bool ParsePortU(UnicodeView Text, uint16_t& Port) {
    int32_t n = 0;
    // Blanks around the number are trimmed. Zero and anything above 65535 are refused, and Port is
    // written only on success.
    if (!TryStrToInt32U(UnicodeView(TrimU(Text)), n) || n < 1 || n > 65535) return false;
    Port = static_cast<uint16_t>(n);
    return true;
}

bool ParsePortA(AnsiView Text, uint16_t& Port) {
    int32_t n = 0;
    if (!TryStrToInt32A(AnsiView(TrimA(Text)), n) || n < 1 || n > 65535) return false;
    Port = static_cast<uint16_t>(n);
    return true;
}

uint16_t IniReadPort(TIniFileUTF8& Ini, UnicodeView Section, UnicodeView Key, uint16_t Default) {
    const std::string d = std::to_string(Default);
    // The default goes in as decimal text, so a missing key parses back to Default. A value that
    // is present but invalid also falls back to Default.
    const UnicodeString text = Ini.ReadString(Section, Key, UnicodeString(d.begin(), d.end()));
    uint16_t port = Default;
    return ParsePortU(text, port) ? port : Default;
}

bool ParseIPVersion(UnicodeView Text, uint8_t& Version) {
    const UnicodeString t = TrimU(Text);
    // The text is trimmed and only exact matches count; "46" and "64" both mean both families.
    if (t == u"46" || t == u"64") {
        Version = 0;
    } else if (t == u"4") {
        Version = 1;
    } else if (t == u"6") {
        Version = 2;
    } else {
        return false;
    }
    return true;
}

bool ParseProxyType(UnicodeView Text, TZELProxyType& Type) {
    // Case is folded to ASCII upper case, but unlike the other parsers here, no blanks are
    // trimmed. The first table row whose text matches wins.
    const UnicodeString u = AsciiUpperCaseU(Text);
    for (const auto& row : ZELProxyTypeNames) {
        if (row.Text == u) {
            Type = row.Value;
            return true;
        }
    }
    return false;
}

bool ParseReopenLogSignal(UnicodeView Text, TZELReopenLogSignal& Signal) {
    const UnicodeString u = AsciiUpperCaseU(TrimU(Text));
    int32_t n = 0;
    // A number is taken directly as the enum's value, and only 0 to 2 are accepted. A number
    // outside that range never falls through to the name checks.
    if (TryStrToInt32U(UnicodeView(u), n)) {
        if (n < 0 || n > 2) return false;
        Signal = static_cast<TZELReopenLogSignal>(n);
        return true;
    }
    // Names are compared after trimming and upper-casing, so "usr1" and " U1 " both match.
    if (u == u"SIGHUP" || u == u"HUP" || u == u"H") {
        Signal = TZELReopenLogSignal::rls_SIGHUP;
    } else if (u == u"SIGUSR1" || u == u"USR1" || u == u"U1") {
        Signal = TZELReopenLogSignal::rls_SIGUSR1;
    } else if (u == u"SIGUSR2" || u == u"USR2" || u == u"U2") {
        Signal = TZELReopenLogSignal::rls_SIGUSR2;
    } else {
        return false;
    }
    return true;
}

TZELReopenLogSignal StrToReopenLogSignalDef(UnicodeView Text) {
    // SIGHUP stays whenever the text does not parse, because the parser leaves Signal alone on
    // failure.
    TZELReopenLogSignal s = TZELReopenLogSignal::rls_SIGHUP;
    ParseReopenLogSignal(Text, s);
    return s;
}

char16_t DecodeEscapes(UnicodeView Text, char16_t Default) {
    if (Text.empty()) return Default;
    // NUL would end every C text the delimiter is put in: it gives the default too.
    if (Text[0] != u'\\') return Text[0] != 0 ? Text[0] : Default;
    uint32_t v = 0;
    const auto upper = [](char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; };
    // "\UX" must be tested before "\X", so its "U" is not read as decimal. For example, "\x41" and
    // "\65" both give 'A', and "\UX263A" gives U+263A.
    if (Text.size() >= 3 && upper(Text[1]) == u'U' && upper(Text[2]) == u'X') {
        if (!TryHexToUInt32U(Text.substr(3), v)) return Default;
    } else if (Text.size() >= 2 && upper(Text[1]) == u'X') {
        if (!TryHexToUInt32U(Text.substr(2), v)) return Default;
    } else {
        int32_t n = 0;
        if (!TryStrToInt32U(Text.substr(1), n) || n < 0) return Default;
        v = static_cast<uint32_t>(n);
    }
    // Zero would be a NUL, and values from 0x10000 up do not fit in one UTF-16 unit, so both give
    // Default.
    if (v == 0 || v >= 0x10000) return Default;
    return static_cast<char16_t>(v);
}

// ---------------------------------------------------------------------------------------------
// Names and paths

UnicodeString ResolvePath(UnicodeView Name, UnicodeView BaseDir) {
    // PathKindU's result picks the handling: 0 joins Name to BaseDir with '/', 1 expands Name
    // alone and 2 keeps it unchanged. Any other value raises an exception.
    switch (PathKindU(Name)) {
        case 0: {
            UnicodeString s(BaseDir);
            s += u'/';
            s += Name;
            return ExpandToFullPathU(s);
        }
        case 1:
            return ExpandToFullPathU(Name);
        case 2:
            return UnicodeString(Name);
        default:
            throw Exception("Unknown relative path");
    }
}

UnicodeString MakeLogFileName(UnicodeView Configured, UnicodeView Default, UnicodeView BaseDir) {
    UnicodeString name = TrimU(Configured);
    // A blank configured name falls back to Default, which is then resolved the same way.
    if (name.empty()) name = UnicodeString(Default);
    return ResolvePath(name, BaseDir);
}

UnicodeString MakePidFileName(UnicodeView Configured, UnicodeView Default, UnicodeView RunDir,
                              UnicodeView BaseDir) {
    UnicodeString name = TrimU(Configured);
    if (name.empty()) name = UnicodeString(Default);
    // A name without any '/', such as "zel.pid", is resolved against RunDir. "run/zel.pid", or any
    // other name containing '/', goes through BaseDir.
    if (name.find(u'/') == UnicodeString::npos) return ResolvePath(name, RunDir);
    return ResolvePath(name, BaseDir);
}

TZELClientType ClientTypeFromBand(AnsiView Band) noexcept {
    // The band texts must match exactly, including case. Anything else, an empty band included,
    // counts as a gateway.
    if (Band == "Crosslink") return TZELClientType::clt_CROSSLINK;
    if (Band == "PC Only") return TZELClientType::clt_PC;
    return TZELClientType::clt_GATEWAY;
}

namespace {

// The unit offset where each character of Text ends (a surrogate pair is one character, a lone
// surrogate one of its own), for at most Max characters.
std::vector<size_t> CharEnds(UnicodeView Text, size_t Max) {
    std::vector<size_t> ends;
    // For example, "a", a surrogate pair and "b" give the ends 1, 3 and 4; with Max 2, only 1 and
    // 3.
    for (size_t i = 0; i < Text.size() && ends.size() < Max;) {
        const bool pair = Text[i] >= 0xD800 && Text[i] <= 0xDBFF && i + 1 < Text.size() && Text[i + 1] >= 0xDC00 &&
                          Text[i + 1] <= 0xDFFF;
        i += pair ? 2 : 1;
        ends.push_back(i);
    }
    return ends;
}

}  // namespace

AnsiString EncodeCutToBytes(TAnsiUnicodeConverter& Converter, int32_t MaxBytes, UnicodeView Text) {
    if (MaxBytes < 1) return AnsiString();
    const size_t max = static_cast<size_t>(MaxBytes);
    // Every character gives at least one byte (a pair that the set cannot hold one "?"), so more
    // characters than bytes never fit: cut them first. Counting units here would drop a character
    // for each pair.
    const std::vector<size_t> ends = CharEnds(Text, max);
    // ends.back() is the unit offset just after the last kept character, so t never splits a
    // surrogate pair.
    const UnicodeView t = Text.substr(0, ends.empty() ? 0 : ends.back());
    AnsiString s = Converter.FromUnicode(t);
    if (s.size() <= max) return s;
    const AnsiString& set = Converter.CharsetNameA();
    if (Converter.IsOpen() && (set == "UTF-8" || set == "UTF8")) {
        // Each character converts on its own (one that cannot becomes "?"): the longest fitting
        // prefix ends where a character begins at or before the cut.
        size_t cut = max;
        while (cut > 0 && (static_cast<uint8_t>(s[cut]) & 0xC0) == 0x80) --cut;
        // s is longer than max, so s[max] exists, and stepping back over continuation bytes
        // (10xxxxxx) finds where a character starts. For example, with max 5 and "abcd" followed
        // by C3 A9, s[5] is A9, cut falls to 4 and the two-byte character is dropped whole.
        s.resize(cut);
        return s;
    }
    // Other sets: the most whole characters that fit, found by halving the character count.
    // fitting holds the conversion of lo characters, which fit; hi characters do not.
    size_t lo = 0, hi = ends.size();
    AnsiString fitting;
    // The full count, ends.size(), is already known not to fit, so hi starts there, and each step
    // converts a prefix again. If not even one character fits, the loop never runs and fitting
    // stays empty.
    while (hi - lo > 1) {
        const size_t mid = lo + (hi - lo) / 2;
        AnsiString c = Converter.FromUnicode(t.substr(0, ends[mid - 1]));
        if (c.size() <= max) {
            lo = mid;
            fitting = std::move(c);
        } else {
            hi = mid;
        }
    }
    return fitting;
}

namespace {

bool PassesCheck(AnsiView S, TZELTextCheck Check) noexcept {
    // tc_Element applies the element rule. Any other check only refuses control bytes, as
    // HasCtrlCharsBuf reports them.
    if (Check == TZELTextCheck::tc_Element) return IsSafeElementTextA(S);
    return !HasCtrlCharsBuf(S.data(), static_cast<int32_t>(S.size()));
}

}  // namespace

AnsiString EncodeCheckedText(TAnsiUnicodeConverter& Converter, int32_t MaxBytes, UnicodeView Text,
                             TZELTextCheck Check) {
    AnsiString s = EncodeCutToBytes(Converter, MaxBytes, Text);
    // In the common case this costs one conversion and one check, with no per-character work.
    if (PassesCheck(s, Check)) return s;
    // Some character gives bytes that would open markup or split a line: each such character
    // becomes "?", found one by one (only here, where the whole text failed).
    UnicodeString clean;
    clean.reserve(Text.size());
    size_t begin = 0;
    for (const size_t end : CharEnds(Text, Text.size())) {
        const UnicodeView ch = Text.substr(begin, end - begin);
        begin = end;
        // A character must pass both as UTF-16 units and as its own converted bytes. If either
        // fails, it is replaced by one '?', so clean has as many characters as Text.
        const bool unitsPass = Check == TZELTextCheck::tc_Element ? IsSafeElementTextU(ch) : !HasCtrlCharsU(ch);
        if (unitsPass && PassesCheck(Converter.FromUnicode(ch), Check))
            clean += ch;
        else
            clean += u'?';
    }
    // The text is cut again from clean, because a '?' may take fewer or more bytes than the
    // character it replaced.
    s = EncodeCutToBytes(Converter, MaxBytes, clean);
    // A set in which even "?" and the characters that passed alone give such bytes together
    // (UTF-16, a shifting set): the bytes themselves.
    for (char& b : s)
        if (!PassesCheck(AnsiView(&b, 1), Check)) b = '?';
    return s;
}

AnsiString ConfiguredAddressId(UnicodeView Address, UnicodeView Charset) {
    const UnicodeString mail = TrimU(Address);
    // A blank address has no id, and trimming means surrounding blanks never change the id.
    if (mail.empty()) return AnsiString();
    TAnsiUnicodeConverter conv;
    try {
        conv.SetCharset(Charset.empty() ? UnicodeView(u"UTF-8") : Charset);
    } catch (const EAnsiUnicodeConverterError&) {
        // A set that does not open: a client's texts are then read in the server's; only an
        // address that reads the same everywhere keeps an id.
        for (char16_t c : mail)
            if (c > 0x7F) return AnsiString();
        return CalcSourceId(NarrowStrA(mail));
    }
    const AnsiString bytes = conv.FromUnicode(mail);
    // Converting back must give the same address. Otherwise a set that substitutes a missing
    // character would yield the id of a different address.
    if (conv.ToUnicode(bytes) != mail) return AnsiString();
    return CalcSourceId(bytes);
}

bool ClampToMaxInt32(int64_t& Value) noexcept {
    // Large values are capped before the sign is tested, so a negative value is left as it is and
    // only the false result marks it. For example, 3000000000 becomes 2147483647 with true, and -1
    // stays -1 with false.
    if (Value > INT32_MAX) Value = INT32_MAX;
    return Value >= 0;
}

UnicodeString EscapeLogTextU(UnicodeView Text) {
    UnicodeString s;
    s.reserve(Text.size());
    for (char16_t c : Text) {
        // Every escaped unit is below 0x100 (below 32, the backslash 0x5C, or 0x7F to 0x9F), so
        // two hex digits always suffice: a tab gives "\x09" and a backslash "\x5C". Escaping the
        // backslash ensures every "\x" in the output is an escape.
        if (c >= 32 && c != u'\\' && (c < 0x7F || c > 0x9F)) {
            s += c;
            continue;
        }
        s += u"\\x";
        s += static_cast<char16_t>(HexDigitsUpper[(c >> 4) & 15]);
        s += static_cast<char16_t>(HexDigitsUpper[c & 15]);
    }
    return s;
}

UnicodeString CleanLogText(UnicodeView Text) {
    UnicodeString s;
    s.reserve(std::min<size_t>(Text.size(), 500));
    for (char16_t c : Text) {
        // The limit counts UTF-16 units kept, not units read, so dropped control characters do not
        // use it up.
        if (s.size() >= 500) break;
        if (IsCtrlChar(c)) continue;
        s += c;
    }
    return s;
}

void ClearClientRec(TZELClientRec& Rec) {
    Rec.Id.clear();
    Rec.Callsign.clear();
    Rec.Country.clear();
    Rec.City.clear();
    Rec.Band.clear();
    Rec.Description.clear();
    Rec.VisibleStatus = 0;
    Rec.Muted = 0;
    Rec.ListenOnly = 0;
    // These are the same values as the struct's member defaults, so a cleared record equals a
    // fresh one.
    Rec.ClientType = 2;
    Rec.Utf8 = 0;
}

// ---------------------------------------------------------------------------------------------
// Files

bool MakeWriteTest(AnsiView Name) {
    // A fresh name of its own, created exclusively (which never follows a link): a link planted
    // under a name of the directory leads nowhere.
    AnsiString tmp = AnsiString(Name) + ".$tmp$XXXXXX";
    int fd;
    // mkostemp replaces the six X characters in tmp itself, so tmp holds the real name that unlink
    // removes below.
    do fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) RaiseCreateFileError(errno, AnsiString(Name) + ".$tmp$");
    int rc = 0;
    for (;;) {
        const ssize_t n = ::write(fd, "1", 1);
        if (n == 1) break;
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno, so it is reported as EIO.
        rc = n < 0 ? errno : EIO;
        break;
    }
    // The close result counts only when the write succeeded and close was not interrupted; a write
    // error takes precedence.
    if (::close(fd) != 0 && rc == 0 && errno != EINTR) rc = errno;
    // The file is removed before any error is raised, so a failed write never leaves the test file
    // behind. The result tells whether the removal succeeded.
    const bool erased = ::unlink(tmp.c_str()) == 0;
    if (rc != 0) RaiseWriteFileError(rc, tmp);
    return erased;
}

int WritePidFile(AnsiView Name, pid_t Pid) {
    int rc = TryEraseFileName(Name);
    // An absent old file is fine. Any other failure to remove it is returned before a new file is
    // made.
    if (rc != 0 && rc != ENOENT) return rc;
    TBinaryFile f;
    rc = TryRewriteFileName(f, Name);
    if (rc != 0) return rc;
    const AnsiString text = std::to_string(static_cast<long long>(Pid)) + "\n";
    rc = TryBlockWrite(f, text.data(), text.size());
    // Close is attempted even after a failed write, and the write error is returned in preference
    // to the close error.
    const int rcClose = TryCloseFile(f);
    return rc != 0 ? rc : rcClose;
}

bool ReadPidFile(AnsiView Name, pid_t& Pid) {
    TBinaryFile f;
    f.Name = AnsiString(Name);
    int rc = TryOpenReadFile(Name, f.Handle);
    // The caller names the file; the error is the system's text alone (or the refusal's own).
    if (rc != 0) throw EFileExceptionOpenError(FileOpenErrorText(rc));
    char buf[128];
    size_t got = 0;
    // The file is read once, up to 128 bytes, and ParsePidText looks at no more than the first 20
    // of them.
    rc = TryBlockRead(f, buf, sizeof buf, got);
    // The close result is ignored, and the file is closed before any read error is raised.
    TryCloseFile(f);
    if (rc != 0) throw EFileException(SysErrorText(rc));
    return ParsePidText(AnsiView(buf, got), Pid);
}

bool ParsePidText(AnsiView Text, pid_t& Pid) {
    size_t n = std::min<size_t>(Text.size(), 20);
    for (size_t i = 0; i < n; ++i) {
        // The number ends at the first NUL, CR or LF within those 20 bytes; for example, "1234\n"
        // leaves n = 4.
        if (Text[i] == '\0' || Text[i] == '\r' || Text[i] == '\n') {
            n = i;
            break;
        }
    }
    int64_t v = 0;
    // Strictly into the platform's pid type: no overflow, and neither 0 nor init.
    if (n == 0 || !TryBufToInt64A(Text.data(), static_cast<int32_t>(n), v)) return false;
    // For example, "1" is refused as below 2. A value above the platform's pid maximum is refused
    // rather than truncated.
    if (v < 2 || v > static_cast<int64_t>(std::numeric_limits<pid_t>::max())) return false;
    Pid = static_cast<pid_t>(v);
    return true;
}

}  // namespace zel
