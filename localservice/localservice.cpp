// The exported functions: each forwards to CommProcess.
#include "svclink.h"

#include "servicecommunication.h"

#include "svclinklog.h"

#include <QDebug>

// Its constructor already tries to bind the UDP socket while the library loads; its destructor
// takes down the CServiceSwitch singleton.
CServiceCommunication CommProcess;

namespace {

KLS_HRESULT fromBool(bool handedOver)
{
    return handedOver ? KLS_OK : KLS_FAILED;
}

// The operations that report 1 when the request was handed over and 0 otherwise.
KLS_HRESULT fromHandedOver(KLS_HRESULT result)
{
    return result == 1 ? KLS_OK : KLS_FAILED;
}

} // namespace

// Null text or a null record cannot be composed into a request: such calls fail with -2 and send
// nothing, rather than crash the host.

KLS_HRESULT KLS_ConnectLocalService(int mode)
{
    qCInfo(lcSvclink) << "KLS_ConnectLocalService Mode:" << mode;
    if (!CommProcess.ConnectService(mode)) {
        qCInfo(lcSvclink) << "KLS_ConnectLocalService FAILED";
        return KLS_FAILED;
    }
    qCInfo(lcSvclink) << "KLS_ConnectLocalService SUCCESS";
    return KLS_OK;
}

KLS_HRESULT KLS_DisConnectLocalService()
{
    qCInfo(lcSvclink) << "KLS_DisConnectLocalService";
    CommProcess.DisconnectService();
    return KLS_OK;
}

KLS_HRESULT KLS_GetLocalServiceStauts()
{
    return KLS_OK;
}

KLS_HRESULT KLS_SubscribeUserid(bool isOstrel, const char* userid, const char* appPath)
{
    if (!userid || !appPath)
        return KLS_FAILED;
    return fromBool(CommProcess.LoginUserid(userid, isOstrel, appPath));
}

KLS_HRESULT KLS_UnSubscribeUserid(bool isOstrel, const char* userid)
{
    if (!userid)
        return KLS_FAILED;
    return fromBool(CommProcess.LogoutUserid(userid, isOstrel));
}

KLS_HRESULT KLS_SendStorageData(const char* data)
{
    if (!data)
        return KLS_FAILED;
    return CommProcess.SendStorageData(data);
}

KLS_HRESULT KLS_AddUpdateNotificationDoc(const char* userid, const char* docid, const char* verid)
{
    if (!userid || !docid || !verid)
        return KLS_FAILED;
    return fromBool(CommProcess.AddUpdateNotificationDoc(userid, docid, verid));
}

KLS_HRESULT KLS_DelUpdateNotificationDoc(const char* userid, const char* docid, const char* verid)
{
    if (!userid || !docid || !verid)
        return KLS_FAILED;
    return fromBool(CommProcess.DelUpdateNotificationDoc(userid, docid, verid));
}

KLS_HRESULT KLS_AddConnectedReviewDoc(QString userid, QString docid, int reviewType)
{
    // A null QString needs no check: it is written as an empty JSON string.
    return fromHandedOver(CommProcess.AddShareReviewDoc(userid, docid, reviewType));
}

KLS_HRESULT KLS_DelConnectedReviewDoc(QString userid, QString docid, int reviewType)
{
    return fromHandedOver(CommProcess.DelShareReviewDoc(userid, docid, reviewType));
}

KLS_HRESULT KLS_SetConnectedReviewPollTime(unsigned long pollTime)
{
    // Only the low 32 bits travel, as a signed number: 4294967295 is sent as -1.
    return fromHandedOver(CommProcess.SetConnectedReviewPollTime(pollTime));
}

KLS_HRESULT KLS_SendDocShareReviewReply(QString dataId)
{
    return fromHandedOver(CommProcess.SendDocShareReviewReply(dataId));
}

KLS_HRESULT KLS_SendACLReply(_KLS_RMS_PREMISSION_MSG* msg)
{
    if (!msg)
        return KLS_FAILED;
    return fromBool(CommProcess.SendACLReply(msg->AclChangeType, msg->Docid, msg->DataId));
}

KLS_HRESULT KLS_SetUpdatePermCallbacks(PFN_KLS_PERM_CALLBACK pfn)
{
    CommProcess.SetUpdateDRMPermCallback(pfn);
    return KLS_OK;
}

KLS_HRESULT KLS_SetDocShareReviewCallbacks(PFN_KLS_SHAREREVIEW_CALLBACK pfn)
{
    CommProcess.SetDocShareReviewCallbacks(pfn);
    return KLS_OK;
}

KLS_HRESULT KLS_ReleaseBuffer(void* buffer, int type)
{
    if (!buffer)
        return KLS_OK;
    switch (type) {
    case KLS_BUFFER_PERMISSION_MSG:
        delete static_cast<_KLS_RMS_PREMISSION_MSG*>(buffer);
        break;
    case KLS_BUFFER_SHAREREVIEW_NOTICE:
        delete static_cast<_KLS_DOC_SHAREREVIEW_NOTICE_*>(buffer);
        break;
    default:
        break;
    }
    return KLS_OK;
}

KLS_HRESULT KLS_UploadCDocInfo()
{
    return KLS_OK;
}

KLS_HRESULT KLS_SubscribeDRMUpdate()
{
    return KLS_FAILED;
}

KLS_HRESULT KLS_SubscribeDocSearchNotice()
{
    return KLS_FAILED;
}

KLS_HRESULT KLS_AddsubscriptionDocument()
{
    return KLS_FAILED;
}

KLS_HRESULT KLS_DelsubscriptionDocument()
{
    return KLS_FAILED;
}

KLS_HRESULT KLS_StartLocalService()
{
    return KLS_FAILED;
}

KLS_HRESULT KLS_SendDocSearchReply()
{
    return KLS_FAILED;
}
