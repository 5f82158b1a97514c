// Whole update runs as child processes against the local update server tool: the child is
// this test binary running the update flow as main does, with a user who reads each modal
// dialog and clicks its buttons; the parent checks what the user saw and how the run ended.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "creadermodulemanager.h"
#include "dlgdownload.h"
#include "dlgmessage.h"
#include "dlgupdatechecking.h"
#include "testenv.h"
#include "ui_dlgmessage.h"
#include "updatecheck_support.h"
#include "updaterapp.h"

namespace {

// Everything the parent learns about the run, apart from stderr and the exit code, travels through
// these lines. The "CHILD " prefix lets runChild pick them out of gtest's own output on the same
// stdout.
void say(const QString& line)
{
    std::printf("CHILD %s\n", qUtf8Printable(line));
    // Stdout is a pipe here and therefore buffered in blocks; flushing hands over each line at
    // once, so it survives a crash later in the run.
    std::fflush(stdout);
}

// The user in front of the child's screen: answers the dialogs in turn ("ok", "cancel", or
// "cancelcheck" for the check dialog); message dialogs beyond the answers are cancelled.
class User : public QObject
{
public:
    // Must exist before runUpdate() is called: that call can block in a modal dialog, and this
    // timer then fires inside the dialog's own event loop.
    explicit User(QStringList answers) : m_answers(std::move(answers))
    {
        connect(&m_timer, &QTimer::timeout, this, &User::look);
        m_timer.start(20);
    }

private:
    // Polls every 20 ms for the active modal dialog. m_last keeps a dialog that is still closing
    // from being answered twice, which would use up the answer meant for the next one.
    void look()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible() || modal == m_last)
            return;
        if (auto* check = qobject_cast<DlgUpdateChecking*>(modal)) {
            // The check dialog is clicked only when the next answer is "cancelcheck". Otherwise it
            // uses up no answer and is not stored in m_last, so the run goes on to whatever the
            // check brings.
            if (!m_answers.isEmpty() && m_answers.first() == "cancelcheck") {
                m_last = modal;
                m_answers.removeFirst();
                say("CHECK CANCELLED");
                QTest::mouseClick(check->findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
            }
            return;
        }
        if (auto* message = qobject_cast<DlgMessage*>(modal)) {
            // Set before the click, because the click is handled synchronously and whatever it
            // opens may run an event loop in which look() is called again.
            m_last = modal;
            QDialogButtonBox* box = message->ui->buttonBox;
            say(QString("MESSAGE %1|%2").arg(message->ui->label->text()).arg(box->buttons().size()));
            // Missing answers count as "cancel", and so does any word other than "ok", so an
            // unexpected extra dialog is closed instead of hanging the run. The parent still
            // notices it, because its MESSAGE line has already been said.
            const QString answer = m_answers.isEmpty() ? QString("cancel") : m_answers.takeFirst();
            QPushButton* button =
                box->button(answer == "ok" ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel);
            // A dialog with a single OK button has no Cancel button, so button() returns null and
            // OK is the only way to close it.
            if (!button)
                button = box->button(QDialogButtonBox::Ok);
            QTest::mouseClick(button, Qt::LeftButton);
        }
    }

    QStringList m_answers;
    QTimer m_timer;
    // A QPointer turns null when the dialog is destroyed, so a later dialog allocated at the same
    // address is not mistaken for the one already answered.
    QPointer<QWidget> m_last;
};

