// Cancel pressed one second before the check's time-out (60 seconds, scaled in tests): the
// outcome is 0 and no time-out follows.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "creadermodulemanager.h"
#include "dlgupdatechecking.h"
#include "logcapture.h"
#include "testenv.h"
#include "testhttpserver.h"
#include "updatecheck_support.h"

namespace {

TEST(DlgUpdateCheckingLateCancel, CancelJustBeforeTheTimeOutGivesZeroAndNoTimeOut)
{
    checktest::ScopedTempDir tmp;
    ASSERT_TRUE(tmp.isValid());
    // A transfer that hangs after some data: only the time-out could end the check.
    TestHttpServer http;
    ASSERT_TRUE(http.listen());
    checktest::serveHangingQuery(&http);

    LogCapture log;
    CReaderModuleManager manager("Update List", nullptr);
    DlgUpdateChecking dlg("Update List");
    dlg.setModuleManager(&manager);
    dlg.startUpdateCheck();
    // Cancel one second before the dialog's own 60-second timer runs out, measured on that
    // timer: on a loaded machine showing the dialog can take a while, so a delay counted
    // from the moment it appears could land after the time-out.
    bool clicked = false;
    QTimer user;
    QObject::connect(&user, &QTimer::timeout, [&] {
        if (clicked || !dlg.isVisible() || !dlg.m_timer || dlg.m_timer->remainingTime() > 1000)
            return;
        clicked = true;
        QTest::mouseClick(dlg.findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
    });
    user.start(20);
    dlg.exec();
    user.stop();
    EXPECT_TRUE(clicked);
    EXPECT_EQ(dlg.m_result, 0);
    EXPECT_EQ(dlg.m_timer, nullptr);
    EXPECT_EQ(http.requestCount(), 1);

    // Well past the time-out: still none.
    checktest::waitUntil([] { return false; }, testenv::scaledMs(3000) + 1000);
    EXPECT_FALSE(log.contains("Update Time out"));
    EXPECT_EQ(dlg.m_result, 0);
}

} // namespace
