/*
 * Checks Base64 encoding and decoding with literal cases, with replaced alphabets and pads, and
 * against OpenSSL. The buffer helpers call each conversion twice, first with a null destination to
 * learn the size and then to write, and both calls must return the same number. The case tables
 * run the string forms on the same inputs. They also fix how the decoder treats characters outside
 * the alphabet: it reports no error and computes with the value 255.
 */
#include "kv_basic_base64.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::string EncodeChars(const std::string& bytes)
{
    CKV_Base64Encoder encoder;
    const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
    int size = encoder.Encode(src, int(bytes.size()), static_cast<char*>(nullptr));
    // The filling makes a character that was counted but never written visible in the comparison.
    std::string out(size_t(size), '?');
    EXPECT_EQ(encoder.Encode(src, int(bytes.size()), &out[0]), size);
    return out;
}

std::string DecodeChars(const std::string& text)
{
    CKV_Base64Decoder decoder;
    int size = decoder.Decode(text.data(), int(text.size()), nullptr);
    std::string out(size_t(size), '?');
    EXPECT_EQ(decoder.Decode(text.data(), int(text.size()), reinterpret_cast<unsigned char*>(&out[0])), size);
    return out;
}

// Built from the stored length instead of up to a NUL, because decoded data may contain zero
// bytes.
std::string Bytes(const CKV_ByteString& s)
{
    return std::string(s.GetCStr(), size_t(s.GetLength()));
}

// An alphabet of our own for the hooks: the standard one shifted by one place.
wchar_t ShiftedEncoder(unsigned int v)
{
    // Value 19, normally 'T', becomes 'U'; the mask takes 63 + 1 round to 0, which is 'A'.
    return KVCRT_DefBase64Encoder((v + 1) & 0x3F);
}

unsigned char ShiftedDecoder(wchar_t c)
{
    // Adding 63 subtracts 1 modulo 64 without going below zero: 'U' is 20, and (20 + 63) & 0x3F =
    // 19.
    return static_cast<unsigned char>((KVCRT_DefBase64Decoder(c) + 63) & 0x3F);
}

} // namespace

TEST(Base64, Tables)
{
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    EXPECT_EQ(std::string(g_KV_Base64_Encoder, 64), alphabet);
    for (int c = 0; c < 128; ++c) {
        size_t pos = alphabet.find(char(c));
        KV_BYTE expect = c != 0 && pos != std::string::npos ? KV_BYTE(pos) : 0xFF;
        EXPECT_EQ(g_KV_Base64_Decoder[c], expect) << c;
    }
    EXPECT_EQ(g_KV_Base64_Decoder[int('=')], 0xFF);
    EXPECT_EQ(KVCRT_DefBase64Encoder(64 + 1), L'B') << "only the low 6 bits count";
    EXPECT_EQ(KVCRT_DefBase64Decoder(wchar_t(0x80 + 'B')), 1) << "only the low 7 bits count";
}

// "Man" is 4D 61 6E, which splits into the six-bit values 19, 22, 5, 46: T, W, F, u. In "Ma" the
// third value has only four data bits, 0001, and two zero bits complete it to 4, 'E'; a pad takes
// the fourth place.
TEST(Base64, EncodeCases)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        std::string expect;
    } cases[] = {
        {"three", "Man", "TWFu"},
        {"two", "Ma", "TWE="},
        {"one", "M", "TQ=="},
        {"empty", "", ""},
        {"high bits", "\xFF\xFE\xFD", "//79"},
        {"zeros", std::string(4, '\0'), "AAAAAA=="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EncodeChars(c.bytes), c.expect);
        CKV_Base64Encoder encoder;
        // Filled beforehand so that a destination left alone can be told from one set to empty.
        CKV_ByteString narrow("unchanged");
        EXPECT_EQ(encoder.Encode(CKV_ByteStringC(c.bytes.data(), KV_STRSIZE(c.bytes.size())), narrow),
                  int(c.expect.size()));
        EXPECT_EQ(Bytes(narrow), c.expect.empty() ? "unchanged" : c.expect) << "empty input leaves dst";
    }
    CKV_Base64Encoder encoder;
    // Four bytes need two groups: 4 * ((4 + 2) / 3) = 8 characters. A negative length counts as
    // empty.
    EXPECT_EQ(encoder.Encode(reinterpret_cast<const unsigned char*>("abcd"), 4, static_cast<char*>(nullptr)),
              8);
    EXPECT_EQ(encoder.Encode(reinterpret_cast<const unsigned char*>("abcd"), -1, static_cast<char*>(nullptr)),
              0);
}

