/*
 * Gives the tests a captured log, event-loop waits and a UDP peer. The message handler appends to
 * one process-wide list, which the log queries read until clearLog empties it. Waiting is polling:
 * waitUntil turns the event loop and asks a condition again, and UdpEndpoint builds on it by
 * draining its socket inside that condition. reassemble then turns the collected datagrams back
 * into the message text.
 */
#include "svclinktest.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>

namespace svclinktest {

namespace {
bool g_privateNetwork = false;

QStringList& lines()
{
    // Built on first use, so a message logged during static initialisation still finds a live
    // list.
    static QStringList captured;
    return captured;
}
} // namespace

void captureMessage(QtMsgType, const QMessageLogContext&, const QString& msg)
{
    lines().append(msg);
    if (qEnvironmentVariableIsSet("SVCLINK_TEST_LOG"))
        fprintf(stderr, "%s\n", qPrintable(msg));
}

bool inPrivateNetwork()
{
    return g_privateNetwork;
}

void setInPrivateNetwork(bool yes)
{
    g_privateNetwork = yes;
}

QStringList logLines()
{
    return lines();
}

void clearLog()
{
    lines().clear();
}

bool logContains(const QString& text)
{
    return logCount(text) > 0;
}

int logCount(const QString& text)
{
    int count = 0;
    for (const QString& line : lines())
        if (line.contains(text))
            ++count;
    return count;
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents alone does not carry out deleteLater requests made outside a running event
        // loop, so they are sent by hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(2);
    }
    // Asked once more so that a condition met in the last pass counts; done() must therefore bear
    // being called again after it was true.
    return done();
}

void settle(int ms)
{
    waitUntil([] { return false; }, ms);
}

UdpEndpoint::UdpEndpoint(quint16 port, const QHostAddress& address)
{
    _bound = _socket.bind(address, port);
}

void UdpEndpoint::drain()
{
    while (_socket.hasPendingDatagrams()) {
        Datagram d;
        d.data.resize(int(_socket.pendingDatagramSize()));
        const qint64 n = _socket.readDatagram(d.data.data(), d.data.size(), &d.sender, &d.senderPort);
        // A failed read returns -1 and is kept as an empty datagram, which still adds to the
        // count.
        d.data.resize(int(qMax<qint64>(0, n)));
        _received.append(d);
    }
}

bool UdpEndpoint::waitForCount(int count, int timeoutMs)
{
    return waitUntil(
        [&] {
            drain();
            return _received.size() >= count;
        },
        timeoutMs);
}

bool UdpEndpoint::sendTo(const QByteArray& data, quint16 port)
{
    return _socket.writeDatagram(data, QHostAddress::LocalHost, port) == data.size();
}

QString reassemble(const QList<Datagram>& datagrams)
{
    QString text;
    for (const Datagram& d : datagrams) {
        const QString piece = QString::fromUtf8(d.data);
        int length = 24;
        // With a high surrogate at index 23 and its low half at 24, the piece holds 25 units; what
        // follows in the datagram is dropped.
        if (piece.size() > 24 && piece.at(23).isHighSurrogate() && piece.at(24).isLowSurrogate())
            length = 25;
        text += piece.left(length);
    }
    const QString marker = QStringLiteral("@@@@@@@@@@@@@@@@@@\r\n");
    if (!text.startsWith(QLatin1String("###")))
        return QString();
    const int end = text.indexOf(marker);
    if (end < 0)
        return QString();
    // For "###ab" plus the marker, end is 5 and two characters are returned. An empty result can
    // mean an incomplete message as well as an empty one.
    return text.mid(3, end - 3);
}

} // namespace svclinktest
