// The stall watchdog in real time (10 to 20 seconds after the last data), also for a stall
// before the first watchdog tick; transfers that break off or answer with other bytes than
// asked are reported at once. The cases run side by side.
#include "qhttpdownloads.h"

#include "downloadtestsupport.h"
#include "testenv.h"
#include "testhttpserver.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

using namespace downloadtest;

namespace {

struct StallCase
{
    const char* name;
    TestHttpResponse response;
    bool withOffset;
    int partialBytes; // file content before the start (with an offset of the same value)
    qint64 dataMs;    // when the last data is sent, after the start
    qint64 minMs;     // errorfinish expected between minMs and maxMs after the last data
    qint64 maxMs;
};

TestHttpResponse paced(TestHttpResponse::Fault fault, qint64 after)
{
    // Reports more than 150 ms apart, so the counter climbs above three before the break.
    TestHttpResponse r;
    r.chunkBytes = 1000;
    r.chunkIntervalMs = 150;
    r.fault = fault;
    r.faultAfterBytes = after;
    return r;
}

TestHttpResponse misreported()
{
    TestHttpResponse r;
    r.range = TestHttpResponse::Range::Misreport;
    r.misreportedStart = 1000;
    return r;
}

struct Running
{
    std::unique_ptr<QHttpDownLoadS> downloader;
    std::unique_ptr<QSignalSpy> done;
    std::unique_ptr<QSignalSpy> failed;
    qint64 offset = 0;
    QString file;
    qint64 failedAt = -1;
};

TestHttpResponse earlyStall()
{
    // A burst before any watchdog tick, then silence on an open connection.
    TestHttpResponse r;
    r.fault = TestHttpResponse::Fault::StallAfter;
    r.faultAfterBytes = 60000;
    return r;
}

TEST(DownloadStall, ErrorFinishAfterTheTransferBreaksOff)
{
    testenv::RealTime realTime;
    clearProxyEnvironment();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    TestHttpServer server;
    ASSERT_TRUE(server.listen());
    const QByteArray data = pattern(100000, 21);

    const StallCase cases[] = {
        {"stalls after data began", paced(TestHttpResponse::Fault::StallAfter, 10000), false, 0, 1500, 9000,
         21000},
        {"stalls before the first tick", earlyStall(), false, 0, 0, 9000, 21000},
        {"server closes after data began", paced(TestHttpResponse::Fault::CloseAfter, 10000), false, 0, 1500,
         -1000, 3000},
        {"partial reply for other bytes", misreported(), true, 5000, 0, 0, 3000},
        // The announced length was counted, so this is a transfer that broke off too.
        {"server closes before the body", paced(TestHttpResponse::Fault::CloseAfter, 0), false, 0, 0, 0,
         3000},
    };
    const int n = int(sizeof cases / sizeof cases[0]);
    std::vector<Running> runs(n);
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < n; ++i) {
        const QByteArray path = "/case" + QByteArray::number(i);
        server.serveBytes(path, data, cases[i].response);
        Running& r = runs[i];
        r.file = dir.filePath(QString("case%1.bin").arg(i));
        r.downloader.reset(
            new QHttpDownLoadS(nullptr, nullptr, nullptr, cases[i].withOffset ? &r.offset : nullptr));
        ASSERT_TRUE(r.downloader->setUrlAndFilePath(server.url(QString::fromLatin1(path)), r.file));
        if (cases[i].withOffset) {
            ASSERT_TRUE(writeFile(r.file, data.left(cases[i].partialBytes)));
            r.offset = cases[i].partialBytes;
        }
        r.done.reset(new QSignalSpy(r.downloader.get(), SIGNAL(oneDownLoadFinish(QString))));
        r.failed.reset(new QSignalSpy(r.downloader.get(), SIGNAL(errorfinish(QString))));
        QObject::connect(r.downloader.get(), &QHttpDownLoadS::errorfinish, [&r, &clock] {
            if (r.failedAt < 0)
                r.failedAt = clock.elapsed();
        });
        ASSERT_TRUE(r.downloader->startDownLoads());
    }
    waitUntil(
        [&] {
            for (const Running& r : runs)
                if (r.failedAt < 0)
                    return false;
            return true;
        },
        25000);
    spin(500);

    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].name);
        const Running& r = runs[i];
        EXPECT_EQ(r.done->count(), 0);
        ASSERT_EQ(r.failed->count(), 1);
        EXPECT_EQ(r.failed->at(0).at(0).toString(), r.file);
        const qint64 after = r.failedAt - cases[i].dataMs;
        EXPECT_GE(after, cases[i].minMs);
        EXPECT_LE(after, cases[i].maxMs);
        if (cases[i].withOffset) {
            // Nothing of the wrong range was appended to the partial file.
            EXPECT_TRUE(readFile(r.file) == data.left(cases[i].partialBytes));
            for (const TestHttpRequest& req : server.requests())
                if (req.path == "/case" + QByteArray::number(i)) {
                    EXPECT_EQ(req.header("Range"), "bytes=5000-");
                }
        } else {
            EXPECT_TRUE(readFile(r.file) == data.left(int(cases[i].response.faultAfterBytes)));
        }
    }
}

} // namespace
