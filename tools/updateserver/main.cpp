// kvupdateserver: a local update server on 127.0.0.1 for tests and demos.
//
//   kvupdateserver --root DIR [--port N] [--port-file FILE] [--query-delay MS] [--rate KIB]
//
// Prints the endpoint to configure as the updater's update server, then logs one line per
// request until it is stopped.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTextStream>

#include <cstdio>

#include "testhttpserver.h"
#include "updateserversite.h"

// Sets up in a fixed order: check the options, listen, install the site, then announce the port
// and enter the event loop. Status 2 stands for bad options, 1 for a failure to listen or to write
// the port file.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kvupdateserver"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Answers the update query from DIR/manifest.json and serves the packages of DIR, on 127.0.0.1."));
    parser.addHelpOption();
    const QCommandLineOption rootOption(
        QStringLiteral("root"), QStringLiteral("Directory of packages and manifest."), QStringLiteral("DIR"));
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("Port to listen on (0: a free one)."),
                                        QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption portFileOption(QStringLiteral("port-file"),
                                            QStringLiteral("Write the port number into FILE once listening."),
                                            QStringLiteral("FILE"));
    const QCommandLineOption queryDelayOption(
        QStringLiteral("query-delay"), QStringLiteral("Answer the update query after MS milliseconds."),
        QStringLiteral("MS"), QStringLiteral("0"));
    const QCommandLineOption rateOption(
        QStringLiteral("rate"), QStringLiteral("Send packages at about KIB KiB per second (0: full speed)."),
        QStringLiteral("KIB"), QStringLiteral("0"));
    parser.addOption(rootOption);
    parser.addOption(queryDelayOption);
    parser.addOption(rateOption);
    parser.addOption(portOption);
    parser.addOption(portFileOption);
    parser.process(app);

    QTextStream err(stderr);
    const QString root = parser.value(rootOption);
    // The empty case is tested on its own because QDir takes an empty path as the current
    // directory, which exists.
    if (root.isEmpty() || !QDir(root).exists()) {
        err << "kvupdateserver: --root must name an existing directory\n";
        return 2;
    }
    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    // The range test must precede the cast to quint16 below, which would turn 65536 into 0. A
    // negative number already fails in toUInt.
    if (!portOk || port > 65535) {
        err << "kvupdateserver: --port must be a number from 0 to 65535\n";
        return 2;
    }

    bool delayOk = false;
    bool rateOk = false;
    const int queryDelay = parser.value(queryDelayOption).toInt(&delayOk);
    const qint64 rateKiB = parser.value(rateOption).toLongLong(&rateOk);
    // The upper bound of 2^40 keeps the later multiplication by 1024 at no more than 2^50, well
    // inside qint64.
    if (!delayOk || queryDelay < 0 || !rateOk || rateKiB < 0 || rateKiB > (qint64(1) << 40)) {
        err << "kvupdateserver: --query-delay and --rate take whole numbers of 0 or more\n";
        return 2;
    }

    TestHttpServer server;
    // Port 0 lets the system choose a free port, so everything after this asks server.port() or
    // server.url() and does not reuse the option's value.
    if (!server.listen(static_cast<quint16>(port))) {
        err << "kvupdateserver: cannot listen: " << server.errorString() << "\n";
        return 1;
    }
    UpdateServerSite site(root);
    // The option is in KiB and the site is given bytes: --rate 512 passes 524288.
    site.setPacing(queryDelay, rateKiB * 1024);
    site.install(&server);

    QTextStream out(stdout);
    // One log line per request, with the Range header added when present, so a resumed download
    // can be told from a full one. The flush makes each line visible at once to a program watching
    // the output.
    QObject::connect(&server, &TestHttpServer::requestReceived, [&out](const TestHttpRequest& request) {
        out << request.method << ' ' << request.target;
        if (request.hasHeader("Range"))
            out << " Range: " << request.header("Range");
        out << '\n';
        out.flush();
    });

    // Written only after the server listens and the site is installed, so whoever finds the file
    // can connect straight away.
    if (parser.isSet(portFileOption)) {
        // Written whole under a temporary name, so a reader never sees half a number.
        const QString portFile = parser.value(portFileOption);
        QFile file(portFile + QStringLiteral(".part"));
        // The explicit flush brings out write errors, such as a full disk, while they can still be
        // reported and before the file gets its final name.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(QByteArray::number(server.port()) + "\n") < 0 || !file.flush()) {
            err << "kvupdateserver: cannot write " << portFile << "\n";
            return 1;
        }
        file.close();
        // QFile::rename does not replace an existing file, so one left by an earlier run has to go
        // first. The result of the removal is not needed: if the old file is still there, the
        // rename fails and is reported.
        QFile::remove(portFile);
        if (!QFile::rename(file.fileName(), portFile)) {
            err << "kvupdateserver: cannot write " << portFile << "\n";
            return 1;
        }
    }

    // Prints the full query address with the real port, which is the only place to learn it when
    // port 0 was asked for without --port-file.
    out << "kvupdateserver: serving " << QDir(root).absolutePath() << " at "
        << server.url(QString::fromLatin1(UpdateServerSite::kQueryPath)).toString() << '\n';
    out.flush();
    return QCoreApplication::exec();
}
