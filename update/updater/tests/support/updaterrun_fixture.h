#pragma once
// Whole runs of the real updater program on a private X screen, as a user has them: the
// reader's settings and installer, an update server and a package server on loopback (the
// package paced, so that a run can be killed or met by a second one in the middle), and the
// user's key presses on the program's windows.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "cworkfolder.h"
#include "dlgdownload_support.h"
#include "testenv.h"
#include "testhttpserver.h"
#include "updatecheck_support.h"
#include "xsession.h"

namespace runtest {

using dlgtest::writeFile;

// A package that unpacks to "Setup.xml" and "payload.bin" (the reader's installer in the
// fixture copies the latter where the test looks for it).
inline QByteArray packageFor(const QByteArray& payload)
{
    return dlgtest::buildPackage(
        {{QStringLiteral("Setup.xml"), QByteArray("<s/>")}, {QStringLiteral("payload.bin"), payload}});
}

inline constexpr int kPieceBytes = 8 * 1024;

class UpdaterRuns : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!xtest::available())
            GTEST_SKIP() << "needs Xvfb and xdotool";
        ASSERT_TRUE(m_tmp.isValid());
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_x.start()) << "the private X server did not start";
        ASSERT_TRUE(m_queries.listen());
        ASSERT_TRUE(m_packages.listen());
        m_installed = m_dir.path() + QStringLiteral("/installed.bin");
        const QString installDir = m_dir.path() + QStringLiteral("/reader");
        ASSERT_TRUE(QDir().mkpath(installDir));
        // The reader's installer takes the unpacked payload.
        const QString installer = installDir + QStringLiteral("/installUpdate");
        ASSERT_TRUE(writeFile(installer, "#!/bin/sh\ncp \"$TMPDIR/KelvraPagelet/uncompress/payload.bin\" \"" +
                                             QFile::encodeName(m_installed) + "\"\n"));
        ASSERT_TRUE(QFile::setPermissions(installer, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                         QFileDevice::ExeOwner));
        testenv::clearReaderSettings();
        testenv::clearUpdaterSettings();
        testenv::writeReaderOldPath(installDir);
        testenv::writeReaderParam(
            QStringLiteral(R"(type:"Update List",product:"Pagelet",version:"7.1.5.0425")"));
        const QString endpoint = m_queries.url(QStringLiteral("/addons/get_addons.php")).toString();
        testenv::writeUpdaterSetting(QStringLiteral("UpdateServerCN"), endpoint);
        testenv::writeUpdaterSetting(QStringLiteral("UpdateServerUS"), endpoint);

        m_queries.routePrefix("/addons/", [this](const TestHttpRequest&) {
            const QByteArray reply =
                "<addons><addon name=\"Update List\" version=\"7.2.0.1\" result=\"true\" size=\"" +
                QByteArray::number(m_package.size()) + "B\" url=\"" +
                m_packages.url(QStringLiteral("/packages/r.pkg")).toEncoded() + "\"/></addons>";
            return TestHttpResponse::fromBytes(reply, "text/xml");
        });
        m_packages.route("/packages/r.pkg", [this](const TestHttpRequest& request) {
            if (m_continuationStatus && request.header("Range") != "bytes=0-")
                return TestHttpResponse::error(m_continuationStatus);
            TestHttpResponse r = TestHttpResponse::fromBytes(m_package);
            r.etag = m_etag;
            r.range = m_ignoresIfRange ? TestHttpResponse::Range::Ignore : TestHttpResponse::Range::Honour;
            // Paced, so that the program is killed in the middle.
            r.chunkBytes = kPieceBytes;
            r.chunkIntervalMs = 20;
            return r;
        });
    }

    void TearDown() override
    {
        for (QProcess* updater : {&m_updater, &m_second}) {
            if (updater->state() != QProcess::NotRunning) {
                updater->kill();
                updater->waitForFinished(5000);
            }
        }
        testenv::clearReaderSettings();
        testenv::clearUpdaterSettings();
    }

    // Starts the program on the private screen; its log goes to logFile when one is given,
    // else to ours.
    void startUpdater(QProcess* updater = nullptr, const QString& logFile = QString())
    {
        updater = updater ? updater : &m_updater;
        QProcessEnvironment env = m_x.environmentFor(QProcessEnvironment::systemEnvironment());
        env.insert(QStringLiteral("TMPDIR"), m_tmp.path());
        env.remove(QStringLiteral("http_proxy"));
        env.remove(QStringLiteral("HTTP_PROXY"));
        updater->setProcessEnvironment(env);
        updater->setProcessChannelMode(logFile.isEmpty() ? QProcess::ForwardedErrorChannel
                                                         : QProcess::SeparateChannels);
        if (!logFile.isEmpty())
            updater->setStandardErrorFile(logFile);
        updater->setWorkingDirectory(m_dir.path());
        updater->start(QStringLiteral(UPDATER_BINARY), QStringList());
        ASSERT_TRUE(updater->waitForStarted(10000));
    }

    QString partialPath() const { return m_tmp.path() + QStringLiteral("/KelvraPagelet/r.pkg"); }
    QString workPath(const QString& name) const
    {
        return m_tmp.path() + QStringLiteral("/KelvraPagelet/") + name;
    }

    // Starts a run and kills it with SIGKILL once about a third of the package has arrived;
    // the bytes it left.
    qint64 startAndKillMidway()
    {
        startUpdater();
        const bool third = checktest::waitUntil(
            [&] { return QFileInfo(partialPath()).size() > m_package.size() / 3; }, 30000);
        ::kill(pid_t(m_updater.processId()), SIGKILL);
        EXPECT_TRUE(m_updater.waitForFinished(5000));
        EXPECT_TRUE(third) << "the run did not get a third of the package";
        EXPECT_TRUE(runLockIsFree()) << "a killed run leaves no lock behind";
        // The server notices the closed connection on its next piece at the latest.
        checktest::waitUntil([&] { return m_packages.openConnections() == 0; }, 5000);
        return QFileInfo(partialPath()).size();
    }

    // Waits for the run's message window (the install question, or the failure), presses its
    // button as a user would, and waits for the run to end; false when no window came.
    bool answerWindowAndWait(QProcess* updater = nullptr)
    {
        updater = updater ? updater : &m_updater;
        const xtest::Window window =
            m_x.waitForWindow(*updater, QStringLiteral("Kelvra Updater"), 404, 139, 30000, true);
        if (window.id.isEmpty()) {
            ADD_FAILURE() << "no window appeared; the updater "
                          << (updater->state() == QProcess::Running
                                  ? std::string("still runs")
                                  : "exited with " + std::to_string(updater->exitCode()));
            return false;
        }
        m_x.press(window, "Return");
        return checktest::waitUntil([&] { return updater->state() == QProcess::NotRunning; }, 20000);
    }

    // True when no process holds the work folder's run lock (this one could take it).
    bool runLockIsFree() const
    {
        const QByteArray path = QFile::encodeName(workPath(CWorkFolder::kRunLockName));
        const int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return true;
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return free;
    }

    checktest::ScopedTempDir m_tmp;
    QTemporaryDir m_dir;
    xtest::XSession m_x;
    TestHttpServer m_queries;
    TestHttpServer m_packages;
    QProcess m_updater;
    QProcess m_second;
    QString m_installed;
    QByteArray m_package;
    QByteArray m_etag;
    bool m_ignoresIfRange = false;
    int m_continuationStatus = 0; // > 0: every range request after byte 0 gets this status
};

} // namespace runtest
