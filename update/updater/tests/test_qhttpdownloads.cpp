// The downloader against the loopback test server: configuration rules, whole and resumed
// downloads, replies without length, failures, the wait flag, TLS, proxies and the progress
// arithmetic. The watchdog cases that take real time live in test_qhttpdownloads_*.cpp.
#include "qhttpdownloads.h"

#include "downloadtestsupport.h"
#include "testhttpserver.h"

#include <QDateTime>
#include <QLabel>
#include <QProgressBar>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

using namespace downloadtest;

namespace {

// Gives a test its own scratch directory and a freshly listening loopback server, since GoogleTest
// builds a new fixture object for each test. Downloaders are locals of the test body, so they are
// gone before the server and the directory they use are destroyed.
class DownloadTest : public ::testing::Test
{
protected:
    // Proxy variables inherited from the shell are cleared first, because the downloader follows
    // them and requests for the loopback server could otherwise be sent elsewhere. A failing
    // ASSERT here makes GoogleTest skip the test body, so the tests may rely on a listening
    // server.
    void SetUp() override
    {
        clearProxyEnvironment();
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(server.listen()) << server.errorString().toStdString();
    }
    // Builds a path without creating the file. The default name matters to the log tests, whose
    // expected lines contain "pkg.bin".
    QString target(const QString& name = "pkg.bin") const { return dir.filePath(name); }

