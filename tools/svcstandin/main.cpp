// svcstandin: plays the local PDF service. Listens on 127.0.0.1:44420 or :44421, puts framed
// requests back together from their 128-byte datagrams, prints each JSON message, and sends
// notices to the library's port 55555 from its own port (the only sender the library accepts).
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QStringList>
#include <QUdpSocket>

#include <cstdio>
#include <unistd.h>

namespace {

const quint16 kLibraryPort = 55555;
const int kDatagramLength = 128;
// Counted in UTF-16 code units of the decoded text, while the datagram length above is in bytes.
const int kPieceLength = 24;
const QString kFrameHead = QStringLiteral("###");
const QString kEndMarker = QStringLiteral("@@@@@@@@@@@@@@@@@@\r\n");

// Takes bytes, so message text reaches standard output exactly as UTF-8; flushed at once for
// readers on a pipe.
void out(const QByteArray& text)
{
    fwrite(text.constData(), 1, size_t(text.size()), stdout);
    fflush(stdout);
}

void err(const QString& text)
{
    fprintf(stderr, "svcstandin: %s\n", qPrintable(text));
    fflush(stderr);
}

// A notice must be one JSON object; the library knows Type 1100 and 1103 only.
bool checkNotice(const QByteArray& text, bool anyType, QString* why)
{
    // The type test needs a JSON number, so {"Type":"1100"} is refused although the digits match.
    // anyType lifts only that test; text that is not a JSON object is refused either way. On
    // failure *why holds the reason for the caller to print.
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        *why = QStringLiteral("not a JSON object");
        return false;
    }
    const QJsonValue type = doc.object().value(QLatin1String("Type"));
    if (!anyType && !(type.isDouble() && (type.toDouble() == 1100 || type.toDouble() == 1103))) {
        *why = QStringLiteral("Type is not 1100 or 1103 (use --any-type to send it anyway)");
        return false;
    }
    return true;
}

// One bound socket both receives requests and sends notices. Incoming datagrams go from
// readDatagrams to takePiece, which rebuilds and counts messages; that count decides when
// sendQueued sends the prepared notices and when maybeQuit ends the program.
class StandIn : public QObject
{
    Q_OBJECT
public:
    // A failed bind is only recorded, so the caller must check listening() before it starts the
    // event loop. With after at 0 the notices go out right here, before any message has come in.
    StandIn(quint16 port, QList<QByteArray> notices, int after, int exitAfter, bool anyType)
        : _notices(std::move(notices)), _after(after), _exitAfter(exitAfter), _anyType(anyType)
    {
        _listening = _socket.bind(QHostAddress::LocalHost, port);
        if (!_listening) {
            err(QStringLiteral("cannot bind 127.0.0.1:%1: %2").arg(port).arg(_socket.errorString()));
            return;
        }
        connect(&_socket, &QUdpSocket::readyRead, this, &StandIn::readDatagrams);
        out(QStringLiteral("svcstandin listening on 127.0.0.1:%1\n").arg(port).toUtf8());
        if (_after == 0)
            sendQueued();
    }

    bool listening() const { return _listening; }

    // Kept out of the constructor because reading standard input is optional. The notifier is a
    // child of this object and is deleted with it.
    void watchStdin()
    {
        _stdin = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
        connect(_stdin, &QSocketNotifier::activated, this, &StandIn::readStdin);
    }

private:
    void readDatagrams()
    {
        // Datagrams still queued once the last wanted message is in are left unread: the run is over.
        while (!_quitting && _socket.hasPendingDatagrams()) {
            // pendingDatagramSize and readDatagram return -1 on failure; both are raised to 0, so
            // a failed read becomes an empty array and is dropped by the length check below.
            QByteArray data(int(qMax<qint64>(0, _socket.pendingDatagramSize())), '\0');
            QHostAddress sender;
            quint16 senderPort = 0;
            const qint64 n = _socket.readDatagram(data.data(), data.size(), &sender, &senderPort);
            data.resize(int(qMax<qint64>(0, n)));
            const QString from = QStringLiteral("%1:%2").arg(sender.toString()).arg(senderPort);
            if (data.size() != kDatagramLength) {
                err(QStringLiteral("ignoring a datagram of %1 bytes from %2").arg(data.size()).arg(from));
                continue;
            }
            takePiece(from, QString::fromUtf8(data));
        }
    }

