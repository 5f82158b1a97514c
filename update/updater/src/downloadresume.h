#pragma once
// Downloads that continue across runs: a partial package in the owner-only download folder
// is continued only when a small record beside it ("<package>.resume") names the same URL,
// the same announced size and the server's validator for the bytes already there. Anything
// else found at the package's path is removed, so the download starts from byte 0.
#include <QByteArray>
#include <QString>

class CDownloadResume
{
public:
    // The record kept beside a partial package.
    static QString recordPath(const QString& packagePath);

    // True when path is a regular file of the current user with a single name (not a link,
    // not someone else's, not a hard link to something elsewhere).
    static bool isOwnFile(const QString& path);

    // Where the download of url into packagePath continues: the partial file's size, with the
    // validator to send as If-Range in *validator; or 0 after removing what cannot be
    // continued (no record, another URL or size, a file larger than announced or not ours).
    static qint64 prepare(const QString& packagePath, const QString& url, qint64 announcedSize,
                          QByteArray* validator);

    // True when path holds the whole package of url as a download of ours recorded it: a file
    // of ours of exactly announcedSize with a matching record. A file of that size without
    // one may be an older release, and is fetched again.
    static bool isComplete(const QString& packagePath, const QString& url, qint64 announcedSize);

    // A validator we send back as If-Range: a valid header field value (no control
    // characters) of at most 1 KiB.
    static bool isUsableValidator(const QByteArray& validator);

    // Writes the record (owner-only, replaced atomically); an empty or unusable validator
    // removes it instead, since such a partial file cannot be continued safely.
    static bool record(const QString& packagePath, const QString& url, qint64 announcedSize,
                       const QByteArray& validator);

    // After a failed transfer: keeps a partial package that prepare() would continue, and
    // removes it (with its record) otherwise. True when it was kept.
    static bool keepOrDiscard(const QString& packagePath, const QString& url, qint64 announcedSize);

    // Removes the package and its record.
    static void discard(const QString& packagePath);
    // Removes the record only (the package is complete, or gone).
    static void dropRecord(const QString& packagePath);

private:
    static bool readRecord(const QString& packagePath, QString* url, qint64* size, QByteArray* validator);
};
