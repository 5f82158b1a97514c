/*
 * Google Test cases for the code page layer: table headers, charset and name lookups, the
 * buffer-level encode and decode functions, the code page objects, and string conversions through
 * character maps. The early tests compare results with rows of hand-written expectations; the
 * later sweeps compare the converters with slow reference converters defined here, which read the
 * tables one character at a time through a page object. The buffer functions take their counts by
 * pointer: input length and output capacity go in, units consumed and produced come out, so the
 * counts must be reloaded before a new call. Page objects obtained from Create or CreateCodePage
 * are handed back with Release.
 */
#include "kv_basic_bstring.h"
#include "kv_basic_charmap.h"
#include "kv_basic_wstring.h"
#include "kv_codepage.h"
#include "kv_codepage_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Copies by length instead of up to the first zero, so a converted string with an embedded zero is
// compared in full.
std::string B(const CKV_ByteString& s)
{
    return std::string(s.GetCStr(), size_t(s.GetLength()));
}

std::wstring W(const CKV_WideString& s)
{
    return std::wstring(s.GetCStr(), size_t(s.GetLength()));
}

// The output keeps a space after the last byte, so expected literals end in one too, as in "C3 A9
// ". The loop variable is unsigned because a signed 0xC3 would be widened to a negative int and
// not print as two digits.
std::string Hex(const std::string& bytes)
{
    std::string out;
    // Two digits, a space and the terminating zero.
    char buf[4];
    for (unsigned char c : bytes) {
        snprintf(buf, sizeof(buf), "%02X ", c);
        out += buf;
    }
    return out;
}

// The path is derived from where this source file was when compiled. A relative __FILE__ therefore
// makes it relative to the working directory of the test run, and the cut relies on forward
// slashes.
std::string ReferenceDir()
{
    std::string file = __FILE__;
    return file.substr(0, file.rfind('/')) + "/../../tools/codepages/reference/";
}

} // namespace

TEST(CodePage, HeadersAreThePublishedOnes)
{
    struct Row
    {
        // The rows must stand in the same order as g_KVCodePageMgr, because the loop pairs both
        // arrays by index.
        KV_WORD cp;
        int maxBytes, type, lead;
        // Highest code and highest character with an entry, in decimal. For 932, 64587 is 0xFC4B,
        // the code that CodePageObjects finds mapped while 0xFC4C is not.
        KV_DWORD maxCode, maxUnicode;
    };
    const Row rows[] = {
        {874, 1, 1, 0, 251, 8364},    {932, 2, 2, 1, 64587, 65509}, {936, 2, 2, 1, 65103, 65509},
        {949, 2, 2, 1, 65022, 65510}, {950, 2, 2, 1, 63998, 65509}, {1250, 1, 1, 0, 255, 8482},
        {1251, 1, 1, 0, 255, 8482},   {1252, 1, 1, 0, 255, 8482},   {1253, 1, 1, 0, 254, 8482},
        {1254, 1, 1, 0, 255, 8482},   {1255, 1, 1, 0, 254, 8482},   {1256, 1, 1, 0, 255, 8482},
        {1257, 1, 1, 0, 255, 8482},   {1258, 1, 1, 0, 255, 8482},
    };
    // An ASSERT, since the loop below indexes both arrays with one counter and must not run with
    // different lengths.
    ASSERT_EQ(KV_COUNTOF(rows), KV_COUNTOF(g_KVCodePageMgr));
    for (size_t i = 0; i < KV_COUNTOF(rows); i++) {
        const Row& r = rows[i];
        const KV_CODEPAGE_HEADER* h = g_KVCodePageMgr[i].pHeader;
        SCOPED_TRACE(r.cp);
        EXPECT_EQ(h->wCodePage, r.cp); // the records are sorted by code page
        EXPECT_EQ(h->uMinBytesPerChar, 1);
        EXPECT_EQ(h->uMaxBytesPerChar, r.maxBytes);
        EXPECT_EQ(h->dwCodeSystemType, KV_DWORD(r.type));
        EXPECT_EQ(h->dwHasLeadByte, KV_DWORD(r.lead));
        EXPECT_EQ(h->dwMinCharcode, 0u);
        EXPECT_EQ(h->dwMaxCharcode, r.maxCode);
        // 63 is "?", the replacement that the conversion tests expect for input without a mapping.
        EXPECT_EQ(h->dwDefCharcode, 63u);
        EXPECT_EQ(h->dwMinUnicode, 0u);
        EXPECT_EQ(h->dwMaxUnicode, r.maxUnicode);
        EXPECT_EQ(h->dwDefUnicode, 63u);
        // Compares addresses: the lookup has to return the record inside the table itself, not a
        // copy of it.
        EXPECT_EQ(KV_GetCodePage(r.cp), &g_KVCodePageMgr[i]);

        // The page object must report the same values as the header it was created from.
        IKV_CodePage* page = IKV_CodePage::Create(r.cp);
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->GetCodePageNumber(), r.cp);
        EXPECT_EQ(page->GetCodeSystemType(), KV_DWORD(r.type));
        EXPECT_EQ(page->HasLeadByte(), r.lead != 0);
        EXPECT_EQ(page->GetMinBytesPerChar(), 1);
        EXPECT_EQ(page->GetMaxBytesPerChar(), r.maxBytes);
        EXPECT_EQ(page->GetMinCharcode(), 0u);
        EXPECT_EQ(page->GetMaxCharcode(), r.maxCode);
        EXPECT_EQ(page->GetDefCharcode(), 63u);
        EXPECT_EQ(page->GetMinUnicode(), 0u);
        EXPECT_EQ(page->GetMaxUnicode(), r.maxUnicode);
        EXPECT_EQ(page->GetDefUnicode(), 63u);
        page->Release();
    }
    // 1200, 1201 and 65001 can be converted by the buffer functions but have no record here. The
    // last value would be found as 1252 if the argument were cut to 16 bits.
    for (KV_DWORD absent : {0u, 437u, 1200u, 1201u, 1361u, 65001u, 0x10000u + 1252u})
        EXPECT_EQ(KV_GetCodePage(absent), nullptr) << absent;
}

// Code page 0 selects the default map, which is recognised by its null m_GetCodePage. The
// table-based maps share the two conversion functions and differ in the code page they report,
// which is how one pair of functions can serve them.
TEST(CodePage, MapperPerCodePage)
{
    EXPECT_EQ(CKV_CharMap::GetDefaultMapper(0), &g_DefaultMapper);
    EXPECT_EQ(CKV_CharMap::GetDefaultMapper(0)->m_GetCodePage, nullptr);
    // Holds distinct map pointers, so two code pages that shared one map would leave fewer than 14
    // entries.
    std::set<CKV_CharMap*> seen;
    for (const KV_CODEPAGE& record : g_KVCodePageMgr) {
        KV_WORD cp = record.pHeader->wCodePage;
        CKV_CharMap* map = CKV_CharMap::GetDefaultMapper(cp);
        ASSERT_NE(map, nullptr) << cp;
        ASSERT_NE(map->m_GetCodePage, nullptr) << cp;
        EXPECT_EQ(map->m_GetCodePage(), cp);
        EXPECT_EQ(map->m_GetWideString, _CRTMap_GetWideString);
        EXPECT_EQ(map->m_GetByteString, _CRTMap_GetByteString);
        seen.insert(map);
    }
    EXPECT_EQ(seen.size(), 14u);
    EXPECT_NE(CKV_CharMap::GetDefaultMapper(1252), CKV_CharMap::GetDefaultMapper(1254));
    EXPECT_EQ(CKV_CharMap::GetDefaultMapper(1252), &g_DefaultCP1252Mapper);
    // -1 and 1252 + 65536 check that the argument is compared at full width: cut to 16 bits, the
    // second would become 1252.
    for (KV_INT32 absent : {65001, 1200, 437, 1, -1, 1252 + 65536})
        EXPECT_EQ(CKV_CharMap::GetDefaultMapper(absent), nullptr) << absent;
}

