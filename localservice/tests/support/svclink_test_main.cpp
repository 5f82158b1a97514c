// Test main: a private network for the fixed ports where one can be made, a private data
// directory, a QCoreApplication for the sockets' event loop, and captured log lines (printed too
// when SVCLINK_TEST_LOG is set).
#include "privatenet.h"
#include "svclinktest.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>

namespace svclinktest {
void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& msg);
}

namespace {

// Every test of the binary is skipped, saying why, when its ports are taken on a shared network.
class SkipAll : public ::testing::Environment
{
public:
    explicit SkipAll(std::string why) : _why(std::move(why)) {}
    void SetUp() override { GTEST_SKIP() << _why; }

private:
    std::string _why;
};

} // namespace

int main(int argc, char** argv)
{
    // Before anything else: the namespace must be entered while the process has a single thread.
    const bool privateNetwork = svclinktest::enterPrivateNetwork();
    ::testing::InitGoogleTest(&argc, argv);
#if SVCLINK_TEST_USES_PORTS
    if (!privateNetwork) {
        const std::string held = svclinktest::heldServicePort();
        if (!held.empty()) {
            fprintf(stderr, "no private network namespace, and %s: skipping\n", held.c_str());
            ::testing::AddGlobalTestEnvironment(new SkipAll(held + "; no private network namespace"));
        }
    }
#else
    (void)privateNetwork;
#endif
    QTemporaryDir dataHome;
    qputenv("XDG_DATA_HOME", dataHome.path().toLocal8Bit());
    qInstallMessageHandler(svclinktest::captureMessage);
    QCoreApplication app(argc, argv);
    app.setOrganizationName(QStringLiteral("Kelvra Software"));
    app.setApplicationName(QStringLiteral("svclink tests"));
    return RUN_ALL_TESTS();
}
