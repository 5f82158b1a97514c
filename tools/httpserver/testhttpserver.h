#pragma once
// A small HTTP/1.1 server for tests and local tools: listens on 127.0.0.1 only, on a free
// port, serves registered routes from bytes, files or a handler, can misbehave on purpose
// (stall, close mid-transfer, never answer, wrong lengths and ranges) and records every
// request it receives. Runs on the thread that owns it, driven by that thread's event loop.
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QTcpServer;

struct TestHttpRequest
{
    QByteArray method;                            // "GET"
    QByteArray target;                            // as sent: "/a/b?x=1" or "http://host/a/b?x=1"
    QByteArray path;                              // "/a/b" (undecoded)
    QByteArray query;                             // "x=1" (undecoded, without "?")
    QByteArray version;                           // "HTTP/1.1"
    QList<QPair<QByteArray, QByteArray>> headers; // in order, names as sent
    QByteArray body;

    // First header with this name (case-insensitive); empty when absent.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
    // Value of a query item, percent-decoded; empty when absent.
    QString queryItem(const QString& key) const;
};

struct TestHttpResponse
{
    enum class Length
    {
        ContentLength, // "Content-Length" header
        Chunked,       // "Transfer-Encoding: chunked"
        CloseDelimited // no length; the connection closes after the body
    };
    enum class Fault
    {
        None,
        StallAfter, // send faultAfterBytes body bytes, then keep the connection open silently
        CloseAfter, // send faultAfterBytes body bytes, then close the connection
        NeverAnswer // read the request and never answer (connection stays open)
    };
    enum class Range
    {
        Honour,   // "Range: bytes=N-[M]" on a 200 entity gives 206 with Content-Range (416 past the end)
        Ignore,   // always the whole entity with 200
        Misreport // 206 whose Content-Range starts at misreportedStart instead of the asked offset
    };

    int status = 200;
    QByteArray reason;                            // empty: the standard phrase for status
    QList<QPair<QByteArray, QByteArray>> headers; // extra headers, sent as given
    QByteArray body;                              // the entity, unless filePath is set
    QString filePath;                             // serve this file's content as the entity
    Length length = Length::ContentLength;
    qint64 announcedLength = -1; // >= 0: Content-Length sent instead of the real one
    Range range = Range::Honour;
    qint64 misreportedStart = 0;
    Fault fault = Fault::None;
    qint64 faultAfterBytes = 0;
    // Pacing: > 0 sends the body in pieces of chunkBytes, one every chunkIntervalMs.
    qint64 chunkBytes = 0;
    int chunkIntervalMs = 0;
    int delayMs = 0; // wait before sending anything

    static TestHttpResponse fromBytes(const QByteArray& body,
                                      const QByteArray& contentType = "application/octet-stream");
    static TestHttpResponse fromFile(const QString& path,
                                     const QByteArray& contentType = "application/octet-stream");
    static TestHttpResponse error(int status); // a short text body with the standard phrase
};

class TestHttpServer : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<TestHttpResponse(const TestHttpRequest&)>;

    explicit TestHttpServer(QObject* parent = nullptr);
    ~TestHttpServer() override;

    // Listens on 127.0.0.1; port 0 picks a free port. False (with errorString()) on failure.
    bool listen(quint16 port = 0);
    void close();
    bool isListening() const;
    quint16 port() const;
    QString errorString() const;

    // TLS mode: every connection is served over TLS with this certificate and key.
    // Call before listen(). See TestTlsCertificates to make a CA and a server certificate.
    void enableTls(const QSslCertificate& certificate, const QSslKey& key,
                   const QList<QSslCertificate>& chain = {});
    bool tlsEnabled() const;

    // "http://127.0.0.1:<port>" + path (or "https://..." in TLS mode).
    QUrl url(const QString& pathAndQuery = QString()) const;

    // Routes: an exact path match wins over prefixes; the longest prefix wins among
    // prefixes. Paths are matched before percent-decoding and without the query.
    void route(const QByteArray& path, Handler handler);
    void routePrefix(const QByteArray& prefix, Handler handler);
    // Shorthands: a fixed response for an exact path.
    void serveBytes(const QByteArray& path, const QByteArray& body,
                    TestHttpResponse options = TestHttpResponse());
    void serveFile(const QByteArray& path, const QString& filePath,
                   TestHttpResponse options = TestHttpResponse());
    void serveResponse(const QByteArray& path, const TestHttpResponse& response);
    void removeRoute(const QByteArray& pathOrPrefix);
    // Used when nothing matches; the default answers 404.
    void setFallback(Handler handler);

    QList<TestHttpRequest> requests() const;
    int requestCount() const;
    TestHttpRequest lastRequest() const; // empty record when none
    void clearRequests();

    // Body bytes written to all connections so far.
    qint64 bytesSent() const;
    // Connections currently open (including ones that stall or never get an answer).
    int openConnections() const;
    // Closes every open connection at once (a server that goes away mid-transfer).
    void dropConnections();

signals:
    void requestReceived(const TestHttpRequest& request);

private:
    class Connection;
    class Listener;
    friend class Connection;

    Handler handlerFor(const QByteArray& path) const;
    void record(const TestHttpRequest& request);

    Listener* m_listener = nullptr;
    QString m_error;
    bool m_tls = false;
    QSslCertificate m_certificate;
    QSslKey m_key;
    QList<QSslCertificate> m_chain;
    QHash<QByteArray, Handler> m_exact;
    QList<QPair<QByteArray, Handler>> m_prefixes;
    Handler m_fallback;
    QList<TestHttpRequest> m_requests;
    qint64 m_bytesSent = 0;
    QList<Connection*> m_connections;
};

// A throw-away certificate authority and a server certificate signed by it for
// "127.0.0.1" and "localhost", made fresh in memory (nothing is written to disk).
struct TestTlsCertificates
{
    QSslCertificate caCertificate;
    QSslCertificate serverCertificate;
    QSslKey serverKey;

    // False with a reason in *error when the keys or certificates cannot be made.
    static bool generate(TestTlsCertificates* out, QString* error = nullptr);
};