// The child's side. Run only when the parent starts this binary for it.
TEST(DISABLED_ManualRunChild, Run)
{
    // The test main gave this process settings and a temporary directory of its own; the run
    // uses the ones the parent prepared, as the real program would use the user's.
    qputenv("XDG_CONFIG_HOME", qgetenv("KV_CHILD_CONFIG_HOME"));
    // Both variables have to be in place before UpdaterApp is created, so that settings and
    // temporary paths resolve to the parent's folders.
    qputenv("TMPDIR", qgetenv("KV_CHILD_TMPDIR"));
    // Skipping empty parts turns "" into no answers at all instead of one empty answer.
    User user(QString::fromUtf8(qgetenv("KV_CHILD_ANSWERS")).split(',', Qt::SkipEmptyParts));
    // The check's time-out shortened further, for the runs that sit it out.
    if (qEnvironmentVariableIsSet("KV_CHILD_TIME_SCALE"))
        testenv::setTestTimeScale(qEnvironmentVariable("KV_CHILD_TIME_SCALE").toDouble());

    UpdaterApp updater;
    // No event loop is entered after this call returns, so an accepted update is only looked at in
    // the download window's list and not driven further.
    updater.runUpdate();
    say(QString("FINISHED %1").arg(updater.m_finished ? 1 : 0));
    say(QString("EXIT %1").arg(updater.m_exitStatus));
    // HANDED is said only when a download window object exists. A parent that expects "HANDED 0"
    // therefore also checks that the object was created, not just that it received nothing.
    if (updater.m_downloadWindow) {
        const QVector<MODULEINFO*> handed = updater.m_downloadWindow->m_selectedUpdates;
        say(QString("HANDED %1").arg(handed.size()));
        if (!handed.isEmpty())
            say(QString("FIRST %1").arg(handed.first()->strVersion));
    }
}

struct ChildRun
{
    // The exit code of the child's gtest process, not the updater's status, which arrives as an
    // "EXIT n" line. It stays -1 when the child did not start, ran too long or crashed.
    int exitCode = -1;
    QStringList lines;    // what the child said, without the "CHILD " prefix
    QStringList messages; // the texts of the message dialogs, with their button count
    QString stderrText;
};

struct RunCase
{
    const char* name;
    QString param;
    enum Server
    {
        // Serving and Silent both use the running server and differ only in the manifest's
        // replyMode. The other two give the child an address with no server started on it, or no
        // address.
        Serving,
        Unreachable,
        NotConfigured,
        Silent
    } server;
    int modules; // modules offered by the server (versions 7.2.0.1, 3.0.0.1, ...)
    // A comma-separated list that the child splits and uses up from the front, one answer for each
    // message dialog.
    QString answers;
    QStringList messages;
    // Whether the run is over when runUpdate() returns; false in the cases where updates are
    // handed to the download window.
    bool finished;
    int handed;                    // records handed to the download window
    const char* version = nullptr; // every module offers this version instead
};

// The number after the bar is the dialog's button count as User reports it: 1 for a plain notice,
// 2 for a question that can be declined.
const QString kUpToDate = "Kelvra Reader is already up to date.|1";
const QString kQuestion =
    "A new version (7.2.0.1) of Kelvra Reader is available. Do you want to download it?|2";
const QString kNoServer = "Could not connect to the server. Please check your network connection.|1";

