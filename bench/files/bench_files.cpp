// Sequential and random reads through CKV_CRTFileStream against read/pread on a page-cached
// file, and uncontended KV_Mutex_Lock/Unlock and KV_Atom_Add32 against pthread mutexes and
// std::atomic. Every round runs each pair side by side; medians over the rounds are reported.
// The mutex pairs run again with a second thread alive, which changes how mutexes are taken.
// KV_MUTEX is a recursive pthread mutex: its pairs report the cost of the layer, with no goal.
#include "kv_basic_file.h"
#include "kvcrt_posix.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_timing.h"

namespace {

// Keeps the compiler from dropping work whose result is otherwise unused.
volatile KV_UINT64 g_sink;

// One comparison: two closures that do the same amount of work, plus what is needed to label and
// rate them. The closures built in main capture its locals by reference, so the stream, buffers,
// mutexes and counters must outlive every RunAndPrint call.
struct Pair
{
    const char* name;
    const char* peerName;
    // Work done by one call of either closure. It has to match the loops inside them, or both
    // printed rates are wrong while the ratio still looks right.
    double unitsPerRun; // bytes or operations, for the rate
    const char* unit;
    double goal; // ours at least this fraction of the peer's speed; 0: no goal, the figure only
    std::function<void()> ours, peer;
};

// Fills the file with whole 1 MiB blocks of a repeating byte pattern, so a size that is not a
// multiple of 1 MiB would be rounded up. On failure a partial file may remain, which the caller
// removes.
bool MakeFile(const std::string& path, size_t bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = (char)(i * 131 + 7);
    for (size_t done = 0; done < bytes; done += block.size())
        if (write(fd, block.data(), block.size()) != (ssize_t)block.size()) {
            close(fd);
            return false;
        }
    // close can report a write error that came late, so its result decides too.
    return close(fd) == 0;
}

// Times every pair and prints one table. All timings are local, so the second call for the mutexes
// starts afresh and mixes nothing with the first.
void RunAndPrint(std::vector<Pair>& pairs, int runs)
{
    // Warm the page cache and the code once.
    for (Pair& p : pairs) {
        // These calls are not timed, so each closure runs runs + 1 times in all.
        p.ours();
        p.peer();
    }
    // Indexed by pair, then by run.
    std::vector<std::vector<double>> oursTimes(pairs.size()), peerTimes(pairs.size());
    for (int r = 0; r < runs; r++)
        for (size_t i = 0; i < pairs.size(); i++) {
            // Alternate which side goes first.
            if (r % 2) {
                peerTimes[i].push_back(Seconds(pairs[i].peer));
                oursTimes[i].push_back(Seconds(pairs[i].ours));
            } else {
                oursTimes[i].push_back(Seconds(pairs[i].ours));
                peerTimes[i].push_back(Seconds(pairs[i].peer));
            }
        }

    printf("| %-34s | %-14s | %-37s | %-14s | ratio | goal |\n", "ours", "rate", "peer", "rate");
    printf("|%s|%s|%s|%s|-------|------|\n", std::string(36, '-').c_str(), std::string(16, '-').c_str(),
           std::string(39, '-').c_str(), std::string(16, '-').c_str());
    for (size_t i = 0; i < pairs.size(); i++) {
        const Pair& p = pairs[i];
        double ours = Median(oursTimes[i]), peer = Median(peerTimes[i]);
        // Byte rates are shown in MiB, all others in millions: 200000 reads in 0.1 s are 2000000 a
        // second, printed as 2.0 M/s.
        double scale = !strcmp(p.unit, "MiB/s") ? 1.0 / (1 << 20) : 1e-6;
        char goal[16] = "none";
        if (p.goal > 0)
            snprintf(goal, sizeof(goal), "%4.2f", p.goal);
        // The ratio divides the peer's time by ours, which equals our speed over the peer's: 0.19
        // s against our 0.20 s gives 0.95. It is printed beside the goal for the reader to
        // compare; missing it does not change the exit code.
        printf("| %-34s | %8.1f %-5s | %-37s | %8.1f %-5s | %5.2f | %4s |\n", p.name,
               p.unitsPerRun / ours * scale, !strcmp(p.unit, "MiB/s") ? "MiB/s" : "M/s", p.peerName,
               p.unitsPerRun / peer * scale, !strcmp(p.unit, "MiB/s") ? "MiB/s" : "M/s", peer / ours, goal);
    }
}

} // namespace

