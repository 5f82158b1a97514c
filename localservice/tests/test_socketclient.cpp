/*
 * Drives CSocketClient over real UDP sockets on loopback. The client sends from port 55555, while
 * a test endpoint on 44420 or 44421 plays the service and keeps what it receives. A message gets
 * ### in front and an end marker behind, is cut into pieces of 24 UTF-16 units, and each piece is
 * padded with + to 128 bytes, which is why the tests can name exact datagram counts. Further cases
 * cover closing, binding again, a busy port and the sender check on incoming datagrams. The last
 * case runs this binary again to compare a shared network with a private one.
 */
#include "servicecommunication.h"
#include "svclinktest.h"

#include <QCoreApplication>
#include <QNetworkInterface>
#include <QProcess>
#include <QProcessEnvironment>
#include <QUdpSocket>

#include <gtest/gtest.h>

using namespace svclinktest;

namespace {

const quint16 kServicePort = 44421;

// Pads by UTF-8 bytes, not by characters: 24 é take 48 bytes and get 80 plus signs. A piece may
// encode to at most 128 bytes; the longest in the table below needs 48.
QByteArray datagramOf(const QString& piece)
{
    QByteArray bytes = piece.toUtf8();
    return bytes + QByteArray(128 - bytes.size(), '+');
}

QString rep(const QString& s, int n)
{
    return s.repeated(n);
}

// The marker is 20 units long: 18 @, a carriage return and a line feed. With the ### in front,
// framing adds 23 units to a message.
const QString kMarker = QStringLiteral("@@@@@@@@@@@@@@@@@@\r\n");

TEST(SocketClientTest, FramingIsByteExact)
{
    const QString e = QString(QChar(0x00E9));
    // QString holds this one character as two UTF-16 units, so a cut by units could split it.
    const QString smile = QString::fromUcs4(U"\U0001F600");
    // An empty message frames to 23 units and fits one piece, one character fills 24 exactly, and
    // {} makes 25, so its line feed travels alone. A hundred x make 123 units: five full pieces
    // and one of 3. Where a cut would split a surrogate pair, the piece grows to 25, as with 3 +
    // 20 + 2 in the kept-whole case.
    struct Case
    {
        const char* name;
        QString message;
        // Text of each expected datagram, in sending order and without the padding.
        QStringList pieces;
    } cases[] = {
        {"empty", QString(), {QStringLiteral("###") + kMarker}},
        {"one_char", QStringLiteral("a"), {QStringLiteral("###a") + kMarker}},
        {"braces",
         QStringLiteral("{}"),
         {QStringLiteral("###{}") + rep("@", 18) + "\r", QStringLiteral("\n")}},
        {"hundred_ascii",
         rep("x", 100),
         {"###" + rep("x", 21), rep("x", 24), rep("x", 24), rep("x", 24), rep("x", 7) + rep("@", 17),
          QStringLiteral("@\r\n")}},
        {"plus_inside",
         QStringLiteral("a+b+"),
         {QStringLiteral("###a+b+") + rep("@", 17), QStringLiteral("@\r\n")}},
        {"non_ascii_piece", rep(e, 45), {"###" + rep(e, 21), rep(e, 24), kMarker}},
        {"surrogate_pair_kept_whole",
         rep("a", 20) + smile + "b",
         {"###" + rep("a", 20) + smile, "b" + kMarker}},
        {"surrogate_pair_inside_piece",
         rep("a", 19) + smile + "b",
         {"###" + rep("a", 19) + smile, "b" + kMarker}},
        {"surrogate_pair_after_boundary", rep("a", 21) + smile, {"###" + rep("a", 21), smile + kMarker}},
    };

    UdpEndpoint service(kServicePort);
    ASSERT_TRUE(service.isBound());
    CSocketClient client;
    ASSERT_TRUE(client.ConnectTo(QString::number(kServicePort)));
    // The same bytes whether the pieces go straight to the socket or through the signal to a listener.
    QObject listener;
    for (const bool observed : {false, true}) {
        // Connected in the second round only. The listener is the context object, so the
        // connection ends with it.
        if (observed)
            QObject::connect(&client, &CSocketClient::sendSocket, &listener, [](QString) {});
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(observed ? "observed" : "direct");
            service.received().clear();
            client.sendMessage(c.message);
            ASSERT_TRUE(service.waitForCount(c.pieces.size()));
            // Gives a surplus datagram time to arrive, so that the exact count below can catch it.
            settle(50);
            service.drain();
            ASSERT_EQ(service.received().size(), c.pieces.size());
            for (int i = 0; i < c.pieces.size(); ++i) {
                SCOPED_TRACE(i);
                EXPECT_EQ(service.received()[i].data.size(), 128);
                EXPECT_EQ(service.received()[i].data, datagramOf(c.pieces[i]));
                EXPECT_EQ(service.received()[i].senderPort, 55555);
            }
            // In plus_inside the message's own + signs must survive, although the padding uses the
            // same character.
            EXPECT_EQ(reassemble(service.received()), c.message);
        }
    }
}

