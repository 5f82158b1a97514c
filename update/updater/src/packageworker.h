#pragma once
// Checks and unpacks a downloaded package on a thread of its own, so that the download window
// stays responsive: the signature (over the digest the download computed, finishing it over
// the file) and the newer-version rule, then the unpacker. It touches no widget; it reports
// through queued signals and stops at the next piece once cancel() was called.
#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QThread>

#include <atomic>

#include "packageresult.h"
#include "streamdigest.h"

Q_DECLARE_METATYPE(CPackageResult)

class CPackageWorker : public QThread
{
    Q_OBJECT
public:
    // What the worker needs, copied on the window's thread before it starts. The descriptors
    // stay open (their owner's) until the worker has finished.
    struct Job
    {
        int packageFd = -1;
        int unpackDirFd = -1;
        QString packagePath; // for the log only
        bool verify = false; // a package key is configured
        QByteArray publicKey;
        QByteArray signature;
        QString module;
        QString version;
        QString installedVersion; // empty when the reader did not say
        CStreamDigest digest;     // what the download hashed while writing the file
    };

    enum class Stage
    {
        Verifying,
        Unpacking
    };
    enum class Outcome
    {
        Unpacked,
        NotVerified, // signature or version refused: result() tells nothing more
        UnpackFailed,
        Cancelled
    };
    Q_ENUM(Stage)
    Q_ENUM(Outcome)

    explicit CPackageWorker(const Job& job, QObject* parent = nullptr);
    ~CPackageWorker() override;

    // Asks the worker to stop at the next piece; safe from any thread.
    void cancel() { m_cancel.store(true); }

signals:
    // done bytes of total in the stage: package bytes while verifying, unpacked bytes (of the
    // index's total) while unpacking.
    void progressed(CPackageWorker::Stage stage, qint64 done, qint64 total);
    void finishedWith(CPackageWorker::Outcome outcome, CPackageResult result);

protected:
    void run() override;

private:
    // Signature and version; Cancelled when stopped meanwhile.
    Outcome verify();
    bool verifySignature();
    void report(Stage stage, qint64 done, qint64 total);

    const Job m_job;
    std::atomic<bool> m_cancel{false};
};
