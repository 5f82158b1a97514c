/*
 * Checks percent-encoding and decoding of text in two forms: the local one, whose bytes depend on
 * the current character locale, and the URI one, which uses UTF-8 whatever the locale is. Tables
 * of fixed cases pin down the results under C.UTF-8 and under "C". Random texts from fixed seeds
 * then go through encoding and decoding and must come back unchanged. The last test compares the
 * URI encoder with a plain byte-by-byte encoder written here, which reads the same table that the
 * first test checks.
 */
#include "kv_basic_urlcode.h"

#include <gtest/gtest.h>

#include <clocale>
#include <random>
#include <string>
#include <vector>

#include "kv_locale_testutil.h"
#include "kv_string_testutil.h"

namespace {

// Takes the length from the string instead of stopping at a zero, so a NUL inside a result takes
// part in the comparison.
std::string B(const CKV_ByteString& s)
{
    return std::string(s.GetCStr(), size_t(s.GetLength()));
}

std::wstring W(const CKV_WideString& s)
{
    return std::wstring(s.GetCStr(), size_t(s.GetLength()));
}

// Hands the length over, so a NUL inside the text reaches the encoder; the a, NUL, b case below
// needs this to give a%00b.
CKV_WideString Wide(const std::wstring& s)
{
    return CKV_WideString(s.data(), KV_STRSIZE(s.size()));
}

CKV_ByteString Bytes(const std::string& s)
{
    return CKV_ByteString(s.data(), KV_STRSIZE(s.size()));
}

} // namespace

TEST(UrlCode, Table)
{
    const std::string marked = " \"#%<>[\\]^`{|}~";
    for (int c = 0; c < 128; ++c) {
        // The percent sign is in the list because a bare one in the output would read as the start
        // of an escape when decoded.
        bool expect = c <= 0x20 || c == 0x7F || marked.find(char(c)) != std::string::npos;
        EXPECT_EQ(url_encodeTable[c], expect ? 1 : 0) << c;
    }
}

TEST(UrlCode, EncodeInBothLocales)
{
    struct Case
    {
        const char* name;
        std::wstring text;
        std::string expectUtf8Locale; // KV_UrlEncode under C.UTF-8, and KV_EncodeURI anywhere
        std::string expectCLocale;    // KV_UrlEncode under "C"
    } cases[] = {
        {"space", L"a b/c", "a%20b/c", "a%20b/c"},
        {"kept punctuation", L"!$&'()*+,-./:;=?@_", "!$&'()*+,-./:;=?@_", "!$&'()*+,-./:;=?@_"},
        {"marked punctuation", L"\"#%<>[\\]^`{|}~", "%22%23%25%3C%3E%5B%5C%5D%5E%60%7B%7C%7D%7E",
         "%22%23%25%3C%3E%5B%5C%5D%5E%60%7B%7C%7D%7E"},
        {"controls and DEL", L"\t\n\x7F", "%09%0A%7F", "%09%0A%7F"},
        {"u with diaeresis", L"\u00FC", "%C3%BC", ""},
        {"CJK", L"x\u4E2Dy", "x%E4%B8%AD", "xy"},
        {"empty", L"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner block ends this locale object before the "C" one below is made, so the two
            // never overlap.
            CtypeLocale utf8("C.UTF-8");
            ASSERT_TRUE(utf8.ok());
            std::string want = c.expectUtf8Locale;
            // The CJK row leaves its last character out of the UTF-8 column; with it added here
            // the expected text is x%E4%B8%ADy.
            if (c.text == L"x\u4E2Dy")
                want += "y";
            EXPECT_EQ(B(KV_UrlEncode(Wide(c.text))), want);
            EXPECT_EQ(B(KV_EncodeURI(Wide(c.text))), want);
        }
        CtypeLocale plain("C");
        EXPECT_EQ(B(KV_UrlEncode(Wide(c.text))), c.expectCLocale) << "unconvertible characters vanish";
        std::string uri = c.expectUtf8Locale;
        if (c.text == L"x\u4E2Dy")
            uri += "y";
        EXPECT_EQ(B(KV_EncodeURI(Wide(c.text))), uri) << "EncodeURI does not depend on the locale";
    }
    CtypeLocale utf8("C.UTF-8");
    // Characters above U+FFFF are encoded whole, never cut to their low 16 bits (U+F600, "A").
    struct Astral
    {
        const wchar_t* text;
        const char* encoded;
    } astral[] = {
        {L"\U0001F600", "%F0%9F%98%80"},
        {L"\U00010041", "%F0%90%81%81"},
        {L"a\U0010FFFFb", "a%F4%8F%BF%BFb"},
    };
    // U+10041 has the bits 000 010000 000001 000001, which gives F0 90 81 81; cut to 16 bits it
    // would be 0x41, a plain A.
    for (const Astral& a : astral) {
        EXPECT_EQ(B(KV_UrlEncode(Wide(a.text))), a.encoded);
        EXPECT_EQ(B(KV_EncodeURI(Wide(a.text))), a.encoded);
        EXPECT_EQ(W(KV_UrlDecode(KV_UrlEncode(Wide(a.text)))), a.text);
    }
    EXPECT_EQ(B(KV_EncodeURI(Wide(std::wstring(L"a\0b", 3)))), "a%00b");
}