// Passing a null map selects the default conversion, whose result depends on LC_CTYPE instead of
// on a code page table.
TEST(CodePage, DefaultMapFollowsTheLocale)
{
    // With a null locale setlocale just queries. The name is copied into a string because a later
    // setlocale call may overwrite the buffer it returned.
    std::string saved = setlocale(LC_CTYPE, nullptr);
    // The test needs this locale to be installed. A failed setlocale changes nothing, so leaving
    // the test here needs no restore.
    ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    CKV_ByteString bytes;
    bytes.ConvertFrom(CKV_WideString(L"\u00e9"), nullptr);
    EXPECT_EQ(Hex(B(bytes)), "C3 A9 ");
    CKV_WideString back;
    back.ConvertFrom(bytes, nullptr);
    EXPECT_EQ(W(back), L"\u00e9");

    setlocale(LC_CTYPE, "C");
    bytes.ConvertFrom(CKV_WideString(L"\u00e9"), nullptr);
    // In the "C" locale the character has no encoding and the result is an empty string, whereas
    // the table-based maps replace such a character with "?".
    EXPECT_EQ(B(bytes), "");
    // The locale belongs to the whole process, so it is put back for the tests that run
    // afterwards.
    setlocale(LC_CTYPE, saved.c_str());
}

// Encoding and decoding through the buffer-level functions: the edge cases of the contract,
// the stop flag and the capacities, one row each.
TEST(CodePage, BufferConversions)
{
    enum Op
    {
        Encode,
        Decode
    };
    struct Case
    {
        const char* name;
        Op op;
        KV_DWORD cp;
        std::wstring chars; // encode input, or decode's expected output
        std::string bytes;  // decode input, or encode's expected output
        KV_INT32 capacity;  // -1: no output buffer, only counting
        // True ends the conversion at the first input without a mapping, with result 0 and that
        // input not counted as consumed. False writes the default character and goes on.
        bool stop;
        // result is 1 for a normal end, including a full output, 0 for a stop at bad input and -1
        // for refused arguments. consumed and produced are the values left in the two counts.
        KV_INT32 result, consumed, produced;
    };
    // Example for a full output: 932 with capacity 4 writes "a" and 82 A0, which makes 3 bytes.
    // The next character needs 2, so it is left alone and the call gives 1 with 2 characters
    // consumed and 3 bytes produced. Some byte literals are split, as in "\xD2\xBB" "a", because a
    // hex escape takes in the hex digits that follow and would swallow the "a".
    const Case cases[] = {
        {"1252 euro", Encode, 1252, L"\u20ac", "\x80", 8, false, 1, 1, 1},
        {"1252 unmappable -> ?", Encode, 1252, L"a\u4e00b", "a?b", 8, false, 1, 3, 3},
        {"1252 unmappable stops", Encode, 1252, L"a\u4e00b", "a", 8, true, 0, 1, 1},
        {"1252 above U+FFFF is unmappable", Encode, 1252, L"\U00010041", "?", 8, false, 1, 1, 1},
        {"1252 above U+FFFF stops", Encode, 1252, L"x\U00010041", "x", 8, true, 0, 1, 1},
        {"1252 negative character", Encode, 1252, std::wstring(1, wchar_t(-1)), "?", 8, false, 1, 1, 1},
        {"1252 surrogate", Encode, 1252, L"\xd800", "?", 8, false, 1, 1, 1},
        {"1252 counting only", Encode, 1252, L"caf\u00e9", "", -1, false, 1, 4, 4},
        {"1252 capacity", Encode, 1252, L"abcdef", "abc", 3, false, 1, 3, 3},
        {"1252 capacity 0", Encode, 1252, L"abc", "", 0, false, 1, 0, 0},
        {"936 high byte first", Encode, 936, L"\u4e00", "\xD2\xBB", 8, false, 1, 1, 2},
        {"936 euro", Encode, 936, L"\u20ac", "\x80", 8, false, 1, 1, 1},
        {"932 output full inside a double-byte code", Encode, 932, L"a\u3042\u3044", "a\x82\xA0", 4, false, 1,
         2, 3},
        {"932 capacity 1 and a double-byte code", Encode, 932, L"\u3042", "", 1, false, 1, 0, 0},
        {"932 counting double-byte", Encode, 932, L"\u3042a\u3044", "", -1, false, 1, 3, 5},
        {"936 nothing written past the last single byte", Encode, 936, L"abc", "abc", 8, false, 1, 3, 3},
        {"932 nothing written past a single byte after a pair", Encode, 932, L"\u3042a",
         "\x82\xA0"
         "a",
         8, false, 1, 2, 3},
        {"932 duplicate goes to the IBM row", Encode, 932, L"\u2170", "\xFA\x40", 8, false, 1, 1, 2},
        {"932 best fit is not used", Encode, 932, L"\u00a2", "?", 8, false, 1, 1, 1},
        {"unsupported code page", Encode, 437, L"a", "", 8, false, -1, 0, 0},
        {"empty input", Encode, 437, L"", "", 8, false, 1, 0, 0},
        {"65001 four-byte sequence", Encode, 65001, L"a\U0001F600", "a\xF0\x9F\x98\x80", 8, false, 1, 2, 5},
        {"65001 stops before a sequence that does not fit", Encode, 65001, L"a\U0001F600", "a", 4, false, 1,
         1, 1},
        {"65001 beyond Unicode -> U+FFFD", Encode, 65001, std::wstring(1, wchar_t(0x110000)), "\xEF\xBF\xBD",
         8, false, 1, 1, 3},
        {"65001 beyond Unicode stops", Encode, 65001, std::wstring(1, wchar_t(0x110000)), "", 8, true, 0, 0,
         0},
        {"1200 surrogate pair", Encode, 1200, L"A\U0001F600", std::string("A\0\x3D\xD8\x00\xDE", 6), 8, false,
         1, 2, 6},
        {"1201 big-endian", Encode, 1201, L"A\u20ac", std::string("\0A\x20\xAC", 4), 8, false, 1, 2, 4},
        {"1200 pair does not fit", Encode, 1200, L"\U0001F600", "", 3, false, 1, 0, 0},

        {"1252 decode", Decode, 1252, L"\u20ac\u00e9", "\x80\xE9", 8, false, 1, 2, 2},
        {"1252 undefined byte -> ?", Decode, 1252, L"a?", "a\x81", 8, false, 1, 2, 2},
        {"1252 undefined byte stops", Decode, 1252, L"a", "a\x81", 8, true, 0, 1, 1},
        {"1252 character capacity", Decode, 1252, L"ab", "abcd", 2, false, 1, 2, 2},
        {"1252 counting only", Decode, 1252, L"", "abcd", -1, false, 1, 4, 4},
        {"936 pair", Decode, 936, L"\u4e00a",
         "\xD2\xBB"
         "a",
         8, false, 1, 3, 2},
        {"936 lead byte at the end waits", Decode, 936, L"a", "a\xD2", 8, false, 1, 1, 1},
        {"936 lead byte alone", Decode, 936, L"", "\xD2", 8, true, 1, 0, 0},
        {"932 pair without mapping -> ?", Decode, 932, L"?a",
         "\x85\x40"
         "a",
         8, false, 1, 3, 2},
        {"932 pair without mapping stops", Decode, 932, L"a", "a\x85\x40", 8, true, 0, 1, 1},
        {"932 trail byte outside the ranges", Decode, 932, L"?", "\x81\x20", 8, false, 1, 2, 1},
        {"932 capacity before a pair", Decode, 932, L"a", "a\x82\xA0", 1, false, 1, 1, 1},
        {"932 user-defined row", Decode, 932, L"?", "\xF0\x40", 8, false, 1, 2, 1},
        {"950 user-defined C6A1", Decode, 950, L"?", "\xC6\xA1", 8, false, 1, 2, 1},
        {"unsupported code page", Decode, 20127, L"", "a", 8, false, -1, 0, 0},
        {"65001 stray continuation stops", Decode, 65001, L"A",
         "A\x80"
         "B",
         8, false, 0, 1, 1},
        {"65001 FE stops", Decode, 65001, L"A", "A\xFE", 8, false, 0, 1, 1},
        {"65001 incomplete tail not counted", Decode, 65001, L"A\u00e9", "A\xC3\xA9\xE2\x82", 8, false, 1, 3,
         2},
        {"65001 four bytes", Decode, 65001, L"\U0001F600", "\xF0\x9F\x98\x80", 8, false, 1, 4, 1},
        {"65001 six bytes", Decode, 65001, std::wstring(1, wchar_t(0x7FFFFFFF)), "\xFD\xBF\xBF\xBF\xBF\xBF",
         8, false, 1, 6, 1},
        {"65001 interrupted sequence dropped", Decode, 65001, L"a",
         "\xC3"
         "a",
         8, false, 1, 2, 1},
        {"65001 overlong zero", Decode, 65001, L"\ufffd", "\xC0\x80", 8, false, 1, 2, 1},
        {"65001 capacity", Decode, 65001, L"\u00e9", "\xC3\xA9\xC3\xA9", 1, false, 1, 2, 1},
        {"1200 pair", Decode, 1200, L"A\U0001F600", std::string("A\0\x3D\xD8\x00\xDE", 6), 8, false, 1, 6, 2},
        {"1201 lone surrogate passes", Decode, 1201,
         L"\xdc00"
         L"A",
         std::string("\xDC\0\0A", 4), 8, false, 1, 4, 2},
        {"1200 odd byte waits", Decode, 1200, L"A", std::string("A\0B", 3), 8, false, 1, 2, 1},
        {"1200 high surrogate at the end waits", Decode, 1200, L"", std::string("\x3D\xD8", 2), 8, false, 1,
         0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.op == Encode) {
            KV_INT32 count = KV_INT32(c.chars.size()), bytes = c.capacity;
            // KV_MAX turns the counting capacity -1 into 0, and the additional slot is a guard
            // behind the permitted output. The "#" fill makes a stray write visible in the check
            // below.
            std::vector<char> out(size_t(KV_MAX(c.capacity, 0)) + 1, '#');
            // The null pointer is what asks for counting; the capacity of -1 merely marks such
            // rows in this table.
            char* buf = c.capacity < 0 ? nullptr : out.data();
            EXPECT_EQ(KV_EncodeString(c.cp, c.chars.data(), &count, buf, &bytes, c.stop), c.result);
            EXPECT_EQ(count, c.consumed);
            EXPECT_EQ(bytes, c.produced);
            // Counting rows have no output to compare, so their expected text is not looked at;
            // the counts above are their whole check.
            if (buf) {
                EXPECT_EQ(Hex(std::string(buf, size_t(KV_MAX(bytes, 0)))), Hex(c.bytes));
                // Nothing written past the bytes produced, nor past the capacity.
                EXPECT_EQ(std::string(out.begin() + KV_MAX(bytes, 0), out.end()),
                          std::string(out.size() - size_t(KV_MAX(bytes, 0)), '#'));
            }
        } else {
            // The roles are swapped here: bytes is the input length and count the capacity in
            // characters.
            KV_INT32 bytes = KV_INT32(c.bytes.size()), count = c.capacity;
            std::vector<wchar_t> out(size_t(KV_MAX(c.capacity, 0)) + 1, L'#');
            wchar_t* buf = c.capacity < 0 ? nullptr : out.data();
            EXPECT_EQ(KV_DecodeString(c.cp, c.bytes.data(), &bytes, buf, &count, c.stop), c.result);
            EXPECT_EQ(bytes, c.consumed);
            EXPECT_EQ(count, c.produced);
            if (buf) {
                // The characters are compared as whole wchar_t values, so one above U+FFFF counts
                // as a single unit, as the produced counts of the 65001 rows also assume.
                EXPECT_EQ(std::wstring(buf, size_t(KV_MAX(count, 0))), c.chars);
                EXPECT_EQ(std::wstring(out.begin() + KV_MAX(count, 0), out.end()),
                          std::wstring(out.size() - size_t(KV_MAX(count, 0)), L'#'));
            }
        }
    }
}

