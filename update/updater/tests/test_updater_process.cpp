// The program itself as the reader starts it: a child process with isolated settings.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSet>

#include <QTemporaryDir>
#include <unistd.h>

#include "testenv.h"
#include "updaterrun_fixture.h"

namespace {

struct ProcessRun
{
    const char* name;
    QString param;           // null: key absent
    const char* expectedLog; // must appear on stderr; null for none
};

// QString() is null while "" is empty but not null, so the second row still writes the key and
// expects a log line with nothing between its quotes.
const ProcessRun kRuns[] = {
    {"no_parameters", QString(), nullptr},
    {"empty_parameters", "", "Updater Param: \"\""},
    {"not_an_update_list", R"(type:"Other")", R"(Updater Param: "type:"Other"")"},
};

class ProcessTest : public ::testing::TestWithParam<ProcessRun>
{
protected:
    void TearDown() override { testenv::clearReaderSettings(); }
};

TEST_P(ProcessTest, EndsWithStatusZero)
{
    const ProcessRun& r = GetParam();
    testenv::clearReaderSettings();
    if (!r.param.isNull())
        testenv::writeReaderParam(r.param);

    // Declared before the process so that it is destroyed after it: a child still running is
    // killed before its working directory is removed.
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    QProcess proc;
    proc.setWorkingDirectory(work.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Qt's offscreen platform lets the child start on a machine with no display.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    proc.setProcessEnvironment(env);
    proc.start(UPDATER_BINARY, QStringList());
    ASSERT_TRUE(proc.waitForStarted(10000));
    ASSERT_TRUE(proc.waitForFinished(60000));
    // Read only once the child has ended, so the text holds everything it wrote. An exit code has
    // meaning only after a normal exit, hence the separate check of the status.
    const QString err = QString::fromUtf8(proc.readAllStandardError());
    EXPECT_EQ(proc.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(proc.exitCode(), 0) << err.toStdString();
    if (r.expectedLog)
        EXPECT_TRUE(err.contains(QString::fromUtf8(r.expectedLog))) << err.toStdString();
    else
        EXPECT_FALSE(err.contains("Updater Param:")) << err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Runs, ProcessTest, ::testing::ValuesIn(kRuns),
                         [](const ::testing::TestParamInfo<ProcessRun>& info) {
                             return std::string(info.param.name);
                         });

// Started where no display can be reached (a quiet check from a session without one): one
// clear line and a failed run, not an abort inside Qt.
struct NoDisplay
{
    const char* name;
    const char* display; // null: DISPLAY unset
    const char* told;
};

class NoDisplayTest : public ::testing::TestWithParam<NoDisplay>
{
protected:
    void TearDown() override { testenv::clearReaderSettings(); }
};

// A display number no X server of this machine answers on.
QByteArray unusedDisplay()
{
    for (int n = 731;; ++n)
        if (!QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) &&
            !QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
            return ":" + QByteArray::number(n);
}

TEST_P(NoDisplayTest, EndsWithOneLineAndStatusOne)
{
    const NoDisplay& c = GetParam();
    testenv::writeReaderParam(R"(type:"Update List",product:"Pagelet",version:"7.1.5.0425")");
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    QProcess proc;
    proc.setWorkingDirectory(work.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("QT_QPA_PLATFORM");
    env.remove("WAYLAND_DISPLAY");
    const QByteArray display = c.display ? QByteArray(c.display) : QByteArray();
    if (c.display)
        env.insert("DISPLAY",
                   display == "unused" ? QString::fromLatin1(unusedDisplay()) : QString(c.display));
    else
        env.remove("DISPLAY");
    proc.setProcessEnvironment(env);
    proc.start(UPDATER_BINARY, QStringList());
    ASSERT_TRUE(proc.waitForStarted(10000));
    ASSERT_TRUE(proc.waitForFinished(60000));
    const QString err = QString::fromUtf8(proc.readAllStandardError());
    EXPECT_EQ(proc.exitStatus(), QProcess::NormalExit) << err.toStdString();
    EXPECT_EQ(proc.exitCode(), 1) << err.toStdString();
    EXPECT_TRUE(err.startsWith(QStringLiteral("updater: "))) << err.toStdString();
    EXPECT_TRUE(err.contains(QString::fromLatin1(c.told))) << err.toStdString();
    EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, NoDisplayTest,
                         ::testing::Values(NoDisplay{"unset", nullptr, "no display is set"},
                                           NoDisplay{"empty", "", "no display is set"},
                                           NoDisplay{"unreachable", "unused", "cannot be reached"}),
                         [](const ::testing::TestParamInfo<NoDisplay>& info) {
                             return std::string(info.param.name);
                         });

// One run per work folder: a second updater for the same user steps aside.
using runtest::UpdaterRuns;
using testfiles::readFile;
using testfiles::writeFile;

TEST_F(UpdaterRuns, TwoUpdatersStartedTogetherOneInstallsTheOtherStepsAside)
{
    const QByteArray payload = testfiles::randomBytes(1024 * 1024, 21);
    m_package = runtest::packageFor(payload);
    m_etag = "\"v1\"";
    const QString logs[] = {m_dir.path() + QStringLiteral("/first.log"),
                            m_dir.path() + QStringLiteral("/second.log")};
    startUpdater(&m_updater, logs[0]);
    startUpdater(&m_second, logs[1]);

    ASSERT_TRUE(checktest::waitUntil(
        [&] { return m_updater.state() == QProcess::NotRunning || m_second.state() == QProcess::NotRunning; },
        20000));
    const bool firstAside = m_updater.state() == QProcess::NotRunning;
    QProcess* aside = firstAside ? &m_updater : &m_second;
    QProcess* runner = firstAside ? &m_second : &m_updater;
    EXPECT_EQ(aside->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(aside->exitCode(), 0);
    const QString asideLog = QString::fromUtf8(readFile(logs[firstAside ? 0 : 1]));
    // The holder notes its process id just after taking the lock, so a run that comes in
    // between knows only that the lock is held.
    EXPECT_TRUE(
        asideLog.contains(
            QStringLiteral("An update is already in progress (process %1);").arg(runner->processId())) ||
        asideLog.contains(QStringLiteral("An update is already in progress; this run steps aside")))
        << asideLog.toStdString();
    EXPECT_EQ(runner->state(), QProcess::Running) << "the other one goes on";

    ASSERT_TRUE(answerWindowAndWait(runner));
    EXPECT_EQ(runner->exitCode(), 0);
    EXPECT_EQ(readFile(m_installed), payload) << "installed exactly";
    EXPECT_EQ(m_queries.requests().size(), 1) << "the run that stepped aside asked nothing";
    EXPECT_EQ(m_packages.requests().size(), 1);
    EXPECT_EQ(m_packages.bytesSent(), m_package.size());
}

// True when process pid holds a listening TCP socket on 127.0.0.1:port.
bool listensOnLoopbackPort(qint64 pid, int port)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray local = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    QSet<QByteArray> inodes;
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() > 9 && f[1] == local && f[3] == "0A")
            inodes.insert("socket:[" + f[9] + "]");
    }
    const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString& fd : QDir(fds).entryList(QDir::System | QDir::NoDotAndDotDot)) {
        char target[128] = {};
        const ssize_t n =
            ::readlink(QFile::encodeName(fds + QLatin1Char('/') + fd).constData(), target, sizeof target - 1);
        if (n > 0 && inodes.contains(QByteArray(target, int(n))))
            return true;
    }
    return false;
}

// The lock held by another process (this test, here): the run touches nothing in the work
// folder, sends nothing, leaves the probe port alone and ends with 0; a manual run says why.
class RunLockHeld : public UpdaterRuns, public ::testing::WithParamInterface<bool>
{
};

TEST_P(RunLockHeld, RunStepsAsideAndTouchesNothing)
{
    const bool manual = GetParam();
    m_package = runtest::packageFor(testfiles::randomBytes(64 * 1024, 22));
    ASSERT_TRUE(CWorkFolder::preparePrivateDirectory(workPath(QString())));
    const int lock = ::open(QFile::encodeName(workPath(CWorkFolder::kRunLockName)).constData(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    ASSERT_TRUE(
        writeFile(workPath(CWorkFolder::kRunLockName), QByteArray::number(qint64(::getpid())) + "\n"));
    const QByteArray partial = m_package.left(1000);
    const QByteArray record = "{\"url\":\"x\",\"size\":65536,\"validator\":\"\\\"v1\\\"\"}";
    ASSERT_TRUE(writeFile(partialPath(), partial));
    ASSERT_TRUE(writeFile(partialPath() + QStringLiteral(".resume"), record));
    ASSERT_TRUE(writeFile(workPath(QStringLiteral("update_tmpfile.xml")), "<old/>"));
    const QStringList before = testfiles::entries(workPath(QString()));
    testenv::writeReaderParam(
        manual ? QStringLiteral(R"(type:"Update List",updater:"Manual",version:"7.1.5.0425")")
               : QStringLiteral(R"(type:"Update List",version:"7.1.5.0425")"));
    const QString log = m_dir.path() + QStringLiteral("/aside.log");

    startUpdater(&m_updater, log);
    if (manual) {
        const xtest::Window message =
            m_x.waitForWindow(m_updater, QStringLiteral("Kelvra Updater"), 404, 139, 30000, true);
        ASSERT_FALSE(message.id.isEmpty()) << "no message appeared";
        // The listener was never opened (other programs on this machine may hold the port,
        // so it is the process's own sockets that are looked at).
        EXPECT_FALSE(listensOnLoopbackPort(m_updater.processId(), 8999));
        m_x.press(message, "Return");
    }
    ASSERT_TRUE(checktest::waitUntil([&] { return m_updater.state() == QProcess::NotRunning; }, 20000));
    ::close(lock);
    EXPECT_EQ(m_updater.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_updater.exitCode(), 0);
    const QString text = QString::fromUtf8(readFile(log));
    EXPECT_TRUE(
        text.contains(QStringLiteral("An update is already in progress (process %1)").arg(::getpid())))
        << text.toStdString();
    EXPECT_EQ(m_queries.requests().size(), 0);
    EXPECT_EQ(m_packages.requests().size(), 0);
    EXPECT_EQ(testfiles::entries(workPath(QString())), before);
    EXPECT_EQ(readFile(partialPath()), partial);
    EXPECT_EQ(readFile(partialPath() + QStringLiteral(".resume")), record);
    EXPECT_EQ(readFile(workPath(QStringLiteral("update_tmpfile.xml"))), QByteArray("<old/>"));
}

INSTANTIATE_TEST_SUITE_P(Runs, RunLockHeld, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "manual" : "quiet");
                         });

} // namespace
