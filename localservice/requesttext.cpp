#include "requesttext.h"

#include <QLatin1String>

CRequestText::CRequestText(QJsonDocument::JsonFormat format) : _format(format) {}

CRequestText& CRequestText::add(const char* key, const QString& value)
{
    _object.insert(QLatin1String(key), value);
    return *this;
}

CRequestText& CRequestText::add(const char* key, int value)
{
    _object.insert(QLatin1String(key), value);
    return *this;
}

CRequestText& CRequestText::addBool(const char* key, bool value)
{
    _object.insert(QLatin1String(key), value);
    return *this;
}

QString CRequestText::text() const
{
    return QString::fromUtf8(QJsonDocument(_object).toJson(_format));
}
