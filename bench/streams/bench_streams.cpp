// Writing and reading back 1 GiB in 64 KiB pieces through CKV_MemoryStream (both modes)
// against std::vector<char> appends and memcpy, and random 4 KiB reads through
// CKV_CachedFileRead (64 chunks of 64 KiB) over a page-cached file against pread, on a 2 MiB
// hot set and on the whole file. Every round runs each side in turn; medians are reported.
#include "kv_basic_file.h"
#include "kv_basic_filecache.h"
#include "kv_basic_memstream.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_timing.h"

namespace {

// A volatile store counts as visible behaviour, so the sums that end up here, and the reads that
// feed them, can't be optimised out of the timed loops.
volatile KV_UINT64 g_sink;

// Counts the reads that reach the file: the cache's misses.
class CountingRead final : public IKV_FileRead
{
public:
    explicit CountingRead(IKV_FileRead* p) : m_p(p) {}
    // Forwards to the wrapped reader and leaves this object alive, so the wrapper still has to be
    // deleted by whoever created it, as main does at its end.
    void Release() override { m_p->Release(); }
    KV_FILESIZE GetSize() override { return m_p->GetSize(); }
    bool ReadBlock(void* buffer, KV_FILESIZE offset, size_t size) override
    {
        // Counted before the call is forwarded, so a read that fails counts too.
        m_nReads++;
        return m_p->ReadBlock(buffer, offset, size);
    }
    using IKV_FileRead::ReadBlock;
    // Grows for the life of the object. main takes its value before and after a timed pass and
    // uses the difference, which keeps the untimed warming reads out of the hit rate.
    long m_nReads = 0;

private:
    IKV_FileRead* m_p;
};

// Writes whole 1 MiB blocks, so the size is rounded up to the next MiB; main only asks for whole
// MiB and gets the exact size. A short write is treated as a failure, and a partial file is left
// for the caller to unlink.
bool MakeFile(const std::string& path, size_t bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = (char)(i * 131 + 7);
    bool ok = true;
    for (size_t done = 0; ok && done < bytes; done += block.size())
        ok = write(fd, block.data(), block.size()) == (ssize_t)block.size();
    // close comes first in the expression so that the descriptor is closed even after a failed
    // write; an error reported by close also fails the call.
    return close(fd) == 0 && ok;
}

// One line of a result table. times holds seconds, one entry per round, and units is the work done
// in one round, so units divided by the median time is the rate: 200000 reads are 0.2 units of a
// million, and a median of 0.1 s prints as 2.0 M/s.
struct Row
{
    std::string name;
    std::vector<double> times;
    double units;
    const char* unit;
};

// A null peer marks the row as the baseline, with ratio 1.00. Otherwise the peer's median is
// divided by this row's, so above 1 means this row is faster: 2 s for the peer against 1 s here
// prints 2.00.
void Print(const Row& r, const Row* peer)
{
    double t = Median(r.times);
    printf("| %-44s | %9.1f %-6s |", r.name.c_str(), r.units / t, r.unit);
    if (peer)
        printf(" %5.2f |\n", Median(peer->times) / t);
    else
        printf("  1.00 |\n");
}

} // namespace