    void takePiece(const QString& from, const QString& datagram)
    {
        // Every piece but the last holds 24 code units (25 when a surrogate pair would be split);
        // the last holds fewer, followed by fill, and the end marker tells where the message stops.
        int length = kPieceLength;
        // Tests whether units 23 and 24 form one surrogate pair; if so, cutting at 24 would split
        // a character. The size test comes first because the decoded text can be shorter than the
        // positions read here.
        if (datagram.size() > kPieceLength && datagram.at(kPieceLength - 1).isHighSurrogate() &&
            datagram.at(kPieceLength).isLowSurrogate())
            length = kPieceLength + 1;
        // Text is gathered per sender address and port, so interleaved messages from two senders
        // do not mix. The reference points into the hash, so nothing may be inserted into _pending
        // while it is in use.
        QString& buffer = _pending[from];
        buffer += datagram.left(length);
        if (!buffer.startsWith(kFrameHead)) {
            // Resynchronises after stray text: with xy###{ in the buffer, head is 2, two
            // characters are reported and ###{ is kept for the next datagram. Without any head the
            // whole buffer is dropped.
            const int head = buffer.indexOf(kFrameHead);
            err(QStringLiteral("discarding %1 characters without a frame head from %2")
                    .arg(head < 0 ? buffer.size() : head)
                    .arg(from));
            buffer = head < 0 ? QString() : buffer.mid(head);
            return;
        }
        // The marker is searched in the joined text, not in the single piece, because it may be
        // spread over two datagrams.
        const int end = buffer.indexOf(kEndMarker);
        if (end < 0)
            return;
        // For ###{"Type":1} followed by the marker, end is 13, so 10 characters from position 3
        // are the message. Clearing the buffer afterwards also drops the fill behind the marker.
        const QByteArray message = buffer.mid(kFrameHead.size(), end - kFrameHead.size()).toUtf8();
        buffer.clear();
        ++_received;
        out(QStringLiteral("message %1 from %2, %3 bytes:\n")
                .arg(_received)
                .arg(from)
                .arg(message.size())
                .toUtf8());
        out(message + "\n");
        QJsonParseError error;
        QJsonDocument::fromJson(message, &error);
        // A message that is not JSON is reported but has already been printed and still counts
        // towards --after and --exit-after.
        if (error.error != QJsonParseError::NoError)
            err(QStringLiteral("message %1 is not JSON: %2").arg(_received).arg(error.errorString()));
        // Equality makes this happen once, as the count only grows. It is also why 0 needs its own
        // case in the constructor: here the count is at least 1.
        if (_received == _after)
            sendQueued();
        maybeQuit();
    }

    // _queuedSent is set even when there were no notices, because maybeQuit waits for it.
    void sendQueued()
    {
        for (const QByteArray& notice : qAsConst(_notices))
            sendNotice(notice);
        _notices.clear();
        _queuedSent = true;
        maybeQuit();
    }

    void sendNotice(const QByteArray& notice)
    {
        const qint64 n = _socket.writeDatagram(notice, QHostAddress::LocalHost, kLibraryPort);
        // A failure returns -1, which also differs from the size. It is reported and the run goes
        // on with the next notice.
        if (n != notice.size())
            err(QStringLiteral("sending a notice failed: %1").arg(_socket.errorString()));
        else
            out("notice sent to 127.0.0.1:55555: " + notice + "\n");
    }

    // Raw reads, not stdio: a buffered stream could hold lines the notifier never reports.
    void readStdin()
    {
        char chunk[4096];
        const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        // At end of file the descriptor stays readable, so the notifier is switched off to stop it
        // firing endlessly. An unfinished last line is still sent; the socket keeps working
        // without standard input.
        if (n <= 0) {
            _stdin->setEnabled(false);
            if (!_stdinLine.isEmpty())
                sendLine(_stdinLine);
            _stdinLine.clear();
            return;
        }
        _stdinLine.append(chunk, int(n));
        int eol;
        while ((eol = _stdinLine.indexOf('\n')) >= 0) {
            sendLine(_stdinLine.left(eol));
            _stdinLine.remove(0, eol + 1);
        }
    }

    void sendLine(const QByteArray& line)
    {
        // Blank lines and comments are skipped silently, while a bad notice is reported and the
        // following lines are still read. These notices go out at once and do not wait for
        // --after.
        const QByteArray notice = line.trimmed();
        if (notice.isEmpty() || notice.startsWith('#'))
            return;
        QString why;
        if (!checkNotice(notice, _anyType, &why)) {
            err(QStringLiteral("not sending %1: %2").arg(QString::fromUtf8(notice), why));
            return;
        }
        sendNotice(notice);
    }