// Parent and child share state through files: the settings under XDG_CONFIG_HOME, the temporary
// folder m_tmp and the server's site folder. All of it must be written before the child starts.
class ManualRunTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        ASSERT_TRUE(m_site.isValid());
        ASSERT_TRUE(m_work.isValid());
        // Settings outlive a single test, so they are cleared before and after each one; a
        // leftover endpoint or parameter would change what the next child does.
        testenv::clearUpdaterSettings();
        testenv::clearReaderSettings();
    }
    void TearDown() override
    {
        testenv::clearUpdaterSettings();
        testenv::clearReaderSettings();
    }

    // Reads only param, server, modules and version from the case; the remaining fields are for
    // the caller's own checks. It returns void because gtest's ASSERT macros need that.
    void prepare(const RunCase& c)
    {
        QJsonArray modules;
        // All newer than the installed 7.1.5.0425 unless the case names another.
        const char* versions[] = {"7.2.0.1", "7.3.0.1", "8.0"};
        ASSERT_TRUE(checktest::writeBytes(m_site.path() + "/reader.pkg", QByteArray(2048, 'p')));
        for (int i = 0; i < c.modules; ++i)
            modules.append(QJsonObject{{"name", QString("Module %1").arg(i)},
                                       {"version", c.version ? c.version : versions[i % 3]},
                                       {"description", "What is new"},
                                       {"package", "reader.pkg"}});
        QJsonObject manifest{{"modules", modules}};
        if (c.server == RunCase::Silent)
            manifest.insert("replyMode", "silent");
        ASSERT_TRUE(checktest::writeManifest(m_site.path(), manifest));
        if (c.server == RunCase::Serving || c.server == RunCase::Silent) {
            // The port is 0 until the server has been started. A table test calls prepare() once
            // per case, so the first case that needs the server starts it and later ones reuse it
            // with a rewritten manifest.
            if (m_server.port() == 0) {
                ASSERT_TRUE(m_server.start(m_site.path())) << m_server.error().toStdString();
            }
            // Set again even when the server was already running, because a case in between may
            // have pointed the settings elsewhere or cleared them.
            setEndpoint(m_server.endpoint());
        } else if (c.server == RunCase::Unreachable) {
            setEndpoint(
                QString("http://127.0.0.1:%1/addons/get_addons.php").arg(checktest::freeLoopbackPort()));
        } else {
            // Removes the endpoint that an earlier case in the same test may have stored; without
            // this, the "not configured" case would still find a server.
            testenv::clearUpdaterSettings();
        }
        testenv::writeReaderParam(c.param);
    }

    static void setEndpoint(const QString& endpoint) { testenv::useUpdateServer(endpoint); }

    // The updater program itself, offscreen in this test's folders, run until it ends by itself.
    void runUpdaterProgram(QProcess* updater)
    {
        // XDG_CONFIG_HOME is not replaced here, unlike in runChild: the program has no test main
        // that would change it, so it inherits this process's value and reads the settings written
        // by prepare().
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", m_tmp.path());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        updater->setProcessEnvironment(env);
        updater->setWorkingDirectory(m_work.path());
        updater->start(UPDATER_BINARY, QStringList());
        ASSERT_TRUE(updater->waitForStarted(10000));
        // Nobody clicks in this run, so it suits only runs that show no dialog; one that did would
        // fail here after 60 seconds.
        ASSERT_TRUE(updater->waitForFinished(60000));
        EXPECT_EQ(updater->exitStatus(), QProcess::NormalExit);
    }

    // Starts this same binary again with the answers in its environment, waits for it to end, then
    // sorts its output into a ChildRun.
    ChildRun runChild(const QString& answers)
    {
        ChildRun run;
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Passed under names of its own because the child's test main first sets up a fresh
        // configuration folder; the child then copies these values over the real variables.
        env.insert("KV_CHILD_CONFIG_HOME", qEnvironmentVariable("XDG_CONFIG_HOME"));
        env.insert("KV_CHILD_TMPDIR", m_tmp.path());
        env.insert("KV_CHILD_ANSWERS", answers);
        env.insert("KV_CHILD_TIME_SCALE", "0.05");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        child.setProcessEnvironment(env);
        child.setWorkingDirectory(m_work.path());
        // Both arguments are needed: the first lets a DISABLED_ test run at all, and the filter
        // keeps the child from running the whole suite and starting children of its own.
        child.start(QCoreApplication::applicationFilePath(),
                    {"--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_ManualRunChild.Run"});
        // A child that hangs is killed and waited for, and the untouched result goes back. Its
        // exit code of -1 then fails the caller's first check, with no output attached.
        if (!child.waitForStarted(10000) || !child.waitForFinished(90000)) {
            child.kill();
            child.waitForFinished(5000);
            return run;
        }
        // After a crash exitCode() is not meaningful, so a crash is reported as -1 too.
        run.exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
        run.stderrText = QString::fromUtf8(child.readAllStandardError());
        for (const QString& line : QString::fromUtf8(child.readAllStandardOutput()).split('\n')) {
            if (!line.startsWith("CHILD "))
                continue;
            // "CHILD " is 6 characters and "CHILD MESSAGE " is 14, so "CHILD MESSAGE An update is
            // already in progress.|1" is kept in messages as "An update is already in
            // progress.|1". Message lines therefore appear in both lists.
            run.lines << line.mid(6);
            if (line.startsWith("CHILD MESSAGE "))
                run.messages << line.mid(14);
        }
        return run;
    }

    // Becomes the child's TMPDIR, so the updater's "KelvraPagelet" work folder is created inside
    // it and can be inspected or prepared by the tests.
    checktest::ScopedTempDir m_tmp;
    QTemporaryDir m_site;
    QTemporaryDir m_work;
    checktest::UpdateServerProcess m_server;
};

