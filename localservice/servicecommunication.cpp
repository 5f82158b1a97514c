#include "servicecommunication.h"

#include "duplicatememberguard.h"
#include "requesttext.h"
#include "serviceswitch.h"
#include "svclinklog.h"

#include <QAbstractEventDispatcher>
#include <QDebug>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMetaEnum>
#include <QMetaMethod>
#include <QUdpSocket>

#include <climits>
#include <cmath>
#include <cstring>

#include <arpa/inet.h>
#include <sys/socket.h>

namespace {

const quint16 kLocalPort = 55555;
const quint16 kServicePorts[] = {44420, 44421};
const char kFrameHead[] = "###";
const char kEndMarker[] = "@@@@@@@@@@@@@@@@@@\r\n";
const int kPieceLength = 24;
const int kDatagramLength = 128;
const QChar kFill = QLatin1Char('+');

QString fromLocal8Bit(const std::string& text)
{
    return QString::fromLocal8Bit(text.data(), int(text.size()));
}

QString readString(const QJsonObject& obj, const char* key)
{
    const QJsonValue value = obj.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

int readInt(const QJsonValue& value)
{
    if (!value.isDouble())
        return 0;
    const double d = value.toDouble();
    if (!(d >= double(INT_MIN) && d <= double(INT_MAX)) || std::floor(d) != d)
        return 0;
    return int(d);
}

int readInt(const QJsonObject& obj, const char* key)
{
    return readInt(obj.value(QLatin1String(key)));
}

} // namespace

CSocketClient::CSocketClient(QObject* parent, bool withSocket) : QObject(parent)
{
    _destination.sin_family = AF_INET;
    _destination.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(this, SIGNAL(sendSocket(QString)), this, SLOT(slotSend(QString)));
    if (withSocket)
        CreateSocket();
}

CSocketClient::~CSocketClient()
{
    delete _pSocket;
}

void CSocketClient::CreateSocket()
{
    // A socket made before the thread has an event loop (library linked, not loaded, ahead of the Qt
    // application) never reports a datagram; ConnectTo makes it again once there is one.
    _socketWithoutEvents = !QAbstractEventDispatcher::instance();
    if (_socketWithoutEvents)
        qCDebug(lcSvclink) << "localservice socket created before the Qt application, made again on connect";
    _pSocket = new QUdpSocket;
    // Without the port no notice can arrive; say so once, and keep sending (sending needs no bind).
    if (!_pSocket->bind(QHostAddress::LocalHost, kLocalPort))
        qCWarning(lcSvclink) << "localservice cannot bind 127.0.0.1:55555, notices will not arrive:"
                             << _pSocket->errorString();
    connect(_pSocket, SIGNAL(error(QAbstractSocket::SocketError)), this,
            SLOT(displayError(QAbstractSocket::SocketError)));
    connect(_pSocket, SIGNAL(readyRead()), this, SLOT(Slot_RecvMsgFromPDFService()));
}

bool CSocketClient::ConnectTo(QString port)
{
    _port = port;
    _destination.sin_port = htons(_port.toUShort());
    if (_pSocket && _socketWithoutEvents && QAbstractEventDispatcher::instance() && _recvDepth == 0) {
        delete _pSocket;
        _pSocket = nullptr;
    }
    // A connect after a disconnect brings sending and receiving back with a fresh socket.
    if (!_pSocket)
        CreateSocket();
    return true;
}

bool CSocketClient::CloseSocket()
{
    if (!_pSocket)
        return true;
    QUdpSocket* socket = _pSocket;
    _pSocket = nullptr;
    if (_recvDepth > 0) {
        // Closed from a notice callback: the socket's own readyRead emission is still on the stack.
        // Release the port now; the object is parked as a child and handed to deleteLater only when
        // the receive slot returns (a deleteLater from a dialog's event loop inside the callback
        // would run in that loop, under the emission).
        socket->disconnect(this);
        socket->close();
        socket->setParent(this);
    } else {
        delete socket;
    }
    return true;
}

void CSocketClient::sendMessage(QString msg)
{
    if (!_pSocket)
        return;
    const QString framed = QLatin1String(kFrameHead) + msg + QLatin1String(kEndMarker);
    const int total = framed.size();
    // Anyone listening beside slotSend gets every piece through the signal; otherwise the piece goes
    // from here to the socket as slotSend would write it, without a 128-character text in between.
    const bool observed = _sendSocketReceivers != 1;
    const QChar* units = framed.constData();
    int pos = 0;
    while (pos < total) {
        int length = qMin(kPieceLength, total - pos);
        // A surrogate pair stays in one piece: split, both halves would arrive as replacement
        // characters. 25 units still fit the 128 bytes.
        if (total - pos > kPieceLength && units[pos + kPieceLength - 1].isHighSurrogate() &&
            units[pos + kPieceLength].isLowSurrogate())
            length = kPieceLength + 1;
        if (observed) {
            QString piece = framed.mid(pos, length);
            piece.append(QString(kDatagramLength - length, kFill));
            emit sendSocket(piece);
        } else {
            writePiece(units + pos, length);
        }
        if (!_pSocket)
            return;
        pos += length;
    }
}

void CSocketClient::connectNotify(const QMetaMethod&)
{
    _sendSocketReceivers = receivers(SIGNAL(sendSocket(QString)));
}

void CSocketClient::disconnectNotify(const QMetaMethod&)
{
    _sendSocketReceivers = receivers(SIGNAL(sendSocket(QString)));
}

void CSocketClient::writePiece(const QChar* units, int length)
{
    char datagram[kDatagramLength];
    int size = 0;
    bool ascii = true;
    for (int i = 0; i < length; ++i) {
        const ushort u = units[i].unicode();
        ascii = ascii && u < 0x80;
        datagram[i] = char(u);
    }
    if (ascii) {
        size = length;
    } else {
        const QByteArray utf8 = QString::fromRawData(units, length).toUtf8();
        size = qMin(utf8.size(), kDatagramLength);
        memcpy(datagram, utf8.constData(), size_t(size));
    }
    memset(datagram + size, '+', size_t(kDatagramLength - size));
    writeDatagram(datagram, kDatagramLength);
}

void CSocketClient::slotSend(QString msg)
{
    if (!_pSocket)
        return;
    const QByteArray datagram = msg.toUtf8().left(kDatagramLength);
    writeDatagram(datagram.constData(), datagram.size());
}

void CSocketClient::writeDatagram(const char* data, int size)
{
    const qintptr fd = _pSocket->socketDescriptor();
    if (fd >= 0 && ::sendto(int(fd), data, size_t(size), 0, reinterpret_cast<const sockaddr*>(&_destination),
                            sizeof _destination) == size)
        return;
    // Written again through the socket, which reports its failure through its error signal (nothing
    // was sent by the first try). A socket whose bind failed has no descriptor yet and always goes here.
    static const QHostAddress destination(QStringLiteral("127.0.0.1"));
    _pSocket->writeDatagram(data, size, destination, ntohs(_destination.sin_port));
}

void CSocketClient::displayError(QAbstractSocket::SocketError error)
{
    qCWarning(lcSvclink) << "displayerror:"
                         << QMetaEnum::fromType<QAbstractSocket::SocketError>().valueToKey(error);
}

void CSocketClient::Slot_RecvMsgFromPDFService()
{
    ++_recvDepth;
    // _pSocket is read afresh each round: a callback may close the socket or open a new one.
    while (_pSocket && _pSocket->hasPendingDatagrams()) {
        QByteArray datagram;
        datagram.resize(int(qMax<qint64>(0, _pSocket->pendingDatagramSize())));
        QHostAddress sender;
        quint16 senderPort = 0;
        const qint64 read = _pSocket->readDatagram(datagram.data(), datagram.size(), &sender, &senderPort);
        datagram.resize(int(qMax<qint64>(0, read)));

        qCInfo(lcSvclink) << "";
        qCInfo(lcSvclink) << "localservice recv msg from pdfservice:" << datagram << "error"
                          << _pSocket->errorString();
        qCInfo(lcSvclink) << "";

        if (!acceptsSender(sender, senderPort)) {
            qCWarning(lcSvclink) << "localservice dropped msg from unexpected sender" << sender.toString()
                                 << senderPort;
            continue;
        }
        if (!datagram.isEmpty() && _pReceiver)
            _pReceiver->ParseMsgRecvFromPDFService(datagram);
    }
    if (--_recvDepth == 0) {
        // Sockets closed meanwhile go once control is back in the loop that delivered readyRead.
        for (QUdpSocket* closed : findChildren<QUdpSocket*>(QString(), Qt::FindDirectChildrenOnly))
            closed->deleteLater();
    }
}

bool CSocketClient::acceptsSender(const QHostAddress& sender, quint16 senderPort) const
{
    // Only the service may speak: 127.0.0.1, from the chosen port (either service port until one is
    // chosen). Any other local process, on another loopback address or port, could otherwise feed
    // the host forged permission notices.
    if (sender.protocol() != QAbstractSocket::IPv4Protocol || sender.toIPv4Address() != INADDR_LOOPBACK)
        return false;
    if (!_port.isEmpty())
        return senderPort == ntohs(_destination.sin_port);
    return senderPort == kServicePorts[0] || senderPort == kServicePorts[1];
}

CServiceCommunication::CServiceCommunication() : _pSwitch(CServiceSwitch::GetInstance())
{
    _client.SetReceiver(this);
}

CServiceCommunication::CServiceCommunication(WithoutSocketTag)
    : _client(nullptr, false), _pSwitch(CServiceSwitch::GetInstance())
{
    _client.SetReceiver(this);
}

CServiceCommunication::~CServiceCommunication()
{
    CServiceSwitch::SwitchDestroy();
    _pSwitch = nullptr;
}

bool CServiceCommunication::ConnectService(int mode)
{
    qCInfo(lcSvclink) << "EXCUTE CServiceCommunication ConnectService";
    _pSwitch = CServiceSwitch::GetInstance();
    _pSwitch->SetPort(mode);
    _port = _pSwitch->GetPort();
    if (!_client.ConnectTo(_port)) {
        qCInfo(lcSvclink) << "CreateSocket ERROR";
        return false;
    }
    return true;
}

bool CServiceCommunication::DisconnectService()
{
    return _client.CloseSocket();
}

int CServiceCommunication::GetLocalServiceStauts()
{
    return 0;
}

bool CServiceCommunication::SendToService(QString message)
{
    qCInfo(lcSvclink) << "";
    qCInfo(lcSvclink) << "LocalService: SendToService:" << message;
    qCInfo(lcSvclink) << "";
    if (message.isEmpty())
        return false;
    _client.sendMessage(message);
    return true;
}

bool CServiceCommunication::LoginUserid(std::string userid, bool isOstrel, std::string appPath)
{
    CRequestText json(QJsonDocument::Indented);
    json.add("AppPath", fromLocal8Bit(appPath)).addBool("IsOstrel", isOstrel).add("Type", 1);
    json.add("Userid", fromLocal8Bit(userid));
    return SendToService(json.text());
}

bool CServiceCommunication::LogoutUserid(std::string userid, bool isOstrel)
{
    qCInfo(lcSvclink) << "EXCUTE CServiceCommunication::LogoutUserid";
    CRequestText json(QJsonDocument::Indented);
    json.addBool("IsOstrel", isOstrel).add("Type", 2).add("Userid", fromLocal8Bit(userid));
    return SendToService(json.text());
}

KLS_HRESULT CServiceCommunication::SendStorageData(std::string data)
{
    qCInfo(lcSvclink) << "EXCUTE CServiceCommunication SendStorageData";
    // The decoded text is parsed in its UTF-8 form, so every character the host passed arrives as
    // itself whatever the local 8-bit encoding is.
    const QByteArray utf8 = fromLocal8Bit(data).toUtf8();
    QJsonParseError error;
    const QJsonDocument doc = CDuplicateMemberGuard::Parse(utf8, &error);
    if (error.error != QJsonParseError::NoError || !(doc.isObject() || doc.isArray()))
        return KLS_FAILED;
    CRequestText json(QJsonDocument::Compact);
    json.add("Data", QString::fromUtf8(doc.toJson(QJsonDocument::Compact))).add("Type", 1002);
    return SendToService(json.text()) ? KLS_OK : KLS_FAILED;
}

bool CServiceCommunication::SendACLReply(int aclChangeType, QString docid, QString dataId)
{
    qCInfo(lcSvclink) << "LocalService: SendACLReply to PDFService changetype:" << aclChangeType
                      << "DocId:" << docid;
    CRequestText json(QJsonDocument::Compact);
    json.add("AclChangeType", aclChangeType).add("DataId", dataId).add("Docid", docid).add("Type", 1003);
    return SendToService(json.text());
}

bool CServiceCommunication::SendUpdateNotificationDoc(int type, const std::string& userid,
                                                      const std::string& docid, const std::string& verid)
{
    CRequestText json(QJsonDocument::Indented);
    json.add("Docid", fromLocal8Bit(docid)).add("Type", type).add("Userid", fromLocal8Bit(userid));
    json.add("Verid", fromLocal8Bit(verid));
    return SendToService(json.text());
}

bool CServiceCommunication::AddUpdateNotificationDoc(std::string userid, std::string docid, std::string verid)
{
    qCInfo(lcSvclink) << "EXCUTE CServiceCommunication AddUpdateNotificationDoc";
    return SendUpdateNotificationDoc(1005, userid, docid, verid);
}

bool CServiceCommunication::DelUpdateNotificationDoc(std::string userid, std::string docid, std::string verid)
{
    qCInfo(lcSvclink) << "EXCUTE CServiceCommunication DelUpdateNotificationDoc";
    return SendUpdateNotificationDoc(1006, userid, docid, verid);
}

KLS_HRESULT CServiceCommunication::SendDocShareReviewReply(QString dataId)
{
    qCInfo(lcSvclink) << "LocalService: EXCUTE CServiceCommunication SendDocShareReviewReply";
    CRequestText json(QJsonDocument::Compact);
    json.add("DataId", dataId).add("Type", 1008);
    return SendToService(json.text()) ? 1 : 0;
}

KLS_HRESULT CServiceCommunication::SendShareReviewDoc(int type, const QString& userid, const QString& docid,
                                                      int reviewType)
{
    CRequestText json(QJsonDocument::Compact);
    json.add("Docid", docid).add("ReviewType", reviewType).add("Type", type).add("Userid", userid);
    return SendToService(json.text()) ? 1 : 0;
}

KLS_HRESULT CServiceCommunication::AddShareReviewDoc(QString userid, QString docid, int reviewType)
{
    qCInfo(lcSvclink) << "LocalService: EXCUTE CServiceCommunication AddShareReviewDoc";
    return SendShareReviewDoc(1009, userid, docid, reviewType);
}

KLS_HRESULT CServiceCommunication::DelShareReviewDoc(QString userid, QString docid, int reviewType)
{
    qCInfo(lcSvclink) << "LocalService: EXCUTE CServiceCommunication DelShareReviewDoc";
    return SendShareReviewDoc(1010, userid, docid, reviewType);
}

KLS_HRESULT CServiceCommunication::SetConnectedReviewPollTime(unsigned long pollTime)
{
    qCInfo(lcSvclink) << "LocalService: EXCUTE CServiceCommunication SetConnectedReviewPollTime";
    CRequestText json(QJsonDocument::Compact);
    // The service reads a 32-bit number: keep the low 32 bits, as a signed value.
    json.add("PollTime", qint32(quint32(pollTime & 0xFFFFFFFFul))).add("Type", 1011);
    return SendToService(json.text()) ? 1 : 0;
}

bool CServiceCommunication::SetUpdateDRMPermCallback(PFN_KLS_PERM_CALLBACK pfn)
{
    _pfnPermCallback = pfn;
    return true;
}

bool CServiceCommunication::SetDocShareReviewCallbacks(PFN_KLS_SHAREREVIEW_CALLBACK pfn)
{
    _pfnShareReviewCallback = pfn;
    return true;
}

void CServiceCommunication::ParseMsgRecvFromPDFService(QByteArray msg)
{
    // A member named twice is read the last value winning; only a notice whose repeated member
    // replaces an object or array is dropped, as no notice needs one.
    if (CDuplicateMemberGuard::ReplacesContainer(msg))
        return;
    QJsonParseError error;
    const QJsonDocument doc = CDuplicateMemberGuard::Parse(msg, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return;
    const QJsonObject obj = doc.object();
    const QJsonValue type = obj.value(QLatin1String("Type"));
    if (type.isUndefined() || type.isNull())
        return;
    switch (readInt(type)) {
    case 1100:
        RecvDRMaclNotice(obj);
        break;
    case 1103:
        RecvShareReviewNotice(obj);
        break;
    default:
        break;
    }
}

void CServiceCommunication::RecvDRMaclNotice(QJsonObject obj)
{
    const PFN_KLS_PERM_CALLBACK callback = _pfnPermCallback;
    if (!callback)
        return;
    auto* record = new _KLS_RMS_PREMISSION_MSG;
    record->Userid = readString(obj, "Userid");
    record->AclChangeType = readInt(obj, "AclChangeType");
    record->Docid = readString(obj, "Docid");
    record->DataId = readString(obj, "DataId");
    record->PermURL = readString(obj, "PermURL");
    record->Permission = readInt(obj, "Permission");
    record->Requester = readString(obj, "Requester");
    callback(record);
}

void CServiceCommunication::RecvShareReviewNotice(QJsonObject obj)
{
    const PFN_KLS_SHAREREVIEW_CALLBACK callback = _pfnShareReviewCallback;
    if (!callback)
        return;
    auto* record = new _KLS_DOC_SHAREREVIEW_NOTICE_;
    record->DataId = readString(obj, "DataId");
    record->Docid = readString(obj, "Docid");
    record->Userid = readString(obj, "Userid");
    record->JsonMsg = readString(obj, "JsonMsg");
    callback(record);
}
