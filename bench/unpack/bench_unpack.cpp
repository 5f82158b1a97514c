// Unpacks one large package with `kvpack extract` (the updater's own unpacking: CRC, split,
// LZMA decoding, files) and decodes the same LZMA stream with `xz --format=lzma -d`, each
// as a child process, and reports the best wall time of each, their ratio and peak RSS.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/resource.h>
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

struct Measure
{
    double seconds = 0;
    double cpu = 0; // user + system
    long peakKiB = 0;
    int status = -1;
};

// Runs argv with stdout sent to outPath (or inherited when empty), timing it and taking its
// peak resident set from the kernel's accounting of the child.
Measure runChild(const std::vector<std::string>& argv, const std::string& outPath)
{
    Measure m;
    QElapsedTimer timer;
    timer.start();
    const pid_t pid = fork();
    if (pid == 0) {
        if (!outPath.empty()) {
            const int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0)
                _exit(127);
            close(fd);
        }
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
        return m;
    m.seconds = double(timer.nsecsElapsed()) / 1e9;
    m.peakKiB = usage.ru_maxrss;
    m.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return m;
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
    uint32_t x = seed * 2654435761u + 1;
    while (bytes > 0) {
        buf.clear();
        while (buf.size() < (1u << 20)) {
            x = x * 1664525u + 1013904223u;
            buf += words[(x >> 16) % (sizeof words / sizeof *words)];
            buf += (x & 15) == 0 ? ".\n" : " ";
            if ((x & 255) == 7)
                buf += std::to_string(x % 100000) + ' ';
        }
        const qint64 n = std::min<qint64>(bytes, qint64(buf.size()));
        if (f.write(buf.data(), n) != n)
            return false;
        bytes -= n;
    }
    return true;
}

uint32_t le32(const QByteArray& b, int at)
{
    const auto* u = reinterpret_cast<const unsigned char*>(b.constData() + at);
    return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

bool copyStream(const QString& package, const QString& stream)
{
    QFile in(package);
    QFile out(stream);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray header = in.read(28);
    if (header.size() != 28 || !in.seek(28))
        return false;
    qint64 left = le32(header, 16);
    std::vector<char> buf(1 << 20);
    while (left > 0) {
        const qint64 n = in.read(buf.data(), std::min<qint64>(left, qint64(buf.size())));
        if (n <= 0 || out.write(buf.data(), n) != n)
            return false;
        left -= n;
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
    const QStringList args = app.arguments();
    bool keep = false; // leave the generated package behind for later --package runs
    for (int i = 1; i < args.size(); ++i)
        if (args[i] == "--keep")
            keep = true;
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--keep") {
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
    }
    QTemporaryDir work(base + "/bench-unpack-XXXXXX");
    if (!work.isValid() || files < 1 || sizeMiB < 1)
        return 2;
    work.setAutoRemove(!keep);
    std::string package = given.toStdString();
    if (given.isEmpty()) {
        const QString tree = work.filePath("tree");
        QDir().mkpath(tree + "/bin");
        QDir().mkpath(tree + "/share/docs");
        const qint64 total = sizeMiB << 20;
        for (int i = 0; i < files; ++i) {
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
            {KVPACK_BINARY, "create", "-" + std::to_string(preset), tree.toStdString(), package}, "");
        if (pack.status != 0)
            return 1;
        std::printf("packed in %.1f s%s%s\n", pack.seconds, keep ? ", kept as " : "",
                    keep ? package.c_str() : "");
        QDir(tree).removeRecursively();
    }
    const QString stream = work.filePath("bench.lzma");
    if (!copyStream(QString::fromStdString(package), stream))
        return 1;
    std::printf("package: %lld bytes\n",
                static_cast<long long>(QFile(QString::fromStdString(package)).size()));

    Measure best{1e30, 1e30, 0, 0}, bestXz{1e30, 1e30, 0, 0}, bestXzNull{1e30, 1e30, 0, 0};
    for (int r = 0; r < runs; ++r) {
        const QString out = work.filePath("out");
        QDir(out).removeRecursively();
        const Measure ours = runChild({KVPACK_BINARY, "extract", package, out.toStdString()}, "");
        const Measure xz = runChild({"xz", "--format=lzma", "-dc", stream.toStdString()},
                                    work.filePath("xz.out").toStdString());
        const Measure xzNull = runChild({"xz", "--format=lzma", "-dc", stream.toStdString()}, "/dev/null");
        QFile::remove(work.filePath("xz.out"));
        if (ours.status != 0 || xz.status != 0 || xzNull.status != 0) {
            std::fprintf(stderr, "a run failed: kvpack %d, xz %d\n", ours.status, xz.status);
            return 1;
        }
        std::printf(
            "run %d: kvpack extract %.2f s (cpu %.2f s, %ld KiB peak), xz to file %.2f s (cpu %.2f s), "
            "xz to /dev/null %.2f s (cpu %.2f s)\n",
            r + 1, ours.seconds, ours.cpu, ours.peakKiB, xz.seconds, xz.cpu, xzNull.seconds, xzNull.cpu);
        std::fflush(stdout);
        // Best wall and best CPU time of each, and the highest peak: the machine is shared.
        for (const auto& pair : {std::make_pair(&best, &ours), std::make_pair(&bestXz, &xz),
                                 std::make_pair(&bestXzNull, &xzNull)}) {
            pair.first->seconds = std::min(pair.first->seconds, pair.second->seconds);
            pair.first->cpu = std::min(pair.first->cpu, pair.second->cpu);
            pair.first->peakKiB = std::max(pair.first->peakKiB, pair.second->peakKiB);
        }
    }
    std::printf("best wall: kvpack extract %.2f s, xz to file %.2f s (ratio %.3f), xz to /dev/null %.2f s "
                "(ratio %.3f)\n",
                best.seconds, bestXz.seconds, best.seconds / bestXz.seconds, bestXzNull.seconds,
                best.seconds / bestXzNull.seconds);
    std::printf("best cpu:  kvpack extract %.2f s, xz to file %.2f s (ratio %.3f), xz to /dev/null %.2f s "
                "(ratio %.3f)\n",
                best.cpu, bestXz.cpu, best.cpu / bestXz.cpu, bestXzNull.cpu, best.cpu / bestXzNull.cpu);
    std::printf("peak RSS: kvpack extract %.1f MiB, xz %.1f MiB\n", best.peakKiB / 1024.0,
                bestXz.peakKiB / 1024.0);
    return 0;
}
