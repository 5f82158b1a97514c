/*
 * Pins down the byte and wide string hash functions with tables of text, length, case flag and
 * expected code. Each test walks its table row by row, naming the row in a failure, and ends with
 * a null pointer that must hash to 0. A row passes -1 where the terminator ends the text and a
 * count where it should not.
 */
#include "kv_basic_hashcode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Each byte is sign-extended before it is added, so 0xE9 counts as -23 and not as 233; overflow
// wraps modulo 2^32.
KV_DWORD Reference31(const std::string& s)
{
    KV_DWORD h = 0;
    for (char c : s)
        h = h * 31 + KV_DWORD(KV_INT32(KV_INT8(c)));
    return h;
}

} // namespace

TEST(HashCode, ByteStrings)
{
    struct Case
    {
        const char* name;
        std::string text;
        int length;
        int ignoreCase;
        KV_DWORD expect;
    } cases[] = {
        {"empty", "", -1, 0, 0},
        {"one byte", "a", -1, 0, 97},
        {"abc", "abc", -1, 0, 96354},
        {"length limits", "abcdef", 3, 0, 96354},
        {"ignore case", "ABC", -1, 1, 96354},
        {"case counts", "ABC", -1, 0, 64578},
        {"signed high byte", "\xE9", -1, 0, KV_DWORD(-23)},
        {"wraps", "hello world, a longer key", -1, 0, Reference31("hello world, a longer key")},
        {"embedded NUL with a length", std::string("a\0b", 3), 3, 0, 97u * 961u + 98u},
        {"folding only ASCII", "\xC9", -1, 1, KV_DWORD(-55)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KV_HashCode_String_GetA(c.text.c_str(), c.length, c.ignoreCase), c.expect);
    }
    EXPECT_EQ(KV_HashCode_String_GetA(nullptr, -1, 0), 0u);
}

TEST(HashCode, WideStrings)
{
    // The multiplier here is 1313, so "ab" gives 97 * 1313 + 98 = 127459. The row beyond 16 bits
    // needs a wchar_t that holds U+1F600 in one unit.
    struct Case
    {
        const char* name;
        const wchar_t* text;
        int length;
        int ignoreCase;
        KV_DWORD expect;
    } cases[] = {
        {"empty", L"", -1, 0, 0},
        {"one character", L"a", -1, 0, 97},
        {"two", L"ab", -1, 0, 97u * 1313u + 98u},
        {"length limits", L"abc", 2, 0, 97u * 1313u + 98u},
        {"ignore case", L"AB", -1, 1, 97u * 1313u + 98u},
        {"case counts", L"AB", -1, 0, 65u * 1313u + 66u},
        {"beyond 16 bits", L"\U0001F600", -1, 1, 0x1F600u},
        {"wraps", L"abcd", -1, 0, ((97u * 1313u + 98u) * 1313u + 99u) * 1313u + 100u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KV_HashCode_String_GetW(c.text, c.length, c.ignoreCase), c.expect);
    }
    EXPECT_EQ(KV_HashCode_String_GetW(nullptr, -1, 0), 0u);
}
