// A host that links the library at build time: CommProcess and its socket exist before the test main
// creates the Qt application, so the socket has to be made again when the host connects.
#include "svclink.h"
#include "svclinktest.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace svclinktest;

namespace {

int g_notices = 0;

void onPerm(_KLS_RMS_PREMISSION_MSG* m)
{
    ++g_notices;
    KLS_ReleaseBuffer(m, KLS_BUFFER_PERMISSION_MSG);
}

TEST(LinkedHostTest, NoticesArriveAfterConnect)
{
    UdpEndpoint service(44421);
    ASSERT_TRUE(service.isBound());
    KLS_SetUpdatePermCallbacks(onPerm);
    ASSERT_EQ(KLS_ConnectLocalService(0), 0);
    ASSERT_TRUE(service.sendTo(R"({"Type":1100,"Docid":"d"})", 55555));
    EXPECT_TRUE(waitUntil([] { return g_notices == 1; }));
    EXPECT_EQ(KLS_SubscribeUserid(true, "u", "/p"), 0);
    EXPECT_TRUE(service.waitForCount(5));
    EXPECT_EQ(service.received()[0].senderPort, 55555);
    KLS_SetUpdatePermCallbacks(nullptr);
    KLS_DisConnectLocalService();
}

// The library's lines as a host linked like the reader writes them, each as "category|type|text":
// the host's own environment and logging rules only, no rules file of the user or the system.
QStringList linkedHostLines(const QStringList& args, const QString& rules)
{
    QTemporaryDir config;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_LOGGING_RULES"));
    env.remove(QStringLiteral("QT_LOGGING_CONF"));
    if (!rules.isEmpty())
        env.insert(QStringLiteral("QT_LOGGING_RULES"), rules);
    env.insert(QStringLiteral("QT_MESSAGE_PATTERN"), QStringLiteral("%{category}|%{type}|%{message}"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    env.insert(QStringLiteral("XDG_CONFIG_DIRS"), config.path());
    QProcess host;
    host.setProcessEnvironment(env);
    host.setProcessChannelMode(QProcess::MergedChannels);
    host.start(QStringLiteral(SVCLINK_LINKEDHOST_BINARY), args);
    if (!host.waitForFinished(30000) || host.exitStatus() != QProcess::NormalExit || host.exitCode() != 0)
        return {QStringLiteral("the host failed: ") + QString::fromLocal8Bit(host.readAll())};
    return QString::fromLocal8Bit(host.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

TEST(LinkedHostTest, StartsQuietlyUnlessItsRulesAskForTheDebugLines)
{
    // This process holds no socket while its children take the notice port.
    KLS_DisConnectLocalService();
    const QString madeAgain = QStringLiteral(
        "kelvra.svclink|debug|localservice socket created before the Qt application, made again on connect");
    EXPECT_EQ(linkedHostLines({}, QString()), QStringList());
    EXPECT_EQ(linkedHostLines({}, QStringLiteral("kelvra.svclink.debug=true")), QStringList{madeAgain});
}

TEST(LinkedHostTest, EveryLineIsInTheCategoryAndTheHostCanSwitchItOff)
{
    KLS_DisConnectLocalService();
    const QStringList requests{QStringLiteral("requests")};
    const QStringList lines = linkedHostLines(requests, QString());
    for (const char* text :
         {"KLS_ConnectLocalService Mode: 0", "EXCUTE CServiceCommunication ConnectService",
          "KLS_ConnectLocalService SUCCESS",
          "LocalService: SendToService: \"{\\n    \\\"AppPath\\\": \\\"/p\\\",",
          "EXCUTE CServiceCommunication SendStorageData",
          "LocalService: EXCUTE CServiceCommunication AddShareReviewDoc", "KLS_DisConnectLocalService"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(lines.filter(QStringLiteral("kelvra.svclink|info|") + QString::fromUtf8(text)).size(), 1)
            << qPrintable(lines.join('\n'));
    }
    for (const QString& line : lines)
        EXPECT_TRUE(line.startsWith(QLatin1String("kelvra.svclink|info|"))) << qPrintable(line);
    EXPECT_EQ(linkedHostLines(requests, QStringLiteral("kelvra.svclink=false")), QStringList());
}

} // namespace
