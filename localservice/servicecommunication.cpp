#include "servicecommunication.h"

#include "serviceswitch.h"

#include <QAbstractEventDispatcher>
#include <QDebug>
#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLocale>
#include <QMetaEnum>
#include <QMetaMethod>
#include <QUdpSocket>
#include <QVarLengthArray>
#include <QVector>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include <arpa/inet.h>
#include <sys/socket.h>

// Log lines go straight to Qt's message output, with the same text and context a qDebug() stream
// would give them, without building a stream for each of the three lines of every request. The text
// must not be a QStringLiteral: a host may keep the message after the library is unloaded.
#define SVC_LOG(text)                                                                                        \
    qt_message_output(                                                                                       \
        QtDebugMsg,                                                                                          \
        QMessageLogContext(QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC, "default"), (text))

namespace {

const quint16 kLocalPort = 55555;
const quint16 kServicePorts[] = {44420, 44421};
const char kFrameHead[] = "###";
const char kEndMarker[] = "@@@@@@@@@@@@@@@@@@\r\n";
const int kPieceLength = 24;
const int kDatagramLength = 128;
const QChar kFill = QLatin1Char('+');

QString fromLocal8Bit(const std::string& text)
{
    return QString::fromLocal8Bit(text.data(), int(text.size()));
}

// One request object in the writer's compact or indented form. Members must come in ascending
// byte order of their keys, as QJsonDocument writes them.
class CRequestText
{
public:
    explicit CRequestText(QJsonDocument::JsonFormat format) : _indented(format == QJsonDocument::Indented)
    {
        _text.reserve(128);
        _text += QLatin1Char('{');
    }
    CRequestText& add(const char* key, const QString& value)
    {
        beginMember(key);
        SvcText::appendJsonString(_text, value);
        return *this;
    }
    CRequestText& add(const char* key, int value)
    {
        beginMember(key);
        _text += QString::number(value);
        return *this;
    }
    CRequestText& addBool(const char* key, bool value)
    {
        beginMember(key);
        _text += value ? QLatin1String("true") : QLatin1String("false");
        return *this;
    }
    QString text()
    {
        _text += _indented ? QLatin1String("\n}\n") : QLatin1String("}");
        return _text;
    }

private:
    void beginMember(const char* key)
    {
        if (_indented)
            _text += _members ? QLatin1String(",\n    \"") : QLatin1String("\n    \"");
        else if (_members)
            _text += QLatin1String(",\"");
        else
            _text += QLatin1Char('"');
        _text += QLatin1String(key);
        _text += _indented ? QLatin1String("\": ") : QLatin1String("\":");
        ++_members;
    }

