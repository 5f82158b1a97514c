// The loopback server spoken to over raw sockets, so its wire format is checked directly.
#include "testhttpserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QSignalSpy>
#include <QSslError>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

namespace {

// Without a blank line in the input, head takes everything received and body stays empty. Body
// bytes are kept as they travelled, so chunk framing and a second pipelined reply remain in it.
struct RawReply
{
    QByteArray head;
    QByteArray body;
    // Set only when exchange() finds the socket no longer connected and nothing left to read. A
    // reply that is complete by its length ends the loop first and leaves this false.
    bool closed = false;
};

// Sends raw request bytes and collects what arrives until the peer closes, the body is
// complete by Content-Length, the terminal chunk arrived, or waitMs passes.
RawReply exchange(quint16 port, const QByteArray& request, int waitMs = 3000)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    RawReply reply;
    // A failed connect returns the default reply: empty head, empty body, closed false.
    if (!socket.waitForConnected(2000))
        return reply;
    socket.write(request);
    QByteArray all;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < waitMs) {
        if (socket.state() != QAbstractSocket::ConnectedState && socket.bytesAvailable() == 0) {
            reply.closed = true;
            break;
        }
        // Waiting in slices of 50 ms lets the loop look at the socket state and the deadline
        // again. A slice without data is no end of the reply.
        if (!socket.waitForReadyRead(50)) {
            QCoreApplication::processEvents();
            continue;
        }
        all += socket.readAll();
        // The search runs over everything received so far, because the blank line may be split
        // between two reads.
        const int end = all.indexOf("\r\n\r\n");
        if (end < 0)
            continue;
        const QByteArray head = all.left(end);
        const QByteArray body = all.mid(end + 4);
        // Lower-casing keeps every offset, so cl is valid in the untouched head too. The search
        // text is 16 bytes long: for "Content-Length: 20" the text from cl + 16 up to the next CR
        // is "20".
        const int cl = head.toLower().indexOf("content-length: ");
        if (cl >= 0) {
            const qint64 n = head.mid(cl + 16).split('\r').first().toLongLong();
            // More than n bytes can be here already when a second reply arrives in the same read.
            if (body.size() >= n)
                break;
        } else if (head.toLower().contains("transfer-encoding: chunked") && body.endsWith("0\r\n\r\n")) {
            break;
        }
    }
    // The loop has several ways out, some before any blank line was seen, so the split is made
    // once more from all bytes.
    const int end = all.indexOf("\r\n\r\n");
    reply.head = end < 0 ? all : all.left(end);
    reply.body = end < 0 ? QByteArray() : all.mid(end + 4);
    return reply;
}

