/*
 * Answers each local connection with a fixed marker and closes it, handling one client at a time
 * inside the newConnection slot.
 */
#include "updatelistener.h"

#include <QDebug>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

UpdateListener::UpdateListener(QObject* parent, quint16 port)
    : QObject(parent), m_server(new QTcpServer(this)), m_port(port)
{
    connect(m_server, SIGNAL(newConnection()), this, SLOT(newLocalConnection()));
}

UpdateListener::~UpdateListener()
{
    delete m_server;
    m_server = nullptr;
}

bool UpdateListener::isListening() const
{
    return m_server && m_server->isListening();
}

void UpdateListener::startListener()
{
    m_server->listen(QHostAddress::LocalHost, m_port);
}

void UpdateListener::newLocalConnection()
{
    qDebug() << "UpdateListener newLocalConnection()";
    m_socket = m_server->nextPendingConnection();
    if (!m_socket)
        return;
    // The length 13 covers the text without its terminating zero.
    m_socket->write("UpdaterRuning", 13);
    // Abort discards unsent data, so the write is flushed first; this can block the thread for up
    // to 60 seconds.
    m_socket->waitForBytesWritten(60000);
    m_socket->abort();
    delete m_socket;
    m_socket = nullptr;
}
