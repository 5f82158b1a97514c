#pragma once
// Helpers for the download window's tests: update packages built in the test, a user who
// answers modal dialogs, script programs that record how they were started, and a log
// capture.
#include <QByteArray>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>

#include <ostream>

#include "logcapture.h"
#include "testfiles.h"

class QTimer;

// Readable QString values in test failures.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace dlgtest {

struct PackedFile
{
    QString name; // relative name; "\" or "/" separate directories; a trailing one marks a directory
    QByteArray data;
};

// An update package holding the files in order (magic, CRC-32 of the body, LZMA-alone stream,
// file index). Empty on an encoder failure.
QByteArray buildPackage(const QVector<PackedFile>& files);
using testfiles::readFile;
using testfiles::writeFile;

// A shell script that writes "argc=<count>" and then its arguments, one per line, to
// recordPath (replacing it whole, atomically) and exits with
// exitCode. Written with execute permission unless executable is false.
bool writeRecorderScript(const QString& path, const QString& recordPath, int exitCode = 0,
                         bool executable = true);
// Waits (running the event loop) until the file exists and is not empty; its lines.
QStringList waitForLines(const QString& path, int timeoutMs = 10000);

// Answers every modal dialog that appears, as a user would: presses OK (or the first accepting
// button) or Cancel, in the order given; dialogs beyond the list are cancelled.
class ModalAnswerer : public QObject
{
    Q_OBJECT
public:
    enum Answer
    {
        Ok,
        Cancel
    };
    explicit ModalAnswerer(QList<Answer> answers = {});
    ~ModalAnswerer() override;

    struct Seen
    {
        QString className;
        QString title;
        QString text;
    };
    QVector<Seen> seen;

private slots:
    void poll();

private:
    QList<Answer> m_answers;
    QTimer* m_timer = nullptr;
};

} // namespace dlgtest