    bool _indented;
    int _members = 0;
    QString _text;
};

QString readString(const QJsonObject& obj, const char* key)
{
    const QJsonValue value = obj.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

int readInt(const QJsonValue& value)
{
    if (!value.isDouble())
        return 0;
    const double d = value.toDouble();
    if (!(d >= double(INT_MIN) && d <= double(INT_MAX)) || std::floor(d) != d)
        return 0;
    return int(d);
}

int readInt(const QJsonObject& obj, const char* key)
{
    return readInt(obj.value(QLatin1String(key)));
}

// Reads the JSON string starting after its opening quote at text[*pos]; leaves *pos after the closing
// quote. Returns false when the string does not end.
bool readJsonString(const QByteArray& text, int* pos, QString* out)
{
    QByteArray raw;
    out->clear();
    int i = *pos;
    while (i < text.size()) {
        const char c = text.at(i++);
        if (c == '"') {
            *out += QString::fromUtf8(raw);
            *pos = i;
            return true;
        }
        if (c != '\\') {
            raw += c;
            continue;
        }
        if (i >= text.size())
            return false;
        const char e = text.at(i++);
        if (e == 'u') {
            bool ok = false;
            const ushort unit = text.mid(i, 4).toUShort(&ok, 16);
            if (!ok || i + 4 > text.size())
                return false;
            *out += QString::fromUtf8(raw);
            raw.clear();
            *out += QChar(unit);
            i += 4;
        } else {
            static const char kFrom[] = "bfnrt", kTo[] = "\b\f\n\r\t";
            const char* named = strchr(kFrom, e);
            raw += named && e ? kTo[named - kFrom] : e;
        }
    }
    return false;
}

// Finds the end of the JSON string whose opening quote is at text[start]: the offset after its
// closing quote, or -1. *escaped tells whether a backslash occurs in it.
int stringEnd(const char* text, int size, int start, bool* escaped)
{
    *escaped = false;
    for (int i = start + 1; i < size; ++i) {
        if (text[i] == '"')
            return i + 1;
        if (text[i] == '\\') {
            *escaped = true;
            ++i;
        }
    }
    return -1;
}

// One open object or array of the walk below.
struct WalkLevel
{
    bool object;
    bool expectKey;
    // Every member so far, with whether its value was an object or array; objects are small, so
    // a list is quicker than a hash.
    QVector<QPair<QString, bool>> keys;

    bool expectsKey() const { return object && expectKey; }
    // Records the next member's name; true when it replaces an earlier member of this name whose
    // value was an object or array.
    bool addKey(const QString& key)
    {
        for (const auto& k : qAsConst(keys))
            if (k.second && k.first == key)
                return true;
        keys.append({key, false}); // marked when its value is an object or array
        expectKey = false;
        return false;
    }
    // The value of the current member opens an object or array.
    void markContainerValue()
    {
        if (object && !expectKey && !keys.isEmpty())
            keys.last().second = true;
    }
};

// Follows one character outside strings; false at a closing mark with nothing open.
bool followMark(QVector<WalkLevel>& levels, char c)
{
    switch (c) {
    case '{':
    case '[':
        if (!levels.isEmpty())
            levels.last().markContainerValue();
        levels.append({c == '{', c == '{', {}});
        return true;
    case '}':
    case ']':
        if (levels.isEmpty())
            return false;
        levels.removeLast();
        return true;
    case ',':
        if (!levels.isEmpty() && levels.last().object)
            levels.last().expectKey = true;
        return true;
    default:
        return true;
    }
}

// The name in the string from text[start] (its opening quote) to text[end - 1]; false when its
// escapes do not decode.
bool memberName(const QByteArray& text, int start, int end, bool escaped, QString* key)
{
    if (!escaped) {
        *key = QString::fromUtf8(text.constData() + start + 1, end - start - 2);
        return true;
    }
    int p = start + 1;
    return readJsonString(text, &p, key);
}

// True when some object in the text names a member again after an object or array value. It walks
// strings, object and array levels and member names without validating; Qt's parser does that.
bool walkReplacesContainer(const QByteArray& bytes)
{
    QVector<WalkLevel> levels;
    const char* text = bytes.constData();
    const int size = bytes.size();
    QString key;
    for (int pos = 0; pos < size;) {
        if (text[pos] != '"') {
            if (!followMark(levels, text[pos++]))
                return false;
            continue;
        }
        bool escaped = false;
        const int end = stringEnd(text, size, pos, &escaped);
        if (end < 0)
            return false;
        if (!levels.isEmpty() && levels.last().expectsKey()) {
            if (!memberName(bytes, pos, end, escaped, &key))
                return false;
            if (levels.last().addKey(key))
                return true;
        }
        pos = end;
    }
    return false;
}

// Member names made unique: each gets a NUL and its serial number in ten digits appended, so no
// object names a member twice; restoreKeys takes them off again.
const int kSerialLength = 11;

QByteArray withUniqueKeys(const QByteArray& text)
{
    QByteArray out;
    out.reserve(text.size() + text.size() / 4);
    struct Level
    {
        bool object;
        bool expectKey;
    };
    QVector<Level> levels;
    int pos = 0;
    uint serial = 0;
    QString ignored;
    while (pos < text.size()) {
        const char c = text.at(pos);
        if (c == '"') {
            int end = pos + 1;
            if (!readJsonString(text, &end, &ignored)) {
                out += text.mid(pos);
                break;
            }
            out += text.mid(pos, end - 1 - pos);
            if (!levels.isEmpty() && levels.last().object && levels.last().expectKey) {
                out += "\\u0000" + QByteArray::number(serial++).rightJustified(10, '0');
                levels.last().expectKey = false;
            }
            out += '"';
            pos = end;
            continue;
        }
        if (c == '{' || c == '[')
            levels.append({c == '{', c == '{'});
        else if ((c == '}' || c == ']') && !levels.isEmpty())
            levels.removeLast();
        else if (c == ',' && !levels.isEmpty() && levels.last().object)
            levels.last().expectKey = true;
        out += c;
        ++pos;
    }
    return out;
}

QJsonValue restoreKeys(const QJsonValue& value);

QJsonObject restoreKeys(const QJsonObject& obj)
{
    // Inserted in the order the members were written, so the last of duplicate members wins.
    QVector<QPair<QString, QJsonValue>> members;
    for (auto it = obj.begin(); it != obj.end(); ++it)
        members.append({it.key(), it.value()});
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
        return a.first.right(kSerialLength - 1) < b.first.right(kSerialLength - 1);
    });
    QJsonObject restored;
    for (const auto& m : members)
        restored.insert(m.first.left(m.first.size() - kSerialLength), restoreKeys(m.second));
    return restored;
}

QJsonValue restoreKeys(const QJsonValue& value)
{
    if (value.isObject())
        return restoreKeys(value.toObject());
    if (value.isArray()) {
        QJsonArray restored;
        for (const QJsonValue& item : value.toArray())
            restored.append(restoreKeys(item));
        return restored;
    }
    return value;
}

// Compact text of plain JSON, written straight from the input: the same bytes QJsonDocument gives
// (members sorted by name, numbers as Qt writes them), for the common shape of storage data. Anything
// else (escapes, text beyond printable ASCII, a member named twice, unusual numbers, deep nesting,
// broken syntax) is left to Qt's parser: the writer then reports false and its output is unused.
class CPlainJsonWriter
{
public:
    explicit CPlainJsonWriter(const QByteArray& text)
        : _p(text.constData()), _end(text.constData() + text.size())
    {
    }

