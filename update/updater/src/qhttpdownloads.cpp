#include "qhttpdownloads.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkRequest>
#include <QPointer>
#include <QProgressBar>
#include <QRegularExpression>
#include <QTimer>
#include <QTimerEvent>

#include <sys/stat.h>

#include <climits>
#include <cmath>

namespace {

constexpr int kWatchdogBaseMs = 10000;
double g_timeScale = 1.0;
// Replies are copied to disk in pieces of this size, so memory stays flat on large packages.
constexpr qint64 kReadChunk = 256 * 1024;
// How much the network thread may hold for us before it pauses the connection.
constexpr qint64 kReplyBuffer = 4 * 1024 * 1024;
// A server that keeps answering a range request with pieces shorter than asked is asked
// again at most this many times per start before the transfer fails.
constexpr int kMaxContinuations = 3;

// The user's proxy settings (http_proxy, https_proxy, no_proxy) for every request.
class SystemProxyFactory : public QNetworkProxyFactory
{
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override
    {
        return QNetworkProxyFactory::systemProxyForQuery(query);
    }
};

struct ContentRange
{
    qint64 first = -1;
    qint64 total = -1; // -1 for "*"
};

// "bytes first-last/total" (total may be "*"); false when the header is not of that form.
bool parseContentRange(const QByteArray& value, ContentRange* range)
{
    static const QRegularExpression re(QStringLiteral("^\\s*bytes\\s+(\\d+)-(\\d+)/(\\d+|\\*)\\s*$"));
    const QRegularExpressionMatch m = re.match(QString::fromLatin1(value));
    if (!m.hasMatch())
        return false;
    bool ok = false;
    range->first = m.captured(1).toLongLong(&ok);
    if (!ok)
        return false;
    range->total = m.captured(3) == QLatin1String("*") ? -1 : m.captured(3).toLongLong(&ok);
    return ok;
}

QString megabytes(double bytes)
{
    return QString::number(bytes / 1024 / 1024, 'f', 2);
}

// Whole seconds left at the given rate. Nothing received yet, or no time elapsed, gives no
// rate to divide by, so the figure is "--" rather than a made-up number.
QString secondsLeft(double received, double total, double seconds, double rate)
{
    if (received >= total)
        return QStringLiteral("0");
    if (!(seconds > 0 && rate > 0 && std::isfinite(rate)))
        return QStringLiteral("--");
    const double left = (total - received) / rate;
    if (!std::isfinite(left))
        return QStringLiteral("--");
    return QString::number(left >= double(INT_MAX) ? INT_MAX : qMax(0, int(left)));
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

int QHttpDownLoadS::watchdogMs()
{
    return qMax(1, int(kWatchdogBaseMs * g_timeScale));
}

void QHttpDownLoadS::setTimeScaleForTests(double scale)
{
    g_timeScale = scale > 0 ? scale : 1.0;
}

bool QHttpDownLoadS::setUrlAndFilePath(const QUrl& url, const QString& filePath, bool keepFile)
{
    // "https" is accepted beside "http" so that packages need not travel in the clear.
    const QString scheme = url.scheme();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        url.path().isEmpty() || filePath.isEmpty())
        return false;
    m_url = url;
    m_filePath = filePath;
    // A link left at the path is removed as a link (QFile::exists follows it).
    if (!keepFile && (QFileInfo(m_filePath).isSymLink() || QFile::exists(m_filePath)))
        QFile::remove(m_filePath);
    return true;
}

void QHttpDownLoadS::setProgressBar(QProgressBar* progressBar)
{
    m_progressBar = progressBar;
}

void QHttpDownLoadS::setMaximumBytes(qint64 maximum)
{
    m_maximumBytes = qMax<qint64>(0, maximum);
}

void QHttpDownLoadS::setIfRange(const QByteArray& validator)
{
    m_ifRange = validator;
}

void QHttpDownLoadS::setAnnouncedSize(qint64 size)
{
    m_announcedSize = qMax<qint64>(0, size);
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

bool QHttpDownLoadS::openTarget()
{
    if (m_file) {
        if (m_file->isOpen())
            m_file->close();
        delete m_file;
    }
    m_file = new QFile(m_filePath);
    if (!m_file->open(QIODevice::Append))
        return false;
    // What is downloaded is for this user alone, whatever the umask says.
    ::fchmod(m_file->handle(), S_IRUSR | S_IWUSR);
    return true;
}

void QHttpDownLoadS::followFile()
{
    if (!m_file || !m_file->isOpen() || !m_file->flush())
        return;
    // Not covered, the file is hashed whole once it is complete: slower, never wrong.
    if (!m_digest.follow(m_file->handle()))
        qDebug() << "Cannot hash what the file holds:" << m_filePath;
}

bool QHttpDownLoadS::startDownLoads(bool wait)
{
    stopWatchdogs();
    abortEarlierReply();
    resetTransferState();
    if (!openTarget()) {
        qDebug() << "Error:Cannot open file.";
        return false;
    }
    const qint64 offset = fitFileToStartOffset();
    m_started = true;
    m_startReceived = offset;
    m_startTime = QDateTime::currentMSecsSinceEpoch();
    sendRequest(offset);
    // The bytes already there (a continued download) are hashed while the request goes out.
    followFile();
    startWatchdogs();
    if (wait && m_reply)
        waitForReply();
    return true;
}

void QHttpDownLoadS::abortEarlierReply()
{
    if (!m_reply)
        return;
    // An earlier transfer still running would write into the same file.
    m_reply->disconnect(this);
    m_reply->abort();
    releaseReply();
}

void QHttpDownLoadS::resetTransferState()
{
    m_failure = Failure::None;
    m_stopped = false;
    m_replyWhole = false;
    m_httpStatus = 0;
    m_continuations = 0;
}

qint64 QHttpDownLoadS::fitFileToStartOffset()
{
    if (!m_resumeOffset) {
        // Without an offset the reply is the whole file: what an earlier start left is
        // replaced, not followed by a second copy.
        if (m_file->size() > 0)
            m_file->resize(0);
        return 0;
    }
    // The file is opened for appending, so what is appended lands at its end: make the
    // end the offset. A file shorter than the offset can only continue from its end.
    qint64 offset = qMax<qint64>(0, *m_resumeOffset);
    if (m_file->size() > offset)
        m_file->resize(offset);
    else if (m_file->size() < offset)
        offset = m_file->size();
    *m_resumeOffset = offset;
    m_file->seek(offset);
    return offset;
}

void QHttpDownLoadS::startWatchdogs()
{
    m_timerId = startTimer(watchdogMs(), Qt::CoarseTimer);

    // The no-response watchdog is armed before waiting, so that a server that never
    // answers ends the wait too instead of holding the caller forever.
    m_responseTimer = new QTimer(this);
    m_responseTimer->setSingleShot(true);
    connect(m_responseTimer, SIGNAL(timeout()), this, SLOT(slotsHasHttpReponse()));
    m_stallCounter = 0;
    m_responseTimer->start(watchdogMs());
}

void QHttpDownLoadS::waitForReply()
{
    QPointer<QHttpDownLoadS> self(this);
    QEventLoop loop;
    // Ended by us, not by the reply: a short piece may be followed by another request.
    m_waitLoop = &loop;
    loop.exec();
    if (self) // the owner may have deleted us while we waited
        m_waitLoop = nullptr;
}

void QHttpDownLoadS::sendRequest(qint64 offset)
{
    QNetworkRequest request(m_url);
    // The body is taken exactly as sent: a compressed one would be inflated past every bound
    // we set, and a package must arrive byte for byte.
    request.setRawHeader("Accept-Encoding", "identity");
    if (m_resumeOffset || offset > 0)
        request.setRawHeader("Range", "bytes=" + QByteArray::number(offset) + "-");
    // Only the rest of the same file may be appended: a server whose file changed answers
    // with the whole new one.
    if (offset > 0 && !m_ifRange.isEmpty())
        request.setRawHeader("If-Range", m_ifRange);

    m_hops = {m_url};
    m_replyBase = offset;
    m_replyPartial = false;
    m_rangeTotal = -1;
    m_replyState = ReplyState::Unchecked;
    // Qt follows redirects to http and https only, never from https to http, and ends the
    // sixth hop; checkRedirect logs each hop and ends a loop at once.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(kMaxRedirects);
    m_reply = m_manager->get(request);
    m_reply->setReadBufferSize(kReplyBuffer);
    connect(m_reply, &QNetworkReply::redirected, this, &QHttpDownLoadS::checkRedirect);

    connect(m_reply, SIGNAL(readyRead()), this, SLOT(readyRead()));
    connect(m_reply, SIGNAL(downloadProgress(qint64, qint64)), this, SLOT(downloadProgress(qint64, qint64)));
    connect(m_reply, SIGNAL(error(QNetworkReply::NetworkError)), this,
            SLOT(slotError(QNetworkReply::NetworkError)));
    connect(m_reply, SIGNAL(finished()), this, SLOT(replyFinished()));
}

void QHttpDownLoadS::stopDownLoads()
{
    if (!m_manager || !m_reply)
        return;
    // Stopped on purpose (the owner may already have told the user): the reply still ends
    // through the completion step, which keeps the file and the offset, but nothing of this
    // transfer completes or reports afterwards.
    m_stopped = true;
    stopWatchdogs();
    m_reply->abort();
}

bool QHttpDownLoadS::judgeStatus(int status)
{
    if (status == 206) {
        ContentRange range;
        if (!parseContentRange(m_reply->rawHeader("Content-Range"), &range)) {
            qDebug() << "Partial reply without a usable Content-Range:"
                     << m_reply->rawHeader("Content-Range");
            return false;
        }
        if (range.first != m_replyBase && range.first != 0) {
            qDebug() << "Partial reply for other bytes than asked:" << m_reply->rawHeader("Content-Range")
                     << "asked from" << m_replyBase;
            return false;
        }
        // A file smaller than announced can never be completed from this reply.
        if (m_announcedSize > 0 && range.total >= 0 && range.total < m_announcedSize) {
            qDebug() << "Partial reply of a file smaller than announced:"
                     << m_reply->rawHeader("Content-Range") << "announced" << m_announcedSize;
            return false;
        }
        // From the asked offset, or the whole file from its first byte after all.
        m_replyPartial = range.first == m_replyBase;
        m_rangeTotal = range.total;
        return true;
    }
    return status >= 200 && status < 300;
}

bool QHttpDownLoadS::withinBound(qint64 total)
{
    if (m_maximumBytes <= 0 || total <= m_maximumBytes)
        return true;
    qDebug() << "Reply announces" << total << "bytes, more than the" << m_maximumBytes
             << "allowed:" << m_filePath;
    return false;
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
    m_httpStatus = status;

    if (status == 206 && isOtherVersion()) {
        restartFromZero();
        return false;
    }
    if (status == 206 || (status >= 200 && status < 300)) {
        if (!judgeStatus(status)) {
            fail(Failure::Refused);
            return false;
        }
        m_replyState = ReplyState::Accepted;
    } else {
        // Error pages and redirects are not the file: the reply ends as a failed request.
        m_replyState = ReplyState::Ignored;
        return false;
    }

    if (!m_replyPartial && m_replyBase > 0) {
        // The server sent the whole file instead of the rest: appending it would corrupt
        // the partial file, so the file starts over with the reply's first byte.
        qDebug() << "Server ignored the range; downloading" << m_filePath << "from the start";
        if (m_file && m_file->isOpen())
            m_file->resize(0);
        followFile();
        m_replyBase = 0;
    }
    bool lengthKnown = false;
    const qint64 length = m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&lengthKnown);
    const qint64 announced = m_rangeTotal > 0 ? m_rangeTotal : (lengthKnown ? length + m_replyBase : -1);
    if (!withinBound(announced)) {
        fail(Failure::TooLarge);
        return false;
    }
    m_validator = m_reply->rawHeader("ETag");
    if (m_validator.isEmpty())
        m_validator = m_reply->rawHeader("Last-Modified");
    emit replyAccepted(m_filePath);
    return m_replyState == ReplyState::Accepted;
}

bool QHttpDownLoadS::isOtherVersion() const
{
    if (m_replyBase <= 0 || m_ifRange.isEmpty())
        return false;
    // An entity tag is quoted (possibly weak, W/"..."); anything else is a date.
    const bool tag = m_ifRange.startsWith('"') || m_ifRange.startsWith("W/");
    const QByteArray given = m_reply->rawHeader(tag ? "ETag" : "Last-Modified");
    return !given.isEmpty() && given != m_ifRange;
}

void QHttpDownLoadS::restartFromZero()
{
    qDebug() << "Partial reply of another version of the file (" << m_reply->rawHeader("ETag")
             << m_reply->rawHeader("Last-Modified") << "instead of" << m_ifRange
             << "); downloading it from the start:" << m_filePath;
    QNetworkReply* other = m_reply;
    other->disconnect(this);
    m_reply = nullptr;
    // Aborted once control is back: this runs inside one of the reply's own signals.
    QTimer::singleShot(0, other, [other] {
        other->abort();
        other->deleteLater();
    });
    if (m_file && m_file->isOpen())
        m_file->resize(0);
    followFile();
    m_ifRange.clear();
    m_startReceived = 0;
    if (m_resumeOffset)
        *m_resumeOffset = 0;
    sendRequest(0);
}

void QHttpDownLoadS::fail(Failure failure)
{
    if (m_failure != Failure::None)
        return;
    m_failure = failure;
    m_replyState = ReplyState::Refused;
    if (m_file && m_file->isOpen())
        m_file->close();
    stopWatchdogs();
    if (m_waitLoop)
        m_waitLoop->quit();
    if (m_reply) {
        // Aborted once control is back: this may run inside one of the reply's own signals.
        QNetworkReply* reply = m_reply;
        QTimer::singleShot(0, reply, [reply] { reply->abort(); });
    }
    // Reported from the event loop, so the owner never reacts inside our reply handling.
    QMetaObject::invokeMethod(
        this, [this] { emit errorfinish(m_filePath); }, Qt::QueuedConnection);
}

void QHttpDownLoadS::writeAvailable()
{
    if (!m_reply)
        return;
    char buffer[kReadChunk];
    qint64 n = 0;
    // Everything is read even after a failure, so the reply never stops on a full buffer; a
    // reply replaced meanwhile (a restart from byte 0) is not read on.
    QNetworkReply* const reply = m_reply;
    while (m_reply == reply && (n = reply->read(buffer, sizeof buffer)) > 0) {
        if (!acceptReply() || !m_file || !m_file->isOpen())
            continue;
        if (m_maximumBytes > 0 && m_file->size() + n > m_maximumBytes) {
            qDebug() << "Reply longer than the" << m_maximumBytes << "bytes allowed:" << m_filePath;
            fail(Failure::TooLarge);
            continue;
        }
        if (m_file->write(buffer, n) != n) {
            qDebug() << "Error:Cannot write file." << m_file->errorString();
            fail(Failure::WriteFailed);
            continue;
        }
        m_digest.update(buffer, n);
    }
    // On disk as they arrive: a stalled transfer keeps its file open, and whoever looks at
    // the file meanwhile sees everything received.
    if (m_file && m_file->isOpen() && !m_file->flush()) {
        qDebug() << "Error:Cannot write file." << m_file->errorString();
        fail(Failure::WriteFailed);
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
    if (m_stallCounter >= 0)
        ++m_stallCounter;
    m_gotResponse = true;
    if (bytesTotal <= 0)
        return;
    if (m_reply && !acceptReply())
        return;
    countProgress(bytesReceived, bytesTotal);
    const double percent = double(m_receivedBytes) / double(m_totalBytes) * 100.0;
    qDebug() << "Downloading " << m_filePath.mid(m_filePath.lastIndexOf('/') + 1) << ":"
             << QString("%1 of %2 = %3%").arg(m_receivedBytes).arg(m_totalBytes).arg(percent);
    if (m_progressBar)
        m_progressBar->setValue(int(qBound(-1.0, percent, double(INT_MAX))));
    if (m_timeLabel)
        m_timeLabel->setText(timeRemainingText());
}

void QHttpDownLoadS::countProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    // Before any start (a caller feeding a report by hand) the offset is the caller's.
    const qint64 base = m_started ? m_replyBase : (m_resumeOffset ? *m_resumeOffset : 0);
    if (m_totalBytes == 0)
        m_totalBytes = m_rangeTotal > 0 ? m_rangeTotal : bytesTotal + (m_replyPartial ? base : 0);
    m_receivedBytes = bytesReceived + base;
}

QString QHttpDownLoadS::timeRemainingText() const
{
    const double received = double(m_receivedBytes);
    const double total = double(m_totalBytes);
    const double seconds = double(QDateTime::currentMSecsSinceEpoch() - m_startTime) / 1000.0;
    // The rate counts what this start fetched: bytes already on disk from an earlier
    // start came at no cost and would make the estimate too hopeful.
    const double rate = (received - double(m_startReceived)) / seconds;
    // Shown in the download window, so translated with its texts.
    return QCoreApplication::translate("DlgDownload", "Time Remaining: %1 seconds ( %2/%3 MB)")
        .arg(secondsLeft(received, total, seconds, rate), megabytes(received), megabytes(total));
}

void QHttpDownLoadS::checkRedirect(const QUrl& url)
{
    // Qt has refused other schemes, a downgrade to http and a sixth hop before this point.
    const QUrl from = m_hops.isEmpty() ? m_url : m_hops.last();
    if (m_hops.contains(url)) {
        qDebug().nospace() << "Redirect from " << from.toString() << " to " << url.toString()
                           << " refused: it loops";
        fail(Failure::Redirect);
        return;
    }
    qDebug() << "Following the redirect from" << from.toString() << "to" << url.toString();
    m_hops.append(url);
}

void QHttpDownLoadS::slotError(QNetworkReply::NetworkError errorCode)
{
    qDebug() << "error:" << int(errorCode);
    // A redirect Qt refuses (another scheme, https to http, a sixth hop, a Location that does
    // not parse) ends here.
    const int status = m_reply ? m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    if (status >= 300 && status < 400)
        qDebug() << "Redirect" << status << "to" << m_reply->rawHeader("Location")
                 << "not followed:" << m_reply->errorString();
    // What arrived before the error is still the file's content.
    writeAvailable();
    if (m_file && m_file->isOpen())
        m_file->close();
}

bool QHttpDownLoadS::continueShortRange()
{
    if (m_continuations >= kMaxContinuations || !openTarget())
        return false;
    ++m_continuations;
    followFile();
    const qint64 from = m_file->size();
    qDebug() << "Partial reply ended at" << from << "of" << m_totalBytes
             << "; asking for the rest:" << m_filePath;
    sendRequest(from);
    return true;
}

void QHttpDownLoadS::replyFinished()
{
    qDebug() << "replyFinished()";
    m_gotResponse = true;
    QNetworkReply* const finished = m_reply;
    writeAvailable();
    const bool clean = m_reply && m_reply->isFinished() && m_reply->error() == QNetworkReply::NoError;
    if (clean && m_replyState == ReplyState::Unchecked)
        acceptReply(); // an empty body: its status still says whether it is the file
    if (m_reply != finished)
        return; // replaced by a request from byte 0, which goes on
    if (m_file && m_file->isOpen())
        m_file->close();
    const bool accepted = m_replyState == ReplyState::Accepted;
    const bool partial = m_replyPartial;
    // An error status ends the reply before anything of it was judged.
    const QVariant status =
        m_reply ? m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute) : QVariant();
    if (status.isValid())
        m_httpStatus = status.toInt();
    releaseReply();
    if (m_resumeOffset)
        *m_resumeOffset = m_receivedBytes;
    if (m_failure != Failure::None || m_stopped) {
        if (m_waitLoop)
            m_waitLoop->quit();
        return; // already reported, or stopped by the owner
    }
    if (m_receivedBytes == m_totalBytes) {
        if (m_waitLoop)
            m_waitLoop->quit();
        m_replyWhole = clean && accepted;
        m_stallCounter = -1;
        emit oneDownLoadFinish(m_filePath);
        return;
    }
    // A 206 that carried less than the whole rest of the file, but ended cleanly: ask for
    // what is still missing (a bounded number of times).
    if (clean && accepted && partial && m_receivedBytes < m_totalBytes && continueShortRange())
        return;
    if (m_waitLoop)
        m_waitLoop->quit();
    // The transfer broke off short of what it announced.
    fail(clean && partial ? Failure::Refused : Failure::Network);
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
    // The counter holds the progress reports of the current period. A whole period without
    // one, once the server has answered, is a stall, however few reports came before it.
    // (A server that never answered is the response watchdog's.)
    if (m_stallCounter < 0 || !m_gotResponse)
        return;
    if (m_stallCounter > 0) {
        m_stallCounter = 0;
        return;
    }
    qDebug() << "Transfer stalled:" << m_filePath;
    fail(Failure::Stalled);
}
