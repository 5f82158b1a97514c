// Downloads one URL into one file with the updater's downloader, a progress bar and a
// time-remaining label attached, and prints one line:
//   bytes=<n> seconds=<s> mib_per_s=<r> peak_rss_kib=<k> ok=<0|1>
// With --interrupt-at-half the transfer is stopped once half has arrived and continued by a
// new downloader, as the next run would continue it (Range from the partial file's end, with
// If-Range carrying the server's validator); the time is the whole of both.
// The per-piece debug lines are dropped, so the figure is the downloader's, not the terminal's.
#include "qhttpdownloads.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <sys/resource.h>

namespace {
void dropMessages(QtMsgType, const QMessageLogContext&, const QString&) {}

// A download into out with a downloader of its own: from the partial file's end when offset
// says so (with If-Range), else from 0.
struct Transfer
{
    Transfer(const QUrl& url, const QString& out, qint64 offset, const QByteArray& validator)
        : downloader(nullptr, &bar, &label, &this->offset), offset(offset)
    {
        configured = downloader.setUrlAndFilePath(url, out, offset > 0);
        downloader.setIfRange(validator);
    }
    QProgressBar bar;
    QLabel label;
    QHttpDownLoadS downloader;
    qint64 offset = 0;
    bool configured = false;
};

} // namespace

int main(int argc, char** argv)
{
    const bool interrupt = argc == 4 && qstrcmp(argv[1], "--interrupt-at-half") == 0;
    if (argc != 3 && !interrupt) {
        std::fprintf(stderr, "usage: %s [--interrupt-at-half] URL OUTFILE\n", argv[0]);
        return 2;
    }
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(dropMessages);
    QApplication app(argc, argv);
    const QUrl url(QString::fromLocal8Bit(argv[argc - 2]));
    const QString out = QString::fromLocal8Bit(argv[argc - 1]);
    QFile::remove(out);

    std::unique_ptr<Transfer> transfer(new Transfer(url, out, 0, QByteArray()));
    if (!transfer->configured) {
        std::fprintf(stderr, "URL or file refused\n");
        return 2;
    }
    bool ok = false;
    bool interrupted = false;
    const auto watch = [&](Transfer* t) {
        QObject::connect(&t->downloader, &QHttpDownLoadS::oneDownLoadFinish, [&] {
            ok = true;
            app.quit();
        });
        QObject::connect(&t->downloader, &QHttpDownLoadS::errorfinish, [&] { app.quit(); });
    };
    watch(transfer.get());
    if (interrupt) {
        QObject::connect(&transfer->bar, &QProgressBar::valueChanged, [&](int value) {
            if (interrupted || value < 50)
                return;
            interrupted = true;
            // Stopped, then continued by a new downloader from what is on disk, once control
            // is back (not inside the old reply's own signal).
            transfer->downloader.stopDownLoads();
            QTimer::singleShot(0, &app, [&] {
                const QByteArray validator = transfer->downloader.validator();
                transfer.reset(new Transfer(url, out, QFileInfo(out).size(), validator));
                watch(transfer.get());
                if (!transfer->downloader.startDownLoads())
                    app.quit();
            });
        });
    }
    QTimer::singleShot(15 * 60 * 1000, &app, [&] { app.quit(); });

    QElapsedTimer clock;
    clock.start();
    if (!transfer->downloader.startDownLoads())
        return 1;
    app.exec();
    const double seconds = clock.nsecsElapsed() / 1e9;
    const qint64 bytes = QFileInfo(out).size();

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("bytes=%lld seconds=%.3f mib_per_s=%.1f peak_rss_kib=%ld ok=%d\n",
                static_cast<long long>(bytes), seconds, bytes / 1048576.0 / seconds, usage.ru_maxrss,
                ok && transfer->bar.value() == 100 && (!interrupt || interrupted) ? 1 : 0);
    return ok ? 0 : 1;
}