TEST_F(ManualRunTest, RunsTable)
{
    const QString manual = R"(type:"Update List",updater:"Manual",product:"Pagelet",version:"7.1.5.0425")";
    const QString quiet = R"(type:"Update List",product:"Pagelet",version:"7.1.5.0425")";
    const RunCase cases[] = {
        {"manual, nothing new", manual, RunCase::Serving, 0, "ok", {kUpToDate}, true, 0},
        {"manual, two updates, declined", manual, RunCase::Serving, 2, "cancel", {kQuestion}, true, 0},
        {"manual, two updates, accepted", manual, RunCase::Serving, 2, "ok", {kQuestion}, false, 2},
        {"quiet, nothing new", quiet, RunCase::Serving, 0, "", {}, true, 0},
        {"manual, an older version is not offered",
         manual,
         RunCase::Serving,
         1,
         "ok",
         {kUpToDate},
         true,
         0,
         "7.0.0.1"},
        {"manual, the installed version is not offered",
         manual,
         RunCase::Serving,
         1,
         "ok",
         {kUpToDate},
         true,
         0,
         "7.1.5.425"},
        {"quiet, an older version is not offered", quiet, RunCase::Serving, 2, "", {}, true, 0, "7.1.4.9999"},
        {"quiet, updates go to the download window unasked", quiet, RunCase::Serving, 2, "", {}, false, 2},
        {"Manual in lower case is quiet",
         R"(type:"Update List",updater:"manual")",
         RunCase::Serving,
         0,
         "",
         {},
         true,
         0},
        {"manual, server unreachable", manual, RunCase::Unreachable, 0, "ok", {kNoServer}, true, 0},
        {"quiet, server unreachable", quiet, RunCase::Unreachable, 0, "", {}, true, 0},
        {"manual, no server configured", manual, RunCase::NotConfigured, 0, "ok", {kNoServer}, true, 0},
        {"manual, check cancelled", manual, RunCase::Silent, 2, "cancelcheck", {}, true, 0},
        {"type in lower case ends before the check",
         R"(type:"update list",updater:"Manual")",
         RunCase::Serving,
         2,
         "",
         {},
         true,
         0},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        prepare(c);
        const ChildRun run = runChild(c.answers);
        // Ends the whole table instead of one case, since without a normal exit there may be no
        // lines for the later checks to read.
        ASSERT_EQ(run.exitCode, 0) << run.stderrText.toStdString();
        // Shows that the child read the parameter stored for this case and not some other
        // settings. The log holds it in plain quotes, with its inner quotes unescaped.
        EXPECT_TRUE(run.stderrText.contains("Updater Param: \"" + c.param + "\""))
            << run.stderrText.toStdString();
        // Compares the full list, so an extra dialog, a missing one, a changed order or a
        // different button count all fail.
        EXPECT_EQ(run.messages, c.messages);
        EXPECT_TRUE(run.lines.contains(QString("FINISHED %1").arg(c.finished ? 1 : 0)))
            << run.lines.join("; ").toStdString();
        EXPECT_TRUE(run.lines.contains(QString("HANDED %1").arg(c.handed)))
            << run.lines.join("; ").toStdString();
        if (c.handed > 0) {
            EXPECT_TRUE(run.lines.contains("FIRST 7.2.0.1"));
        }
    }
}

