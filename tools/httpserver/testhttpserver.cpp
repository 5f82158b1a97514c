#include "testhttpserver.h"

#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>
#include <QUrlQuery>

#include <algorithm>

namespace {

using Header = QPair<QByteArray, QByteArray>;

// Bounds what is buffered while the blank line that ends the headers has not arrived; going over
// it is answered with 400.
constexpr int kMaxHeaderBytes = 64 * 1024;
// Also keeps the int casts of the body length in parseBuffered() within range.
constexpr qint64 kMaxRequestBody = 16 * 1024 * 1024;
// Largest piece of an unpaced body. pump() adds one whenever the queue is below the high-water
// mark, so a plain socket queues at most about 256 + 64 = 320 KiB of body.
constexpr qint64 kPieceBytes = 64 * 1024;
// Keeps memory flat on large entities: refill only when the socket has drained below this.
constexpr qint64 kWriteHighWater = 256 * 1024;

QByteArray standardReason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 416:
        return "Range Not Satisfiable";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// "bytes=N-" or "bytes=N-M"; suffix ranges and lists are not used by our clients.
bool parseRange(const QByteArray& value, qint64* first, qint64* last)
{
    const QByteArray v = value.trimmed();
    if (!v.startsWith("bytes="))
        return false;
    const QByteArray bounds = v.mid(6);
    const int dash = bounds.indexOf('-');
    // Rejects a missing dash (-1) as well as a suffix range such as "bytes=-500", where the dash
    // is at 0. The caller then treats the request as if it had no range.
    if (dash <= 0 || bounds.contains(','))
        return false;
    bool ok = false;
    *first = bounds.left(dash).toLongLong(&ok);
    if (!ok || *first < 0)
        return false;
    const QByteArray tail = bounds.mid(dash + 1);
    // An open end is reported as -1, which respond() turns into the end of the entity: "bytes=5-"
    // gives first 5, last -1.
    if (tail.isEmpty()) {
        *last = -1;
        return true;
    }
    *last = tail.toLongLong(&ok);
    return ok && *last >= *first;
}

// Request line and header lines (without the blank line); false when malformed.
bool parseHead(const QByteArray& head, TestHttpRequest* req)
{
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1."))
        return false;
    req->method = requestLine[0];
    req->target = requestLine[1];
    req->version = requestLine[2];
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const int colon = line.indexOf(':');
        if (colon <= 0)
            return false;
        req->headers.append(Header(line.left(colon).trimmed(), line.mid(colon + 1).trimmed()));
    }
    return true;
}

// False for a length we refuse to read.
bool requestBodyLength(const TestHttpRequest& req, qint64* bodyLength)
{
    *bodyLength = 0;
    if (req.hasHeader("Content-Length")) {
        bool ok = false;
        *bodyLength = req.header("Content-Length").toLongLong(&ok);
        return ok && *bodyLength >= 0 && *bodyLength <= kMaxRequestBody;
    }
    // Chunked request bodies are not needed by any client of ours.
    return !req.hasHeader("Transfer-Encoding");
}

void splitTarget(TestHttpRequest* req)
{
    // Absolute form (a request sent to us as a proxy): keep only path and query.
    QByteArray pathAndQuery = req->target;
    if (!pathAndQuery.startsWith('/')) {
        const int scheme = pathAndQuery.indexOf("://");
        const int slash = scheme < 0 ? -1 : pathAndQuery.indexOf('/', scheme + 3);
        pathAndQuery = slash < 0 ? QByteArray("/") : pathAndQuery.mid(slash);
    }
    const int q = pathAndQuery.indexOf('?');
    req->path = q < 0 ? pathAndQuery : pathAndQuery.left(q);
    req->query = q < 0 ? QByteArray() : pathAndQuery.mid(q + 1);
}

bool wantsClose(const TestHttpRequest& req)
{
    return req.header("Connection").compare("close", Qt::CaseInsensitive) == 0 ||
           (req.version == "HTTP/1.0" &&
            req.header("Connection").compare("keep-alive", Qt::CaseInsensitive) != 0);
}