TEST(CodePage, BufferConversionsRefuseBadArguments)
{
    // These two variables are shared by the calls below and rewritten by them, which is why they
    // are reloaded between groups.
    KV_INT32 in = 3, out = 8;
    char bytes[8];
    wchar_t chars[8];
    EXPECT_EQ(KV_EncodeString(1252, L"abc", nullptr, bytes, &out, false), -1);
    EXPECT_EQ(KV_EncodeString(1252, L"abc", &in, bytes, nullptr, false), -1);
    EXPECT_EQ(KV_DecodeString(1252, "abc", nullptr, chars, &out, false), -1);
    EXPECT_EQ(KV_DecodeString(1252, "abc", &in, chars, nullptr, false), -1);
    EXPECT_EQ(KV_UTF8Encode(L"abc", nullptr, bytes, &out), -1);
    // Relies on the refused calls above having left in positive: with a count of 0 a null input
    // would be an empty conversion and give 1, not -1.
    EXPECT_EQ(KV_EncodeString(1252, nullptr, &in, bytes, &out, false), -1);
    // A refused null input still clears the input count, so a caller that ignores the result does
    // not take characters as consumed.
    EXPECT_EQ(in, 0);
    in = 3, out = 8;
    EXPECT_EQ(KV_DecodeString(932, nullptr, &in, chars, &out, false), -1);
    in = -5, out = 8;
    // A negative input count is treated as empty input. The result is 1 and both counts become 0,
    // so the 8 that was passed as capacity does not survive as a produced count.
    EXPECT_EQ(KV_DecodeString(932, "abc", &in, chars, &out, false), 1);
    EXPECT_EQ(in, 0);
    EXPECT_EQ(out, 0);
    in = 3, out = -4; // a negative capacity holds nothing
    // The buffer is not null, so this is not a counting call even though the capacity is negative.
    // It behaves like capacity 0: nothing is consumed and the result is still 1.
    EXPECT_EQ(KV_EncodeString(1252, L"abc", &in, bytes, &out, false), 1);
    EXPECT_EQ(in, 0);
    EXPECT_EQ(out, 0);
}

TEST(CodePage, UTF8EncodeCountsEveryForm)
{
    // Four wchar_t units: U+1F600 is a single one, because this code relies on a 32-bit wchar_t.
    // The characters need 1, 2, 3 and 4 bytes in UTF-8.
    const wchar_t text[] = L"A\u00e9\u20ac\U0001F600";
    KV_INT32 count = 4, bytes = 0;
    // With a null buffer the 0 in bytes is not taken as a capacity; the full length of 10 comes
    // back.
    EXPECT_EQ(KV_UTF8Encode(text, &count, nullptr, &bytes), 1);
    EXPECT_EQ(bytes, 1 + 2 + 3 + 4);
    char buf[16];
    count = 4, bytes = sizeof(buf);
    EXPECT_EQ(KV_UTF8Encode(text, &count, buf, &bytes), 1);
    EXPECT_EQ(Hex(std::string(buf, size_t(bytes))), "41 C3 A9 E2 82 AC F0 9F 98 80 ");
    // The first three characters take 1 + 2 + 3 = 6 bytes. The fourth needs 4 and just 3 remain,
    // so it is left out whole instead of being cut.
    count = 4, bytes = 9; // the last character no longer fits
    EXPECT_EQ(KV_UTF8Encode(text, &count, buf, &bytes), 1);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(bytes, 6);
}

TEST(CodePage, IsUTF8Data)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        bool valid;
        // Offset just behind the last complete multi-byte sequence. ASCII bytes do not move it: 41
        // C3 A9 42 gives 3 and "abc" gives 0.
        KV_INT32 length;
    };
    // A sequence cut off by the end of the data is still valid, since more bytes may follow, but
    // it is not included in the length: C3 A9 F0 9F 98 gives true with 2. A wrong byte makes the
    // data invalid and the length still tells how far the complete sequences reached.
    const Case cases[] = {
        {"complete sequence then ASCII", "\x41\xC3\xA9\x42", true, 3},
        {"sequence cut at the end", "\x41\xC3", true, 0},
        {"missing continuation", "\xC3\x41", false, 0},
        {"stray continuation", "\xC3\xA9\x80", false, 2},
        {"FE", "\xFE", false, 0},
        {"FF after a sequence", "\xE2\x82\xAC\xFF", false, 3},
        {"ASCII only", "abc", true, 0},
        {"six-byte form", "\xFD\xBF\xBF\xBF\xBF\xBF", true, 6},
        {"four bytes cut", "\xC3\xA9\xF0\x9F\x98", true, 2},
    };
    for (const Case& c : cases) {
        KV_INT32 length = KV_INT32(c.bytes.size());
        // length goes in as the number of bytes and comes back as the offset described for the
        // expected value, so it is set again for each row.
        EXPECT_EQ(KV_IsUTF8Data(reinterpret_cast<const KV_BYTE*>(c.bytes.data()), &length), c.valid)
            << c.name;
        EXPECT_EQ(length, c.length) << c.name;
    }
    KV_INT32 length = 0;
    // Null data is accepted with a length of 0 and refused with a positive one. A null length
    // pointer is refused as well.
    EXPECT_TRUE(KV_IsUTF8Data(nullptr, &length));
    length = 4;
    EXPECT_FALSE(KV_IsUTF8Data(nullptr, &length));
    EXPECT_FALSE(KV_IsUTF8Data(reinterpret_cast<const KV_BYTE*>("a"), nullptr));
}