TEST(Base64, PadAndHookOnlyReachTheWideForms)
{
    CKV_Base64Encoder dots(L'.');
    const auto* m = reinterpret_cast<const unsigned char*>("M");
    // Exactly four places: the buffer forms write the returned number of characters and no NUL, so
    // the strings below are built with an explicit length.
    wchar_t wide[4];
    EXPECT_EQ(dots.Encode(m, 1, wide), 4);
    EXPECT_EQ(std::wstring(wide, 4), L"TQ..");
    char narrow[4];
    EXPECT_EQ(dots.Encode(m, 1, narrow), 4);
    EXPECT_EQ(std::string(narrow, 4), "TQ==");
    CKV_WideString ws;
    EXPECT_EQ(dots.Encode(CKV_ByteStringC("Ma"), ws), 4);
    EXPECT_EQ(std::wstring(ws.GetCStr()), L"TWE.");

    CKV_Base64Decoder dotDecoder(L'.');
    unsigned char out[4] = {};
    EXPECT_EQ(dotDecoder.Decode(L"TQ..", 4, out), 1);
    EXPECT_EQ(out[0], 'M');
    EXPECT_EQ(dotDecoder.Decode("TQ==", 4, out), 1) << "the char form always drops '='";
    EXPECT_EQ(dotDecoder.Decode(L"TQ==", 4, nullptr), 3) << "the wide form keeps '=' (value 255)";

    CKV_Base64Encoder shifted;
    shifted.SetEncoder(ShiftedEncoder);
    EXPECT_EQ(shifted.Encode(reinterpret_cast<const unsigned char*>("Man"), 3, wide), 4);
    EXPECT_EQ(std::wstring(wide, 4), L"UXGv");
    EXPECT_EQ(shifted.Encode(reinterpret_cast<const unsigned char*>("Man"), 3, narrow), 4);
    EXPECT_EQ(std::string(narrow, 4), "TWFu");
    CKV_Base64Decoder unshift;
    unshift.SetDecoder(ShiftedDecoder);
    EXPECT_EQ(unshift.Decode(L"UXGv", 4, out), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "Man");
}