    QTemporaryDir dir;
    TestHttpServer server;
};

// One row of the configuration table: a URL and file path pair and whether setUrlAndFilePath must
// take it.
struct UrlRule
{
    const char* name;
    QUrl url;
    QString filePath; // "<dir>" is replaced by the test directory
    bool accepted;
};

// Runs the rows against one shared path, with an existing file as the witness: it has to vanish
// when the pair is accepted and survive when it is refused.
TEST_F(DownloadTest, SetUrlAndFilePathRules)
{
    const UrlRule rules[] = {
        {"http", QUrl("http://127.0.0.1:1/a.bin"), "<dir>/f", true},
        {"https", QUrl("https://127.0.0.1:1/a.bin"), "<dir>/f", true},
        {"root path", QUrl("http://example.invalid/"), "<dir>/f", true},
        {"with query", QUrl("http://example.invalid/q.php?a=1&b=2"), "<dir>/f", true},
        {"ftp", QUrl("ftp://127.0.0.1/a.bin"), "<dir>/f", false},
        {"file", QUrl("file:///etc/hosts"), "<dir>/f", false},
        {"no scheme", QUrl("127.0.0.1/a.bin"), "<dir>/f", false},
        {"invalid", QUrl("http://[::1/a.bin", QUrl::StrictMode), "<dir>/f", false},
        {"empty url", QUrl(), "<dir>/f", false},
        {"empty path", QUrl("http://example.invalid"), "<dir>/f", false},
        {"empty file path", QUrl("http://example.invalid/a.bin"), "", false},
    };
    for (const UrlRule& r : rules) {
        SCOPED_TRACE(r.name);
        QString path = r.filePath;
        path.replace("<dir>", dir.path());
        // The file is written anew for each row, because an accepted row before it has removed it.
        // The row with an empty file path has nothing to write and skips this step.
        ASSERT_TRUE(path.isEmpty() || writeFile(path, "old"));
        QHttpDownLoadS d;
        EXPECT_EQ(d.setUrlAndFilePath(r.url, path), r.accepted);
        // Accepting removes the old file; refusing leaves everything as it was.
        if (!path.isEmpty()) {
            EXPECT_EQ(QFile::exists(path), !r.accepted);
        }
    }
}

// Configuration must be all or nothing. After one good call, two refused ones follow, the first
// with a bad scheme and the second with a good URL but no file path; the download must still use
// the first URL and file.
TEST_F(DownloadTest, RefusedConfigurationKeepsTheEarlierOne)
{
    server.serveBytes("/good.bin", "good data");
    QHttpDownLoadS d;
    ASSERT_TRUE(d.setUrlAndFilePath(server.url("/good.bin"), target()));
    ASSERT_TRUE(writeFile(target("other"), "keep me"));
    EXPECT_FALSE(d.setUrlAndFilePath(QUrl("ftp://127.0.0.1/bad.bin"), target("other")));
    // The URL alone would be acceptable here. Had it been stored before the empty path was
    // noticed, the server would see a request for /bad.bin below.
    EXPECT_FALSE(d.setUrlAndFilePath(server.url("/bad.bin"), QString()));
    EXPECT_EQ(readFile(target("other")), "keep me");

    QSignalSpy done(&d, SIGNAL(oneDownLoadFinish(QString)));
    ASSERT_TRUE(d.startDownLoads());
    ASSERT_TRUE(waitUntil([&] { return done.count() > 0; }, 5000));
    EXPECT_EQ(server.lastRequest().path, "/good.bin");
    EXPECT_EQ(done.at(0).at(0).toString(), target());
    EXPECT_EQ(readFile(target()), "good data");
}

// Follows one download through its outward signs: signals, file, bar, label, offset, request
// header and log. The 1000 bytes leave in four pieces of 250, so the transfer takes about a
// second, well within the five seconds allowed.
TEST_F(DownloadTest, WholeDownloadOfKnownLength)
{
    const QByteArray data = pattern(1000);
    // Quarters 300 ms apart: the network layer holds back reports closer than that to the
    // start, so the second quarter is the first one reported.
    TestHttpResponse paced;
    paced.chunkBytes = 250;
    paced.chunkIntervalMs = 300;
    server.serveBytes("/pkg.bin", data, paced);

    QProgressBar bar;
    QLabel label;
    qint64 offset = 0;
    // Capturing starts before the downloader exists, so nothing it logs from construction onwards
    // is missed.
    LogCapture log;
    QHttpDownLoadS d(nullptr, &bar, &label, &offset);
    ASSERT_TRUE(d.setUrlAndFilePath(server.url("/pkg.bin"), target()));
    QSignalSpy done(&d, SIGNAL(oneDownLoadFinish(QString)));
    QSignalSpy failed(&d, SIGNAL(errorfinish(QString)));
    ASSERT_TRUE(d.startDownLoads());
    ASSERT_TRUE(waitUntil([&] { return done.count() > 0; }, 5000));
    // Keeps the event loop running after the first finish signal, so that a second one or a late
    // error would still arrive and upset the counts below.
    spin(200);

    EXPECT_EQ(done.count(), 1);
    EXPECT_EQ(done.at(0).at(0).toString(), target());
    EXPECT_EQ(failed.count(), 0);
    EXPECT_EQ(readFile(target()), data);
    EXPECT_EQ(bar.value(), 100);
    EXPECT_EQ(offset, 1000);
    // 1000 bytes are less than a thousandth of a megabyte of 1048576 bytes, so both figures round
    // to 0.00.
    EXPECT_EQ(label.text(), "Time Remaining: 0 seconds ( 0.00/0.00 MB)");
    ASSERT_EQ(server.requestCount(), 1);
    // Having an offset pointer is what makes the downloader send a Range header, even when the
    // offset is zero. The next test shows the same start without the pointer.
    EXPECT_EQ(server.lastRequest().header("Range"), "bytes=0-");

    EXPECT_TRUE(log.containsLine("readyRead()"));
    EXPECT_TRUE(log.containsLine("replyFinished()"));
    // The quarters arrive apart, so a report before the end was logged as well.
    const QRegularExpression partial(
        "^Downloading  \"pkg\\.bin\" : \"(250|500|750) of 1000 = (25|50|75)%\"$");
    // The pattern leaves out "1000 of 1000", so a match proves that progress was logged before the
    // end and not just on completion.
    EXPECT_FALSE(log.messages().filter(partial).isEmpty()) << log.messages().join('\n').toStdString();
    EXPECT_TRUE(log.containsLine("Downloading  \"pkg.bin\" : \"1000 of 1000 = 100%\""));
}

// Moves 5 MiB and 17 bytes, so the body does not end on a round block boundary. With no offset
// pointer, the request must carry no Range header at all.
TEST_F(DownloadTest, LargeFileWithoutOffsetSendsNoRange)
{
    const QByteArray data = pattern(5 * 1024 * 1024 + 17, 3);
    ASSERT_TRUE(writeFile(dir.filePath("source.bin"), data));
    server.serveFile("/big.bin", dir.filePath("source.bin"));

    QProgressBar bar;
    QHttpDownLoadS d(nullptr, &bar);
    ASSERT_TRUE(d.setUrlAndFilePath(server.url("/big.bin"), target()));
    QSignalSpy done(&d, SIGNAL(oneDownLoadFinish(QString)));
    ASSERT_TRUE(d.startDownLoads());
    ASSERT_TRUE(waitUntil([&] { return done.count() > 0; }, 20000));
    EXPECT_EQ(readFile(target()), data);
    EXPECT_EQ(bar.value(), 100);
    EXPECT_FALSE(server.lastRequest().hasHeader("Range"));
}

// With the flag set, startDownLoads runs until the reply has been handled. The signal count and
// the file are therefore checked right after the call, with no further waiting.
TEST_F(DownloadTest, WaitFlagReturnsAfterTheReply)
{
    server.serveBytes("/reply.xml", "<r/>");
    QHttpDownLoadS d;
    ASSERT_TRUE(d.setUrlAndFilePath(server.url("/reply.xml"), target("reply.xml")));
    QSignalSpy done(&d, SIGNAL(oneDownLoadFinish(QString)));
    ASSERT_TRUE(d.startDownLoads(true));
    EXPECT_EQ(done.count(), 1);
    EXPECT_EQ(readFile(target("reply.xml")), "<r/>");
}

// Covers deletion from inside the waiting call. The body would take about 50 seconds (1000 pieces,
// 50 ms apart), but the timer fires after 300 ms in the event loop that startDownLoads(true) runs.
// Once that loop returns, the call must not touch its own members and still has to return true.
TEST_F(DownloadTest, OwnerDeletesTheDownloaderWhileWaiting)
{
    TestHttpResponse slow;
    slow.chunkBytes = 100;
    slow.chunkIntervalMs = 50;
    server.serveBytes("/pkg.bin", pattern(100000), slow);
    QHttpDownLoadS* d = new QHttpDownLoadS;
    ASSERT_TRUE(d->setUrlAndFilePath(server.url("/pkg.bin"), target()));
    QTimer::singleShot(300, [&d] {
        delete d;
        d = nullptr;
    });
    // The timer clears d during the call, so the object is addressed through a second pointer.
    // That pointer dangles afterwards and must not be used again.
    QHttpDownLoadS* running = d;
    EXPECT_TRUE(running->startDownLoads(true));
    // A null d shows that the deletion happened while the call was still waiting. The size check
    // after it shows that bytes received by then had reached the disk.
    EXPECT_EQ(d, nullptr);
    EXPECT_GT(QFileInfo(target()).size(), 0);
}

// The missing parent directory is no reason to refuse the configuration; it shows up in
// startDownLoads, which returns false before a request goes out. Neither signal is sent, so the
// return value is what tells the caller.
TEST_F(DownloadTest, FileThatCannotBeOpened)
{
    server.serveBytes("/pkg.bin", "data");
    LogCapture log;
    QHttpDownLoadS d;
    ASSERT_TRUE(d.setUrlAndFilePath(server.url("/pkg.bin"), dir.filePath("missing/dir/pkg.bin")));
    QSignalSpy done(&d, SIGNAL(oneDownLoadFinish(QString)));
    QSignalSpy failed(&d, SIGNAL(errorfinish(QString)));
    EXPECT_FALSE(d.startDownLoads());
    // Leaves time for a request to reach the server or a signal to arrive, so that the zero counts
    // below mean something.
    spin(300);
    EXPECT_TRUE(log.containsLine("Error:Cannot open file."));
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_EQ(done.count(), 0);
    EXPECT_EQ(failed.count(), 0);
    // The downloader must not create missing parent directories on its own.
    EXPECT_FALSE(QFile::exists(dir.filePath("missing")));
}

// One resume situation. The expected header starts at the smaller of partialBytes and offset,
// which is the part both the file and the counter vouch for.
struct ResumeCase
{
    const char* name;
    TestHttpResponse::Range range;
    int partialBytes;     // bytes already in the file
    qint64 offset;        // value behind the offset pointer
    QByteArray rangeSent; // expected "Range" header
};

// Resuming must yield the complete file whatever the file size, the offset and the server say.
// With 50000 bytes on disk and an offset of 90000 the request starts at 50000, since starting at
// 90000 would leave a gap of 40000 bytes. With 150000 on disk and an offset of 100000 it starts at
// 100000. When the server ignores the range, its 200000 bytes must replace the 120000 present, not
// follow them.
TEST_F(DownloadTest, ResumesAPartialFile)
{
    const QByteArray data = pattern(200000, 7);
    const ResumeCase cases[] = {
        {"range honoured", TestHttpResponse::Range::Honour, 120000, 120000, "bytes=120000-"},
        {"offset zero", TestHttpResponse::Range::Honour, 0, 0, "bytes=0-"},
        {"whole file instead of the rest", TestHttpResponse::Range::Ignore, 120000, 120000, "bytes=120000-"},
        {"file longer than the offset", TestHttpResponse::Range::Honour, 150000, 100000, "bytes=100000-"},
        {"file shorter than the offset", TestHttpResponse::Range::Honour, 50000, 90000, "bytes=50000-"},
    };
    for (const ResumeCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpResponse options;
        options.range = c.range;
        server.serveBytes("/pkg.bin", data, options);
        // The server is shared by the rows, so its request list is emptied to let the count of one
        // below hold per row.
        server.clearRequests();

        QProgressBar bar;
        qint64 offset = 0;
        QHttpDownLoadS d(nullptr, &bar, nullptr, &offset);
        ASSERT_TRUE(d.setUrlAndFilePath(server.url("/pkg.bin"), target()));
        // The partial file is put back after configuring, which removes it.
        ASSERT_TRUE(writeFile(target(), data.left(c.partialBytes)));
        // The downloader was given the address of this variable, so the value present when it
        // starts is the one that counts.
        offset = c.offset;
        QSignalSpy done(&d, SIGNAL(oneDownLoadFinish(QString)));
        ASSERT_TRUE(d.startDownLoads());
        ASSERT_TRUE(waitUntil([&] { return done.count() > 0; }, 5000));
        spin(100);

        ASSERT_EQ(server.requestCount(), 1);
        EXPECT_EQ(server.lastRequest().header("Range"), c.rangeSent);
        EXPECT_EQ(done.count(), 1);
        // Compared inside EXPECT_TRUE so that a mismatch does not print 200000 bytes.
        EXPECT_TRUE(readFile(target()) == data) << "file differs";
        // The offset ends as the size of the file, not as the amount fetched: resuming at 120000
        // fetches 80000 bytes and still leaves 200000 here.
        EXPECT_EQ(offset, data.size());
        EXPECT_EQ(bar.value(), 100);
    }
}

// Starts the same object twice without configuring it again, since configuring would remove the
// partial file. The first start must leave file and offset in a state from which the second can go
// on.
TEST_F(DownloadTest, SecondStartContinuesFromTheWrittenBackOffset)
{
    const QByteArray data = pattern(300000, 11);
    int calls = 0;
    // The handler refers to the local data and counter, so requests to this route have to end
    // within this test.
    server.route("/pkg.bin", [&](const TestHttpRequest&) {
        TestHttpResponse r = TestHttpResponse::fromBytes(data);
        if (++calls == 1) { // the first transfer breaks off after 100000 bytes
            r.fault = TestHttpResponse::Fault::CloseAfter;
            r.faultAfterBytes = 100000;
        }
        return r;
    });
    qint64 offset = 0;
    QHttpDownLoadS d(nullptr, nullptr, nullptr, &offset);
    ASSERT_TRUE(d.setUrlAndFilePath(server.url("/pkg.bin"), target()));
    QSignalSpy done(&d, SIGNAL(oneDownLoadFinish(QString)));
    ASSERT_TRUE(d.startDownLoads());
    // Waits on the server side, because a transfer that breaks off gives no finish signal to wait
    // for. The spin that follows lets the client take in what is still in its socket and write the
    // offset back.
    ASSERT_TRUE(waitUntil([&] { return server.requestCount() == 1 && server.openConnections() == 0; }, 5000));
    spin(300);
    EXPECT_EQ(done.count(), 0);
    EXPECT_GT(offset, 0);
    EXPECT_LE(offset, 100000);

    // Read before the second start, which changes the file. The resume point is the smaller of the
    // two values: a file of 100000 bytes and an offset of 90000 would give "bytes=90000-".
    const qint64 resumeAt = QFileInfo(target()).size();
    ASSERT_TRUE(d.startDownLoads());
    ASSERT_TRUE(waitUntil([&] { return done.count() > 0; }, 5000));
    EXPECT_EQ(server.lastRequest().header("Range"),
              "bytes=" + QByteArray::number(qMin(resumeAt, offset)) + "-");
    EXPECT_TRUE(readFile(target()) == data);
    EXPECT_EQ(offset, data.size());
}

// The counterpart without an offset pointer: the 20000 bytes from the broken transfer must be
// discarded. Appending the second reply to them would give 70000 bytes instead of 50000.
TEST_F(DownloadTest, SecondStartWithoutOffsetStartsTheFileOver)
{
    const QByteArray data = pattern(50000, 17);
    int calls = 0;
    server.route("/pkg.bin", [&](const TestHttpRequest&) {
        TestHttpResponse r = TestHttpResponse::fromBytes(data);
        if (++calls == 1) {
            r.fault = TestHttpResponse::Fault::CloseAfter;
            r.faultAfterBytes = 20000;
        }
        return r;
    });
    QHttpDownLoadS d;
    ASSERT_TRUE(d.setUrlAndFilePath(server.url("/pkg.bin"), target()));
    QSignalSpy done(&d, SIGNAL(oneDownLoadFinish(QString)));
    ASSERT_TRUE(d.startDownLoads());
    // Both conditions are needed: the size shows that the client has written the first part, the
    // connection count that the transfer is over.
    ASSERT_TRUE(waitUntil(
        [&] { return QFileInfo(target()).size() == 20000 && server.openConnections() == 0; }, 5000));
    spin(200);
    ASSERT_TRUE(d.startDownLoads());
    ASSERT_TRUE(waitUntil([&] { return done.count() > 0; }, 5000));
    EXPECT_FALSE(server.lastRequest().hasHeader("Range"));
    EXPECT_TRUE(readFile(target()) == data);
}

// One way for a reply to leave out its length.
struct NoLengthCase
{
    const char* name;
    TestHttpResponse::Length length;
};

// Without an announced length the downloader cannot tell completion by counting, so the end of the
// reply has to do: the closing chunk in one row, the closed connection in the other. Seven pieces
// 20 ms apart make sure the body does not arrive in one go.
TEST_F(DownloadTest, ReplyWithoutLength)
{
    const QByteArray data = pattern(70000, 5);
    const NoLengthCase cases[] = {
        {"chunked", TestHttpResponse::Length::Chunked},
        {"close delimited", TestHttpResponse::Length::CloseDelimited},
    };
    for (const NoLengthCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpResponse options;
        options.length = c.length;
        options.chunkBytes = 10000;
        options.chunkIntervalMs = 20;
        server.serveBytes("/pkg.bin", data, options);
        QProgressBar bar;
        QHttpDownLoadS d(nullptr, &bar);
        ASSERT_TRUE(d.setUrlAndFilePath(server.url("/pkg.bin"), target()));
        QSignalSpy done(&d, SIGNAL(oneDownLoadFinish(QString)));
        ASSERT_TRUE(d.startDownLoads());
        ASSERT_TRUE(waitUntil([&] { return done.count() > 0; }, 5000));
        spin(100);
        EXPECT_EQ(done.count(), 1);
        EXPECT_TRUE(readFile(target()) == data);
    }
}

// One failing transfer and what it must leave behind.
struct FailureCase
{
    const char* name;
    // Prepares the server for the row and returns the URL to fetch. It runs just before the
    // downloader is configured.
    std::function<QUrl(TestHttpServer&)> setUp;
    int finished;       // oneDownLoadFinish count expected
    QByteArray content; // the file afterwards
    QString errorLine;  // the error log line expected, empty for none
};

// Network and HTTP errors still end in one oneDownLoadFinish and no errorfinish, so that signal
// alone does not tell a caller that the file is good. The log line carries Qt's network error
// number, for example 203 for content not found. The text of an error page is not stored; the file
// stays empty.
TEST_F(DownloadTest, FailuresEndAsThePartSays)
{
    const QByteArray data = pattern(40000, 9);
    // In the last row 40000 bytes are sent under an announced length of 1000. The client stops at
    // the announced length, so the first 1000 bytes are kept and no error is logged.
    const FailureCase cases[] = {
        {"connection refused",
         [](TestHttpServer&) { return QUrl(QString("http://127.0.0.1:%1/pkg.bin").arg(closedPort())); }, 1,
         "", "error: 1"},
        {"404",
         [](TestHttpServer& s) {
             s.serveResponse("/x", TestHttpResponse::error(404));
             return s.url("/x");
         },
         1, "", "error: 203"},
        {"500",
         [](TestHttpServer& s) {
             s.serveResponse("/x", TestHttpResponse::error(500));
             return s.url("/x");
         },
         1, "", "error: 401"},
        {"missing route", [](TestHttpServer& s) { return s.url("/nothing-here"); }, 1, "", "error: 203"},
        {"reply longer than announced",
         [&](TestHttpServer& s) {
             TestHttpResponse r;
             r.announcedLength = 1000;
             s.serveBytes("/x", data, r);
             return s.url("/x");
         },
         1, data.left(1000), ""},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory per row lets the final check demand that pkg.bin is its sole entry, with no
        // helper files left over.
        QTemporaryDir where;
        ASSERT_TRUE(where.isValid());
        const QString file = where.filePath("pkg.bin");
        const QUrl url = c.setUp(server);
        QProgressBar bar;
        QHttpDownLoadS d(nullptr, &bar);
        ASSERT_TRUE(d.setUrlAndFilePath(url, file));
        QSignalSpy done(&d, SIGNAL(oneDownLoadFinish(QString)));
        QSignalSpy failed(&d, SIGNAL(errorfinish(QString)));
        LogCapture log;
        ASSERT_TRUE(d.startDownLoads());
        // The result is not asserted; a timeout shows up in the comparison with the expected count
        // below.
        waitUntil([&] { return done.count() > 0; }, 5000);
        spin(200);
        const QStringList errors = log.messages().filter(QRegularExpression("^error:"));
        EXPECT_EQ(errors, c.errorLine.isEmpty() ? QStringList() : QStringList{c.errorLine});
        EXPECT_EQ(done.count(), c.finished);
        EXPECT_EQ(failed.count(), 0);
        EXPECT_EQ(readFile(file), c.content);
        EXPECT_EQ(entries(where.path()), QStringList{"pkg.bin"});
    }
}

// Compressed bodies are never asked for, and one sent anyway is stored as it came, so no
// small reply can inflate past the bounds set on the file.
TEST_F(DownloadTest, CompressionIsNotRequestedNorInflated)
{
    // A megabyte of one repeated letter compresses far below the 64 KiB bound, while inflated it
    // would be sixteen times that bound. The download can therefore succeed only if the bytes are
    // stored and counted as they came.
    const QByteArray compressed = qCompress(QByteArray(1 << 20, 'a'));
    TestHttpResponse response = TestHttpResponse::fromBytes(compressed);
    response.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("deflate")));
    server.serveResponse("/reply.xml", response);
    QHttpDownLoadS d;
    d.setMaximumBytes(64 * 1024);
    ASSERT_TRUE(d.setUrlAndFilePath(server.url("/reply.xml"), target()));
    QSignalSpy done(&d, SIGNAL(oneDownLoadFinish(QString)));
    ASSERT_TRUE(d.startDownLoads());
    ASSERT_TRUE(waitUntil([&] { return done.count() > 0; }, 5000));
    // Setting this header explicitly also keeps Qt from inflating the reply by itself, which it
    // does when it chose the encodings on its own.
    EXPECT_EQ(server.lastRequest().header("Accept-Encoding"), "identity");
    EXPECT_EQ(readFile(target()), compressed);
    EXPECT_TRUE(d.replyWhole());
}

