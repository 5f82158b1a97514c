// Requests through the loaded library (dlopen, as the reader does, every log line written) against
// the very same datagrams through a plain loop of sendto, interleaved round by round: logins, and
// storage data of about 1 KB. Prints the median rates and their ratio. Nothing listens on the
// service port beyond a socket that is never read, so the kernel drops what overflows it, the same
// for both.
#include "privatenet.h"
#include "svclink.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QUdpSocket>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char kUserid[] = "benchmark.user@example.invalid";
const char kAppPath[] = "/opt/kelvra/reader/KelvraReader";

// About 1 KB of annotation data, as a reader stores it.
QByteArray storageData()
{
    QByteArray data = "{\"annotations\":[";
    for (int i = 0; data.size() < 960; ++i) {
        if (i)
            data += ',';
        data += "{\"id\":\"note-" + QByteArray::number(i) + "\",\"page\":" + QByteArray::number(i + 1) +
                ",\"rect\":[72.5,144,300.25,180],\"text\":\"Reviewed, see the margin\"}";
    }
    return data + "],\"doc\":\"report.pdf\"}";
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Series
{
    const char* name;
    std::function<void()> libraryRequest;
    QList<QByteArray> datagrams;
    std::vector<double> library, plain; // requests per second, one per round
};

// The datagrams one request sends, caught at the service port.
QList<QByteArray> catchDatagrams(QUdpSocket& service, const std::function<void()>& request)
{
    while (service.hasPendingDatagrams())
        service.readDatagram(nullptr, 0);
    request();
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
    return datagrams;
}

double timeIt(int count, const std::function<void()>& one)
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i)
        one();
    return count / (timer.nsecsElapsed() / 1e9);
}

int usage()
{
    fprintf(
        stderr,
        "usage: bench_svclink_send [--log FILE] [--rounds R] [--only login|storage] [LOGINS-PER-ROUND]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    // The service's ports are fixed: take them in a network of our own where one can be made.
    const bool privateNetwork = svclinktest::enterPrivateNetwork();
    if (!privateNetwork) {
        const std::string held = svclinktest::heldServicePort();
        if (!held.empty()) {
            printf("skipped: %s, and no private network namespace can be made\n", held.c_str());
            return 0;
        }
    }

    const char* logPath = "/dev/null";
    const char* only = nullptr; // one series alone, for profiling
    int rounds = 11, logins = 20000;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--log") && i + 1 < argc)
            logPath = argv[++i];
        else if (!strcmp(argv[i], "--only") && i + 1 < argc)
            only = argv[++i];
        else if (!strcmp(argv[i], "--rounds") && i + 1 < argc)
            rounds = atoi(argv[++i]);
        else if (argv[i][0] != '-')
            logins = atoi(argv[i]);
        else
            return usage();
    }
    if (rounds < 1 || logins < 1)
        return usage();
    // The library's log lines go where Qt's default handler writes them, as a reader's log would.
    const int logFd = open(logPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (logFd < 0) {
        perror(logPath);
        return 1;
    }
    dup2(logFd, STDERR_FILENO);
    close(logFd);

    QCoreApplication app(argc, argv);
    void* lib = dlopen(SVCLINK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        printf("cannot load %s: %s\n", SVCLINK_LIBRARY, dlerror());
        return 1;
    }
    auto connectService =
        reinterpret_cast<decltype(&KLS_ConnectLocalService)>(dlsym(lib, "KLS_ConnectLocalService"));
    auto login = reinterpret_cast<decltype(&KLS_SubscribeUserid)>(dlsym(lib, "KLS_SubscribeUserid"));
    auto storage = reinterpret_cast<decltype(&KLS_SendStorageData)>(dlsym(lib, "KLS_SendStorageData"));
    auto disconnectService =
        reinterpret_cast<decltype(&KLS_DisConnectLocalService)>(dlsym(lib, "KLS_DisConnectLocalService"));

    QUdpSocket service;
    if (!service.bind(QHostAddress::LocalHost, 44421)) {
        printf("cannot bind 127.0.0.1:44421: %s\n", qPrintable(service.errorString()));
        return 1;
    }
    connectService(0);

    const QByteArray data = storageData();
    const int storageCount = std::max(1, logins / 8);
    Series series[] = {
        {"login", [&] { login(true, kUserid, kAppPath); }, {}, {}, {}},
        {"storage data (1 KB)", [&] { storage(data.constData()); }, {}, {}, {}},
    };
    for (Series& s : series) {
        s.datagrams = catchDatagrams(service, s.libraryRequest);
        if (s.datagrams.isEmpty()) {
            printf("no datagram of a sample %s request arrived\n", s.name);
            return 1;
        }
    }

    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(44421);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int round = 0; round < rounds; ++round) {
        for (Series& s : series) {
            if (only && !strstr(s.name, only))
                continue;
            const int count = &s == &series[0] ? logins : storageCount;
            auto plainRequest = [&] {
                for (const QByteArray& d : qAsConst(s.datagrams))
                    sendto(fd, d.constData(), size_t(d.size()), 0, reinterpret_cast<sockaddr*>(&to),
                           sizeof to);
            };
            // Alternating which goes first evens out drift between the two.
            if (round % 2 == 0) {
                s.library.push_back(timeIt(count, s.libraryRequest));
                s.plain.push_back(timeIt(count, plainRequest));
            } else {
                s.plain.push_back(timeIt(count, plainRequest));
                s.library.push_back(timeIt(count, s.libraryRequest));
            }
        }
    }
    close(fd);
    disconnectService();

    printf("%d rounds, %s network, log lines to %s\n", rounds, privateNetwork ? "a private" : "the machine's",
           logPath);
    for (const Series& s : series) {
        if (s.library.empty())
            continue;
        std::vector<double> ratios;
        for (size_t i = 0; i < s.library.size(); ++i)
            ratios.push_back(s.library[i] / s.plain[i]);
        const double lib = median(s.library), plain = median(s.plain);
        printf("%s: %d datagrams of 128 bytes each, %d requests per round\n", s.name, int(s.datagrams.size()),
               &s == &series[0] ? logins : storageCount);
        printf("  library:    %.0f requests/s (median)\n", lib);
        printf("  plain loop: %.0f requests/s (median)\n", plain);
        printf("  ratio library/plain: %.2f (median of rounds %.2f to %.2f)\n", median(ratios),
               *std::min_element(ratios.begin(), ratios.end()),
               *std::max_element(ratios.begin(), ratios.end()));
    }
    struct stat st = {};
    if (stat(logPath, &st) == 0 && S_ISREG(st.st_mode))
        printf("log written: %lld bytes\n", static_cast<long long>(st.st_size));
    dlclose(lib);
    return 0;
}