TEST(SocketClientTest, EveryPieceGoesThroughTheSignal)
{
    UdpEndpoint service(kServicePort);
    CSocketClient client;
    client.ConnectTo(QStringLiteral("44421"));
    QStringList emitted;
    QObject::connect(&client, &CSocketClient::sendSocket, [&](QString piece) { emitted << piece; });
    client.sendMessage(rep("y", 30));
    // 3 + 30 + 20 makes 53 units, cut into 24, 24 and 5. The signal carries pieces that are
    // already padded, and in ASCII 128 bytes are also 128 characters.
    ASSERT_EQ(emitted.size(), 3);
    for (const QString& piece : emitted)
        EXPECT_EQ(piece.size(), 128);
    EXPECT_EQ(emitted[0], "###" + rep("y", 21) + rep("+", 104));
    // A connected listener observes the pieces but does not replace the sending.
    ASSERT_TRUE(service.waitForCount(3));
}

TEST(SocketClientTest, NothingReachesAServicePortBeforeConnectTo)
{
    // Both service ports are bound, so a datagram to either of them would be noticed.
    UdpEndpoint low(44420), high(44421);
    CSocketClient client;
    EXPECT_TRUE(client.Port().isEmpty());
    clearLog();
    client.sendMessage(QStringLiteral("{}"));
    settle();
    // Port 0 is refused by the system; the transport only logs it.
    EXPECT_TRUE(logContains(QStringLiteral("displayerror:")));
    low.drain();
    high.drain();
    EXPECT_TRUE(low.received().isEmpty());
    EXPECT_TRUE(high.received().isEmpty());
}

TEST(SocketClientTest, ConnectToAcceptsAnyTextAndSwitchesPorts)
{
    UdpEndpoint low(44420), high(44421);
    CSocketClient client;
    // A true result therefore does not mean that the text names a usable port.
    EXPECT_TRUE(client.ConnectTo(QStringLiteral("not a port")));
    EXPECT_TRUE(client.ConnectTo(QStringLiteral("44420")));
    // Framed, this message is exactly 24 units, so each send makes one datagram.
    client.sendMessage(QStringLiteral("a"));
    ASSERT_TRUE(low.waitForCount(1));
    EXPECT_TRUE(client.ConnectTo(QStringLiteral("44421")));
    client.sendMessage(QStringLiteral("a"));
    ASSERT_TRUE(high.waitForCount(1));
    settle(50);
    // Reads the first port once more to show that the second message did not go there as well.
    low.drain();
    EXPECT_EQ(low.received().size(), 1);
}

