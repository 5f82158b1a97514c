#pragma once
// Collects the messages sent to Qt's log while it lives; they still reach the handler that was
// there before (which prints them). Captures may nest: the outermost one owns the collection.
#include <QString>
#include <QStringList>

class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList messages() const;
    // The messages, one per line.
    QString all() const;
    // True when the text stands in the log (within a message, or across the lines of all()).
    bool contains(const QString& text) const;
    // True when some message is exactly line; count tells how many are.
    bool containsLine(const QString& line) const { return count(line) > 0; }
    int count(const QString& line) const;
    void clear();
};