    bool write(QByteArray* out)
    {
        skipSpace();
        if (_p == _end || (*_p != '{' && *_p != '['))
            return false;
        if (!value(out, 0))
            return false;
        skipSpace();
        return _p == _end;
    }

private:
    static const int kMaxDepth = 256; // far below Qt's own limit

    void skipSpace()
    {
        while (_p != _end && (*_p == ' ' || *_p == '\t' || *_p == '\n' || *_p == '\r'))
            ++_p;
    }

    bool value(QByteArray* out, int depth)
    {
        skipSpace();
        if (_p == _end)
            return false;
        switch (*_p) {
        case '{':
            return object(out, depth + 1);
        case '[':
            return array(out, depth + 1);
        case '"':
            return string(out);
        case 't':
            return literal("true", out);
        case 'f':
            return literal("false", out);
        case 'n':
            return literal("null", out);
        default:
            return number(out);
        }
    }

    bool literal(const char* word, QByteArray* out)
    {
        const size_t n = strlen(word);
        if (size_t(_end - _p) < n || memcmp(_p, word, n) != 0)
            return false;
        out->append(word, int(n));
        _p += n;
        return true;
    }

    // Printable ASCII without escapes, which Qt writes back as it stands.
    bool string(QByteArray* out)
    {
        const char* start = _p++;
        while (_p != _end && *_p != '"') {
            if (uchar(*_p) < 0x20 || uchar(*_p) > 0x7e || *_p == '\\')
                return false;
            ++_p;
        }
        if (_p == _end)
            return false;
        ++_p;
        out->append(start, int(_p - start));
        return true;
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    void skipDigits()
    {
        while (_p != _end && isDigit(*_p))
            ++_p;
    }

    bool number(QByteArray* out)
    {
        const char* start = _p;
        bool isInt = true;
        if (!skipNumber(&isInt))
            return false;
        const QByteArray text = QByteArray::fromRawData(start, int(_p - start));
        return isInt ? writeInteger(text, out) : writeFraction(text, out);
    }

    // Moves past a number of JSON's syntax without exponent (*isInt when it has no fraction
    // either); false for anything else, and at the end of the text, where no value may end.
    bool skipNumber(bool* isInt)
    {
        if (_p != _end && *_p == '-')
            ++_p;
        if (_p == _end || !isDigit(*_p))
            return false;
        if (*_p == '0')
            ++_p;
        else
            skipDigits();
        *isInt = _p == _end || *_p != '.';
        if (!*isInt) {
            if (++_p == _end || !isDigit(*_p))
                return false;
            skipDigits();
        }
        if (_p != _end && (*_p == 'e' || *_p == 'E'))
            return false; // exponents are Qt's
        return _p != _end;
    }

    // Qt writes integers through a double: up to 15 digits they come out as they stand (JSON has
    // no leading zeros), bar "-0"; longer ones are Qt's.
    static bool writeInteger(const QByteArray& text, QByteArray* out)
    {
        const int digits = text.size() - (text.at(0) == '-');
        if (digits > 15)
            return false;
        out->append(text == "-0" ? QByteArray("0") : text);
        return true;
    }

    // Qt writes an integral value as an integer (beyond 2^53 it rounds digits of its own), any
    // other in the fewest digits that read back as the same double.
    static bool writeFraction(const QByteArray& text, QByteArray* out)
    {
        bool ok = false;
        const double d = text.toDouble(&ok);
        if (!ok || !std::isfinite(d))
            return false;
        if (std::floor(d) != d) {
            out->append(QByteArray::number(d, 'g', QLocale::FloatingPointShortest));
            return true;
        }
        if (std::fabs(d) > 9007199254740992.0)
            return false;
        out->append(QByteArray::number(qint64(d)));
        return true;
    }

    // Enters an array or object at its opening mark: false past the depth bound, *empty when
    // it closes at once (the closing mark then read and written too).
    bool open(char close, QByteArray* out, int depth, bool* empty)
    {
        if (depth > kMaxDepth)
            return false;
        out->append(*_p++);
        skipSpace();
        *empty = _p != _end && *_p == close;
        if (*empty) {
            ++_p;
            out->append(close);
        }
        return true;
    }

    enum class After
    {
        Next,   // a comma, read and written
        Closed, // the closing mark, read but not written: the caller may still reorder
        Bad
    };
    After afterItem(char close, QByteArray* out)
    {
        skipSpace();
        if (_p == _end)
            return After::Bad;
        if (*_p == close) {
            ++_p;
            return After::Closed;
        }
        if (*_p != ',')
            return After::Bad;
        ++_p;
        out->append(',');
        return After::Next;
    }

    bool array(QByteArray* out, int depth)
    {
        bool empty = false;
        if (!open(']', out, depth, &empty))
            return false;
        if (empty)
            return true;
        for (;;) {
            if (!value(out, depth))
                return false;
            const After next = afterItem(']', out);
            if (next == After::Bad)
                return false;
            if (next == After::Closed)
                break;
        }
        out->append(']');
        return true;
    }

    struct Member
    {
        int nameStart, nameLength; // the name with its quotes, within the output
        int start, length;         // the whole member: name, colon and value
    };

    using Members = QVarLengthArray<Member, 16>;

    bool object(QByteArray* out, int depth)
    {
        bool empty = false;
        if (!open('}', out, depth, &empty))
            return false;
        if (empty)
            return true;
        // Members are written as they come, then put in Qt's order (by name) if they came in another.
        Members members;
        bool ordered = true;
        if (!readMembers(out, depth, &members, &ordered))
            return false;
        if (!ordered && !reorder(out, members))
            return false;
        out->append('}');
        return true;
    }

    // The members up to the closing mark, which is read but left to the caller to write;
    // *ordered stays set while each name follows the one before in Qt's order.
    bool readMembers(QByteArray* out, int depth, Members* members, bool* ordered)
    {
        for (;;) {
            Member m;
            if (!member(out, depth, &m) || !followsLast(*out, *members, m, ordered))
                return false;
            members->append(m);
            const After next = afterItem('}', out);
            if (next != After::Next)
                return next == After::Closed;
        }
    }

    // One member, name, colon and value, written as it comes; *m says where it went.
    bool member(QByteArray* out, int depth, Member* m)
    {
        skipSpace();
        if (_p == _end || *_p != '"')
            return false;
        m->start = m->nameStart = out->size();
        if (!string(out))
            return false;
        m->nameLength = out->size() - m->nameStart;
        skipSpace();
        if (_p == _end || *_p != ':')
            return false;
        ++_p;
        out->append(':');
        if (!value(out, depth))
            return false;
        m->length = out->size() - m->start;
        return true;
    }

    // False when m's name is the last member's (a name given twice is Qt's to resolve); clears
    // *ordered when it comes before it.
    static bool followsLast(const QByteArray& out, const Members& members, const Member& m, bool* ordered)
    {
        if (members.isEmpty())
            return true;
        const int order = compareNames(out, members.last(), m);
        *ordered = *ordered && order < 0;
        return order != 0;
    }

    // Qt's order of names; for printable ASCII that is byte order of the names without their quotes.
    static int compareNames(const QByteArray& out, const Member& a, const Member& b)
    {
        const int n = qMin(a.nameLength, b.nameLength) - 2;
        const int c = memcmp(out.constData() + a.nameStart + 1, out.constData() + b.nameStart + 1, size_t(n));
        return c != 0 ? c : a.nameLength - b.nameLength;
    }

    static bool reorder(QByteArray* out, Members& members)
    {
        const int first = members[0].start; // members come in the order they were written
        const QByteArray& text = *out;
        std::sort(members.begin(), members.end(),
                  [&](const Member& a, const Member& b) { return compareNames(text, a, b) < 0; });
        QByteArray sorted;
        sorted.reserve(out->size() - first);
        for (int i = 0; i < members.size(); ++i) {
            if (i > 0) {
                if (compareNames(text, members[i - 1], members[i]) == 0)
                    return false;
                sorted.append(',');
            }
            sorted.append(text.constData() + members[i].start, members[i].length);
        }
        out->truncate(first);
        out->append(sorted);
        return true;
    }

    const char* _p;
    const char* _end;
};

} // namespace

