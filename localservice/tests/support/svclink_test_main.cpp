// Test main: a private data directory, a QCoreApplication for the sockets' event loop, and captured
// log lines (printed too when SVCLINK_TEST_LOG is set).
#include "svclinktest.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace svclinktest {
void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& msg);
}

int main(int argc, char** argv)
{
    QTemporaryDir dataHome;
    qputenv("XDG_DATA_HOME", dataHome.path().toLocal8Bit());
    qInstallMessageHandler(svclinktest::captureMessage);
    QCoreApplication app(argc, argv);
    app.setOrganizationName(QStringLiteral("Kelvra Software"));
    app.setApplicationName(QStringLiteral("svclink tests"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
