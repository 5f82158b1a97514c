/*
 * Checks wide strings and their conversions to and from UTF-8, UTF-16LE and the locale's encoding.
 * Tables of cases cover searching, comparing, replacing, trimming and number parsing, with care
 * for null pointers, empty texts and embedded zeros. The UTF-8 decoder and encoder objects, fed
 * one unit at a time, serve as the reference for the whole-text functions, which must agree with
 * them at many offsets. Tests that count memory blocks create the counting manager before the
 * strings and look at the counts after those strings are gone or emptied.
 */
#include "kv_basic_utf8.h"
#include "kv_basic_wstring.h"
#include "kv_counting_sysmgr.h"
#include "kv_string_testutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::wstring W(const CKV_WideString& s)
{
    return std::wstring(s.GetCStr(), size_t(s.GetLength()));
}

std::string B(const CKV_ByteString& s)
{
    return std::string(s.GetCStr(), size_t(s.GetLength()));
}

// Turns characters into unsigned numbers, so results can be compared with lists of code points,
// including values such as 0xD800 that are not valid characters.
std::vector<KV_DWORD> Units(const CKV_WideString& s)
{
    return std::vector<KV_DWORD>(s.GetCStr(), s.GetCStr() + s.GetLength());
}

} // namespace

TEST(WideString, InitStr)
{
    CKV_WideString s;
    // A length of -1 takes the text up to its terminator, while 2 takes just the first two
    // characters. Each call replaces what the string held, and a null pointer empties it even with
    // a length of 3.
    s.InitStr(L"init", -1);
    EXPECT_EQ(W(s), L"init");
    s.InitStr(L"initial", 2);
    EXPECT_EQ(W(s), L"in");
    s.InitStr(nullptr, 3);
    EXPECT_TRUE(s.IsEmpty());
}