// The server lives on m_thread, and setup, listen(), requests() and deletion are run there by
// blocking queued calls. The test thread waits for each of them, so it never touches the route
// table or the request list while they are in use. Calling from m_thread itself would deadlock.
class ServerThread
{
public:
    // The server must answer while the test blocks on its socket, so it runs on its own thread.
    explicit ServerThread(std::function<void(TestHttpServer&)> setup)
    {
        // The thread's event loop has to run, or the blocking call below would wait forever.
        m_thread.start();
        m_server = new TestHttpServer;
        m_server->moveToThread(&m_thread);
        QMetaObject::invokeMethod(
            m_server,
            [this, setup] {
                // Routes are in place before listen(), so the first request already finds them.
                setup(*m_server);
                m_listening = m_server->listen();
            },
            Qt::BlockingQueuedConnection);
    }
    ~ServerThread()
    {
        // A QObject with sockets has to be deleted on its own thread, and this must come before
        // quit(): without an event loop the blocking call would not return.
        QMetaObject::invokeMethod(
            m_server, [this] { delete m_server; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        // Destroying a QThread that still runs aborts the program, so the members may go only
        // after wait().
        m_thread.wait();
    }
    TestHttpServer& server() { return *m_server; }
    bool listening() const { return m_listening; }
    QList<TestHttpRequest> requests()
    {
        // The list is copied on the server's thread. Capturing r by reference is fine because the
        // call blocks until the copy is done.
        QList<TestHttpRequest> r;
        QMetaObject::invokeMethod(
            m_server, [&] { r = m_server->requests(); }, Qt::BlockingQueuedConnection);
        return r;
    }

private:
    QThread m_thread;
    TestHttpServer* m_server = nullptr;
    // Written on the server's thread before the constructor's blocking call returns, so later
    // reads need no lock.
    bool m_listening = false;
};

// Twenty bytes, with "0" to "9" at offsets 0 to 9 and "a" at 10. An expected range can be read off
// directly: offset 15 is "f".
const QByteArray kEntity = "0123456789abcdefghij";

// extra is made of whole header lines, each with its own CRLF; the CRLF added last is the blank
// line that ends the head.
QByteArray get(const QByteArray& target, const QByteArray& extra = QByteArray())
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

TEST(TestHttpServer, ListensOnLoopbackWithAFreePort)
{
    // Both servers listen at the same time, so equal ports would show. No request is sent, hence
    // no ServerThread.
    TestHttpServer a, b;
    ASSERT_TRUE(a.listen());
    ASSERT_TRUE(b.listen());
    EXPECT_NE(a.port(), 0);
    EXPECT_NE(a.port(), b.port());
    EXPECT_EQ(a.url("/x?y=1").toString(), QString("http://127.0.0.1:%1/x?y=1").arg(a.port()));
}

struct WireCase
{
    const char* name;
    QByteArray request;
    QByteArray statusLine;
    QByteArray headerWanted; // a header line that must be present ("" for none)
    QByteArray body;         // expected body bytes as they travel
};

TEST(TestHttpServer, AnswersOnTheWire)
{
    ServerThread t([](TestHttpServer& s) {
        s.serveBytes("/file", kEntity);
        TestHttpResponse chunked;
        chunked.length = TestHttpResponse::Length::Chunked;
        // Twenty bytes in pieces of 8 travel as chunks of 8, 8 and 4, then the zero chunk.
        chunked.chunkBytes = 8;
        s.serveBytes("/chunked", kEntity, chunked);
        TestHttpResponse ignore;
        ignore.range = TestHttpResponse::Range::Ignore;
        s.serveBytes("/norange", kEntity, ignore);
        TestHttpResponse wrong;
        wrong.range = TestHttpResponse::Range::Misreport;
        // A request for bytes=5- is answered as 3-19/20 with the body starting at offset 3: header
        // and body agree with each other but not with the request.
        wrong.misreportedStart = 3;
        s.serveBytes("/wrongrange", kEntity, wrong);
        s.serveResponse("/boom", TestHttpResponse::error(500));
        s.routePrefix("/echo/", [](const TestHttpRequest& r) {
            return TestHttpResponse::fromBytes(r.path + "|" + r.queryItem("q").toUtf8(), "text/plain");
        });
    });
    ASSERT_TRUE(t.listening());

    // Offset 19 is the last one, so bytes=20- is the first start that gets a 416. In the query,
    // %C3%A9 has to arrive decoded as the two UTF-8 bytes c3 a9, and the absolute target has to be
    // cut down to its path.
    const WireCase cases[] = {
        {"whole", get("/file"), "HTTP/1.1 200 OK", "Content-Length: 20", kEntity},
        {"open range", get("/file", "Range: bytes=15-\r\n"), "HTTP/1.1 206 Partial Content",
         "Content-Range: bytes 15-19/20", "fghij"},
        {"closed range", get("/file", "Range: bytes=2-4\r\n"), "HTTP/1.1 206 Partial Content",
         "Content-Range: bytes 2-4/20", "234"},
        {"range past end", get("/file", "Range: bytes=20-\r\n"), "HTTP/1.1 416 Range Not Satisfiable",
         "Content-Range: bytes */20", ""},
        {"range ignored", get("/norange", "Range: bytes=5-\r\n"), "HTTP/1.1 200 OK", "Content-Length: 20",
         kEntity},
        {"range misreported", get("/wrongrange", "Range: bytes=5-\r\n"), "HTTP/1.1 206 Partial Content",
         "Content-Range: bytes 3-19/20", kEntity.mid(3)},
        {"chunked", get("/chunked"), "HTTP/1.1 200 OK", "Transfer-Encoding: chunked",
         "8\r\n01234567\r\n8\r\n89abcdef\r\n4\r\nghij\r\n0\r\n\r\n"},
        {"not found", get("/missing"), "HTTP/1.1 404 Not Found", "", "404 Not Found\n"},
        {"server error", get("/boom"), "HTTP/1.1 500 Internal Server Error", "",
         "500 Internal Server Error\n"},
        {"prefix handler sees query", get("/echo/a?q=h%C3%A9"), "HTTP/1.1 200 OK", "",
         QByteArray("/echo/a|h\xc3\xa9")},
        {"proxy form", get("http://updates.invalid/echo/p?q=1"), "HTTP/1.1 200 OK", "", "/echo/p|1"},
        {"malformed", "NONSENSE\r\n\r\n", "HTTP/1.1 400 Bad Request", "Connection: close",
         "400 Bad Request\n"},
    };
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RawReply r = exchange(t.server().port(), c.request);
        // The CRLF makes this a match of the whole status line, not just its beginning.
        EXPECT_TRUE(r.head.startsWith(c.statusLine + "\r\n")) << r.head.constData();
        if (!c.headerWanted.isEmpty()) {
            // The head was cut before its last CRLF, so one is added back. With a CRLF on both
            // sides "Content-Length: 20" cannot match "Content-Length: 200".
            EXPECT_TRUE((r.head + "\r\n").contains("\r\n" + c.headerWanted + "\r\n")) << r.head.constData();
        }
        EXPECT_EQ(r.body, c.body);
    }
}

TEST(TestHttpServer, RecordsRequests)
{
    ServerThread t([](TestHttpServer& s) { s.serveBytes("/file", kEntity); });
    exchange(t.server().port(), get("/file?x=1", "Range: bytes=7-\r\nX-Test: yes\r\n"));
    const QList<TestHttpRequest> reqs = t.requests();
    ASSERT_EQ(reqs.size(), 1);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/file?x=1");
    EXPECT_EQ(reqs[0].path, "/file");
    EXPECT_EQ(reqs[0].query, "x=1");
    // Header names are looked up in another case than they were sent, as HTTP treats them as
    // case-insensitive.
    EXPECT_EQ(reqs[0].header("range"), "bytes=7-");
    EXPECT_EQ(reqs[0].header("X-TEST"), "yes");
    EXPECT_FALSE(reqs[0].hasHeader("Cookie"));
}

TEST(TestHttpServer, KeepsTheConnectionForASecondRequest)
{
    ServerThread t([](TestHttpServer& s) {
        s.serveBytes("/a", "first");
        s.serveBytes("/b", "second");
    });
    // Both requests go out in one write. The reply is split at the first blank line, so the second
    // status line and its headers end up in body, after "first".
    const RawReply r = exchange(t.server().port(), get("/a") + get("/b"), 1500);
    EXPECT_TRUE(r.body.contains("first"));
    EXPECT_TRUE(r.body.contains("HTTP/1.1 200 OK"));
    EXPECT_TRUE(r.body.endsWith("second"));
    EXPECT_EQ(t.requests().size(), 2);
}

struct FaultCase
{
    const char* name;
    TestHttpResponse::Fault fault;
    TestHttpResponse::Length length;
    qint64 after;
    QByteArray body;
    bool closed;
};

TEST(TestHttpServer, MisbehavesOnPurpose)
{
    // A stall and a close both cut the body short; only closed tells them apart. With
    // faultAfterBytes 5 the body is "01234". In the close-delimited case the whole entity arrives
    // and the close marks its end.
    const FaultCase cases[] = {
        {"stall after 5", TestHttpResponse::Fault::StallAfter, TestHttpResponse::Length::ContentLength, 5,
         kEntity.left(5), false},
        {"close after 7", TestHttpResponse::Fault::CloseAfter, TestHttpResponse::Length::ContentLength, 7,
         kEntity.left(7), true},
        {"never answer", TestHttpResponse::Fault::NeverAnswer, TestHttpResponse::Length::ContentLength, 0, "",
         false},
        {"close delimited", TestHttpResponse::Fault::None, TestHttpResponse::Length::CloseDelimited, 0,
         kEntity, true},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        ServerThread t([&](TestHttpServer& s) {
            TestHttpResponse r;
            r.fault = c.fault;
            r.faultAfterBytes = c.after;
            r.length = c.length;
            s.serveBytes("/f", kEntity, r);
        });
        // The stalled and unanswered cases use up the whole wait, so it is shorter than the
        // default.
        const RawReply r = exchange(t.server().port(), get("/f"), 800);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.closed, c.closed);
        if (c.fault == TestHttpResponse::Fault::NeverAnswer) {
            // An empty body alone would also fit a reply that sent only its headers.
            EXPECT_TRUE(r.head.isEmpty());
        }
    }
}

