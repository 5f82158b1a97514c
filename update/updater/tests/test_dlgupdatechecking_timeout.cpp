// The check dialog's 60-second time-out, in real time (its own binary, so it runs beside
// the other tests): a query whose transfer hangs ends as timed out with "Update Time out".
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

#include "creadermodulemanager.h"
#include "dlgupdatechecking.h"
#include "logcapture.h"
#include "testenv.h"
#include "testhttpserver.h"
#include "updatecheck_support.h"

namespace {

TEST(DlgUpdateCheckingTimeout, NoCompletionWithinSixtySecondsEndsAsTimedOut)
{
    testenv::RealTime realTime;
    checktest::ScopedTempDir tmp;
    ASSERT_TRUE(tmp.isValid());
    TestHttpServer http;
    ASSERT_TRUE(http.listen());
    checktest::serveHangingQuery(&http);

    LogCapture log;
    CReaderModuleManager manager("Update List", nullptr);
    DlgUpdateChecking dlg("Update List");
    dlg.setModuleManager(&manager);
    QElapsedTimer clock;
    clock.start();
    dlg.startUpdateCheck();
    dlg.exec();
    const qint64 elapsed = clock.elapsed();

    EXPECT_EQ(dlg.m_result, DlgUpdateChecking::ResultTimedOut);
    EXPECT_EQ(dlg.m_timer, nullptr);
    EXPECT_GE(elapsed, 59000);
    EXPECT_LT(elapsed, 75000);
    EXPECT_TRUE(log.contains("Update Time out"));
    EXPECT_EQ(http.requestCount(), 1);
    EXPECT_FALSE(manager.replyObtained());
}

} // namespace
