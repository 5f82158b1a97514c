// A host application built against an installed svclink (through pkg-config or the CMake package):
// it links the library, logs a user in at the service stand-in and waits for the permission notice
// the stand-in sends back.
//
// Usage: host SVCSTANDIN
// Prints the path of the svclink it loaded. Exit status: 0 done, 1 failed, 77 skipped (the fixed
// ports are held by another process and no private network namespace can be made).
#include "privatenet.h"
#include "svclink.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

#include <cstdio>
#include <dlfcn.h>

namespace {

QString g_noticeDocid;

void onPerm(_KLS_RMS_PREMISSION_MSG* msg)
{
    g_noticeDocid = msg->Docid;
    KLS_ReleaseBuffer(msg, KLS_BUFFER_PERMISSION_MSG);
    QCoreApplication::quit();
}

} // namespace

int main(int argc, char** argv)
{
    // The service's ports are fixed: a private network where one can be made.
    if (!svclinktest::enterPrivateNetwork()) {
        const std::string held = svclinktest::heldServicePort();
        if (!held.empty()) {
            printf("skipped: %s, and no private network namespace can be made\n", held.c_str());
            return 77;
        }
    }
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        fprintf(stderr, "usage: host SVCSTANDIN\n");
        return 1;
    }
    Dl_info info = {};
    if (dladdr(reinterpret_cast<void*>(&KLS_ConnectLocalService), &info) && info.dli_fname)
        printf("svclink: %s\n", info.dli_fname);

    QProcess standIn;
    standIn.setProcessChannelMode(QProcess::MergedChannels);
    standIn.start(QString::fromLocal8Bit(argv[1]),
                  {QStringLiteral("--port"), QStringLiteral("44421"), QStringLiteral("--exit-after"),
                   QStringLiteral("1"), QStringLiteral("--notice"),
                   QStringLiteral(R"({"Type":1100,"AclChangeType":1,"Docid":"installed-doc"})")});
    if (!standIn.waitForStarted(10000) || !standIn.waitForReadyRead(10000)) {
        fprintf(stderr, "the service stand-in did not start\n");
        return 1;
    }
    KLS_SetUpdatePermCallbacks(onPerm);
    if (KLS_ConnectLocalService(0) != 0 || KLS_SubscribeUserid(true, "installed-host", "/opt/kelvra") != 0) {
        fprintf(stderr, "the requests failed\n");
        return 1;
    }
    QTimer::singleShot(15000, &app, &QCoreApplication::quit);
    app.exec();
    KLS_SetUpdatePermCallbacks(nullptr);
    standIn.waitForFinished(10000);
    const QString seen = QString::fromLocal8Bit(standIn.readAll());
    printf("%s", qPrintable(seen));
    const bool loginArrived = seen.contains(QLatin1String("\"Userid\": \"installed-host\""));
    printf("login at the stand-in: %s\nnotice from the stand-in: %s\n", loginArrived ? "yes" : "no",
           qPrintable(g_noticeDocid.isEmpty() ? QStringLiteral("none") : g_noticeDocid));
    return loginArrived && g_noticeDocid == QLatin1String("installed-doc") ? 0 : 1;
}