// A reply announcing more than the bound fails before anything is written.
TEST_F(DownloadTest, AnnouncedLengthBeyondTheBoundFailsAtOnce)
{
    server.serveBytes("/big.bin", pattern(200000));
    QHttpDownLoadS d;
    d.setMaximumBytes(4096);
    ASSERT_TRUE(d.setUrlAndFilePath(server.url("/big.bin"), target()));
    QSignalSpy done(&d, SIGNAL(oneDownLoadFinish(QString)));
    QSignalSpy failed(&d, SIGNAL(errorfinish(QString)));
    ASSERT_TRUE(d.startDownLoads());
    ASSERT_TRUE(waitUntil([&] { return failed.count() > 0; }, 5000));
    spin(200);
    // Unlike the network errors above, exceeding the bound is reported through errorfinish, once,
    // and without a finish signal.
    EXPECT_EQ(done.count(), 0);
    EXPECT_EQ(failed.count(), 1);
    EXPECT_EQ(d.failure(), QHttpDownLoadS::Failure::TooLarge);
    EXPECT_EQ(QFileInfo(target()).size(), 0);
}

// Lets the disk give out partway through 400000 bytes. The reply itself ends normally, so the
// downloader must remember the failed write and withhold the finish signal.
TEST_F(DownloadTest, FailedWriteIsNotReportedAsComplete)
{
    const QByteArray data = pattern(400000, 23);
    server.serveBytes("/pkg.bin", data);
    QHttpDownLoadS d;
    ASSERT_TRUE(d.setUrlAndFilePath(server.url("/pkg.bin"), target()));
    QSignalSpy done(&d, SIGNAL(oneDownLoadFinish(QString)));
    LogCapture log;

    // A file size limit makes the disk refuse what lies beyond 100000 bytes.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Lowers just the soft limit. An unprivileged process could not raise the hard limit again
    // afterwards.
    rlimit limited = old;
    limited.rlim_cur = 100000;
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error instead, so it has to be set before the limit is lowered.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    // Kept in a variable, because an ASSERT here would leave the test before the limit is
    // restored, and the limit applies to the whole process.
    const bool started = d.startDownLoads();
    waitUntil([&] { return log.containsLine("replyFinished()"); }, 5000);
    spin(200);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);

    ASSERT_TRUE(started);
    EXPECT_EQ(done.count(), 0);
    EXPECT_EQ(d.failure(), QHttpDownLoadS::Failure::WriteFailed);
    EXPECT_LE(QFileInfo(target()).size(), 100000);
    bool logged = false;
    for (const QString& line : log.messages())
        logged = logged || line.startsWith("Error:Cannot write file.");
    EXPECT_TRUE(logged);
}

