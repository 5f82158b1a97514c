// A server that accepts the query and never answers: the downloader gives up after its
// watchdog period (10 seconds, scaled in tests), and the check ends as one without a reply instead of
// passing the empty file off as "nothing new".
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QTemporaryDir>

#include "creadermodulemanager.h"
#include "dlgupdatechecking.h"
#include "testenv.h"
#include "ui_dlgupdatechecking.h"
#include "updatecheck_support.h"

namespace {

TEST(DlgUpdateCheckingSilent, SilentServerEndsWithoutReplyAfterTenSeconds)
{
    checktest::ScopedTempDir tmp;
    ASSERT_TRUE(tmp.isValid());
    QTemporaryDir site;
    const QJsonObject manifest{
        {"replyMode", "silent"},
        {"modules", QJsonArray{QJsonObject{{"name", "Update List"}, {"version", "7.2.0.1"}}}}};
    ASSERT_TRUE(checktest::writeManifest(site.path(), manifest));
    checktest::UpdateServerProcess server;
    ASSERT_TRUE(server.start(site.path())) << server.error().toStdString();
    testenv::useUpdateServer(server.endpoint());

    CReaderModuleManager manager("Update List", nullptr);
    DlgUpdateChecking dlg("Update List");
    dlg.setModuleManager(&manager);
    QElapsedTimer clock;
    clock.start();
    dlg.startUpdateCheck();
    dlg.exec();
    const qint64 elapsed = clock.elapsed();

    EXPECT_EQ(dlg.m_result, DlgUpdateChecking::ResultNoReply);
    EXPECT_EQ(dlg.ui->progressBar->value(), 100) << "the downloader fills the bar when it gives up";
    EXPECT_EQ(dlg.m_timer, nullptr);
    EXPECT_FALSE(manager.replyObtained());
    EXPECT_TRUE(manager.m_selected.isEmpty());
    EXPECT_GE(elapsed, testenv::scaledMs(9500));
    EXPECT_LT(elapsed, testenv::scaledMs(30000) + 2000);
    EXPECT_EQ(server.output().count("GET /addons/get_addons.php/get_addons.php?"), 1);
}

} // namespace
