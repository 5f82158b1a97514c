#include "downloadresume.h"

#include <QDebug>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSaveFile>

#include <cmath>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A record is a few hundred bytes; anything larger is not one of ours.
constexpr qint64 kMaxRecordBytes = 16 * 1024;
constexpr int kMaxValidatorBytes = 1024;
// JSON numbers are doubles: integers up to 2^53 are exact, and no package comes near it.
constexpr double kMaxExactInteger = 9007199254740992.0;

// The recorded size as a whole positive number; -1 for anything else (a fraction, a number
// beyond exact integers, text).
qint64 sizeFromRecord(const QJsonValue& value)
{
    if (!value.isDouble())
        return -1;
    const double d = value.toDouble();
    if (!(d >= 1 && d <= kMaxExactInteger) || d != std::floor(d))
        return -1;
    return qint64(d);
}

bool lstatPath(const QString& path, struct stat* st)
{
    return ::lstat(QFile::encodeName(path).constData(), st) == 0;
}

} // namespace

QString CDownloadResume::recordPath(const QString& packagePath)
{
    return packagePath + QStringLiteral(".resume");
}

bool CDownloadResume::isOwnFile(const QString& path)
{
    struct stat st
    {
    };
    // lstat describes a link itself, so a symbolic link fails S_ISREG even when its target is a
    // regular file.
    return lstatPath(path, &st) && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

bool CDownloadResume::readRecord(const QString& packagePath, QString* url, qint64* size,
                                 QByteArray* validator)
{
    const QString path = recordPath(packagePath);
    if (!isOwnFile(path))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.read(kMaxRecordBytes + 1);
    if (bytes.size() > kMaxRecordBytes)
        return false;
    const QJsonObject record = QJsonDocument::fromJson(bytes).object();
    *url = record.value(QStringLiteral("url")).toString();
    *size = sizeFromRecord(record.value(QStringLiteral("size")));
    *validator = record.value(QStringLiteral("validator")).toString().toUtf8();
    if (!validator->isEmpty() && !isUsableValidator(*validator)) {
        qDebug() << "Refusing a download record whose validator is no header value:" << path;
        return false;
    }
    return !url->isEmpty() && *size > 0 && !validator->isEmpty();
}

qint64 CDownloadResume::prepare(const QString& packagePath, const QString& url, qint64 announcedSize,
                                QByteArray* validator)
{
    validator->clear();
    struct stat st
    {
    };
    if (!lstatPath(packagePath, &st)) {
        dropRecord(packagePath);
        return 0;
    }
    // A file already at the announced size is dropped too: with 1000 announced, 999 bytes can
    // continue, 1000 cannot.
    if (!isOwnFile(packagePath) || announcedSize <= 0 || st.st_size >= announcedSize) {
        qDebug() << "Removing a leftover download that cannot be continued:" << packagePath;
        discard(packagePath);
        return 0;
    }
    QString recordedUrl;
    qint64 recordedSize = 0;
    QByteArray recorded;
    if (!readRecord(packagePath, &recordedUrl, &recordedSize, &recorded) || recordedUrl != url ||
        recordedSize != announcedSize || st.st_size == 0) {
        qDebug() << "Partial download without a matching record, starting again:" << packagePath;
        discard(packagePath);
        return 0;
    }
    *validator = recorded;
    qDebug() << "Continuing the download of" << packagePath << "from" << qint64(st.st_size);
    return st.st_size;
}

bool CDownloadResume::isUsableValidator(const QByteArray& validator)
{
    if (validator.isEmpty() || validator.size() > kMaxValidatorBytes)
        return false;
    for (const char c : validator)
        if (uchar(c) < 0x20 || uchar(c) == 0x7f)
            return false;
    return true;
}

bool CDownloadResume::isComplete(const QString& packagePath, const QString& url, qint64 announcedSize)
{
    struct stat st
    {
    };
    QString recordedUrl;
    qint64 recordedSize = 0;
    QByteArray recorded;
    return announcedSize > 0 && lstatPath(packagePath, &st) && isOwnFile(packagePath) &&
           st.st_size == announcedSize && readRecord(packagePath, &recordedUrl, &recordedSize, &recorded) &&
           recordedUrl == url && recordedSize == announcedSize;
}

bool CDownloadResume::record(const QString& packagePath, const QString& url, qint64 announcedSize,
                             const QByteArray& validator)
{
    if (!validator.isEmpty() && !isUsableValidator(validator))
        qDebug() << "The server's validator is no header value; not recorded:" << packagePath;
    if (!isUsableValidator(validator) || announcedSize <= 0 || announcedSize > kMaxExactInteger) {
        dropRecord(packagePath);
        return false;
    }
    QJsonObject record;
    record.insert(QStringLiteral("url"), url);
    record.insert(QStringLiteral("size"), double(announcedSize));
    record.insert(QStringLiteral("validator"), QString::fromUtf8(validator));
    const QString path = recordPath(packagePath);
    // Written beside and renamed over: whatever was planted at the name is replaced, never
    // written through.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(record).toJson(QJsonDocument::Compact));
    return file.commit();
}

bool CDownloadResume::keepOrDiscard(const QString& packagePath, const QString& url, qint64 announcedSize)
{
    struct stat st
    {
    };
    QString recordedUrl;
    qint64 recordedSize = 0;
    QByteArray recorded;
    // The order matters: st is filled by lstatPath before its size is read.
    const bool keep = lstatPath(packagePath, &st) && isOwnFile(packagePath) && st.st_size > 0 &&
                      st.st_size < announcedSize &&
                      readRecord(packagePath, &recordedUrl, &recordedSize, &recorded) && recordedUrl == url &&
                      recordedSize == announcedSize;
    if (keep) {
        qDebug() << "Keeping the partial download for the next run:" << packagePath << qint64(st.st_size);
        return true;
    }
    discard(packagePath);
    return false;
}

void CDownloadResume::discard(const QString& packagePath)
{
    QFile::remove(packagePath); // a link is removed as a link
    dropRecord(packagePath);
}

void CDownloadResume::dropRecord(const QString& packagePath)
{
    QFile::remove(recordPath(packagePath));
}