TEST(TestHttpServer, ServesFilesInRanges)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The pattern repeats every 256 bytes. Offset 123456 is 482 * 256 + 64, so its first byte is
    // 64 * 7 modulo 256 = 192, and a reply that wrongly started at 0 would differ at once.
    QByteArray data;
    for (int i = 0; i < 300000; ++i)
        data.append(char(i * 7));
    QFile f(dir.filePath("big.bin"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
    // Closing flushes the buffered bytes, so the server finds the full 300000 on disk.
    f.close();
    ServerThread t([&](TestHttpServer& s) { s.serveFile("/big", f.fileName()); });
    const RawReply whole = exchange(t.server().port(), get("/big"));
    EXPECT_EQ(whole.body, data);
    const RawReply part = exchange(t.server().port(), get("/big", "Range: bytes=123456-\r\n"));
    EXPECT_TRUE(part.head.contains("Content-Range: bytes 123456-299999/300000"));
    EXPECT_EQ(part.body, data.mid(123456));
}

TEST(TestHttpServer, MakesLoadableTlsCertificates)
{
    TestTlsCertificates certs;
    QString error;
    ASSERT_TRUE(TestTlsCertificates::generate(&certs, &error)) << error.toStdString();
    EXPECT_FALSE(certs.caCertificate.isNull());
    EXPECT_FALSE(certs.serverKey.isNull());
    EXPECT_EQ(certs.serverCertificate.issuerInfo(QSslCertificate::CommonName),
              certs.caCertificate.subjectInfo(QSslCertificate::CommonName));
    // An error of another kind, such as an expired date, fails the loop below; an empty list
    // passes.
    const QList<QSslError> errors = QSslCertificate::verify({certs.serverCertificate, certs.caCertificate});
    // Only the CA itself is unknown to the system, which is what the tests add themselves.
    for (const QSslError& e : errors) {
        EXPECT_TRUE(e.error() == QSslError::SelfSignedCertificateInChain ||
                    e.error() == QSslError::UnableToGetLocalIssuerCertificate ||
                    e.error() == QSslError::UnableToVerifyFirstCertificate)
            << e.errorString().toStdString();
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Sockets and event loops need the application object, so it exists before any test runs.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