// Checks single lookups for 932 in both directions, where 0xFEFF is the page object's answer for a
// code without a character.
TEST(CodePage, CodePageObjects)
{
    IKV_CodePageMgr* mgr = IKV_CodePageMgr::Create();
    ASSERT_NE(mgr, nullptr);
    EXPECT_EQ(mgr->GetDefaultCodePage(), 1252u);
    EXPECT_TRUE(mgr->IsValidCodePage(932));
    // The manager knows the code pages that have tables. 65001 is converted by the buffer
    // functions without one, so it is not valid here.
    EXPECT_FALSE(mgr->IsValidCodePage(65001));
    EXPECT_EQ(mgr->CreateCodePage(437), nullptr);
    IKV_CodePage* page = mgr->CreateCodePage(932);
    ASSERT_NE(page, nullptr);

    EXPECT_TRUE(page->IsLeadByte(0x81));
    EXPECT_TRUE(page->IsLeadByte(0xF0)); // a user-defined row is still a lead byte
    EXPECT_FALSE(page->IsLeadByte(0x41));
    // In 932 0xA1 is above 0x7F and yet a complete character, U+FF61, so the high bit alone does
    // not mark a lead byte.
    EXPECT_FALSE(page->IsLeadByte(0xA1));
    struct Lookup
    {
        KV_DWORD code, unicode;
    };
    // 0xFA40 and 0xEEEF both decode to U+2170, so decoding cannot always be reversed. 0x4142 has a
    // high byte that is no lead byte, and the lookup gives the character of that high byte, 0x41.
    // 0x81 alone is a lead byte without a trail byte, and 0x10000 must not be cut to code 0; both
    // give 0xFEFF.
    const Lookup decodes[] = {
        {0x81, 0xFEFF},   {0x41, 0x41},     {0xA1, 0xFF61},    {0x82A0, 0x3042}, {0xFA40, 0x2170},
        {0xEEEF, 0x2170}, {0x8140, 0x3000}, {0x8120, 0xFEFF},  {0xF040, 0xFEFF}, {0xFC4B, 0x9ED1},
        {0xFC4C, 0xFEFF}, {0x4142, 0x41},   {0x10000, 0xFEFF}, {0x80, 0xFEFF},
    };
    for (const Lookup& l : decodes) {
        EXPECT_EQ(page->GetUnicode(l.code), l.unicode) << std::hex << l.code;
        // The validity query has to agree with the lookup: a code is valid exactly when it does
        // not give 0xFEFF.
        EXPECT_EQ(page->IsValidCharcode(l.code), l.unicode != 0xFEFF) << std::hex << l.code;
    }
    // The struct is reused with its fields in opposite roles: here code holds the character and
    // unicode the expected code. U+2170 goes to 0xFA40, not to its other code 0xEEEF.
    const Lookup encodes[] = {{0x3042, 0x82A0}, {0x2170, 0xFA40}, {0x41, 0x41}, {0xFF61, 0xA1}};
    for (const Lookup& l : encodes) {
        EXPECT_EQ(page->GetCharcode(l.code), l.unicode) << std::hex << l.code;
        EXPECT_TRUE(page->IsValidUnicode(l.code)) << std::hex << l.code;
    }
    // Without a code: 0xFEFF inside a range, 0xFFFF outside every range; never valid.
    for (KV_DWORD unicode : {0x00A2u, 0xE000u, 0xD800u, 0xFFFFu, 0x1F600u}) {
        KV_DWORD code = page->GetCharcode(unicode);
        EXPECT_TRUE(code == 0xFEFF || code == 0xFFFF) << std::hex << unicode;
        EXPECT_FALSE(page->IsValidUnicode(unicode)) << std::hex << unicode;
    }
    // Above the highest character of the table the answer is 0xFFFF. Cut to 16 bits, the argument
    // would have become 0xF600 and been looked up as another character.
    EXPECT_EQ(page->GetCharcode(0x1F600), 0xFFFFu);
    page->Release();
    mgr->Release();
}

TEST(CodePage, CharsetTables)
{
    // Charsets and code pages pair off one to one, which lets the same row be checked in both
    // directions. Several of the code pages, such as 437 and 1361, have no conversion table here;
    // the pairing does not depend on one.
    const KV_CHARSET_CODEPAGE pairs[] = {
        {0, 1252},   {1, 0},      {2, 42},     {77, 10000}, {78, 10001}, {79, 10003}, {80, 10008},
        {81, 10002}, {83, 10005}, {84, 10004}, {85, 10006}, {86, 10081}, {87, 10021}, {88, 10029},
        {89, 10007}, {128, 932},  {129, 949},  {130, 1361}, {134, 936},  {136, 950},  {161, 1253},
        {162, 1254}, {163, 1258}, {177, 1255}, {178, 1256}, {186, 1257}, {204, 1251}, {222, 874},
        {238, 1250}, {254, 437},  {255, 850},
    };
    // Sets of {charset, code page}, so that the two tables, which hold the same pairs in different
    // orders, can be compared by content.
    std::set<std::pair<int, int>> bySet, byCharset, byCodePage;
    for (const KV_CHARSET_CODEPAGE& p : pairs) {
        EXPECT_EQ(KV_GetCodePageFromCharset(p.wCharset), p.wCodePage) << p.wCharset;
        EXPECT_EQ(KV_GetCharsetFromCodePage(p.wCodePage), p.wCharset) << p.wCodePage;
        bySet.insert({p.wCharset, p.wCodePage});
    }
    // 31 is the number of rows in pairs. Both tables are read to that index, so the number has to
    // change together with them.
    for (size_t i = 0; i < 31; i++) {
        byCharset.insert({g_KVCharset2CodePageTable[i].wCharset, g_KVCharset2CodePageTable[i].wCodePage});
        byCodePage.insert({g_KVCodepage2CharsetTable[i].wCharset, g_KVCodepage2CharsetTable[i].wCodePage});
        if (i > 0) {
            // Strictly ascending, each table by its own key: that rules out duplicate keys as well
            // as wrong order.
            EXPECT_LT(g_KVCharset2CodePageTable[i - 1].wCharset, g_KVCharset2CodePageTable[i].wCharset);
            EXPECT_LT(g_KVCodepage2CharsetTable[i - 1].wCodePage, g_KVCodepage2CharsetTable[i].wCodePage);
        }
    }
    EXPECT_EQ(byCharset, bySet);
    EXPECT_EQ(byCodePage, bySet);
    // 0xFFFF stands for "not found". 0 could not, because it is the real answer for charset 1.
    for (KV_DWORD absent : {3u, 76u, 256u, 1000u})
        EXPECT_EQ(KV_GetCodePageFromCharset(absent), 0xFFFF) << absent;
    for (KV_DWORD absent : {65001u, 1200u, 20127u, 1u})
        EXPECT_EQ(KV_GetCharsetFromCodePage(absent), 0xFFFF) << absent;
}

namespace {

// Reads lines of a name and a code page number separated by white space, skipping empty lines and
// those that start with "#". The names come back in file order, and one code page may appear under
// several names.
std::vector<std::pair<std::string, KV_WORD>> CharsetNames()
{
    std::vector<std::pair<std::string, KV_WORD>> names;
    // A file that cannot be opened yields an empty list without an error here; CharsetNameTable
    // asserts that the list is not empty.
    std::ifstream in(ReferenceDir() + "charset_names.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string name;
        unsigned cp = 0;
        fields >> name >> cp;
        names.push_back({name, KV_WORD(cp)});
    }
    return names;
}

// The case-folded name hash, written out independently of the library's.
KV_DWORD FoldedHash(const std::string& name)
{
    // The sum wraps at 32 bits and A to Z count as a to z: "Ab" and "ab" both give 97 * 31 + 98 =
    // 3105. The cast to signed char fixes how bytes from 0x80 up are widened, whether or not plain
    // char is signed.
    KV_DWORD h = 0;
    for (char c : name)
        h = h * 31 + KV_DWORD(KV_INT32(static_cast<signed char>(c >= 'A' && c <= 'Z' ? c + 32 : c)));
    return h;
}

// Changes ASCII letters without toupper, so the result does not depend on the locale.
std::string Upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = char(c - 32);
    return s;
}

} // namespace

