#pragma once
// The update server's site: the query path answered with a module list built from
// <root>/manifest.json, and the packages of <root> under "/packages/". Files are read at
// every request, so a running server follows changes to the directory.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

class TestHttpServer;
struct TestHttpRequest;
struct TestHttpResponse;

class UpdateServerSite
{
public:
    // The path the updater's endpoint setting names; the query appends to it.
    static constexpr const char* kQueryPath = "/addons/get_addons.php";
    static constexpr const char* kPackagePrefix = "/packages/";
    static constexpr const char* kManifestName = "manifest.json";
    static constexpr const char* kRawReplyName = "reply.xml";

    explicit UpdateServerSite(const QString& root);

    // What the site can say only when a query comes: a manifest that breaks while it runs.
    void setErrorLog(std::function<void(const QString&)> log);

    // The release as it is now, checked before it is served or published: a manifest (when
    // there is one and no reply.xml) that is a JSON object and names only packages of the
    // root. False with the reason.
    bool check(QString* error) const;

    // The package files the manifest names, in its order, each once.
    QStringList packageNames() const;

    // Registers the routes on the server (which must be listening, for the package URLs).
    void install(TestHttpServer* server);

    // The module list for the manifest as it is now. A "reply.xml" in the root is sent as it
    // stands instead (for replies no manifest can describe). False with a reason when the
    // manifest cannot be read.
    bool buildReply(const QString& baseUrl, QByteArray* reply, QString* error) const;

    TestHttpResponse answerQuery(const TestHttpRequest& request, const QString& baseUrl) const;
    TestHttpResponse answerPackage(const TestHttpRequest& request) const;

    // The manifest's "replyMode": "" (normal), "nolength" (no Content-Length, the connection
    // closes after the body), "chunked", "silent" (the query is never answered), "truncated"
    // (half the announced body, then the connection closes), "hanging" (half the body, then
    // silence on an open connection), "endless" (a body that never ends) or "gzip" (the body
    // gzip-compressed with "Content-Encoding: gzip", asked for or not).
    QString replyMode() const;
    static void applyFaultMode(const QString& mode, TestHttpResponse* response);

    // Slows the site down so that a person (or a screenshot) can see the updater's windows:
    // the query is answered after queryDelayMs, and packages are sent at about
    // packageBytesPerSecond (0: as fast as the connection goes).
    void setPacing(int queryDelayMs, qint64 packageBytesPerSecond);

private:
    QString m_root;
    std::function<void(const QString&)> m_errorLog;
    int m_queryDelayMs = 0;
    qint64 m_packageBytesPerSecond = 0;
};
