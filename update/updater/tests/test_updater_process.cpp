// The program itself as the reader starts it: a child process with isolated settings.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "testenv.h"

namespace {

struct ProcessRun
{
    const char* name;
    QString param;           // null: key absent
    const char* expectedLog; // must appear on stderr; null for none
};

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

    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    QProcess proc;
    proc.setWorkingDirectory(work.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    proc.setProcessEnvironment(env);
    proc.start(UPDATER_BINARY, QStringList());
    ASSERT_TRUE(proc.waitForStarted(10000));
    ASSERT_TRUE(proc.waitForFinished(60000));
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

} // namespace
