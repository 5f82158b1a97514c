#pragma once

#include <QObject>
#include <QString>

// Placeholder for the push-message store: it loads nothing yet.
class CPushDB : public QObject
{
    Q_OBJECT
public:
    static CPushDB* GetInstance();
    static void DBDestroy();

    int Load(QString path);

private:
    CPushDB() = default;

    static CPushDB* _pInstance;
};
