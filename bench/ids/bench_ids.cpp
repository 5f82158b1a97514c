// Identifiers and digests, each beside its peer, interleaved round by round; medians.
//
//   bench_ids [rounds=5] [file MiB=1024] [directory=$TMPDIR or /tmp]
//
// The digests read one page-cached file in 1 MiB pieces (as the coreutils programs do), beside
// sha1sum / sha256sum / sha512sum run on the same file and OpenSSL's EVP digests fed the same
// way; the generator's 848-word Mersenne Twister beside std::mt19937; and how many identifiers
// per second the UUID module makes, random and time-based with and without a state file.
#include "kv_basic_random.h"
#include "kv_crypt_sha.h"
#include "kv_uuid.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_timing.h"

// Times groups of closures that do equal work and prints the medians, ours against the others
// where a row has peers. main writes a file of random data, reads it once so that later reads come
// from memory, and describes every measurement as a Row. A single loop then runs all the rows
// round by round, and each result table picks its figures by the position of a side within its
// row. The temporary files are removed by an exit handler, so helpers may simply call exit on
// failure. environ is handed to the spawned programs as their environment.
extern char** environ;

namespace {

// The data file (1 GiB by default) and the clock state go on every way out, failures included.
std::string g_dataPath, g_statePath;

// Registered with atexit, so it runs after a return from main as well as after exit in a helper.
// Such a handler takes no arguments, which is why the paths are globals; an empty one means that
// nothing was created yet.
void RemoveOwnFiles()
{
    if (!g_dataPath.empty())
        unlink(g_dataPath.c_str());
    if (!g_statePath.empty())
        unlink(g_statePath.c_str());
}

// Calls feed(piece, size) for each 1 MiB piece of the file.
void ReadFile(const std::string& path, const std::function<void(const KV_BYTE*, size_t)>& feed)
{
    // Allocated once and kept, so that no timed pass after the first pays for it. Since all calls
    // share it, feed must not call ReadFile itself, nor keep the pointer after it returns.
    static std::vector<KV_BYTE> buffer(1u << 20);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror(path.c_str());
        exit(1);
    }
    ssize_t n;
    // The last piece may be shorter than the buffer, so feed gets the count actually read.
    while ((n = read(fd, buffer.data(), buffer.size())) > 0)
        feed(buffer.data(), size_t(n));
    close(fd);
}

// Runs the program found through PATH on the file and waits for it. The time measured by the
// caller therefore includes starting the process, a cost our in-process digest does not have.
void RunProgram(const char* program, const std::string& path)
{
    pid_t pid;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the program's standard output to nowhere, or its digest lines would land among the
    // results.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(program), const_cast<char*>(path.c_str()), nullptr};
    // The call returns an error number directly. A program that cannot be started may instead
    // appear as a child that exits with 127, which the status check below catches.
    if (posix_spawnp(&pid, program, &actions, nullptr, argv, environ) != 0) {
        fprintf(stderr, "cannot run %s\n", program);
        exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // A program that failed timed nothing worth comparing.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "%s failed on %s\n", program, path.c_str());
        exit(1);
    }
}

// The three functions are template arguments, so one body serves each hash and is bound to its
// context type at compile time.
template <typename Ctx, void (*Start)(Ctx*), void (*Update)(Ctx*, const KV_BYTE*, size_t),
          void (*Finish)(Ctx*, KV_BYTE*)>
void OurDigest(const std::string& path)
{
    Ctx ctx;
    Start(&ctx);
    ReadFile(path, [&](const KV_BYTE* p, size_t n) { Update(&ctx, p, n); });
    // Room for the longest digest used here: SHA-512 fills all 64 bytes, SHA-256 the first 32 and
    // SHA-1 the first 20. The value is thrown away, as only the time matters.
    KV_BYTE out[64];
    Finish(&ctx, out);
}

