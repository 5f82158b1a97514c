// Throughput of the package CRC: Crc32 (carry-less multiplication where the CPU has it) beside
// crc32Portable (slice-by-8 tables), over the same random buffer fed in pieces of several
// sizes, the two timed in turn round after round; reports the medians.
#include "bench_timing.h"
#include "packageformat.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

uint32_t fastCrc(const std::vector<unsigned char>& data, size_t piece)
{
    KVPackage::Crc32 crc;
    for (size_t at = 0; at < data.size(); at += piece)
        crc.update(data.data() + at, std::min(piece, data.size() - at));
    return crc.value();
}

uint32_t portableCrc(const std::vector<unsigned char>& data, size_t piece)
{
    uint32_t crc = 0;
    for (size_t at = 0; at < data.size(); at += piece)
        crc = KVPackage::crc32Portable(crc, data.data() + at, std::min(piece, data.size() - at));
    return crc;
}

} // namespace

int main(int argc, char** argv)
{
    size_t mib = 64;
    int rounds = 11;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--size") == 0)
            mib = size_t(std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::atoi(argv[i + 1]);
    }
    if (mib < 1 || rounds < 1)
        return 2;
    std::vector<unsigned char> data(mib << 20);
    std::mt19937 rng(1);
    for (unsigned char& c : data)
        c = static_cast<unsigned char>(rng());
    std::printf("CRC over %zu MiB, %d rounds; fast path: %s\n", mib, rounds,
                KVPackage::crc32Accelerated() ? "carry-less multiplication" : "none (portable on this CPU)");
    std::printf("%10s %14s %14s %8s\n", "piece", "Crc32 GB/s", "portable GB/s", "speedup");
    const size_t pieces[] = {size_t(1) << 20, 64 << 10, 4 << 10, 256, 64};
    for (size_t piece : pieces) {
        std::vector<double> fast, portable;
        for (int r = 0; r < rounds; ++r) {
            uint32_t a = 0, b = 0;
            fast.push_back(Seconds([&] { a = fastCrc(data, piece); }));
            portable.push_back(Seconds([&] { b = portableCrc(data, piece); }));
            if (a != b) {
                std::fprintf(stderr, "CRC mismatch at piece %zu: %08x vs %08x\n", piece, a, b);
                return 1;
            }
        }
        const double bytes = double(data.size());
        const double fastRate = bytes / Median(fast) / 1e9;
        const double portableRate = bytes / Median(portable) / 1e9;
        std::printf("%10zu %14.2f %14.2f %7.1fx\n", piece, fastRate, portableRate, fastRate / portableRate);
    }
    return 0;
}