// Every way the check can fail: a manual run is told at once what went wrong, a quiet run
// stays quiet, and both end as failed runs (exit status 1).
struct CheckFailure
{
    const char* name;
    bool manual;
    const char* replyMode; // the update server's fault mode
    // An empty string is not null: it writes an empty reply.xml and so produces the empty reply,
    // while null writes no file and leaves the answer to the manifest.
    const char* rawReply;  // sent instead of a module list when not null
    bool plantFolderLink;  // someone else's link at "<tmp>/KelvraPagelet"
    // Null stands for folderMessage, which contains the run's temporary path and so cannot be
    // written in the table. Quiet cases ignore this field.
    const char* message;   // what a manual user is told ("" for the refused folder)
    const char* logHas;    // in the child's log
    // Checked in both directions: the log must mention the time-out when this is true and must not
    // when it is false.
    bool timeOut;          // ended by the check's time-out
};

const char* const kNoServerText = "Could not connect to the server. Please check your network connection.|1";
const char* const kUnreadable = "The update server's reply could not be read. Please try again later.|1";

TEST_F(ManualRunTest, CheckFailuresAreToldAndEndTheRunAsFailed)
{
    // The split between the two texts matters: a reply that arrives but is malformed or too long
    // is called unreadable, while one that is cut short or never completes is reported as a
    // connection problem.
    const CheckFailure cases[] = {
        {"empty reply", true, "", "", false, kUnreadable, "reply cannot be read", false},
        {"reply that is no XML", true, "", "this is <not xml", false, kUnreadable, "reply cannot be read",
         false},
        {"quiet, reply that is no XML", false, "", "this is <not xml", false, "", "reply cannot be read",
         false},
        {"endless reply", true, "endless", nullptr, false, kUnreadable, "reply is too long", false},
        {"gzip reply, not asked for", true, "gzip", nullptr, false, kUnreadable, "reply cannot be read",
         false},
        {"reply short of its length", true, "truncated", nullptr, false, kNoServerText,
         "without a usable reply", false},
        {"hanging reply", true, "hanging", nullptr, false, kNoServerText, "Update Time out", true},
        {"quiet, hanging reply", false, "hanging", nullptr, false, "", "Update Time out", true},
        {"refused working folder", true, "", nullptr, true, nullptr, "can not make path:", false},
        {"quiet, refused working folder", false, "", nullptr, true, "", "can not make path:", false},
    };
    const QString manual = R"(type:"Update List",updater:"Manual",product:"Pagelet",version:"7.1.5.0425")";
    const QString quiet = R"(type:"Update List",product:"Pagelet",version:"7.1.5.0425")";
    const QString folder = QDir::cleanPath(m_tmp.path() + "/KelvraPagelet");
    const QString folderMessage =
        "The update folder \"" + folder +
        "\" cannot be used, so Kelvra Reader cannot be updated. It must be a folder of "
        "your own that nobody else can write to.|1";
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    ASSERT_TRUE(m_server.start(m_site.path())) << m_server.error().toStdString();
    setEndpoint(m_server.endpoint());
    for (const CheckFailure& c : cases) {
        SCOPED_TRACE(c.name);
        // The link has to go first. QFile::remove unlinks it without touching its target and fails
        // on a real folder, which the next line then deletes; the other way round,
        // removeRecursively would empty the folder behind the link.
        QFile::remove(folder);
        QDir(folder).removeRecursively();
        // A reply.xml left by the previous case would be sent in place of this case's module list.
        QFile::remove(m_site.path() + "/reply.xml");
        ASSERT_TRUE(checktest::writeManifest(
            m_site.path(),
            QJsonObject{{"replyMode", c.replyMode},
                        {"modules", QJsonArray{QJsonObject{{"name", "Module"}, {"version", "7.2"}}}}}));
        if (c.rawReply) {
            ASSERT_TRUE(checktest::writeBytes(m_site.path() + "/reply.xml", c.rawReply));
        }
        if (c.plantFolderLink) {
            ASSERT_TRUE(QFile::link(elsewhere.path(), folder));
        }
        testenv::writeReaderParam(c.manual ? manual : quiet);
        // The server runs through all the cases and its log keeps growing, so the requests of one
        // case are counted as a difference.
        const int requestsBefore = m_server.output().count("GET ");

        const ChildRun run = runChild("ok");
        ASSERT_EQ(run.exitCode, 0) << run.stderrText.toStdString();
        const QStringList expected =
            !c.manual ? QStringList() : QStringList{c.message ? QString(c.message) : folderMessage};
        EXPECT_EQ(run.messages, expected);
        // This is the updater's own failed status, while the child process itself must have ended
        // with 0 above.
        EXPECT_TRUE(run.lines.contains("EXIT 1")) << run.lines.join("; ").toStdString();
        EXPECT_TRUE(run.lines.contains("HANDED 0")) << run.lines.join("; ").toStdString();
        EXPECT_TRUE(run.stderrText.contains(c.logHas)) << run.stderrText.toStdString();
        EXPECT_EQ(run.stderrText.contains("Update Time out"), c.timeOut) << run.stderrText.toStdString();
        // The work folder is checked before anything is sent, so a refused folder means no
        // request; the other failures each cost exactly one, with no retry.
        EXPECT_EQ(m_server.output().count("GET ") - requestsBefore, c.plantFolderLink ? 0 : 1);
        // Nothing of an endless or unreadable reply stays behind beyond the bound.
        const QFileInfo reply(folder + "/update_tmpfile.xml");
        // QFileInfo reports size 0 for a missing file, so this also holds when no reply was kept.
        EXPECT_LE(reply.size(), CReaderModuleManager::kMaxReplyBytes);
        if (QString(c.replyMode) == "endless") {
            EXPECT_FALSE(reply.exists());
        }
    }
    // The last case leaves its planted link in m_tmp; it is taken away before the temporary
    // folders are cleaned up.
    QFile::remove(folder);
}

