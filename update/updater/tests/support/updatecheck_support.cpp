#include "updatecheck_support.h"

#include "testenv.h"
#include "testhttpserver.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QTcpServer>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <cstdlib>

namespace checktest {

quint16 freeLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

UpdateServerProcess::UpdateServerProcess()
{
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
}

UpdateServerProcess::~UpdateServerProcess()
{
    stop();
}

QString UpdateServerProcess::binaryPath()
{
    return QStringLiteral(KVTOOLS_BINARY_DIR "/updateserver/kvupdateserver");
}

bool UpdateServerProcess::start(const QString& root, const QStringList& extraArgs)
{
    if (!QFile::exists(binaryPath())) {
        m_error = "the update server tool is not built: " + binaryPath();
        return false;
    }
    const QString portFile = m_portDir.path() + "/port";
    m_process.start(binaryPath(), QStringList{"--root", root, "--port-file", portFile} + extraArgs);
    if (!m_process.waitForStarted(5000)) {
        m_error = "cannot start " + binaryPath() + ": " + m_process.errorString();
        return false;
    }
    // The wait also ends when the process dies; if it left no port file, the open below fails and
    // its error output becomes the reason.
    const bool up =
        waitUntil([&] { return QFile::exists(portFile) || m_process.state() != QProcess::Running; }, 10000);
    QFile f(portFile);
    if (!up || !f.open(QIODevice::ReadOnly)) {
        m_error =
            "the update server did not come up: " + QString::fromLocal8Bit(m_process.readAllStandardError());
        stop();
        return false;
    }
    // Text that is not a number converts to 0, which counts as a failed start.
    m_port = static_cast<quint16>(f.readAll().trimmed().toUInt());
    return m_port != 0;
}

void UpdateServerProcess::stop()
{
    testfiles::stopProcess(&m_process);
}

QString UpdateServerProcess::endpoint() const
{
    return url("/addons/get_addons.php");
}

QString UpdateServerProcess::url(const QString& path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
}

QString UpdateServerProcess::output()
{
    // The server writes a line per request as it arrives; collect what it wrote so far.
    m_output += m_process.readAllStandardOutput();
    // Goes on until 150 ms pass without new output, so a line still on its way is picked up.
    // m_output keeps the earlier text, so each call returns everything read so far.
    while (m_process.state() == QProcess::Running && m_process.waitForReadyRead(150))
        m_output += m_process.readAllStandardOutput();
    return QString::fromUtf8(m_output);
}

bool writeBytes(const QString& path, const QByteArray& data)
{
    return testfiles::writeFile(path, data);
}

void serveHangingQuery(TestHttpServer* http)
{
    TestHttpResponse hanging = TestHttpResponse::fromBytes(QByteArray(4096, 'x'), "text/xml");
    hanging.fault = TestHttpResponse::Fault::StallAfter;
    hanging.faultAfterBytes = 100;
    http->routePrefix("/addons/", [hanging](const TestHttpRequest&) { return hanging; });
    testenv::useUpdateServer(http->url("/addons/get_addons.php").toString());
}

bool writeManifest(const QString& root, const QJsonObject& manifest)
{
    return writeBytes(root + "/manifest.json", QJsonDocument(manifest).toJson());
}

ModalAction::ModalAction(const char* className, std::function<void(QWidget*)> action, int delayMs)
    : m_className(className), m_action(std::move(action)), m_delayMs(delayMs), m_timer(new QTimer(this))
{
    connect(m_timer, SIGNAL(timeout()), this, SLOT(poll()));
    m_timer->start(20);
}

ModalAction::~ModalAction()
{
    m_timer->stop();
}

void ModalAction::poll()
{
    if (m_done)
        return;
    // Looked up afresh on each tick, so after the delay the action gets the dialog that is active
    // then, not a stored pointer to one that may be gone.
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible() || !modal->inherits(m_className.constData()))
        return;
    if (!m_seen && m_delayMs > 0) {
        // Let the user look at the dialog for a while before acting.
        m_seen = true;
        // The next tick comes after m_delayMs instead of 20 ms, and m_seen keeps this branch from
        // running twice.
        m_timer->start(m_delayMs);
        return;
    }
    // Set before the action, because the action may run an event loop of its own, where a further
    // tick would act a second time.
    m_done = true;
    m_timer->stop();
    m_action(modal);
}

bool waitUntil(const std::function<bool()>& pred, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        // pred() is asked once more, so a result that arrives just as the time runs out still
        // counts.
        if (deadline.hasExpired())
            return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

} // namespace checktest
