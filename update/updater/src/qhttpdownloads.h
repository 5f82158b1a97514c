#pragma once
// HTTP(S) GET of one URL into one file, with optional progress bar, time-remaining label and
// resume offset, watched by a no-response and a stall watchdog.
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QUrl>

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

    // Accepts a valid "http" or "https" URL with a non-empty path and a non-empty file path;
    // an existing file at filePath is deleted. Returns false and changes nothing otherwise.
    bool setUrlAndFilePath(const QUrl& url, const QString& filePath);
    void setProgressBar(QProgressBar* progressBar);
    // Sends the request. False only when the target file cannot be opened. With wait set,
    // returns after the reply has finished (a nested event loop runs meanwhile).
    bool startDownLoads(bool wait = false);
    void stopDownLoads();

signals:
    // The reply finished and the received count equals the expected total.
    void oneDownLoadFinish(QString filePath);
    // The transfer stalled.
    void errorfinish(QString filePath);

public slots:
    void downloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void slotError(QNetworkReply::NetworkError errorCode);
    void readyRead();
    void replyFinished();
    void slotsHasHttpReponse();

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    bool acceptReply();
    void failReply();
    void writeAvailable();
    void releaseReply();
    void stopWatchdogs();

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
    bool m_started = false;
    QEventLoop* m_waitLoop = nullptr;
};
