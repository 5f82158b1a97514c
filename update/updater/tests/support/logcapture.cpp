/*
 * Puts a collecting handler in front of Qt's current one, so messages are both stored and passed
 * on. The list is file-level state guarded by a mutex, as any thread may log; one capture must end
 * before the next begins.
 */
#include "logcapture.h"

#include <QMutex>
#include <QtGlobal>

namespace {
QMutex g_mutex;
QStringList g_messages;
QtMessageHandler g_previous = nullptr;
bool g_active = false;

void collect(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    {
        QMutexLocker lock(&g_mutex);
        if (g_active)
            g_messages.append(message);
    }
    // Forwarded after the lock is released, so a slow handler does not hold up threads that log or
    // read the list.
    if (g_previous)
        g_previous(type, context, message);
}
} // namespace

LogCapture::LogCapture()
{
    QMutexLocker lock(&g_mutex);
    g_messages.clear();
    g_active = true;
    g_previous = qInstallMessageHandler(collect);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(g_previous);
    QMutexLocker lock(&g_mutex);
    // A thread already inside collect() may get the lock after the handler is restored; the
    // cleared flag makes it drop its message.
    g_active = false;
    g_messages.clear();
}

QStringList LogCapture::messages() const
{
    QMutexLocker lock(&g_mutex);
    return g_messages;
}

bool LogCapture::contains(const QString& text) const
{
    const QStringList all = messages();
    for (const QString& m : all) {
        if (m.contains(text))
            return true;
    }
    return false;
}

void LogCapture::clear()
{
    QMutexLocker lock(&g_mutex);
    g_messages.clear();
}
