#pragma once

#include <QByteArray>
#include <QJsonDocument>

// Qt's JSON parser mishandles an object that names a member twice: it loses the memory of an object
// or array value that a later member of the same name replaces, and in a larger object (from 17
// members) that holds an object or array it keeps other values than the last ones, and may lose the
// memory of a container among them. This guard finds
// such text, so a notice can be dropped before Qt parses it, and parses text that names a member
// twice without either fault.
class CDuplicateMemberGuard
{
public:
    // True when some object in the text names a member again after an object or array value. The
    // walk follows strings, levels and member names without validating; Qt's parser does that.
    static bool ReplacesContainer(const QByteArray& text);
    // True when some object in the text names a member twice, whatever its values.
    static bool NamesAMemberTwice(const QByteArray& text);
    // Parses as QJsonDocument::fromJson is meant to (the last of duplicate members wins), without
    // the leak and without the wrong choice.
    static QJsonDocument Parse(const QByteArray& text, QJsonParseError* error);
};