namespace {

// Printable ASCII that needs no escape in either form.
inline bool isPlainAscii(ushort u)
{
    return u >= 0x20 && u < 0x7f && u != '"' && u != '\\';
}

// The letter of the two-unit escape of u (n for a line feed), or 0 when it has none.
inline char escapeLetter(ushort u)
{
    switch (u) {
    case '"':
        return '"';
    case '\\':
        return '\\';
    case '\b':
        return 'b';
    case '\f':
        return 'f';
    case '\n':
        return 'n';
    case '\r':
        return 'r';
    case '\t':
        return 't';
    default:
        return 0;
    }
}

// Writes the escape of u at at (a backslash and its letter, else a backslash, u and four of the
// given hex digits) and returns the new end.
inline QChar* writeEscape(QChar* at, ushort u, const char* hex)
{
    *at++ = QLatin1Char('\\');
    if (const char letter = escapeLetter(u)) {
        *at++ = QLatin1Char(letter);
        return at;
    }
    // Other control characters, DEL for the log, and for JSON lone surrogates.
    *at++ = QLatin1Char('u');
    *at++ = QLatin1Char(hex[u >> 12]);
    *at++ = QLatin1Char(hex[(u >> 8) & 0xf]);
    *at++ = QLatin1Char(hex[(u >> 4) & 0xf]);
    *at++ = QLatin1Char(hex[u & 0xf]);
    return at;
}

// For JSON, copies the unit beyond ASCII at *p as it stands, a surrogate pair whole (leaving *p at
// its second half); false for a lone surrogate, which is escaped instead.
inline bool copyBeyondAscii(QChar*& at, const QChar*& p, const QChar* end)
{
    const ushort u = p->unicode();
    if (!QChar::isSurrogate(u)) {
        *at++ = *p;
        return true;
    }
    if (!QChar::isHighSurrogate(u) || p + 1 == end || !p[1].isLowSurrogate())
        return false;
    *at++ = *p++;
    *at++ = *p;
    return true;
}

// Writes value escaped at at, which must have room for 6 units per unit of value, and returns the
// new end. The rules are QJsonDocument's (Json) or QDebug's (log); for the log, a unit beyond ASCII
// stops the writing with a null result, as QDebug's rules for those are its own.
template <bool Json> QChar* writeEscaped(QChar* at, const QString& value)
{
    static const char kHex[] = "0123456789abcdef0123456789ABCDEF";
    const char* hex = Json ? kHex : kHex + 16;
    const QChar* p = value.constData();
    const QChar* end = p + value.size();
    for (; p != end; ++p) {
        const ushort u = p->unicode();
        if (isPlainAscii(u)) {
            *at++ = *p;
            continue;
        }
        if (u >= 0x7f) {
            if (!Json)
                return nullptr;
            if (copyBeyondAscii(at, p, end))
                continue;
        }
        at = writeEscape(at, u, hex);
    }
    return at;
}

} // namespace

