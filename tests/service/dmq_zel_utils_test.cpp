/*
 * Unit tests for the service helpers: source ids with their two check characters, a parser for
 * lines of tagged fields, hex length-prefixed items, extension-flag texts, option parsers, path
 * and file-name resolution, text encoding under byte limits and checks, and PID files and write
 * tests. Most tests are tables of input and expected output that a loop feeds through the function
 * under test, with the input streamed into each failure message. The file tests run in the
 * TempDirTest fixture, whose directory dir_ and helpers Put and Get hold every file a case writes.
 */
#include "service/dmq_zel_utils.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/dmq_ansi_unicode_converter.hpp"
#include "foundation/dmq_fileutils.hpp"
#include "foundation/dmq_inifile_utf8.hpp"

namespace zel {
namespace {

// ---------------------------------------------------------------------------------------------
// Source ids

TEST(UtilsIdTest, CheckCharacters) {
    // AddIdCheckChars keeps the first 22 characters and appends two computed ones: a 22-character
    // body gains "kd" here.
    EXPECT_EQ(AddIdCheckChars("kAFQmDzST7DWlj99KOF]cg"), "kAFQmDzST7DWlj99KOF]cgkd");
    // A 24-character input loses its last two characters ("==") before the check characters are
    // added, so the result is again 24 long.
    EXPECT_EQ(AddIdCheckChars("1B2M2Y8AsgTpgAmY7PhCfg=="), "1B2M2Y8AsgTpgAmY7PhCfgR5");
    // Too short an input to give a 22-character body throws rather than padding.
    EXPECT_THROW(AddIdCheckChars("short"), Exception);

    EXPECT_TRUE(IsValidSourceId("kAFQmDzST7DWlj99KOF]cgkd"));
    EXPECT_TRUE(IsValidSourceId("1B2M2Y8AsgTpgAmY7PhCfgR5"));
    // Only the case of the last check character differs from the valid id above, so the check is
    // case-sensitive.
    EXPECT_FALSE(IsValidSourceId("kAFQmDzST7DWlj99KOF]cgkD"));
    // One body character changed while the old check characters are kept: they no longer match.
    EXPECT_FALSE(IsValidSourceId("kAFQmDzST7DWlj99KOF]chkd"));
    EXPECT_FALSE(IsValidSourceId("kAFQmDzST7DWlj99KOF]cgk"));
    // A null pointer with a claimed length of 24 is refused, not read.
    EXPECT_FALSE(IsValidSourceId(nullptr, 24));
}

TEST(UtilsIdTest, CalcSourceId) {
    AnsiString digest;
    // The overload with an out parameter also hands back 16 raw bytes in digest beside the id.
    EXPECT_EQ(CalcSourceId("abc", digest), "kAFQmDzST7DWlj99KOF]cgkd");
    EXPECT_EQ(digest, AnsiString("\x90\x01\x50\x98\x3c\xd2\x4f\xb0\xd6\x96\x3f\x7d\x28\xe1\x7f\x72", 16));
    // The empty text's id is the one that 294 builds from a 24-character input.
    EXPECT_EQ(CalcSourceId(""), "1B2M2Y8AsgTpgAmY7PhCfgR5");
    // Blank, punctuation and high-byte inputs must each still give a 24-character id that passes
    // the validity check.
    const char* texts[] = {" ", "someone@example.org", "\xff\x00x"};
    for (const char* t : texts) {
        const AnsiString id = CalcSourceId(t);
        EXPECT_EQ(id.size(), 24u);
        EXPECT_TRUE(IsValidSourceId(id)) << t;
    }
}

TEST(UtilsIdTest, Normalize) {
    const struct {
        const char* In;
        bool Ok;
        const char* Out;
        bool Changed;
    } cases[] = {
        {"kAFQmDzST7DWlj99KOF]cg", true, "kAFQmDzST7DWlj99KOF]cgkd", true},
        {"kAFQmDzST7DWlj99KOF]cg==", true, "kAFQmDzST7DWlj99KOF]cgkd", true},
        {"kAFQmDzST7DWlj99KOF]cgkd", true, "kAFQmDzST7DWlj99KOF]cgkd", false},
        {"kAFQmDzST7DWlj99KOF]cgk", false, "kAFQmDzST7DWlj99KOF]cgk", false},
        {"kAFQmDzST7DWlj99KOF]cgXX", false, "kAFQmDzST7DWlj99KOF]cgXX", false},
        {"", false, "", false},
    };
    // NormalizeSourceId returns validity and sets changed only when it rewrote id: a 22-character
    // body or one ending in "==" gains the check characters, a correct id stays as it is, and a
    // wrong length, wrong check characters or an empty id are left untouched and refused.
    for (const auto& c : cases) {
        AnsiString id = c.In;
        bool changed = false;
        EXPECT_EQ(NormalizeSourceId(id, changed), c.Ok) << c.In;
        EXPECT_EQ(id, c.Out);
        EXPECT_EQ(changed, c.Changed) << c.In;
    }
}

// ---------------------------------------------------------------------------------------------
// Tagged fields

int32_t Parse(const std::string& line, std::vector<TTaggedField>& fields, int32_t capacity = 8) {
    // Fills capacity default entries so the parser has that many slots to write into.
    fields.assign(static_cast<size_t>(capacity), TTaggedField{});
    // An exact-size heap copy, so that a read past the line's end is caught by the sanitizer.
    std::vector<char> buf(line.begin(), line.end());
    // Static, because the returned fields point into these bytes after Parse returns; each call
    // replaces the buffer, so fields from an earlier call point into freed memory once Parse runs
    // again.
    static std::vector<char> keep;  // the fields point into the parsed bytes
    keep = std::move(buf);
    TTaggedFieldParser p;
    p.Fields = fields.data();
    p.Capacity = capacity;
    // A positive result is the number of fields stored, 0 a line with none, and a negative one an
    // error.
    const int32_t r = ParseTaggedFields(p, keep.data(), static_cast<int32_t>(keep.size()));
    // Shrinks to the fields stored; on 0 or an error the vector ends up empty.
    fields.resize(r > 0 ? static_cast<size_t>(r) : 0);
    return r;
}

TEST(UtilsTaggedTest, ResultCodes) {
    const struct {
        std::string Line;
        int32_t Result;
    } cases[] = {
        {"<A>1</A> <B>x<y</B>", 2},
        {"<A>1</A> <B>x<y</B>\r", -2},
        {"", 0},
        {" \t \t", 0},
        {"  <A></A>", 1},
        {"\t<A>v</A>\t<BB>w w</BB>  ", 2},
        {"<A>x</A", -1},       // fewer than 7 bytes
        {"  <A>1<", -1},       // fewer than 7 bytes after the blanks
        {"<A>abcdef", -1},     // value runs to the end without its closing tag
        {"<A>abc</A", -1},     // closing tag cut off
        {"<A>abc</B>xx", -1},  // other closing tag only
        {"<A>abc</AB>", -1},
        {"</A>1</A>", -1},
        {"x<A>1</A>", -1},
        {"<>abc</>", -1},
        {"<A B>1</A B>", -1},
        {"<A>1</A>xyz", -1},
        {"<A\x01>1</A\x01>", -2},
        {"<A>1\x02</A>", -2},
        {"<A>1\t2</A>", 1},
        {"\n<A>1</A>", -2},
        {"<ABCDEFG", -1},  // no ">" at all
        {"<ABCDEF>", -1},  // ">" is the last byte
    };
    // By the table, blanks and tabs may stand around and between fields, a tab may stand in a
    // value, -2 marks any other control byte anywhere (a trailing CR included, so lines come
    // without their line end), and -1 a broken structure: text outside fields, an empty or blank
    // tag, a wrong or cut-off closing tag, or a line too short to hold a field.
    for (const auto& c : cases) {
        std::vector<TTaggedField> f;
        EXPECT_EQ(Parse(c.Line, f), c.Result) << c.Line;
    }
}

TEST(UtilsTaggedTest, FieldsPointIntoLine) {
    std::vector<TTaggedField> f;
    // The third value holds a whole field of its own: the parser closes C at "</C>", not at the
    // inner "</A>".
    ASSERT_EQ(Parse("<A>1</A> <B>x<y</B> <C><A>q</A></C>", f), 3);
    EXPECT_EQ(f[0].TagView(), "A");
    EXPECT_EQ(f[0].ValueView(), "1");
    EXPECT_EQ(f[1].ValueView(), "x<y");
    EXPECT_EQ(f[2].ValueView(), "<A>q</A>");  // values are not unescaped

    // Beyond the capacity fields are parsed and dropped; the line must still be well-formed.
    ASSERT_EQ(Parse("<A>1</A><B>2</B><C>3</C>", f, 2), 2);
    // A broken field beyond the capacity still fails the whole line, so dropped fields are checked
    // too.
    EXPECT_EQ(Parse("<A>1</A><B>2</B><C>3", f, 2), -1);

    // Here the parser is driven directly; the fields point into line, which outlives every use of
    // them below.
    std::vector<TTaggedField> table(4);
    const std::string line = "<NN>Room</NN><CT>Town</CT>";
    TTaggedFieldParser p;
    p.Fields = table.data();
    p.Capacity = 4;
    ASSERT_EQ(ParseTaggedFields(p, line.data(), static_cast<int32_t>(line.size())), 2);
    // FindTaggedField matches the whole tag, so "C" and "CTX" miss "CT".
    const TTaggedField* ct = FindTaggedField(p, "CT");
    ASSERT_NE(ct, nullptr);
    EXPECT_EQ(ct->ValueView(), "Town");
    EXPECT_EQ(FindTaggedField(p, "C"), nullptr);
    EXPECT_EQ(FindTaggedField(p, "CTX"), nullptr);

    EXPECT_EQ(MakeTagField("NAME", "abc"), "<NAME>abc</NAME>");
    // An empty tag gives no field at all rather than "<></>".
    EXPECT_EQ(MakeTagField("", "abc"), "");
    EXPECT_EQ(MakeTagFieldChar("T", '1'), "<T>1</T>");
}

TEST(UtilsTaggedTest, Trim) {
    const std::string s = " \t ab c\r\n";
    const char* p = s.data();
    int32_t len = static_cast<int32_t>(s.size());
    // " \t ab c\r\n" is 9 bytes; dropping "\r\n" leaves 7.
    EXPECT_EQ(TrimRightPCharLen(p, len), 7);
    // TrimPCharLen also advances p past the three leading blanks and tabs: 7 − 3 = 4 bytes from
    // 'a'.
    EXPECT_EQ(TrimPCharLen(p, len), 4);
    EXPECT_EQ(AnsiView(p, 4), "ab c");
    const std::string blanks = "   ";
    p = blanks.data();
    len = 3;
    // A text of blanks only trims to length 0.
    EXPECT_EQ(TrimPCharLen(p, len), 0);
}

// ---------------------------------------------------------------------------------------------
// Items

TEST(UtilsTlvTest, Encode) {
    const struct {
        int32_t N;
        const char* Text;
    } cases[] = {{0, "00"},           {127, "7F"},           {128, "8180"},           {255, "81FF"},
                 {256, "820100"},     {300, "82012C"},       {70000, "83011170"},     {16777215, "83FFFFFF"},
                 {16777216, "8401000000"}, {-1, "84FFFFFFFF"}};
    // Up to 127 a length is one byte in two hex digits; above it comes 0x80 plus the count of
    // bytes that follow, then the value big-endian: 300 is 0x012C, so "82" then "012C". -1 is
    // written as its four bytes 0xFFFFFFFF.
    for (const auto& c : cases) EXPECT_EQ(EncodeTlvLength(c.N), c.Text) << c.N;
    // The non-negative variant writes a negative length as 0.
    EXPECT_EQ(EncodeTlvLengthNonNeg(-5), "00");
    EXPECT_EQ(MakeTlvValue("abc"), "03abc");
    EXPECT_EQ(MakeTlvItem('5', "abc"), "503abc");
    // An empty value gives no item at all, not "500".
    EXPECT_EQ(MakeTlvItem('5', ""), "");
    // buf is zeroed so its fifth byte ends the text for EXPECT_STREQ; the return points just past
    // the four digits.
    char buf[5] = {};
    EXPECT_EQ(WordToHex4(0xBEEF, buf), buf + 4);
    EXPECT_STREQ(buf, "BEEF");
}

// ReadTlvLengthBounded reads only the length: on success rest moves past the length digits and the
// value is left in it, but the length must fit in what remains; lower-case hex is accepted, a lone
// "80" means 128 although the encoder writes 128 as "8180", more than 4 length bytes are refused,
// and so is any value above Int32's maximum.
TEST(UtilsTlvTest, ReadBoundedRefusesHostileLengths) {
    const std::string big(300, 'x');
    const struct {
        std::string In;
        bool Ok;
        int32_t Len;
        size_t Consumed;
    } cases[] = {
        {"03abc", true, 3, 2},
        {"03ab", false, 0, 0},         // longer than what follows
        {"00", true, 0, 2},
        {"0", false, 0, 0},
        {"7f" + std::string(127, 'y'), true, 127, 2},
        {"80" + std::string(128, 'y'), true, 128, 2},  // 0x80 alone is the length 128
        {"8180" + std::string(128, 'y'), true, 128, 4},
        {"82012C" + big, true, 300, 6},
        {"82012C" + big.substr(1), false, 0, 0},
        {"8201", false, 0, 0},                          // length bytes cut off
        {"85" + std::string(10, '0'), false, 0, 0},     // more than 4 length bytes
        {"FF" + std::string(254, '0'), false, 0, 0},    // 127 length bytes
        {"84FFFFFFFF", false, 0, 0},                    // beyond Int32
        {"8480000000", false, 0, 0},                    // would wrap negative
        {"847FFFFFFF", false, 0, 0},                    // Int32 but more than remains
        {"G1abc", false, 0, 0},
        {"8G", false, 0, 0},
    };
    for (const auto& c : cases) {
        AnsiView rest(c.In);
        // The sentinel shows that a failed read leaves len unchanged, and the check below that
        // rest is unchanged too.
        int32_t len = -7;
        EXPECT_EQ(ReadTlvLengthBounded(rest, len), c.Ok) << c.In.substr(0, 12);
        if (c.Ok) {
            EXPECT_EQ(len, c.Len);
            EXPECT_EQ(rest.size(), c.In.size() - c.Consumed);
        } else {
            EXPECT_EQ(len, -7);
            EXPECT_EQ(rest.size(), c.In.size());
        }
    }
}

// ReadTlvNumber reads the length-prefixed number itself, digits included: "83011170zz" gives 70000
// after 8 characters and leaves "zz". The same table drives the pointer-based ReadTlvLength, which
// has to agree on value and consumed count.
TEST(UtilsTlvTest, ReadNumberByteAndZeroTerminated) {
    const struct {
        const char* In;
        bool Ok;
        int32_t Value;
        size_t Consumed;
    } cases[] = {
        {"7F", true, 127, 2},          {"847FFFFFFF", true, 2147483647, 10}, {"84FFFFFFFF", false, 0, 0},
        {"83011170zz", true, 70000, 8}, {"8301", false, 0, 0},                {"", false, 0, 0},
        {"88000000000000000001", false, 0, 0},
    };
    for (const auto& c : cases) {
        AnsiView rest(c.In);
        int32_t v = -7;
        EXPECT_EQ(ReadTlvNumber(rest, v), c.Ok) << c.In;
        EXPECT_EQ(v, c.Ok ? c.Value : -7);
        EXPECT_EQ(rest.size(), std::string_view(c.In).size() - c.Consumed);

        // This reader gets no size, so the NUL ending each C literal is what stops it at the end
        // of the text.
        const char* p = c.In;
        int32_t len = -7;
        EXPECT_EQ(ReadTlvLength(p, len), c.Ok) << c.In;
        EXPECT_EQ(p, c.In + c.Consumed);
        EXPECT_EQ(len, c.Ok ? c.Value : -7);
    }
    AnsiView rest("a5x");
    uint8_t b = 0;
    // Two hex digits make one byte: "a5" gives 0xA5.
    EXPECT_TRUE(ReadTlvByte(rest, b));
    EXPECT_EQ(b, 0xA5);
    // A single hex digit left fails and consumes nothing, as the check on rest below shows.
    EXPECT_FALSE(ReadTlvByte(rest, b));  // one byte left
    EXPECT_EQ(rest, "x");
}

// ---------------------------------------------------------------------------------------------
// Extension flags

TEST(UtilsFlagsTest, TextsLettersAndAdjust) {
    // Going by the table, the two low bits together give one name and one letter: 3 shows as DIFF
    // and "D", 2 as COUNT, 1 as "N".
    EXPECT_EQ(ExtensionFlagsToText(0), u"");
    EXPECT_EQ(ExtensionFlagsToText(0x1FDF),
              u"DIFF, UTF8, SoundAck, ShortFrames, CompressList, SpeakerInfo, TempMuteBlock, "
              u"NetChangeInfo, MoveClient, CacheList, Extender1");
    EXPECT_EQ(ExtensionFlagsToText(0x2 | 0x10), u"COUNT, ShortFrames");
    // Every letter position shows a dot when its flag is clear: ten positions.
    EXPECT_EQ(ExtensionFlagsToLetters(0), u"..........");
    EXPECT_EQ(ExtensionFlagsToLetters(0xFDF), u"DUASZITGVH");
    EXPECT_EQ(ExtensionFlagsToLetters(0x1 | 0x800), u"N........H");

    const struct {
        uint32_t In, Out;
    } cases[] = {
        {0x0, 0x0},        {0xFFC, 0x114},   // format 0 keeps only SoundAck, ShortFrames, TempMuteBlock
        {0x2 | 0x80, 0x2}, {0x1 | 0x20, 0x1}, {0x1 | 0x8 | 0x80, 0x1 | 0x8 | 0x80},
        {0x3 | 0x880, 0xB}, {0x3 | 0x8 | 0x400, 0x3 | 0x8 | 0x400}, {0x2 | 0x8 | 0x800, 0x2 | 0x8 | 0x800},
    };
    // Traced from the table: 0x883 (format 3 with 0x80 and 0x800) comes out as 0xB, with 0x80 and
    // 0x800 cleared and 0x8 set; format 2 drops 0x80 and format 1 drops 0x20, while the other
    // mixes pass unchanged.
    for (const auto& c : cases) EXPECT_EQ(AdjustExtensionFlags(c.In), c.Out) << std::hex << c.In;
}

// ---------------------------------------------------------------------------------------------
// Option parsers

TEST(UtilsParsersTest, PortsIpVersionProxyReopen) {
    const struct {
        std::u16string_view Text;
        bool Ok;
        uint16_t Port;
    } ports[] = {{u"80", true, 80},       {u" 65535 ", true, 65535}, {u"010025", true, 10025},
                 {u"0", false, 9},        {u"65536", false, 9},      {u"-1", false, 9},
                 {u"12a", false, 9},      {u"", false, 9}};
    // Ports run from 1 to 65535 with blanks trimmed; leading zeros read as decimal ("010025" is
    // 10025); a failed parse leaves p at 9.
    for (const auto& c : ports) {
        uint16_t p = 9;
        EXPECT_EQ(ParsePortU(c.Text, p), c.Ok);
        EXPECT_EQ(p, c.Port);
        uint16_t pa = 9;
        // Every text here is ASCII, so narrowing each unit gives the same text for the 8-bit
        // parser.
        const AnsiString a(c.Text.begin(), c.Text.end());
        EXPECT_EQ(ParsePortA(a, pa), c.Ok);
        EXPECT_EQ(pa, c.Port);
    }

    const struct {
        std::u16string_view Text;
        bool Ok;
        uint8_t V;
    } ips[] = {{u"46", true, 0}, {u" 64", true, 0}, {u"4", true, 1}, {u"6 ", true, 2},
               {u"5", false, 9}, {u"", false, 9},   {u"466", false, 9}};
    // "46" and "64" both give 0, "4" gives 1, "6" gives 2; anything else fails and leaves v at 9.
    for (const auto& c : ips) {
        uint8_t v = 9;
        EXPECT_EQ(ParseIPVersion(c.Text, v), c.Ok);
        EXPECT_EQ(v, c.V);
    }

    using P = TZELProxyType;
    const struct {
        std::u16string_view Text;
        bool Ok;
        P T;
    } proxies[] = {{u"non", true, P::ZEL_PROXY_TYPE_NONE},      {u"Syst", true, P::ZEL_PROXY_TYPE_SYSTEM},
                   {u"s", true, P::ZEL_PROXY_TYPE_SYSTEM},      {u"ht", true, P::ZEL_PROXY_TYPE_HTTP},
                   {u"socks4", true, P::ZEL_PROXY_TYPE_SOCKS4}, {u"S5", true, P::ZEL_PROXY_TYPE_SOCKS5},
                   {u"SOCKS", false, P::ZEL_PROXY_TYPE_HTTP},   {u"", false, P::ZEL_PROXY_TYPE_HTTP}};
    // Prefixes match regardless of case: "s" gives SYSTEM and "ht" HTTP, while "SOCKS" alone and
    // the empty text are refused, leaving t unchanged.
    for (const auto& c : proxies) {
        P t = P::ZEL_PROXY_TYPE_HTTP;
        EXPECT_EQ(ParseProxyType(c.Text, t), c.Ok);
        EXPECT_EQ(t, c.T);
    }

    using R = TZELReopenLogSignal;
    const struct {
        std::u16string_view Text;
        bool Ok;
        R S;
    } sigs[] = {{u" hup ", true, R::rls_SIGHUP}, {u"2", true, R::rls_SIGUSR2},  {u"u1", true, R::rls_SIGUSR1},
                {u"SigUsr2", true, R::rls_SIGUSR2}, {u"3", false, R::rls_SIGUSR1}, {u"USR3", false, R::rls_SIGUSR1}};
    // Blanks, case and a "sig" prefix are accepted, and so are a bare "2" or "u1"; "3" and "USR3"
    // are refused with s unchanged.
    for (const auto& c : sigs) {
        R s = R::rls_SIGUSR1;
        EXPECT_EQ(ParseReopenLogSignal(c.Text, s), c.Ok);
        EXPECT_EQ(s, c.S);
    }
    // The defaulting variant gives SIGHUP for text it cannot parse.
    EXPECT_EQ(StrToReopenLogSignalDef(u"bogus"), R::rls_SIGHUP);
    EXPECT_EQ(StrToReopenLogSignalDef(u"usr2"), R::rls_SIGUSR2);
}

TEST(UtilsParsersTest, DecodeEscapes) {
    const struct {
        std::u16string_view Text;
        char16_t Out;
    } cases[] = {
        {u"\\x09", u'\t'},  {u"\\X3b", u';'},   {u"\\9", u'\t'},     {u",", u','},       {u";;", u';'},
        {u"\\xzz", u'#'},   {u"\\", u'#'},      {u"", u'#'},         {u"\\ux2022", u'\x2022'},
        {u"\\UXFFFF", u'\xFFFF'}, {u"\\ux10000", u'#'}, {u"\\65536", u'#'}, {u"\\-1", u'#'}, {u"\\u", u'#'},
        // NUL would end every C text the delimiter goes into.
        {u"\\x0", u'#'}, {u"\\0", u'#'}, {u"\\UX0000", u'#'}, {std::u16string_view(u"\0;", 2), u'#'},
        {u"\\x1", u'\x01'}, {u"\t", u'\t'},
    };
    for (const auto& c : cases) EXPECT_EQ(DecodeEscapes(c.Text, u'#'), c.Out);
}

// ---------------------------------------------------------------------------------------------
// Names, paths and small helpers

TEST(UtilsPathTest, ResolveAndFileNames) {
    const struct {
        std::u16string_view Name, Base, Out;
    } cases[] = {
        {u"a.log", u"/opt/zel", u"/opt/zel/a.log"},
        {u"../log/a.log", u"/opt/zel/bin", u"/opt/zel/log/a.log"},
        {u"./x//y", u"/opt/", u"/opt/x/y"},
        {u"../../../../a", u"/opt", u"/a"},
        {u"/abs/../kept", u"/opt", u"/abs/../kept"},
        {u"dir/", u"/opt", u"/opt/dir/"},
    };
    // A relative name is joined to the base and "." and ".." and doubled slashes are folded, with
    // ".." stopping at "/"; an absolute name is kept as given, its ".." included, and a trailing
    // slash stays.
    for (const auto& c : cases) EXPECT_EQ(ResolvePath(c.Name, c.Base), c.Out);

    // A blank name falls back to the default file name in the base directory; a given name is
    // trimmed first.
    EXPECT_EQ(MakeLogFileName(u"  ", u"zelserver.log", u"/opt/zel"), u"/opt/zel/zelserver.log");
    EXPECT_EQ(MakeLogFileName(u" /var/log/z.log ", u"zelserver.log", u"/opt/zel"), u"/var/log/z.log");
    // An empty PID name takes the run directory; a relative one resolves against the base, not the
    // run directory.
    EXPECT_EQ(MakePidFileName(u"", u"zelserver.pid", ZELDefaultRunDir, u"/opt/zel"), u"/var/run/zelserver.pid");
    EXPECT_EQ(MakePidFileName(u"run/z.pid", u"zelserver.pid", ZELDefaultRunDir, u"/opt/zel"),
              u"/opt/zel/run/z.pid");
    EXPECT_EQ(MakePidFileName(u"/tmp/z.pid", u"zelserver.pid", ZELDefaultRunDir, u"/opt/zel"), u"/tmp/z.pid");
}

TEST(UtilsMiscTest, SmallHelpers) {
    EXPECT_EQ(ClientTypeFromBand("Crosslink"), TZELClientType::clt_CROSSLINK);
    EXPECT_EQ(ClientTypeFromBand("PC Only"), TZELClientType::clt_PC);
    // Band names match exactly and case-sensitively; anything else is a gateway.
    EXPECT_EQ(ClientTypeFromBand("crosslink"), TZELClientType::clt_GATEWAY);
    EXPECT_EQ(ClientTypeFromBand(""), TZELClientType::clt_GATEWAY);

    const struct {
        int64_t In;
        bool Ok;
        int64_t Out;
    } clamps[] = {{0, true, 0}, {2147483647, true, 2147483647}, {2147483648LL, true, 2147483647},
                  {INT64_MAX, true, 2147483647}, {-1, false, -1}};
    for (const auto& c : clamps) {
        int64_t v = c.In;
        // Values above Int32's maximum clamp to 2147483647 and succeed; a negative one fails and
        // stays unchanged.
        EXPECT_EQ(ClampToMaxInt32(v), c.Ok);
        EXPECT_EQ(v, c.Out);
    }

    // CR, LF and other control bytes go, but tab and DEL stay.
    EXPECT_EQ(CleanLogText(u"a\tb\r\nc\x01\x1f" u"d\x7f"), u"a\tbcd\x7f");
    const UnicodeString longText(600, u'x');
    // 602 units minus the two dropped newlines leave 600, cut to 500; a cut taken before the
    // cleaning would leave 498.
    EXPECT_EQ(CleanLogText(u"\n\n" + longText).size(), 500u);

    TZELClientRec rec;
    rec.Id.assign(1, u'x');  // a literal here trips a false -Wrestrict warning in the ASan build
    rec.ClientType = 0;
    rec.Utf8 = 1;
    // The record starts with values unlike those ClearClientRec sets (ClientType 2, Utf8 0), so a
    // call that did nothing would fail.
    ClearClientRec(rec);
    EXPECT_TRUE(rec.Id.empty());
    EXPECT_EQ(rec.ClientType, 2);
    EXPECT_EQ(rec.Utf8, 0);
}

// What may stand in a tagged element that others read: no '<', '>' or byte below 32.
TEST(UtilsMiscTest, SafeElementTextsAndEscapedLogTexts) {
    // High bytes, DEL, quotes, '&' and '%' are allowed.
    for (const char* ok : {"", "DL1ABC/P", "Saint-\xC3\x89tienne & \"Co\" (70%)", "a@b.c", "x\x7F\xFF"})
        EXPECT_TRUE(IsSafeElementTextA(ok)) << ok;
    for (const char* bad : {"A<B", "B>", "</ID>", "a\tb", "a\r\nb", "\x1B"}) EXPECT_FALSE(IsSafeElementTextA(bad)) << bad;
    // The length 3 keeps the NUL inside the view, where a C literal would end before it; the NUL
    // is refused.
    EXPECT_FALSE(IsSafeElementTextA(AnsiView("a\0b", 3)));
    // Characters beyond ASCII, one outside the basic plane included, are safe; tab and markup are
    // not.
    EXPECT_TRUE(IsSafeElementTextU(u"Gr\u00fc\u00dfe \U0001F600"));
    EXPECT_FALSE(IsSafeElementTextU(u"x\u0009y"));
    EXPECT_FALSE(IsSafeElementTextU(u"<ID>"));

    // Characters stay; C0, DEL, C1 and the backslash are escaped.
    EXPECT_EQ(EscapeLogTextU(u"Gr\u00fc\u00dfe\r\n\t\\\u007F\u0085\u00A0\u20AC"),
              u"Gr\u00fc\u00dfe\\x0D\\x0A\\x09\\x5C\\x7F\\x85\u00A0\u20AC");
}

TEST(UtilsMiscTest, EncodeCutToBytesKeepsWholeCharacters) {
    TAnsiUnicodeConverter conv;
    conv.SetCharset(u"UTF-8");
    const UnicodeView text = u"a\u00e9\u20ac";  // 1 + 2 + 3 bytes
    const struct {
        int32_t Max;
        const char* Out;
    } cases[] = {{6, "a\xc3\xa9\xe2\x82\xac"}, {5, "a\xc3\xa9"}, {3, "a\xc3\xa9"}, {2, "a"}, {1, "a"}, {0, ""}};
    // 'a', é and € take 1, 2 and 3 bytes: with a limit of 5, 4 or 3 the euro no longer fits and
    // "aé" (3 bytes) is kept, with 2 or 1 only "a"; a character is never split.
    for (const auto& c : cases) EXPECT_EQ(EncodeCutToBytes(conv, c.Max, text), c.Out) << c.Max;
}

TEST(UtilsMiscTest, EncodeCutToBytesInOtherSetsAndAtSurrogates) {
    const UnicodeString pair = u"\xD83D\xDE00";  // one character, 4 bytes in UTF-8
    const struct {
        const char16_t* Set;
        UnicodeString Text;
        int32_t Max;
        std::string Out;
    } cases[] = {
        {u"UTF-8", u"ab" + pair + u"c", 5, "ab"},
        {u"UTF-8", u"ab" + pair + u"c", 6, "ab\xF0\x9F\x98\x80"},
        // The cut falls between the halves of a pair: the high half goes with it.
        {u"UTF-8", u"ab" + pair, 3, "ab"},
        // A lone high surrogate is a character of its own ("?"), kept at the cut.
        {u"UTF-8", UnicodeString(u"ab\xD800") + u"c", 3, "ab?"},
        {u"UTF-16LE", u"abc", 5, std::string("a\0b\0", 4)},
        {u"UTF-16LE", u"a" + pair + u"b", 5, std::string("a\0", 2)},
        {u"UTF-16LE", u"a" + pair + u"b", 6, std::string("a\0\x3D\xD8\x00\xDE", 6)},
        {u"ISO-8859-1", u"x\u20ACy", 2, "x?"},
        // A pair the set cannot hold is one "?": two units, one byte. Cutting by units first
        // would leave a byte of room unused.
        {u"ISO-8859-1", u"abcdef" + pair + u"gh", 8, "abcdef?g"},
        {u"ISO-8859-1", u"a" + pair + u"bcdefghij", 5, "a?bcd"},
        {u"UTF-16LE", pair + pair + u"a", 8, std::string("\x3D\xD8\x00\xDE\x3D\xD8\x00\xDE", 8)},
        {u"ISO-8859-1", u"\u00e9t\u00e9", 3, "\xE9t\xE9"},
    };
    // Traced: in UTF-8 "ab" plus the pair needs 6 bytes, so a limit of 5 keeps "ab"; in UTF-16LE
    // each unit is 2 bytes, so a limit of 5 keeps two units, and "a" before a pair keeps only "a"
    // because the pair needs 4 more; a character ISO-8859-1 lacks becomes one "?".
    for (const auto& c : cases) {
        TAnsiUnicodeConverter conv;
        conv.SetCharset(c.Set);
        EXPECT_EQ(EncodeCutToBytes(conv, c.Max, c.Text), c.Out) << UnicodeToUtf8A(c.Set) << " " << c.Max;
    }
}

// A text made for a network's clients: a character the set lacks is "?" (under BIN every one above
// U+00FF, not its low byte), and so is one whose bytes would be markup or a control byte where
// the text stands (an element, a line of its own); text the set holds keeps its bytes.
TEST(UtilsMiscTest, EncodeCheckedTextGivesNoMarkupOrControlBytes) {
    const UnicodeString simonov = u"\u0421\u0438\u043C\u043E\u043D\u043E\u0432 \u040A";  // low bytes "!8<>=>2 \n"
    const UnicodeString pair = u"\xD83D\xDE00";
    using C = TZELTextCheck;
    const struct {
        const char16_t* Set;
        UnicodeString Text;
        C Check;
        int32_t Max;
        std::string Out;
    } cases[] = {
        {u"BIN", simonov, C::tc_Element, 50, "??????? ?"},
        {u"BIN", simonov, C::tc_Line, 50, "??????? ?"},
        {u"BIN", u"M\u00fcnchen" + pair, C::tc_Element, 50, "M\xFCnchen?"},
        {u"BIN", simonov, C::tc_Element, 3, "???"},
        {u"KOI8-R", simonov, C::tc_Element, 50, "\xF3\xC9\xCD\xCF\xCE\xCF\xD7 ?"},
        {u"UTF-8", u"Gr\u00fc\u00dfe", C::tc_Element, 50, "Gr\xC3\xBC\xC3\x9F" "e"},
        // Text that never passed a check: markup and control characters.
        {u"CP1251", u"a<b>\tc\nd", C::tc_Element, 50, "a?b??c?d"},
        {u"CP1251", u"a<b>\tc\nd", C::tc_Line, 50, "a<b>\tc?d"},
        // A set whose bytes for a character hold a control byte (ISO-2022-JP shifts with ESC).
        {u"ISO-2022-JP", u"a\u65E5b", C::tc_Element, 50, "a?b"},
    };
    // Under BIN, characters up to U+00FF keep their byte and every other becomes "?", a surrogate
    // pair once; tc_Element also turns '<', '>', tab and LF into "?", tc_Line only LF; a character
    // whose bytes in the set hold a control byte becomes "?".
    for (const auto& c : cases) {
        TAnsiUnicodeConverter conv;
        conv.SetCharset(c.Set);
        EXPECT_EQ(EncodeCheckedText(conv, c.Max, c.Text, c.Check), c.Out) << UnicodeToUtf8A(c.Set) << " " << c.Max;
    }
}

// A configured owner address gives the id of a client typing it in a set; one the set cannot
// write exactly gives no id; ASCII keeps its id in every set.
TEST(UtilsMiscTest, ConfiguredAddressIdIsTheIdOfTheTypedBytes) {
    const struct {
        const char16_t* Address;
        const char16_t* Set;
        std::string Bytes;  // empty: no id
    } cases[] = {
        {u"owner@example.org", u"UTF-8", "owner@example.org"},
        {u" owner@example.org ", u"ISO-8859-1", "owner@example.org"},
        {u"owner@example.org", u"BIN", "owner@example.org"},
        {u"owner@example.org", u"", "owner@example.org"},
        {u"j\u00f6rg@example.org", u"UTF-8", "j\xC3\xB6rg@example.org"},
        {u"j\u00f6rg@example.org", u"ISO-8859-1", "j\xF6rg@example.org"},
        {u"j\u00f6rg@example.org", u"BIN", "j\xF6rg@example.org"},
        {u"j\u00f6rg@example.org", u"", "j\xC3\xB6rg@example.org"},
        {u"\u0438\u0432\u0430\u043D@example.org", u"KOI8-R", "\xC9\xD7\xC1\xCE@example.org"},
        {u"\u0438\u0432\u0430\u043D@example.org", u"ISO-8859-1", ""},
        {u"\u0438\u0432\u0430\u043D@example.org", u"BIN", ""},
        {u"euro\u20AC@example.org", u"ISO-8859-1", ""},
        {u"   ", u"UTF-8", ""},
    };
    // The address is trimmed and written in the set (an empty set name acting as UTF-8), and its
    // id is CalcSourceId of those bytes; a character the set cannot write, or a blank address,
    // gives an empty id.
    for (const auto& c : cases)
        EXPECT_EQ(ConfiguredAddressId(c.Address, c.Set), c.Bytes.empty() ? AnsiString() : CalcSourceId(c.Bytes))
            << UnicodeToUtf8A(c.Address) << " in " << UnicodeToUtf8A(c.Set);
}

// Client texts take this path: a long text is converted a few times, not once per unit dropped.
TEST(UtilsMiscTest, EncodeCutToBytesIsNotQuadratic) {
    // The texts below double this to 65536 euros against a limit of 32768 bytes.
    const UnicodeString euros(32768, u'\u20AC');  // 3 bytes each in UTF-8, 1 in Windows-1252
    for (const char16_t* set : {u"UTF-8", u"WINDOWS-1252", u"UTF-16LE"}) {
        TAnsiUnicodeConverter conv;
        conv.SetCharset(set);
        const auto t0 = std::chrono::steady_clock::now();
        // UTF-8 fits 10922 euros in 32766 bytes, hence the allowance of 2 below the limit;
        // Windows-1252 and UTF-16LE reach the limit exactly.
        const AnsiString cut = EncodeCutToBytes(conv, 32768, euros + euros);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        EXPECT_LE(cut.size(), 32768u) << UnicodeToUtf8A(set);
        EXPECT_GE(cut.size(), 32768u - 2u) << UnicodeToUtf8A(set);
        // A limit of 500 ms holds only if the conversion is not repeated for each unit dropped.
        EXPECT_LT(ms.count(), 500) << UnicodeToUtf8A(set);
    }
}

// ---------------------------------------------------------------------------------------------
// Files

class UtilsFileTest : public test::TempDirTest {
protected:
    // Every file of a test lives in the fixture's temporary directory dir_.
    std::string Path(const char* name) const { return dir_ + "/" + name; }
};

TEST_F(UtilsFileTest, IniReadPort) {
    const std::string name = Path("server.ini");
    Put(name, "[Command]\nA=10025\nB= 010025 \nC=0\nD=port\nE=65536\n");
    TIniFileUTF8 ini(name, true);
    // B is trimmed and read as decimal despite its leading zero; zero, words and 65536 fall back
    // to the default, as does a missing key.
    EXPECT_EQ(IniReadPort(ini, u"Command", u"A", 7), 10025);
    EXPECT_EQ(IniReadPort(ini, u"Command", u"B", 7), 10025);
    EXPECT_EQ(IniReadPort(ini, u"Command", u"C", 7), 7);
    EXPECT_EQ(IniReadPort(ini, u"Command", u"D", 7), 7);
    EXPECT_EQ(IniReadPort(ini, u"Command", u"E", 7), 7);
    EXPECT_EQ(IniReadPort(ini, u"Command", u"Missing", 10023), 10023);
}

TEST_F(UtilsFileTest, WriteTest) {
    const std::string pid = Path("z.pid");
    EXPECT_TRUE(MakeWriteTest(pid));
    // The temporary file is named after the PID file plus ".$tmp$" and is gone after the test.
    EXPECT_NE(access((pid + ".$tmp$").c_str(), F_OK), 0);
    // A missing directory throws rather than returning false.
    EXPECT_THROW(MakeWriteTest(Path("missing/z.pid")), EFileException);

    // A link planted under the old fixed name, or dangling: its target stays untouched.
    const std::string victim = Path("victim");
    Put(victim, "precious");
    // The link sits where the temporary file would be named; the write test must not write through
    // it.
    ASSERT_EQ(symlink(victim.c_str(), (pid + ".$tmp$").c_str()), 0);
    EXPECT_TRUE(MakeWriteTest(pid));
    EXPECT_EQ(Get(victim), "precious");
    ASSERT_EQ(unlink(victim.c_str()), 0);
    // The link now dangles: the test still passes and does not create the file it points to.
    EXPECT_TRUE(MakeWriteTest(pid));
    EXPECT_NE(access(victim.c_str(), F_OK), 0);
    // Nothing of the test stays beside the file but the planted link.
    int entries = 0;
    // Counts entries other than the victim: only the planted link stays, so neither the PID file
    // nor a temporary file is left behind.
    for (const auto& e : std::filesystem::directory_iterator(dir_)) entries += e.path().filename() != "victim";
    EXPECT_EQ(entries, 1);
}

TEST_F(UtilsFileTest, PidFileRoundTrip) {
    const std::string name = Path("z.pid");
    Put(name, "old content that is longer");
    // Zero means success; the old, longer content must be cut off, not overwritten in part.
    ASSERT_EQ(WritePidFile(name, 4711), 0);
    // The "e" mode opens the file close-on-exec under glibc.
    FILE* f = fopen(name.c_str(), "rbe");
    ASSERT_NE(f, nullptr);
    char buf[64] = {};
    const size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    EXPECT_EQ(std::string(buf, n), "4711\n");
    pid_t pid = 0;
    EXPECT_TRUE(ReadPidFile(name, pid));
    EXPECT_EQ(pid, 4711);
    // A failure gives a non-zero result instead of throwing.
    EXPECT_NE(WritePidFile(Path("missing/z.pid"), 1), 0);
}

// A PID file that is a FIFO without a writer or a device is refused at once, never waited on.
TEST_F(UtilsFileTest, PidFileThatIsNoRegularFileIsRefused) {
    ASSERT_EQ(mkfifo(Path("fifo.pid").c_str(), 0600), 0);
    for (const std::string& name : {Path("fifo.pid"), std::string("/dev/zero")}) {
        pid_t pid = 0;
        // Both are refused by throwing, unlike a regular file with bad content, which returns
        // false; pid stays 0.
        EXPECT_THROW(ReadPidFile(name, pid), EFileException) << name;
        EXPECT_EQ(pid, 0);
    }
}

TEST_F(UtilsFileTest, PidFileContent) {
    const struct {
        std::string Content;
        bool Ok;
        pid_t Pid;
    } cases[] = {
        {"123\n", true, 123},
        {" 42\r\n", true, 42},
        {std::string("77\0garbage", 10), true, 77},
        {"2", true, 2},
        {"2147483647", true, 2147483647},
        {"0\n", false, 0},
        {"1\n", false, 0},
        {"-5\n", false, 0},
        {"abc\n", false, 0},
        {"", false, 0},
        {"12 \n", false, 0},
        {"2147483648\n", false, 0},
        {"99999999999999999999\n", false, 0},
        {"123456789012345678901", false, 0},  // only the first 20 bytes count
    };
    // A leading blank, a CR LF, no line end at all and bytes after a NUL are accepted; 0 and 1,
    // negatives, non-digits, a blank after the digits, values above Int32's maximum and an empty
    // file are refused.
    for (const auto& c : cases) {
        const std::string name = Path("p.pid");
        Put(name, c.Content);
        pid_t pid = 0;
        EXPECT_EQ(ReadPidFile(name, pid), c.Ok) << c.Content;
        EXPECT_EQ(pid, c.Pid) << c.Content;
    }
    // The caller names the file: the error is the system's text alone.
    pid_t pid = 0;
    try {
        ReadPidFile(Path("none.pid"), pid);
        ADD_FAILURE() << "no error";
    } catch (const EFileException& e) {
        // The message is the system's text for the missing file alone, with no file name added.
        EXPECT_EQ(std::string(e.what()), SysErrorText(ENOENT));
    }
}

}  // namespace
}  // namespace zel
