#include "dlgdownload_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QMutex>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <lzma.h>

namespace dlgtest {
namespace {

void putLE32(QByteArray& out, int offset, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        out[offset + i] = char((v >> (8 * i)) & 0xff);
}

void appendLE(QByteArray& out, quint64 v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.append(char((v >> (8 * i)) & 0xff));
}

// Bit by bit, independently of the unpacker's table-driven code.
quint32 packageCrc(const QByteArray& body)
{
    quint32 r = 0;
    for (unsigned char b : body) {
        r ^= quint32(b) << 24;
        for (int k = 0; k < 8; ++k)
            r = (r & 0x80000000u) ? (r << 1) ^ 0x19780625u : (r << 1);
    }
    return r;
}

QByteArray lzmaAlone(const QByteArray& data)
{
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, 6))
        return {};
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&strm, &options) != LZMA_OK)
        return {};
    QByteArray out;
    out.resize(data.size() + data.size() / 2 + 1024);
    strm.next_in = reinterpret_cast<const uint8_t*>(data.constData());
    strm.avail_in = size_t(data.size());
    strm.next_out = reinterpret_cast<uint8_t*>(out.data());
    strm.avail_out = size_t(out.size());
    const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    const size_t produced = size_t(out.size()) - strm.avail_out;
    lzma_end(&strm);
    if (ret != LZMA_STREAM_END || produced < 13)
        return {};
    out.resize(int(produced));
    // The encoder writes "size unknown"; the package stream names its unpacked size.
    for (int i = 0; i < 8; ++i)
        out[5 + i] = char(i < 4 ? (quint64(data.size()) >> (8 * i)) & 0xff : 0);
    return out;
}

QMutex g_logMutex;
QStringList g_log;
int g_captures = 0;
QtMessageHandler g_previous = nullptr;

void captureHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    {
        QMutexLocker lock(&g_logMutex);
        g_log << message;
    }
    if (g_previous)
        g_previous(type, context, message);
}

} // namespace

QByteArray buildPackage(const QVector<PackedFile>& files)
{
    QByteArray stream;
    QByteArray index;
    appendLE(index, quint64(files.size()), 2);
    for (const PackedFile& f : files) {
        const QByteArray name = f.name.toUtf8();
        index.append(char(name.size()));
        index.append('\0');
        index.append(name);
        appendLE(index, quint64(f.data.size()), 4);
        stream.append(f.data);
    }
    const QByteArray compressed = lzmaAlone(stream);
    if (compressed.isEmpty())
        return {};
    const QByteArray body = compressed + index;
    QByteArray package(28, '\0');
    putLE32(package, 0, 0x19780625u);
    putLE32(package, 8, packageCrc(body));
    putLE32(package, 16, quint32(compressed.size()));
    return package + body;
}

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeRecorderScript(const QString& path, const QString& recordPath, int exitCode, bool executable)
{
    QString quoted = recordPath;
    quoted.replace(QLatin1String("'"), QLatin1String("'\\''"));
    const QString script =
        QStringLiteral("#!/bin/sh\n"
                       "{ echo \"argc=$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; }"
                       " > '%1.part'\n"
                       "mv '%1.part' '%1'\n"
                       "exit %2\n")
            .arg(quoted, QString::number(exitCode));
    if (!writeFile(path, script.toUtf8()))
        return false;
    QFile::Permissions perms = QFile::ReadOwner | QFile::WriteOwner;
    if (executable)
        perms |= QFile::ExeOwner;
    return QFile::setPermissions(path, perms);
}

QStringList waitForLines(const QString& path, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!QFile::exists(path) && timer.elapsed() < timeoutMs)
        QTest::qWait(20);
    QString text = QString::fromUtf8(readFile(path));
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return QFile::exists(path) ? text.split(QLatin1Char('\n')) : QStringList();
}

ModalAnswerer::ModalAnswerer(QList<Answer> answers) : m_answers(std::move(answers)), m_timer(new QTimer(this))
{
    connect(m_timer, &QTimer::timeout, this, &ModalAnswerer::poll);
    m_timer->start(20);
}

ModalAnswerer::~ModalAnswerer() = default;

void ModalAnswerer::poll()
{
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!dialog || !dialog->isVisible() || dialog->property("dlgtest_answered").toBool())
        return;
    dialog->setProperty("dlgtest_answered", true);

    Seen s;
    s.className = QString::fromLatin1(dialog->metaObject()->className());
    s.title = dialog->windowTitle();
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
        s.text = box->text();
    } else {
        const auto labels = dialog->findChildren<QLabel*>();
        for (QLabel* label : labels)
            s.text += label->text();
    }
    seen.append(s);

    const Answer answer = m_answers.isEmpty() ? Cancel : m_answers.takeFirst();
    auto* buttons = dialog->findChild<QDialogButtonBox*>();
    QAbstractButton* target = nullptr;
    if (buttons) {
        const auto all = buttons->buttons();
        for (QAbstractButton* b : all) {
            const auto role = buttons->buttonRole(b);
            if (answer == Ok && role == QDialogButtonBox::AcceptRole)
                target = b;
            if (answer == Cancel && role == QDialogButtonBox::RejectRole)
                target = b;
            if (target)
                break;
        }
    }
    // Pressed later so that the dialog's exec() is running when the click arrives.
    QTimer::singleShot(0, dialog, [dialog, target]() {
        if (target)
            target->click();
        else
            dialog->reject();
    });
}

LogCapture::LogCapture()
{
    QMutexLocker lock(&g_logMutex);
    if (g_captures++ == 0) {
        g_log.clear();
        g_previous = qInstallMessageHandler(captureHandler);
    }
}

LogCapture::~LogCapture()
{
    QMutexLocker lock(&g_logMutex);
    if (--g_captures == 0)
        qInstallMessageHandler(g_previous);
}

bool LogCapture::contains(const QString& text) const
{
    return all().contains(text);
}

QString LogCapture::all() const
{
    QMutexLocker lock(&g_logMutex);
    return g_log.join(QLatin1Char('\n'));
}

} // namespace dlgtest
