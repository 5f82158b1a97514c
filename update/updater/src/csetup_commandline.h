#pragma once
// The update parameters the reader hands over as one text: key:"value" pieces separated by
// commas, kept as a table looked up by key.
#include <QHash>
#include <QObject>
#include <QString>

class CSetup_CommandLine : public QObject
{
public:
    CSetup_CommandLine();
    ~CSetup_CommandLine() override;

    // Parses the string into the table; true when the table holds at least one key.
    bool parserParam(QString param);
    // Parses one piece; the first occurrence of a key wins.
    void doParsePice(QString piece);
    // The stored value, or a null string when the key is absent.
    QString getValue(QString key) const;
    // The reader's directory is never taken from the parameters.
    QString getReaderPathFromcmd() const;

private:
    QHash<QString, QString> m_params;
};