int main(int argc, char** argv)
{
    size_t sizeMiB = 1024;
    int runs = 5;
    std::string dir = getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    // Options are read as name and value pairs; an unknown pair is skipped, and a last name
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--size"))
            sizeMiB = (size_t)atol(argv[i + 1]);
        else if (!strcmp(argv[i], "--runs"))
            runs = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--dir"))
            dir = argv[i + 1];
    }
    // A whole number of MiB is also a whole number of 64 KiB pieces, so the loops below stop
    // exactly at total and the memcpy stays inside the vector. The default 1024 MiB makes 16384
    // pieces.
    const size_t total = sizeMiB << 20;
    const size_t kPiece = 64 << 10;
    std::vector<char> piece(kPiece), back(kPiece);
    for (size_t i = 0; i < kPiece; i++)
        piece[i] = (char)(i * 7 + 1);

    // Memory streams: one container at a time (each holds the whole size), in turn.
    Row vecWrite{"std::vector<char> append", {}, (double)total / (1 << 20), "MiB/s"};
    Row vecRead{"memcpy out of the vector", {}, (double)total / (1 << 20), "MiB/s"};
    Row streamWrite[2] = {{"WriteBlock, consecutive", {}, (double)total / (1 << 20), "MiB/s"},
                          {"WriteBlock, block mode", {}, (double)total / (1 << 20), "MiB/s"}};
    Row streamRead[2] = {{"ReadBlock, consecutive", {}, (double)total / (1 << 20), "MiB/s"},
                         {"ReadBlock, block mode", {}, (double)total / (1 << 20), "MiB/s"}};
    for (int r = 0; r < runs; r++) {
        {
            std::vector<char> v;
            vecWrite.times.push_back(Seconds([&] {
                // Nothing is reserved beforehand, so the time includes the vector's reallocations
                // and the copying they cause.
                for (size_t done = 0; done < total; done += kPiece)
                    v.insert(v.end(), piece.begin(), piece.end());
            }));
            vecRead.times.push_back(Seconds([&] {
                KV_UINT64 sum = 0;
                for (size_t done = 0; done < total; done += kPiece) {
                    memcpy(back.data(), v.data() + done, kPiece);
                    sum += (KV_UINT8)back[done % kPiece];
                }
                g_sink = sum;
            }));
        }
        for (int mode = 0; mode < 2; mode++) {
            // Mode 0 passes true and mode 1 false, which must stay in step with the order of the
            // labels in streamWrite and streamRead.
            IKV_MemoryStream* s = KV_CreateMemoryStream(mode == 0);
            streamWrite[mode].times.push_back(Seconds([&] {
                for (size_t done = 0; done < total; done += kPiece)
                    if (!s->WriteBlock(piece.data(), kPiece))
                        abort();
            }));
            s->SetRange(0, (KV_FILESIZE)total); // back to the start
            s->ClearRange();
            streamRead[mode].times.push_back(Seconds([&] {
                KV_UINT64 sum = 0;
                size_t n;
                // A count of zero ends the loop, so n - 1 is a valid index whenever the body runs.
                while ((n = s->ReadBlock(back.data(), kPiece)) > 0)
                    sum += (KV_UINT8)back[n - 1];
                g_sink = sum;
            }));
            // Released before the next mode starts, so the two streams never hold their full size
            // at once.
            s->Release();
        }
    }

    // The cached reader over a page-cached file.
    std::string path = dir + "/bench_streams-" + std::to_string(getpid()) + ".bin";
    if (!MakeFile(path, total)) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        unlink(path.c_str()); // a partial file may be left
        return 1;
    }
    int fd = open(path.c_str(), O_RDONLY);
    std::vector<char> warm(1 << 20);
    // Brings the file into the page cache so that the timed reads don't wait for the disk. If the
    // open failed, read returns -1 and the loop ends at once; fd is checked together with the
    // cache setup below.
    while (read(fd, warm.data(), warm.size()) > 0) {
    }
    const KV_UINT32 kChunk = 64 << 10;
    const KV_INT32 kChunks = 64;
    // 64 chunks of 64 KiB are 4 MiB, twice the hot set and far less than the default file. The
    // buffer must outlive the cached reader, which is released before main returns.
    std::vector<KV_BYTE> chunkBuffer((size_t)kChunk * kChunks);
    CountingRead* source = new CountingRead(KV_CreateFileRead(path.c_str()));
    CKV_CachedFileRead* cached = CKV_CachedFileRead::Create();
    if (fd < 0 || !cached->Init(kChunk, kChunks, chunkBuffer.data(), nullptr) ||
        !cached->AttachFile(source, false)) {
        fprintf(stderr, "cannot read %s through the cache\n", path.c_str());
        unlink(path.c_str());
        return 1;
    }

    const int kReads = 200000;
    // The fixed seed gives the same offsets on every run, so runs can be compared.
    std::mt19937_64 rng(1);
    std::vector<KV_FILESIZE> hot(kReads), anywhere(kReads);
    const KV_FILESIZE hotBase = (KV_FILESIZE)(total / 2);
    for (int i = 0; i < kReads; i++) {
        // 2 MiB holds 512 blocks of 4096 bytes, so a remainder of 3 gives hotBase + 12288.
        hot[i] = hotBase + (KV_FILESIZE)(rng() % ((2 << 20) / 4096)) * 4096;
        // The highest offset possible is total - 4096, so a read never passes the end of the file.
        anywhere[i] = (KV_FILESIZE)(rng() % (total / 4096)) * 4096;
    }
    Row hotCached{"cached reader, 2 MiB hot set", {}, kReads / 1e6, "M/s"};
    Row hotPread{"pread, 2 MiB hot set", {}, kReads / 1e6, "M/s"};
    Row allCached{"cached reader, whole file", {}, kReads / 1e6, "M/s"};
    Row allPread{"pread, whole file", {}, kReads / 1e6, "M/s"};
    long missesHot = 0, missesAll = 0;
    // Both lambdas walk the same offset lists into the same buffer, so the two sides do equal
    // work. A failed cached read aborts, since its timing would mean nothing.
    auto readAll = [&](const std::vector<KV_FILESIZE>& offsets) {
        for (KV_FILESIZE o : offsets)
            if (!cached->ReadBlock(back.data(), o, 4096))
                abort();
    };
    auto preadAll = [&](const std::vector<KV_FILESIZE>& offsets) {
        for (KV_FILESIZE o : offsets)
            g_sink = (KV_UINT64)pread(fd, back.data(), 4096, o);
    };
    readAll(hot); // warm the chunks once
    for (int r = 0; r < runs; r++) {
        long before = source->m_nReads;
        hotCached.times.push_back(Seconds([&] { readAll(hot); }));
        missesHot += source->m_nReads - before;
        hotPread.times.push_back(Seconds([&] { preadAll(hot); }));
        // Taken afresh because the hot pass may have added misses of its own.
        before = source->m_nReads;
        allCached.times.push_back(Seconds([&] { readAll(anywhere); }));
        missesAll += source->m_nReads - before;
        allPread.times.push_back(Seconds([&] { preadAll(anywhere); }));
        readAll(hot); // the hot set back in the chunks for the next round
    }

    printf("%zu MiB, %d interleaved runs, medians; ratio = peer time / our time\n\n", sizeMiB, runs);
    printf("| %-44s | %-16s | ratio |\n|%s|%s|-------|\n", "64 KiB pieces", "rate",
           std::string(46, '-').c_str(), std::string(18, '-').c_str());
    Print(vecWrite, nullptr);
    Print(streamWrite[0], &vecWrite);
    Print(streamWrite[1], &vecWrite);
    Print(vecRead, nullptr);
    Print(streamRead[0], &vecRead);
    Print(streamRead[1], &vecRead);
    printf("\n| %-44s | %-16s | ratio |\n|%s|%s|-------|\n", "random 4 KiB reads", "rate",
           std::string(46, '-').c_str(), std::string(18, '-').c_str());
    Print(hotPread, nullptr);
    Print(hotCached, &hotPread);
    Print(allPread, nullptr);
    Print(allCached, &allPread);
    // Misses are summed over all rounds and divided by all reads: with 5 runs of 200000 reads,
    // 1000 misses give 0.9990.
    printf("\nhit rate: hot set %.4f, whole file %.4f\n", 1.0 - (double)missesHot / ((double)kReads * runs),
           1.0 - (double)missesAll / ((double)kReads * runs));

    // The cached reader goes first because it was attached to source, which must still exist while
    // it is being released.
    cached->Release();
    delete source;
    close(fd);
    unlink(path.c_str());
    return 0;
}