// One combination of body size, framing and piece size.
struct SplitCase
{
    const char* name;
    int size;
    TestHttpResponse::Length length;
    qint64 pieceBytes; // 0: as fast as the server can
};

// Looks for bytes lost or doubled where reads meet: single-byte arrivals, pieces that divide
// nothing evenly, and sizes one below, at and one above 256 KiB (262143, 262144 and 262145). The
// empty body must still end with a finish signal.
TEST_F(DownloadTest, ReplySplitAtAwkwardBoundaries)
{
    const SplitCase cases[] = {
        {"one byte at a time", 3000, TestHttpResponse::Length::ContentLength, 1},
        {"one-byte chunks", 3000, TestHttpResponse::Length::Chunked, 1},
        {"odd pieces", 100003, TestHttpResponse::Length::ContentLength, 4093},
        {"one byte", 1, TestHttpResponse::Length::ContentLength, 0},
        {"empty", 0, TestHttpResponse::Length::ContentLength, 0},
        {"read piece less one", 256 * 1024 - 1, TestHttpResponse::Length::ContentLength, 0},
        {"read piece", 256 * 1024, TestHttpResponse::Length::ContentLength, 0},
        {"read piece and one", 256 * 1024 + 1, TestHttpResponse::Length::Chunked, 0},
        {"reply buffer and one", 4 * 1024 * 1024 + 1, TestHttpResponse::Length::ContentLength, 0},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray data = pattern(c.size, c.size);
        TestHttpResponse options;
        options.length = c.length;
        options.chunkBytes = c.pieceBytes;
        server.serveBytes("/pkg.bin", data, options);
        qint64 offset = 0;
        QHttpDownLoadS d(nullptr, nullptr, nullptr, &offset);
        ASSERT_TRUE(d.setUrlAndFilePath(server.url("/pkg.bin"), target()));
        QSignalSpy done(&d, SIGNAL(oneDownLoadFinish(QString)));
        ASSERT_TRUE(d.startDownLoads());
        ASSERT_TRUE(waitUntil([&] { return done.count() > 0; }, 10000));
        EXPECT_TRUE(readFile(target()) == data) << "file of " << QFileInfo(target()).size() << " bytes";
    }
}

