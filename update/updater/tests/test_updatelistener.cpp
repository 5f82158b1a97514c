// The single-instance probe: a real TCP client on loopback gets "UpdaterRuning" and a
// closed connection; a taken port leaves the updater running without answering.
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpServer>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "updatecheck_support.h"
#include "updatelistener.h"

namespace {

struct ProbeResult
{
    bool connected = false;
    bool closedByPeer = false;
    QByteArray received;
};

// A client as another program would write it: connect, read until the peer closes.
ProbeResult probe(quint16 port)
{
    ProbeResult result;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return result;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        result.connected = true;
        char buf[64];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                result.received.append(buf, static_cast<int>(n));
                continue;
            }
            result.closedByPeer = (n == 0);
            break;
        }
    }
    ::close(fd);
    return result;
}

// Runs the probe on a thread of its own while this thread's event loop serves it.
ProbeResult probeWhileServing(quint16 port)
{
    ProbeResult result;
    std::atomic<bool> finished{false};
    std::thread client([&] {
        result = probe(port);
        finished = true;
    });
    checktest::waitUntil([&] { return finished.load(); }, 15000);
    client.join();
    return result;
}

TEST(UpdateListener, ClientReceivesExactlyTheAnswerAndSeesTheConnectionClosed)
{
    const quint16 port = checktest::freeLoopbackPort();
    ASSERT_NE(port, 0);
    UpdateListener listener(nullptr, port);
    listener.startListener();
    ASSERT_TRUE(listener.isListening());

    const ProbeResult r = probeWhileServing(port);
    EXPECT_TRUE(r.connected);
    EXPECT_EQ(r.received, QByteArray("UpdaterRuning"));
    EXPECT_EQ(r.received.size(), 13);
    EXPECT_TRUE(r.closedByPeer);
    EXPECT_EQ(listener.m_socket, nullptr);
}

TEST(UpdateListener, AnswersEveryConnectionInTurn)
{
    const quint16 port = checktest::freeLoopbackPort();
    UpdateListener listener(nullptr, port);
    listener.startListener();
    ASSERT_TRUE(listener.isListening());
    for (int i = 0; i < 3; ++i) {
        const ProbeResult r = probeWhileServing(port);
        EXPECT_EQ(r.received, QByteArray("UpdaterRuning")) << "connection " << i;
        EXPECT_TRUE(r.closedByPeer) << "connection " << i;
    }
}

TEST(UpdateListener, ListensOnLoopbackOnly)
{
    UpdateListener listener(nullptr, checktest::freeLoopbackPort());
    EXPECT_FALSE(listener.isListening()) << "nothing listens before startListener";
    listener.startListener();
    ASSERT_TRUE(listener.isListening());
    EXPECT_EQ(listener.m_server->serverAddress(), QHostAddress(QHostAddress::LocalHost));
}

TEST(UpdateListener, DefaultPortIs8999)
{
    UpdateListener listener;
    QTcpServer other;
    // Whoever holds 8999 (another updater, or this test), the listener asks for 8999.
    listener.startListener();
    if (listener.isListening())
        EXPECT_EQ(listener.m_server->serverPort(), 8999);
    else
        EXPECT_FALSE(other.listen(QHostAddress::LocalHost, 8999)) << "8999 was free but not taken";
}

TEST(UpdateListener, SecondListenerOnTakenPortDoesNotStopTheRun)
{
    const quint16 port = checktest::freeLoopbackPort();
    UpdateListener first(nullptr, port);
    first.startListener();
    ASSERT_TRUE(first.isListening());

    UpdateListener second(nullptr, port);
    second.startListener();
    EXPECT_FALSE(second.isListening());

    // The first one still answers, and the second one is still a working object.
    const ProbeResult r = probeWhileServing(port);
    EXPECT_EQ(r.received, QByteArray("UpdaterRuning"));
    second.newLocalConnection();
    EXPECT_EQ(second.m_socket, nullptr);
}

} // namespace
