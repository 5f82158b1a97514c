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

namespace {

struct Options
{
    QString root;
    uint port = 0;
    bool hasPortFile = false;
    QString portFile;
    int queryDelay = 0;
    qint64 rateKiB = 0;
};

void declareOptions(QCommandLineParser* parser)
{
    parser->setApplicationDescription(QStringLiteral(
        "Answers the update query from DIR/manifest.json and serves the packages of DIR, on 127.0.0.1."));
    parser->addHelpOption();
    // Added in the order --help lists them.
    parser->addOption({QStringLiteral("root"), QStringLiteral("Directory of packages and manifest."),
                       QStringLiteral("DIR")});
    parser->addOption({QStringLiteral("query-delay"),
                       QStringLiteral("Answer the update query after MS milliseconds."), QStringLiteral("MS"),
                       QStringLiteral("0")});
    parser->addOption({QStringLiteral("rate"),
                       QStringLiteral("Send packages at about KIB KiB per second (0: full speed)."),
                       QStringLiteral("KIB"), QStringLiteral("0")});
    parser->addOption({QStringLiteral("port"), QStringLiteral("Port to listen on (0: a free one)."),
                       QStringLiteral("N"), QStringLiteral("0")});
    parser->addOption({QStringLiteral("port-file"),
                       QStringLiteral("Write the port number into FILE once listening."),
                       QStringLiteral("FILE")});
}

// The options checked; false after saying on err what is wrong.
bool readOptions(const QCommandLineParser& parser, Options* options, QTextStream& err)
{
    options->root = parser.value(QStringLiteral("root"));
    if (options->root.isEmpty() || !QDir(options->root).exists()) {
        err << "kvupdateserver: --root must name an existing directory\n";
        return false;
    }
    bool portOk = false;
    options->port = parser.value(QStringLiteral("port")).toUInt(&portOk);
    if (!portOk || options->port > 65535) {
        err << "kvupdateserver: --port must be a number from 0 to 65535\n";
        return false;
    }
    bool delayOk = false;
    bool rateOk = false;
    options->queryDelay = parser.value(QStringLiteral("query-delay")).toInt(&delayOk);
    options->rateKiB = parser.value(QStringLiteral("rate")).toLongLong(&rateOk);
    if (!delayOk || options->queryDelay < 0 || !rateOk || options->rateKiB < 0 ||
        options->rateKiB > (qint64(1) << 40)) {
        err << "kvupdateserver: --query-delay and --rate take whole numbers of 0 or more\n";
        return false;
    }
    options->hasPortFile = parser.isSet(QStringLiteral("port-file"));
    options->portFile = parser.value(QStringLiteral("port-file"));
    return true;
}

void logRequests(TestHttpServer* server, QTextStream& out)
{
    QObject::connect(server, &TestHttpServer::requestReceived, [&out](const TestHttpRequest& request) {
        out << request.method << ' ' << request.target;
        if (request.hasHeader("Range"))
            out << " Range: " << request.header("Range");
        out << '\n';
        out.flush();
    });
}

// Written whole under a temporary name, so a reader never sees half a number.
bool writePortFile(const QString& portFile, quint16 port, QTextStream& err)
{
    QFile file(portFile + QStringLiteral(".part"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(QByteArray::number(port) + "\n") < 0 || !file.flush()) {
        err << "kvupdateserver: cannot write " << portFile << "\n";
        return false;
    }
    file.close();
    QFile::remove(portFile);
    if (!QFile::rename(file.fileName(), portFile)) {
        err << "kvupdateserver: cannot write " << portFile << "\n";
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kvupdateserver"));
    QCommandLineParser parser;
    declareOptions(&parser);
    parser.process(app);

    QTextStream err(stderr);
    Options options;
    if (!readOptions(parser, &options, err))
        return 2;

    TestHttpServer server;
    if (!server.listen(static_cast<quint16>(options.port))) {
        err << "kvupdateserver: cannot listen: " << server.errorString() << "\n";
        return 1;
    }
    UpdateServerSite site(options.root);
    site.setPacing(options.queryDelay, options.rateKiB * 1024);
    site.install(&server);
    QTextStream out(stdout);
    logRequests(&server, out);
    if (options.hasPortFile && !writePortFile(options.portFile, server.port(), err))
        return 1;

    out << "kvupdateserver: serving " << QDir(options.root).absolutePath() << " at "
        << server.url(QString::fromLatin1(UpdateServerSite::kQueryPath)).toString() << '\n';
    out.flush();
    return QCoreApplication::exec();
}
