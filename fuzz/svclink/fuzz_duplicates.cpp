// Storage data that names a member twice: the guard parses it without Qt's leak and without Qt's
// wrong choice among duplicates. Whatever it accepts must be a whole document (objects and arrays
// only, no trace of the names it made unique) whose text Qt reads back and writes unchanged; nothing
// may leak or crash (the sanitizers watch).
#include "duplicatememberguard.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <cstdlib>

namespace {

// True when some member name in the value holds a NUL: the guard's made-unique names end in one.
bool nameWithNul(const QJsonValue& value)
{
    if (value.isArray()) {
        for (const QJsonValue& item : value.toArray())
            if (nameWithNul(item))
                return true;
        return false;
    }
    const QJsonObject obj = value.toObject();
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (it.key().contains(QChar(0)) || nameWithNul(it.value()))
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), int(size));
    // Text that names no member twice is Qt's own to parse, and the guard hands it straight on.
    if (!CDuplicateMemberGuard::NamesAMemberTwice(text))
        return 0;
    QJsonParseError error;
    const QJsonDocument doc = CDuplicateMemberGuard::Parse(text, &error);
    if (error.error != QJsonParseError::NoError)
        return 0;
    if (!doc.isObject() && !doc.isArray())
        abort(); // accepted, yet no document
    const QJsonValue top = doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    // Qt takes a NUL in a name as \u0000 and as a raw byte alike.
    if (!text.contains("\\u0000") && !text.contains('\0') && nameWithNul(top))
        abort(); // a made-unique name left in the result
    // Compared as text: Qt writes integers beyond 2^53 rounded, so only its text reads back as itself.
    const QByteArray written = doc.toJson(QJsonDocument::Compact);
    if (CDuplicateMemberGuard::NamesAMemberTwice(written) ||
        QJsonDocument::fromJson(written).toJson(QJsonDocument::Compact) != written)
        abort(); // the result does not read back as itself
    return 0;
}
