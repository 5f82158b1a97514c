// Downloads one URL into one file with the updater's downloader, a progress bar and a
// time-remaining label attached, and prints one line:
//   bytes=<n> seconds=<s> mib_per_s=<r> peak_rss_kib=<k> ok=<0|1>
// The per-piece debug lines are dropped, so the figure is the downloader's, not the terminal's.
#include "qhttpdownloads.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>

#include <cstdio>
#include <sys/resource.h>

namespace {
void dropMessages(QtMsgType, const QMessageLogContext&, const QString&) {}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s URL OUTFILE\n", argv[0]);
        return 2;
    }
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(dropMessages);
    QApplication app(argc, argv);

    QProgressBar bar;
    QLabel label;
    QHttpDownLoadS downloader(nullptr, &bar, &label, nullptr);
    const QString out = QString::fromLocal8Bit(argv[2]);
    if (!downloader.setUrlAndFilePath(QUrl(QString::fromLocal8Bit(argv[1])), out)) {
        std::fprintf(stderr, "URL or file refused\n");
        return 2;
    }
    bool ok = false;
    QObject::connect(&downloader, &QHttpDownLoadS::oneDownLoadFinish, [&] {
        ok = true;
        app.quit();
    });
    QObject::connect(&downloader, &QHttpDownLoadS::errorfinish, [&] { app.quit(); });
    QTimer::singleShot(15 * 60 * 1000, &app, [&] { app.quit(); });

    QElapsedTimer clock;
    clock.start();
    if (!downloader.startDownLoads())
        return 1;
    app.exec();
    const double seconds = clock.nsecsElapsed() / 1e9;
    const qint64 bytes = QFileInfo(out).size();

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("bytes=%lld seconds=%.3f mib_per_s=%.1f peak_rss_kib=%ld ok=%d\n",
                static_cast<long long>(bytes), seconds, bytes / 1048576.0 / seconds, usage.ru_maxrss,
                ok && bar.value() == 100 ? 1 : 0);
    return ok ? 0 : 1;
}
