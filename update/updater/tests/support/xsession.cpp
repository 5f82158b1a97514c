#include "xsession.h"

#include "testfiles.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QThread>

namespace xtest {

bool available()
{
    return !QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty() &&
           !QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty();
}

XSession::~XSession()
{
    stop();
}

namespace {

// True when some X server (of any user on this machine, whatever its /tmp) listens on the
// abstract socket of display n: clients would reach that one instead of ours.
bool abstractSocketTaken(int n)
{
    QFile sockets(QStringLiteral("/proc/net/unix"));
    if (!sockets.open(QIODevice::ReadOnly))
        return false;
    return sockets.readAll().contains("@/tmp/.X11-unix/X" + QByteArray::number(n) + "\n");
}

} // namespace

bool XSession::startOnce(int number)
{
    // A screen width of our own, so that a client reaching another server shows at once.
    // -noreset: an X server resets when its last client leaves (an updater killed between two
    // runs), and a client connecting during the reset is refused.
    const int width = 1024 + number % 97;
    m_process.start(QStringLiteral("Xvfb"),
                    {QStringLiteral(":%1").arg(number), QStringLiteral("-displayfd"), QStringLiteral("1"),
                     QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("%1x768x24").arg(width),
                     QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset")});
    if (!m_process.waitForStarted(5000))
        return false;
    QByteArray out;
    QDeadlineTimer deadline(10000);
    while (!out.contains('\n') && !deadline.hasExpired() && m_process.waitForReadyRead(200))
        out += m_process.readAllStandardOutput();
    if (out.trimmed().toInt() != number || m_process.state() != QProcess::Running)
        return false;
    m_display = QStringLiteral(":%1").arg(number);
    return xdotool({QStringLiteral("getdisplaygeometry")}).trimmed() == QStringLiteral("%1 768").arg(width);
}

bool XSession::start()
{
    // Display numbers are shared by everyone on the machine (abstract sockets), while lock
    // files live in each one's own /tmp: -displayfd alone can hand out a number whose clients
    // end up on someone else's server. A free number of our choosing, checked, is ours.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int number = 1000 + int(QRandomGenerator::global()->bounded(20000));
        if (abstractSocketTaken(number) || QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(number)))
            continue;
        if (startOnce(number))
            return true;
        stop();
    }
    return false;
}

void XSession::stop()
{
    m_display.clear();
    testfiles::stopProcess(&m_process);
}

QProcessEnvironment XSession::environmentFor(QProcessEnvironment env) const
{
    env.insert(QStringLiteral("DISPLAY"), m_display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Widgets only: no GL driver is loaded into the program.
    env.insert(QStringLiteral("QT_XCB_GL_INTEGRATION"), QStringLiteral("none"));
    return env;
}

QString XSession::xdotool(const QStringList& args) const
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("xdotool"), args);
    if (!p.waitForFinished(10000))
        return QString();
    return QString::fromUtf8(p.readAllStandardOutput());
}

QVector<Window> XSession::windows(const QString& title) const
{
    QVector<Window> out;
    const QStringList ids = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                     QStringLiteral("--name"), QLatin1Char('^') + title + QLatin1Char('$')})
                                .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& id : ids) {
        Window w;
        w.id = id.trimmed();
        const QStringList lines =
            xdotool({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), w.id})
                .split(QLatin1Char('\n'));
        for (const QString& line : lines) {
            if (line.startsWith(QLatin1String("WIDTH=")))
                w.width = line.mid(6).toInt();
            else if (line.startsWith(QLatin1String("HEIGHT=")))
                w.height = line.mid(7).toInt();
        }
        out.append(w);
    }
    return out;
}

Window XSession::waitForWindow(const QProcess& program, const QString& title, int width, int height,
                               int timeoutMs, bool spin) const
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired() && program.state() == QProcess::Running) {
        for (const Window& w : windows(title))
            if (w.width == width && w.height == height)
                return w;
        if (spin)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
        else
            QThread::msleep(100);
    }
    return Window();
}

void XSession::press(const Window& window, const char* key) const
{
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window.id, QStringLiteral("key"),
             QString::fromLatin1(key)});
}

} // namespace xtest