TEST(WideString, FindText)
{
    CKV_WideString s(L"hello");
    // Built from a pointer and a length so that all five characters are kept. The second "ab"
    // starts at 3, yet the search from 1 misses it because it ends at the zero at index 2.
    CKV_WideString embedded(CKV_WideStringC(L"ab\0ab", 5));
    struct Case
    {
        const char* name;
        KV_STRSIZE got, expected;
    };
    // An empty pattern is found at the start position itself, up to and including the length: 5 in
    // "hello" gives 5. A start of 6 or -1 gives -1, and so does an empty string, even from 0.
    const Case cases[] = {
        {"empty pattern at 2", s.Find(L"", 2), 2},
        {"empty pattern on empty", CKV_WideString().Find(L"", 0), -1},
        {"pattern", s.Find(L"ll"), 2},
        {"pattern from 3", s.Find(L"l", 3), 3},
        {"pattern at length", s.Find(L"", 5), 5},
        {"beyond length", s.Find(L"o", 6), -1},
        {"negative start", s.Find(L"h", -1), -1},
        {"missing", s.Find(L"xyz"), -1},
        {"null pattern is empty", s.Find(static_cast<const wchar_t*>(nullptr), 1), 1},
        {"pattern stops at embedded 0", embedded.Find(L"ab", 1), -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(WideString, Comparisons)
{
    CKV_WideString abc(L"abc");
    struct Case
    {
        const char* name;
        int got, expectedSign;
    };
    // Characters compare as signed values, so 0x80000000 is negative and sorts before a. When one
    // text is the beginning of the other, the shorter one is less.
    const Case cases[] = {
        {"compare equal", abc.Compare(L"abc"), 0},
        {"compare less", abc.Compare(L"abd"), -1},
        {"compare greater", abc.Compare(L"ab"), 1},
        {"empty vs text", CKV_WideString().Compare(L"a"), -1},
        {"empty vs empty", CKV_WideString().Compare(L""), 0},
        {"string compare less", abc.Compare(CKV_WideString(L"abd")), -1},
        {"string compare prefix", CKV_WideString(L"ab").Compare(abc), -1},
        {"string compare empty", CKV_WideString().Compare(CKV_WideString()), 0},
        {"signed characters", CKV_WideString(L"\x80000000").Compare(CKV_WideString(L"a")), -1},
        {"no case equal", abc.CompareNoCase(L"ABC"), 0},
        {"no case upper left", CKV_WideString(L"ABC").CompareNoCase(L"abc"), 0},
        {"no case differs", abc.CompareNoCase(L"ABD"), -1},
        {"no case longer", abc.CompareNoCase(L"AB"), 1},
        {"no case empty", CKV_WideString().CompareNoCase(L"x"), -1},
    };
    for (const Case& c : cases) {
        // Only the sign is compared here, since the size of a nonzero result is not fixed by these
        // cases.
        int sign = c.got < 0 ? -1 : (c.got > 0 ? 1 : 0);
        EXPECT_EQ(sign, c.expectedSign) << c.name;
    }
    // Here the value itself matters: the result is the difference of the first characters that do
    // not match, -1 for c against d.
    EXPECT_EQ(abc.CompareNoCase(L"abd"), L'c' - L'd');

    EXPECT_TRUE(abc == L"abc");
    EXPECT_TRUE(L"abc" == abc);
    EXPECT_TRUE(abc == CKV_WideStringC(L"abc"));
    EXPECT_TRUE(CKV_WideStringC(L"abc") == abc);
    EXPECT_TRUE(abc == CKV_WideString(L"abc"));
    EXPECT_TRUE(abc != L"ab");
    EXPECT_TRUE(CKV_WideString() == L"");
    // A null pointer counts as empty text in a comparison, so it equals an empty string.
    EXPECT_TRUE(CKV_WideString() == static_cast<const wchar_t*>(nullptr));
    EXPECT_TRUE(L"x" == CKV_WideStringC(L"x"));
}

TEST(WideString, ReplaceWithTerminatedTexts)
{
    // Each row gives the starting text, the edit, the expected return value, which is the number
    // of replacements, and the expected text. A null new text deletes the matches, and a null old
    // text matches nothing. With an embedded zero only the part before it is searched, but the
    // rest is kept: a, zero, a becomes bb, zero, a with one replacement.
    const EditCase<CKV_WideString> cases[] = {
        {"Replace null new", "hello", [](CKV_WideString& s) { return s.Replace(L"l", nullptr); }, 2, "heo"},
        {"Replace null old", "hello", [](CKV_WideString& s) { return s.Replace(nullptr, L"x"); }, 0, "hello"},
        {"Replace stops at embedded 0", "",
         [](CKV_WideString& s) {
             // The text is set inside the edit, with its length, because the starting text of this
             // row is empty.
             s = CKV_WideStringC(L"a\0a", 3);
             return s.Replace(L"a", L"bb");
         },
         1, std::string("bb\0a", 4)},
    };
    ExpectEdits<WideKind>(cases);
}

TEST(WideString, TrimmingWithTerminatedSets)
{
    struct Case
    {
        const char* name;
        std::wstring start;
        void (*apply)(CKV_WideString&);
        std::wstring expected;
    };
    // The two ends treat U+0000 differently: trimming on the right removes it although the set
    // holds only x, while trimming on the left stops at it after removing the space.
    const Case cases[] = {
        {"right null set", L"ab ",
         [](CKV_WideString& s) { s.TrimRight(static_cast<const wchar_t*>(nullptr)); }, L"ab "},
        {"right removes U+0000", std::wstring(L"ab\0\0", 4), [](CKV_WideString& s) { s.TrimRight(L"x"); },
         L"ab"},
        {"left stops at U+0000", std::wstring(L" \0b", 3), [](CKV_WideString& s) { s.TrimLeft(); },
         std::wstring(L"\0b", 2)},
    };
    for (const Case& c : cases) {
        // The length is passed so that zeros at the end of the starting text are part of the
        // string.
        CKV_WideString s(CKV_WideStringC(c.start.data(), KV_STRSIZE(c.start.size())));
        c.apply(s);
        EXPECT_EQ(W(s), c.expected) << c.name;
        // Trimming must leave a terminator at the new length, not just a smaller length.
        EXPECT_EQ(s.GetCStr()[s.GetLength()], 0) << c.name;
    }
}

TEST(WideString, NumbersFromText)
{
    struct Case
    {
        const char* name;
        const wchar_t* text;
        int integer;
        float real;
    };
    // GetFloat subtracts '0' from a letter as it would from a digit: in 12ab, a counts as 49 and b
    // as 50, so 12 becomes 169 and then 1740. GetInteger stops at the letter, and it gives 0 for a
    // leading plus that GetFloat accepts. 4294967297 is 2^32 + 1, so it wraps to 1 in both.
    const Case cases[] = {
        {"negative decimal", L"-1.25", -1, -1.25f},
        {"plus sign", L"+7", 0, 7.0f},
        {"letters taken as digits by GetFloat", L"12ab", 12, 1740.0f},
        {"empty", L"", 0, 0.0f},
        {"fraction only", L".5", 0, 0.5f},
        {"plain", L"42", 42, 42.0f},
        {"minus only", L"-", 0, 0.0f},
        {"wraps in 32 bits", L"4294967297", 1, 1.0f},
        // The fraction is summed first and the integer part added to it at the end.
        {"integer part added last", L"1234.5678", 1234, 1234.56775f},
        {"long fraction summed alone", L"3.0023757", 3, 3.0023756f},
    };
    for (const Case& c : cases) {
        CKV_WideString s(c.text);
        EXPECT_EQ(s.GetInteger(), c.integer) << c.name;
        // The comparison is exact, so adding the digits in another order can break it through
        // rounding alone.
        EXPECT_EQ(s.GetFloat(), c.real) << c.name;
        // The other string type must parse the same way. Set and Empty get the same null pool
        // argument.
        CKV_WideStringL l;
        l.Set(CKV_WideStringC(c.text), nullptr);
        EXPECT_EQ(l.GetInteger(), c.integer) << c.name;
        EXPECT_EQ(l.GetFloat(), c.real) << c.name;
        l.Empty(nullptr);
    }
    // The length has to end the number before xyz, since letters would otherwise be taken as
    // digits. A length of 0 gives 0 without using the 9.
    EXPECT_FLOAT_EQ(KV_wtof(L"3.5xyz", 3), 3.5f);
    EXPECT_FLOAT_EQ(KV_wtof(L"9", 0), 0.0f);
}

TEST(UTF8, Decoding)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        std::vector<KV_DWORD> expected;
    };
    // The decoder drops what it cannot use and goes on: stray continuation bytes, FE, FF, and
    // sequences cut short by a new lead byte, an ASCII byte or the end. Completed sequences are
    // accepted even if overlong or a surrogate, so C1 81 gives 1 * 64 + 1 = 0x41. The exception
    // shown is a multi-byte zero, C0 80, which becomes U+FFFD, while a plain zero byte stays zero.
    const Case cases[] = {
        {"ascii", "Az", {'A', 'z'}},
        {"two bytes", "\xC3\xA9", {0xE9}},
        {"three bytes", "\xE2\x82\xAC", {0x20AC}},
        {"four bytes is one character", "\xF0\x9F\x98\x80", {0x1F600}},
        {"overlong zero becomes U+FFFD", "\xC0\x80", {0xFFFD}},
        {"lone continuation", "\x80", {}},
        {"truncated then ascii",
         "\xC3"
         "A",
         {'A'}},
        {"FE ignored",
         "\xFE"
         "A",
         {'A'}},
        {"FF ignored",
         "\xFF\xFF"
         "B",
         {'B'}},
        {"lead interrupts lead", "\xE2\xC3\xA9", {0xE9}},
        {"overlong accepted", "\xC1\x81", {0x41}},
        {"surrogate accepted", "\xED\xA0\x80", {0xD800}},
        {"five bytes", "\xF8\x88\x80\x80\x80", {0x200000}},
        {"six bytes", "\xFD\xBF\xBF\xBF\xBF\xBF", {0x7FFFFFFF}},
        {"unfinished at end", "a\xE2\x82", {'a'}},
        {"embedded zero", std::string("a\0b", 3), {'a', 0, 'b'}},
    };
    for (const Case& c : cases) {
        CKV_WideString w = CKV_WideString::FromUTF8(c.bytes.data(), KV_STRSIZE(c.bytes.size()));
        EXPECT_EQ(Units(w), c.expected) << c.name;
        // Fed one byte at a time through one decoder, the same characters come out.
        CKV_UTF8Decoder decoder;
        for (char ch : c.bytes)
            decoder.Input(KV_BYTE(ch));
        CKV_WideStringC result = decoder.GetResult();
        EXPECT_EQ(std::vector<KV_DWORD>(result.GetPtr(), result.GetPtr() + result.GetLength()), c.expected)
            << c.name;
    }
    // A null pointer gives an empty string whatever length comes with it; without a length the
    // text is read up to its terminator.
    EXPECT_TRUE(CKV_WideString::FromUTF8(nullptr, 4).IsEmpty());
    EXPECT_TRUE(CKV_WideString::FromUTF8("abc", 0).IsEmpty());
    EXPECT_EQ(W(CKV_WideString::FromUTF8("abc")), L"abc");

    // AppendChar in the middle of a sequence writes its character at once and leaves the pending
    // bytes alone. The emoji therefore comes first, and E2 82 AC still completes to 0x20AC after
    // it.
    CKV_UTF8Decoder decoder;
    decoder.Input(0xE2);
    decoder.AppendChar(0x1F600);
    decoder.Input(0x82);
    decoder.Input(0xAC);
    CKV_WideStringC r = decoder.GetResult();
    ASSERT_EQ(r.GetLength(), 2);
    EXPECT_EQ(KV_DWORD(r.GetAt(0)), 0x1F600u);
    EXPECT_EQ(KV_DWORD(r.GetAt(1)), 0x20ACu);
    // Clear drops both the output and the pending lead byte, so the 82 that follows is a stray
    // continuation and adds nothing.
    decoder.Input(0xE2);
    decoder.Clear();
    decoder.Input(0x82);
    EXPECT_EQ(decoder.GetResult().GetLength(), 0);
}

TEST(UTF8, Encoding)
{
    struct Case
    {
        const char* name;
        std::vector<wchar_t> chars;
        std::string expected;
    };
    // Values are encoded by size alone, up to six bytes and with surrogates allowed. 0x7FF is
    // 11111 111111 in binary and gives DF BF, the last value to fit in two bytes. A negative value
    // writes nothing, and its neighbours are unaffected.
    const Case cases[] = {
        {"ascii", {L'A'}, "A"},
        {"zero", {0}, std::string("\0", 1)},
        {"two bytes", {0xE9}, "\xC3\xA9"},
        {"last two-byte", {0x7FF}, "\xDF\xBF"},
        {"euro", {0x20AC}, "\xE2\x82\xAC"},
        {"emoji", {0x1F600}, "\xF0\x9F\x98\x80"},
        {"surrogate value", {0xD800}, "\xED\xA0\x80"},
        {"five bytes", {0x200000}, "\xF8\x88\x80\x80\x80"},
        {"largest value", {0x7FFFFFFF}, "\xFD\xBF\xBF\xBF\xBF\xBF"},
        {"negative writes nothing", {wchar_t(-5), L'x'}, "x"},
    };
    for (const Case& c : cases) {
        CKV_ByteString bytes = KV_UTF8Encode(c.chars.data(), KV_STRSIZE(c.chars.size()));
        EXPECT_EQ(B(bytes), c.expected) << c.name;
        CKV_WideString w(CKV_WideStringC(c.chars.data(), KV_STRSIZE(c.chars.size())));
        EXPECT_EQ(B(w.UTF8Encode()), c.expected) << c.name;
        EXPECT_EQ(B(KV_UTF8Encode(CKV_WideStringC(w))), c.expected) << c.name;
    }
    EXPECT_EQ(B(KV_UTF8Encode(L"h\u00e9", -1)), "h\xC3\xA9");
    EXPECT_TRUE(KV_UTF8Encode(nullptr, -1).IsEmpty());

    // The pool is declared before the string that takes memory from it, and the same pool is
    // passed to Empty. The expected length is 3 bytes for the euro sign and 1 for the exclamation
    // mark.
    CKV_GrowOnlyPool pool(128);
    CKV_ByteStringL owned;
    KV_UTF8Encode(L"\u20ac!", -1, owned, &pool);
    EXPECT_STREQ(owned.GetPtr(), "\xE2\x82\xAC!");
    EXPECT_EQ(owned.GetLength(), 4);
    owned.Empty(&pool);

    // Round trip through the decoder.
    const wchar_t text[] = L"a\u00e9\u20ac\U0001F600";
    // The text holds characters of one, two, three and four bytes, so each of these lengths passes
    // through both directions.
    CKV_WideString back = KV_UTF8Encode(text, -1).UTF8Decode();
    EXPECT_EQ(W(back), text);
}

namespace {

// The reference for the whole-text decoder: it sees single bytes, so it cannot take any short way
// through runs.
std::vector<KV_DWORD> DecodeByteByByte(const std::string& bytes)
{
    CKV_UTF8Decoder decoder;
    for (char ch : bytes)
        decoder.Input(KV_BYTE(ch));
    CKV_WideStringC result = decoder.GetResult();
    return std::vector<KV_DWORD>(result.GetPtr(), result.GetPtr() + result.GetLength());
}

std::string EncodeCharByChar(const std::vector<wchar_t>& chars)
{
    CKV_UTF8Encoder encoder;
    for (wchar_t ch : chars)
        encoder.Input(ch);
    CKV_ByteStringC result = encoder.GetResult();
    // The result's pointer may be null when nothing was written, and std::string must not be built
    // from null, so an empty literal stands in for it.
    return std::string(result.GetCStr() ? result.GetCStr() : "", size_t(result.GetLength()));
}

} // namespace

// The whole-text decoder takes short ways through ASCII runs and whole sequences: every
// awkward byte pattern, at every offset around its 8- and 16-byte steps, must still come out
// as the byte-by-byte decoder gives it.
TEST(UTF8, WholeTextDecodingMatchesTheByteDecoderAtEveryOffset)
{
    const std::string snippets[] = {
        "\xC3\xA9",
        "\xE2\x82\xAC",
        "\xF0\x9F\x98\x80",
        "\xC0\x80",
        "\xE0\x80\x80",
        "\xF0\x80\x80\x80",
        "\x80",
        "\xBF\xBF",
        "\xC3",
        "\xE2\x82",
        "\xF0\x9F\x98",
        "\xE2\xFE\x82\xAC",
        "\xE2\xC3\xA9",
        "\xFF\xFE",
        "\xF8\x88\x80\x80\x80",
        "\xFD\xBF\xBF\xBF\xBF\xBF",
        "\xC3\x41",
        std::string("\xC3\0", 2),
        "\xED\xA0\x80",
        "\xF7\xBF\xBF\xBF",
    };
    for (const std::string& snippet : snippets) {
        // Up to 34 ASCII bytes in front move the snippet across two 16-byte steps and a little
        // beyond. With nothing after it, an unfinished sequence meets the end of the text; with 17
        // bytes after it, a whole 16-byte step can follow.
        for (size_t before = 0; before <= 34; ++before) {
            for (size_t after : {size_t(0), size_t(1), size_t(7), size_t(17)}) {
                std::string bytes = std::string(before, 'a') + snippet + std::string(after, 'z');
                std::vector<KV_DWORD> expected = DecodeByteByByte(bytes);
                CKV_WideString w = CKV_WideString::FromUTF8(bytes.data(), KV_STRSIZE(bytes.size()));
                ASSERT_EQ(Units(w), expected) << before << " + " << after;
                // The byte string's own decoding must give the same characters as FromUTF8.
                CKV_WideString fromBytes =
                    CKV_ByteString(bytes.data(), KV_STRSIZE(bytes.size())).UTF8Decode();
                ASSERT_EQ(Units(fromBytes), expected) << before << " + " << after;
            }
        }
    }
    // Mostly multi-byte text is kept in a record of its own length.
    std::string cjk;
    // 100 characters of three bytes make 300 bytes of input. The allocated length must be 100, so
    // the string does not keep room for one character per input byte.
    for (int i = 0; i < 100; ++i)
        cjk += "\xE4\xB8\xAD";
    CKV_WideString w = CKV_WideString::FromUTF8(cjk.data(), KV_STRSIZE(cjk.size()));
    EXPECT_EQ(w.GetLength(), 100);
    EXPECT_EQ(w.GetData()->m_nAllocLength, 100);
}

TEST(UTF8, WholeTextEncodingMatchesTheCharacterEncoderAtEveryOffset)
{
    const std::vector<wchar_t> specials = UTF8LengthEdges();
    for (wchar_t special : specials) {
        for (size_t before = 0; before <= 20; ++before) {
            for (size_t after : {size_t(0), size_t(3), size_t(9)}) {
                std::vector<wchar_t> chars(before, L'a');
                chars.push_back(special);
                chars.insert(chars.end(), after, L'z');
                std::string expected = EncodeCharByChar(chars);
                const KV_STRSIZE n = KV_STRSIZE(chars.size());
                ASSERT_EQ(B(KV_UTF8Encode(chars.data(), n)), expected) << before << " + " << after;
                // The length function must predict the exact number of bytes that the encoder
                // writes.
                ASSERT_EQ(KV_UTF8EncodedLength(chars.data(), n), KV_INT64(expected.size()));
                CKV_ByteStringL owned;
                KV_UTF8Encode(chars.data(), n, owned, nullptr);
                // The pointer stays null when nothing is written, so it is replaced by an empty
                // literal before std::string reads it.
                ASSERT_EQ(std::string(owned.GetPtr() ? owned.GetPtr() : "", size_t(owned.GetLength())),
                          expected);
                owned.Empty(nullptr);
            }
        }
    }
    // Only negative values: nothing is written and nothing is allocated for it.
    const wchar_t negatives[] = {wchar_t(-1), wchar_t(-2)};
    CKV_ByteStringL none;
    KV_UTF8Encode(negatives, 2, none, nullptr);
    EXPECT_EQ(none.GetPtr(), nullptr);
    EXPECT_TRUE(KV_UTF8Encode(negatives, 2).IsEmpty());
}

TEST(UTF16LE, EncodeAndDecode)
{
    struct Case
    {
        const char* name;
        std::vector<wchar_t> chars;
        int terminate;
        std::string expected;
    };
    // Each character becomes two bytes, low byte first, so 0x20AC gives AC 20. The terminate flag
    // adds two zero bytes that count in the length, even for empty text. Characters above 0xFFFF
    // are cut, not split into surrogates: 0x1F600 leaves F600, written as 00 F6.
    const Case cases[] = {
        {"empty terminated", {}, 1, std::string("\0\0", 2)},
        {"empty plain", {}, 0, ""},
        {"A terminated", {L'A'}, 1, std::string("A\0\0\0", 4)},
        {"euro plain", {0x20AC}, 0, "\xAC\x20"},
        {"emoji keeps the low 16 bits", {0x1F600}, 1, std::string("\x00\xF6\0\0", 4)},
    };
    for (const Case& c : cases) {
        CKV_WideString w(CKV_WideStringC(c.chars.data(), KV_STRSIZE(c.chars.size())));
        EXPECT_EQ(B(w.UTF16LE_Encode(c.terminate)), c.expected) << c.name;
    }

    // Decoding does not join surrogates either: the pair stays two characters. Without a length
    // the units are read up to the zero, and an explicit length of 0 gives an empty string.
    const unsigned short pair[] = {0xD83D, 0xDE00, 0};
    CKV_WideString two = CKV_WideString::FromUTF16LE(pair);
    EXPECT_EQ(Units(two), (std::vector<KV_DWORD>{0xD83D, 0xDE00}));
    EXPECT_EQ(CKV_WideString::FromUTF16LE(pair, 1).GetLength(), 1);
    EXPECT_TRUE(CKV_WideString::FromUTF16LE(pair, 0).IsEmpty());
    EXPECT_TRUE(CKV_WideString::FromUTF16LE(nullptr, -1).IsEmpty());
    EXPECT_EQ(CKV_WideString::WStringLength(pair), 2);
    EXPECT_EQ(CKV_WideString::WStringLength(nullptr), 0);
}

TEST(WideStringL, SetAndTrim)
{
    CKV_ScopedCountingMgr mem;
    CKV_WideStringL l;
    l.Set(CKV_WideStringC(L"ab  "), nullptr);
    EXPECT_EQ(l.GetLength(), 4);
    // Trimming shortens the string and ends it with a new terminator, which reading it through the
    // bare pointer shows. A null or empty set removes nothing.
    l.TrimRight(L" ");
    EXPECT_EQ(l.GetLength(), 2);
    EXPECT_EQ(std::wstring(l.GetPtr()), L"ab");
    l.TrimRight(nullptr);
    l.TrimRight(L"");
    EXPECT_EQ(l.GetLength(), 2);
    // Setting an empty text already releases the old block and leaves a null pointer, so the count
    // is zero before Empty is called.
    l.Set(CKV_WideStringC(), nullptr);
    EXPECT_EQ(l.GetPtr(), nullptr);
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
    l.Set(CKV_WideStringC(L"x"), nullptr);
    l.Empty(nullptr);
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

TEST(WideString, LocaleConversions)
{
    const char* old = setlocale(LC_CTYPE, nullptr);
    // The name is copied because a later setlocale call may overwrite the string that the pointer
    // refers to.
    std::string saved = old ? old : "C";
    if (!setlocale(LC_CTYPE, "C.UTF-8"))
        GTEST_SKIP() << "no UTF-8 locale";
    CKV_WideString w;
    w.ConvertFrom(CKV_ByteString("\xE2\x82\xAC"));
    EXPECT_EQ(W(w), L"\u20ac");
    // FF cannot occur in UTF-8, so the conversion fails; the string must end up empty and not keep
    // the euro sign from before.
    w.ConvertFrom(CKV_ByteString("\xFF"));
    EXPECT_TRUE(w.IsEmpty());
    EXPECT_EQ(W(CKV_WideString::FromLocal("abc", 2)), L"ab");
    // The checks above do not end the test when they fail, so the locale is put back in that case
    // too.
    setlocale(LC_CTYPE, saved.c_str());
}

TEST(WideStringMemory, ConversionsWithoutMemoryGiveEmptyStrings)
{
    // Decoding into a buffer that cannot grow gives what fitted, and nothing leaks.
    CKV_ScopedCountingMgr mem;
    {
        mem.sys().FailFrom(1);
        CKV_WideString w = CKV_WideString::FromUTF8("abc");
        EXPECT_TRUE(w.IsEmpty());
        // The temporary wide string is also built while memory is refused, so the encoder has to
        // cope with whatever that leaves.
        CKV_ByteString b = CKV_WideString(L"x").UTF8Encode();
        EXPECT_TRUE(b.IsEmpty());
        mem.sys().StopFailing();
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

TEST(WideStringMemory, NoLeaks)
{
    CKV_ScopedCountingMgr mem;
    {
        // Making and copying empty strings must not even try to allocate; this is checked before
        // the first text is stored.
        CKV_WideString empty, copy(empty);
        EXPECT_EQ(mem.sys().Attempts(), 0);
        CKV_WideString a(L"abc");
        CKV_WideString b = a + L"def";
        b.Replace(L"cd", L"--");
        CKV_ByteString utf8 = b.UTF8Encode();
        CKV_WideString back = utf8.UTF8Decode();
        EXPECT_TRUE(back == b);
        CKV_ByteString le = back.UTF16LE_Encode(1);
        // Replacing cd turns abcdef into ab--ef, six characters, so the result is 6 * 2 bytes plus
        // 2 for the terminator.
        EXPECT_EQ(le.GetLength(), 14);
    }
    // The inner block has destroyed the strings by now, so a block still counted here would be a
    // leak.
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
    EXPECT_EQ(mem.sys().ForeignFrees(), 0);
}
