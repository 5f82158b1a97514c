/*
 * Picks the application font by searching the text of an issue file for known words, and falls
 * back to the system's fixed-pitch font when none is found or the file cannot be read.
 */
#include "applicationfont.h"

#include <QFile>
#include <QFontDatabase>

namespace ApplicationFont {

QString readIssueText(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    QByteArray bytes = file.readAll();
    const int zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    return QString::fromUtf8(bytes);
}

QString familyForIssueText(const QString& issueText)
{
    struct Rule
    {
        const char* word;
        const char* family;
    };
    // The first rule whose word appears wins.
    static const Rule rules[] = {
        {"Ubuntu", "Ubuntu"}, {"SUSE", "Cantarell"}, {"Red Hat", "Sans"}, {"Kernel", "Cantarell"}};
    // Order matters: a text holding both "Red Hat" and "Kernel" gives "Sans", because the more
    // general "Kernel" is tried last.
    for (const Rule& rule : rules) {
        if (issueText.contains(QLatin1String(rule.word), Qt::CaseInsensitive))
            return QLatin1String(rule.family);
    }
    return QString();
}

QFont fontForIssueText(const QString& issueText)
{
    const QString family = familyForIssueText(issueText);
    QFont font = family.isEmpty() ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFont(family);
    font.setPixelSize(12);
    return font;
}

} // namespace ApplicationFont