// Stops a transfer that would need about ten seconds (100 pieces, 100 ms apart). Stopping ends the
// reply and closes the connection, but must not look like a completed file.
TEST_F(DownloadTest, StopAbortsTheTransfer)
{
    TestHttpResponse slow;
    slow.chunkBytes = 1000;
    slow.chunkIntervalMs = 100;
    server.serveBytes("/pkg.bin", pattern(100000), slow);
    qint64 offset = 0;
    QHttpDownLoadS d(nullptr, nullptr, nullptr, &offset);
    ASSERT_TRUE(d.setUrlAndFilePath(server.url("/pkg.bin"), target()));
    QSignalSpy done(&d, SIGNAL(oneDownLoadFinish(QString)));
    d.stopDownLoads(); // nothing running yet: no effect
    ASSERT_TRUE(d.startDownLoads());
    // Stopping waits for the first bytes on disk, so that the offset has something to report.
    ASSERT_TRUE(waitUntil([&] { return QFileInfo(target()).size() > 0; }, 5000));
    // Capturing begins just before the stop, which ties the "replyFinished()" line to it.
    LogCapture log;
    d.stopDownLoads();
    spin(300);
    EXPECT_TRUE(log.containsLine("replyFinished()"));
    EXPECT_EQ(done.count(), 0); // part of the file only
    EXPECT_GT(offset, 0);
    EXPECT_LT(offset, 100000);
    EXPECT_EQ(server.openConnections(), 0);
}

