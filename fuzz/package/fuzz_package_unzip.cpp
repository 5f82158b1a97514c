// Whole unpacking of any bytes into a scratch unpack area: no crash, no leak, nothing
// written beside the target, and nothing left in it after a failure.
#include "kvfzip.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

QString g_root;

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qInstallMessageHandler(quiet);
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fuzz-package-XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl holds the real directory name from here
    // on.
    if (!mkdtemp(tmpl.data()))
        std::abort();
    g_root = QString::fromStdString(tmpl);
    // Temporary files placed by TMPDIR now land under g_root, where the listing after each run
    // would show any left behind.
    setenv("TMPDIR", tmpl.c_str(), 1);
    std::atexit([] { QDir(g_root).removeRecursively(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString area = g_root + "/KelvraPagelet/uncompress/";
    // Starts each input with an empty area, so leftovers of an earlier run are not blamed on this
    // one.
    QDir(g_root + "/KelvraPagelet").removeRecursively();
    QDir().mkpath(area);
    const QString package = g_root + "/input.pkg";
    {
        // The inner scope closes the file, and so flushes it, before Unzip2 opens the package by
        // name.
        QFile f(package);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        f.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    const int code = CKV_Fzip::Unzip2(package, area);
    if (code < -4 || code > 1)
        std::abort();
    QStringList beside = QDir(g_root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    // Gives the list a fixed order for the comparison below: uppercase "KelvraPagelet" sorts
    // before "input.pkg".
    beside.sort();
    const QStringList inner =
        QDir(g_root + "/KelvraPagelet").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    if (beside != QStringList({"KelvraPagelet", "input.pkg"}) || inner != QStringList({"uncompress"})) {
        std::fprintf(stderr, "unpacking wrote outside its target: %s\n", qPrintable(beside.join(" ")));
        std::abort();
    }
    // Any code but 1, 0 included, must leave the area empty. Hidden entries count too, so a
    // leftover dot file is also caught.
    if (code != 1 &&
        !QDir(area).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty()) {
        std::fprintf(stderr, "a failed unpacking (%d) left files behind\n", code);
        std::abort();
    }
    return 0;
}
