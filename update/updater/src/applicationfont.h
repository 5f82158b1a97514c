#pragma once
// The application font, chosen from the distribution named in "/etc/issue".
#include <QFont>
#include <QString>

namespace ApplicationFont {

// The text of an issue file as UTF-8 up to its first zero byte; empty when it cannot be read.
QString readIssueText(const QString& path);
// The font family for an issue text, or an empty string for the system's fixed-pitch font.
QString familyForIssueText(const QString& issueText);
// The 12-pixel application font for an issue text.
QFont fontForIssueText(const QString& issueText);

} // namespace ApplicationFont