// Tries the same server twice, first with its authority unknown and then with it added to the
// default TLS configuration.
TEST_F(DownloadTest, HttpsWithTheTestAuthority)
{
    TestTlsCertificates certs;
    QString error;
    ASSERT_TRUE(TestTlsCertificates::generate(&certs, &error)) << error.toStdString();
    TestHttpServer tls;
    tls.enableTls(certs.serverCertificate, certs.serverKey);
    ASSERT_TRUE(tls.listen());
    const QByteArray data = pattern(123456, 13);
    tls.serveBytes("/secure.bin", data);

    // The default configuration belongs to the whole process, so it is kept here and put back at
    // the end for the tests that follow.
    const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    {
        // Unknown authority: the transfer fails and nothing is written.
        QHttpDownLoadS d;
        ASSERT_TRUE(d.setUrlAndFilePath(tls.url("/secure.bin"), target()));
        QSignalSpy done(&d, SIGNAL(oneDownLoadFinish(QString)));
        ASSERT_TRUE(d.startDownLoads());
        ASSERT_TRUE(waitUntil([&] { return done.count() > 0; }, 5000));
        EXPECT_EQ(readFile(target()), QByteArray());
        // The certificate is rejected during the handshake, before a request is sent. The finish
        // signal still comes, as with other network errors.
        EXPECT_EQ(tls.requestCount(), 0);
    }
    QSslConfiguration trusting = original;
    // Adds to a copy of the list, so the original configuration stays as it was and the usual
    // authorities remain accepted.
    trusting.setCaCertificates(original.caCertificates() << certs.caCertificate);
    QSslConfiguration::setDefaultConfiguration(trusting);
    {
        QProgressBar bar;
        QHttpDownLoadS d(nullptr, &bar);
        ASSERT_TRUE(d.setUrlAndFilePath(tls.url("/secure.bin"), target()));
        QSignalSpy done(&d, SIGNAL(oneDownLoadFinish(QString)));
        ASSERT_TRUE(d.startDownLoads());
        // EXPECT rather than ASSERT, so that a timeout still reaches the line restoring the
        // default configuration.
        EXPECT_TRUE(waitUntil([&] { return done.count() > 0; }, 5000));
        EXPECT_TRUE(readFile(target()) == data);
        EXPECT_EQ(bar.value(), 100);
        EXPECT_EQ(tls.requestCount(), 1);
    }
    QSslConfiguration::setDefaultConfiguration(original);
}

