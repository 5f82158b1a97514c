#include "xsession.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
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
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(3000)) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

bool XSession::start()
{
    m_process.start(QStringLiteral("Xvfb"),
                    {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                     QStringLiteral("0"), QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                     QStringLiteral("tcp")});
    if (!m_process.waitForStarted(5000))
        return false;
    QByteArray out;
    QDeadlineTimer deadline(10000);
    while (!out.contains('\n') && !deadline.hasExpired() && m_process.waitForReadyRead(200))
        out += m_process.readAllStandardOutput();
    bool ok = false;
    const int number = out.trimmed().toInt(&ok);
    if (!ok)
        return false;
    m_display = QStringLiteral(":%1").arg(number);
    return true;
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
