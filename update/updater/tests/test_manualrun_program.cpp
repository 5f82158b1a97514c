// The updater program itself in manual runs, on a private X server, driven through the X
// server as a user would: find the updater's dialog on the screen and press its keys. The
// texts of the dialogs are checked by test_manualrun; here the real program shows them,
// waits for the user and acts on the answer.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QProcess>
#include <QProcessEnvironment>

#include "testenv.h"
#include "updatecheck_support.h"
#include "xsession.h"

namespace {

class ProgramRunTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!xtest::available())
            GTEST_SKIP() << "needs Xvfb and xdotool";
        ASSERT_TRUE(m_tmp.isValid());
        ASSERT_TRUE(m_site.isValid());
        ASSERT_TRUE(m_work.isValid());
        ASSERT_TRUE(m_x.start()) << "the private X server did not start";
        testenv::clearReaderSettings();
        testenv::clearUpdaterSettings();
    }
    void TearDown() override
    {
        if (m_updater.state() != QProcess::NotRunning) {
            m_updater.kill();
            m_updater.waitForFinished(5000);
        }
        testenv::clearReaderSettings();
        testenv::clearUpdaterSettings();
    }

    void serve(int modules)
    {
        ASSERT_TRUE(checktest::writeBytes(m_site.path() + "/reader.pkg", QByteArray(4096, 'p')));
        QJsonArray list;
        for (int i = 0; i < modules; ++i)
            list.append(QJsonObject{{"name", QString("Module %1").arg(i)},
                                    {"version", "7.2.0.1"},
                                    {"description", "What is new"},
                                    {"package", "reader.pkg"}});
        ASSERT_TRUE(checktest::writeManifest(m_site.path(), QJsonObject{{"modules", list}}));
        ASSERT_TRUE(m_server.start(m_site.path())) << m_server.error().toStdString();
        testenv::useUpdateServer(m_server.endpoint());
        testenv::writeReaderParam(
            R"(type:"Update List",updater:"Manual",product:"Pagelet",version:"7.1.5.0425")");
    }

    void startUpdater()
    {
        m_updater.setProcessEnvironment(m_x.environmentFor(QProcessEnvironment::systemEnvironment()));
        // Its log goes to the test's output, so a run that ends early says why.
        m_updater.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_updater.setWorkingDirectory(m_work.path());
        m_updater.start(UPDATER_BINARY, QStringList());
        ASSERT_TRUE(m_updater.waitForStarted(10000));
    }

    // Waits until a visible updater window of that size is on the screen.
    xtest::Window waitForWindow(int width, int height, int timeoutMs)
    {
        return m_x.waitForWindow(m_updater, "Kelvra Updater", width, height, timeoutMs);
    }

    void press(const xtest::Window& w, const char* key) { m_x.press(w, key); }

    // How the updater fared: still running, or its exit status.
    std::string endState() const
    {
        if (m_updater.state() == QProcess::Running)
            return "still running";
        return "exited with " + std::to_string(m_updater.exitCode()) +
               (m_updater.exitStatus() == QProcess::CrashExit ? " (crashed)" : "");
    }

    checktest::ScopedTempDir m_tmp;
    QTemporaryDir m_site;
    QTemporaryDir m_work;
    xtest::XSession m_x;
    checktest::UpdateServerProcess m_server;
    QProcess m_updater;
};

TEST_F(ProgramRunTest, NothingNewShowsAMessageAndOkEndsTheRun)
{
    serve(0);
    startUpdater();
    const xtest::Window message = waitForWindow(404, 139, 30000);
    ASSERT_FALSE(message.id.isEmpty()) << "no message dialog appeared; updater " << endState();
    EXPECT_TRUE(m_updater.state() == QProcess::Running) << "the program waits for the user";
    press(message, "Return");
    ASSERT_TRUE(m_updater.waitForFinished(15000));
    EXPECT_EQ(m_updater.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_updater.exitCode(), 0) << m_updater.readAllStandardError().right(3000).toStdString();
    EXPECT_EQ(m_server.output().count("GET "), 1);
}

TEST_F(ProgramRunTest, DeclinedUpdateEndsWithoutDownloading)
{
    serve(2);
    startUpdater();
    const xtest::Window question = waitForWindow(404, 139, 30000);
    ASSERT_FALSE(question.id.isEmpty()) << "no question appeared; updater " << endState();
    press(question, "Escape");
    ASSERT_TRUE(m_updater.waitForFinished(15000));
    EXPECT_EQ(m_updater.exitCode(), 0);
    EXPECT_FALSE(m_server.output().contains("GET /packages/"));
}

TEST_F(ProgramRunTest, AcceptedUpdateDownloadsThePackage)
{
    serve(2);
    startUpdater();
    const xtest::Window question = waitForWindow(404, 139, 30000);
    ASSERT_FALSE(question.id.isEmpty()) << "no question appeared; updater " << endState();
    press(question, "Return");
    EXPECT_TRUE(
        checktest::waitUntil([&] { return m_server.output().contains("GET /packages/reader.pkg"); }, 20000))
        << m_server.output().toStdString();
}

} // namespace
