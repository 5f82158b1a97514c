// The program itself as the reader starts it: a child process with isolated settings.
#include <gtest/gtest.h>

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
    // Runs even when an ASSERT leaves the test body early, so a stored parameter does not carry
    // over into the next run.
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

} // namespace
