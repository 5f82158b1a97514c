// The updater program itself in manual runs, on a private X server, driven through the X
// server as a user would: find the updater's dialog on the screen and press its keys. The
// texts of the dialogs are checked by test_manualrun; here the real program shows them,
// waits for the user and acts on the answer.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>

#include "testenv.h"
#include "updatecheck_support.h"

namespace {

// A private X server on a display number it picks itself.
class XServer
{
public:
    ~XServer()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(3000)) {
                m_process.kill();
                m_process.waitForFinished(3000);
            }
        }
    }

    bool start()
    {
        m_process.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
        if (!m_process.waitForStarted(5000))
            return false;
        QByteArray out;
        QDeadlineTimer deadline(10000);
        while (!out.contains('\n') && !deadline.hasExpired() && m_process.waitForReadyRead(200))
            out += m_process.readAllStandardOutput();
        bool ok = false;
        const int number = out.trimmed().toInt(&ok);
        if (!ok)
            return false;
        m_display = QString(":%1").arg(number);
        return true;
    }

    QString display() const { return m_display; }

private:
    QProcess m_process;
    QString m_display;
};

struct Window
{
    QString id;
    int width = 0;
    int height = 0;
};

class ProgramRunTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable("Xvfb").isEmpty() ||
            QStandardPaths::findExecutable("xdotool").isEmpty())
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
        testenv::writeUpdaterSetting("UpdateServerCN", m_server.endpoint());
        testenv::writeUpdaterSetting("UpdateServerUS", m_server.endpoint());
        testenv::writeReaderParam(
            R"(type:"Update List",updater:"Manual",product:"Pagelet",version:"7.1.5.0425")");
    }

    void startUpdater()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", m_x.display());
        env.insert("QT_QPA_PLATFORM", "xcb");
        // Widgets only: no GL driver is loaded into the program.
        env.insert("QT_XCB_GL_INTEGRATION", "none");
        m_updater.setProcessEnvironment(env);
        m_updater.setWorkingDirectory(m_work.path());
        m_updater.start(UPDATER_BINARY, QStringList());
        ASSERT_TRUE(m_updater.waitForStarted(10000));
    }

    QString xdotool(const QStringList& args)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", m_x.display());
        p.setProcessEnvironment(env);
        p.start("xdotool", args);
        if (!p.waitForFinished(10000))
            return QString();
        return QString::fromUtf8(p.readAllStandardOutput());
    }

    QVector<Window> updaterWindows()
    {
        QVector<Window> out;
        const QStringList ids = xdotool({"search", "--onlyvisible", "--name", "^Kelvra Updater$"})
                                    .split('\n', Qt::SkipEmptyParts);
        for (const QString& id : ids) {
            Window w;
            w.id = id.trimmed();
            for (const QString& line : xdotool({"getwindowgeometry", "--shell", w.id}).split('\n')) {
                if (line.startsWith("WIDTH="))
                    w.width = line.mid(6).toInt();
                else if (line.startsWith("HEIGHT="))
                    w.height = line.mid(7).toInt();
            }
            out.append(w);
        }
        return out;
    }

    // Waits until a visible updater window of that size is on the screen.
    Window waitForWindow(int width, int height, int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired() && m_updater.state() == QProcess::Running) {
            for (const Window& w : updaterWindows())
                if (w.width == width && w.height == height)
                    return w;
            QThread::msleep(100);
        }
        return Window();
    }

    void press(const Window& w, const char* key) { xdotool({"windowfocus", "--sync", w.id, "key", key}); }

    checktest::ScopedTempDir m_tmp;
    QTemporaryDir m_site;
    QTemporaryDir m_work;
    XServer m_x;
    checktest::UpdateServerProcess m_server;
    QProcess m_updater;
};

TEST_F(ProgramRunTest, NothingNewShowsAMessageAndOkEndsTheRun)
{
    serve(0);
    startUpdater();
    const Window message = waitForWindow(404, 139, 30000);
    ASSERT_FALSE(message.id.isEmpty()) << "no message dialog appeared";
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
    const Window question = waitForWindow(404, 139, 30000);
    ASSERT_FALSE(question.id.isEmpty()) << "no question appeared";
    press(question, "Escape");
    ASSERT_TRUE(m_updater.waitForFinished(15000));
    EXPECT_EQ(m_updater.exitCode(), 0);
    EXPECT_FALSE(m_server.output().contains("GET /packages/"));
}

TEST_F(ProgramRunTest, AcceptedUpdateDownloadsThePackage)
{
    serve(2);
    startUpdater();
    const Window question = waitForWindow(404, 139, 30000);
    ASSERT_FALSE(question.id.isEmpty()) << "no question appeared";
    press(question, "Return");
    EXPECT_TRUE(
        checktest::waitUntil([&] { return m_server.output().contains("GET /packages/reader.pkg"); }, 20000))
        << m_server.output().toStdString();
}

} // namespace
