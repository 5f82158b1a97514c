#pragma once

#include "svclink.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <string>

#include <netinet/in.h>

class QHostAddress;
class QUdpSocket;
class CServiceCommunication;
class CServiceSwitch;

// UDP transport to the local PDF service: requests leave framed and cut into 128-byte datagrams,
// notices arrive one JSON object per datagram on 127.0.0.1:55555.
class CSocketClient : public QObject
{
    Q_OBJECT
public:
    explicit CSocketClient(QObject* parent = nullptr, bool withSocket = true);
    ~CSocketClient() override;

    bool ConnectTo(QString port);
    bool CloseSocket();
    void sendMessage(QString msg);

    // The object whose notice parser receives the incoming datagrams (the owner of this client).
    void SetReceiver(CServiceCommunication* receiver) { _pReceiver = receiver; }
    QString Port() const { return _port; }
    bool HasSocket() const { return _pSocket != nullptr; }

signals:
    void sendSocket(QString msg);

public slots:
    void slotSend(QString msg);
    void displayError(QAbstractSocket::SocketError error);
    void Slot_RecvMsgFromPDFService();

protected:
    void connectNotify(const QMetaMethod& signal) override;
    void disconnectNotify(const QMetaMethod& signal) override;

private:
    void CreateSocket();
    void writePiece(const QChar* units, int length);
    void writeDatagram(const char* data, int size);
    bool acceptsSender(const QHostAddress& sender, quint16 senderPort) const;

    QUdpSocket* _pSocket = nullptr;
    QString _port;
    // The destination in the system's form, kept with _port so a datagram costs one sendto.
    sockaddr_in _destination = {};
    CServiceCommunication* _pReceiver = nullptr;
    // Depth of receive slots on the stack; a socket closed inside one must outlive it.
    int _recvDepth = 0;
    bool _socketWithoutEvents = false;
    // Receivers of sendSocket, slotSend included; counted again on every connect and disconnect.
    int _sendSocketReceivers = 0;
};

// The library's single point of contact with the local PDF service.
class CServiceCommunication
{
public:
    CServiceCommunication();
    // Without a socket: for driving the notice parser directly, where no port may be taken.
    enum WithoutSocketTag
    {
        WithoutSocket
    };
    explicit CServiceCommunication(WithoutSocketTag);
    ~CServiceCommunication();
    CServiceCommunication(const CServiceCommunication&) = delete;
    CServiceCommunication& operator=(const CServiceCommunication&) = delete;

    bool ConnectService(int mode);
    bool DisconnectService();
    int GetLocalServiceStauts();
    bool SendToService(QString message);

    bool LoginUserid(std::string userid, bool isOstrel, std::string appPath);
    bool LogoutUserid(std::string userid, bool isOstrel);
    KLS_HRESULT SendStorageData(std::string data);
    bool SendACLReply(int aclChangeType, QString docid, QString dataId);
    bool AddUpdateNotificationDoc(std::string userid, std::string docid, std::string verid);
    bool DelUpdateNotificationDoc(std::string userid, std::string docid, std::string verid);
    KLS_HRESULT SendDocShareReviewReply(QString dataId);
    KLS_HRESULT AddShareReviewDoc(QString userid, QString docid, int reviewType);
    KLS_HRESULT DelShareReviewDoc(QString userid, QString docid, int reviewType);
    KLS_HRESULT SetConnectedReviewPollTime(unsigned long pollTime);

    bool SetUpdateDRMPermCallback(PFN_KLS_PERM_CALLBACK pfn);
    bool SetDocShareReviewCallbacks(PFN_KLS_SHAREREVIEW_CALLBACK pfn);
    void ParseMsgRecvFromPDFService(QByteArray msg);
    void RecvDRMaclNotice(QJsonObject obj);
    void RecvShareReviewNotice(QJsonObject obj);

    CSocketClient& Client() { return _client; }

private:
    bool SendUpdateNotificationDoc(int type, const std::string& userid, const std::string& docid,
                                   const std::string& verid);
    KLS_HRESULT SendShareReviewDoc(int type, const QString& userid, const QString& docid, int reviewType);

    QString _port;
    CSocketClient _client;
    CServiceSwitch* _pSwitch = nullptr;
    PFN_KLS_PERM_CALLBACK _pfnPermCallback = nullptr;
    PFN_KLS_SHAREREVIEW_CALLBACK _pfnShareReviewCallback = nullptr;
};
