#include "packageworker.h"

#include <QDebug>

#include "kvfzip.h"
#include "packagesignature.h"

CPackageWorker::CPackageWorker(const Job& job, QObject* parent) : QThread(parent), m_job(job)
{
    qRegisterMetaType<CPackageResult>();
    qRegisterMetaType<CPackageWorker::Stage>();
    qRegisterMetaType<CPackageWorker::Outcome>();
}

CPackageWorker::~CPackageWorker()
{
    cancel();
    wait();
}

void CPackageWorker::run()
{
    const Outcome verified = verify();
    if (verified != Outcome::Unpacked) {
        emit finishedWith(verified, CPackageResult());
        return;
    }
    const CKV_Fzip::Progress progress = [this](CKV_Fzip::Phase phase, quint64 done, quint64 total) {
        report(phase == CKV_Fzip::Phase::Check ? Stage::Verifying : Stage::Unpacking, qint64(done),
               qint64(total));
    };
    const CPackageResult result = CKV_Fzip::Unpack(m_job.packageFd, m_job.unpackDirFd, progress, &m_cancel);
    Outcome outcome = Outcome::Unpacked;
    if (result.kind() == CPackageResult::Kind::Cancelled)
        outcome = Outcome::Cancelled;
    else if (!result.isOk())
        outcome = Outcome::UnpackFailed;
    emit finishedWith(outcome, result);
}

void CPackageWorker::report(Stage stage, qint64 done, qint64 total)
{
    emit progressed(stage, done, total);
}

CPackageWorker::Outcome CPackageWorker::verify()
{
    const QString& filePath = m_job.packagePath;
    if (!m_job.verify) {
        qWarning() << "no package key configured, installing an unsigned package:" << filePath;
        return Outcome::Unpacked;
    }
    if (m_job.signature.isEmpty()) {
        qWarning() << "package has no signature, not installed:" << filePath;
        return Outcome::NotVerified;
    }
    if (!verifySignature())
        return m_cancel.load() ? Outcome::Cancelled : Outcome::NotVerified;
    // A signed older package is still the maker's, but installing it would undo fixes: the
    // version must be newer than the installed one, as the reader reports it ("version").
    const QString& installed = m_job.installedVersion;
    if (!installed.isEmpty() && CPackageSignature::compareVersions(m_job.version, installed) <= 0) {
        qWarning() << "package version" << m_job.version << "is not newer than the installed" << installed
                   << ", not installed:" << filePath;
        return Outcome::NotVerified;
    }
    qDebug() << "package signature verified:" << filePath;
    return Outcome::Unpacked;
}

bool CPackageWorker::verifySignature()
{
    // The descriptor hashed is the one unpacked next, so nothing can be swapped in between:
    // the download's digest counts only for the very file behind it (same device and inode,
    // at least as long), and whatever it does not cover is hashed here.
    QByteArray digest;
    const bool hashed =
        m_job.digest.finish(m_job.packageFd, &digest, &m_cancel,
                            [this](qint64 done, qint64 total) { report(Stage::Verifying, done, total); });
    if (!hashed) {
        if (!m_cancel.load())
            qWarning() << "package signature does not verify, not installed:" << m_job.packagePath
                       << "cannot read the package";
        return false;
    }
    // The signature binds the module and version the server announced to the package.
    QString error;
    if (!CPackageSignature::verifyDigest(digest, m_job.module, m_job.version, m_job.signature,
                                         m_job.publicKey, &error)) {
        qWarning() << "package signature does not verify, not installed:" << m_job.packagePath << error;
        return false;
    }
    return true;
}