// Malformed escapes are not rejected: a percent sign without two hex digits after it is copied as
// it stands. In %41%4g% the first escape gives A, while %4g and the final % stay.
TEST(UrlCode, DecodeIsLenient)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        std::wstring url;
        std::wstring uri;
    } cases[] = {
        {"bad sequences stay", "%41%4g%", L"A%4g%", L"A%4g%"},
        {"plus stays", "a+b", L"a+b", L"a+b"},
        {"NUL ends only the local form", "x%00y", L"x", std::wstring(L"x\0y", 3)},
        {"lower-case digits", "%2f%2F", L"//", L"//"},
        {"percent in the last two places", "ab%4", L"ab%4", L"ab%4"},
        {"exactly three at the end", "%41", L"A", L"A"},
        {"utf-8 sequence", "%C3%BC", L"\u00FC", L"\u00FC"},
        {"empty", "", L"", L""},
    };
    CtypeLocale utf8("C.UTF-8");
    ASSERT_TRUE(utf8.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(W(KV_UrlDecode(Bytes(c.bytes))), c.url);
        EXPECT_EQ(W(KV_DecodeURI(Bytes(c.bytes))), c.uri);
    }
    CtypeLocale plain("C");
    // ASCII escapes still decode under "C"; the UTF-8 pair C3 BC is what only the URI form can
    // turn into a character there.
    EXPECT_EQ(W(KV_UrlDecode(Bytes("a%20b"))), L"a b");
    EXPECT_EQ(W(KV_UrlDecode(Bytes("%C3%BC"))), L"") << "not readable in the C locale";
    EXPECT_EQ(W(KV_DecodeURI(Bytes("%C3%BC"))), L"\u00FC");
}

TEST(UrlCode, DecodeOfEncodeGivesTheTextBack)
{
    std::mt19937 rng(77);
    // Code points from every UTF-8 length; no NUL (the local form stops there) and no
    // surrogates (the locale cannot convert them).
    auto randomChar = [&rng]() -> wchar_t {
        // The four cases give 1 to 0x7F, 0x80 to 0x7FF, 0x800 to 0xFFFF and 0x10000 to 0x10FFFF,
        // that is one to four UTF-8 bytes.
        switch (rng() % 4) {
        case 0:
            return wchar_t(1 + rng() % 0x7F);
        case 1:
            return wchar_t(0x80 + rng() % 0x780);
        case 2: {
            wchar_t c = wchar_t(0x800 + rng() % 0xF800);
            return c >= 0xD800 && c < 0xE000 ? L'z' : c;
        }
        default:
            return wchar_t(0x10000 + rng() % 0x100000);
        }
    };
    CtypeLocale utf8("C.UTF-8");
    ASSERT_TRUE(utf8.ok());
    for (int round = 0; round < 500; ++round) {
        // Lengths run from 0 to 39, so empty texts are tried as well.
        std::wstring text(rng() % 40, L' ');
        for (wchar_t& c : text)
            c = randomChar();
        CKV_WideString wide = Wide(text);
        ASSERT_EQ(W(KV_DecodeURI(KV_EncodeURI(wide))), text) << round;
        ASSERT_EQ(W(KV_UrlDecode(KV_UrlEncode(wide))), text) << round;
    }
    CtypeLocale plain("C");
    // Under "C" the text stays within 1 to 0x7F, because the local encoder drops characters which
    // that locale cannot convert and they could not come back.
    for (int round = 0; round < 200; ++round) {
        std::wstring text(rng() % 40, L' ');
        for (wchar_t& c : text)
            c = wchar_t(1 + rng() % 0x7F);
        ASSERT_EQ(W(KV_UrlDecode(KV_UrlEncode(Wide(text)))), text) << round;
    }
}

