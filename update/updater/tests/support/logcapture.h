#pragma once
// Collects the messages sent to Qt's log while it lives (and still forwards them to stderr).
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
    // True when some message contains the text.
    bool contains(const QString& text) const;
    void clear();
};