bool honoursRanges(const TestHttpResponse& response)
{
    return response.range == TestHttpResponse::Range::Honour ||
           response.range == TestHttpResponse::Range::Short;
}

// A parseable Range header whose If-Range (if any) names the entity being served.
bool wantsRange(const TestHttpRequest& request, const TestHttpResponse& response, qint64* first, qint64* last)
{
    const QByteArray ifRange = request.header("If-Range");
    const bool sameEntity =
        !request.hasHeader("If-Range") ||
        (!ifRange.isEmpty() && (ifRange == response.etag || ifRange == response.lastModified));
    return request.hasHeader("Range") && parseRange(request.header("Range"), first, last) && sameEntity;
}

Header contentRange(qint64 from, qint64 to, qint64 entitySize)
{
    return Header("Content-Range", "bytes " + QByteArray::number(from) + "-" + QByteArray::number(to) + "/" +
                                       QByteArray::number(entitySize));
}

QByteArray responseHead(int status, const QByteArray& reason, const QList<Header>& headers)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " " +
                      (reason.isEmpty() ? standardReason(status) : reason) + "\r\n";
    for (const auto& h : headers)
        head += h.first + ": " + h.second + "\r\n";
    head += "\r\n";
    return head;
}

// n bytes of a generated entity from offset from on: each byte is its offset modulo 251, so a
// piece sent out of place shows.
QByteArray generatedPiece(qint64 from, qint64 n)
{
    QByteArray piece(int(n), Qt::Uninitialized);
    for (qint64 i = 0; i < n; ++i)
        piece[int(i)] = char((from + i) % 251);
    return piece;
}

} // namespace

QByteArray TestHttpRequest::header(const QByteArray& name) const
{
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return QByteArray();
}

