#include "packageresult.h"

#include <cerrno>

CPackageResult::CPackageResult(Kind kind, int code, int error, const QString& text)
    : m_kind(kind), m_code(code), m_error(error), m_text(text)
{
}

CPackageResult CPackageResult::noSpace(int code, quint64 needed, qint64 available)
{
    CPackageResult result(Kind::NoSpace, code, ENOSPC,
                          QStringLiteral("the unpacked files need %1 bytes, their file system has %2 free")
                              .arg(needed)
                              .arg(available));
    result.m_needed = needed;
    return result;
}
