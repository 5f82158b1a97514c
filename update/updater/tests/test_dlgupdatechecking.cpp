// The "Checking for Updates..." dialog under the offscreen platform, against the local
// update server tool and loopback test servers, driven as a user would.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QMetaMethod>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include "creadermodulemanager.h"
#include "dlgupdatechecking.h"
#include "logcapture.h"
#include "testenv.h"
#include "testhttpserver.h"
#include "ui_dlgupdatechecking.h"
#include "updatecheck_support.h"

namespace {

// Fixture for the dialog tests. Updater settings are cleared before and after each test, so an
// endpoint set by one cannot reach the next. Tests that need the real server tool call
// startUpdateServer; the others set their own endpoint or none.
class DlgUpdateCheckingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running without its folders.
        ASSERT_TRUE(m_tmp.isValid());
        ASSERT_TRUE(m_site.isValid());
        testenv::clearUpdaterSettings();
    }
    void TearDown() override { testenv::clearUpdaterSettings(); }

    // Both regions point at the same endpoint, so the machine's time zone does not matter.
    static void useEndpoint(const QString& endpoint) { testenv::useUpdateServer(endpoint); }

    // The manifest is written before the server starts on its folder, and the endpoint can be
    // asked for only once the server is running.
    void startUpdateServer(const QJsonObject& manifest)
    {
        ASSERT_TRUE(checktest::writeManifest(m_site.path(), manifest));
        ASSERT_TRUE(m_server.start(m_site.path())) << m_server.error().toStdString();
        useEndpoint(m_server.endpoint());
    }

    // The module carries the same name that the tests give to the manager and the dialog.
    static QJsonObject oneModule()
    {
        return QJsonObject{
            {"modules", QJsonArray{QJsonObject{{"name", "Update List"}, {"version", "7.2.0.1"}}}}};
    }

    checktest::ScopedTempDir m_tmp;
    QTemporaryDir m_site;
    // Declared after the folder it serves: members are destroyed in reverse order, so the server
    // goes before its folder is deleted.
    checktest::UpdateServerProcess m_server;
};

TEST_F(DlgUpdateCheckingTest, BuildsTheDialog)
{
    DlgUpdateChecking dlg("Update List");
    EXPECT_EQ(dlg.objectName(), "DlgUpdateChecking");
    EXPECT_EQ(dlg.size(), QSize(400, 91));
    EXPECT_NE(dlg.maximumSize(), QSize(400, 91)) << "the size is not fixed";
    EXPECT_EQ(dlg.windowTitle(), "Kelvra Updater");
    EXPECT_FALSE(dlg.windowIcon().isNull());
    // -1 means that no outcome has been set yet; a finished check sets 1 and the Cancel button 0.
    EXPECT_EQ(dlg.m_result, -1);
    EXPECT_EQ(dlg.m_timer, nullptr);
    EXPECT_EQ(dlg.m_moduleManager, nullptr);

    Ui_DlgUpdateChecking* ui = dlg.ui;
    ASSERT_NE(ui, nullptr);
    EXPECT_EQ(ui->label->text(), "Checking for Updates...");
    EXPECT_EQ(ui->cancelButton->text(), "Cancel");
    EXPECT_EQ(ui->progressBar->value(), 0);
    EXPECT_FALSE(ui->progressBar->isTextVisible());
    EXPECT_EQ(ui->progressBar->minimum(), 0);
    EXPECT_EQ(ui->progressBar->maximum(), 100);
    EXPECT_EQ(ui->verticalLayout->spacing(), 6);
    EXPECT_EQ(ui->verticalLayout->contentsMargins(), QMargins(11, 11, 11, 11));
    EXPECT_EQ(ui->horizontalLayout->spacing(), 6);
    EXPECT_EQ(ui->verticalLayout->indexOf(ui->label), 0);
    EXPECT_EQ(ui->verticalLayout->indexOf(ui->progressBar), 1);
    // The spacer is a layout item too and takes index 0.
    EXPECT_EQ(ui->horizontalLayout->indexOf(ui->cancelButton), 1) << "the spacer pushes the button right";

    const QMetaObject* mo = dlg.metaObject();
    EXPECT_STREQ(mo->className(), "DlgUpdateChecking");
    // Slots are looked up by their exact signature, so the spelling here must follow the class; an
    // unknown one gives -1.
    for (const char* slot : {"checkFinsh()", "on_cancelButton_clicked()", "timeOut()"}) {
        const int index = mo->indexOfSlot(slot);
        ASSERT_GE(index, 0) << slot;
        EXPECT_EQ(mo->method(index).access(), QMetaMethod::Private) << slot;
    }
}

