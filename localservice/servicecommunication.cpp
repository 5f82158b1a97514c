#include "servicecommunication.h"

#include "serviceswitch.h"

#include <QAbstractEventDispatcher>
#include <QDebug>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMetaEnum>
#include <QSet>
#include <QUdpSocket>
#include <QVector>

#include <climits>
#include <cmath>
#include <cstring>

namespace {

const quint16 kLocalPort = 55555;
const char kFrameHead[] = "###";
const char kEndMarker[] = "@@@@@@@@@@@@@@@@@@\r\n";
const int kPieceLength = 24;
const int kDatagramLength = 128;
const QChar kFill = QLatin1Char('+');

QString fromLocal8Bit(const std::string& text)
{
    return QString::fromLocal8Bit(text.data(), int(text.size()));
}

QString toText(const QJsonObject& obj, QJsonDocument::JsonFormat format)
{
    return QString::fromUtf8(QJsonDocument(obj).toJson(format));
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

// Reads the JSON string starting after its opening quote at text[*pos]; leaves *pos after the closing
// quote. Returns false when the string does not end.
bool readJsonString(const QByteArray& text, int* pos, QString* out)
{
    QByteArray raw;
    out->clear();
    int i = *pos;
    while (i < text.size()) {
        const char c = text.at(i++);
        if (c == '"') {
            *out += QString::fromUtf8(raw);
            *pos = i;
            return true;
        }
        if (c != '\\') {
            raw += c;
            continue;
        }
        if (i >= text.size())
            return false;
        const char e = text.at(i++);
        if (e == 'u') {
            bool ok = false;
            const ushort unit = text.mid(i, 4).toUShort(&ok, 16);
            if (!ok || i + 4 > text.size())
                return false;
            *out += QString::fromUtf8(raw);
            raw.clear();
            *out += QChar(unit);
            i += 4;
        } else {
            static const char kFrom[] = "bfnrt", kTo[] = "\b\f\n\r\t";
            const char* named = strchr(kFrom, e);
            raw += named && e ? kTo[named - kFrom] : e;
        }
    }
    return false;
}

// True when some object in the text names a member twice. Qt's JSON parser loses the memory of a
// replaced object or array value, so such a datagram would leak on every arrival; no notice needs
// a member twice.
bool hasDuplicateKeys(const QByteArray& text)
{
    struct Level
    {
        bool object;
        bool expectKey;
        QSet<QString> keys;
    };
    QVector<Level> levels;
    int pos = 0;
    QString str;
    while (pos < text.size()) {
        const char c = text.at(pos++);
        switch (c) {
        case '"':
            if (!readJsonString(text, &pos, &str))
                return false;
            if (!levels.isEmpty() && levels.last().object && levels.last().expectKey) {
                if (levels.last().keys.contains(str))
                    return true;
                levels.last().keys.insert(str);
                levels.last().expectKey = false;
            }
            break;
        case '{':
            levels.append({true, true, {}});
            break;
        case '[':
            levels.append({false, false, {}});
            break;
        case '}':
        case ']':
            if (levels.isEmpty())
                return false;
            levels.removeLast();
            break;
        case ',':
            if (!levels.isEmpty() && levels.last().object)
                levels.last().expectKey = true;
            break;
        default:
            break;
        }
    }
    return false;
}

} // namespace

CSocketClient::CSocketClient(QObject* parent) : QObject(parent)
{
    connect(this, SIGNAL(sendSocket(QString)), this, SLOT(slotSend(QString)));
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
        qDebug() << "localservice socket created before the Qt application, made again on connect";
    _pSocket = new QUdpSocket;
    // Without the port no notice can arrive; say so once, and keep sending (sending needs no bind).
    if (!_pSocket->bind(QHostAddress::LocalHost, kLocalPort))
        qDebug() << "localservice cannot bind 127.0.0.1:55555, notices will not arrive:"
                 << _pSocket->errorString();
    connect(_pSocket, SIGNAL(error(QAbstractSocket::SocketError)), this,
            SLOT(displayError(QAbstractSocket::SocketError)));
    connect(_pSocket, SIGNAL(readyRead()), this, SLOT(Slot_RecvMsgFromPDFService()));
}

bool CSocketClient::ConnectTo(QString port)
{
    _port = port;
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
    int pos = 0;
    while (pos < total) {
        int length = qMin(kPieceLength, total - pos);
        // A surrogate pair stays in one piece: split, both halves would arrive as replacement
        // characters. 25 units still fit the 128 bytes.
        if (total - pos > kPieceLength && framed.at(pos + kPieceLength - 1).isHighSurrogate() &&
            framed.at(pos + kPieceLength).isLowSurrogate())
            length = kPieceLength + 1;
        QString piece = framed.mid(pos, length);
        piece.append(QString(kDatagramLength - length, kFill));
        emit sendSocket(piece);
        pos += length;
    }
}

void CSocketClient::slotSend(QString msg)
{
    if (!_pSocket)
        return;
    static const QHostAddress destination(QStringLiteral("127.0.0.1"));
    const QByteArray datagram = msg.toUtf8().left(kDatagramLength);
    _pSocket->writeDatagram(datagram, destination, _port.toUShort());
}

void CSocketClient::displayError(QAbstractSocket::SocketError error)
{
    qDebug() << "displayerror:" << QMetaEnum::fromType<QAbstractSocket::SocketError>().valueToKey(error);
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

        qDebug() << "";
        qDebug() << "localservice recv msg from pdfservice:" << datagram << "error"
                 << _pSocket->errorString();
        qDebug() << "";

        // Only the service may speak: a loopback sender and, once a port is chosen, that port.
        // Any local process could otherwise feed the host forged permission notices.
        const bool fromLoopback = sender.isLoopback();
        const bool fromService = _port.isEmpty() || senderPort == _port.toUShort();
        if (!fromLoopback || !fromService) {
            qDebug() << "localservice dropped msg from unexpected sender" << sender.toString() << senderPort;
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

CServiceCommunication::CServiceCommunication() : _pSwitch(CServiceSwitch::GetInstance())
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
    qDebug() << "EXCUTE CServiceCommunication ConnectService";
    _pSwitch = CServiceSwitch::GetInstance();
    _pSwitch->SetPort(mode);
    _port = _pSwitch->GetPort();
    if (!_client.ConnectTo(_port)) {
        qDebug() << "CreateSocket ERROR";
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
    qDebug() << "";
    qDebug() << "LocalService: SendToService:" << message;
    qDebug() << "";
    if (message.isEmpty())
        return false;
    _client.sendMessage(message);
    return true;
}

bool CServiceCommunication::LoginUserid(std::string userid, bool isOstrel, std::string appPath)
{
    QJsonObject obj;
    obj.insert(QStringLiteral("AppPath"), fromLocal8Bit(appPath));
    obj.insert(QStringLiteral("IsOstrel"), isOstrel);
    obj.insert(QStringLiteral("Type"), 1);
    obj.insert(QStringLiteral("Userid"), fromLocal8Bit(userid));
    return SendToService(toText(obj, QJsonDocument::Indented));
}

bool CServiceCommunication::LogoutUserid(std::string userid, bool isOstrel)
{
    qDebug() << "EXCUTE CServiceCommunication::LogoutUserid";
    QJsonObject obj;
    obj.insert(QStringLiteral("IsOstrel"), isOstrel);
    obj.insert(QStringLiteral("Type"), 2);
    obj.insert(QStringLiteral("Userid"), fromLocal8Bit(userid));
    return SendToService(toText(obj, QJsonDocument::Indented));
}

KLS_HRESULT CServiceCommunication::SendStorageData(std::string data)
{
    qDebug() << "EXCUTE CServiceCommunication SendStorageData";
    const QByteArray local = fromLocal8Bit(data).toLocal8Bit();
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(local, &error);
    if (error.error != QJsonParseError::NoError || !(doc.isObject() || doc.isArray()))
        return -2;
    QJsonObject obj;
    obj.insert(QStringLiteral("Data"), QString::fromUtf8(doc.toJson(QJsonDocument::Compact)));
    obj.insert(QStringLiteral("Type"), 1002);
    return SendToService(toText(obj, QJsonDocument::Compact)) ? 0 : -2;
}

bool CServiceCommunication::SendACLReply(int aclChangeType, QString docid, QString dataId)
{
    qDebug() << "LocalService: SendACLReply to PDFService changetype:" << aclChangeType << "DocId:" << docid;
    QJsonObject obj;
    obj.insert(QStringLiteral("AclChangeType"), aclChangeType);
    obj.insert(QStringLiteral("DataId"), dataId);
    obj.insert(QStringLiteral("Docid"), docid);
    obj.insert(QStringLiteral("Type"), 1003);
    return SendToService(toText(obj, QJsonDocument::Compact));
}

bool CServiceCommunication::SendUpdateNotificationDoc(int type, const std::string& userid,
                                                      const std::string& docid, const std::string& verid)
{
    QJsonObject obj;
    obj.insert(QStringLiteral("Docid"), fromLocal8Bit(docid));
    obj.insert(QStringLiteral("Type"), type);
    obj.insert(QStringLiteral("Userid"), fromLocal8Bit(userid));
    obj.insert(QStringLiteral("Verid"), fromLocal8Bit(verid));
    return SendToService(toText(obj, QJsonDocument::Indented));
}

bool CServiceCommunication::AddUpdateNotificationDoc(std::string userid, std::string docid, std::string verid)
{
    qDebug() << "EXCUTE CServiceCommunication AddUpdateNotificationDoc";
    return SendUpdateNotificationDoc(1005, userid, docid, verid);
}

bool CServiceCommunication::DelUpdateNotificationDoc(std::string userid, std::string docid, std::string verid)
{
    qDebug() << "EXCUTE CServiceCommunication DelUpdateNotificationDoc";
    return SendUpdateNotificationDoc(1006, userid, docid, verid);
}

KLS_HRESULT CServiceCommunication::SendDocShareReviewReply(QString dataId)
{
    qDebug() << "LocalService: EXCUTE CServiceCommunication SendDocShareReviewReply";
    QJsonObject obj;
    obj.insert(QStringLiteral("DataId"), dataId);
    obj.insert(QStringLiteral("Type"), 1008);
    return SendToService(toText(obj, QJsonDocument::Compact)) ? 1 : 0;
}

KLS_HRESULT CServiceCommunication::SendShareReviewDoc(int type, const QString& userid, const QString& docid,
                                                      int reviewType)
{
    QJsonObject obj;
    obj.insert(QStringLiteral("Docid"), docid);
    obj.insert(QStringLiteral("ReviewType"), reviewType);
    obj.insert(QStringLiteral("Type"), type);
    obj.insert(QStringLiteral("Userid"), userid);
    return SendToService(toText(obj, QJsonDocument::Compact)) ? 1 : 0;
}

KLS_HRESULT CServiceCommunication::AddShareReviewDoc(QString userid, QString docid, int reviewType)
{
    qDebug() << "LocalService: EXCUTE CServiceCommunication AddShareReviewDoc";
    return SendShareReviewDoc(1009, userid, docid, reviewType);
}

KLS_HRESULT CServiceCommunication::DelShareReviewDoc(QString userid, QString docid, int reviewType)
{
    qDebug() << "LocalService: EXCUTE CServiceCommunication DelShareReviewDoc";
    return SendShareReviewDoc(1010, userid, docid, reviewType);
}

KLS_HRESULT CServiceCommunication::SetConnectedReviewPollTime(unsigned long pollTime)
{
    qDebug() << "LocalService: EXCUTE CServiceCommunication SetConnectedReviewPollTime";
    QJsonObject obj;
    // The service reads a 32-bit number: keep the low 32 bits, as a signed value.
    obj.insert(QStringLiteral("PollTime"), qint32(quint32(pollTime & 0xFFFFFFFFul)));
    obj.insert(QStringLiteral("Type"), 1011);
    return SendToService(toText(obj, QJsonDocument::Compact)) ? 1 : 0;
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
    if (hasDuplicateKeys(msg))
        return;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(msg, &error);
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