TEST(CodePage, CharsetNameTable)
{
    const size_t entries = KV_COUNTOF(g_KVCPHashTable);
    EXPECT_EQ(entries, 255u);
    std::set<KV_WORD> codepages;
    for (size_t i = 0; i < entries; i++) {
        EXPECT_EQ(g_KVCPHashTable[i].wReserved, 0);
        // Strict order by hash leaves a single entry per hash, so a lookup by hash has one
        // possible answer.
        if (i > 0) { // sorted, and one code page per hash
            EXPECT_LT(g_KVCPHashTable[i - 1].dwHash, g_KVCPHashTable[i].dwHash) << i;
        }
        codepages.insert(g_KVCPHashTable[i].wCodePage);
    }
    // There are fewer code pages than the 255 entries because several names may lead to the same
    // one.
    EXPECT_EQ(codepages.size(), 122u);
    for (KV_WORD cp :
         {437,   850,   874,   932,   936,   949,   950,   1140,  1149,  1200,  1201,  1250,  1258,  10000,
          10081, 20127, 20866, 21866, 28591, 28605, 50221, 50225, 51932, 51936, 51949, 52936, 65000, 65001})
        EXPECT_EQ(codepages.count(cp), 1u) << cp;

    // Every entry is the hash of a listed name, and names sharing a hash share the code page.
    auto names = CharsetNames();
    // Without this check a missing list would surface further down as a confusing mismatch between
    // two maps.
    ASSERT_FALSE(names.empty());
    std::map<KV_DWORD, KV_WORD> fromNames;
    for (const auto& n : names) {
        // emplace leaves an existing entry alone and returns it, so for a second name with the
        // same hash the next line compares its code page with that of the first name.
        auto it = fromNames.emplace(FoldedHash(n.first), n.second).first;
        EXPECT_EQ(it->second, n.second) << n.first;
    }
    std::map<KV_DWORD, KV_WORD> fromTable;
    for (const KV_CPHASH& e : g_KVCPHashTable)
        fromTable[e.dwHash] = e.wCodePage;
    // Comparing whole maps works in both directions: it fails for a listed name that the table
    // lacks and for a table hash that no listed name produces.
    EXPECT_EQ(fromTable, fromNames);
}

TEST(CodePage, CodePageFromName)
{
    for (const auto& n : CharsetNames()) {
        const std::string upper = Upper(n.first);
        // Widens byte by byte, which gives the right characters as long as the names are plain
        // ASCII.
        const std::wstring wide(n.first.begin(), n.first.end());
        EXPECT_EQ(KV_GetCodePageFromStringA(n.first.c_str()), n.second) << n.first;
        // Here the length is given explicitly, while the call above leaves it to the default.
        EXPECT_EQ(KV_GetCodePageFromStringA(upper.c_str(), KV_INT32(upper.size())), n.second) << upper;
        EXPECT_EQ(KV_GetCodePageFormStringW(wide.c_str()), n.second) << n.first;
        EXPECT_EQ(KV_GetCodePageFormStringW(std::wstring(upper.begin(), upper.end()).c_str()), n.second)
            << upper;
    }
    struct Case
    {
        const char* name;
        const char* text;
        KV_INT32 length;
        KV_WORD cp;
    };
    // A length of -1 takes the text up to its zero; otherwise just that many characters count, so
    // "utf-8 and more" with 5 is found as "utf-8". A length of 0 finds nothing even though text
    // follows, and spaces are not trimmed.
    const Case cases[] = {
        {"mixed case", "Windows-1252", -1, 1252},
        {"prefix by length", "utf-8 and more", 5, 65001},
        {"empty", "", -1, 0xFFFF},
        {"length 0", "utf-8", 0, 0xFFFF},
        {"unknown", "utf-9", -1, 0xFFFF},
        {"unknown long", "no-such-charset-at-all", -1, 0xFFFF},
        {"with spaces", " utf-8", -1, 0xFFFF},
        {"null", nullptr, -1, 0xFFFF},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KV_GetCodePageFromStringA(c.text, c.length), c.cp) << c.name;
    EXPECT_EQ(KV_GetCodePageFormStringW(nullptr), 0xFFFF);
    EXPECT_EQ(KV_GetCodePageFormStringW(L""), 0xFFFF);
    // Wide names are narrowed to their low bytes first: U+0175 is 0x75, "u".
    EXPECT_EQ(KV_GetCodePageFormStringW(L"\u0175tf-8"), 65001);
}

TEST(CodePage, UTF16Helpers)
{
    // In place: four 16-bit units at the start of a buffer of four 32-bit slots.
    KV_DWORD slots[4] = {};
    // Includes a surrogate pair and 0xFFFF to show that these helpers change the width of units
    // and neither join pairs nor reject values.
    const KV_WORD units[4] = {0x0041, 0xD83D, 0xDE00, 0xFFFF};
    memcpy(slots, units, sizeof(units));
    // The units occupy the first 8 of the 16 bytes. Storing slot 0 covers units 0 and 1, so a
    // front-to-back loop would destroy unit 1 before reading it; the widening has to start from
    // the end.
    KV_UTF16ToWChar(slots, 4);
    EXPECT_EQ(std::vector<KV_DWORD>(slots, slots + 4), (std::vector<KV_DWORD>{0x41, 0xD83D, 0xDE00, 0xFFFF}));
    slots[3] = 0x1F600; // cut to its low 16 bits
    KV_WCharToUTF16(slots, 4);
    KV_WORD narrowed[4];
    // After narrowing, the four units lie packed at the start of the buffer again, so its first 8
    // bytes are the result.
    memcpy(narrowed, slots, sizeof(narrowed));
    EXPECT_EQ(std::vector<KV_WORD>(narrowed, narrowed + 4),
              (std::vector<KV_WORD>{0x41, 0xD83D, 0xDE00, 0xF600}));

    wchar_t wide[4] = {};
    KV_UTF16ToWCharCopy(units, wide, 4);
    // The length is given because the comparison is about four units, not about text that ends at
    // a zero.
    EXPECT_EQ(std::wstring(wide, 4), std::wstring(L"\x41\xD83D\xDE00\xFFFF", 4));
    KV_WORD back[4] = {};
    KV_WCharToUTF16Copy(wide, back, 4);
    EXPECT_EQ(std::vector<KV_WORD>(back, back + 4), std::vector<KV_WORD>(units, units + 4));

    KV_WORD swapped[4];
    KV_SwapByteOrderCopy(units, swapped, 4);
    EXPECT_EQ(std::vector<KV_WORD>(swapped, swapped + 4),
              (std::vector<KV_WORD>{0x4100, 0x3DD8, 0x00DE, 0xFFFF}));
    // Swapping is its own inverse, so a second pass, this time in place, must bring back the
    // original units.
    KV_SwapByteOrder(swapped, 4);
    EXPECT_EQ(std::vector<KV_WORD>(swapped, swapped + 4), std::vector<KV_WORD>(units, units + 4));
    KV_UTF16ToWChar(nullptr, 4); // null buffers and counts <= 0 do nothing
    KV_SwapByteOrder(swapped, -1);
    EXPECT_EQ(swapped[0], 0x0041);
}

