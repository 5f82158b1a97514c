// Throughput of the package CRC: Crc32 (carry-less multiplication where the CPU has it) beside
// crc32Portable (slice-by-8 tables), over a random buffer fed in pieces of several sizes and,
// given --file, over a package read in 1 MiB pieces as the unpacker's check reads it; the two
// are timed in turn round after round and the medians reported.
#include "bench_timing.h"
#include "packageformat.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Times both paths over what feed hands to its sink; false when they disagree.
template <typename Feed> bool compare(const char* label, double bytes, int rounds, Feed feed)
{
    std::vector<double> fast, portable;
    for (int r = 0; r < rounds; ++r) {
        KVPackage::Crc32 crc;
        uint32_t reference = 0;
        fast.push_back(Seconds([&] { feed([&](const unsigned char* p, size_t n) { crc.update(p, n); }); }));
        portable.push_back(Seconds([&] {
            feed([&](const unsigned char* p, size_t n) {
                reference = KVPackage::crc32Portable(reference, p, n);
            });
        }));
        if (crc.value() != reference) {
            std::fprintf(stderr, "%s: CRC %08x, portable %08x\n", label, crc.value(), reference);
            return false;
        }
    }
    const double f = Median(fast), p = Median(portable);
    std::printf("%-22s %9.4f s %7.2f GB/s %9.4f s %7.2f GB/s %7.1fx\n", label, f, bytes / f / 1e9, p,
                bytes / p / 1e9, p / f);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    size_t mib = 64;
    int rounds = 11;
    const char* file = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--size") == 0)
            mib = size_t(std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--file") == 0)
            file = argv[i + 1];
    }
    if (mib < 1 || rounds < 1)
        return 2;
    std::vector<unsigned char> data(mib << 20);
    std::mt19937 rng(1);
    for (unsigned char& c : data)
        c = static_cast<unsigned char>(rng());
    std::printf("%d rounds, medians; fast path: %s\n", rounds,
                KVPackage::crc32Accelerated() ? "carry-less multiplication" : "none (portable on this CPU)");
    std::printf("%-22s %25s %25s %8s\n", "input", "Crc32", "crc32Portable", "speedup");
    const struct
    {
        size_t size;
        const char* name;
    } pieces[] = {{size_t(1) << 20, "1 MiB"}, {4 << 10, "4 KiB"}, {256, "256 B"}, {64, "64 B"}};
    for (const auto& [piece, name] : pieces) {
        char label[64];
        std::snprintf(label, sizeof label, "%zu MiB in %s pieces", mib, name);
        const bool same = compare(label, double(data.size()), rounds, [&, piece = piece](auto sink) {
            for (size_t at = 0; at < data.size(); at += piece)
                sink(data.data() + at, std::min(piece, data.size() - at));
        });
        if (!same)
            return 1;
    }
    if (!file)
        return 0;
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    const off_t size = fd < 0 ? -1 : ::lseek(fd, 0, SEEK_END);
    if (size < 0)
        return 1;
    std::vector<unsigned char> buffer(size_t(1) << 20);
    bool readAll = true;
    const bool same = compare("file in 1 MiB reads", double(size), rounds, [&](auto sink) {
        for (off_t at = 0; at < size;) {
            const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
            if (n <= 0) {
                readAll = false;
                return;
            }
            sink(buffer.data(), size_t(n));
            at += n;
        }
    });
    ::close(fd);
    return same && readAll ? 0 : 1;
}
