// The 10-second no-response watchdog (scaled in tests). The cases run side by side in one wait.
#include "qhttpdownloads.h"

#include "downloadtestsupport.h"
#include "testenv.h"
#include "testhttpserver.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace downloadtest;

namespace {

// What a loaded machine may add to a scaled period.
constexpr int kSlackMs = 2000;

TEST(DownloadNoAnswer, ResponseWatchdog)
{
    clearProxyEnvironment();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    TestHttpServer server;
    ASSERT_TRUE(server.listen());
    TestHttpResponse silent;
    silent.fault = TestHttpResponse::Fault::NeverAnswer;
    server.serveResponse("/silent", silent);
    server.serveBytes("/quick", "quick reply");
    int calls = 0;
    server.route("/first-silent", [&](const TestHttpRequest&) {
        return ++calls == 1 ? silent : TestHttpResponse::fromBytes("second answer");
    });

    LogCapture log;
    QElapsedTimer clock;
    clock.start();

    // No answer at all: after the watchdog period (10 s, scaled) the bar is full and completion comes with an
    // empty file.
    QProgressBar bar;
    QLabel label;
    qint64 offset = 0;
    QHttpDownLoadS silentOne(nullptr, &bar, &label, &offset);
    ASSERT_TRUE(silentOne.setUrlAndFilePath(server.url("/silent"), dir.filePath("silent.bin")));
    QSignalSpy silentDone(&silentOne, SIGNAL(oneDownLoadFinish(QString)));
    qint64 silentAt = -1;
    QObject::connect(&silentOne, &QHttpDownLoadS::oneDownLoadFinish, [&] { silentAt = clock.elapsed(); });
    ASSERT_TRUE(silentOne.startDownLoads());

    // A second start replaces the first one's watchdogs: one completion only.
    QHttpDownLoadS restarted;
    ASSERT_TRUE(restarted.setUrlAndFilePath(server.url("/first-silent"), dir.filePath("restarted.bin")));
    QSignalSpy restartedDone(&restarted, SIGNAL(oneDownLoadFinish(QString)));
    ASSERT_TRUE(restarted.startDownLoads());
    ASSERT_TRUE(waitUntil([&] { return calls == 1; }, 3000));
    ASSERT_TRUE(restarted.startDownLoads());

    // An answered request: the watchdog only stops itself.
    QHttpDownLoadS answered;
    ASSERT_TRUE(answered.setUrlAndFilePath(server.url("/quick"), dir.filePath("quick.bin")));
    QSignalSpy answeredDone(&answered, SIGNAL(oneDownLoadFinish(QString)));
    ASSERT_TRUE(answered.startDownLoads());

    // Waiting on a server that never answers returns once the watchdog gives up.
    QHttpDownLoadS waiting;
    ASSERT_TRUE(waiting.setUrlAndFilePath(server.url("/silent"), dir.filePath("waiting.bin")));
    QSignalSpy waitingDone(&waiting, SIGNAL(oneDownLoadFinish(QString)));
    ASSERT_TRUE(waiting.startDownLoads(true));
    const qint64 waitReturned = clock.elapsed();
    EXPECT_EQ(waitingDone.count(), 1);
    // Coarse timers may run up to 5 % early or late, and a loaded machine adds to that.
    EXPECT_GE(waitReturned, testenv::scaledMs(9000));
    EXPECT_LE(waitReturned, testenv::scaledMs(14000) + kSlackMs);

    waitUntil([&] { return clock.elapsed() > testenv::scaledMs(14000) + kSlackMs; }, 20000);

    EXPECT_EQ(silentDone.count(), 1);
    ASSERT_GE(silentDone.count(), 1);
    EXPECT_EQ(silentDone.at(0).at(0).toString(), dir.filePath("silent.bin"));
    EXPECT_GE(silentAt, testenv::scaledMs(9000));
    EXPECT_LE(silentAt, testenv::scaledMs(13000) + kSlackMs);
    EXPECT_EQ(bar.value(), 100);
    EXPECT_EQ(offset, 0);
    EXPECT_TRUE(QFile::exists(dir.filePath("silent.bin")));
    EXPECT_EQ(readFile(dir.filePath("silent.bin")), QByteArray());

    EXPECT_EQ(restartedDone.count(), 1);
    EXPECT_EQ(readFile(dir.filePath("restarted.bin")), "second answer");
    EXPECT_EQ(answeredDone.count(), 1);
    EXPECT_EQ(readFile(dir.filePath("quick.bin")), "quick reply");

    EXPECT_EQ(log.count("slotsHasHttpReponse: false"), 2);
    EXPECT_EQ(log.count("slotsHasHttpReponse: true"), 2);
}

} // namespace
