// Feeds arbitrary datagrams to the notice parser with both callbacks registered, so every record it
// builds is filled, read and released. A member named twice may give a record (the last value wins)
// unless it replaces an object or array.
#include "duplicatememberguard.h"
#include "servicecommunication.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <cstdlib>

namespace {

CServiceCommunication* g_svc = nullptr;
int g_records = 0;
// Reading every field lets the sanitizers see a record that is not whole.
volatile qsizetype g_sink = 0;

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

void onPerm(_KLS_RMS_PREMISSION_MSG* m)
{
    ++g_records;
    g_sink = g_sink + m->Docid.toUtf8().size() + m->Userid.toUtf8().size() + m->DataId.toUtf8().size() +
             m->PermURL.toUtf8().size() + m->Requester.toUtf8().size() + m->AclChangeType + m->Permission;
    delete m;
}

void onReview(_KLS_DOC_SHAREREVIEW_NOTICE_* n)
{
    ++g_records;
    g_sink = g_sink + n->DataId.toUtf8().size() + n->JsonMsg.toUtf8().size() + n->Docid.toUtf8().size() +
             n->Userid.toUtf8().size();
    delete n;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qInstallMessageHandler(quiet);
    static QCoreApplication app(*argc, *argv);
    // No socket: the parser is driven directly, and no port is taken.
    g_svc = new CServiceCommunication(CServiceCommunication::WithoutSocket);
    g_svc->SetUpdateDRMPermCallback(onPerm);
    g_svc->SetDocShareReviewCallbacks(onReview);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray datagram(reinterpret_cast<const char*>(data), int(size));
    g_records = 0;
    g_svc->ParseMsgRecvFromPDFService(datagram);
    // At most one record per datagram, and only for an object whose Type reads as 1100 or 1103.
    if (g_records > 1)
        abort();
    if (g_records == 1) {
        // Read the way the parser reads it: Qt's own parser may leak on members named twice.
        QJsonParseError error;
        const QJsonDocument doc = CDuplicateMemberGuard::Parse(datagram, &error);
        const double type = doc.object().value(QLatin1String("Type")).toDouble();
        if (!doc.isObject() || (type != 1100 && type != 1103))
            abort();
    }
    return 0;
}
