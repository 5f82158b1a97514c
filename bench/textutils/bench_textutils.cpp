// Text utilities beside their peers, interleaved round by round so that load from elsewhere on
// the machine falls on both alike; medians of the rounds.
//
//   bench_textutils [rounds=7]
//
// Base64 of 64 MiB against OpenSSL's EVP_EncodeBlock / EVP_DecodeBlock; KVSYS_memcpy32 and
// KVSYS_memset32 against memcpy / memset on aligned 4 KiB and 16 MiB blocks; the two hash codes
// against std::hash<std::string_view> over short keys; KV_EncodeURI against
// QUrl::toPercentEncoding of the same text (with the same set of kept characters).
#include "kv_basic_base64.h"
#include "kv_basic_hashcode.h"
#include "kv_basic_urlcode.h"
#include "kvcrt_sys.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_timing.h"

namespace {

// Keeps the compiler from dropping or merging work whose result is only in memory.
inline void Clobber(const void* p)
{
    // The empty asm emits no instruction, but it takes the pointer and declares memory clobbered,
    // so the compiler must finish earlier stores and cannot assume the contents afterwards.
    asm volatile("" : : "r"(p) : "memory");
}

// Two ways of doing the same work. units applies to both sides, so ours and peer must process the
// same amount per call. The functions capture main's locals by reference and may only run while
// those live.
struct Pair
{
    const char* name;
    double units; // bytes (or keys) per run, for the rate
    const char* unit;
    std::function<void()> ours, peer;
    std::vector<double> oursTimes, peerTimes;
};

// aligned_alloc wants a size that is a multiple of the alignment, which 4 KiB and 16 MiB are.
// Filling the block touches all its pages, so the first timed pass does not pay for mapping them.
// The caller releases it with free.
void* AlignedBlock(size_t size)
{
    void* p = aligned_alloc(64, size);
    memset(p, 0x5A, size);
    return p;
}

// Keeps the low eight bits of each draw; the same seed gives the same bytes in every run.
std::vector<unsigned char> RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<unsigned char> v(n);
    for (auto& b : v)
        b = static_cast<unsigned char>(rng());
    return v;
}