void SvcText::appendJsonString(QString& out, const QString& value)
{
    const int old = out.size();
    out.resize(old + 2 + 6 * value.size());
    QChar* at = out.data() + old;
    *at++ = QLatin1Char('"');
    at = writeEscaped<true>(at, value);
    *at++ = QLatin1Char('"');
    out.resize(int(at - out.constData()));
}

QString SvcText::quotedForLog(const QString& value)
{
    return quotedForLog(QString(), value);
}

QString SvcText::quotedForLog(const QString& prefix, const QString& value)
{
    QString out(prefix.size() + 2 + 6 * value.size(), Qt::Uninitialized);
    QChar* at = std::copy(prefix.constBegin(), prefix.constEnd(), out.data());
    *at++ = QLatin1Char('"');
    at = writeEscaped<false>(at, value);
    if (!at) {
        // Beyond ASCII QDebug's own rules (which characters print) apply.
        out = QString(prefix.constData(), prefix.size());
        QDebug(&out).nospace() << value;
        return out;
    }
    *at++ = QLatin1Char('"');
    out.resize(int(at - out.constData()));
    return out;
}

bool SvcText::replacesContainer(const QByteArray& text)
{
    return walkReplacesContainer(text);
}

bool SvcText::writePlainCompactJson(const QByteArray& text, QByteArray* compact)
{
    compact->clear();
    compact->reserve(text.size());
    return CPlainJsonWriter(text).write(compact);
}

QJsonDocument SvcText::parseJson(const QByteArray& text, QJsonParseError* error)
{
    if (!replacesContainer(text))
        return QJsonDocument::fromJson(text, error);
    // Parsed with unique member names: the same syntax is accepted or refused, and nothing leaks.
    const QJsonDocument unique = QJsonDocument::fromJson(withUniqueKeys(text), error);
    if (error->error != QJsonParseError::NoError)
        return QJsonDocument();
    if (unique.isObject())
        return QJsonDocument(restoreKeys(unique.object()));
    return QJsonDocument(restoreKeys(QJsonValue(unique.array())).toArray());
}

CSocketClient::CSocketClient(QObject* parent, bool withSocket) : QObject(parent)
{
    _destination.sin_family = AF_INET;
    _destination.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(this, SIGNAL(sendSocket(QString)), this, SLOT(slotSend(QString)));
    if (withSocket)
        CreateSocket();
}

CSocketClient::~CSocketClient()
{
    delete _pSocket;
}

void CSocketClient::CreateSocket()
{
    // A socket made before the thread has an event loop (library linked, not loaded, ahead of the Qt
    // application) never reports a datagram; ConnectTo makes it again once there is one.
    _socketWithoutEvents = !QAbstractEventDispatcher::instance();
    if (_socketWithoutEvents)
        qDebug() << "localservice socket created before the Qt application, made again on connect";
    _pSocket = new QUdpSocket;
    // Without the port no notice can arrive; say so once, and keep sending (sending needs no bind).
    if (!_pSocket->bind(QHostAddress::LocalHost, kLocalPort))
        qDebug() << "localservice cannot bind 127.0.0.1:55555, notices will not arrive:"
                 << _pSocket->errorString();
    connect(_pSocket, SIGNAL(error(QAbstractSocket::SocketError)), this,
            SLOT(displayError(QAbstractSocket::SocketError)));
    connect(_pSocket, SIGNAL(readyRead()), this, SLOT(Slot_RecvMsgFromPDFService()));
}