// A temporary directory other users can write without the sticky bit: refused before the
// query is sent, and a manual user is told why.
TEST_F(ManualRunTest, UnsafeTemporaryDirectoryIsToldAtTheCheck)
{
    ASSERT_TRUE(m_server.start(m_site.path())) << m_server.error().toStdString();
    setEndpoint(m_server.endpoint());
    ASSERT_TRUE(checktest::writeManifest(
        m_site.path(),
        QJsonObject{{"modules", QJsonArray{QJsonObject{{"name", "Module"}, {"version", "7.2"}}}}}));
    testenv::writeReaderParam(
        R"(type:"Update List",updater:"Manual",product:"Pagelet",version:"7.1.5.0425")");
    // This is mode 0707: other users may write, and no sticky bit stops them from renaming or
    // replacing entries they do not own.
    ASSERT_TRUE(QFile::setPermissions(m_tmp.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                        QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                        QFileDevice::WriteOther | QFileDevice::ExeOther));
    const ChildRun run = runChild("ok");
    // Restored before the first assertion, so the folder is private again however the checks turn
    // out.
    QFile::setPermissions(m_tmp.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    ASSERT_EQ(run.exitCode, 0) << run.stderrText.toStdString();
    EXPECT_EQ(run.messages, QStringList{QString::fromLatin1(DlgDownload::kMsgUnsafeTemp) + "|1"});
    EXPECT_TRUE(run.lines.contains("HANDED 0")) << run.lines.join("; ").toStdString();
    EXPECT_EQ(m_server.output().count("GET "), 0);
    EXPECT_FALSE(QFileInfo::exists(m_tmp.path() + "/KelvraPagelet")) << "nothing is made there";
}

TEST_F(ManualRunTest, QueryReachesTheServerAndNothingElseDoes)
{
    prepare({"manual",
             R"(type:"Update List",updater:"Manual",product:"Pagelet",version:"7.1")",
             RunCase::Serving,
             0,
             "ok",
             {},
             true,
             0});
    const ChildRun run = runChild("ok");
    ASSERT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.messages, QStringList{kUpToDate});
    const QString log = m_server.output();
    EXPECT_EQ(log.count("GET "), 1) << log.toStdString();
    // The script name stands twice in the expected path. The space in "Update List" is sent as
    // %20, and the one version from the parameter goes out both as version and as build.
    EXPECT_TRUE(log.contains("GET /addons/get_addons.php/get_addons.php?addon=Update%20List&product=Pagelet"
                             "&version=7.1&build=7.1&platform=x64&EmbededLanguage=en_us"))
        << log.toStdString();
}

