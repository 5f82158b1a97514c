/*
 * Checks four SHA digests against the standard example values and against OpenSSL, with every test
 * run once on the native path and once on the portable one. A table pairs each digest with a
 * one-shot function, a piecewise function and its OpenSSL counterpart, so the tests can loop over
 * it and compare hex text. The path is chosen by a global switch that the fixture sets before each
 * test and puts back afterwards. Random input comes from fixed seeds, so a failing length or cut
 * list comes back on the next run.
 */
#include "kv_crypt_sha.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// The high half of each byte comes first and letters are lower case, as in the expected literals:
// 0xA9 gives "a9". Zero bytes give an empty string.
std::string Hex(const KV_BYTE* p, size_t n)
{
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kHex[p[i] >> 4];
        s += kHex[p[i] & 15];
    }
    return s;
}

// One digest of ours with its size and OpenSSL's counterpart.
struct Digest
{
    const char* name;
    size_t size;
    // This holds the getter itself, so building the table calls nothing in OpenSSL; Oracle calls
    // it at each comparison.
    const EVP_MD* (*oracle)();
    std::string (*whole)(const std::string& data);
    // Fed in the given pieces through Start / Update / Finish.
    std::string (*pieces)(const std::string& data, const std::vector<size_t>& cuts);
};

// The context type and its three functions are template arguments, so every instance has the plain
// signature that Digest::pieces needs although the contexts differ. N must match the number of
// bytes Finish writes.
template <typename Ctx, void (*Start)(Ctx*), void (*Update)(Ctx*, const KV_BYTE*, size_t),
          void (*Finish)(Ctx*, KV_BYTE*), size_t N>
std::string InPieces(const std::string& data, const std::vector<size_t>& cuts)
{
    Ctx ctx;
    Start(&ctx);
    size_t pos = 0;
    for (size_t len : cuts) {
        Update(&ctx, reinterpret_cast<const KV_BYTE*>(data.data()) + pos, len);
        pos += len;
    }
    // Whatever the cuts leave over goes in here, even when that is nothing. With 100 bytes and
    // cuts of 64, 0 and 0, this call feeds 36. The cuts must not add up to more than the data, or
    // the unsigned subtraction wraps.
    Update(&ctx, reinterpret_cast<const KV_BYTE*>(data.data()) + pos, data.size() - pos);
    KV_BYTE out[N];
    Finish(&ctx, out);
    return Hex(out, N);
}

template <void (*Generate)(const KV_BYTE*, size_t, KV_BYTE*), size_t N>
std::string Whole(const std::string& data)
{
    KV_BYTE out[N];
    Generate(reinterpret_cast<const KV_BYTE*>(data.data()), data.size(), out);
    return Hex(out, N);
}

// The order of the rows matters: FipsExamples picks them by index 0 to 3, and
// EmptyUpdatesChangeNothing takes row 3 as SHA-512.
const Digest kDigests[] = {
    {"SHA-1", 20, EVP_sha1, Whole<CRYPT_SHA1Generate, 20>,
     InPieces<CRYPT_sha1_context, CRYPT_SHA1Start, CRYPT_SHA1Update, CRYPT_SHA1Finish, 20>},
    {"SHA-256", 32, EVP_sha256, Whole<CRYPT_SHA256Generate, 32>,
     InPieces<CRYPT_sha256_context, CRYPT_SHA256Start, CRYPT_SHA256Update, CRYPT_SHA256Finish, 32>},
    {"SHA-384", 48, EVP_sha384, Whole<CRYPT_SHA384Generate, 48>,
     InPieces<CRYPT_sha384_context, CRYPT_SHA384Start, CRYPT_SHA384Update, CRYPT_SHA384Finish, 48>},
    {"SHA-512", 64, EVP_sha512, Whole<CRYPT_SHA512Generate, 64>,
     InPieces<CRYPT_sha512_context, CRYPT_SHA512Start, CRYPT_SHA512Update, CRYPT_SHA512Finish, 64>},
};

std::string Oracle(const Digest& d, const std::string& data)
{
    // The buffer has room for the largest digest OpenSSL knows; len then says how much of it to
    // print.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, d.oracle(), nullptr);
    return Hex(out, len);
}

// Both the processor's SHA extensions (where present) and the portable code.
class ShaBothPaths : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override { CRYPT_SHA_UsePortable(GetParam()); }
    // The switch outlasts a test, so it is put back to the default for whatever runs next.
    void TearDown() override { CRYPT_SHA_UsePortable(false); }
};

} // namespace

