// Unpacks one large package with `kvpack extract` (the updater's own unpacking: header, CRC
// and index checks, then one decoding pass straight into the files) and with lzma_peer (a
// hand-made liblzma unpacker writing the same files), each as a child process, in turn, on
// all cores and pinned to one; reports the medians of wall time, their ratio, peak RSS and the
// peak disk use of the target folder while it runs.
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Outcome of one child process. A status of -1 means that it could not be waited for or was ended
// by a signal; otherwise it is the child's exit code, so callers need only test for nonzero.
struct Measure
{
    double seconds = 0;
    double cpu = 0; // user + system
    long peakKiB = 0;
    qint64 peakDisk = 0; // bytes under the watched folder, sampled while the child runs
    int status = -1;
};

// Adds up allocated blocks, not file lengths, so space reserved ahead of the data counts too. A
// file that disappears between the listing and lstat is skipped, and a folder not yet created
// gives 0, so this can run while the child is still writing.
qint64 diskUse(const QString& dir)
{
    qint64 total = 0;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        struct stat st;
        // st_blocks is in units of 512 bytes whatever the file system's own block size: 8 blocks
        // are 4096 bytes.
        if (::lstat(QFile::encodeName(it.filePath()).constData(), &st) == 0)
            total += qint64(st.st_blocks) * 512;
    }
    return total;
}

// Runs argv, timing it, taking its peak resident set from the kernel's accounting of the child
// and sampling the disk use under watch every 20 ms.
Measure runChild(const std::vector<std::string>& argv, const QString& watch)
{
    Measure m;
    QElapsedTimer timer;
    // Started before fork, so the cost of creating the process and loading the program is part of
    // the wall time.
    timer.start();
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        // execvp needs a null pointer after the last argument. It also searches PATH, which is how
        // the bare name taskset is found.
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only if execvp failed. _exit skips the exit handlers and stdio buffers copied
        // from the parent, which would otherwise be run or printed twice.
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    for (;;) {
        // Returns 0 while the child runs, which leads to another disk sample and a sleep. Once the
        // child has ended, this call reaps it and fills usage for that child alone, so earlier
        // runs don't leak into the figures.
        const pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid)
            break;
        if (done < 0)
            return m;
        if (!watch.isEmpty())
            m.peakDisk = std::max(m.peakDisk, diskUse(watch));
        usleep(20000);
    }
    // Read before the last disk scan below, so that scan isn't charged to the child.
    m.seconds = double(timer.nsecsElapsed()) / 1e9;
    m.peakKiB = usage.ru_maxrss;
    // Seconds and microseconds are summed apart: 1 s 500000 us of user time and 0 s 250000 us of
    // system time give 1.75.
    m.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // One more sample after the end, so that even a child that finishes before the first poll has
    // its finished files counted.
    if (!watch.isEmpty())
        m.peakDisk = std::max(m.peakDisk, diskUse(watch));
    return m;
}

