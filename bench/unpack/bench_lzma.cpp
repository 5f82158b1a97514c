// The updater's LZMA decoder beside liblzma's on the same stream, in memory: the package's
// stream (or its first --mib MiB) is decoded into a 256 KiB buffer that is only checksummed,
// round after round, the two in turn. Fails when they produce different bytes.
//   bench_lzma --file PKG [--mib N] [--rounds R]
#include "lzmacompare.h"
#include "lzmadecoder.h"
#include "packageformat.h"

#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr size_t kOut = 256 << 10;

// What one decoder did in one round. main compares produced and sum between the two decoders; a
// decoder that can't be started leaves all three at zero.
struct Result
{
    double seconds = 0;
    uint64_t produced = 0;
    uint64_t sum = 0;
};

// Folds in whole 8-byte words, then adds n: for n = 20, two words and the number 20. Since each
// call adds its n, the sum depends on how the output is cut into pieces as well as on the bytes,
// so both run functions must use the same kOut buffer size.
uint64_t mix(uint64_t sum, const uint8_t* p, size_t n)
{
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, p + i, 8);
        sum = (sum ^ v) * 0x100000001B3ull;
    }
    return sum + n;
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The output buffer is allocated before the clock starts, while decoder setup and checksumming are
// timed. runLiblzma does the same, so the shared checksum cost pulls the ratio a little towards 1.
Result runOwn(const std::vector<uint8_t>& stream, uint8_t properties, uint32_t window)
{
    Result r;
    std::vector<uint8_t> out(kOut);
    const double t0 = now();
    CLzmaDecoder decoder;
    if (!decoder.init(properties, window))
        return r;
    size_t pos = 0;
    for (;;) {
        size_t used = 0, made = 0;
        const CLzmaDecoder::Status st =
            decoder.decode(stream.data() + pos, stream.size() - pos, &used, out.data(), kOut, &made, true);
        pos += used;
        r.produced += made;
        r.sum = mix(r.sum, out.data(), made);
        // Tested after the bytes are counted, so the output that comes with the final status isn't
        // lost. Any status but Progress ends the loop, and a decoding error shows only as a
        // difference in main's comparison.
        if (st != CLzmaDecoder::Progress)
            break;
    }
    r.seconds = now() - t0;
    return r;
}

Result runLiblzma(const std::vector<uint8_t>& stream, uint8_t properties, uint32_t window)
{
    Result r;
    std::vector<uint8_t> out(kOut);
    const double t0 = now();
    lzma_stream s = LZMA_STREAM_INIT;
    if (!lzmacompare::startReference(&s, properties, window))
        return r;
    // The whole input is handed over once; liblzma advances next_in itself, so only the output
    // side is reset in the loop.
    s.next_in = stream.data();
    s.avail_in = stream.size();
    for (;;) {
        s.next_out = out.data();
        s.avail_out = kOut;
        const lzma_ret ret = lzma_code(&s, LZMA_FINISH);
        const size_t made = kOut - s.avail_out;
        r.produced += made;
        r.sum = mix(r.sum, out.data(), made);
        // A stream cut short by --mib has no proper end, so a call that produces nothing has to
        // stop the loop as well.
        if (ret != LZMA_OK || made == 0)
            break;
    }
    lzma_end(&s);
    r.seconds = now() - t0;
    return r;
}

// Takes a copy, so the caller's order of rounds is kept. v must not be empty; 7 values give the
// fourth smallest, and an even count gives the upper of the middle two.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    std::string file;
    // Zero means the whole stream.
    size_t mib = 0;
    int rounds = 7;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--file"))
            file = argv[i + 1];
        else if (!std::strcmp(argv[i], "--mib"))
            mib = size_t(std::atol(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--rounds"))
            rounds = std::atoi(argv[i + 1]);
    }
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> package((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    KVPackage::Header header;
    KVPackage::StreamHeader sh;
    const char* bytes = reinterpret_cast<const char*>(package.data());
    // The order matters: parseHeader supplies streamLength, and the size test then shows that the
    // package really holds that many bytes before the stream header is parsed from them.
    if (!KVPackage::parseHeader(bytes, qint64(package.size()), &header) ||
        package.size() < size_t(KVPackage::kHeaderSize) + header.streamLength ||
        !KVPackage::parseStreamHeader(bytes + KVPackage::kHeaderSize, header.streamLength, &sh)) {
        std::fprintf(stderr, "usage: bench_lzma --file PACKAGE [--mib N] [--rounds R]\n");
        return 2;
    }
    const size_t start = KVPackage::kHeaderSize + KVPackage::kStreamHeaderSize;
    size_t length = header.streamLength - KVPackage::kStreamHeaderSize;
    // The limit applies to compressed input, not to decoded output, and a value beyond the
    // stream's length changes nothing.
    if (mib)
        length = std::min(length, mib << 20);
    // A separate copy, so that the package's own memory can be given back before timing.
    const std::vector<uint8_t> stream(package.begin() + long(start), package.begin() + long(start + length));
    package.clear();
    package.shrink_to_fit();
    const uint32_t window = KVPackage::firstWindow(sh);
    std::vector<double> own, lib;
    for (int round = 0; round < rounds; ++round) {
        const Result a = runOwn(stream, sh.properties, window);
        const Result b = runLiblzma(stream, sh.properties, window);
        // Checked every round, before the times are kept, so no median is printed for decoders
        // that differ.
        if (a.produced != b.produced || a.sum != b.sum) {
            std::fprintf(stderr, "the decoders disagree: %llu bytes against %llu\n",
                         static_cast<unsigned long long>(a.produced),
                         static_cast<unsigned long long>(b.produced));
            return 1;
        }
        own.push_back(a.seconds);
        lib.push_back(b.seconds);
        std::printf("round %d: own %.3f s, liblzma %.3f s (%llu bytes)\n", round + 1, a.seconds, b.seconds,
                    static_cast<unsigned long long>(a.produced));
    }
    // Own time over liblzma's, so below 1 means the updater's decoder is faster: 0.9 s against 1.2
    // s prints 0.750.
    std::printf("medians of %d rounds: own %.3f s, liblzma %.3f s, ratio %.3f\n", rounds, median(own),
                median(lib), median(own) / median(lib));
    return 0;
}