// Tells a header that is present but empty from one that is absent, which header() cannot do.
// respond() needs the difference for If-Range.
bool TestHttpRequest::hasHeader(const QByteArray& name) const
{
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QString TestHttpRequest::queryItem(const QString& key) const
{
    // A "+" is not turned into a space: "a%20b" comes back as "a b", but "a+b" stays as it is.
    return QUrlQuery(QString::fromUtf8(query)).queryItemValue(key, QUrl::FullyDecoded);
}

TestHttpResponse TestHttpResponse::fromBytes(const QByteArray& body, const QByteArray& contentType)
{
    TestHttpResponse r;
    r.body = body;
    r.headers.append(Header("Content-Type", contentType));
    return r;
}

TestHttpResponse TestHttpResponse::fromFile(const QString& path, const QByteArray& contentType)
{
    TestHttpResponse r;
    r.filePath = path;
    r.headers.append(Header("Content-Type", contentType));
    return r;
}

TestHttpResponse TestHttpResponse::error(int status)
{
    TestHttpResponse r;
    r.status = status;
    r.body = QByteArray::number(status) + " " + standardReason(status) + "\n";
    r.headers.append(Header("Content-Type", "text/plain"));
    // The text is always sent whole: a Range header must not cut up an error message.
    r.range = Range::Ignore;
    return r;
}

// Takes over raw descriptors instead of using the pending-connection queue of QTcpServer, so that
// TLS can be set up before a Connection sees the socket.
class TestHttpServer::Listener : public QTcpServer
{
public:
    explicit Listener(TestHttpServer* owner) : QTcpServer(owner), m_owner(owner) {}

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    TestHttpServer* m_owner;
};

class TestHttpServer::Connection : public QObject
{
public:
    Connection(TestHttpServer* server, QTcpSocket* socket);
    void drop() { m_socket->abort(); }

private:
    void onReadable();
    void parseBuffered();
    void respond(const TestHttpRequest& request);
    // The entity's size, its file opened; a file that cannot be opened makes the answer a 404.
    qint64 openEntity();
    // Narrows [m_pos, m_end) to an asked range; the status to send.
    int applyRange(const TestHttpRequest& request, qint64 entitySize, QList<Header>* headers);
    int refuseRange(qint64 entitySize, QList<Header>* headers);
    void appendEntityHeaders(int status, QList<Header>* headers) const;
    void appendLengthHeaders(QList<Header>* headers);
    void applyFault();
    void sendHead(const QByteArray& head);
    void startSending();
    void pump();
    // The steps of pump: the next piece's size and bytes (false when the file ended early), and
    // after it a pause or a paced wait that sends the rest from a timer (true when one began).
    qint64 nextPieceSize(bool paced) const;
    bool readPiece(qint64 n, QByteArray* piece);
    bool resumeLater(bool paced);
    void resumeAfter(int ms);
    void finishResponse();
    void writeBody(const QByteArray& piece);
    qint64 pendingBytes() const;
    void fail(int status);

    TestHttpServer* m_server;
    QTcpSocket* m_socket;
    // Received bytes not yet consumed: part of a request, or several requests sent back to back.
    QByteArray m_in;
    bool m_busy = false;   // a response is being produced; further requests wait in m_in
    bool m_silent = false; // never answer anything more on this connection
    // Worked out afresh for each request in parseBuffered(); respond() may only turn it on.
    bool m_closeAfter = false;

    // Current response body.
    TestHttpResponse m_response;
    // Open only while a file is the entity; pump() picks its source by that.
    QFile m_file;
    qint64 m_pos = 0;      // next entity offset to send
    qint64 m_end = 0;      // entity offset after the last byte to send
    qint64 m_pauseAt = -1; // Fault::PauseAfter: entity offset where the pause begins
    // Set while a pacing or pause timer is pending. The written signals must not call pump() then,
    // or the body would run ahead of the timer.
    bool m_pacedWait = false;
};

void TestHttpServer::Listener::incomingConnection(qintptr descriptor)
{
    QTcpSocket* socket = nullptr;
    if (m_owner->m_tls) {
        auto* ssl = new QSslSocket(this);
        if (!ssl->setSocketDescriptor(descriptor)) {
            delete ssl;
            return;
        }
        ssl->setLocalCertificate(m_owner->m_certificate);
        ssl->setPrivateKey(m_owner->m_key);
        if (!m_owner->m_chain.isEmpty()) {
            QSslConfiguration conf = ssl->sslConfiguration();
            // The chain set here replaces the single local certificate, so the server's own
            // certificate has to be put in again, and first.
            QList<QSslCertificate> chain{m_owner->m_certificate};
            chain += m_owner->m_chain;
            conf.setLocalCertificateChain(chain);
            ssl->setSslConfiguration(conf);
        }
        ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
        // The handshake runs later from the event loop, so the Connection can be attached below
        // before any decrypted data is reported.
        ssl->startServerEncryption();
        socket = ssl;
    } else {
        socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
    }
    auto* c = new Connection(m_owner, socket);
    // Ties the socket's lifetime to its Connection, so that deleting the Connection deletes both.
    socket->setParent(c);
    m_owner->m_connections.append(c);
}

TestHttpServer::Connection::Connection(TestHttpServer* server, QTcpSocket* socket)
    : QObject(server), m_server(server), m_socket(socket)
{
    connect(m_socket, &QTcpSocket::readyRead, this, &Connection::onReadable);
    // This is the refill: pump() stops at the high-water mark and is called again as the socket
    // drains.
    connect(m_socket, &QTcpSocket::bytesWritten, this, [this] {
        if (m_busy && !m_pacedWait)
            pump();
    });
    // Under TLS the encrypted queue counts towards pendingBytes() too. Without this second signal,
    // sending could stop for good when the mark was still exceeded at the last bytesWritten.
    if (auto* ssl = qobject_cast<QSslSocket*>(m_socket))
        connect(ssl, &QSslSocket::encryptedBytesWritten, this, [this] {
            if (m_busy && !m_pacedWait)
                pump();
        });
    connect(m_socket, &QTcpSocket::disconnected, this, [this] {
        // Leaves the list at once, so openConnections() no longer counts it. Deletion is deferred
        // because the socket, a child of this object, is still emitting the signal.
        m_server->m_connections.removeAll(this);
        deleteLater();
    });
}

// A TLS socket has two queues, plain bytes waiting to be encrypted and encrypted bytes waiting to
// be sent; looking at one alone would understate the backlog.
qint64 TestHttpServer::Connection::pendingBytes() const
{
    qint64 n = m_socket->bytesToWrite();
    if (auto* ssl = qobject_cast<QSslSocket*>(m_socket))
        n += ssl->encryptedBytesToWrite();
    return n;
}

void TestHttpServer::Connection::onReadable()
{
    // Input is taken even while a response is under way; finishResponse() comes back for what has
    // piled up in m_in.
    m_in += m_socket->readAll();
    if (!m_busy && !m_silent)
        parseBuffered();
}

// Answers input that cannot be parsed. The request is not recorded and no handler runs. The
// connection must end here, because where a next request would start in m_in is unknown.
void TestHttpServer::Connection::fail(int status)
{
    m_silent = true;
    const QByteArray body = QByteArray::number(status) + " " + standardReason(status) + "\n";
    m_socket->write("HTTP/1.1 " + QByteArray::number(status) + " " + standardReason(status) +
                    "\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
    // Closes only after the queued answer has been written.
    m_socket->disconnectFromHost();
}

void TestHttpServer::Connection::parseBuffered()
{
    const int headerEnd = m_in.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        if (m_in.size() > kMaxHeaderBytes)
            fail(400);
        return;
    }
    TestHttpRequest req;
    qint64 bodyLength = 0;
    if (!parseHead(m_in.left(headerEnd), &req) || !requestBodyLength(req, &bodyLength)) {
        fail(400);
        return;
    }
    if (m_in.size() < headerEnd + 4 + bodyLength)
        return;
    req.body = m_in.mid(headerEnd + 4, int(bodyLength));
    m_in.remove(0, headerEnd + 4 + int(bodyLength));
    splitTarget(&req);
    m_closeAfter = wantsClose(req);
    m_server->record(req);
    respond(req);
}

void TestHttpServer::Connection::respond(const TestHttpRequest& request)
{
    const Handler handler = m_server->handlerFor(request.path);
    m_response = handler ? handler(request) : TestHttpResponse::error(404);
    m_busy = true;
    if (m_response.fault == TestHttpResponse::Fault::NeverAnswer) {
        m_silent = true;
        return;
    }
    const qint64 entitySize = openEntity();
    m_pos = 0;
    m_end = entitySize;
    QList<Header> headers = m_response.headers;
    const int status = applyRange(request, entitySize, &headers);
    appendEntityHeaders(status, &headers);
    appendLengthHeaders(&headers);
    applyFault();
    sendHead(responseHead(status, m_response.reason, headers));
}

qint64 TestHttpServer::Connection::openEntity()
{
    if (m_response.generatedBytes > 0) {
        m_response.filePath.clear();
        return m_response.generatedBytes;
    }
    if (m_response.filePath.isEmpty())
        return m_response.body.size();
    m_file.setFileName(m_response.filePath);
    if (m_file.open(QIODevice::ReadOnly))
        return m_file.size();
    m_response = TestHttpResponse::error(404);
    return m_response.body.size();
}

int TestHttpServer::Connection::applyRange(const TestHttpRequest& request, qint64 entitySize,
                                           QList<Header>* headers)
{
    qint64 first = 0, last = -1;
    if (m_response.status != 200 || !wantsRange(request, m_response, &first, &last))
        return m_response.status;
    if (honoursRanges(m_response)) {
        if (first >= entitySize)
            return refuseRange(entitySize, headers);
        m_pos = first;
        m_end = last < 0 ? entitySize : std::min(last + 1, entitySize);
        if (m_response.range == TestHttpResponse::Range::Short)
            m_end = std::min(m_end, m_pos + std::max<qint64>(1, m_response.shortRangeBytes));
        headers->append(contentRange(m_pos, m_end - 1, entitySize));
        return 206;
    }
    if (m_response.range == TestHttpResponse::Range::Misreport) {
        m_pos = std::min(std::max<qint64>(0, m_response.misreportedStart), entitySize);
        headers->append(contentRange(m_pos, entitySize - 1, entitySize));
        return 206;
    }
    return m_response.status;
}

int TestHttpServer::Connection::refuseRange(qint64 entitySize, QList<Header>* headers)
{
    headers->append(Header("Content-Range", "bytes */" + QByteArray::number(entitySize)));
    m_file.close();
    m_response.body.clear();
    m_response.filePath.clear();
    m_end = 0;
    return 416;
}

void TestHttpServer::Connection::appendEntityHeaders(int status, QList<Header>* headers) const
{
    if (honoursRanges(m_response) && status == 200)
        headers->append(Header("Accept-Ranges", "bytes"));
    if (status != 200 && status != 206)
        return;
    if (!m_response.etag.isEmpty())
        headers->append(Header("ETag", m_response.etag));
    if (!m_response.lastModified.isEmpty())
        headers->append(Header("Last-Modified", m_response.lastModified));
}

void TestHttpServer::Connection::appendLengthHeaders(QList<Header>* headers)
{
    const qint64 bodyBytes = m_end - m_pos;
    const qint64 announced = m_response.announcedLength;
    switch (m_response.length) {
    case TestHttpResponse::Length::ContentLength:
        headers->append(Header("Content-Length", QByteArray::number(announced >= 0 ? announced : bodyBytes)));
        if (announced >= 0 && announced != bodyBytes)
            m_closeAfter = true; // the connection cannot be reused after a false length
        break;
    case TestHttpResponse::Length::Chunked:
        headers->append(Header("Transfer-Encoding", "chunked"));
        break;
    case TestHttpResponse::Length::CloseDelimited:
        m_closeAfter = true;
        break;
    }
    if (m_response.fault == TestHttpResponse::Fault::CloseAfter)
        m_closeAfter = true;
    if (m_closeAfter)
        headers->append(Header("Connection", "close"));
}

// Where the body pauses, or (for the other faults) where it stops.
void TestHttpServer::Connection::applyFault()
{
    m_pauseAt = -1;
    if (m_response.fault == TestHttpResponse::Fault::PauseAfter)
        m_pauseAt = m_pos + std::max<qint64>(0, m_response.faultAfterBytes);
    else if (m_response.fault != TestHttpResponse::Fault::None)
        m_end = std::min(m_end, m_pos + std::max<qint64>(0, m_response.faultAfterBytes));
}

void TestHttpServer::Connection::sendHead(const QByteArray& head)
{
    // The connection may be gone by the time a delayed answer is due.
    QPointer<Connection> self(this);
    auto begin = [self, head] {
        if (!self)
            return;
        self->m_socket->write(head);
        self->startSending();
    };
    if (m_response.delayMs > 0)
        QTimer::singleShot(m_response.delayMs, this, begin);
    else
        begin();
}

void TestHttpServer::Connection::startSending()
{
    // Only a file needs positioning; the other sources are indexed by m_pos directly.
    if (m_file.isOpen() && m_pos > 0)
        m_file.seek(m_pos);
    pump();
}

void TestHttpServer::Connection::writeBody(const QByteArray& piece)
{
    // In chunked coding an empty piece would be written as a zero-size chunk, which tells the
    // client that the body is over.
    if (piece.isEmpty())
        return;
    // The chunk size is in hex: a piece of 65536 bytes is preceded by "10000".
    if (m_response.length == TestHttpResponse::Length::Chunked)
        m_socket->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
    else
        m_socket->write(piece);
    // Counts body bytes as they are handed to the socket, without heads or chunk framing.
    m_server->m_bytesSent += piece.size();
}

void TestHttpServer::Connection::pump()
{
    const bool paced = m_response.chunkBytes > 0;
    while (m_pos < m_end && (paced || pendingBytes() < kWriteHighWater)) {
        QByteArray piece;
        if (!readPiece(nextPieceSize(paced), &piece)) {
            m_end = m_pos; // the file shrank under us: the body ends here
            break;
        }
        m_pos += piece.size();
        writeBody(piece);
        if (resumeLater(paced))
            return;
    }
    if (m_pos >= m_end)
        finishResponse();
}

qint64 TestHttpServer::Connection::nextPieceSize(bool paced) const
{
    const qint64 n = std::min(m_end - m_pos, paced ? m_response.chunkBytes : kPieceBytes);
    // A piece ends where a pause is to begin.
    return m_pauseAt > m_pos ? std::min(n, m_pauseAt - m_pos) : n;
}

bool TestHttpServer::Connection::readPiece(qint64 n, QByteArray* piece)
{
    if (m_response.generatedBytes > 0) {
        *piece = generatedPiece(m_pos, n);
        return true;
    }
    if (!m_file.isOpen()) {
        *piece = m_response.body.mid(int(m_pos), int(n));
        return true;
    }
    *piece = m_file.read(n);
    return !piece->isEmpty();
}

bool TestHttpServer::Connection::resumeLater(bool paced)
{
    if (m_pos == m_pauseAt && m_pos < m_end) {
        m_pauseAt = -1;
        resumeAfter(m_response.pauseMs);
        return true;
    }
    if (paced && m_pos < m_end) {
        resumeAfter(m_response.chunkIntervalMs);
        return true;
    }
    return false;
}

void TestHttpServer::Connection::resumeAfter(int ms)
{
    m_pacedWait = true;
    QTimer::singleShot(std::max(0, ms), this, [this] {
        m_pacedWait = false;
        pump();
    });
}

void TestHttpServer::Connection::finishResponse()
{
    if (!m_busy)
        return;
    m_file.close();
    switch (m_response.fault) {
    // m_busy stays set and no closing chunk is written, so the client keeps waiting for the rest.
    case TestHttpResponse::Fault::StallAfter:
        m_silent = true; // keep the connection open and quiet
        m_socket->flush();
        return;
    // The closing chunk is left out here too, so a chunked body is recognisably cut short.
    case TestHttpResponse::Fault::CloseAfter:
        m_silent = true;
        m_socket->disconnectFromHost(); // sends what is queued, then closes
        return;
    default:
        break;
    }
    if (m_response.length == TestHttpResponse::Length::Chunked)
        m_socket->write("0\r\n\r\n");
    m_busy = false;
    // Releases the body and resets the options before the next request.
    m_response = TestHttpResponse();
    if (m_closeAfter) {
        m_silent = true;
        m_socket->disconnectFromHost();
        return;
    }
    // Goes through the event loop, so a row of buffered requests does not nest parse, respond and
    // pump calls ever deeper. The flags are checked again because readyRead may have started a
    // response in between.
    if (!m_in.isEmpty())
        QTimer::singleShot(0, this, [this] {
            if (!m_busy && !m_silent)
                parseBuffered();
        });
}

TestHttpServer::TestHttpServer(QObject* parent) : QObject(parent), m_listener(new Listener(this)) {}

TestHttpServer::~TestHttpServer()
{
    for (Connection* c : m_connections)
        c->disconnect();
    m_connections.clear();
}

bool TestHttpServer::listen(quint16 port)
{
    if (!m_listener->listen(QHostAddress(QHostAddress::LocalHost), port)) {
        m_error = m_listener->errorString();
        return false;
    }
    return true;
}

// Only stops accepting; connections already open carry on, and dropConnections() ends those.
void TestHttpServer::close()
{
    m_listener->close();
}
bool TestHttpServer::isListening() const
{
    return m_listener->isListening();
}
quint16 TestHttpServer::port() const
{
    return m_listener->serverPort();
}
QString TestHttpServer::errorString() const
{
    return m_error;
}

void TestHttpServer::enableTls(const QSslCertificate& certificate, const QSslKey& key,
                               const QList<QSslCertificate>& chain)
{
    m_tls = true;
    m_certificate = certificate;
    m_key = key;
    m_chain = chain;
}

bool TestHttpServer::tlsEnabled() const
{
    return m_tls;
}

QUrl TestHttpServer::url(const QString& pathAndQuery) const
{
    // The port is known only after listen(). The path is filled in last because a later arg()
    // could take a "%20" in it for a place marker.
    return QUrl(QString("%1://127.0.0.1:%2%3").arg(m_tls ? "https" : "http").arg(port()).arg(pathAndQuery));
}

void TestHttpServer::route(const QByteArray& path, Handler handler)
{
    m_exact.insert(path, std::move(handler));
}

void TestHttpServer::routePrefix(const QByteArray& prefix, Handler handler)
{
    // Registering a prefix again replaces its handler, so a prefix is listed once.
    for (auto& p : m_prefixes)
        if (p.first == prefix) {
            p.second = std::move(handler);
            return;
        }
    m_prefixes.append(qMakePair(prefix, std::move(handler)));
}

void TestHttpServer::serveBytes(const QByteArray& path, const QByteArray& body, TestHttpResponse options)
{
    options.body = body;
    // A file path left in the options would win over the body in respond().
    options.filePath.clear();
    serveResponse(path, options);
}

void TestHttpServer::serveFile(const QByteArray& path, const QString& filePath, TestHttpResponse options)
{
    options.filePath = filePath;
    options.body.clear();
    serveResponse(path, options);
}

void TestHttpServer::serveResponse(const QByteArray& path, const TestHttpResponse& response)
{
    // The response is copied into the handler, so later changes to the caller's object have no
    // effect. A file is opened anew for each request, so changes to its content do show.
    route(path, [response](const TestHttpRequest&) { return response; });
}

void TestHttpServer::removeRoute(const QByteArray& pathOrPrefix)
{
    m_exact.remove(pathOrPrefix);
    // Runs backwards so that a removal does not shift the entries still to be checked.
    for (int i = m_prefixes.size() - 1; i >= 0; --i)
        if (m_prefixes[i].first == pathOrPrefix)
            m_prefixes.removeAt(i);
}

void TestHttpServer::setFallback(Handler handler)
{
    m_fallback = std::move(handler);
}

// Prefixes are compared as plain bytes, not by path segment: "/a" also matches "/ab". With "/a"
// and "/a/b" registered, "/a/b/c" goes to "/a/b". The result may be an empty handler, which
// respond() answers with 404.
TestHttpServer::Handler TestHttpServer::handlerFor(const QByteArray& path) const
{
    const auto exact = m_exact.constFind(path);
    if (exact != m_exact.constEnd())
        return exact.value();
    int best = -1;
    for (int i = 0; i < m_prefixes.size(); ++i)
        if (path.startsWith(m_prefixes[i].first) &&
            (best < 0 || m_prefixes[i].first.size() > m_prefixes[best].first.size()))
            best = i;
    if (best >= 0)
        return m_prefixes[best].second;
    return m_fallback;
}

void TestHttpServer::record(const TestHttpRequest& request)
{
    // Appended before the signal, so a slot already finds this request in lastRequest() and
    // requestCount().
    m_requests.append(request);
    emit requestReceived(request);
}

QList<TestHttpRequest> TestHttpServer::requests() const
{
    return m_requests;
}
int TestHttpServer::requestCount() const
{
    return m_requests.size();
}
TestHttpRequest TestHttpServer::lastRequest() const
{
    return m_requests.isEmpty() ? TestHttpRequest() : m_requests.last();
}
void TestHttpServer::clearRequests()
{
    m_requests.clear();
}
qint64 TestHttpServer::bytesSent() const
{
    return m_bytesSent;
}
int TestHttpServer::openConnections() const
{
    return m_connections.size();
}

void TestHttpServer::dropConnections()
{
    // Works on a copy because abort() emits disconnected right away, and that removes the
    // connection from m_connections during the loop.
    const QList<Connection*> all = m_connections;
    for (Connection* c : all)
        c->drop();
}
