// Sends N login requests through the library (loaded with dlopen, as the reader does, logging on)
// and then the very same datagrams through a plain loop of sendto, and prints both rates and their
// ratio. Nothing listens on the service port beyond a socket that is never read, so the kernel
// drops what overflows it, the same for both runs.
#include "svclink.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <cstdio>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int requests = argc > 1 ? atoi(argv[1]) : 100000;
    const char* userid = "benchmark.user@example.invalid";
    const char* appPath = "/opt/kelvra/reader/KelvraReader";

    void* lib = dlopen(SVCLINK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "cannot load %s: %s\n", SVCLINK_LIBRARY, dlerror());
        return 1;
    }
    auto connect =
        reinterpret_cast<decltype(&KLS_ConnectLocalService)>(dlsym(lib, "KLS_ConnectLocalService"));
    auto login = reinterpret_cast<decltype(&KLS_SubscribeUserid)>(dlsym(lib, "KLS_SubscribeUserid"));
    auto disconnect =
        reinterpret_cast<decltype(&KLS_DisConnectLocalService)>(dlsym(lib, "KLS_DisConnectLocalService"));

    QUdpSocket service;
    if (!service.bind(QHostAddress::LocalHost, 44421)) {
        fprintf(stderr, "cannot bind 127.0.0.1:44421: %s\n", qPrintable(service.errorString()));
        return 1;
    }
    connect(0);

    // One login, caught at the service port: these are the datagrams the plain loop sends.
    login(true, userid, appPath);
    QList<QByteArray> datagrams;
    QElapsedTimer wait;
    wait.start();
    while (wait.elapsed() < 2000) {
        service.waitForReadyRead(50);
        while (service.hasPendingDatagrams()) {
            QByteArray d(int(service.pendingDatagramSize()), '\0');
            service.readDatagram(d.data(), d.size());
            datagrams.append(d);
        }
        if (!datagrams.isEmpty() && datagrams.last().contains("\r\n"))
            break;
    }
    if (datagrams.isEmpty()) {
        fprintf(stderr, "no datagram of the sample login arrived\n");
        return 1;
    }

    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < requests; ++i)
        login(true, userid, appPath);
    const double libSeconds = timer.nsecsElapsed() / 1e9;
    disconnect();

    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(44421);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timer.restart();
    for (int i = 0; i < requests; ++i)
        for (const QByteArray& d : qAsConst(datagrams))
            sendto(fd, d.constData(), size_t(d.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    const double plainSeconds = timer.nsecsElapsed() / 1e9;
    close(fd);

    const double libRate = requests / libSeconds, plainRate = requests / plainSeconds;
    printf("%d login requests, %d datagrams of 128 bytes each\n", requests, int(datagrams.size()));
    printf("library:    %.3f s, %.0f requests/s, %.0f datagrams/s\n", libSeconds, libRate,
           libRate * datagrams.size());
    printf("plain loop: %.3f s, %.0f requests/s, %.0f datagrams/s\n", plainSeconds, plainRate,
           plainRate * datagrams.size());
    printf("ratio library/plain: %.2f (goal: at least 0.50)\n", libRate / plainRate);
    dlclose(lib);
    return 0;
}