namespace {

// Percent-encoding as written out: the UTF-8 form, then every byte the table marks (and every
// byte from 0x80) as %XY.
std::string EncodeURIByTheBook(const std::wstring& text)
{
    // UTF8Encode writes nothing for a negative value, so such characters are absent from the
    // expected text too.
    CKV_ByteString utf8 = Wide(text).UTF8Encode();
    std::string out;
    for (KV_STRSIZE i = 0; i < utf8.GetLength(); ++i) {
        const KV_BYTE b = KV_BYTE(utf8[i]);
        // The range test comes first so that the table is indexed only with codes below 0x80.
        if (b < 0x80 && !url_encodeTable[b]) {
            out += char(b);
        } else {
            static const char hex[] = "0123456789ABCDEF";
            // For the byte 0xC3 the high half picks C and the low half picks 3, giving %C3.
            out += {'%', hex[b >> 4], hex[b & 15]};
        }
    }
    return out;
}

} // namespace

// Kept characters go 16 at a time: every code below 0x80 and characters of every UTF-8 length
// (and beyond Unicode, negative, NUL, surrogates) at every place of a block, after runs of
// every length, and near the end of the output.
TEST(UrlCode, EncodeURIFollowsTheUTF8Bytes)
{
    // Beyond the length edges: Latin-1's top, a CJK character, surrogates, the last of Unicode
    // and the first beyond it, an emoji, and a negative value far from -1.
    std::vector<wchar_t> odd = UTF8LengthEdges();
    for (wchar_t c : {0xFC, 0xFF, 0x100, 0x4E2D, 0xD800, 0xDFFF, 0x1F600, 0x10FFFF, 0x110000, -0x10000})
        odd.push_back(c);
    for (wchar_t c = 0; c < 0x80; ++c)
        odd.push_back(c);
    int failures = 0;
    for (wchar_t c : odd) {
        // 0 to 33 characters in front put the odd one at each place of the first two 16-character
        // blocks and just past them.
        for (size_t before = 0; before <= 33 && failures < 5; ++before) {
            for (size_t after : {0u, 1u, 15u, 16u, 17u, 40u}) {
                std::wstring text;
                // The filler repeats every 25 characters, which is out of step with the blocks of
                // 16, so a block copied to the wrong place shows up as a difference. One place is
                // then overwritten with the character under test.
                for (size_t k = 0; k < before + after + 1; ++k)
                    text += L"az09-._~!$&'()*+,/:;=?@AZ"[k % 25];
                text[before] = c;
                const std::string got = B(KV_EncodeURI(Wide(text))), want = EncodeURIByTheBook(text);
                if (got != want && ++failures <= 5)
                    ADD_FAILURE() << "character " << KV_DWORD(c) << " after " << before << " kept ones, "
                                  << after << " after it: " << got << ", want " << want;
            }
        }
    }
    // Random mixes, with runs of kept characters of every length.
    std::mt19937 rng(11);
    for (int round = 0; round < 2000 && failures < 5; ++round) {
        std::wstring text;
        // n is a target from 0 to 79, not an exact length: a run of up to 19 characters may
        // overshoot it, and a run of length 0 just leads to another turn.
        for (size_t n = rng() % 80; text.size() < n;) {
            if (rng() % 3 == 0)
                text.append(rng() % 20, L"abc/=xyz"[rng() % 8]);
            else
                text += odd[rng() % odd.size()];
        }
        const std::string got = B(KV_EncodeURI(Wide(text))), want = EncodeURIByTheBook(text);
        if (got != want && ++failures <= 5)
            ADD_FAILURE() << "round " << round << ": " << got << ", want " << want;
    }
}