bool CSocketClient::ConnectTo(QString port)
{
    _port = port;
    _destination.sin_port = htons(_port.toUShort());
    if (_pSocket && _socketWithoutEvents && QAbstractEventDispatcher::instance() && _recvDepth == 0) {
        delete _pSocket;
        _pSocket = nullptr;
    }
    // A connect after a disconnect brings sending and receiving back with a fresh socket.
    if (!_pSocket)
        CreateSocket();
    return true;
}

bool CSocketClient::CloseSocket()
{
    if (!_pSocket)
        return true;
    QUdpSocket* socket = _pSocket;
    _pSocket = nullptr;
    if (_recvDepth > 0) {
        // Closed from a notice callback: the socket's own readyRead emission is still on the stack.
        // Release the port now; the object is parked as a child and handed to deleteLater only when
        // the receive slot returns (a deleteLater from a dialog's event loop inside the callback
        // would run in that loop, under the emission).
        socket->disconnect(this);
        socket->close();
        socket->setParent(this);
    } else {
        delete socket;
    }
    return true;
}

void CSocketClient::sendMessage(QString msg)
{
    if (!_pSocket)
        return;
    const QString framed = QLatin1String(kFrameHead) + msg + QLatin1String(kEndMarker);
    const int total = framed.size();
    // Anyone listening beside slotSend gets every piece through the signal; otherwise the piece goes
    // from here to the socket as slotSend would write it, without a 128-character text in between.
    const bool observed = _sendSocketReceivers != 1;
    const QChar* units = framed.constData();
    int pos = 0;
    while (pos < total) {
        int length = qMin(kPieceLength, total - pos);
        // A surrogate pair stays in one piece: split, both halves would arrive as replacement
        // characters. 25 units still fit the 128 bytes.
        if (total - pos > kPieceLength && units[pos + kPieceLength - 1].isHighSurrogate() &&
            units[pos + kPieceLength].isLowSurrogate())
            length = kPieceLength + 1;
        if (observed) {
            QString piece = framed.mid(pos, length);
            piece.append(QString(kDatagramLength - length, kFill));
            emit sendSocket(piece);
        } else {
            writePiece(units + pos, length);
        }
        if (!_pSocket)
            return;
        pos += length;
    }
}

void CSocketClient::connectNotify(const QMetaMethod&)
{
    _sendSocketReceivers = receivers(SIGNAL(sendSocket(QString)));
}

void CSocketClient::disconnectNotify(const QMetaMethod&)
{
    _sendSocketReceivers = receivers(SIGNAL(sendSocket(QString)));
}

void CSocketClient::writePiece(const QChar* units, int length)
{
    char datagram[kDatagramLength];
    int size = 0;
    bool ascii = true;
    for (int i = 0; i < length; ++i) {
        const ushort u = units[i].unicode();
        ascii = ascii && u < 0x80;
        datagram[i] = char(u);
    }
    if (ascii) {
        size = length;
    } else {
        const QByteArray utf8 = QString::fromRawData(units, length).toUtf8();
        size = qMin(utf8.size(), kDatagramLength);
        memcpy(datagram, utf8.constData(), size_t(size));
    }
    memset(datagram + size, '+', size_t(kDatagramLength - size));
    writeDatagram(datagram, kDatagramLength);
}

void CSocketClient::slotSend(QString msg)
{
    if (!_pSocket)
        return;
    const QByteArray datagram = msg.toUtf8().left(kDatagramLength);
    writeDatagram(datagram.constData(), datagram.size());
}

void CSocketClient::writeDatagram(const char* data, int size)
{
    const qintptr fd = _pSocket->socketDescriptor();
    if (fd >= 0 && ::sendto(int(fd), data, size_t(size), 0, reinterpret_cast<const sockaddr*>(&_destination),
                            sizeof _destination) == size)
        return;
    // Written again through the socket, which reports its failure through its error signal (nothing
    // was sent by the first try). A socket whose bind failed has no descriptor yet and always goes here.
    static const QHostAddress destination(QStringLiteral("127.0.0.1"));
    _pSocket->writeDatagram(data, size, destination, ntohs(_destination.sin_port));
}

void CSocketClient::displayError(QAbstractSocket::SocketError error)
{
    qDebug() << "displayerror:" << QMetaEnum::fromType<QAbstractSocket::SocketError>().valueToKey(error);
}

void CSocketClient::Slot_RecvMsgFromPDFService()
{
    ++_recvDepth;
    // _pSocket is read afresh each round: a callback may close the socket or open a new one.
    while (_pSocket && _pSocket->hasPendingDatagrams()) {
        QByteArray datagram;
        datagram.resize(int(qMax<qint64>(0, _pSocket->pendingDatagramSize())));
        QHostAddress sender;
        quint16 senderPort = 0;
        const qint64 read = _pSocket->readDatagram(datagram.data(), datagram.size(), &sender, &senderPort);
        datagram.resize(int(qMax<qint64>(0, read)));

        qDebug() << "";
        qDebug() << "localservice recv msg from pdfservice:" << datagram << "error"
                 << _pSocket->errorString();
        qDebug() << "";

        if (!acceptsSender(sender, senderPort)) {
            qDebug() << "localservice dropped msg from unexpected sender" << sender.toString() << senderPort;
            continue;
        }
        if (!datagram.isEmpty() && _pReceiver)
            _pReceiver->ParseMsgRecvFromPDFService(datagram);
    }
    if (--_recvDepth == 0) {
        // Sockets closed meanwhile go once control is back in the loop that delivered readyRead.
        for (QUdpSocket* closed : findChildren<QUdpSocket*>(QString(), Qt::FindDirectChildrenOnly))
            closed->deleteLater();
    }
}

