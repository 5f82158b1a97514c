// Test entry for the updater's tests: isolates settings and temporary files before Qt
// reads them, then runs GoogleTest inside a QApplication (offscreen platform by default).
#include <QApplication>
#include <QDir>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "dlgupdatechecking.h"
#include "qhttpdownloads.h"
#include "testenv.h"

namespace {

// Every test starts and ends with empty reader and updater settings, whatever it wrote and
// however it ended (a failed assertion leaves the body early).
class ClearSettings : public ::testing::EmptyTestEventListener
{
    void OnTestStart(const ::testing::TestInfo&) override { clear(); }
    void OnTestEnd(const ::testing::TestInfo&) override { clear(); }
    static void clear()
    {
        testenv::clearReaderSettings();
        testenv::clearUpdaterSettings();
    }
};

// CTest lists the cases by running the binary with --gtest_list_tests: that needs no
// window system, and an application made only for it would be reported as leaked.
bool onlyListsTests(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--gtest_list_tests")
            return true;
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    if (onlyListsTests(argc, argv)) {
        ::testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
    }
    testenv::isolateProcess();
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The watchdogs and the check's time-out run at a fifth of their real time, so the suite
    // does not sit out 10- and 60-second waits; the tests that measure the real times say so
    // with testenv::RealTime. KV_TEST_TIME_SCALE=1 runs everything in real time (to compare).
    const double scale = qEnvironmentVariableIsSet("KV_TEST_TIME_SCALE")
                             ? qEnvironmentVariable("KV_TEST_TIME_SCALE").toDouble()
                             : testenv::kTestTimeScale;
    testenv::setTestTimeScale(scale > 0 ? scale : testenv::kTestTimeScale);
    ::testing::InitGoogleTest(&argc, argv);
    // A child run plays the user of settings its parent prepared (and Qt fixes the settings
    // path at its first use), so it leaves them alone.
    if (!qEnvironmentVariableIsSet("KV_CHILD_CONFIG_HOME"))
        ::testing::UnitTest::GetInstance()->listeners().Append(new ClearSettings);
    const int rc = RUN_ALL_TESTS();
    testenv::cleanupProcess();
    return rc;
}
