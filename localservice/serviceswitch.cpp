/*
 * Supplies the service's fixed names and one of two port strings through a single lazily created
 * instance. The names are set in the constructor, but the port stays empty until SetPort has run,
 * so a mode has to be chosen before GetPort is useful.
 */
#include "serviceswitch.h"

CServiceSwitch* CServiceSwitch::_pInstance = nullptr;

CServiceSwitch* CServiceSwitch::GetInstance()
{
    if (!_pInstance)
        _pInstance = new CServiceSwitch;
    return _pInstance;
}

void CServiceSwitch::SwitchDestroy()
{
    // Resetting the pointer lets a later GetInstance build a fresh object, whose port is empty
    // again.
    delete _pInstance;
    _pInstance = nullptr;
}

CServiceSwitch::CServiceSwitch()
{
    SetServiceName();
    SetServiceDesc();
    SetServiceDisplayName();
}

void CServiceSwitch::SetPort(int mode)
{
    _port = mode == 1 ? QStringLiteral("44420") : QStringLiteral("44421");
}

QString CServiceSwitch::GetProductName()
{
    return QStringLiteral("Pagelet");
}

void CServiceSwitch::SetServiceName()
{
    _serviceName = QStringLiteral("KelvraPageletService");
}

void CServiceSwitch::SetServiceDesc()
{
    _serviceDesc.clear();
}

void CServiceSwitch::SetServiceDisplayName()
{
    _serviceDisplayName = QStringLiteral("Kelvra Pagelet Service");
}