// Goes through the same ReadFile as OurDigest, so reading costs both the same and the difference
// comes from the hashing.
void OpenSslDigest(const EVP_MD* md, const std::string& path)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    ReadFile(path, [&](const KV_BYTE* p, size_t n) { EVP_DigestUpdate(ctx, p, n); });
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len;
    EVP_DigestFinal_ex(ctx, out, &len);
    EVP_MD_CTX_free(ctx);
}

struct Row
{
    std::string name;
    std::vector<std::function<void()>> sides; // ours first
    // One list per side, one entry per round, in seconds. Rows are created with it empty and main
    // sizes it to match sides before the first round.
    std::vector<std::vector<double>> times;
};

} // namespace

int main(int argc, char** argv)
{
    int rounds = argc > 1 ? std::max(5, atoi(argv[1])) : 5;
    size_t mib = argc > 2 ? size_t(atol(argv[2])) : 1024;
    const char* tmp = getenv("TMPDIR");
    std::string dir = argc > 3 ? argv[3] : (tmp && *tmp ? tmp : "/tmp");

    std::string path = dir + "/bench_ids_data.bin";
    std::string statePath = dir + "/bench_ids_clock.state";
    {
        // A fixed seed gives the same file in each run. The block holds 262144 words of 4 bytes,
        // which is 1 MiB, and is refilled for every MiB written.
        std::mt19937 rng(9);
        std::vector<KV_DWORD> block((1u << 20) / 4);
        FILE* f = fopen(path.c_str(), "wb");
        if (!f) {
            perror(path.c_str());
            return 1;
        }
        // Set only once the file is open, so a failed fopen leaves nothing to remove. The clock
        // state may not exist yet at exit; its unlink then simply fails without harm.
        g_dataPath = path;
        g_statePath = statePath;
        atexit(RemoveOwnFiles);
        bool written = true;
        for (size_t i = 0; written && i < mib; ++i) {
            for (auto& w : block)
                w = rng();
            written = fwrite(block.data(), 4, block.size(), f) == block.size();
        }
        // fclose stands first so that the file is closed even after a failed write. It also
        // flushes the last buffered data, so a full disk may show up only here.
        if (fclose(f) != 0 || !written) {
            fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        ReadFile(path, [](const KV_BYTE*, size_t) {}); // into the page cache
    }

    // The sides of each row are ours, coreutils and OpenSSL in that order, and the report reads
    // them by those positions.
    std::vector<Row> digests = {
        {"SHA-1",
         {[&] { OurDigest<CRYPT_sha1_context, CRYPT_SHA1Start, CRYPT_SHA1Update, CRYPT_SHA1Finish>(path); },
          [&] { RunProgram("sha1sum", path); }, [&] { OpenSslDigest(EVP_sha1(), path); }},
         {}},
        {"SHA-256",
         {[&] {
              OurDigest<CRYPT_sha256_context, CRYPT_SHA256Start, CRYPT_SHA256Update, CRYPT_SHA256Finish>(
                  path);
          },
          [&] { RunProgram("sha256sum", path); }, [&] { OpenSslDigest(EVP_sha256(), path); }},
         {}},
        {"SHA-512",
         {[&] {
              OurDigest<CRYPT_sha512_context, CRYPT_SHA512Start, CRYPT_SHA512Update, CRYPT_SHA512Finish>(
                  path);
          },
          [&] { RunProgram("sha512sum", path); }, [&] { OpenSslDigest(EVP_sha512(), path); }},
         {}},
    };

    const int kOutputs = 100000000;
    // Both generators start from the same seed before any timing and carry on from round to round,
    // so seeding is not part of the figures.
    void* mtState = KV_Random_MT_Start(5489);
    std::mt19937 stdMt(5489);
    // Storing each sum in a volatile keeps the compiler from removing loops whose outputs nobody
    // reads.
    volatile KV_DWORD sink = 0;
    Row twister = {"Mersenne Twister, 10^8 outputs",
                   {[&] {
                        KV_DWORD acc = 0;
                        for (int i = 0; i < kOutputs; ++i)
                            acc += KV_Random_MT_Generate(mtState);
                        sink = acc;
                    },
                    [&] {
                        KV_DWORD acc = 0;
                        for (int i = 0; i < kOutputs; ++i)
                            acc += KV_DWORD(stdMt());
                        sink = acc;
                    }},
                   {}};

    // Has to come before the first identifier is made, and the matching Destroy after the last.
    CKV_UuidModule::Create();
    const int kIds = 20000;
    CKV_ByteString id, stateText;
    // Sets the path on every call because the two time-based rows take turns in each round. It is
    // set once per 20000 identifiers, so it hardly counts in the result.
    auto timeBased = [&](const std::string& tsPath) {
        KvUuidSetTsPath(tsPath.c_str());
        for (int i = 0; i < kIds; ++i)
            KvUuidGenerateTime(0, id, stateText, 0);
    };
    KvUuidSetTsPath(statePath.c_str());
    KvUuidGenerateTime(0, id, stateText, 0); // loads a state, so that the file-less runs can go on
    std::vector<Row> ids = {
        {"KvUuidGenerateRandom",
         {[&] {
             for (int i = 0; i < kIds; ++i)
                 KvUuidGenerateRandom(0, id);
         }},
         {}},
        {"KvUuidGenerateTime, state file", {[&] { timeBased(statePath); }}, {}},
        {"KvUuidGenerateTime, no state file", {[&] { timeBased(dir + "/no-such-dir/clock.state"); }}, {}},
    };

    // Holds pointers to the rows inside digests and ids, so neither vector may grow from here on,
    // or the pointers would dangle.
    std::vector<Row*> all;
    for (auto& r : digests)
        all.push_back(&r);
    all.push_back(&twister);
    for (auto& r : ids)
        all.push_back(&r);
    for (Row* r : all)
        r->times.resize(r->sides.size());
    for (int round = 0; round < rounds; ++round) {
        for (Row* r : all) {
            // Rotate who goes first from round to round.
            size_t n = r->sides.size();
            for (size_t k = 0; k < n; ++k) {
                // With three sides, round 0 runs 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2,
                // 0, 1. Rows with one side always run side 0.
                size_t side = (k + size_t(round)) % n;
                r->times[side].push_back(Seconds(r->sides[side]));
            }
        }
    }

    double bytes = double(mib) * (1u << 20);
    printf("%d rounds, medians; digests over a page-cached %zu MiB file\n\n", rounds, mib);
    printf("%-10s %12s %14s %14s %16s\n", "digest", "ours MB/s", "coreutils MB/s", "ratio", "OpenSSL MB/s");
    for (const Row& r : digests) {
        // Rates use millions of bytes: 1024 MiB hashed in 1 s is 1074 MB/s. The ratio is the
        // coreutils time over ours, so 3 s against our 2 s prints 1.50x.
        double ours = Median(r.times[0]), core = Median(r.times[1]), ssl = Median(r.times[2]);
        printf("%-10s %12.0f %14.0f %13.2fx %16.0f\n", r.name.c_str(), bytes / ours / 1e6, bytes / core / 1e6,
               core / ours, bytes / ssl / 1e6);
    }
    // These are times for 100000000 outputs: 0.25 s prints as 400 M/s, and a ratio above 1 means
    // ours is faster.
    double mtOurs = Median(twister.times[0]), mtStd = Median(twister.times[1]);
    printf("\n%-34s ours %.0f M/s, std::mt19937 %.0f M/s, ratio %.2fx\n", twister.name.c_str(),
           kOutputs / mtOurs / 1e6, kOutputs / mtStd / 1e6, mtStd / mtOurs);
    printf("\n");
    for (const Row& r : ids)
        printf("%-34s %8.0f identifiers/s\n", r.name.c_str(), kIds / Median(r.times[0]));

    KV_Random_MT_Close(mtState);
    CKV_UuidModule::Destroy();
    return 0;
}
