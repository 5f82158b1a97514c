// Percent-encoding of query values: the unsafe table, the hex form and both encoders.
#include <gtest/gtest.h>

#include <QString>

#include "kvurlencode.h"

namespace {

// Builds strings from numbers, so the cases don't depend on the encoding of the source file. A
// code point above U+FFFF becomes two QChars: 0x1f600 is stored as the surrogate pair d83d de00.
QString fromCodePoints(std::initializer_list<char32_t> points)
{
    QString s;
    for (char32_t c : points)
        s += QString::fromUcs4(&c, 1);
    return s;
}

struct EncodeCase
{
    const char* name;
    QString input;
    QString encoded;
};

TEST(CKV_URLEncode, URLEncodeTable)
{
    // Characters up to 0xff become one escaped byte, so 0xe9 gives "%e9" and not its UTF-8 form
    // "%c3%a9". Higher ones are escaped as UTF-8, and a surrogate pair has to be joined first.
    // Only ASCII letters and digits pass unchanged.
    const EncodeCase cases[] = {
        {"plain word unchanged", "Reader", "Reader"},
        {"punctuation all encoded lowercase", "a b.c_d~", "a%20b%2ec%5fd%7e"},
        {"space", "My Module", "My%20Module"},
        {"list type", "Update List", "Update%20List"},
        {"hyphen", "-", "%2d"},
        {"empty", "", ""},
        {"digits and letters safe", "09AZaz", "09AZaz"},
        {"NUL", QString(QChar(0)), "%00"},
        {"slash, colon, at", "/:@", "%2f%3a%40"},
        {"brackets and grave", "[`", "%5b%60"},
        {"braces and DEL", QString("{") + QChar(0x7f), "%7b%7f"},
        {"latin-1 upper half", fromCodePoints({0x80, 0xe9, 0xff}), "%80%e9%ff"},
        {"euro sign as UTF-8 bytes", fromCodePoints({0x20ac}), "%e2%82%ac"},
        {"astral code point as one UTF-8 sequence", fromCodePoints({0x1f600}), "%f0%9f%98%80"},
        {"lone surrogate as U+FFFD", QString(QChar(0xd83d)) + "a", "%ef%bf%bda"},
        {"mixed", fromCodePoints({'O', 'C', 'R', '_', 0x4e2d}), "OCR%5f%e4%b8%ad"},
    };
    const CKV_URLEncode encoder;
    for (const EncodeCase& c : cases)
        EXPECT_EQ(encoder.URLEncode(c.input), c.encoded) << c.name;
}

TEST(CKV_URLEncode, URLEncodeAllTable)
{
    // Here even safe characters are escaped: "A" is code 65, hexadecimal 41, and becomes "%41".
    // The choice between one byte and UTF-8 is the same as in URLEncode.
    const EncodeCase cases[] = {
        {"letters", "AB", "%41%42"},
        {"digits", "09", "%30%39"},
        {"space and latin-1", fromCodePoints({'a', ' ', 0xe9}), "%61%20%e9"},
        {"euro sign", fromCodePoints({0x20ac}), "%e2%82%ac"},
        {"empty", "", ""},
    };
    const CKV_URLEncode encoder;
    for (const EncodeCase& c : cases)
        EXPECT_EQ(encoder.URLEncodeAll(c.input), c.encoded) << c.name;
}

TEST(CKV_URLEncode, IsUnsafeAtEveryRangeBoundary)
{
    struct Case
    {
        const char* name;
        ushort code;
        bool unsafe;
    };
    // The safe ranges are 48 to 57, 65 to 90 and 97 to 122. Each end is tested together with its
    // outer neighbour, so a comparison that is off by one fails in a named case.
    const Case cases[] = {
        {"NUL", 0, true},
        {"slash (47)", 47, true},
        {"digit 0", 48, false},
        {"digit 9", 57, false},
        {"colon (58)", 58, true},
        {"at (64)", 64, true},
        {"A", 65, false},
        {"Z", 90, false},
        {"left bracket (91)", 91, true},
        {"grave (96)", 96, true},
        {"a", 97, false},
        {"z", 122, false},
        {"left brace (123)", 123, true},
        {"0xff", 255, true},
        {"U+0100", 0x100, true},
    };
    const CKV_URLEncode encoder;
    for (const Case& c : cases)
        EXPECT_EQ(encoder.IsUnsafe(QChar(c.code)), c.unsafe) << c.name;
}

TEST(CKV_URLEncode, ConvertToHexStringIsPercentAndTwoLowercaseDigits)
{
    const CKV_URLEncode encoder;
    EXPECT_EQ(encoder.ConvertToHexString(QChar(' ')), "%20");
    EXPECT_EQ(encoder.ConvertToHexString(QChar('A')), "%41");
    // Values below 16 keep their leading zero, since an escape needs exactly two digits.
    EXPECT_EQ(encoder.ConvertToHexString(QChar(0x0a)), "%0a");
    EXPECT_EQ(encoder.ConvertToHexString(QChar(0xfe)), "%fe");
}

} // namespace