// Converts text to bytes and back with the same map. The texts use characters whose code decodes
// to the same character, so the second half can expect the original text.
TEST(CodePage, StringRoundTrips)
{
    struct Case
    {
        const char* name;
        KV_INT32 cp;
        std::wstring text;
        std::string bytes;
    };
    // The Japanese row mixes widths: the half-width characters take one byte each (B6 C0 B6 C5),
    // and U+2170 uses its preferred code FA 40. In the Chinese row the euro sign is the single
    // byte 80 after two-byte codes.
    const Case cases[] = {
        {"1252 Western", 1252, L"Gr\u00fc\u00dfe, caf\u00e9 \u2013 10 \u20ac \u00abok\u00bb",
         "\x47\x72\xFC\xDF\x65\x2C\x20\x63\x61\x66\xE9\x20\x96\x20\x31\x30\x20\x80\x20\xAB\x6F\x6B\xBB"},
        {"932 Japanese", 932,
         L"\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8\u3001\uff76\uff80\uff76\uff85\u3068\u2170\u2460",
         "\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x83\x65\x83\x4C\x83\x58\x83\x67\x81\x41\xB6\xC0\xB6\xC5\x82\xC6"
         "\xFA"
         "\x40\x87\x40"},
        {"936 Chinese", 936, L"\u4e2d\u6587\u6587\u672c\uff0c\u6c49\u5b57\u20ac",
         "\xD6\xD0\xCE\xC4\xCE\xC4\xB1\xBE\xA3\xAC\xBA\xBA\xD7\xD6\x80"},
        {"949 Korean", 949, L"\ud55c\uad6d\uc5b4", "\xC7\xD1\xB1\xB9\xBE\xEE"},
        {"950 Traditional Chinese", 950, L"\u7e41\u9ad4\u4e2d\u6587", "\xC1\x63\xC5\xE9\xA4\xA4\xA4\xE5"},
        {"embedded zero", 1252, std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CKV_CharMap* map = CKV_CharMap::GetDefaultMapper(c.cp);
        ASSERT_NE(map, nullptr);
        CKV_ByteString bytes;
        // The length is passed along so that the "embedded zero" text is not cut at its second
        // character.
        bytes.ConvertFrom(CKV_WideString(c.text.data(), KV_STRSIZE(c.text.size())), map);
        EXPECT_EQ(Hex(B(bytes)), Hex(c.bytes));
        CKV_WideString text;
        text.ConvertFrom(bytes, map);
        EXPECT_EQ(W(text), c.text);
    }
}

// At this level there is no stop flag and no consumed count, so input without a mapping can show
// up only as "?" in the result.
TEST(CodePage, StringConversionsUseTheDefaultCharacter)
{
    struct Case
    {
        const char* name;
        KV_INT32 cp;
        std::wstring text;
        std::string bytes;
    };
    // The emoji is one wchar_t and therefore becomes one "?", not two.
    const Case encodes[] = {
        {"Greek in 1252", 1252, L"a\u03a9b", "a?b"},
        {"emoji in 932", 932, L"\U0001F600x", "?x"},
        {"empty", 936, L"", ""},
    };
    for (const Case& c : encodes) {
        CKV_ByteString bytes;
        bytes.ConvertFrom(CKV_WideString(c.text.data(), KV_STRSIZE(c.text.size())),
                          CKV_CharMap::GetDefaultMapper(c.cp));
        EXPECT_EQ(B(bytes), c.bytes) << c.name;
    }
    // A lead byte at the end becomes "?" here, unlike in KV_DecodeString, which leaves it
    // unconsumed for a later call. A whole string has no later call. A pair without a mapping
    // gives one "?" for its two bytes.
    const Case decodes[] = {
        {"undefined byte in 1253", 1253, L"a?", "a\xFF"},
        {"lead byte at the end", 932, L"A?", "A\x82"},
        {"pair without mapping", 949, L"?", "\xC9\xA1"},
    };
    for (const Case& c : decodes) {
        CKV_WideString text;
        text.ConvertFrom(CKV_ByteString(c.bytes.data(), KV_STRSIZE(c.bytes.size())),
                         CKV_CharMap::GetDefaultMapper(c.cp));
        EXPECT_EQ(W(text), c.text) << c.name;
    }
}

// A full output buffer ends the conversion with 1 before the next input is looked at, whatever
// that input is and whatever the code page: the same contract for every converter.
TEST(CodePage, FullOutputEndsWithOneBeforeWhatFollows)
{
    struct Case
    {
        const char* name;
        KV_DWORD cp;
        std::wstring chars; // encode input; empty for a decode case
        std::string bytes;  // decode input; empty for an encode case
        KV_INT32 capacity, consumed, produced;
    };
    // The input behind the full output is chosen so that looking at it would give 0, as these
    // calls set the stop flag. A result of 1 thus shows that the capacity was tested first.
    const Case cases[] = {
        {"1252 encode, then U+4E00", 1252, L"A\u4e00", "", 1, 1, 1},
        {"936 encode, then Thai", 936, L"A\u0e01", "", 1, 1, 1},
        {"936 encode, capacity 0, then Thai", 936, L"\u0e01", "", 0, 0, 0},
        {"932 encode, full after a pair, then U+00A2", 932, L"\u3042\u00a2", "", 2, 1, 2},
        {"65001 encode, then beyond Unicode", 65001, std::wstring(L"A") + wchar_t(0x110000), "", 1, 1, 1},
        {"1200 encode, then beyond Unicode", 1200, std::wstring(L"A") + wchar_t(0x110000), "", 2, 1, 2},
        {"1252 decode, then 0x81", 1252, L"", "A\x81", 1, 1, 1},
        {"932 decode, then a pair without mapping", 932, L"", "A\x85\x40", 1, 1, 1},
        {"65001 decode, then a stray continuation", 65001, L"", "A\x80", 1, 1, 1},
        {"65001 decode, then FF", 65001, L"", "\xC3\xA9\xFF", 1, 2, 1},
        {"65001 decode, capacity 0, then FE", 65001, L"", "\xFE", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KV_INT32 in, out = c.capacity, result;
        // Rows with characters are encoded, the others decoded.
        if (!c.chars.empty()) {
            // The additional element also matters for capacity 0: an empty vector may return a
            // null data(), and a null buffer would turn the call into a counting one.
            std::vector<char> buf(size_t(c.capacity) + 1);
            in = KV_INT32(c.chars.size());
            result = KV_EncodeString(c.cp, c.chars.data(), &in, buf.data(), &out, true);
        } else {
            std::vector<wchar_t> buf(size_t(c.capacity) + 1);
            in = KV_INT32(c.bytes.size());
            result = KV_DecodeString(c.cp, c.bytes.data(), &in, buf.data(), &out, true);
        }
        EXPECT_EQ(result, 1);
        EXPECT_EQ(in, c.consumed);
        EXPECT_EQ(out, c.produced);
    }
}

namespace {

// The buffer conversions as the algorithms describe them, one character at a time, with the
// tables read through the code page object (which the whole-code-space test checks on its own).
// A lead byte without its trail byte at the end of the input is left unconsumed.
struct Reference
{
    // Starts as the normal result 1 and is lowered to 0 just for a stop at input without a
    // mapping.
    KV_INT32 result = 1, consumed = 0;
    std::vector<KV_DWORD> out; // characters or bytes
};

// Takes one code at a time and advances i once its character has been stored. Leaving the loop
// early for any reason therefore keeps the current code out of the consumed count. A capacity of
// -1 sets no limit.
Reference DecodeByTheBook(IKV_CodePage* page, const std::string& in, KV_INT32 capacity, bool stop)
{
    Reference r;
    size_t i = 0;
    while (i < in.size()) {
        // Tested before the input is looked at, so a full output ends with 1 even if the next code
        // is undefined and stop is set.
        if (capacity >= 0 && KV_INT32(r.out.size()) >= capacity)
            break;
        KV_DWORD b = KV_BYTE(in[i]), code = b;
        size_t len = 1;
        if (page->IsLeadByte(KV_BYTE(b))) {
            // A lead byte at the very end is neither an error nor a "?": the result stays 1 and
            // the byte is not consumed.
            if (i + 1 >= in.size())
                break;
            // The lead byte goes into the high half: 82 followed by A0 gives 0x82A0.
            code = b << 8 | KV_BYTE(in[i + 1]);
            len = 2;
        }
        KV_DWORD unicode = page->GetUnicode(code);
        if (unicode == 0xFEFF) {
            if (stop) {
                r.result = 0;
                break;
            }
            unicode = page->GetDefUnicode();
        }
        r.out.push_back(unicode);
        // A pair without a mapping advances by 2 as well, so its two bytes produce one default
        // character.
        i += len;
    }
    r.consumed = KV_INT32(i);
    return r;
}

// Mirrors the decoder, except that one character may need two output bytes, so the room is checked
// twice: before the lookup and again once the length is known.
Reference EncodeByTheBook(IKV_CodePage* page, const std::wstring& in, KV_INT32 capacity, bool stop)
{
    Reference r;
    size_t i = 0;
    for (; i < in.size(); i++) {
        // Needed in addition to the length check below: with a full output and stop set, a
        // character without a code must not turn the result into 0.
        if (capacity >= 0 && KV_INT32(r.out.size()) >= capacity)
            break;
        KV_DWORD u = KV_DWORD(in[i]); // above U+FFFF: no code (never cut to 16 bits)
        // The range test also catches negative characters, which have become very large unsigned
        // values.
        KV_DWORD code =
            u >= page->GetMinUnicode() && u <= page->GetMaxUnicode() ? page->GetCharcode(u) : 0xFEFF;
        // The lookup has two answers for "no code", 0xFEFF within a range and 0xFFFF outside the
        // ranges; both count as unmappable.
        if (code == 0xFEFF || code == 0xFFFF) {
            if (stop) {
                r.result = 0;
                break;
            }
            code = page->GetDefCharcode();
        }
        // Codes from 256 up take two bytes, high byte first: 0x82A0 is written as 82 A0.
        const KV_INT32 len = code >= 256 ? 2 : 1;
        // A pair is not split: with one byte of room left, the character stays unconsumed and the
        // result is 1.
        if (capacity >= 0 && capacity - KV_INT32(r.out.size()) < len)
            break;
        if (len == 2)
            r.out.push_back(code >> 8);
        r.out.push_back(code & 0xFF);
    }
    r.consumed = KV_INT32(i);
    return r;
}

// from must not be greater than buf.size(), as it is added to begin() unchecked; the callers limit
// it with KV_MIN.
template <typename T> bool Untouched(const std::vector<T>& buf, size_t from, T fill)
{
    return std::all_of(buf.begin() + std::ptrdiff_t(from), buf.end(), [fill](T v) { return v == fill; });
}

// Decodes bytes with the given capacity (-1: no buffer) and compares it with the algorithm:
// result, counts, characters, and nothing written past what was produced (nor past the
// capacity). Reports the first few differences.
void CheckDecode(IKV_CodePage* page, const std::string& bytes, KV_INT32 capacity, bool stop, int& failures)
{
    Reference want = DecodeByTheBook(page, bytes, capacity, stop);
    std::vector<wchar_t> buf(size_t(KV_MAX(capacity, 0)) + 1, L'#');
    KV_INT32 in = KV_INT32(bytes.size()), out = capacity;
    KV_INT32 got = KV_DecodeString(page->GetCodePageNumber(), bytes.data(), &in,
                                   capacity < 0 ? nullptr : buf.data(), &out, stop);
    // In a counting call the buffer has one slot while the expected output may be longer, hence
    // the KV_MIN. The counts are compared first, and the loop below reads the buffer just when
    // they agree.
    bool same = got == want.result && in == want.consumed && out == KV_INT32(want.out.size()) &&
                Untouched(buf, KV_MIN(want.out.size(), buf.size()), L'#');
    for (size_t k = 0; same && capacity >= 0 && k < want.out.size(); k++)
        same = KV_DWORD(buf[k]) == want.out[k];
    // failures belongs to the caller and grows with each mismatch, which lets the caller's loops
    // stop early. Messages end after the fifth.
    if (!same && ++failures <= 5)
        ADD_FAILURE() << "decode of " << Hex(bytes) << "capacity " << capacity << " stop " << stop << ": "
                      << got << "/" << in << "/" << out << ", want " << want.result << "/" << want.consumed
                      << "/" << want.out.size() << " (or it wrote past its output)";
}

// Deterministic text for one code page: ASCII runs, characters and codes with and without a
// mapping, pairs, lone lead bytes, characters above U+FFFF.
struct TextMaker
{
    // Seeded with the code page number by the caller, so a failure appears again with the same
    // input on the next run.
    KV_DWORD state;
    KV_DWORD Next()
    {
        // A linear congruential step modulo 2^32. The low bits of such a sequence repeat after
        // short periods, so the low eight are dropped.
        state = state * 1103515245u + 12345u;
        return state >> 8;
    }
    std::string Bytes(size_t n)
    {
        std::string s;
        while (s.size() < n) {
            KV_DWORD r = Next();
            // About one draw in four adds a run of 0 to 22 equal letters, which can be longer than
            // a 16-byte block; the other draws add one arbitrary byte.
            if (r % 4 == 0)
                s.append(r % 23, 'a' + char(r % 26)); // an ASCII run, long enough for whole blocks
            else
                s += char(Next());
        }
        // The last run may overshoot, so the text is cut to the exact length. That can also leave
        // a lead byte at the end without its trail byte.
        s.resize(n);
        return s;
    }
    std::wstring Chars(IKV_CodePage* page, size_t n)
    {
        // Some code pages have the first five, so those are mapped or unmapped depending on the
        // page. The rest are a surrogate, the last 16-bit value, one above U+FFFF and a negative
        // one.
        static const wchar_t odd[] = {0x4E00, 0x3042, 0x20AC, 0x00E9, 0x0E01, 0xD800, 0xFFFF, 0x10041, -1};
        std::wstring s;
        while (s.size() < n) {
            KV_DWORD r = Next();
            if (r % 4 == 0) {
                s.append(r % 23, L'a' + wchar_t(r % 26));
            } else if (r % 4 == 1) {
                s += odd[Next() % KV_COUNTOF(odd)];
            } else { // a character the code page has, from a random code
                // Masking keeps the random code within the width of the code page. Codes without a
                // character are replaced by 0x7F so that this branch does not add U+FEFF to the
                // text.
                KV_DWORD u = page->GetUnicode(Next() & (page->GetMaxBytesPerChar() == 2 ? 0xFFFF : 0xFF));
                s += wchar_t(u == 0xFEFF ? 0x7F : u);
            }
        }
        s.resize(n);
        return s;
    }
};

} // namespace

// The fast paths (direct tables, whole blocks, two bytes at a time) against the algorithms
// written out above: every code page, lengths across block boundaries, every capacity from none
// to more than enough, both stop flags.
TEST(CodePage, BufferConversionsFollowTheAlgorithms)
{
    for (const KV_CODEPAGE& record : g_KVCodePageMgr) {
        const KV_WORD cp = record.pHeader->wCodePage;
        SCOPED_TRACE(cp);
        IKV_CodePage* page = IKV_CodePage::Create(cp);
        ASSERT_NE(page, nullptr);
        TextMaker maker{cp};
        int failures = 0;
        // Lengths just below, at and just above 16, then others that leave a remainder after whole
        // blocks.
        for (size_t length : {1u, 2u, 3u, 15u, 16u, 17u, 33u, 47u, 70u}) {
            for (int variant = 0; variant < 6 && failures < 5; variant++) {
                const std::string bytes = maker.Bytes(length);
                const std::wstring chars = maker.Chars(page, length);
                // -1 asks for counting. A character takes at most two bytes, so 2 * length + 1 is
                // one more than the longest possible output for either direction.
                for (KV_INT32 capacity = -1; capacity <= KV_INT32(2 * length + 1); capacity++) {
                    for (bool stop : {false, true}) {
                        CheckDecode(page, bytes, capacity, stop, failures);

                        Reference want = EncodeByTheBook(page, chars, capacity, stop);
                        // One guard slot behind the capacity, as in CheckDecode; here the output
                        // consists of bytes.
                        std::vector<char> bbuf(size_t(KV_MAX(capacity, 0)) + 1, '#');
                        KV_INT32 in = KV_INT32(chars.size()), out = capacity;
                        KV_INT32 got = KV_EncodeString(cp, chars.data(), &in,
                                                       capacity < 0 ? nullptr : bbuf.data(), &out, stop);
                        bool same = got == want.result && in == want.consumed &&
                                    out == KV_INT32(want.out.size()) &&
                                    Untouched(bbuf, KV_MIN(want.out.size(), bbuf.size()), '#');
                        // The KV_BYTE cast is needed because a signed char 0x82 would widen to
                        // 0xFFFFFF82 and not equal the expected 0x82.
                        for (size_t k = 0; same && capacity >= 0 && k < want.out.size(); k++)
                            same = KV_DWORD(KV_BYTE(bbuf[k])) == want.out[k];
                        if (!same && ++failures <= 5)
                            ADD_FAILURE() << "encode of " << chars.size() << " characters (variant "
                                          << variant << ", length " << length << ") capacity " << capacity
                                          << " stop " << stop << ": " << got << "/" << in << "/" << out
                                          << ", want " << want.result << "/" << want.consumed << "/"
                                          << want.out.size() << " (or it wrote past its output)";
                    }
                }
            }
        }
        page->Release();
    }
}

namespace {

// Bytes of a double-byte code page in each of the roles the decoder tells apart.
struct DoubleByteSamples
{
    std::string pair, unmappedPair, lead, single; // single: a complete character above 0x7F
};

// Scans the bytes from 0x80 up. The pairs and the lead byte are overwritten on each match, so the
// last ones found remain, while single keeps the first. single may stay empty if the code page has
// no such character.
DoubleByteSamples FindSamples(IKV_CodePage* page)
{
    DoubleByteSamples s;
    for (KV_DWORD b = 0x80; b < 0x100; b++) {
        if (!page->IsLeadByte(KV_BYTE(b))) {
            if (s.single.empty() && page->GetUnicode(b) != 0xFEFF)
                s.single = std::string(1, char(b));
            continue;
        }
        s.lead = std::string(1, char(b));
        for (KV_DWORD t = 0x40; t < 0x100; t++) {
            // The conditional below chooses which member receives the two bytes, depending on
            // whether they have a mapping.
            std::string two{char(b), char(t)};
            (page->GetUnicode(b << 8 | t) != 0xFEFF ? s.pair : s.unmappedPair) = two;
        }
    }
    return s;
}

} // namespace

// Runs of bytes below 0x80 (widened 16 at a time) ending at every offset of a block, then each
// kind of byte that ends a run: a pair, a pair without a mapping, a lead byte cut off by the end
// of the input, a single byte above 0x7F; every capacity, both stop flags.
TEST(CodePage, DoubleByteRunsEndAnywhere)
{
    for (const KV_CODEPAGE& record : g_KVCodePageMgr) {
        if (!record.pHeader->dwHasLeadByte)
            continue;
        const KV_WORD cp = record.pHeader->wCodePage;
        SCOPED_TRACE(cp);
        IKV_CodePage* page = IKV_CodePage::Create(cp);
        ASSERT_NE(page, nullptr);
        const DoubleByteSamples s = FindSamples(page);
        // single is not required here: when it is empty, its case is the same as a run that ends
        // with the input.
        ASSERT_FALSE(s.pair.empty() || s.unmappedPair.empty() || s.lead.empty());
        int failures = 0;
        // Up to 35 bytes: two whole blocks of 16 and three more, so a run can end at each offset
        // of a block.
        for (size_t run = 0; run <= 35 && failures < 5; run++) {
            for (const std::string& end : {s.pair, s.unmappedPair, s.lead, s.single, std::string()}) {
                std::string ascii;
                // Steps through 0x20 to 0x7E by sevens: 0x20, 0x27, 0x2E and so on. 7 and 95 have
                // no common factor, so no value repeats within a run and a misplaced character
                // shows up.
                for (size_t k = 0; k < run; k++)
                    ascii += char(0x20 + (k * 7) % 0x5F);
                // The run at the start, and again after a pair (where the run starts inside a block).
                for (const std::string& bytes : {ascii + end, s.pair + ascii + end + ascii + s.pair}) {
                    // Decoding gives at most one character per byte, so the last capacity is more
                    // than enough.
                    for (KV_INT32 capacity = -1; capacity <= KV_INT32(bytes.size()) + 1; capacity++) {
                        for (bool stop : {false, true}) {
                            CheckDecode(page, bytes, capacity, stop, failures);
                        }
                    }
                }
            }
        }
        page->Release();
    }
}

// The argument checks of the buffer functions, in the order the algorithms take them: null
// counts, then an empty input (1, whatever the code page or the buffers), then the code page.
TEST(CodePage, ArgumentChecksInOrder)
{
    enum Fn
    {
        Encode,
        Decode,
        UTF8
    };
    struct Case
    {
        const char* name;
        Fn fn;
        KV_DWORD cp;
        bool nullInput;
        KV_INT32 count;
        KV_INT32 result, consumed, produced;
    };
    // 437 with a count of 0 gives 1 and 20127 with a count of 2 gives -1: an unsupported code page
    // is noticed only when there is something to convert. The UTF8 rows have 0 as code page
    // because that function takes none.
    const Case cases[] = {
        {"encode, empty input, unsupported code page", Encode, 437, false, 0, 1, 0, 0},
        {"encode, null input, count 0", Encode, 1252, true, 0, 1, 0, 0},
        {"encode, null input, negative count", Encode, 932, true, -3, 1, 0, 0},
        {"encode, null input, positive count", Encode, 932, true, 2, -1, 0, 0},
        {"encode, unsupported code page", Encode, 20127, false, 2, -1, 0, 0},
        {"decode, empty input, unsupported code page", Decode, 0, false, 0, 1, 0, 0},
        {"decode, null input, count 0", Decode, 65001, true, 0, 1, 0, 0},
        {"decode, null input, positive count", Decode, 1200, true, 2, -1, 0, 0},
        {"decode, code page 0 has no tables", Decode, 0, false, 2, -1, 0, 0},
        {"UTF-8, null input, count 0", UTF8, 0, true, 0, 1, 0, 0},
        {"UTF-8, null input, positive count", UTF8, 0, true, 2, -1, 0, 0},
        {"UTF-8, two characters", UTF8, 0, false, 2, 1, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // out starts at 8 so that an expected 0 shows that the function really reset it, also when
        // it refuses the call.
        KV_INT32 in = c.count, out = 8, result = 0;
        char bytes[8];
        wchar_t chars[8];
        if (c.fn == Encode)
            result = KV_EncodeString(c.cp, c.nullInput ? nullptr : L"ab", &in, bytes, &out, false);
        else if (c.fn == Decode)
            result = KV_DecodeString(c.cp, c.nullInput ? nullptr : "ab", &in, chars, &out, false);
        else
            result = KV_UTF8Encode(c.nullInput ? nullptr : L"ab", &in, bytes, &out);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(in, c.consumed);
        EXPECT_EQ(out, c.produced);
    }
}

// A few codes of each published table, written down from the tables themselves rather than from
// the converter the generator read: both directions through the code page object.
TEST(CodePage, PublishedSamples)
{
    struct Sample
    {
        KV_WORD cp;
        KV_DWORD code, unicode; // unicode 0xFEFF: the code is undefined
    };
    const Sample samples[] = {
        {874, 0xA1, 0x0E01},   {874, 0x80, 0x20AC},   {874, 0xDB, 0xFEFF},   {932, 0x5C, 0x005C},
        {932, 0x82A0, 0x3042}, {932, 0x8740, 0x2460}, {936, 0x80, 0x20AC},   {936, 0xB0A1, 0x554A},
        {936, 0xFF, 0xFEFF},   {949, 0xB0A1, 0xAC00}, {949, 0xC9A1, 0xFEFF}, {950, 0xA440, 0x4E00},
        {950, 0xA1B1, 0x00A7}, {950, 0x80, 0xFEFF},   {1250, 0x8A, 0x0160},  {1251, 0xC0, 0x0410},
        {1251, 0x98, 0xFEFF},  {1252, 0x9F, 0x0178},  {1253, 0xAA, 0xFEFF},  {1253, 0xA2, 0x0386},
        {1254, 0xD0, 0x011E},  {1255, 0xFD, 0x200E},  {1255, 0xA4, 0x20AA},  {1256, 0x81, 0x067E},
        {1257, 0xA1, 0xFEFF},  {1257, 0xA8, 0x00D8},  {1258, 0xD2, 0x0309},  {1258, 0xC3, 0x0102},
    };
    for (const Sample& s : samples) {
        SCOPED_TRACE(testing::Message() << s.cp << " " << std::hex << s.code);
        IKV_CodePage* page = IKV_CodePage::Create(s.cp);
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->GetUnicode(s.code), s.unicode);
        EXPECT_EQ(page->IsValidCharcode(s.code), s.unicode != 0xFEFF);
        // Undefined codes have no way back. The defined samples are codes that the encoder itself
        // picks for their character; a second code such as 0xEEEF in 932 would fail here, because
        // U+2170 encodes to 0xFA40.
        if (s.unicode != 0xFEFF) {
            EXPECT_EQ(page->GetCharcode(s.unicode), s.code);
            EXPECT_TRUE(page->IsValidUnicode(s.unicode));
        }
        page->Release();
    }
}
