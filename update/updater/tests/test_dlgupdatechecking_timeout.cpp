// The check dialog's 60-second time-out, in real time (its own binary, so it runs beside
// the other tests): a query that never completes ends with -1 and "Update Time out".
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
#include "updatecheck_support.h"

namespace {

TEST(DlgUpdateCheckingTimeout, NoCompletionWithinSixtySecondsGivesMinusOne)
{
    checktest::ScopedTempDir tmp;
    ASSERT_TRUE(tmp.isValid());
    QTemporaryDir site;
    ASSERT_TRUE(checktest::writeManifest(site.path(), QJsonObject{{"modules", QJsonArray{}}}));
    checktest::UpdateServerProcess server;
    ASSERT_TRUE(server.start(site.path())) << server.error().toStdString();
    testenv::writeUpdaterSetting("UpdateServerCN", server.endpoint());
    testenv::writeUpdaterSetting("UpdateServerUS", server.endpoint());

    // The working directory is a link planted by someone else: the query refuses it and
    // starts nothing, so no completion ever comes.
    QTemporaryDir elsewhere;
    ASSERT_TRUE(QFile::link(elsewhere.path(), QDir::tempPath() + "/KelvraPagelet"));

    LogCapture log;
    CReaderModuleManager manager("Update List", nullptr);
    DlgUpdateChecking dlg("Update List");
    dlg.setModuleManager(&manager);
    QElapsedTimer clock;
    clock.start();
    dlg.startUpdateCheck();
    dlg.exec();
    const qint64 elapsed = clock.elapsed();

    EXPECT_EQ(dlg.m_result, -1);
    EXPECT_EQ(dlg.m_timer, nullptr);
    EXPECT_GE(elapsed, 59000);
    EXPECT_LT(elapsed, 75000);
    EXPECT_TRUE(log.contains("Update Time out"));
    EXPECT_TRUE(log.contains("can not make path:"));
    EXPECT_FALSE(server.output().contains("GET ")) << "nothing was asked of the server";
    EXPECT_TRUE(QDir(elsewhere.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    testenv::clearUpdaterSettings();
}

} // namespace
