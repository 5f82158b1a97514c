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

int main(int argc, char** argv)
{
    // Before anything else: the namespace must be entered while the process has a single thread.
    const bool privateNetwork = svclinktest::enterPrivateNetwork();
    svclinktest::setInPrivateNetwork(privateNetwork);
    ::testing::InitGoogleTest(&argc, argv);
#if SVCLINK_TEST_USES_PORTS
    if (!privateNetwork) {
        const std::string held = svclinktest::heldServicePort();
        // Said the way GoogleTest says a skip, which is what CTest looks for.
        if (!held.empty() && !::testing::GTEST_FLAG(list_tests)) {
            printf("[  SKIPPED ] every test of %s: %s, and no private network namespace can be made\n",
                   argv[0], held.c_str());
            return 0;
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