TEST(SocketClientTest, ClosedSocketSendsNothingAndClosesTwice)
{
    UdpEndpoint service(kServicePort);
    CSocketClient client;
    client.ConnectTo(QStringLiteral("44421"));
    EXPECT_TRUE(client.CloseSocket());
    EXPECT_FALSE(client.HasSocket());
    client.sendMessage(QStringLiteral("{}"));
    // slotSend takes a finished piece, so this call reaches the closed socket without passing
    // through the framing.
    client.slotSend(rep("+", 128));
    EXPECT_TRUE(client.CloseSocket());
    settle();
    service.drain();
    EXPECT_TRUE(service.received().isEmpty());
}

TEST(SocketClientTest, CloseReleasesPortAndConnectToBindsAgain)
{
    UdpEndpoint service(kServicePort);
    CSocketClient client;
    client.ConnectTo(QStringLiteral("44421"));
    client.CloseSocket();
    {
        // The port is free again once the socket is gone.
        QUdpSocket probe;
        EXPECT_TRUE(probe.bind(QHostAddress::LocalHost, 55555));
    }
    // The probe is destroyed by now; if it still held 55555, the client could not bind that port
    // again.
    client.ConnectTo(QStringLiteral("44421"));
    EXPECT_TRUE(client.HasSocket());
    client.sendMessage(QStringLiteral("a"));
    ASSERT_TRUE(service.waitForCount(1));
    EXPECT_EQ(service.received()[0].senderPort, 55555);
}

TEST(SocketClientTest, BusyPortIsLoggedOnceAndSendingGoesOn)
{
    QUdpSocket holder;
    // Must come before the client is constructed, because the constructor already tries to bind
    // 55555 and logs the failure.
    ASSERT_TRUE(holder.bind(QHostAddress::LocalHost, 55555));
    UdpEndpoint service(kServicePort);
    clearLog();
    CSocketClient client;
    EXPECT_EQ(logCount(QStringLiteral("cannot bind 127.0.0.1:55555")), 1);
    client.ConnectTo(QStringLiteral("44421"));
    client.sendMessage(QStringLiteral("{}"));
    // {} frames to 25 units, hence two datagrams. Their source port is not checked here, since
    // 55555 belongs to the holder.
    ASSERT_TRUE(service.waitForCount(2));
    // Neither ConnectTo nor sending may log the bind failure a second time.
    EXPECT_EQ(logCount(QStringLiteral("cannot bind 127.0.0.1:55555")), 1);
}

TEST(SocketClientTest, ReceiveLogsEachDatagram)
{
    CSocketClient client;
    client.ConnectTo(QStringLiteral("44421"));
    // Bound to the port given to ConnectTo, so its datagrams pass the sender check.
    UdpEndpoint service(kServicePort);
    clearLog();
    ASSERT_TRUE(service.sendTo("{\"Type\":1}", 55555));
    ASSERT_TRUE(
        waitUntil([] { return logContains(QStringLiteral("localservice recv msg from pdfservice:")); }));
    EXPECT_TRUE(logContains(QStringLiteral(
        "localservice recv msg from pdfservice: \"{\\\"Type\\\":1}\" error \"Unknown error\"")))
        << qPrintable(logLines().join('\n'));
}

TEST(SocketClientTest, DatagramsFromOtherSendersAreDropped)
{
    CSocketClient client;
    client.ConnectTo(QStringLiteral("44421"));
    // Port 0 lets the system pick one, so this sender differs from the service in its port alone.
    UdpEndpoint intruder(0);
    clearLog();
    ASSERT_TRUE(intruder.sendTo("{\"Type\":1100}", 55555));
    ASSERT_TRUE(waitUntil([] { return logContains(QStringLiteral("dropped msg from unexpected sender")); }));
}

