#pragma once

#include <QString>

// Names of the local PDF service and the port chosen by the connection mode. Process-wide singleton,
// used only on the thread that owns CommProcess.
class CServiceSwitch
{
public:
    static CServiceSwitch* GetInstance();
    static void SwitchDestroy();

    void SetPort(int mode);
    QString GetPort() const { return _port; }
    QString GetServiceName() const { return _serviceName; }
    QString GetServiceDesc() const { return _serviceDesc; }
    QString GetServiceDisplayName() const { return _serviceDisplayName; }
    static QString GetProductName();

private:
    CServiceSwitch();
    CServiceSwitch(const CServiceSwitch&) = delete;
    CServiceSwitch& operator=(const CServiceSwitch&) = delete;

    void SetServiceName();
    void SetServiceDesc();
    void SetServiceDisplayName();

    QString _serviceName;
    QString _serviceDesc;
    QString _serviceDisplayName;
    QString _port;

    static CServiceSwitch* _pInstance;
};
