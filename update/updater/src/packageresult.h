#pragma once
// What a package operation came to: its kind (which decides what the user is told), the
// errno behind it, a line for the log, and the result code CKV_Fzip::Unzip2 gives for it.
#include <QString>

#include <QtGlobal>

class CPackageResult
{
public:
    enum class Kind
    {
        Ok,
        WriteFailed, // an output file or directory could not be created or written
        NoSpace,     // the unpack folder's file system has less room than the files need
        BadPackage,  // corrupt or refused: header, CRC, stream, index or an entry name
        ReadFailed,  // the package could not be opened or read
        NoMemory,    // no memory for the unpacking's buffers or its decoder
        Cancelled,   // stopped on request between two pieces; nothing written is left
    };

    CPackageResult() = default; // Ok
    CPackageResult(Kind kind, int code, int error, const QString& text);

    static CPackageResult ok() { return CPackageResult(); }
    // The file system had `available` bytes where `needed` are to be written.
    static CPackageResult noSpace(int code, quint64 needed, qint64 available);

    bool isOk() const { return m_kind == Kind::Ok; }
    Kind kind() const { return m_kind; }
    int code() const { return m_code; }
    int error() const { return m_error; } // 0 when no system call failed
    const QString& text() const { return m_text; }
    quint64 needed() const { return m_needed; } // bytes the files need (NoSpace only)

private:
    Kind m_kind = Kind::Ok;
    int m_code = 1;
    int m_error = 0;
    QString m_text;
    quint64 m_needed = 0;
};