TEST_F(DlgUpdateCheckingTest, StartWithoutManagerDoesNothing)
{
    // No setModuleManager call is made, so the start must return before it creates a timer or
    // touches the outcome.
    DlgUpdateChecking dlg("Update List");
    dlg.startUpdateCheck();
    EXPECT_EQ(dlg.m_timer, nullptr);
    EXPECT_EQ(dlg.m_result, -1);
}

TEST_F(DlgUpdateCheckingTest, StartTimerCreatesOneTimerAndRestartsIt)
{
    DlgUpdateChecking dlg("Update List");
    dlg.startTimer(5000);
    // The pointer is kept to prove that the second start reuses this timer with the new interval,
    // rather than leaving an older one running that could still fire.
    QTimer* first = dlg.m_timer;
    ASSERT_NE(first, nullptr);
    // As its parent, the dialog deletes the timer along with itself.
    EXPECT_EQ(first->parent(), &dlg);
    EXPECT_TRUE(first->isActive());
    dlg.startTimer(60000);
    EXPECT_EQ(dlg.m_timer, first);
    EXPECT_EQ(first->interval(), 60000);
}

TEST_F(DlgUpdateCheckingTest, CompleteReplyClosesWithOutcomeOne)
{
    startUpdateServer(oneModule());
    // The manager is declared before the dialog, so it outlives the dialog that holds a pointer to
    // it.
    CReaderModuleManager manager("Update List", nullptr);
    DlgUpdateChecking dlg("Update List");
    dlg.setModuleManager(&manager);
    dlg.startUpdateCheck();
    // The timer can be examined here because the reply is only handled once exec() runs the event
    // loop.
    ASSERT_NE(dlg.m_timer, nullptr);
    EXPECT_EQ(dlg.m_timer->interval(), DlgUpdateChecking::timeoutMs());
    EXPECT_EQ(DlgUpdateChecking::timeoutMs(), testenv::scaledMs(60000));
    EXPECT_TRUE(dlg.m_timer->isActive());

    dlg.exec();
    EXPECT_EQ(dlg.m_result, 1);
    EXPECT_EQ(dlg.ui->progressBar->value(), 100);
    // Completion drops the timer, so no time-out can follow and change the outcome.
    EXPECT_EQ(dlg.m_timer, nullptr);
    EXPECT_TRUE(manager.replyObtained());
    // The script name is appended to an endpoint that already ends with it, hence the repetition,
    // and the space in the module name is sent as %20.
    EXPECT_TRUE(m_server.output().contains("GET /addons/get_addons.php/get_addons.php?addon=Update%20List"));
}

TEST_F(DlgUpdateCheckingTest, ReplyWithoutLengthStillClosesAsFinished)
{
    QJsonObject manifest = oneModule();
    // Without a length the download has no total to measure progress against, so closing must not
    // depend on the bar having reached its end.
    manifest.insert("replyMode", "nolength");
    startUpdateServer(manifest);
    CReaderModuleManager manager("Update List", nullptr);
    DlgUpdateChecking dlg("Update List");
    dlg.setModuleManager(&manager);
    dlg.startUpdateCheck();
    QTimer guard; // a dialog left open would hang the test: the user gives up after 20 s
    guard.setSingleShot(true);
    // A rejected dialog does not get outcome 1, so a run ended by the guard fails the check below
    // instead of passing late.
    QObject::connect(&guard, &QTimer::timeout, &dlg, &QDialog::reject);
    guard.start(20000);
    dlg.exec();

    EXPECT_EQ(dlg.m_result, 1);
    EXPECT_EQ(dlg.m_timer, nullptr);
    EXPECT_TRUE(manager.replyObtained());
}