TEST(SocketClientTest, DatagramsFromAnotherLoopbackAddressAreDropped)
{
    CSocketClient client;
    client.ConnectTo(QStringLiteral("44421"));
    // Here the port is right and only the address is wrong, so a check of the port alone would let
    // this through.
    UdpEndpoint forger(kServicePort, QHostAddress(QStringLiteral("127.0.0.2")));
    ASSERT_TRUE(forger.isBound());
    clearLog();
    ASSERT_TRUE(forger.sendTo("{\"Type\":1100}", 55555));
    ASSERT_TRUE(waitUntil([] { return logContains(QStringLiteral("dropped msg from unexpected sender")); }));
}

TEST(SocketClientTest, DatagramsFromNonLoopbackAddressesAreDropped)
{
    QHostAddress outside;
    // The last match is kept; which interface it belongs to does not matter.
    for (const QHostAddress& a : QNetworkInterface::allAddresses())
        if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback())
            outside = a;
    if (outside.isNull())
        GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
    CSocketClient client;
    client.ConnectTo(QStringLiteral("44421"));
    QUdpSocket sender;
    // Uses the service's own port number, so that only the address can be the reason for the drop.
    ASSERT_TRUE(sender.bind(outside, 44421));
    clearLog();
    ASSERT_EQ(sender.writeDatagram("{\"Type\":1100}", QHostAddress::LocalHost, 55555), 13);
    ASSERT_TRUE(waitUntil([] { return logContains(QStringLiteral("dropped msg from unexpected sender")); }));
}

} // namespace

namespace {

struct ChildRun
{
    // Set to -1 when the child could not be started or ran past the time limit.
    int exitCode;
    QString output;
};

// This very binary, run again for one case.
ChildRun runOwnCase(const char* filter, bool sharedNetwork)
{
    QProcess child;
    // The child starts from this process's environment, so the variable has to be removed for a
    // private run; an inherited value would make it a shared one.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (sharedNetwork)
        env.insert(QStringLiteral("SVCLINK_SHARED_NETWORK"), QStringLiteral("1"));
    else
        env.remove(QStringLiteral("SVCLINK_SHARED_NETWORK"));
    child.setProcessEnvironment(env);
    // Merged, so that one read returns both standard output and standard error.
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + filter});
    if (!child.waitForFinished(60000))
        return {-1, QStringLiteral("did not finish")};
    return {child.exitCode(), QString::fromLocal8Bit(child.readAll())};
}

} // namespace

TEST(SocketClientTest, HeldPortsSkipOnASharedNetworkAndNotInAPrivateOne)
{
    if (qEnvironmentVariableIsSet("SVCLINK_SHARED_NETWORK"))
        GTEST_SKIP() << "already the child run";
    QUdpSocket holder;
    // Stays bound during both child runs, which is what makes their results comparable.
    ASSERT_TRUE(holder.bind(QHostAddress::LocalHost, kServicePort));

    // On the shared network the child finds the port taken and skips everything before a single
    // case starts, and that still ends with exit code 0.
    const ChildRun shared = runOwnCase("SocketClientTest.FramingIsByteExact", true);
    EXPECT_EQ(shared.exitCode, 0) << qPrintable(shared.output);
    EXPECT_TRUE(shared.output.contains(QLatin1String("127.0.0.1:44421 is held by another process")))
        << qPrintable(shared.output);
    EXPECT_TRUE(shared.output.contains(QLatin1String("[  SKIPPED ] every test")))
        << qPrintable(shared.output);
    EXPECT_FALSE(shared.output.contains(QLatin1String("[ RUN      ]"))) << qPrintable(shared.output);

    if (!inPrivateNetwork())
        GTEST_SKIP() << "this system makes no private network namespace";
    // The port is still held here, but the child has a loopback of its own, where it can bind
    // 44421 and run the case.
    const ChildRun own = runOwnCase("SocketClientTest.FramingIsByteExact", false);
    EXPECT_EQ(own.exitCode, 0) << qPrintable(own.output);
    EXPECT_TRUE(own.output.contains(QLatin1String("[  PASSED  ] 1 test"))) << qPrintable(own.output);
}