// Checks both directions: http_proxy sends a request through the proxy, and no_proxy exempts a
// host from it.
TEST_F(DownloadTest, FollowsTheProxyEnvironment)
{
    TestHttpServer proxy;
    ASSERT_TRUE(proxy.listen());
    // Echoes the request target. A client talking to a proxy puts the full URL there instead of
    // the bare path, so the body shows how the request was made.
    proxy.setFallback(
        [](const TestHttpRequest& r) { return TestHttpResponse::fromBytes("via proxy " + r.target); });
    server.serveBytes("/direct.bin", "direct");
    qputenv("http_proxy", QString("http://127.0.0.1:%1").arg(proxy.port()).toUtf8());

    {
        // A host that exists nowhere: only a proxy can answer for it.
        QHttpDownLoadS d;
        ASSERT_TRUE(d.setUrlAndFilePath(QUrl("http://updates.invalid/pkg.bin"), target()));
        QSignalSpy done(&d, SIGNAL(oneDownLoadFinish(QString)));
        ASSERT_TRUE(d.startDownLoads());
        ASSERT_TRUE(waitUntil([&] { return done.count() > 0; }, 5000));
        EXPECT_EQ(readFile(target()), "via proxy http://updates.invalid/pkg.bin");
        ASSERT_EQ(proxy.requestCount(), 1);
        EXPECT_EQ(proxy.lastRequest().header("Host"), "updates.invalid");
    }
    // The exemption covers the loopback server. The proxy's count must stay at one from the first
    // block while the server gets its first request.
    qputenv("no_proxy", "127.0.0.1");
    {
        QHttpDownLoadS d;
        ASSERT_TRUE(d.setUrlAndFilePath(server.url("/direct.bin"), target()));
        QSignalSpy done(&d, SIGNAL(oneDownLoadFinish(QString)));
        ASSERT_TRUE(d.startDownLoads());
        ASSERT_TRUE(waitUntil([&] { return done.count() > 0; }, 5000));
        EXPECT_EQ(readFile(target()), "direct");
        EXPECT_EQ(proxy.requestCount(), 1);
        EXPECT_EQ(server.requestCount(), 1);
    }
    // The environment outlives the test, so the variables are removed again.
    clearProxyEnvironment();
}

// One sequence of progress reports and what the bar and label must show after it.
struct ProgressCase
{
    const char* name;
    bool withOffset;
    qint64 offsetValue;
    QList<QPair<qint64, qint64>> reports; // fed in order
    int bar;                              // bar value afterwards (-1: untouched)
    QString mb;                           // the " ( x/y MB)" part, empty when the label is untouched
    int remaining;                        // -1: check against the measured rate; -2: "--"; else exact
};