TEST_F(DlgUpdateCheckingTest, CheckWithoutReplyEndsAtOnceWithoutReply)
{
    // Each case points the updater at a server that cannot give a reply; none may wait
    // for the time-out or be taken for "nothing new".
    TestHttpServer http;
    ASSERT_TRUE(http.listen());
    // The prefix catches whatever path the updater builds below /addons/, so the request is
    // answered with 500 whichever script name it ends in.
    http.routePrefix("/addons/", [](const TestHttpRequest&) { return TestHttpResponse::error(500); });
    struct Case
    {
        const char* name;
        QString endpoint; // empty: no server configured
        int requests;     // seen by the loopback server
        const char* logLine;
    };
    // The first case uses a free port where nothing listens, the second a server that answers with
    // an error, the third no address at all.
    const Case cases[] = {
        {"server unreachable",
         QString("http://127.0.0.1:%1/addons/get_addons.php").arg(checktest::freeLoopbackPort()), 0, nullptr},
        {"server answers 500", http.url("/addons/get_addons.php").toString(), 1, nullptr},
        {"no server configured", QString(), 0, "No update server is configured"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared in each round, or the last case would still find the endpoint of the case before
        // it.
        testenv::clearUpdaterSettings();
        if (!c.endpoint.isEmpty())
            useEndpoint(c.endpoint);
        // The server is shared by all cases, so only the difference counts: after the 500 case the
        // total is 1, and the last case must add 0.
        const int before = http.requestCount();
        // Capturing starts before the manager exists, so messages from the whole check are caught.
        LogCapture log;
        CReaderModuleManager manager("Update List", nullptr);
        DlgUpdateChecking dlg("Update List");
        dlg.setModuleManager(&manager);
        dlg.startUpdateCheck();
        dlg.exec();
        // A separate outcome keeps a failed check apart from 1, the result of a completed one.
        EXPECT_EQ(dlg.m_result, DlgUpdateChecking::ResultNoReply);
        EXPECT_EQ(dlg.m_timer, nullptr);
        EXPECT_FALSE(manager.replyObtained());
        EXPECT_TRUE(manager.m_selected.isEmpty());
        EXPECT_EQ(http.requestCount() - before, c.requests);
        // With no server configured, the check must end before a downloader is even created.
        if (c.endpoint.isEmpty()) {
            EXPECT_EQ(manager.m_downloader, nullptr) << "nothing was sent anywhere";
        }
        if (c.logLine) {
            EXPECT_TRUE(log.contains(c.logLine));
        }
    }
}

struct UserCase
{
    const char* name;
    std::function<void(QWidget*)> act;
    // The expected m_result after the action, not the return value of exec().
    int result;
};

TEST_F(DlgUpdateCheckingTest, WhatTheUserDoesWhileTheServerIsSilent)
{
    QJsonObject manifest = oneModule();
    // A server that never answers leaves the user's action as what ends the dialog, well before
    // the time-out.
    manifest.insert("replyMode", "silent");
    startUpdateServer(manifest);
    // Only the Cancel button records an outcome, 0. Escape and closing the window end the dialog
    // with m_result still at its initial -1.
    const UserCase cases[] = {
        {"Cancel clicked",
         [](QWidget* w) { QTest::mouseClick(w->findChild<QPushButton*>("cancelButton"), Qt::LeftButton); },
         0},
        {"Escape pressed", [](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); }, -1},
        {"window closed", [](QWidget* w) { w->close(); }, -1},
    };
    for (const UserCase& c : cases) {
        CReaderModuleManager manager("Update List", nullptr);
        DlgUpdateChecking dlg("Update List");
        dlg.setModuleManager(&manager);
        dlg.startUpdateCheck();
        // The action is set up before exec(), which does not return until the dialog has closed.
        checktest::ModalAction user("DlgUpdateChecking", c.act, 300);
        dlg.exec();
        EXPECT_TRUE(user.done()) << c.name;
        EXPECT_EQ(dlg.m_result, c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(dlg.m_timer, nullptr) << c.name << ": Cancel drops the timer";
        }
    }
}

TEST_F(DlgUpdateCheckingTest, LaterCompletionFindsNoTimerAndKeepsTheOutcome)
{
    startUpdateServer(oneModule());
    CReaderModuleManager manager("Update List", nullptr);
    DlgUpdateChecking dlg("Update List");
    dlg.setModuleManager(&manager);
    dlg.startUpdateCheck();
    dlg.exec();
    ASSERT_EQ(dlg.m_result, 1);
    // Repeats the completion signal after the dialog has finished and dropped its timer. The
    // completion slot must cope with the null timer and leave the outcome at 1.
    emit manager.sQueryModuleInfoFinish();
    EXPECT_EQ(dlg.m_result, 1);
    EXPECT_EQ(dlg.m_timer, nullptr);
}

} // namespace
