/*
 * Routes Qt's log through one process-wide handler into a list that all LogCapture objects share.
 * The first capture empties the list and installs the handler, and the last one to go restores the
 * earlier handler. An inner capture therefore also sees messages from before it began, and its
 * clear() empties the outer one's list too.
 */
#include "logcapture.h"

#include <QMutex>
#include <QtGlobal>

namespace {
QMutex g_mutex;
QStringList g_messages;
QtMessageHandler g_previous = nullptr;
int g_captures = 0;

void collect(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    QtMessageHandler previous = nullptr;
    {
        QMutexLocker lock(&g_mutex);
        if (g_captures > 0)
            g_messages.append(message);
        previous = g_previous;
    }
    // Called after the lock is released: g_mutex is not recursive, so an earlier handler that read
    // a capture would otherwise block.
    if (previous)
        previous(type, context, message);
}
} // namespace

LogCapture::LogCapture()
{
    QMutexLocker lock(&g_mutex);
    if (g_captures++ == 0) {
        g_messages.clear();
        g_previous = qInstallMessageHandler(collect);
    }
}

LogCapture::~LogCapture()
{
    QMutexLocker lock(&g_mutex);
    if (--g_captures == 0) {
        qInstallMessageHandler(g_previous);
        g_messages.clear();
    }
}

QStringList LogCapture::messages() const
{
    QMutexLocker lock(&g_mutex);
    return g_messages;
}

QString LogCapture::all() const
{
    return messages().join(QLatin1Char('\n'));
}

bool LogCapture::contains(const QString& text) const
{
    return all().contains(text);
}

int LogCapture::count(const QString& line) const
{
    return messages().count(line);
}

void LogCapture::clear()
{
    QMutexLocker lock(&g_mutex);
    g_messages.clear();
}
