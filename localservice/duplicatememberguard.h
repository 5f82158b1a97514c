#pragma once

#include <QByteArray>
#include <QJsonDocument>

// Qt's JSON parser loses the memory of an object or array value when a later member of the same name
// replaces it. This guard finds such text, so a notice can be dropped before Qt parses it, and parses
// storage data of that kind without the leak.
class CDuplicateMemberGuard
{
public:
    // True when some object in the text names a member again after an object or array value. The
    // walk follows strings, levels and member names without validating; Qt's parser does that.
    static bool ReplacesContainer(const QByteArray& text);
    // Parses as QJsonDocument::fromJson does (the last of duplicate members wins), without the leak.
    static QJsonDocument Parse(const QByteArray& text, QJsonParseError* error);
};