// Another updater holds the work folder's run lock (this test, here): the manual run is told
// so with one OK button and ends with 0, having asked the server nothing.
TEST_F(ManualRunTest, HeldRunLockIsToldAndNothingIsAsked)
{
    const QString manual = R"(type:"Update List",updater:"Manual",product:"Pagelet",version:"7.1.5.0425")";
    // Two newer modules are on offer, so a run that ignored the lock would ask the download
    // question instead.
    prepare({"manual", manual, RunCase::Serving, 2, "ok", {}, false, 2});
    const QString folder = m_tmp.path() + "/KelvraPagelet";
    // The folder has to pass the updater's own check, or the run would end with the refused-folder
    // message before the lock mattered.
    ASSERT_TRUE(CWorkFolder::preparePrivateDirectory(folder));
    // O_CLOEXEC keeps the child from inheriting this descriptor. A flock belongs to the open file,
    // so an inherited copy would keep the lock held after this test closes its own.
    const int lock = ::open(QFile::encodeName(folder + "/" + CWorkFolder::kRunLockName).constData(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    const ChildRun run = runChild("ok");
    ::close(lock);
    ASSERT_EQ(run.exitCode, 0) << run.stderrText.toStdString();
    EXPECT_EQ(run.messages, QStringList{"An update is already in progress.|1"});
    EXPECT_TRUE(run.lines.contains("FINISHED 1")) << run.lines.join("; ").toStdString();
    // A lock held by another updater is not a failure, unlike the failed checks that end with 1.
    EXPECT_TRUE(run.lines.contains("EXIT 0")) << run.lines.join("; ").toStdString();
    EXPECT_TRUE(run.lines.contains("HANDED 0")) << run.lines.join("; ").toStdString();
    EXPECT_EQ(m_server.output().count("GET "), 0);
}

TEST_F(ManualRunTest, TakenProbePortDoesNotStopTheRun)
{
    // Whether this test or some other program holds 8999, the child cannot have it.
    QTcpServer holder;
    holder.listen(QHostAddress::LocalHost, 8999);
    // The parameter names neither product nor version; the check still runs and ends as up to
    // date.
    prepare({"manual", R"(type:"Update List",updater:"Manual")", RunCase::Serving, 0, "ok", {}, true, 0});
    const ChildRun run = runChild("ok");
    ASSERT_EQ(run.exitCode, 0) << run.stderrText.toStdString();
    EXPECT_EQ(run.messages, QStringList{kUpToDate});
    EXPECT_TRUE(run.lines.contains("FINISHED 1"));
}

// The program itself, as the reader starts it, in a run that shows nothing.
TEST_F(ManualRunTest, UpdaterProgramQuietRunWithNothingNewEndsWithStatusZero)
{
    prepare({"quiet",
             R"(type:"Update List",product:"Pagelet",version:"7.1.5.0425")",
             RunCase::Serving,
             0,
             "",
             {},
             true,
             0});
    QProcess updater;
    // An ASSERT inside the helper only leaves the helper, so this wrapper is needed to stop the
    // test as well.
    ASSERT_NO_FATAL_FAILURE(runUpdaterProgram(&updater));
    EXPECT_EQ(updater.exitCode(), 0);
    EXPECT_EQ(m_server.output().count("GET /addons/get_addons.php/get_addons.php?"), 1);
}

// A quiet run whose check fails ends without a window, but with the failed-run status.
TEST_F(ManualRunTest, UpdaterProgramQuietRunWithoutServerEndsWithStatusOne)
{
    prepare({"quiet",
             R"(type:"Update List",product:"Pagelet",version:"7.1.5.0425")",
             RunCase::Unreachable,
             0,
             "",
             {},
             true,
             0});
    QProcess updater;
    ASSERT_NO_FATAL_FAILURE(runUpdaterProgram(&updater));
    EXPECT_EQ(updater.exitCode(), UpdaterApp::kExitFailed);
    // The process has already ended, so all of its stderr is there to read.
    EXPECT_TRUE(updater.readAllStandardError().contains("without a usable reply"));
}

} // namespace
