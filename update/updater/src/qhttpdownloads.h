#pragma once
// HTTP(S) GET of one URL into one file, with optional progress bar, time-remaining label and
// resume offset, watched by a no-response and a stall watchdog. A transfer that cannot give
// the whole file (broken off, stalled, longer than its bound, not writable) is reported once
// through errorfinish, and failure() tells which it was.
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QUrl>

#include "streamdigest.h"

class QEventLoop;
class QFile;
class QLabel;
class QNetworkAccessManager;
class QProgressBar;
class QTimer;
class QTimerEvent;

class QHttpDownLoadS : public QObject
{
    Q_OBJECT
public:
    // Each pointer may be null. When resumeOffset is set, its value is where the download
    // starts, and the received byte count is written back into it at the end of every reply.
    explicit QHttpDownLoadS(QObject* parent = nullptr, QProgressBar* progressBar = nullptr,
                            QLabel* timeLabel = nullptr, qint64* resumeOffset = nullptr);
    ~QHttpDownLoadS() override;

    // What ended a transfer without the whole file.
    enum class Failure
    {
        None,
        Network,     // the connection broke off or ended short of the announced length
        Stalled,     // no data for a whole watchdog period
        Refused,     // a partial reply for other bytes than asked, or too many short pieces
        TooLarge,    // the body (or its announced length) goes beyond the bound
        WriteFailed, // the file could not be written (disk full, file too large, no permission)
        Redirect     // a redirect that is not followed (see checkRedirect)
    };

    // Redirects (301, 302, 303, 307, 308) are followed up to this many hops per start, to
    // "http" or "https" only, never from "https" to "http" and never in a loop. The request's
    // headers (Range, If-Range) go to every hop; the watchdogs and bounds count across them.
    static constexpr int kMaxRedirects = 5;

    // Accepts a valid "http" or "https" URL with a non-empty path and a non-empty file path;
    // an existing file at filePath is deleted unless keepFile is set (a partial file that is
    // to be continued). Returns false and changes nothing otherwise.
    bool setUrlAndFilePath(const QUrl& url, const QString& filePath, bool keepFile = false);
    // The most bytes the file may hold (0: no bound). A reply announcing or sending more ends
    // as TooLarge before anything beyond the bound is written.
    void setMaximumBytes(qint64 maximum);
    // A validator (an ETag or a Last-Modified date) sent as "If-Range" with the range request,
    // so that a server whose file changed answers with the whole new file.
    void setIfRange(const QByteArray& validator);
    // The whole file's size as announced (0: unknown). A partial reply for a smaller file is
    // refused at its headers.
    void setAnnouncedSize(qint64 size);
    // The accepted reply's validator: its ETag, else its Last-Modified; empty when it had none.
    QByteArray validator() const { return m_validator; }
    Failure failure() const { return m_failure; }
    // The last reply finished without error with a success status and the whole file.
    bool replyWhole() const { return m_replyWhole; }
    // The SHA-512 of the file as written so far (bytes already there when a start continued
    // a file are hashed at the start); finish it over the file to get the whole file's digest.
    const CStreamDigest& digest() const { return m_digest; }
    // The HTTP status of the last reply; 0 when none came (no connection, no answer).
    int httpStatus() const { return m_httpStatus; }
    void setProgressBar(QProgressBar* progressBar);
    // Sends the request. False only when the target file cannot be opened. With wait set,
    // returns after the reply has finished (a nested event loop runs meanwhile).
    bool startDownLoads(bool wait = false);
    // Aborts the transfer; nothing of it is written or reported afterwards.
    void stopDownLoads();

    // The watchdog period, 10 s times the test time scale.
    static int watchdogMs();
    // Tests shorten the watchdogs with a scale below 1; the program always runs at 1.
    static void setTimeScaleForTests(double scale);

signals:
    // The reply finished and the received count equals the expected total.
    void oneDownLoadFinish(QString filePath);
    // The transfer failed (see failure()); emitted at most once per start.
    void errorfinish(QString filePath);
    // A reply was accepted as the file's content, just before its first bytes are written;
    // validator() is known from here on.
    void replyAccepted(QString filePath);

public slots:
    void downloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void slotError(QNetworkReply::NetworkError errorCode);
    void readyRead();
    void replyFinished();
    void slotsHasHttpReponse();
    void checkRedirect(const QUrl& url);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    bool openTarget();
    // Makes the digest cover exactly what the file holds now (after a start or a truncation).
    void followFile();
    void sendRequest(qint64 offset);
    bool acceptReply();
    bool judgeStatus(int status);
    bool withinBound(qint64 total);
    void fail(Failure failure);
    void writeAvailable();
    void releaseReply();
    void stopWatchdogs();
    // The steps of a start, in their order.
    void abortEarlierReply();
    void resetTransferState();
    // Makes the file end where the reply is to continue it and returns that offset.
    qint64 fitFileToStartOffset();
    void startWatchdogs();
    // Runs a nested event loop until the transfer has ended (or we were deleted meanwhile).
    void waitForReply();
    bool continueShortRange();
    // A partial reply whose validator is not the one asked for: the file changed, so it is
    // fetched again from byte 0 at once.
    bool isOtherVersion() const;
    void restartFromZero();
    // The steps of a progress report: the counts from the reply's, and the label's text.
    void countProgress(qint64 bytesReceived, qint64 bytesTotal);
    QString timeRemainingText() const;

    QNetworkAccessManager* m_manager = nullptr;
    QNetworkReply* m_reply = nullptr;
    QString m_filePath;
    QFile* m_file = nullptr;
    QUrl m_url;
    QProgressBar* m_progressBar = nullptr;
    QLabel* m_timeLabel = nullptr;
    qint64 m_totalBytes = 0;
    qint64 m_receivedBytes = 0;
    qint64 m_startTime = 0;
    qint64* m_resumeOffset = nullptr;
    QTimer* m_responseTimer = nullptr;
    bool m_gotResponse = false;
    int m_stallCounter = -1;
    int m_timerId = -1;

    // Per-reply state. m_replyBase is the file offset where the current reply's body lands
    // (the resume offset, or 0 once a server answers a resume with the whole file).
    enum class ReplyState
    {
        Unchecked, // no status seen yet
        Accepted,  // the body is the file's content from m_replyBase on
        Ignored,   // not the file's content (an error page): not written, not counted
        Refused    // the transfer has failed: a partial reply for other bytes, or a failed write
    };
    ReplyState m_replyState = ReplyState::Unchecked;
    qint64 m_replyBase = 0;
    bool m_replyPartial = false; // 206: the reply's length counts from m_replyBase
    qint64 m_rangeTotal = -1;    // the whole file's size from Content-Range, when given
    bool m_started = false;
    QEventLoop* m_waitLoop = nullptr;
    qint64 m_maximumBytes = 0;
    QByteArray m_ifRange;
    QByteArray m_validator;
    Failure m_failure = Failure::None;
    bool m_stopped = false;
    bool m_replyWhole = false;
    int m_continuations = 0;    // range requests sent after short 206 replies of this start
    qint64 m_startReceived = 0; // bytes already in the file when this start began
    qint64 m_announcedSize = 0;
    // Where the current request went after its redirects so far, and how many were followed.
    QList<QUrl> m_hops;
    int m_httpStatus = 0;
    CStreamDigest m_digest;
};
