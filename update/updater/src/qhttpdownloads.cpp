#include "qhttpdownloads.h"

#include <QDateTime>
#include <QDebug>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkRequest>
#include <QPointer>
#include <QProgressBar>
#include <QRegularExpression>
#include <QTimer>
#include <QTimerEvent>

#include <climits>
#include <cmath>

namespace {

constexpr int kWatchdogMs = 10000;
// Replies are copied to disk in pieces of this size, so memory stays flat on large packages.
constexpr qint64 kReadChunk = 256 * 1024;
// How much the network thread may hold for us before it pauses the connection.
constexpr qint64 kReplyBuffer = 4 * 1024 * 1024;

// The user's proxy settings (http_proxy, https_proxy, no_proxy) for every request.
class SystemProxyFactory : public QNetworkProxyFactory
{
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override
    {
        return QNetworkProxyFactory::systemProxyForQuery(query);
    }
};

// "bytes first-last/total" (total may be "*"); false when the header is not of that form.
bool parseContentRange(const QByteArray& value, qint64* first)
{
    static const QRegularExpression re(QStringLiteral("^\\s*bytes\\s+(\\d+)-(\\d+)/(\\d+|\\*)\\s*$"));
    const QRegularExpressionMatch m = re.match(QString::fromLatin1(value));
    if (!m.hasMatch())
        return false;
    bool ok = false;
    *first = m.captured(1).toLongLong(&ok);
    return ok;
}

} // namespace

QHttpDownLoadS::QHttpDownLoadS(QObject* parent, QProgressBar* progressBar, QLabel* timeLabel,
                               qint64* resumeOffset)
    : QObject(parent), m_progressBar(progressBar), m_timeLabel(timeLabel), m_resumeOffset(resumeOffset)
{
    m_manager = new QNetworkAccessManager(this);
    m_manager->setProxyFactory(new SystemProxyFactory);
}

QHttpDownLoadS::~QHttpDownLoadS()
{
    if (m_waitLoop)
        m_waitLoop->quit();
    if (m_reply)
        m_reply->disconnect(this);
    delete m_manager;
    m_manager = nullptr;
    m_reply = nullptr;
    if (m_file) {
        m_file->close();
        delete m_file;
        m_file = nullptr;
    }
    delete m_responseTimer;
    m_responseTimer = nullptr;
    m_stallCounter = -1;
    if (m_timerId > 0)
        killTimer(m_timerId);
}

bool QHttpDownLoadS::setUrlAndFilePath(const QUrl& url, const QString& filePath)
{
    // "https" is accepted beside "http" so that packages need not travel in the clear.
    const QString scheme = url.scheme();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        url.path().isEmpty() || filePath.isEmpty())
        return false;
    m_url = url;
    m_filePath = filePath;
    if (QFile::exists(m_filePath))
        QFile::remove(m_filePath);
    return true;
}

void QHttpDownLoadS::setProgressBar(QProgressBar* progressBar)
{
    m_progressBar = progressBar;
}

void QHttpDownLoadS::stopWatchdogs()
{
    // A second start on the same object replaces the earlier watchdogs instead of adding
    // a second pair that would report on a transfer that no longer exists.
    if (m_timerId > 0)
        killTimer(m_timerId);
    m_timerId = -1;
    delete m_responseTimer;
    m_responseTimer = nullptr;
    m_stallCounter = -1;
}

void QHttpDownLoadS::releaseReply()
{
    if (!m_reply)
        return;
    // Detached first: a reply released by the watchdog must not report again later.
    m_reply->disconnect(this);
    m_reply->deleteLater();
    m_reply = nullptr;
}

