// A host that links the library at build time, as the reader may: CommProcess is built before main
// creates the Qt application. Without arguments it only starts and ends; with "requests" it also
// connects, sends one request of each kind that writes a log line of its own, and disconnects.
// Whatever the library logs goes to Qt's default handler, that is standard error.
#include "svclink.h"

#include <QCoreApplication>

#include <cstring>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && strcmp(argv[1], "requests") == 0) {
        const bool sent = KLS_ConnectLocalService(0) == KLS_OK &&
                          KLS_SubscribeUserid(true, "u", "/p") == KLS_OK &&
                          KLS_SendStorageData("{\"k\":1}") == KLS_OK &&
                          KLS_AddConnectedReviewDoc(QStringLiteral("u"), QStringLiteral("d"), 1) == KLS_OK &&
                          KLS_DisConnectLocalService() == KLS_OK;
        return sent ? 0 : 1;
    }
    return 0;
}
