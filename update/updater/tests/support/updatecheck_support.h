#pragma once
// Helpers for the update check's tests: the local update server tool as a child process,
// a temporary directory of the test's own, and a user who acts on modal dialogs.
#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <functional>

#include "testfiles.h"

class TestHttpServer;

class QTimer;
class QWidget;

namespace checktest {

// A port on 127.0.0.1 that nothing listened on a moment ago.
quint16 freeLoopbackPort();

using testfiles::ScopedTempDir;

// The update server tool (tools/updateserver) serving a directory of the test.
class UpdateServerProcess
{
public:
    UpdateServerProcess();
    ~UpdateServerProcess();
    UpdateServerProcess(const UpdateServerProcess&) = delete;
    UpdateServerProcess& operator=(const UpdateServerProcess&) = delete;

    // Starts the server on a free port; false (with the reason in error()) when it does not
    // come up within a few seconds.
    bool start(const QString& root, const QStringList& extraArgs = QStringList());
    void stop();

    quint16 port() const { return m_port; }
    // The endpoint to configure in the updater's settings.
    QString endpoint() const;
    // "http://127.0.0.1:<port>" + path.
    QString url(const QString& path) const;
    // What the server printed so far: the start line and one line per request.
    QString output();
    QString error() const { return m_error; }

    static QString binaryPath();

private:
    QProcess m_process;
    QTemporaryDir m_portDir;
    quint16 m_port = 0;
    QString m_error;
    QByteArray m_output;
};

// Answers every update query with some bytes of a reply, then keeps the connection open and
// silent, so that only a time-out or the user ends the check; the updater's settings point at it.
void serveHangingQuery(TestHttpServer* http);

// Writes root/manifest.json.
bool writeManifest(const QString& root, const QJsonObject& manifest);
bool writeBytes(const QString& path, const QByteArray& data);

// Acts once on the first active modal widget that inherits className, as soon as one is
// shown (polled on the event loop, so it works inside exec()).
class ModalAction : public QObject
{
    Q_OBJECT
public:
    ModalAction(const char* className, std::function<void(QWidget*)> action, int delayMs = 0);
    ~ModalAction() override;

    bool done() const { return m_done; }

private slots:
    void poll();

private:
    QByteArray m_className;
    std::function<void(QWidget*)> m_action;
    int m_delayMs;
    QTimer* m_timer = nullptr;
    bool m_done = false;
    bool m_seen = false;
};

// Runs the event loop until pred() holds or timeoutMs passes; returns pred().
bool waitUntil(const std::function<bool()>& pred, int timeoutMs);

} // namespace checktest
