/*
 * Gives downloader tests an event loop that turns while they wait, repeatable data and a port that
 * refuses connections. The waiting helpers process events in the calling thread, so slots and
 * timers run during the call.
 */
#include "downloadtestsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>

namespace downloadtest {

bool waitUntil(const std::function<bool()>& pred, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!pred() && clock.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    // Asked once more, so a condition met in the last pass still counts; pred is called repeatedly
    // and must tolerate that.
    return pred();
}

void spin(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
}

QByteArray pattern(int size, int seed)
{
    QByteArray data(size, Qt::Uninitialized);
    quint32 x = 2166136261u ^ quint32(seed);
    for (int i = 0; i < size; ++i) {
        // The state carries over from byte to byte, so equal seeds give equal data and a shorter
        // pattern is the start of a longer one.
        x = (x ^ quint32(i)) * 16777619u;
        data[i] = char(x >> 24);
    }
    return data;
}

quint16 closedPort()
{
    // Port 0 lets the system pick a free port; a returned 0 means that listening failed.
    QTcpServer probe;
    if (!probe.listen(QHostAddress(QHostAddress::LocalHost), 0))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

void clearProxyEnvironment()
{
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
        qunsetenv(name);
}

} // namespace downloadtest
