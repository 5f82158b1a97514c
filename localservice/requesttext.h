#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

// One request to the service: a JSON object that QJsonDocument writes in its compact or indented
// form (members in ascending order of their names), as the text handed to the transport.
class CRequestText
{
public:
    explicit CRequestText(QJsonDocument::JsonFormat format);

    CRequestText& add(const char* key, const QString& value);
    CRequestText& add(const char* key, int value);
    CRequestText& addBool(const char* key, bool value);
    QString text() const;

private:
    QJsonDocument::JsonFormat _format;
    QJsonObject _object;
};
