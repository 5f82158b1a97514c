#pragma once
// Lets other programs see that an updater is running: every TCP connection on the loopback
// port is answered with "UpdaterRuning" and dropped.
#include <QObject>

class QTcpServer;
class QTcpSocket;

class UpdateListener : public QObject
{
    Q_OBJECT
public:
    static constexpr quint16 kDefaultPort = 8999;

    // The port is fixed for the program; tests pass a free one.
    explicit UpdateListener(QObject* parent = nullptr, quint16 port = kDefaultPort);
    ~UpdateListener() override;

    // Whether startListener() could bind its port.
    bool isListening() const;

public slots:
    // Listens on 127.0.0.1 only. When the port is taken the run goes on without answering.
    void startListener();
    void newLocalConnection();

public:
    QTcpServer* m_server = nullptr;
    QTcpSocket* m_socket = nullptr;

private:
    quint16 m_port;
};
