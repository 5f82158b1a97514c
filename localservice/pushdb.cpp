/*
 * Builds one shared CPushDB on first use, without locking; after DBDestroy, GetInstance builds a
 * new one.
 */
#include "pushdb.h"

CPushDB* CPushDB::_pInstance = nullptr;

CPushDB* CPushDB::GetInstance()
{
    if (!_pInstance)
        _pInstance = new CPushDB;
    return _pInstance;
}

void CPushDB::DBDestroy()
{
    delete _pInstance;
    _pInstance = nullptr;
}

int CPushDB::Load(QString path)
{
    Q_UNUSED(path);
    return 0;
}