// Mixed text: words, punctuation of both kinds, spaces, accented and CJK letters.
std::wstring UrlText(size_t characters)
{
    const wchar_t* pieces[] = {L"path/to/file", L" ",     L"name=value&x=1",
                               L"\u00FC\u00E9", L"#frag", L"\u4E2D\u6587",
                               L"a-b_c.d",      L"%20",   L"[ok]"};
    std::mt19937 rng(3);
    std::wstring s;
    // Whole pieces are appended, so the text can pass the requested length by up to 13 characters,
    // the longest piece having 14.
    while (s.size() < characters)
        s += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    // An argument below 5, or one that is not a number, gives 5 rounds; without an argument there
    // are 7.
    int rounds = argc > 1 ? std::max(5, atoi(argv[1])) : 7;

    const size_t kBase64Bytes = 64u << 20;
    std::vector<unsigned char> raw = RandomBytes(kBase64Bytes, 1);
    // Base64 makes four characters of every three bytes, rounded up, and EVP_EncodeBlock adds a
    // terminating zero. For 64 MiB that is 22,369,622 groups, 89,478,488 characters and one byte
    // more.
    std::vector<unsigned char> encoded(4 * ((kBase64Bytes + 2) / 3) + 1);
    // EVP_DecodeBlock writes three bytes for every group, padding included. The last group here
    // holds a single data byte, so it writes two bytes past the original size.
    std::vector<unsigned char> decoded(kBase64Bytes + 3);
    CKV_Base64Encoder encoder;
    CKV_Base64Decoder decoder;
    int encodedLen = EVP_EncodeBlock(encoded.data(), raw.data(), int(kBase64Bytes));
    {
        std::vector<char> ours(static_cast<size_t>(encodedLen));
        // Both encoders must agree in length and content before anything is timed, or the ratio
        // would compare different work. The buffer is exactly encodedLen long, with no room for a
        // terminator.
        if (encoder.Encode(raw.data(), int(kBase64Bytes), ours.data()) != encodedLen ||
            memcmp(ours.data(), encoded.data(), size_t(encodedLen)) != 0) {
            fprintf(stderr, "Base64 encodings differ\n");
            return 1;
        }
    }

    // 16384 copies of 4 KiB move 64 MiB per run, which makes a small block's time long enough to
    // measure.
    const size_t kSmall = 4096, kLarge = 16u << 20, kSmallRepeats = 16384;
    void* smallSrc = AlignedBlock(kSmall);
    void* smallDst = AlignedBlock(kSmall);
    void* largeSrc = AlignedBlock(kLarge);
    void* largeDst = AlignedBlock(kLarge);

    std::vector<std::string> keys;
    std::mt19937 rng(5);
    for (int i = 0; i < 200000; ++i) {
        std::string k = "key_" + std::to_string(rng() % 1000000);
        // Cuts or pads to 4 to 23 characters: key_123456 becomes key_12 at length 6 and
        // key_123456xxxxx at 15.
        k.resize(4 + rng() % 20, 'x');
        keys.push_back(k);
    }
    std::vector<std::wstring> wideKeys;
    // Widens each key character by character, so both lists hold the same keys with the same
    // lengths in the same order.
    for (const auto& k : keys)
        wideKeys.emplace_back(k.begin(), k.end());
    // 20 passes over 200,000 keys hash 4 million keys per run.
    const int kHashPasses = 20;

    std::wstring urlText = UrlText(4u << 20);
    CKV_WideString kvText(urlText.data(), KV_STRSIZE(urlText.size()));
    QString qText = QString::fromWCharArray(urlText.data(), int(urlText.size()));
    // Characters that toPercentEncoding would escape by default but is told to leave alone; forced
    // names one it would otherwise leave. Changing either changes what the comparison below
    // accepts.
    const QByteArray kept = "!$&'()*+,/:;=?@";
    const QByteArray forced = "~";
    // Compares the full output for this text, so a difference in the kept characters stops the
    // program before any timing.
    if (QByteArray(KV_EncodeURI(kvText).GetCStr()) != QUrl::toPercentEncoding(qText, kept, forced)) {
        fprintf(stderr, "percent-encodings differ\n");
        return 1;
    }

    // Volatile, so storing the sum of the hashes keeps the hashing loops from being removed.
    volatile KV_DWORD hashSink = 0;
    std::vector<Pair> pairs = {
        {"Base64 encode 64 MiB (vs EVP_EncodeBlock)",
         double(kBase64Bytes),
         "MB/s",
         [&] {
             // Writes over the shared buffer that the decode pair reads. Both encoders were
             // checked to give the same bytes, so it holds the same valid Base64 whichever side
             // ran last.
             encoder.Encode(raw.data(), int(kBase64Bytes), reinterpret_cast<char*>(encoded.data()));
             Clobber(encoded.data());
         },
         [&] {
             EVP_EncodeBlock(encoded.data(), raw.data(), int(kBase64Bytes));
             Clobber(encoded.data());
         },
         {},
         {}},
        {"Base64 decode 64 MiB (vs EVP_DecodeBlock)",
         double(kBase64Bytes),
         "MB/s",
         [&] {
             decoder.Decode(reinterpret_cast<const char*>(encoded.data()), encodedLen, decoded.data());
             Clobber(decoded.data());
         },
         [&] {
             EVP_DecodeBlock(decoded.data(), encoded.data(), encodedLen);
             Clobber(decoded.data());
         },
         {},
         {}},
        {"memcpy32 4 KiB x 16384 (vs memcpy)",
         double(kSmall * kSmallRepeats),
         "MB/s",
         [&] {
             for (size_t i = 0; i < kSmallRepeats; ++i) {
                 KVSYS_memcpy32(smallDst, smallSrc, kSmall);
                 // Needed in each turn: every copy writes the same bytes to the same place, and
                 // without it the compiler could merge the repeats.
                 Clobber(smallDst);
             }
         },
         [&] {
             for (size_t i = 0; i < kSmallRepeats; ++i) {
                 memcpy(smallDst, smallSrc, kSmall);
                 Clobber(smallDst);
             }
         },
         {},
         {}},
        {"memcpy32 16 MiB x 8 (vs memcpy)",
         double(kLarge * 8),
         "MB/s",
         [&] {
             // Eight copies of 16 MiB are 128 MiB per run.
             for (int i = 0; i < 8; ++i) {
                 KVSYS_memcpy32(largeDst, largeSrc, kLarge);
                 Clobber(largeDst);
             }
         },
         [&] {
             for (int i = 0; i < 8; ++i) {
                 memcpy(largeDst, largeSrc, kLarge);
                 Clobber(largeDst);
             }
         },
         {},
         {}},
        {"memset32 4 KiB x 16384 (vs memset)",
         double(kSmall * kSmallRepeats),
         "MB/s",
         [&] {
             for (size_t i = 0; i < kSmallRepeats; ++i) {
                 // The word repeats the byte 0x5A four times, so both sides leave identical
                 // memory.
                 KVSYS_memset32(smallDst, 0x5A5A5A5Au, kSmall);
                 Clobber(smallDst);
             }
         },
         [&] {
             for (size_t i = 0; i < kSmallRepeats; ++i) {
                 memset(smallDst, 0x5A, kSmall);
                 Clobber(smallDst);
             }
         },
         {},
         {}},
        {"memset32 16 MiB x 8 (vs memset)",
         double(kLarge * 8),
         "MB/s",
         [&] {
             for (int i = 0; i < 8; ++i) {
                 KVSYS_memset32(largeDst, 0x5A5A5A5Au, kLarge);
                 Clobber(largeDst);
             }
         },
         [&] {
             for (int i = 0; i < 8; ++i) {
                 memset(largeDst, 0x5A, kLarge);
                 Clobber(largeDst);
             }
         },
         {},
         {}},
        {"HashCode_GetA, 4-23 byte keys (vs std::hash)",
         double(keys.size() * kHashPasses),
         "Mkeys/s",
         [&] {
             // The sum may wrap; it only makes every hash count towards a result that is used.
             KV_DWORD h = 0;
             for (int p = 0; p < kHashPasses; ++p)
                 for (const auto& k : keys)
                     h += KV_HashCode_String_GetA(k.data(), int(k.size()), 0);
             hashSink = h;
         },
         [&] {
             size_t h = 0;
             for (int p = 0; p < kHashPasses; ++p)
                 for (const auto& k : keys)
                     h += std::hash<std::string_view>()(k);
             hashSink = KV_DWORD(h);
         },
         {},
         {}},
        {"HashCode_GetW, 4-23 char keys (vs std::hash of the bytes)",
         double(keys.size() * kHashPasses),
         "Mkeys/s",
         [&] {
             KV_DWORD h = 0;
             for (int p = 0; p < kHashPasses; ++p)
                 for (const auto& k : wideKeys)
                     h += KV_HashCode_String_GetW(k.data(), int(k.size()), 0);
             hashSink = h;
         },
         [&] {
             // The peer hashes the narrow keys, which take fewer bytes than the wide ones, so the
             // rate is per key and not per byte.
             size_t h = 0;
             for (int p = 0; p < kHashPasses; ++p)
                 for (const auto& k : keys)
                     h += std::hash<std::string_view>()(k);
             hashSink = KV_DWORD(h);
         },
         {},
         {}},
        {"KV_EncodeURI 4 Mi chars (vs QUrl::toPercentEncoding)",
         double(urlText.size()),
         "Mchar/s",
         [&] {
             // The result is created and destroyed inside the timed call, as on the peer's side,
             // so both pay for their allocation.
             CKV_ByteString out = KV_EncodeURI(kvText);
             Clobber(out.GetCStr());
         },
         [&] {
             QByteArray out = QUrl::toPercentEncoding(qText, kept, forced);
             Clobber(out.constData());
         },
         {},
         {}},
    };

    for (int r = 0; r < rounds; ++r) {
        for (Pair& p : pairs) {
            // An untimed pass of the first side, so the one timed first does not pay for the
            // previous pair's cache; then alternate which side goes first.
            (r % 2 == 0 ? p.ours : p.peer)();
            // Even rounds time ours first and odd rounds the peer, the same side that has just run
            // untimed. Each side gets one time per round.
            if (r % 2 == 0) {
                p.oursTimes.push_back(Seconds(p.ours));
                p.peerTimes.push_back(Seconds(p.peer));
            } else {
                p.peerTimes.push_back(Seconds(p.peer));
                p.oursTimes.push_back(Seconds(p.ours));
            }
        }
    }

    printf("%d rounds, medians\n", rounds);
    printf("%-58s %16s %16s %8s\n", "benchmark", "ours", "peer", "ratio");
    for (const Pair& p : pairs) {
        double ours = Median(p.oursTimes), peer = Median(p.peerTimes);
        const double scale = 1e6;
        // Rates are per million: 64 MiB in 0.1 s prints 671 MB/s. The ratio is peer time over our
        // time, so 2.00x means ours took half as long.
        printf("%-58s %8.0f %-7s %8.0f %-7s %7.2fx\n", p.name, p.units / ours / scale, p.unit,
               p.units / peer / scale, p.unit, peer / ours);
    }
    free(smallSrc);
    free(smallDst);
    free(largeSrc);
    free(largeDst);
    return 0;
}