bool QHttpDownLoadS::startDownLoads(bool wait)
{
    stopWatchdogs();
    if (m_reply) {
        // An earlier transfer still running would write into the same file.
        m_reply->disconnect(this);
        m_reply->abort();
        releaseReply();
    }
    if (m_file) {
        if (m_file->isOpen())
            m_file->close();
        delete m_file;
        m_file = nullptr;
    }

    m_file = new QFile(m_filePath);
    if (!m_file->open(QIODevice::Append)) {
        qDebug() << "Error:Cannot open file.";
        return false;
    }

    qint64 offset = 0;
    if (m_resumeOffset) {
        // The file is opened for appending, so what is appended lands at its end: make the
        // end the offset. A file shorter than the offset can only continue from its end.
        offset = qMax<qint64>(0, *m_resumeOffset);
        if (m_file->size() > offset)
            m_file->resize(offset);
        else if (m_file->size() < offset)
            offset = m_file->size();
        *m_resumeOffset = offset;
        m_file->seek(offset);
    } else if (m_file->size() > 0) {
        // Without an offset the reply is the whole file: what an earlier start left is
        // replaced, not followed by a second copy.
        m_file->resize(0);
    }

    QNetworkRequest request(m_url);
    if (m_resumeOffset)
        request.setRawHeader("Range", tr("bytes=%1-").arg(offset).toUtf8());

    m_started = true;
    m_replyBase = offset;
    m_replyPartial = false;
    m_replyState = ReplyState::Unchecked;
    m_reply = m_manager->get(request);
    m_reply->setReadBufferSize(kReplyBuffer);
    m_startTime = QDateTime::currentMSecsSinceEpoch();

    connect(m_reply, SIGNAL(readyRead()), this, SLOT(readyRead()));
    connect(m_reply, SIGNAL(downloadProgress(qint64, qint64)), this, SLOT(downloadProgress(qint64, qint64)));
    connect(m_reply, SIGNAL(error(QNetworkReply::NetworkError)), this,
            SLOT(slotError(QNetworkReply::NetworkError)));
    connect(m_reply, SIGNAL(finished()), this, SLOT(replyFinished()));

    m_timerId = startTimer(kWatchdogMs, Qt::CoarseTimer);

    // The no-response watchdog is armed before waiting, so that a server that never
    // answers ends the wait too instead of holding the caller forever.
    m_responseTimer = new QTimer(this);
    m_responseTimer->setSingleShot(true);
    connect(m_responseTimer, SIGNAL(timeout()), this, SLOT(slotsHasHttpReponse()));
    m_stallCounter = 0;
    m_responseTimer->start(kWatchdogMs);

    if (wait && m_reply) {
        QPointer<QHttpDownLoadS> self(this);
        QEventLoop loop;
        m_waitLoop = &loop;
        connect(m_reply, SIGNAL(finished()), &loop, SLOT(quit()));
        loop.exec();
        if (!self)
            return true; // the owner deleted us while we waited
        m_waitLoop = nullptr;
    }
    return true;
}

void QHttpDownLoadS::stopDownLoads()
{
    if (m_manager && m_reply)
        m_reply->abort();
}

bool QHttpDownLoadS::acceptReply()
{
    if (!m_reply)
        return m_replyState == ReplyState::Accepted || m_replyState == ReplyState::Unchecked;
    if (m_replyState != ReplyState::Unchecked)
        return m_replyState == ReplyState::Accepted;
    const QVariant statusValue = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusValue.isValid())
        return true; // no headers yet: nothing to judge, nothing to write
    const int status = statusValue.toInt();

    if (status == 206) {
        qint64 first = -1;
        if (!parseContentRange(m_reply->rawHeader("Content-Range"), &first)) {
            qDebug() << "Partial reply without a usable Content-Range:"
                     << m_reply->rawHeader("Content-Range");
            m_replyState = ReplyState::Refused;
        } else if (first == m_replyBase) {
            m_replyPartial = true;
            m_replyState = ReplyState::Accepted;
        } else if (first == 0) {
            m_replyState = ReplyState::Accepted; // the whole file after all
        } else {
            qDebug() << "Partial reply for other bytes than asked:" << m_reply->rawHeader("Content-Range")
                     << "asked from" << m_replyBase;
            m_replyState = ReplyState::Refused;
        }
    } else if (status >= 200 && status < 300) {
        m_replyState = ReplyState::Accepted;
    } else {
        // Error pages and redirects are not the file: the reply ends as a failed request.
        m_replyState = ReplyState::Ignored;
    }

    if (m_replyState == ReplyState::Accepted && !m_replyPartial && m_replyBase > 0) {
        // The server sent the whole file instead of the rest: appending it would corrupt
        // the partial file, so the file starts over with the reply's first byte.
        qDebug() << "Server ignored the range; downloading" << m_filePath << "from the start";
        if (m_file && m_file->isOpen())
            m_file->resize(0);
        m_replyBase = 0;
    }
    if (m_replyState == ReplyState::Refused)
        failReply();
    return m_replyState == ReplyState::Accepted;
}

void QHttpDownLoadS::failReply()
{
    // Nothing more of this reply is written, and the file is not reported complete; the
    // stall watchdog reports the failure on its next tick, as for a transfer that broke off.
    m_replyState = ReplyState::Refused;
    if (m_file && m_file->isOpen())
        m_file->close();
    QNetworkReply* reply = m_reply;
    QTimer::singleShot(0, reply, [reply] { reply->abort(); });
}