int main(int argc, char** argv)
{
    size_t sizeMiB = 1024;
    int runs = 7;
    std::string dir = getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    // Options come as name and value, two at a time. An unknown name is skipped with its value,
    // and a last name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--size"))
            sizeMiB = (size_t)atol(argv[i + 1]);
        else if (!strcmp(argv[i], "--runs"))
            runs = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--dir"))
            dir = argv[i + 1];
    }
    const size_t fileSize = sizeMiB << 20;
    // The process id in the name keeps two benchmarks running at once in one directory from
    // overwriting each other's file.
    std::string path = dir + "/bench_files-" + std::to_string(getpid()) + ".bin";
    if (!MakeFile(path, fileSize)) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        unlink(path.c_str()); // a partial file may be left
        return 1;
    }
    int fd = open(path.c_str(), O_RDONLY);
    IKV_FileStream* stream = KV_CreateFileStream(path.c_str(), 1);
    if (fd < 0 || !stream) {
        fprintf(stderr, "cannot open %s\n", path.c_str());
        unlink(path.c_str());
        return 1;
    }
    // Both sides read into this same buffer, so memory placement cannot favour one. The random
    // reads use just its first 4 KiB.
    std::vector<char> buffer(64 << 10);

    // The same random 4 KiB offsets for both sides.
    const int kRandomReads = 200000;
    // Each offset is a whole number of 4 KiB blocks inside the file. With 1024 MiB there are
    // 262144 blocks, so the largest offset is 262143 * 4096 = 1073737728 and a read there ends
    // exactly at the end of the file. The fixed seed repeats the same offsets in every run of the
    // program.
    std::vector<KV_FILESIZE> offsets(kRandomReads);
    std::mt19937_64 rng(42);
    for (KV_FILESIZE& o : offsets)
        o = (KV_FILESIZE)(rng() % (fileSize / 4096)) * 4096;

    const long kLocks = 20000000;
    KV_MUTEX kvMutex;
    KV_Mutex_Initialize(&kvMutex);
    pthread_mutex_t plainMutex = PTHREAD_MUTEX_INITIALIZER;
    KV_INT32 kvCounter = 0;
    std::atomic<int32_t> stdCounter{0};

    // The order of this list matters: the two mutex pairs are picked out further down by their
    // positions, 2 and 3.
    std::vector<Pair> pairs;
    pairs.push_back({"sequential 64 KiB ReadBlock", "read loop", (double)fileSize, "MiB/s", 0.95,
                     [&] {
                         // Back to the start: a range moves the position to its offset.
                         stream->SetRange(0, (KV_FILESIZE)fileSize);
                         stream->ClearRange();
                         KV_UINT64 total = 0;
                         size_t n;
                         while ((n = stream->ReadBlock(buffer.data(), buffer.size())) > 0)
                             total += n;
                         // A pass that did not deliver the whole file would look faster than it
                         // is, so the program stops rather than report it.
                         if (total != fileSize)
                             abort();
                         g_sink = total;
                     },
                     [&] {
                         // The descriptor is kept open between runs and each pass leaves it at the
                         // end of the file; without the rewind the next pass would read nothing.
                         // The pread calls of the next pair do not move this position.
                         lseek(fd, 0, SEEK_SET);
                         KV_UINT64 total = 0;
                         ssize_t n;
                         while ((n = read(fd, buffer.data(), buffer.size())) > 0)
                             total += (KV_UINT64)n;
                         if (total != fileSize)
                             abort();
                         g_sink = total;
                     }});
    pairs.push_back({"random 4 KiB ReadBlock at offsets", "pread", (double)kRandomReads, "reads/s", 0.9,
                     [&] {
                         for (KV_FILESIZE o : offsets)
                             stream->ReadBlock(buffer.data(), o, 4096);
                     },
                     [&] {
                         for (KV_FILESIZE o : offsets)
                             g_sink = (KV_UINT64)pread(fd, buffer.data(), 4096, o);
                     }});
    pairs.push_back({"KV_Mutex_Lock/Unlock (recursive)", "pthread_mutex_lock/unlock (default)",
                     (double)kLocks, "pairs/s", 0,
                     [&] {
                         // Taken and released by one thread with no other contending, so this is
                         // the cost of the calls alone, without any waiting.
                         for (long i = 0; i < kLocks; i++) {
                             KV_Mutex_Lock(&kvMutex);
                             KV_Mutex_Unlock(&kvMutex);
                         }
                     },
                     [&] {
                         for (long i = 0; i < kLocks; i++) {
                             pthread_mutex_lock(&plainMutex);
                             pthread_mutex_unlock(&plainMutex);
                         }
                     }});
    // A second peer of the same kind as KV_MUTEX: a recursive mutex has to track its owner and
    // depth, which the default one need not. Against this peer the ratio shows the cost of the
    // layer itself.
    pthread_mutex_t recursiveMutex;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&recursiveMutex, &attr);
    // The attributes are needed only while the mutex is initialised; destroying them afterwards
    // does not affect it.
    pthread_mutexattr_destroy(&attr);
    pairs.push_back({"KV_Mutex_Lock/Unlock (recursive)", "pthread_mutex_lock/unlock (recursive)",
                     (double)kLocks, "pairs/s", 0,
                     [&] {
                         for (long i = 0; i < kLocks; i++) {
                             KV_Mutex_Lock(&kvMutex);
                             KV_Mutex_Unlock(&kvMutex);
                         }
                     },
                     [&] {
                         for (long i = 0; i < kLocks; i++) {
                             pthread_mutex_lock(&recursiveMutex);
                             pthread_mutex_unlock(&recursiveMutex);
                         }
                     }});
    // Twice kLocks, 40000000 additions a run. Neither counter is reset between runs: after the
    // warm-up and the default 7 runs each holds 320000000, which fits in 32 bits.
    pairs.push_back({"KV_Atom_Add32", "std::atomic<int32_t>::fetch_add", (double)kLocks * 2, "adds/s", 0.9,
                     [&] {
                         for (long i = 0; i < kLocks * 2; i++)
                             KV_Atom_Add32(&kvCounter, 1);
                     },
                     [&] {
                         for (long i = 0; i < kLocks * 2; i++)
                             stdCounter.fetch_add(1);
                     }});

    printf("%zu MiB file, %d interleaved runs, medians\n\n", sizeMiB, runs);
    printf("Single-threaded process:\n\n");
    RunAndPrint(pairs, runs);

    // The same mutex pairs once a second thread exists: the C library then takes its mutexes
    // with atomic instructions instead of plain stores.
    std::vector<Pair> mutexPairs(pairs.begin() + 2, pairs.begin() + 4);
    std::mutex parkLock;
    // Must be locked before the thread starts: the thread then blocks on it and stays alive, using
    // no processor time, through the whole second table. If it were free, the thread would end at
    // once.
    parkLock.lock();
    std::thread parked([&] { std::lock_guard<std::mutex> wait(parkLock); });
    printf("\nWith a second (idle) thread alive:\n\n");
    RunAndPrint(mutexPairs, runs);
    // Has to precede the join, since the thread cannot finish until it gets this lock.
    parkLock.unlock();
    parked.join();

    // Using both final counts gives the additions a visible result, so they cannot be dropped as
    // unused.
    g_sink = (KV_UINT64)kvCounter + (KV_UINT64)stdCounter.load();

    // Everything the closures refer to is released only here, after the last table has been
    // measured.
    stream->Release();
    close(fd);
    KV_Mutex_Destroy(&kvMutex);
    pthread_mutex_destroy(&recursiveMutex);
    unlink(path.c_str());
    return 0;
}
