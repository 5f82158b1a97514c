#include "csetup_commandline.h"

#include <QStringList>

CSetup_CommandLine::CSetup_CommandLine() = default;

CSetup_CommandLine::~CSetup_CommandLine() = default;

bool CSetup_CommandLine::parserParam(QString param)
{
    if (param.isEmpty())
        return false;
    // A comma always separates pieces, even between double quotes.
    const QStringList pieces = param.split(QLatin1Char(','), Qt::KeepEmptyParts);
    for (const QString& piece : pieces)
        doParsePice(piece);
    return !m_params.isEmpty();
}

void CSetup_CommandLine::doParsePice(QString piece)
{
    if (piece.isEmpty())
        return;
    const int colon = piece.indexOf(QLatin1Char(':'));
    const QString key = colon < 0 ? piece : piece.left(colon);
    const QStringList fields = piece.split(QLatin1Char('"'), Qt::KeepEmptyParts);
    // A piece without any double quote has no value field: we still record its key, with an
    // empty value, so that a key written without quotes reads as present rather than absent,
    // like a piece without ':' that stands as its own key.
    const QString value = fields.size() > 1 ? fields.at(1) : QString(QLatin1String(""));
    if (m_params.contains(key))
        return;
    m_params.insert(key, value);
}

QString CSetup_CommandLine::getValue(QString key) const
{
    const auto it = m_params.constFind(key);
    return it == m_params.constEnd() ? QString() : it.value();
}

QString CSetup_CommandLine::getReaderPathFromcmd() const
{
    return QString(QLatin1String(""));
}
