// Drives one whole update in this process with the real download window, against a local
// update server, and measures how long its event loop was kept from running: a precise 2 ms
// timer ticks throughout, and the longest interval between two ticks from the first byte of
// the package on disk to the "Install" question is the window's longest freeze. The question
// is then declined, which ends the run.
//   bench_responsive URL SIZE SIGNATURE_FILE
// The trusted key comes from the updater's settings (XDG_CONFIG_HOME), the work folder from
// TMPDIR, as for the program itself.
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "creadermodulemanager.h"
#include "csetup_commandline.h"
#include "dlgdownload.h"
#include "ui_dlgdownload.h"
#include "updaterapp.h"

namespace {

struct Gap
{
    qint64 ms;
    QString during; // the window's label when the gap ended
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_responsive URL SIZE SIGNATURE_FILE\n");
        return 2;
    }
    QApplication application(argc, argv);
    QFile signatureFile(QString::fromLocal8Bit(argv[3]));
    if (!signatureFile.open(QIODevice::ReadOnly))
        return 2;
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});

    UpdaterApp app;
    app.m_cmd->parserParam(QStringLiteral("type:\"Update List\",updater:\"Auto\",version:\"7.1.5.0425\""));
    app.m_moduleManager = new CReaderModuleManager(QStringLiteral("Update List"), &app, nullptr);
    MODULEINFO module;
    module.strName = QStringLiteral("Kelvra Reader");
    module.strVersion = QStringLiteral("7.2.0.1");
    module.strUrl = QString::fromLocal8Bit(argv[1]);
    module.strSize = QString::fromLocal8Bit(argv[2]) + QStringLiteral("B");
    module.strSignature = QString::fromLatin1(signatureFile.readLine().trimmed());
    module.bResult = true;
    const QString package = DlgDownload::downloadDirectory() + DlgDownload::targetNameFromUrl(module.strUrl);

    QElapsedTimer run;
    QElapsedTimer sinceTick;
    qint64 firstByteMs = -1;
    qint64 questionMs = -1;
    std::vector<Gap> gaps;
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    heartbeat.setInterval(2);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        if (firstByteMs < 0 && QFileInfo(package).size() > 0)
            firstByteMs = run.elapsed();
        if (firstByteMs >= 0 && questionMs < 0)
            gaps.push_back({sinceTick.elapsed(), app.m_downloadWindow->ui->timeRemainLabel->text()});
        sinceTick.restart();
        QWidget* modal = QApplication::activeModalWidget();
        if (questionMs < 0 && modal && modal->objectName() == QLatin1String("DlgMessage")) {
            questionMs = run.elapsed();
            heartbeat.stop();
            QTimer::singleShot(0, modal, [modal] { static_cast<QDialog*>(modal)->reject(); });
        }
    });
    run.start();
    sinceTick.start();
    heartbeat.start();
    app.m_downloadWindow->setSelectUpdates({&module});
    app.m_downloadWindow->startShowDownload();
    if (!app.m_finished)
        QApplication::exec();
    if (questionMs < 0 || gaps.empty()) {
        std::fprintf(stderr, "the run ended without the install question\n");
        return 1;
    }
    const auto longest =
        std::max_element(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.ms < b.ms; });
    const auto over = std::count_if(gaps.begin(), gaps.end(), [](const Gap& g) { return g.ms > 20; });
    std::printf("first byte %.2f s, install question %.2f s; longest gap %lld ms (at \"%s\"), %ld gaps over "
                "20 ms of %zu ticks\n",
                firstByteMs / 1000.0, questionMs / 1000.0, static_cast<long long>(longest->ms),
                qPrintable(longest->during), static_cast<long>(over), gaps.size());
    return 0;
}
