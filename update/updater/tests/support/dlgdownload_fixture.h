/*
 * Prepares a complete download run for each test without going through the update check. SetUp
 * clears the working directory, installs recording scripts, starts the server and gives a fresh
 * controller its parameters and module manager. A test then adds modules, hands them to the window
 * and waits for files or states while the event loop runs. TearDown deletes the controller before
 * the server and the modules, which are members and outlive it.
 */
#pragma once
// A whole download-window run in the test process: a controller with parsed parameters and a
// module manager, the reader's installer and counter as recording scripts, and a loopback
// HTTP server that serves the packages.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "creadermodulemanager.h"
#include "csetup_commandline.h"
#include "dlgdownload.h"
#include "dlgdownload_support.h"
#include "testenv.h"
#include "testhttpserver.h"
#include "ui_dlgdownload.h"
#include "updaterapp.h"
#include "updatersettings.h"

namespace dlgtest {

inline const char* const kInstallQuestion =
    "Download completed. Please close Kelvra Reader when you complete your job, and click \"Install\".";
inline const char* const kRecordedVersion = "7.2.0.1";
inline const char* const kInstalledVersion = "7.1.5.0425";

class DownloadRunFixture : public ::testing::Test
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        // Every test starts without leftovers in the shared working directory.
        const QString work = QDir::cleanPath(DlgDownload::downloadDirectory());
        // A link is removed by itself, so the recursive removal cannot empty the directory it
        // points to. cleanPath has dropped any trailing slash, with which the path would mean the
        // target instead of the link.
        if (QFileInfo(work).isSymLink())
            QFile::remove(work);
        QDir(work).removeRecursively();
        // The spaces in both directory names travel through the settings, the parameter text and
        // the program paths, so quoting is exercised in each run.
        installDir = tmp.path() + QStringLiteral("/reader install");
        pageletDir = tmp.path() + QStringLiteral("/pagelet dir");
        installerRecord = tmp.path() + QStringLiteral("/installer.txt");
        counterRecord = tmp.path() + QStringLiteral("/counter.txt");
        ASSERT_TRUE(QDir().mkpath(installDir));
        ASSERT_TRUE(QDir().mkpath(pageletDir));
        // Both scripts exit with 0; a record file exists only once its script has run.
        ASSERT_TRUE(writeRecorderScript(installDir + QStringLiteral("/installUpdate"), installerRecord, 0));
        ASSERT_TRUE(writeRecorderScript(pageletDir + QStringLiteral("/countinstalltion"), counterRecord, 0));
        testenv::writeReaderOldPath(installDir);
        testenv::writeUpdaterSetting(QString::fromLatin1(CUpdaterSettings::kKeyPublicKey), QVariant());
        ASSERT_TRUE(server.listen());

        app = new UpdaterApp();
        // Parsed directly, which bypasses the reader's stored parameters and the listener that
        // runUpdate would start.
        app->m_cmd->parserParam(
            QStringLiteral("type:\"Update List\",updater:\"Manual\",version:\"%1\",pageletpath:\"%2\"")
                .arg(QString::fromLatin1(kInstalledVersion), pageletDir));
        // The controller's destructor deletes this manager, so the fixture must not.
        app->m_moduleManager = new CReaderModuleManager(QStringLiteral("Update List"), app, nullptr);
        app->m_moduleManager->m_recordedVersion = QString::fromLatin1(kRecordedVersion);
        // Borrowed from the controller; the pointer is invalid once TearDown has deleted app.
        window = app->m_downloadWindow;
        ASSERT_NE(window, nullptr);
    }

    void TearDown() override
    {
        // Runs even when an assertion stopped SetUp early; app is then still null and deleting it
        // does nothing.
        delete app;
        testenv::clearReaderSettings();
        testenv::clearUpdaterSettings();
    }

    // A module whose package the server serves at path.
    MODULEINFO* addModule(const QByteArray& path, const QByteArray& package,
                          const QString& description = QString())
    {
        server.serveBytes(path, package);
        // Growing a deque at its end leaves existing elements where they are, so pointers returned
        // for earlier modules stay valid; a vector could move them.
        modules.emplace_back();
        MODULEINFO* m = &modules.back();
        m->strName = QStringLiteral("Kelvra Reader");
        m->strVersion = QStringLiteral("7.2");
        // Only a null string gets the generated text; an empty but non-null one is kept, so a
        // module without a description can be tested.
        m->strDescription = description.isNull()
                                ? QStringLiteral("What is new in ") + QString::fromLatin1(path)
                                : description;
        // The size is in plain bytes with a unit: a package of 1536 bytes gives "1536B".
        m->strSize = QString::number(package.size()) + QStringLiteral("B");
        m->strUrl = server.url(QString::fromLatin1(path)).toString();
        m->bResult = true;
        return m;
    }

    QString unpacked(const QString& name) const { return DlgDownload::unpackDirectory() + name; }

    static bool waitFor(const std::function<bool()>& done, int timeoutMs = 15000)
    {
        // Processes events while waiting, which the download and the server in this same thread
        // rely on. Returns false if the condition is still unmet after the timeout.
        return QTest::qWaitFor(done, timeoutMs);
    }

    QTemporaryDir tmp;
    QString installDir;
    QString pageletDir;
    QString installerRecord;
    QString counterRecord;
    TestHttpServer server;
    UpdaterApp* app = nullptr;
    DlgDownload* window = nullptr;
    std::deque<MODULEINFO> modules;
};

inline QStringList lines(std::initializer_list<const char*> items)
{
    QStringList out;
    for (const char* s : items)
        out << QString::fromUtf8(s);
    return out;
}

} // namespace dlgtest