    void maybeQuit()
    {
        // Both conditions must hold: with --exit-after 1 and --after 3, the program runs on until
        // the third message has triggered the notices. An _exitAfter of 0 means it does not quit
        // by itself.
        if (_exitAfter > 0 && _received >= _exitAfter && _queuedSent) {
            _quitting = true;
            QCoreApplication::quit();
        }
    }

    QUdpSocket _socket;
    bool _listening = false;
    QList<QByteArray> _notices;
    int _after;
    int _exitAfter;
    bool _anyType;
    bool _queuedSent = false;
    bool _quitting = false;
    int _received = 0;
    QHash<QString, QString> _pending;
    QSocketNotifier* _stdin = nullptr;
    QByteArray _stdinLine;
};

struct Options
{
    uint port = 0;
    int after = 0;
    int exitAfter = 0;
    bool anyType = false;
    QList<QByteArray> notices;
};

void declareOptions(QCommandLineParser* parser)
{
    parser->setApplicationDescription(
        QStringLiteral("Stand-in for the local PDF service that svclink talks to."));
    parser->addHelpOption();
    parser->addOption({{QStringLiteral("p"), QStringLiteral("port")},
                       QStringLiteral("Port to listen on: 44420 (mode 1) or 44421 (any other mode)."),
                       QStringLiteral("port"),
                       QStringLiteral("44421")});
    parser->addOption({QStringLiteral("notice"),
                       QStringLiteral("A notice (one JSON object) to send; repeatable."),
                       QStringLiteral("json")});
    parser->addOption({QStringLiteral("notice-file"),
                       QStringLiteral("A file of notices, one JSON object per line ('#' starts a comment)."),
                       QStringLiteral("file")});
    parser->addOption({QStringLiteral("after"),
                       QStringLiteral("Send the notices once this many messages have arrived (0: at once)."),
                       QStringLiteral("n"), QStringLiteral("1")});
    parser->addOption({QStringLiteral("exit-after"),
                       QStringLiteral("Quit once this many messages have arrived and the notices are sent."),
                       QStringLiteral("n"), QStringLiteral("0")});
    parser->addOption({QStringLiteral("stdin"),
                       QStringLiteral("Also send each line read from standard input as a notice.")});
    parser->addOption({QStringLiteral("any-type"), QStringLiteral("Send notices whatever their Type.")});
}

// The port and the message counts checked; false after saying what is wrong.
bool readNumbers(const QCommandLineParser& parser, Options* options)
{
    bool ok = false;
    options->port = parser.value(QStringLiteral("port")).toUInt(&ok);
    if (!ok || (options->port != 44420 && options->port != 44421)) {
        err(QStringLiteral("the port must be 44420 or 44421"));
        return false;
    }
    options->after = parser.value(QStringLiteral("after")).toInt(&ok);
    if (!ok || options->after < 0) {
        err(QStringLiteral("--after needs a number of messages"));
        return false;
    }
    options->exitAfter = parser.value(QStringLiteral("exit-after")).toInt(&ok);
    if (!ok || options->exitAfter < 0) {
        err(QStringLiteral("--exit-after needs a number of messages"));
        return false;
    }
    return true;
}

bool readNoticeFile(const QString& path, QList<QByteArray>* notices)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        err(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
        return false;
    }
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (!line.isEmpty() && !line.startsWith('#'))
            notices->append(line);
    }
    return true;
}

// The notices of the command line and then of the files, each checked; false after saying
// what is wrong.
bool gatherNotices(const QCommandLineParser& parser, bool anyType, QList<QByteArray>* notices)
{
    for (const QString& notice : parser.values(QStringLiteral("notice")))
        notices->append(notice.toUtf8());
    for (const QString& path : parser.values(QStringLiteral("notice-file")))
        if (!readNoticeFile(path, notices))
            return false;
    for (const QByteArray& notice : qAsConst(*notices)) {
        QString why;
        if (!checkNotice(notice, anyType, &why)) {
            err(QStringLiteral("bad notice %1: %2").arg(QString::fromUtf8(notice), why));
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    declareOptions(&parser);
    parser.process(app);

    Options options;
    if (!readNumbers(parser, &options))
        return 2;
    options.anyType = parser.isSet(QStringLiteral("any-type"));
    if (!gatherNotices(parser, options.anyType, &options.notices))
        return 2;

    StandIn standIn(quint16(options.port), options.notices, options.after, options.exitAfter,
                    options.anyType);
    if (!standIn.listening())
        return 1;
    if (parser.isSet(QStringLiteral("stdin")))
        standIn.watchStdin();
    return app.exec();
}

#include "main.moc"