// Pads are dropped only at the end, and a lone last character still gives a byte, 'T' = 19 giving
// 19 << 2. An inner '=' takes part as 255: in "TQ=A" the second byte is 255 >> 2 = 0x3F, '?', and
// the third is the low byte of 255 << 6, 0xC0.
TEST(Base64, DecodeCases)
{
    struct Case
    {
        const char* name;
        std::string text;
        std::string expect;
    } cases[] = {
        {"four", "TWFu", "Man"},
        {"padded two", "TWE=", "Ma"},
        {"padded one", "TQ==", "M"},
        {"unpadded three", "TWE", "Ma"},
        {"lone character", "T", std::string(1, char(19 << 2))},
        {"only pads", "====", ""},
        {"empty", "", ""},
        {"inner pad is a value", "TQ=A", "M?\xC0"},
        {"outside the alphabet is 255", "*", std::string(1, '\xFC')},
        {"high byte by its low 7 bits", "\xD4\xD7\xC6\xF5", "Man"},
        {"white space is not skipped", "TW Fu", "M\x7F\xC5\xB8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecodeChars(c.text), c.expect);
        CKV_Base64Decoder decoder;
        CKV_ByteString fromBytes("unchanged");
        std::string utf8ok = c.text;
        // The string form reads its source as UTF-8, so a text with high bytes would not reach the
        // decoder as the same characters; only ASCII texts are compared there.
        bool ascii = true;
        for (char ch : utf8ok)
            ascii = ascii && KV_BYTE(ch) < 0x80;
        if (ascii) {
            EXPECT_EQ(decoder.Decode(CKV_ByteStringC(c.text.data(), KV_STRSIZE(c.text.size())), fromBytes),
                      int(c.expect.size()));
            EXPECT_EQ(Bytes(fromBytes), c.expect.empty() ? "unchanged" : c.expect);
        }
    }
    CKV_Base64Decoder decoder;
    EXPECT_EQ(decoder.Decode("TWE=", 4, nullptr), 2);
    EXPECT_EQ(decoder.Decode("TWFuTQ", 6, nullptr), 4);
    EXPECT_EQ(decoder.Decode("TWFuT", -3, nullptr), 0);
}

TEST(Base64, StringFormsGoThroughUtf8)
{
    // The byte form reads its source as UTF-8: "é" is one character (its low 7 bits 0x69 'i').
    CKV_Base64Decoder decoder;
    CKV_ByteString out;
    // Four bytes but three characters, hence two decoded bytes; taken byte by byte, the same text
    // would give three.
    EXPECT_EQ(decoder.Decode(CKV_ByteStringC("\xC3\xA9QQ"), out), 2);
    unsigned char expect[3];
    EXPECT_EQ(decoder.Decode(L"iQQ", 3, expect), 2);
    EXPECT_EQ(Bytes(out), std::string(reinterpret_cast<char*>(expect), 2));

    // A replaced alphabet beyond ASCII comes out of the byte form as UTF-8.
    CKV_Base64Encoder encoder;
    encoder.SetEncoder([](unsigned int) -> wchar_t { return 0xE9; });
    CKV_ByteString utf8;
    // Three bytes encode to four characters of two UTF-8 bytes each: the returned 8 counts bytes,
    // not characters.
    EXPECT_EQ(encoder.Encode(CKV_ByteStringC("abc"), utf8), 8);
    EXPECT_EQ(Bytes(utf8), "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
}

TEST(Base64, AgreesWithOpenSslOnRandomData)
{
    std::mt19937 rng(20261218);
    CKV_Base64Encoder encoder;
    CKV_Base64Decoder decoder;
    // Consecutive lengths pass through all remainders modulo 3, so texts with no pad, one pad and
    // two pads are covered.
    for (int len = 0; len <= 300; ++len) {
        SCOPED_TRACE(len);
        std::vector<unsigned char> data(static_cast<size_t>(len));
        for (auto& b : data)
            b = static_cast<unsigned char>(rng());
        // One place more than the text needs, because EVP_EncodeBlock also writes a terminating
        // NUL.
        std::vector<unsigned char> oracle(size_t(4 * ((len + 2) / 3) + 1));
        int oracleLen = EVP_EncodeBlock(oracle.data(), data.data(), len);
        std::string ours(size_t(oracleLen), '?');
        ASSERT_EQ(encoder.Encode(data.data(), len, ours.empty() ? nullptr : &ours[0]), oracleLen);
        ASSERT_EQ(ours, std::string(reinterpret_cast<char*>(oracle.data()), size_t(oracleLen)));

        // The spare bytes keep the pointer non-null at length 0 too, where null would only ask for
        // the size.
        std::vector<unsigned char> back(size_t(len) + 3);
        ASSERT_EQ(decoder.Decode(ours.data(), int(ours.size()), back.data()), len);
        back.resize(size_t(len));
        ASSERT_EQ(back, data);
        // OpenSSL's decoder keeps the padding's zero bytes; the payload must agree.
        std::vector<unsigned char> oracleBack(size_t(oracleLen) + 3);
        int n = EVP_DecodeBlock(oracleBack.data(), oracle.data(), oracleLen);
        // EVP_DecodeBlock counts whole groups of three, so one byte of data gives 3 here; the
        // surplus is cut off before comparing.
        ASSERT_GE(n, len);
        oracleBack.resize(size_t(len));
        ASSERT_EQ(oracleBack, data);
    }
}
