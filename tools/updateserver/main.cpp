// kvupdateserver: a local update server on 127.0.0.1 for tests and demos, and the publisher of
// a release as a static site.
//
//   kvupdateserver --root DIR [--port N] [--port-file FILE] [--query-delay MS] [--rate KIB]
//   kvupdateserver --root DIR --publish OUT --base-url URL [--tls-certificate F --tls-key F]
//
// Serving, it prints the endpoint to configure as the updater's update server, then logs one
// line per request until it is stopped.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTextStream>

#include <cstdio>

#include "kvversion.h"
#include "sitepublisher.h"
#include "testhttpserver.h"
#include "updateserversite.h"

namespace {

// One exit status per kind of failure (the manual page lists them).
enum Exit
{
    kDone = 0,
    kCannotListen = 1,
    kUsage = 2,
    kBadRelease = 3,
    // Also the status for a reply that could not be built, since SitePublisher reports that as
    // CannotWrite, and for a port file that serve() could not write.
    kCannotWrite = 4,
    // Apart from kCannotWrite because running again does not help: the package needs a new name
    // first.
    kChangedPackage = 5
};

// Filled by readOptions() and readPublishOptions(). The ranges and pairings they check hold only
// once readOptions() has returned true.
struct Options
{
    QString root;
    // Wider than a port number, so that 70000 is still 70000 when readOptions() checks it. Cut to
    // 16 bits it would be 4464 and pass.
    uint port = 0;
    bool hasPortFile = false;
    QString portFile;
    int queryDelay = 0;
    qint64 rateKiB = 0;
    // Empty means serve: main() chooses between serve() and publish() by this field alone.
    QString publishDir;
    QUrl baseUrl;
    QString tlsCertificate;
    QString tlsKey;
};

// The "0" defaults are needed beyond the help text: readOptions() converts port, query-delay and
// rate whether they were given or not, and an empty string would fail the conversion.
void declareOptions(QCommandLineParser* parser)
{
    parser->setApplicationDescription(QStringLiteral(
        "Answers the update query from DIR/manifest.json and serves the packages of DIR, on 127.0.0.1."));
    parser->addHelpOption();
    parser->addVersionOption();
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
    parser->addOption({QStringLiteral("publish"),
                       QStringLiteral("Write the release as a static site into OUT instead of serving."),
                       QStringLiteral("OUT")});
    parser->addOption({QStringLiteral("base-url"),
                       QStringLiteral("With --publish: the URL the site is served at."),
                       QStringLiteral("URL")});
    parser->addOption({QStringLiteral("tls-certificate"),
                       QStringLiteral("With --publish: the certificate file the nginx block names."),
                       QStringLiteral("FILE")});
    parser->addOption({QStringLiteral("tls-key"),
                       QStringLiteral("With --publish: the key file the nginx block names."),
                       QStringLiteral("FILE")});
}

// What is wrong with the publishing options; empty when nothing is.
QString publishProblem(const QCommandLineParser& parser, const Options& options)
{
    QString error;
    // Without --publish these options would have no effect, so they are refused rather than
    // ignored. The order of the list decides which one is named: --tls-key together with
    // --base-url reports --base-url.
    if (!parser.isSet(QStringLiteral("publish"))) {
        for (const char* name : {"base-url", "tls-certificate", "tls-key"})
            if (parser.isSet(QLatin1String(name)))
                return QStringLiteral("--%1 goes with --publish").arg(QLatin1String(name));
        return QString();
    }
    // An empty OUT has to stop here, because main() would take the empty publishDir as a request
    // to serve.
    if (options.publishDir.isEmpty())
        return QStringLiteral("--publish needs a directory");
    // This also makes --base-url mandatory with --publish: when it is missing, the URL is empty
    // and checkBaseUrl() refuses it.
    if (!SitePublisher::checkBaseUrl(options.baseUrl, &error))
        return error;
    // Both empty is fine: the nginx block then falls back to paths made from the host name.
    if (options.tlsCertificate.isEmpty() != options.tlsKey.isEmpty())
        return QStringLiteral("--tls-certificate and --tls-key go together");
    return QString();
}

// Fills the fields before checking them, since publishProblem() needs both sources: the parser
// tells whether an option was given, the fields hold its value.
bool readPublishOptions(const QCommandLineParser& parser, Options* options, QTextStream& err)
{
    options->publishDir = parser.value(QStringLiteral("publish"));
    // StrictMode leaves a malformed URL invalid, where the default mode would try to repair it, so
    // checkBaseUrl() can refuse it.
    options->baseUrl = QUrl(parser.value(QStringLiteral("base-url")), QUrl::StrictMode);
    options->tlsCertificate = parser.value(QStringLiteral("tls-certificate"));
    options->tlsKey = parser.value(QStringLiteral("tls-key"));
    const QString problem = publishProblem(parser, *options);
    if (problem.isEmpty())
        return true;
    err << "kvupdateserver: " << problem << "\n";
    return false;
}

// The options checked; false after saying on err what is wrong.
bool readOptions(const QCommandLineParser& parser, Options* options, QTextStream& err)
{
    options->root = parser.value(QStringLiteral("root"));
    // The empty case needs its own test: QDir takes an empty path as the current directory, which
    // exists, so a forgotten --root would otherwise use whatever directory the program was started
    // in.
    if (options->root.isEmpty() || !QDir(options->root).exists()) {
        err << "kvupdateserver: --root must name an existing directory\n";
        return false;
    }
    bool portOk = false;
    options->port = parser.value(QStringLiteral("port")).toUInt(&portOk);
    // The upper bound makes the cast to quint16 in serve() lossless. portOk is needed because text
    // that is no number converts to 0, which is itself a valid choice.
    if (!portOk || options->port > 65535) {
        err << "kvupdateserver: --port must be a number from 0 to 65535\n";
        return false;
    }
    bool delayOk = false;
    bool rateOk = false;
    options->queryDelay = parser.value(QStringLiteral("query-delay")).toInt(&delayOk);
    options->rateKiB = parser.value(QStringLiteral("rate")).toLongLong(&rateOk);
    // The upper limit of 2^40 KiB keeps the later conversion to bytes in range: times 1024 it is
    // 2^50, well inside a qint64.
    if (!delayOk || options->queryDelay < 0 || !rateOk || options->rateKiB < 0 ||
        options->rateKiB > (qint64(1) << 40)) {
        err << "kvupdateserver: --query-delay and --rate take whole numbers of 0 or more\n";
        return false;
    }
    // Kept apart from the name, so that a --port-file given with an empty name is still attempted
    // and not taken for an absent option.
    options->hasPortFile = parser.isSet(QStringLiteral("port-file"));
    options->portFile = parser.value(QStringLiteral("port-file"));
    return readPublishOptions(parser, options, err);
}

void logRequests(TestHttpServer* server, QTextStream& out)
{
    // The lambda holds out by reference and the connection lasts as long as the server, so the
    // stream must outlive the server. It does: main() owns the stream, serve() the server.
    QObject::connect(server, &TestHttpServer::requestReceived, [&out](const TestHttpRequest& request) {
        out << request.method << ' ' << request.target;
        if (request.hasHeader("Range"))
            out << " Range: " << request.header("Range");
        out << '\n';
        // Flushed per request, so that a log sent to a pipe or a file can be followed while the
        // server runs.
        out.flush();
    });
}

// Written whole under a temporary name, so a reader never sees half a number.
bool writePortFile(const QString& portFile, quint16 port, QTextStream& err)
{
    QFile file(portFile + QStringLiteral(".part"));
    // The flush is part of the test because write() may only fill a buffer; a full disk can show
    // up as late as here.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(QByteArray::number(port) + "\n") < 0 || !file.flush()) {
        err << "kvupdateserver: cannot write " << portFile << "\n";
        return false;
    }
    file.close();
    // QFile::rename() does not replace an existing file, so one from an earlier run has to go
    // first. The result is ignored: usually there is none, and if removal fails the rename below
    // fails too.
    QFile::remove(portFile);
    if (!QFile::rename(file.fileName(), portFile)) {
        err << "kvupdateserver: cannot write " << portFile << "\n";
        return false;
    }
    return true;
}