// Feeds reports by hand to a started downloader, so the figures are exact and just the elapsed
// time has to be measured.
TEST_F(DownloadTest, ProgressArithmetic)
{
    const qint64 MB = 1024 * 1024;
    // Percentages are cut, megabytes rounded: one byte short of 2 of 3 MB gives 66 and "2.00". The
    // offset adds to the received bytes but not to the total, so 1 MB on disk plus 0.5 of 4 MB is
    // 37.5, shown as 37. The first total stays in force: 300 against 1000 gives 30, although the
    // second report says 5000. Totals of 0 or -1 leave both widgets alone.
    const ProgressCase cases[] = {
        {"half of 1000 bytes", false, 0, {{500, 1000}}, 50, " ( 0.00/0.00 MB)", -1},
        {"complete", false, 0, {{1000, 1000}}, 100, " ( 0.00/0.00 MB)", 0},
        {"nothing yet", false, 0, {{0, 3 * MB}}, 0, " ( 0.00/3.00 MB)", -2},
        {"truncated percentage", false, 0, {{2 * MB - 1, 3 * MB}}, 66, " ( 2.00/3.00 MB)", -1},
        {"megabytes", false, 0, {{MB + MB / 2, 3 * MB + MB / 4}}, 46, " ( 1.50/3.25 MB)", -1},
        {"offset counts as received", true, MB, {{MB / 2, 4 * MB}}, 37, " ( 1.50/4.00 MB)", -1},
        {"total fixed by the first report", false, 0, {{100, 1000}, {300, 5000}}, 30, " ( 0.00/0.00 MB)", -1},
        {"unknown total", false, 0, {{500, 0}, {600, -1}}, -1, "", 0},
    };
    for (const ProgressCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A server that never answers gives the downloader a start time without any report.
        TestHttpResponse silent;
        silent.fault = TestHttpResponse::Fault::NeverAnswer;
        server.serveResponse("/silent", silent);
        QProgressBar bar;
        QLabel label;
        label.setText("untouched");
        qint64 offset = 0;
        QHttpDownLoadS d(nullptr, &bar, &label, c.withOffset ? &offset : nullptr);
        ASSERT_TRUE(d.setUrlAndFilePath(server.url("/silent"), target()));
        if (c.withOffset) {
            // The file has to hold as many bytes as the offset claims, since the smaller of the
            // two is taken as the resume point.
            ASSERT_TRUE(writeFile(target(), pattern(int(c.offsetValue))));
            offset = c.offsetValue;
        }
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        ASSERT_TRUE(d.startDownLoads());
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        // Lets measurable time pass between start and report, so the rate is not worked out over
        // nearly nothing.
        spin(250);
        const qint64 fedFrom = QDateTime::currentMSecsSinceEpoch();
        for (const auto& r : c.reports)
            d.downloadProgress(r.first, r.second);
        const qint64 fedTo = QDateTime::currentMSecsSinceEpoch();

        EXPECT_EQ(bar.value(), c.bar);
        if (c.mb.isEmpty()) {
            EXPECT_EQ(label.text(), "untouched");
            continue;
        }
        // The first group takes any text without spaces, as the time may be a number or "--".
        const QRegularExpressionMatch m =
            QRegularExpression("^Time Remaining: (\\S+) seconds( \\( .*\\))$").match(label.text());
        ASSERT_TRUE(m.hasMatch()) << label.text().toStdString();
        EXPECT_EQ(m.captured(2), c.mb);
        if (c.remaining == -2) {
            EXPECT_EQ(m.captured(1), "--");
        } else if (c.remaining >= 0) {
            EXPECT_EQ(m.captured(1), QString::number(c.remaining));
        } else {
            const qint64 received = c.reports.last().first + c.offsetValue;
            const qint64 total = c.reports.first().second;
            // The start lies between before and after, the report between fedFrom and fedTo. The
            // two outer times give the longest possible duration and so the lowest rate, the two
            // inner ones the shortest duration and the highest rate.
            const double slow = (fedTo - before) / 1000.0, fast = (fedFrom - after) / 1000.0;
            // The rate counts only what this start fetched, not the bytes already there.
            const double fetched = double(received - c.offsetValue);
            // For the offset row, 0.5 MB fetched in 0.25 s is 2 MB/s, and the missing 2.5 MB take
            // 1.25 s, cut to 1. Counting the 1 MB already on disk as fetched would give 6 MB/s and
            // 0 seconds.
            const int most = int((total - received) / (fetched / slow));
            const int least = int((total - received) / (fetched / fast));
            const int shown = m.captured(1).toInt();
            EXPECT_GE(shown, least);
            EXPECT_LE(shown, most);
        }
    }
}

struct LogCase
{
    const char* name;
    qint64 received;
    qint64 total;
    const char* line;
};

// Unlike the bar, the log keeps the fraction of the percentage, to six significant digits: 1 of 3
// is 33.3333. The large row has a total just past the range of a signed 32-bit integer, so the
// counts must stay 64 bits wide.
TEST_F(DownloadTest, ProgressLogLines)
{
    const LogCase cases[] = {
        {"half", 500, 1000, "Downloading  \"pkg.bin\" : \"500 of 1000 = 50%\""},
        {"a third", 1, 3, "Downloading  \"pkg.bin\" : \"1 of 3 = 33.3333%\""},
        {"large", 1610612736, 2147483648LL, "Downloading  \"pkg.bin\" : \"1610612736 of 2147483648 = 75%\""},
        {"tiny share", 1, 3000000, "Downloading  \"pkg.bin\" : \"1 of 3000000 = 3.33333e-05%\""},
    };
    for (const LogCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        QHttpDownLoadS d;
        ASSERT_TRUE(d.setUrlAndFilePath(server.url("/pkg.bin"), target()));
        d.downloadProgress(c.received, c.total);
        // Compares the full list, so configuring must log nothing and the report exactly one line.
        EXPECT_EQ(log.messages(), QStringList{c.line});
    }
}

// Without a start there is no start time to work out a rate from. The remaining time must still
// read 0 seconds, because nothing is left to fetch. 1536000 bytes divided by 1048576 are 1.4648,
// shown as 1.46.
TEST_F(DownloadTest, ReportFedBeforeAnyStart)
{
    // The download window marks a package already on disk this way.
    QProgressBar bar;
    QLabel label;
    qint64 offset = 0;
    QHttpDownLoadS d(nullptr, &bar, &label, &offset);
    d.downloadProgress(1536000, 1536000);
    EXPECT_EQ(bar.value(), 100);
    EXPECT_EQ(label.text(), "Time Remaining: 0 seconds ( 1.46/1.46 MB)");
}

} // namespace
