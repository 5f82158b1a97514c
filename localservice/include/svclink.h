// svclink: the interface a host application (the reader) uses to talk to the local PDF service.
//
// The host loads the library into its own process on a thread that has a Qt event loop
// (create the QCoreApplication first; a host that links the library at build time gets its socket
// made again by KLS_ConnectLocalService, once the application exists), calls every export from that
// thread, calls KLS_ConnectLocalService before its first request, and hands every record it
// receives in a callback back exactly once through KLS_ReleaseBuffer.
#pragma once

#include <QString>

#define KLS_EXPORT __attribute__((visibility("default")))

typedef long long KLS_HRESULT;

// The results the exports return.
constexpr KLS_HRESULT KLS_OK = 0;      // done: handed to the transport, or the setting stored
constexpr KLS_HRESULT KLS_FAILED = -2; // failed, or not provided by this library

// Access-rights change, handed to the permission callback; release kind 1.
struct _KLS_RMS_PREMISSION_MSG
{
    int AclChangeType;
    QString Docid;
    QString Userid;
    QString DataId;
    QString PermURL;
    QString Requester;
    int Permission;
};

// Shared-review event, handed to the shared-review callback; release kind 4.
struct _KLS_DOC_SHAREREVIEW_NOTICE_
{
    QString DataId;
    QString JsonMsg;
    QString Docid;
    QString Userid;
};

typedef void (*PFN_KLS_PERM_CALLBACK)(_KLS_RMS_PREMISSION_MSG* msg);
typedef void (*PFN_KLS_SHAREREVIEW_CALLBACK)(_KLS_DOC_SHAREREVIEW_NOTICE_* notice);

enum
{
    KLS_BUFFER_PERMISSION_MSG = 1,
    KLS_BUFFER_SHAREREVIEW_NOTICE = 4
};

class CServiceCommunication;
// The library's one service-communication object, built when the library is loaded.
extern KLS_EXPORT CServiceCommunication CommProcess;

extern "C" {

// Connection and status.
KLS_EXPORT KLS_HRESULT KLS_ConnectLocalService(int mode);
KLS_EXPORT KLS_HRESULT KLS_DisConnectLocalService();
KLS_EXPORT KLS_HRESULT KLS_GetLocalServiceStauts();

// Requests. Text given as const char* is NUL-terminated, in the process's local 8-bit encoding.
KLS_EXPORT KLS_HRESULT KLS_SubscribeUserid(bool isOstrel, const char* userid, const char* appPath);
KLS_EXPORT KLS_HRESULT KLS_UnSubscribeUserid(bool isOstrel, const char* userid);
KLS_EXPORT KLS_HRESULT KLS_SendStorageData(const char* data);
KLS_EXPORT KLS_HRESULT KLS_AddUpdateNotificationDoc(const char* userid, const char* docid, const char* verid);
KLS_EXPORT KLS_HRESULT KLS_DelUpdateNotificationDoc(const char* userid, const char* docid, const char* verid);
KLS_EXPORT KLS_HRESULT KLS_AddConnectedReviewDoc(QString userid, QString docid, int reviewType);
KLS_EXPORT KLS_HRESULT KLS_DelConnectedReviewDoc(QString userid, QString docid, int reviewType);
KLS_EXPORT KLS_HRESULT KLS_SetConnectedReviewPollTime(unsigned long pollTime);
KLS_EXPORT KLS_HRESULT KLS_SendDocShareReviewReply(QString dataId);
KLS_EXPORT KLS_HRESULT KLS_SendACLReply(_KLS_RMS_PREMISSION_MSG* msg);

// Callbacks and records.
KLS_EXPORT KLS_HRESULT KLS_SetUpdatePermCallbacks(PFN_KLS_PERM_CALLBACK pfn);
KLS_EXPORT KLS_HRESULT KLS_SetDocShareReviewCallbacks(PFN_KLS_SHAREREVIEW_CALLBACK pfn);
KLS_EXPORT KLS_HRESULT KLS_ReleaseBuffer(void* buffer, int type);

// Provided without function; they return fixed results.
KLS_EXPORT KLS_HRESULT KLS_UploadCDocInfo();
KLS_EXPORT KLS_HRESULT KLS_SubscribeDRMUpdate();
KLS_EXPORT KLS_HRESULT KLS_SubscribeDocSearchNotice();
KLS_EXPORT KLS_HRESULT KLS_AddsubscriptionDocument();
KLS_EXPORT KLS_HRESULT KLS_DelsubscriptionDocument();
KLS_EXPORT KLS_HRESULT KLS_StartLocalService();
KLS_EXPORT KLS_HRESULT KLS_SendDocSearchReply();
}