// Turns the publisher's result into an exit status: the endpoint goes to out on success, the
// publisher's reason to err otherwise.
int publish(const UpdateServerSite& site, const Options& options, QTextStream& out, QTextStream& err)
{
    SitePublisher publisher(site, QDir(options.root).absolutePath(), options.baseUrl);
    publisher.setTlsFiles(options.tlsCertificate, options.tlsKey);
    QString error;
    switch (publisher.publish(options.publishDir, &error)) {
    case SitePublisher::Result::Published:
        out << "kvupdateserver: published " << QDir(options.root).absolutePath() << " into "
            << QDir(options.publishDir).absolutePath() << "; the endpoint is "
            << options.baseUrl.toString(QUrl::StripTrailingSlash) << UpdateServerSite::kQueryPath << '\n';
        return kDone;
    case SitePublisher::Result::ChangedPackage:
        err << "kvupdateserver: " << error << "\n";
        return kChangedPackage;
    case SitePublisher::Result::CannotWrite:
        break;
    }
    err << "kvupdateserver: " << error << "\n";
    return kCannotWrite;
}

// Listens first, because with --port 0 the real number is known only afterwards; the port file and
// the printed endpoint therefore ask the server and not the options.
int serve(UpdateServerSite* site, const Options& options, QTextStream& out, QTextStream& err)
{
    TestHttpServer server;
    if (!server.listen(static_cast<quint16>(options.port))) {
        err << "kvupdateserver: cannot listen: " << server.errorString() << "\n";
        return kCannotListen;
    }
    // From KiB to bytes per second: --rate 512 becomes 524288, and 0 stays 0 for full speed.
    site->setPacing(options.queryDelay, options.rateKiB * 1024);
    // The callback keeps a reference to err, which main() declares before the site and which
    // therefore outlives it.
    site->setErrorLog([&err](const QString& error) {
        err << "kvupdateserver: the query was answered with 500: " << error << "\n";
        err.flush();
    });
    site->install(&server);
    logRequests(&server, out);
    // Written before the endpoint is printed, so whoever waits for that line finds the port file
    // in place. Without the file the run ends here, before the event loop starts.
    if (options.hasPortFile && !writePortFile(options.portFile, server.port(), err))
        return kCannotWrite;
    out << "kvupdateserver: serving " << QDir(options.root).absolutePath() << " at "
        << server.url(QString::fromLatin1(UpdateServerSite::kQueryPath)).toString() << '\n';
    // exec() returns only when the server is stopped, so an unflushed endpoint line could stay in
    // the buffer all that time.
    out.flush();
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kvupdateserver"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KV_VERSION_STRING));
    QCommandLineParser parser;
    declareOptions(&parser);
    QTextStream err(stderr);
    QTextStream out(stdout);
    // parse() rather than process(), which ends a usage error with status 1.
    if (!parser.parse(QCoreApplication::arguments())) {
        err << "kvupdateserver: " << parser.errorText() << "\n\n" << parser.helpText();
        return kUsage;
    }
    // parse() does not act on these two, so they are answered here, and before readOptions(),
    // which would demand a --root. With both given, help wins.
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("version"))) {
        out << (parser.isSet(QStringLiteral("help"))
                    ? parser.helpText()
                    : QStringLiteral("kvupdateserver " KV_VERSION_STRING "\n"));
        return kDone;
    }
    Options options;
    if (!readOptions(parser, &options, err))
        return kUsage;

    UpdateServerSite site(options.root);
    QString error;
    // Checked for both modes before a port is opened or a file written, so a release that fails
    // leaves an already published site as it was.
    if (!site.check(&error)) {
        err << "kvupdateserver: " << error << "\n";
        return kBadRelease;
    }
    return options.publishDir.isEmpty() ? serve(&site, options, out, err) : publish(site, options, out, err);
}
