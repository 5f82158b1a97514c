#pragma once
// Helpers for the translation tests: the entries of a translation source file (.ts) and the
// place markers (%1 ... %9) of a text.
#include <QSet>
#include <QString>
#include <QVector>

class QWidget;

namespace trtest {

struct TsEntry
{
    QString context;
    QString source;
    QString translation;
    QString type; // the translation's type attribute: empty when finished, else "unfinished", "vanished", ...
};

// Every message of the file, in order; empty when it cannot be read or parsed.
QVector<TsEntry> readTsFile(const QString& path);
// The place markers a text uses, such as {"%1", "%2"}.
QSet<QString> placeMarkers(const QString& text);
// The texts a user sees in a window: its title, then every label's and every button's text.
QStringList visibleTexts(const QWidget* window);

} // namespace trtest