// Works on its own copy, so the caller's run order is kept. An even count averages the middle two:
// 4, 1, 3, 2 gives 2.5. An empty list gives 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Text-like data from a small vocabulary: compresses about 4:1, decodes at a typical rate.
bool writePayload(const QString& path, qint64 bytes, uint32_t seed)
{
    static const char* words[] = {"update",    "package",  "reader", "install", "version", "module", "kelvra",
                                  "pagelet",   "file",     "stream", "index",   "decode",  "setup",  "server",
                                  "signature", "progress", "window", "the",     "a",       "of",     "and",
                                  "to",        "in",       "is",     "for",     "with",    "on",     "as"};
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    std::string buf;
    // The sequence depends on the seed alone, so the same options give the same payload. The
    // multiplication spreads neighbouring seeds apart; seed 0 starts at x = 1. Unsigned arithmetic
    // wraps at 32 bits by definition.
    uint32_t x = seed * 2654435761u + 1;
    while (bytes > 0) {
        buf.clear();
        while (buf.size() < (1u << 20)) {
            // The word is chosen from the upper bits because the low bits of such a generator
            // repeat after few steps. The low four bits go through all 16 values in turn, so every
            // sixteenth word ends a line.
            x = x * 1664525u + 1013904223u;
            buf += words[(x >> 16) % (sizeof words / sizeof *words)];
            buf += (x & 15) == 0 ? ".\n" : " ";
            if ((x & 255) == 7)
                buf += std::to_string(x % 100000) + ' ';
        }
        // The buffer ends on a whole word and so runs a little past 1 MiB; the last piece is cut
        // to give the file exactly the size asked for.
        const qint64 n = std::min<qint64>(bytes, qint64(buf.size()));
        if (f.write(buf.data(), n) != n)
            return false;
        bytes -= n;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qint64 sizeMiB = 1024;
    int files = 8;
    int preset = 6;
    int runs = 3;
    QString base = QDir::tempPath();
    QString given; // an existing package to unpack instead of a generated one
    QString tree;  // an existing tree to pack instead of a generated payload
    const QStringList args = app.arguments();
    bool keep = false; // leave the generated package behind for later --package runs
    // A separate pass, because the loop over option pairs stops before the last argument and would
    // miss a --keep there.
    for (int i = 1; i < args.size(); ++i)
        if (args[i] == "--keep")
            keep = true;
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--keep") {
            // Together with the loop's += 2 this moves on by one. In "--keep --size 64", i goes
            // from 1 to 0 to 2, and --size is still paired with 64.
            --i;
            continue;
        }
        if (args[i] == "--size")
            sizeMiB = args[i + 1].toLongLong();
        else if (args[i] == "--files")
            files = args[i + 1].toInt();
        else if (args[i] == "--preset")
            preset = args[i + 1].toInt();
        else if (args[i] == "--runs")
            runs = args[i + 1].toInt();
        else if (args[i] == "--dir")
            base = args[i + 1];
        else if (args[i] == "--package")
            given = args[i + 1];
        else if (args[i] == "--tree")
            tree = args[i + 1];
    }
    // Package, payload and output all live under this folder, so --dir also chooses the disk being
    // measured.
    QTemporaryDir work(base + "/bench-unpack-XXXXXX");
    if (!work.isValid() || files < 1 || sizeMiB < 1)
        return 2;
    work.setAutoRemove(!keep);
    std::string package = given.toStdString();
    // An existing package wins over --tree, and only without either is a payload generated. The
    // empty watch string turns off disk sampling while packing.
    if (given.isEmpty() && !tree.isEmpty()) {
        package = work.filePath("bench.pkg").toStdString();
        const Measure pack = runChild(
            {KVPACK_BINARY, "create", "-" + std::to_string(preset), tree.toStdString(), package}, QString());
        if (pack.status != 0)
            return 1;
    } else if (given.isEmpty()) {
        const QString tree = work.filePath("tree");
        QDir().mkpath(tree + "/bin");
        QDir().mkpath(tree + "/share/docs");
        const qint64 total = sizeMiB << 20;
        for (int i = 0; i < files; ++i) {
            // Even numbers go to bin and odd ones to share/docs, so the package has nested
            // folders. The file number is also the seed, which makes the contents differ.
            const QString name =
                (i % 2 ? tree + "/share/docs/part" : tree + "/bin/part") + QString::number(i);
            if (!writePayload(name, total / files, uint32_t(i)))
                return 1;
        }
        std::printf("payload: %lld MiB in %d files; packing with kvpack create -%d ...\n",
                    static_cast<long long>(sizeMiB), files, preset);
        std::fflush(stdout);
        package = work.filePath("bench.pkg").toStdString();
        const Measure pack = runChild(
            {KVPACK_BINARY, "create", "-" + std::to_string(preset), tree.toStdString(), package}, QString());
        if (pack.status != 0)
            return 1;
        std::printf("packed in %.1f s%s%s\n", pack.seconds, keep ? ", kept as " : "",
                    keep ? package.c_str() : "");
        // Frees the payload's space before the timed runs; from here on only the package is
        // needed.
        QDir(tree).removeRecursively();
    }
    const qint64 packageBytes = QFile(QString::fromStdString(package)).size();
    std::printf("package: %lld bytes\n", static_cast<long long>(packageBytes));

    // The same target folder for both, emptied before every run.
    const QString out = work.filePath("out");
    // One command line with its results over all runs. Times are kept one by one for the median,
    // while the two peaks keep only the highest value.
    struct Side
    {
        const char* name;
        std::vector<std::string> argv;
        std::vector<double> wall, cpu;
        long peakKiB = 0;
        qint64 peakDisk = 0;
    };
    const std::string cpu = std::to_string(sched_getcpu() < 0 ? 0 : sched_getcpu());
    // The order matters: the ratios at the end take entries 0 and 1 as the pair on all cores and 2
    // and 3 as the pinned pair. Both pinned commands use the same core.
    std::vector<Side> sides = {
        {"kvpack extract", {KVPACK_BINARY, "extract", package, out.toStdString()}, {}, {}},
        {"lzma_peer", {LZMA_PEER_BINARY, package, out.toStdString()}, {}, {}},
        {"kvpack extract, one core",
         {"taskset", "-c", cpu, KVPACK_BINARY, "extract", package, out.toStdString()},
         {},
         {}},
        {"lzma_peer, one core", {"taskset", "-c", cpu, LZMA_PEER_BINARY, package, out.toStdString()}, {}, {}},
    };
    qint64 filesBytes = 0;
    for (int r = 0; r < runs; ++r) {
        // The sides take turns within each round, so a slow spell of the machine doesn't fall on
        // one side only.
        for (Side& side : sides) {
            QDir(out).removeRecursively();
            const Measure m = runChild(side.argv, out);
            if (m.status != 0) {
                std::fprintf(stderr, "%s failed (%d)\n", side.name, m.status);
                return 1;
            }
            // Overwritten by each run, so the summary shows the blocks held by the last run's
            // finished files.
            filesBytes = diskUse(out);
            side.wall.push_back(m.seconds);
            side.cpu.push_back(m.cpu);
            side.peakKiB = std::max(side.peakKiB, m.peakKiB);
            side.peakDisk = std::max(side.peakDisk, m.peakDisk);
            std::printf("run %d: %-26s %6.2f s (cpu %6.2f s), %6.1f MiB peak RSS, target peak %lld MiB\n",
                        r + 1, side.name, m.seconds, m.cpu, m.peakKiB / 1024.0,
                        static_cast<long long>(m.peakDisk >> 20));
            std::fflush(stdout);
        }
    }
    std::printf("\nmedians of %d runs:\n", runs);
    for (const Side& side : sides)
        std::printf("  %-26s %6.2f s (cpu %6.2f s), peak RSS %6.1f MiB, target peak %lld MiB\n", side.name,
                    median(side.wall), median(side.cpu), side.peakKiB / 1024.0,
                    static_cast<long long>(side.peakDisk >> 20));
    // Each ratio is kvpack's median over the peer's, so below 1 means kvpack took less time: 2.0 s
    // against 2.5 s prints 0.800.
    std::printf("ratio all cores: %.3f (wall), %.3f (cpu); one core: %.3f (wall)\n",
                median(sides[0].wall) / median(sides[1].wall), median(sides[0].cpu) / median(sides[1].cpu),
                median(sides[2].wall) / median(sides[3].wall));
    std::printf("disk: package %lld MiB + files %lld MiB = %lld MiB; target folder peak %lld MiB\n",
                static_cast<long long>(packageBytes >> 20), static_cast<long long>(filesBytes >> 20),
                static_cast<long long>((packageBytes + filesBytes) >> 20),
                static_cast<long long>(sides[0].peakDisk >> 20));
    return 0;
}
