#include "duplicatememberguard.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QPair>
#include <QString>
#include <QVector>

#include <algorithm>
#include <cstring>

namespace {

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

// How a member name is repeated in an object: not at all, after a scalar value only, or after an
// object or array value.
enum class Repeat
{
    None,
    Scalar,
    Container
};

// One open object or array of the walks below.
struct WalkLevel
{
    bool object;
    bool expectKey;
    // Every member so far, with whether its value was an object or array; objects are small, so
    // a list is quicker than a hash.
    QVector<QPair<QString, bool>> keys;

    bool expectsKey() const { return object && expectKey; }
    // Records the next member's name and says whether it names an earlier member again, and if so
    // whether that one's value was an object or array.
    Repeat addKey(const QString& key)
    {
        Repeat repeat = Repeat::None;
        for (const auto& k : qAsConst(keys)) {
            if (k.first != key)
                continue;
            if (k.second)
                return Repeat::Container;
            repeat = Repeat::Scalar;
        }
        keys.append({key, false}); // marked when its value is an object or array
        expectKey = false;
        return repeat;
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

// The strongest repeat of a member name anywhere in the text; a walk that only asks whether a name
// is repeated at all stops at the first one. It follows strings, levels and member names without
// validating; Qt's parser does that.
Repeat findRepeat(const QByteArray& bytes, Repeat enough)
{
    QVector<WalkLevel> levels;
    const char* text = bytes.constData();
    const int size = bytes.size();
    Repeat found = Repeat::None;
    QString key;
    for (int pos = 0; pos < size;) {
        if (text[pos] != '"') {
            if (!followMark(levels, text[pos++]))
                return found;
            continue;
        }
        bool escaped = false;
        const int end = stringEnd(text, size, pos, &escaped);
        if (end < 0)
            return found;
        if (!levels.isEmpty() && levels.last().expectsKey()) {
            if (!memberName(bytes, pos, end, escaped, &key))
                return found;
            found = std::max(found, levels.last().addKey(key));
            if (found >= enough)
                return found;
        }
        pos = end;
    }
    return found;
}

// Member names made unique: each gets a NUL and its serial number in ten digits appended, so no
// object names a member twice; restoreKeys takes them off again.
const int kSerialLength = 11;

QByteArray withUniqueKeys(const QByteArray& bytes)
{
    QByteArray out;
    out.reserve(bytes.size() + bytes.size() / 4);
    QVector<WalkLevel> levels;
    const char* text = bytes.constData();
    const int size = bytes.size();
    uint serial = 0;
    for (int pos = 0; pos < size;) {
        if (text[pos] != '"') {
            followMark(levels, text[pos]);
            out += text[pos++];
            continue;
        }
        bool escaped = false;
        const int end = stringEnd(text, size, pos, &escaped);
        if (end < 0) {
            out.append(text + pos, size - pos);
            break;
        }
        out.append(text + pos, end - 1 - pos);
        if (!levels.isEmpty() && levels.last().expectsKey()) {
            out += "\\u0000" + QByteArray::number(serial++).rightJustified(10, '0');
            levels.last().expectKey = false;
        }
        out += '"';
        pos = end;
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

} // namespace

bool CDuplicateMemberGuard::ReplacesContainer(const QByteArray& text)
{
    return findRepeat(text, Repeat::Container) == Repeat::Container;
}

bool CDuplicateMemberGuard::NamesAMemberTwice(const QByteArray& text)
{
    return findRepeat(text, Repeat::Scalar) != Repeat::None;
}

QJsonDocument CDuplicateMemberGuard::Parse(const QByteArray& text, QJsonParseError* error)
{
    if (!NamesAMemberTwice(text))
        return QJsonDocument::fromJson(text, error);
    // Parsed with unique member names: the same syntax is accepted or refused, Qt never has to choose
    // between duplicates, and nothing leaks.
    const QJsonDocument unique = QJsonDocument::fromJson(withUniqueKeys(text), error);
    if (error->error != QJsonParseError::NoError)
        return QJsonDocument();
    if (unique.isObject())
        return QJsonDocument(restoreKeys(unique.object()));
    return QJsonDocument(restoreKeys(QJsonValue(unique.array())).toArray());
}