void QHttpDownLoadS::writeAvailable()
{
    if (!m_reply)
        return;
    const bool keep = acceptReply() && m_file && m_file->isOpen();
    char buffer[kReadChunk];
    qint64 n = 0;
    bool failed = false;
    // Everything is read even after a failed write, so the reply never stops on a full buffer.
    while ((n = m_reply->read(buffer, sizeof buffer)) > 0)
        if (keep && !failed && m_file->write(buffer, n) != n)
            failed = true;
    // On disk as they arrive: a stalled transfer keeps its file open, and whoever looks at
    // the file meanwhile sees everything received.
    if (keep && !failed && !m_file->flush())
        failed = true;
    if (failed) {
        qDebug() << "Error:Cannot write file." << m_file->errorString();
        failReply();
    }
}

void QHttpDownLoadS::readyRead()
{
    qDebug() << "readyRead()";
    m_gotResponse = true;
    writeAvailable();
}

void QHttpDownLoadS::downloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    ++m_stallCounter;
    m_gotResponse = true;
    if (bytesTotal <= 0)
        return;
    if (m_reply && !acceptReply())
        return;

    // Before any start (a caller feeding a report by hand) the offset is the caller's.
    const qint64 base = m_started ? m_replyBase : (m_resumeOffset ? *m_resumeOffset : 0);
    if (m_totalBytes == 0)
        m_totalBytes = bytesTotal + (m_replyPartial ? base : 0);
    m_receivedBytes = bytesReceived + base;

    const double received = double(m_receivedBytes);
    const double total = double(m_totalBytes);
    const double percent = received / total * 100.0;
    qDebug() << "Downloading " << m_filePath.mid(m_filePath.lastIndexOf('/') + 1) << ":"
             << QString("%1 of %2 = %3%").arg(m_receivedBytes).arg(m_totalBytes).arg(percent);

    if (m_progressBar)
        m_progressBar->setValue(int(qBound(-1.0, percent, double(INT_MAX))));

    if (m_timeLabel) {
        const double seconds = double(QDateTime::currentMSecsSinceEpoch() - m_startTime) / 1000.0;
        const double rate = received / seconds;
        const QString receivedMB = QString::number(received / 1024 / 1024, 'f', 2);
        const QString totalMB = QString::number(total / 1024 / 1024, 'f', 2);
        // Nothing received yet, or no time elapsed: there is no rate to divide by, so the
        // figure shows "--" rather than a made-up number.
        QString remaining = QStringLiteral("--");
        if (received >= total) {
            remaining = QStringLiteral("0");
        } else if (seconds > 0 && rate > 0 && std::isfinite(rate)) {
            const double left = (total - received) / rate;
            if (std::isfinite(left))
                remaining = QString::number(left >= double(INT_MAX) ? INT_MAX : qMax(0, int(left)));
        }
        m_timeLabel->setText(
            QString("Time Remaining: %1 seconds ( %2/%3 MB)").arg(remaining, receivedMB, totalMB));
    }
}

void QHttpDownLoadS::slotError(QNetworkReply::NetworkError errorCode)
{
    qDebug() << "error:" << int(errorCode);
    // What arrived before the error is still the file's content.
    writeAvailable();
    if (m_file && m_file->isOpen())
        m_file->close();
}

void QHttpDownLoadS::replyFinished()
{
    qDebug() << "replyFinished()";
    m_gotResponse = true;
    writeAvailable();
    if (m_file && m_file->isOpen())
        m_file->close();
    const bool refused = m_replyState == ReplyState::Refused;
    releaseReply();
    if (m_resumeOffset)
        *m_resumeOffset = m_receivedBytes;
    if (m_waitLoop)
        m_waitLoop->quit();
    if (refused) {
        m_stallCounter = 1; // reported as a failed transfer on the next tick
        return;
    }
    if (m_receivedBytes == m_totalBytes) {
        m_stallCounter = -1;
        emit oneDownLoadFinish(m_filePath);
    }
}

void QHttpDownLoadS::slotsHasHttpReponse()
{
    qDebug() << "slotsHasHttpReponse:" << m_gotResponse;
    if (!m_gotResponse) {
        if (m_progressBar)
            m_progressBar->setValue(100);
        replyFinished();
    }
    if (m_responseTimer)
        m_responseTimer->stop();
}

void QHttpDownLoadS::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_timerId) {
        QObject::timerEvent(event);
        return;
    }
    if (m_stallCounter < 0)
        return;
    if (m_stallCounter > 3) {
        m_stallCounter = 1;
        return;
    }
    --m_stallCounter;
    if (m_stallCounter == 0)
        emit errorfinish(m_filePath);
}