bool CSocketClient::acceptsSender(const QHostAddress& sender, quint16 senderPort) const
{
    // Only the service may speak: 127.0.0.1, from the chosen port (either service port until one is
    // chosen). Any other local process, on another loopback address or port, could otherwise feed
    // the host forged permission notices.
    if (sender.protocol() != QAbstractSocket::IPv4Protocol || sender.toIPv4Address() != INADDR_LOOPBACK)
        return false;
    if (!_port.isEmpty())
        return senderPort == ntohs(_destination.sin_port);
    return senderPort == kServicePorts[0] || senderPort == kServicePorts[1];
}

CServiceCommunication::CServiceCommunication() : _pSwitch(CServiceSwitch::GetInstance())
{
    _client.SetReceiver(this);
}

CServiceCommunication::CServiceCommunication(WithoutSocketTag)
    : _client(nullptr, false), _pSwitch(CServiceSwitch::GetInstance())
{
    _client.SetReceiver(this);
}

CServiceCommunication::~CServiceCommunication()
{
    CServiceSwitch::SwitchDestroy();
    _pSwitch = nullptr;
}

bool CServiceCommunication::ConnectService(int mode)
{
    qDebug() << "EXCUTE CServiceCommunication ConnectService";
    _pSwitch = CServiceSwitch::GetInstance();
    _pSwitch->SetPort(mode);
    _port = _pSwitch->GetPort();
    if (!_client.ConnectTo(_port)) {
        qDebug() << "CreateSocket ERROR";
        return false;
    }
    return true;
}

bool CServiceCommunication::DisconnectService()
{
    return _client.CloseSocket();
}

int CServiceCommunication::GetLocalServiceStauts()
{
    return 0;
}

bool CServiceCommunication::SendToService(QString message)
{
    SVC_LOG(QString(QLatin1String("")));
    SVC_LOG(SvcText::quotedForLog(QStringLiteral("LocalService: SendToService: "), message));
    SVC_LOG(QString(QLatin1String("")));
    if (message.isEmpty())
        return false;
    _client.sendMessage(message);
    return true;
}

bool CServiceCommunication::LoginUserid(std::string userid, bool isOstrel, std::string appPath)
{
    CRequestText json(QJsonDocument::Indented);
    json.add("AppPath", fromLocal8Bit(appPath)).addBool("IsOstrel", isOstrel).add("Type", 1);
    json.add("Userid", fromLocal8Bit(userid));
    return SendToService(json.text());
}

bool CServiceCommunication::LogoutUserid(std::string userid, bool isOstrel)
{
    qDebug() << "EXCUTE CServiceCommunication::LogoutUserid";
    CRequestText json(QJsonDocument::Indented);
    json.addBool("IsOstrel", isOstrel).add("Type", 2).add("Userid", fromLocal8Bit(userid));
    return SendToService(json.text());
}

KLS_HRESULT CServiceCommunication::SendStorageData(std::string data)
{
    SVC_LOG(QString(QLatin1String("EXCUTE CServiceCommunication SendStorageData")));
    // The decoded text is parsed in its UTF-8 form, so every character the host passed arrives as
    // itself whatever the local 8-bit encoding is.
    const QByteArray utf8 = fromLocal8Bit(data).toUtf8();
    QByteArray compact;
    if (!SvcText::writePlainCompactJson(utf8, &compact)) {
        QJsonParseError error;
        const QJsonDocument doc = SvcText::parseJson(utf8, &error);
        if (error.error != QJsonParseError::NoError || !(doc.isObject() || doc.isArray()))
            return -2;
        compact = doc.toJson(QJsonDocument::Compact);
    }
    CRequestText json(QJsonDocument::Compact);
    json.add("Data", QString::fromUtf8(compact)).add("Type", 1002);
    return SendToService(json.text()) ? 0 : -2;
}

bool CServiceCommunication::SendACLReply(int aclChangeType, QString docid, QString dataId)
{
    qDebug() << "LocalService: SendACLReply to PDFService changetype:" << aclChangeType << "DocId:" << docid;
    CRequestText json(QJsonDocument::Compact);
    json.add("AclChangeType", aclChangeType).add("DataId", dataId).add("Docid", docid).add("Type", 1003);
    return SendToService(json.text());
}

