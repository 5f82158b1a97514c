// Helpers shared by the svclink tests: captured log lines, a real UDP endpoint standing in for
// the service's socket, and event-loop waits.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUdpSocket>

#include <functional>

namespace svclinktest {

// True when the test main moved the process into a network namespace of its own.
bool inPrivateNetwork();
void setInPrivateNetwork(bool yes);

// Every log line written since the last clear (the handler is installed by the test main).
QStringList logLines();
void clearLog();
bool logContains(const QString& text);
int logCount(const QString& text);

// Runs the event loop until done() is true or timeoutMs passed; returns done().
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 3000);
// Runs the event loop for a while, for checks that something does not happen.
void settle(int ms = 150);

struct Datagram
{
    QByteArray data;
    QHostAddress sender;
    quint16 senderPort = 0;
};

// A UDP socket bound to 127.0.0.1 on a given port, collecting what arrives.
class UdpEndpoint
{
public:
    explicit UdpEndpoint(quint16 port = 0,
                         const QHostAddress& address = QHostAddress(QHostAddress::LocalHost));
    bool isBound() const { return _bound; }
    quint16 port() const { return _socket.localPort(); }
    // Reads whatever is pending without running the event loop.
    void drain();
    bool waitForCount(int count, int timeoutMs = 3000);
    QList<Datagram>& received() { return _received; }
    // Sends one datagram to 127.0.0.1:port from this socket.
    bool sendTo(const QByteArray& data, quint16 port);

private:
    QUdpSocket _socket;
    bool _bound = false;
    QList<Datagram> _received;
};

// Puts a message back together from the datagrams a client sent: 24 code units per piece (25 when a
// surrogate pair would be split), the frame head and the end marker removed.
QString reassemble(const QList<Datagram>& datagrams);

} // namespace svclinktest
