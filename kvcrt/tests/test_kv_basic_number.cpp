/*
 * Pins down how number text becomes a float, a 32.32 fixed-point pair, an integer or a hexadecimal
 * value. Tables of short texts record the exact result for odd input such as repeated signs,
 * letters among the digits and values too large for 32 bits. The float reader is also compared bit
 * for bit with AtofModel on generated text, and both depend on the fraction_scales table that the
 * first test checks. Callers may depend on these results, so a change in the parsing order or in
 * rounding shows up here as a failure.
 */
#include "kv_basic_number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

TEST(NumberTables, Constants)
{
    for (int k = 1; k <= 11; ++k)
        EXPECT_FLOAT_EQ(fraction_scales[k - 1], float(std::pow(10.0, -k))) << k;
    for (int k = 1; k <= 9; ++k)
        EXPECT_EQ(decimal_digits[k - 1], KV_UINT32(std::llround(4294967296.0 / std::pow(10.0, k)))) << k;
}

// A character counts as its code minus 48, digit or not. In "1e5" the e has code 101 and counts as
// 53, so the value is (1 * 10 + 53) * 10 + 5 = 635. In "0.a" the a counts as 49 tenths, or 4.9.
TEST(NumberAtof, LooseReading)
{
    struct Case
    {
        const char* name;
        const char* text;
        float expect;
    } cases[] = {
        {"empty", "", 0.0f},
        {"integer", "42", 42.0f},
        {"fraction", "2.5", 2.5f},
        {"e counts as 53", "1e5", 635.0f},
        {"sign repeated", "--2.5", -2.5f},
        {"plus then minus keeps plus", "+-3", 3.0f},
        {"only the first character decides", "-+4", -4.0f},
        {"letters in the fraction count too", "0.a", 4.9f},
        {"lone dot", ".", 0.0f},
        {"no integer part", ".25", 0.25f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FLOAT_EQ(KV_atof(c.text), c.expect);
    }
    // Only 11 fraction characters count: anything after them changes nothing.
    EXPECT_EQ(KV_atof("0.123456789012345"), KV_atof("0.12345678901"));
    EXPECT_EQ(KV_atof("0.12345678901999"), KV_atof("0.12345678901"));
    EXPECT_FLOAT_EQ(KV_atof("0.00000000009"), 9e-11f) << "the 11th character counts";
    EXPECT_EQ(KV_atof("0.000000000009"), 0.0f) << "the 12th does not";
    // A view need not be terminated.
    EXPECT_FLOAT_EQ(KV_atof(CKV_ByteStringC("12345", 2)), 12.0f);
}

namespace {

// KV_atof as its steps read: the first character's sign, any further signs skipped, every
// character before "." at code - 48, then at most 11 fraction characters.
float AtofModel(const std::string& t)
{
    if (t.empty())
        return 0.0f;
    size_t i = t[0] == '+' || t[0] == '-' ? 1 : 0;
    while (i < t.size() && (t[i] == '+' || t[i] == '-'))
        ++i;
    float value = 0.0f;
    // Each step rounds to float, in this order. Summing the digits as an integer first, or working
    // in double, can change the last bits and break the exact comparison.
    for (; i < t.size() && t[i] != '.'; ++i)
        value = value * 10.0f + float(int(KV_BYTE(t[i])) - 48);
    if (i < t.size()) {
        ++i;
        for (int k = 0; k < 11 && i + k < t.size(); ++k)
            value = value + float(int(KV_BYTE(t[i + k])) - 48) * fraction_scales[k];
    }
    // Negating at the end turns a lone "-" into minus zero. That equals zero under ==, but its
    // bits differ, and the comparison by memcmp sees it.
    return t[0] == '-' ? -value : value;
}

} // namespace

TEST(NumberAtof, BitExactWithItsSteps)
{
    const char alphabet[] = "0123456789999..+-e ";
    // A fixed seed makes each run test the same 20000 texts, so a failure can be repeated. The
    // code takes bits from 16 up because the low bits of such a generator repeat after short
    // periods.
    unsigned seed = 4711;
    for (int round = 0; round < 20000; ++round) {
        seed = seed * 1103515245u + 12345u;
        std::string text(1 + (seed >> 16) % 20, '0');
        for (char& c : text) {
            seed = seed * 1103515245u + 12345u;
            // The repeated 9 and dot make long digit runs and several dots more likely. The - 1
            // leaves out the terminating zero of the array.
            c = alphabet[(seed >> 16) % (sizeof alphabet - 1)];
        }
        float expect = AtofModel(text);
        float got = KV_atof(CKV_ByteStringC(text.data(), KV_STRSIZE(text.size())));
        ASSERT_EQ(memcmp(&got, &expect, sizeof got), 0) << text;
    }
}

TEST(NumberAtof, WideFormIsAsLoose)
{
    // The length is passed separately and counts characters. A null pointer gives 0 even with a
    // length of 4.
    EXPECT_FLOAT_EQ(KV_wtof(L"1.5", 3), 1.5f);
    EXPECT_FLOAT_EQ(KV_wtof(L"-0.25", 5), -0.25f);
    EXPECT_FLOAT_EQ(KV_wtof(L"1e5", 3), 635.0f);
    EXPECT_FLOAT_EQ(KV_wtof(L"", 0), 0.0f);
    EXPECT_FLOAT_EQ(KV_wtof(nullptr, 4), 0.0f);
}

// The value is integer + fraction / 2^32, with the fraction never negative. For "0.5" the fraction
// is 5 * 429496730 = 0x80000002. For "-1.5" it is subtracted from 2^32, giving 0x7FFFFFFE, and the
// integer part drops from -1 to -2 to make up for it.
TEST(NumberAtofix32, FixedPoint)
{
    struct Case
    {
        const char* name;
        const char* text;
        int integer;
        unsigned fraction;
    } cases[] = {
        {"empty", "", 0, 0},
        {"half", "0.5", 0, 0x80000002u},
        {"negative one and a half", "-1.5", -2, 0x7FFFFFFEu},
        {"integer", "123", 123, 0},
        {"negative integer", "-7", -7, 0},
        {"plus", "+2.25", 2, 2u * 429496730u + 5u * 42949673u},
        {"saturates at 0xFFFFFF", "2147483648", 16777215, 0},
        {"saturated reads no fraction", "2147483648.5", 16777215, 0},
        {"negative saturated", "-2147483648", -16777215, 0},
        {"largest before saturation", "2147483647", 2147483647, 0},
        {"nine fraction digits", "0.9999999999", 0,
         9u * (429496730u + 42949673u + 4294967u + 429497u + 42950u + 4295u + 429u + 43u + 4u)},
        {"fraction stops at non-digit", "1.5x9", 1, 0x80000002u},
        {"stop not at dot", "1x.5", 1, 0},
        {"text ends at dot", "3.", 3, 0},
        {"negative zero fraction", "-0.0", 0, 0},
        // The digits wrap in 32 bits and only a set sign bit saturates: 429496729 * 10 + 6
        // wraps to 0, and the reading goes on.
        {"wraps past 2^32 to zero", "4294967296", 0, 0},
        {"wrapped reading keeps its fraction", "4294967296.5", 0, 0x80000002u},
        {"wrapped goes on", "42949672961234", 1234, 0},
        {"wrapped then saturated", "42949672962147483648", 16777215, 0},
        {"negative half without integer digits", "-.5", -1, 0x7FFFFFFEu},
        {"lone sign", "-", 0, 0},
        {"second sign is not skipped", "--1", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Start values that no case expects show that both outputs are set, even for empty text.
        int integer = 99;
        unsigned fraction = 99;
        KV_atofix32(c.text, integer, fraction);
        EXPECT_EQ(integer, c.integer);
        EXPECT_EQ(fraction, c.fraction);
    }
}

// A dot anywhere selects the float reading, with its loose digits: in "1x." the x counts as 72, so
// the result is 1 * 10 + 72 = 82. Without a dot the text is read as an integer and stored in 4 or
// 8 bytes, as valueSize asks.
TEST(NumberAtonum, IntegerOrFloat)
{
    struct Case
    {
        const char* name;
        const char* text;
        int valueSize;
        int isInteger;
        KV_INT64 integer;
        float real;
    } cases[] = {
        {"integer in 4 bytes", "12", 4, 1, 12, 0},
        {"integer in 8 bytes", "12", 8, 1, 12, 0},
        {"float", "1.5", 8, 0, 0, 1.5f},
        {"dot anywhere", "1x.", 4, 0, 0, 82.0f},
        {"negative", "-34", 4, 1, -34, 0},
        {"64-bit", "-9000000000", 8, 1, -9000000000LL, 0},
        {"64-bit cut to low 4 bytes", "4294967298", 4, 1, 2, 0},
        {"empty", "", 8, 1, 0, 0},
        {"stops at non-digit", "+5k7", 8, 1, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char value[8];
        // The filler exposes writes past the requested size: after a 4-byte result, value[4] must
        // still be 0xEE.
        memset(value, 0xEE, sizeof value);
        int isInteger = -1;
        KV_atonum(c.text, isInteger, value, c.valueSize);
        EXPECT_EQ(isInteger, c.isInteger);
        if (!c.isInteger) {
            float f;
            memcpy(&f, value, 4);
            EXPECT_FLOAT_EQ(f, c.real);
            EXPECT_EQ(value[4], 0xEE) << "a float takes 4 bytes";
        } else if (c.valueSize == 8) {
            KV_INT64 v;
            memcpy(&v, value, 8);
            EXPECT_EQ(v, c.integer);
        } else {
            KV_INT32 v;
            memcpy(&v, value, 4);
            EXPECT_EQ(v, KV_INT32(c.integer));
            EXPECT_EQ(value[4], 0xEE) << "4 bytes asked for";
        }
    }
}

// A character that is not a hexadecimal digit adds 0 but still shifts the value by one place, so
// "1g" is 0x10 and "0x10" reads as 0, 0, 1, 0. Reading ends after 16 characters, as many as fit in
// 64 bits.
TEST(NumberAto64i, Hexadecimal)
{
    struct Case
    {
        const char* name;
        const char* text;
        KV_UINT64 expect;
    } cases[] = {
        {"ff", "ff", 255},
        {"x takes a place", "0x10", 16},
        {"upper case", "DEADBEEF", 0xDEADBEEFull},
        {"sixteen digits", "428a2f98d728ae22", 0x428a2f98d728ae22ull},
        {"seventeenth ignored", "fffffffffffffffff", 0xFFFFFFFFFFFFFFFFull},
        {"first sixteen of seventeen", "123456789abcdef01", 0x123456789abcdef0ull},
        {"empty", "", 0},
        {"g adds nothing", "1g", 0x10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KV_ato64i(c.text), c.expect);
    }
    EXPECT_EQ(KV_ato64i(nullptr), 0u);
}
