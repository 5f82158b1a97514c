/*
 * Pins down the exact results of the KVSYS_ functions: integer and float text, case mapping and
 * comparison, locale conversion, and the memory primitives. Most tests walk a table or a range of
 * alignments, and where a narrow and a wide variant exist they often share the same cases. Tests
 * that convert between bytes and wide characters hold a CtypeLocale during the calls, because the
 * result depends on the current locale. The memory tests fill a whole block with known bytes
 * first, so that a write outside the requested range shows up as well.
 */
#include "kvcrt_sys.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "kv_locale_testutil.h"

TEST(SysIntegers, Readers)
{
    // Parsing stops at the first character that is not a digit, and only a leading minus counts as
    // a sign, so "+5" and " 7" give 0. Overflow keeps the low bits: 4294967297 is 2^32 + 1 and
    // reads as 1 in 32 bits, and 18446744073709551617 is 2^64 + 1 and reads as 1 in both widths.
    struct Case
    {
        const char* name;
        const char* text;
        KV_INT64 expect32;
        KV_INT64 expect64;
    } cases[] = {
        {"plain", "123", 123, 123},
        {"negative stops at letter", "-12x", -12, -12},
        {"plus is not a sign", "+5", 0, 0},
        {"no white space skipped", " 7", 0, 0},
        {"empty", "", 0, 0},
        {"lone minus", "-", 0, 0},
        {"int max", "2147483647", 2147483647, 2147483647},
        {"32-bit wraps", "4294967297", 1, 4294967297LL},
        {"int min", "-2147483648", INT32_MIN, -2147483648LL},
        {"64-bit wraps", "18446744073709551617", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The texts are plain ASCII, so widening each char gives the same character.
        std::wstring wide(c.text, c.text + strlen(c.text));
        EXPECT_EQ(KVSYS_atoi(c.text), int(c.expect32));
        EXPECT_EQ(KVSYS_wtoi(wide.c_str()), int(c.expect32));
        EXPECT_EQ(KVSYS_atoi64(c.text), c.expect64);
        EXPECT_EQ(KVSYS_wtoi64(wide.c_str()), c.expect64);
    }
    // A null text reads as 0 in each of the four readers.
    EXPECT_EQ(KVSYS_atoi(nullptr), 0);
    EXPECT_EQ(KVSYS_wtoi(nullptr), 0);
    EXPECT_EQ(KVSYS_atoi64(nullptr), 0);
    EXPECT_EQ(KVSYS_wtoi64(nullptr), 0);
}

TEST(SysIntegers, WritersAreAlwaysDecimal)
{
    // The radix argument has no effect: -305 with radix 16 still prints in decimal, as does
    // INT32_MAX with radix 2.
    struct Case
    {
        const char* name;
        KV_INT64 value;
        int radix;
        const char* expect;
    } cases[] = {
        {"zero", 0, 10, "0"},
        {"radix 16 ignored", -305, 16, "-305"},
        {"positive", 4711, 10, "4711"},
        {"int min", INT32_MIN, 10, "-2147483648"},
        {"int max", INT32_MAX, 2, "2147483647"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char buf[32];
        // The filler makes a missing terminator visible, since the comparison would run on into
        // the "z" bytes.
        memset(buf, 'z', sizeof buf);
        EXPECT_EQ(KVSYS_itoa(int(c.value), buf, c.radix), buf);
        EXPECT_STREQ(buf, c.expect);
        EXPECT_STREQ(KVSYS_i64toa(c.value, buf, c.radix), c.expect);
        wchar_t wbuf[32];
        std::wstring wexpect(c.expect, c.expect + strlen(c.expect));
        EXPECT_EQ(std::wstring(KVSYS_i64tow(c.value, wbuf, c.radix)), wexpect);
    }
    char buf[32];
    // INT64_MIN has no positive counterpart in 64 bits, so a writer that simply negates the value
    // first would overflow here.
    EXPECT_STREQ(KVSYS_i64toa(INT64_MIN, buf, 10), "-9223372036854775808");
    EXPECT_STREQ(KVSYS_i64toa(INT64_MAX, buf, 10), "9223372036854775807");
}

TEST(SysPlatform, FixedAnswers)
{
    EXPECT_EQ(KVSYS_GetACP(), 0);
    char buf[8];
    memset(buf, 'z', sizeof buf);
    // The result has two meanings. When the buffer is too small or null, it is the size needed
    // with the terminator, 3 + 1 = 4, and nothing is written. When the text fits, it is the length
    // without the terminator, 3.
    EXPECT_EQ(KVSYS_GetFullPathName("abc", 3, buf), 4);
    EXPECT_EQ(buf[0], 'z');
    EXPECT_EQ(KVSYS_GetFullPathName("abc", 8, nullptr), 4);
    EXPECT_EQ(KVSYS_GetFullPathName("abc", 4, buf), 3);
    EXPECT_STREQ(buf, "abc");
    memset(buf, 'z', sizeof buf);
    // The failure value is all ones, not 0, and the buffer stays untouched.
    EXPECT_EQ(KVSYS_GetModuleFileName(nullptr, buf, sizeof buf), 0xFFFFFFFFu);
    EXPECT_EQ(buf[0], 'z');
    // A tolerance of 0 asks for exactly the value tanf gives.
    EXPECT_NEAR(KVSYS_tan(0.5f), tanf(0.5f), 0.0f);
    // The base comes first: 2 to the power 3 is 8.
    EXPECT_FLOAT_EQ(KVSYS_logb(2.0f, 8.0f), 3.0f);
    EXPECT_FLOAT_EQ(KVSYS_logb(10.0f, 1000.0f), 3.0f);
}

TEST(SysPlatform, WideOpenConvertsThroughTheLocale)
{
    CtypeLocale utf8("C.UTF-8");
    ASSERT_TRUE(utf8.ok());
    // mkdtemp replaces the six X characters in place, so it needs a writable string.
    std::string dir = ::testing::TempDir() + "kvsys_XXXXXX";
    ASSERT_NE(mkdtemp(&dir[0]), nullptr);
    std::string path = dir + "/wfopen-\xC3\xBC.txt";
    std::wstring wpath(dir.begin(), dir.end());
    wpath += L"/wfopen-\u00FC.txt";
    // The file is created under its wide name and then opened under its byte name. U+00FC is C3 BC
    // in UTF-8, so the second open succeeds only if the conversion produced those two bytes.
    FILE* f = KVSYS_wfopen(wpath.c_str(), L"wb");
    ASSERT_NE(f, nullptr);
    fputs("x", f);
    fclose(f);
    FILE* g = fopen(path.c_str(), "rb");
    ASSERT_NE(g, nullptr) << "the byte path is the UTF-8 form";
    EXPECT_EQ(fgetc(g), 'x');
    fclose(g);
    // The file has to go first, because rmdir removes only empty directories.
    remove(path.c_str());
    rmdir(dir.c_str());
    EXPECT_EQ(KVSYS_wfopen(L"/nonexistent-dir/x", L"rb"), nullptr);
}

TEST(SysCase, MappingTouchesAsciiLettersOnly)
{
    // "@" and "[" sit just outside A-Z, and "`" and "{" just outside a-z, so a range that is off
    // by one would change them.
    struct Case
    {
        const char* name;
        const char* text;
        const char* lower;
        const char* upper;
    } cases[] = {
        {"mixed", "AbC-xY_09", "abc-xy_09", "ABC-XY_09"},
        {"edges of the ranges", "@[`{AZaz", "@[`{azaz", "@[`{AZAZ"},
        {"high bytes untouched", "\xC9\xE9", "\xC9\xE9", "\xC9\xE9"},
        {"empty", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string lower = c.text, upper = c.text;
        EXPECT_EQ(KVSYS_strlwr(&lower[0]), &lower[0]);
        EXPECT_EQ(lower, c.lower);
        KVSYS_strupr(&upper[0]);
        EXPECT_EQ(upper, c.upper);
    }
    // The wide versions follow the same ASCII rule: U+00DF and U+00C9 stay as they are in both
    // directions.
    std::wstring w = L"Stra\u00DFe \u00C9A";
    KVSYS_wcsupr(&w[0]);
    EXPECT_EQ(w, L"STRA\u00DFE \u00C9A");
    KVSYS_wcslwr(&w[0]);
    EXPECT_EQ(w, L"stra\u00DFe \u00C9a");
    EXPECT_EQ(KVSYS_strlwr(nullptr), nullptr);
    EXPECT_EQ(KVSYS_strupr(nullptr), nullptr);
    EXPECT_EQ(KVSYS_wcslwr(nullptr), nullptr);
    EXPECT_EQ(KVSYS_wcsupr(nullptr), nullptr);
}

// KVSYS_stricmp takes bytes as unsigned and KVSYS_strnicmp takes them as signed, so they order
// high bytes differently. Against "a" (97), 0xE9 is 233 and above for the first, but -23 and below
// for the second. Code that sorts with one must not search with the other.
TEST(SysCase, ComparisonSignedAndUnsignedBytes)
{
    // sign: -1 negative, 0 equal, 1 positive.
    struct Case
    {
        const char* name;
        const char* a;
        const char* b;
        size_t count;
        int stricmp;
        int strnicmp;
        int wcsnicmp; // wide characters widened from the bytes are never negative
    } cases[] = {
        {"case folded equal", "HeLLo", "hello", 10, 0, 0, 0},
        {"ABC below abd", "ABC", "abd", 3, -1, -1, -1},
        {"prefix below longer", "ab", "abc", 5, -1, -1, -1},
        {"count stops before difference", "abX", "abY", 2, -1, 0, 0},
        {"count zero", "a", "b", 0, -1, 0, 0},
        {"0xE9 vs a: unsigned above, signed below", "\xE9", "a", 1, 1, -1, 1},
        {"folding only ASCII", "\xC9", "\xE9", 1, -1, -1, -1},
        {"both end", "", "", 3, 0, 0, 0},
    };
    // The functions return a difference, not just -1, 0 or 1, so the table compares signs only.
    auto sign = [](int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sign(KVSYS_stricmp(c.a, c.b)), c.stricmp);
        EXPECT_EQ(sign(KVSYS_strnicmp(c.a, c.b, c.count)), c.strnicmp);
        std::wstring wa(c.a, c.a + strlen(c.a)), wb(c.b, c.b + strlen(c.b));
        // Where char is signed, widening turns 0xE9 into -23. Cutting it back to a byte gives 233,
        // which is why the wide comparison can share the stricmp column.
        for (wchar_t& ch : wa)
            ch = wchar_t(KV_BYTE(ch));
        for (wchar_t& ch : wb)
            ch = wchar_t(KV_BYTE(ch));
        EXPECT_EQ(sign(KVSYS_wcsicmp(wa.c_str(), wb.c_str())), c.stricmp);
        EXPECT_EQ(sign(KVSYS_wcsnicmp(wa.c_str(), wb.c_str(), c.count)), c.wcsnicmp);
    }
    // The value is the folded difference itself.
    EXPECT_EQ(KVSYS_stricmp("ABC", "abd"), 'c' - 'd');
    // 233 - 97 = 136 here, against -23 - 97 = -120 for the signed comparison of the same bytes
    // below.
    EXPECT_EQ(KVSYS_stricmp("\xE9", "a"), 0xE9 - 'a');
    EXPECT_EQ(KVSYS_strnicmp("\xE9", "a", 1), -23 - 'a');
    // Both sides are folded to lower case before subtracting, which gives 25. The raw "Z" would
    // come before "a".
    EXPECT_EQ(KVSYS_wcsicmp(L"Z", L"a"), 'z' - 'a');
}

TEST(SysCase, WcsncpyDoesNotZeroFill)
{
    // Two characters and one terminator are written, and the last three cells keep their "x" even
    // though the count is 5. The standard wcsncpy would zero all cells up to the count.
    wchar_t dst[6] = {L'x', L'x', L'x', L'x', L'x', L'x'};
    EXPECT_EQ(KVSYS_wcsncpy(dst, L"ab", 5), dst);
    EXPECT_EQ(std::wstring(dst, 6), std::wstring(L"ab\0xxx", 6));
    wchar_t cut[4] = {L'x', L'x', L'x', L'x'};
    // A source longer than the count is cut without a terminator: the fourth cell is still "x".
    // Callers have to terminate the result themselves.
    KVSYS_wcsncpy(cut, L"abcdef", 3);
    EXPECT_EQ(std::wstring(cut, 4), L"abcx");
    // A count of 0 writes nothing, not even a terminator, so the "a" from the previous call
    // remains.
    KVSYS_wcsncpy(cut, L"q", 0);
    EXPECT_EQ(cut[0], L'a');
}

TEST(SysMultibyte, ConversionInTheCurrentLocale)
{
    {
        CtypeLocale utf8("C.UTF-8");
        ASSERT_TRUE(utf8.ok());
        // A null buffer asks for the size: one byte for "a" and two for U+00FC. A length of 99
        // runs past the text, yet counting stops at the terminator, which is not included in the
        // result.
        EXPECT_EQ(KVSYS_WideCharToMultiByte(65001, 0, L"a\u00FC", 99, nullptr, 0, nullptr, nullptr), 3);
        char out[8] = {};
        EXPECT_EQ(KVSYS_WideCharToMultiByte(0, 0, L"a\u00FC", -1, out, sizeof out, nullptr, nullptr), 3);
        EXPECT_STREQ(out, "a\xC3\xBC");
        EXPECT_EQ(KVSYS_MultiByteToWideChar(0, 0, "a\xC3\xBC", -1, nullptr, 0), 2);
        wchar_t wout[8] = {};
        EXPECT_EQ(KVSYS_MultiByteToWideChar(0, 0, "a\xC3\xBC", -1, wout, 8), 2);
        EXPECT_EQ(std::wstring(wout), L"a\u00FC");
        EXPECT_EQ(KVSYS_MultiByteToWideChar(0, 0, "\xC3", -1, wout, 8), 0) << "invalid sequence";
    }
    // Created after the inner block, so the UTF-8 holder is already gone when the "C" locale is
    // chosen.
    CtypeLocale c("C");
    EXPECT_EQ(KVSYS_WideCharToMultiByte(0, 0, L"\u4E2D", -1, nullptr, 0, nullptr, nullptr), 0)
        << "not representable in the C locale";
    EXPECT_EQ(KVSYS_WideCharToMultiByte(0, 0, L"abc", -1, nullptr, 0, nullptr, nullptr), 3);
}

TEST(SysFloat, Wcstof)
{
    // "end" is the number of characters consumed, sign and dot included: "-.5" gives 3 and a lone
    // "-" gives 1. There is no exponent syntax, so "1e5" is read as 1 and stops at 1.
    struct Case
    {
        const char* name;
        const wchar_t* text;
        int length;
        float value;
        int end;
    } cases[] = {
        {"stops at x", L"12.5x", -1, 12.5f, 4},       {"no integer part", L"-.5", -1, -0.5f, 3},
        {"no digits", L"abc", -1, 0.0f, 0},           {"plus", L"+3", -1, 3.0f, 2},
        {"length cuts", L"123456", 3, 123.0f, 3},     {"no exponent", L"1e5", -1, 1.0f, 1},
        {"second dot ends", L"1.2.3", -1, 1.2f, 3},   {"lone sign consumed", L"-", -1, 0.0f, 1},
        {"fraction digits", L"0.125", -1, 0.125f, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // -7 can never be a real end, so it shows whether the function wrote one.
        int end = -7;
        EXPECT_FLOAT_EQ(KVSYS_wcstof(c.text, c.length, &end), c.value);
        EXPECT_EQ(end, c.end);
        EXPECT_FLOAT_EQ(KVSYS_wcstof(c.text, c.length, nullptr), c.value);
    }
    int end = -7;
    EXPECT_EQ(KVSYS_wcstof(L"", -1, &end), 0.0f);
    EXPECT_EQ(end, -7) << "length 0 leaves end alone";
    EXPECT_EQ(KVSYS_wcstof(L"5", 0, &end), 0.0f);
    EXPECT_EQ(end, -7);
}

TEST(SysFloat, StrtofIgnoresTheNumericLocale)
{
    CtypeLocale utf8("C.UTF-8");
    int end = 0;
    EXPECT_FLOAT_EQ(KVSYS_strtof("12.5x", -1, &end), 12.5f);
    EXPECT_EQ(end, 4);
    // Only the first four characters count, so "-3.25" is read as "-3.2".
    EXPECT_FLOAT_EQ(KVSYS_strtof("-3.25", 4, &end), -3.2f);
    EXPECT_EQ(end, 4);
    // "7ü": end counts characters of the converted text, not bytes.
    EXPECT_FLOAT_EQ(KVSYS_strtof("7\xC3\xBC", -1, &end), 7.0f);
    EXPECT_EQ(end, 1);
    EXPECT_FLOAT_EQ(KVSYS_strtof("2\xC3\xBC", -1, nullptr), 2.0f);
}

TEST(SysFloat, StrtofWritesEndForEveryTextThatIsNotEmpty)
{
    // Only a length of 0 leaves end alone; bytes the locale cannot convert consume nothing.
    CtypeLocale utf8("C.UTF-8");
    ASSERT_TRUE(utf8.ok());
    // Two literals are split on purpose. Joined, "\xFF1" would be one long hex escape and "\012" a
    // single newline character. The case that starts with NUL passes its length explicitly,
    // because -1 would make the text empty.
    struct Case
    {
        const char* name;
        const char* text;
        int length;
    } cases[] = {
        {"invalid lead byte",
         "\xFF"
         "1",
         -1},
        {"cut sequence", "\xC3", -1},
        {"NUL first",
         "\0"
         "12",
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int end = -7;
        EXPECT_EQ(KVSYS_strtof(c.text, c.length, &end), 0.0f);
        EXPECT_EQ(end, 0);
    }
    int end = -7;
    EXPECT_EQ(KVSYS_strtof("12", 0, &end), 0.0f);
    EXPECT_EQ(end, -7);
}

namespace {

// KVSYS_wcstof as its steps read, one by one: sign, digits times 10 in single precision, then
// digit times f with f starting at 0.1 and multiplied by 0.1 after each digit.
float WcstofModel(const std::wstring& t, int* end)
{
    size_t i = 0;
    bool negative = !t.empty() && t[0] == L'-';
    if (!t.empty() && (t[0] == L'+' || t[0] == L'-'))
        i = 1;
    float value = 0.0f;
    while (i < t.size() && t[i] >= L'0' && t[i] <= L'9')
        value = value * 10.0f + float(t[i++] - L'0');
    if (i < t.size() && t[i] == L'.') {
        float f = 0.1f;
        for (++i; i < t.size() && t[i] >= L'0' && t[i] <= L'9'; ++i) {
            value = value + float(t[i] - L'0') * f;
            // The rounding error of f builds up from digit to digit and is part of the expected
            // result. Dividing by powers of ten would be closer to the true value but would give
            // different bits.
            f = f * 0.1f;
        }
    }
    *end = int(i);
    // The sign is applied last, so a lone "-" gives negative zero, which the bytewise comparison
    // in the test below tells apart from 0.
    return negative ? -value : value;
}

} // namespace

TEST(SysFloat, WcstofIsBitExactWithItsSteps)
{
    // Random texts over digits, signs, dots and a letter: the same single-precision value
    // (not merely a close one) and the same end as the steps give.
    const wchar_t alphabet[] = L"0123456789999.+-x";
    // A fixed seed gives the same texts on every run, so a failure can be repeated.
    unsigned seed = 12345;
    for (int round = 0; round < 20000; ++round) {
        seed = seed * 1103515245u + 12345u;
        // Lengths run from 1 to 14. The upper bits of the seed are used because the low bits of
        // this kind of generator repeat quickly.
        std::wstring text(1 + (seed >> 16) % 14, L'0');
        for (wchar_t& c : text) {
            seed = seed * 1103515245u + 12345u;
            // The -1 leaves out the terminator of the literal, leaving 17 characters to choose
            // from.
            c = alphabet[(seed >> 16) % (sizeof alphabet / sizeof alphabet[0] - 1)];
        }
        int endModel = 0, end = -1;
        float expect = WcstofModel(text, &endModel);
        float got = KVSYS_wcstof(text.c_str(), int(text.size()), &end);
        ASSERT_EQ(memcmp(&got, &expect, sizeof got), 0) << std::string(text.begin(), text.end());
        ASSERT_EQ(end, endModel);
    }
}

namespace {

// What each primitive must leave in a 24-byte arena, computed byte by byte from the rules.
std::vector<KV_BYTE> Arena()
{
    // The values run from 0xA0 to 0xBF without a repeat, so a byte taken from the wrong offset
    // cannot match by chance.
    std::vector<KV_BYTE> a(32);
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = KV_BYTE(0xA0 + i);
    return a;
}

// 8-aligned storage so that offsets 0-3 are the alignments 0-3.
struct alignas(8) Aligned
{
    KV_BYTE bytes[32];
};

} // namespace

TEST(SysMemory, CopyAtEveryAlignmentAndSize)
{
    for (size_t da = 0; da < 4; ++da) {
        for (size_t sa = 0; sa < 4; ++sa) {
            for (size_t n = 0; n <= 9; ++n) {
                SCOPED_TRACE(testing::Message() << "dst+" << da << " src+" << sa << " n=" << n);
                Aligned src, dst;
                // Source bytes are 1 to 32 and never equal the 0xEE marker, so a byte copied by
                // mistake is always visible.
                for (size_t i = 0; i < 32; ++i) {
                    src.bytes[i] = KV_BYTE(i + 1);
                    dst.bytes[i] = 0xEE;
                }
                EXPECT_EQ(KVSYS_memcpy32(dst.bytes + da, src.bytes + sa, n), dst.bytes + da);
                for (size_t i = 0; i < 32; ++i) {
                    // With da = 1, sa = 2 and n = 3, destination bytes 1 to 3 must hold 3, 4 and
                    // 5, and the rest stay 0xEE.
                    KV_BYTE expect = i >= da && i < da + n ? src.bytes[sa + i - da] : 0xEE;
                    ASSERT_EQ(dst.bytes[i], expect) << "byte " << i;
                }
            }
        }
    }
}

TEST(SysMemory, MoveOverlappingBothWays)
{
    // Every dst/src offset pair inside one arena, so the regions overlap in every way.
    for (size_t d = 0; d < 12; ++d) {
        for (size_t s = 0; s < 12; ++s) {
            for (size_t n = 0; n <= 9; ++n) {
                SCOPED_TRACE(testing::Message() << "dst+" << d << " src+" << s << " n=" << n);
                Aligned arena;
                std::vector<KV_BYTE> expect = Arena();
                memcpy(arena.bytes, expect.data(), 32);
                // The standard memmove on a copy supplies the expected bytes. With d = 2, s = 0
                // and n = 4 it gives A0 A1 A2 A3, while a plain forward byte loop would reread its
                // own output and give A0 A1 A0 A1. The highest byte touched is 19, well inside the
                // 32.
                memmove(expect.data() + d, expect.data() + s, n);
                EXPECT_EQ(KVSYS_memmove32(arena.bytes + d, arena.bytes + s, n), arena.bytes + d);
                ASSERT_EQ(std::vector<KV_BYTE>(arena.bytes, arena.bytes + 32), expect);
            }
        }
    }
}

TEST(SysMemory, SetHeadWordsAndTail)
{
    for (size_t da = 0; da < 4; ++da) {
        for (size_t n = 0; n <= 9; ++n) {
            SCOPED_TRACE(testing::Message() << "dst+" << da << " n=" << n);
            Aligned dst;
            memset(dst.bytes, 0xEE, 32);
            // A pattern of unequal bytes shows which bytes are written as whole words.
            EXPECT_EQ(KVSYS_memset32(dst.bytes + da, 0x44332211u, n), dst.bytes + da);
            // The head is the bytes before the next 4-byte boundary, at most n. For da = 1 and n =
            // 9 the head is 3, one word follows and two bytes remain, so the memory reads 11 11
            // 11, 11 22 33 44, 11 11.
            size_t head = std::min(n, 4 - da);
            size_t words = (n - head) / 4;
            for (size_t i = 0; i < 32; ++i) {
                KV_BYTE expect = 0xEE;
                if (i >= da && i < da + n) {
                    size_t k = i - da;
                    bool inWord = k >= head && k < head + 4 * words;
                    // Inside a word the pattern appears lowest byte first, as on a little-endian
                    // machine. Head and tail bytes get only the low byte, 0x11.
                    expect = inWord ? KV_BYTE(0x11 * ((k - head) % 4 + 1)) : 0x11;
                }
                ASSERT_EQ(dst.bytes[i], expect) << "byte " << i;
            }
            memset(dst.bytes, 0xEE, 32);
            // Only the low byte of the value is used, so 0x1A5 fills with 0xA5.
            KVSYS_memset8(dst.bytes + da, 0x1A5, n);
            for (size_t i = 0; i < 32; ++i)
                ASSERT_EQ(dst.bytes[i], i >= da && i < da + n ? 0xA5 : 0xEE) << "byte " << i;
        }
    }
}

TEST(SysMemory, CompareTakesBytesSigned)
{
    // The result is the difference of the first unequal bytes taken as signed: 0x80 is -128, and
    // -128 - 1 = -129. The standard memcmp compares unsigned and would order the first two cases
    // the other way round.
    struct Case
    {
        const char* name;
        std::vector<KV_BYTE> a, b;
        size_t n;
        int expect;
    } cases[] = {
        {"0x80 before 0x01", {0x80}, {0x01}, 1, -128 - 1},
        {"0xFF before 0x00", {0xFF}, {0x00}, 1, -1},
        {"ascii order", {'a', 'b'}, {'a', 'c'}, 2, -1},
        {"equal", {1, 2, 3}, {1, 2, 3}, 3, 0},
        {"n zero", {1}, {2}, 0, 0},
        {"difference past n ignored", {1, 2}, {1, 3}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KVSYS_memcmp32(c.a.data(), c.b.data(), c.n), c.expect);
    }
    for (size_t a = 0; a < 4; ++a) {
        Aligned x, y;
        memset(x.bytes, 7, 32);
        memset(y.bytes, 7, 32);
        for (size_t n = 1; n <= 9; ++n) {
            // The single difference sits in the last byte compared, so stopping one byte early
            // would give 0 instead of 7 - 9 = -2.
            y.bytes[a + n - 1] = 9;
            EXPECT_EQ(KVSYS_memcmp32(x.bytes + a, y.bytes + a, n), -2) << a << "/" << n;
            // Restored so that the next length again has just one difference, at its end.
            y.bytes[a + n - 1] = 7;
        }
    }
}