bool CServiceCommunication::SendUpdateNotificationDoc(int type, const std::string& userid,
                                                      const std::string& docid, const std::string& verid)
{
    CRequestText json(QJsonDocument::Indented);
    json.add("Docid", fromLocal8Bit(docid)).add("Type", type).add("Userid", fromLocal8Bit(userid));
    json.add("Verid", fromLocal8Bit(verid));
    return SendToService(json.text());
}

bool CServiceCommunication::AddUpdateNotificationDoc(std::string userid, std::string docid, std::string verid)
{
    qDebug() << "EXCUTE CServiceCommunication AddUpdateNotificationDoc";
    return SendUpdateNotificationDoc(1005, userid, docid, verid);
}

bool CServiceCommunication::DelUpdateNotificationDoc(std::string userid, std::string docid, std::string verid)
{
    qDebug() << "EXCUTE CServiceCommunication DelUpdateNotificationDoc";
    return SendUpdateNotificationDoc(1006, userid, docid, verid);
}

KLS_HRESULT CServiceCommunication::SendDocShareReviewReply(QString dataId)
{
    qDebug() << "LocalService: EXCUTE CServiceCommunication SendDocShareReviewReply";
    CRequestText json(QJsonDocument::Compact);
    json.add("DataId", dataId).add("Type", 1008);
    return SendToService(json.text()) ? 1 : 0;
}

KLS_HRESULT CServiceCommunication::SendShareReviewDoc(int type, const QString& userid, const QString& docid,
                                                      int reviewType)
{
    CRequestText json(QJsonDocument::Compact);
    json.add("Docid", docid).add("ReviewType", reviewType).add("Type", type).add("Userid", userid);
    return SendToService(json.text()) ? 1 : 0;
}

KLS_HRESULT CServiceCommunication::AddShareReviewDoc(QString userid, QString docid, int reviewType)
{
    qDebug() << "LocalService: EXCUTE CServiceCommunication AddShareReviewDoc";
    return SendShareReviewDoc(1009, userid, docid, reviewType);
}

KLS_HRESULT CServiceCommunication::DelShareReviewDoc(QString userid, QString docid, int reviewType)
{
    qDebug() << "LocalService: EXCUTE CServiceCommunication DelShareReviewDoc";
    return SendShareReviewDoc(1010, userid, docid, reviewType);
}

KLS_HRESULT CServiceCommunication::SetConnectedReviewPollTime(unsigned long pollTime)
{
    qDebug() << "LocalService: EXCUTE CServiceCommunication SetConnectedReviewPollTime";
    CRequestText json(QJsonDocument::Compact);
    // The service reads a 32-bit number: keep the low 32 bits, as a signed value.
    json.add("PollTime", qint32(quint32(pollTime & 0xFFFFFFFFul))).add("Type", 1011);
    return SendToService(json.text()) ? 1 : 0;
}

bool CServiceCommunication::SetUpdateDRMPermCallback(PFN_KLS_PERM_CALLBACK pfn)
{
    _pfnPermCallback = pfn;
    return true;
}

bool CServiceCommunication::SetDocShareReviewCallbacks(PFN_KLS_SHAREREVIEW_CALLBACK pfn)
{
    _pfnShareReviewCallback = pfn;
    return true;
}

void CServiceCommunication::ParseMsgRecvFromPDFService(QByteArray msg)
{
    // A member named twice is read as Qt reads it, the last value winning; only a notice whose
    // repeated member replaces an object or array is dropped, as Qt's parser would leak that value.
    if (SvcText::replacesContainer(msg))
        return;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(msg, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return;
    const QJsonObject obj = doc.object();
    const QJsonValue type = obj.value(QLatin1String("Type"));
    if (type.isUndefined() || type.isNull())
        return;
    switch (readInt(type)) {
    case 1100:
        RecvDRMaclNotice(obj);
        break;
    case 1103:
        RecvShareReviewNotice(obj);
        break;
    default:
        break;
    }
}

void CServiceCommunication::RecvDRMaclNotice(QJsonObject obj)
{
    const PFN_KLS_PERM_CALLBACK callback = _pfnPermCallback;
    if (!callback)
        return;
    auto* record = new _KLS_RMS_PREMISSION_MSG;
    record->Userid = readString(obj, "Userid");
    record->AclChangeType = readInt(obj, "AclChangeType");
    record->Docid = readString(obj, "Docid");
    record->DataId = readString(obj, "DataId");
    record->PermURL = readString(obj, "PermURL");
    record->Permission = readInt(obj, "Permission");
    record->Requester = readString(obj, "Requester");
    callback(record);
}

void CServiceCommunication::RecvShareReviewNotice(QJsonObject obj)
{
    const PFN_KLS_SHAREREVIEW_CALLBACK callback = _pfnShareReviewCallback;
    if (!callback)
        return;
    auto* record = new _KLS_DOC_SHAREREVIEW_NOTICE_;
    record->DataId = readString(obj, "DataId");
    record->Docid = readString(obj, "Docid");
    record->Userid = readString(obj, "Userid");
    record->JsonMsg = readString(obj, "JsonMsg");
    callback(record);
}