TEST_P(ShaBothPaths, FipsExamples)
{
    const std::string abc = "abc";
    // These 56 bytes leave no room for the padding: with the marker byte and the 8-byte length
    // they need 65, so SHA-1 and SHA-256 must add a second 64-byte block.
    const std::string two448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    // The same edge for SHA-384 and SHA-512: 112 bytes, a marker byte and a 16-byte length make
    // 129, one more than a 128-byte block.
    const std::string two896 = "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmn"
                               "opqklmnopqrlmnopqrsmnopqrstnopqrstu";
    const std::string million(1000000, 'a');
    struct Case
    {
        int digest;
        const std::string* message;
        const char* expect;
    } cases[] = {
        {0, &abc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {0, &two448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {0, &million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {1, &abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {1, &two448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {1, &million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {2, &abc,
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {2, &two896,
         "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
        {2, &million,
         "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
        {3, &abc,
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454"
         "d4423643ce80e2a9ac94fa54ca49f"},
        {3, &two896,
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d"
         "329eeb6dd26545e96e55b874be909"},
        {3, &million,
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb0"
         "09c5c2c49aa2e4eadb217ad8cc09b"},
    };
    for (const Case& c : cases) {
        const Digest& d = kDigests[c.digest];
        SCOPED_TRACE(testing::Message() << d.name << " of " << c.message->size() << " bytes");
        EXPECT_EQ(d.whole(*c.message), c.expect);
        // A million one-byte updates cross every block boundary one byte at a time.
        std::vector<size_t> ones(c.message->size() > 1000 ? 0 : c.message->size(), 1);
        // Messages of up to 1000 bytes go in byte by byte and end with an empty update; for the
        // million bytes the cut list is empty, so they go in as one update.
        EXPECT_EQ(d.pieces(*c.message, ones), c.expect);
    }
}

TEST_P(ShaBothPaths, AgreeWithOpenSslOnEveryLengthUpTo1000)
{
    std::mt19937 rng(180);
    std::string data(1000, '\0');
    for (char& c : data)
        c = char(rng());
    for (const Digest& d : kDigests) {
        // The range covers every tail length for both block sizes: 1000 is 15 blocks of 64 and 40
        // bytes, or 7 blocks of 128 and 104 bytes.
        for (size_t len = 0; len <= 1000; ++len) {
            std::string part = data.substr(0, len);
            ASSERT_EQ(d.whole(part), Oracle(d, part)) << d.name << " length " << len;
        }
    }
}

TEST_P(ShaBothPaths, TenMebibytesInUnevenPieces)
{
    std::mt19937 rng(4);
    std::string data(10u << 20, '\0');
    for (size_t i = 0; i < data.size(); i += 4) {
        KV_DWORD r = rng();
        memcpy(&data[i], &r, 4);
    }
    // Pieces of 1 to about 300 KiB, none a multiple of the block size on purpose.
    std::vector<size_t> cuts;
    size_t total = 0;
    // A piece is at most 300000 bytes, so stopping within 400000 of the end keeps the cuts inside
    // the data and leaves more than 100000 bytes for the final update.
    while (total < data.size() - 400000) {
        size_t len = 1 + rng() % 300000;
        // Testing against 64 also rules out multiples of 128, the larger block size.
        if (len % 64 == 0)
            ++len;
        cuts.push_back(len);
        total += len;
    }
    for (const Digest& d : kDigests)
        EXPECT_EQ(d.pieces(data, cuts), Oracle(d, data)) << d.name;
}

TEST_P(ShaBothPaths, EmptyUpdatesChangeNothing)
{
    // An empty piece may come as a null pointer: at a block boundary and inside a block.
    const std::string data(100, 'q');
    for (const Digest& d : kDigests) {
        SCOPED_TRACE(d.name);
        // 64 bytes fill a block of SHA-1 and SHA-256 but only half a block of SHA-384 and SHA-512.
        // The empty pieces here still point into the data; null pointers follow below.
        for (size_t first : {size_t(0), size_t(1), size_t(64)}) {
            std::vector<size_t> cuts = {first, 0, 0};
            EXPECT_EQ(d.pieces(data, cuts), Oracle(d, data)) << "after " << first << " bytes";
        }
    }
    KV_BYTE out[20];
    CRYPT_sha1_context ctx;
    CRYPT_SHA1Start(&ctx);
    CRYPT_SHA1Update(&ctx, reinterpret_cast<const KV_BYTE*>("abc"), 3);
    // Three bytes are already waiting in the context, and the null update must leave them there.
    CRYPT_SHA1Update(&ctx, nullptr, 0);
    CRYPT_SHA1Finish(&ctx, out);
    EXPECT_EQ(Hex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // A null pointer with length 0 is a valid empty message for the one-shot function and gives
    // the digest of no bytes.
    CRYPT_SHA1Generate(nullptr, 0, out);
    EXPECT_EQ(Hex(out, 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    KV_BYTE out512[64];
    CRYPT_sha512_context ctx512;
    CRYPT_SHA512Start(&ctx512);
    CRYPT_SHA512Update(&ctx512, reinterpret_cast<const KV_BYTE*>("abc"), 3);
    CRYPT_SHA512Update(&ctx512, nullptr, 0);
    CRYPT_SHA512Finish(&ctx512, out512);
    EXPECT_EQ(Hex(out512, 64), Oracle(kDigests[3], "abc"));
}

INSTANTIATE_TEST_SUITE_P(Paths, ShaBothPaths, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Portable" : "Native";
                         });
