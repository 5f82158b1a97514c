#pragma once
// The process context and the per-thread contexts: private data slots, the thread handler, each
// thread's last error and exception frames. The process context lives in the default memory
// manager; threads made by KV_Thread_Create (and the thread that initialised the process) have
// a context of their own, other threads none.
#include "kv_basic.h"
#include "kv_basic_array.h"
#include "kv_basic_exception.h"
#include "kv_basic_map.h"
#include "kv_basic_memmgr.h"
#include "kvcrt_posix.h"

typedef void (*KV_CALLBACK_FREEDATA)(void* data);

// Private data that is an object, deleted through its virtual destructor.
class CKV_DestructObject : public CKV_Object
{
public:
    virtual ~CKV_DestructObject() = default;
};

struct KV_PRIVATEDATA
{
    void* key;
    void* data;
    KV_CALLBACK_FREEDATA callback;
    KV_INT32 bObject; // data is a CKV_DestructObject
};
static_assert(sizeof(KV_PRIVATEDATA) == 32, "a private data record is 32 bytes");

// Records in insertion order, at most one per key.
class CKV_PrivateData
{
public:
    CKV_PrivateData() = default;
    ~CKV_PrivateData() { ClearAll(); }
    CKV_PrivateData(const CKV_PrivateData&) = delete;
    CKV_PrivateData& operator=(const CKV_PrivateData&) = delete;

    // Adds or replaces the record for key; an old record's data is released first. A null key
    // does nothing. False (nothing stored, the data still the caller's) when no record can be
    // allocated.
    bool SetPrivateData(void* key, void* data, KV_CALLBACK_FREEDATA callback);
    bool SetPrivateObj(void* key, CKV_DestructObject* pObject);
    void* GetPrivateData(void* key) const;
    // Removes the record without releasing its data.
    bool RemovePrivateData(void* key);
    // Releases every record's data, in order, and empties the list.
    void ClearAll();
    KV_INT32 GetCount() const { return m_Records.GetSize(); }

private:
    bool Store(void* key, void* data, KV_CALLBACK_FREEDATA callback, KV_INT32 bObject);
    KV_INT32 Find(void* key) const;
    static void ReleaseData(const KV_PRIVATEDATA& record);

    CKV_ArrayTemplate<KV_PRIVATEDATA> m_Records;
};

class CKV_ThreadContext : public CKV_Object
{
public:
    CKV_PrivateData m_PrivateData;
    CKV_ExceptionContext m_ExceptionContext;
    KV_INT32 m_LastError = 0;
};

class CKV_ProcessContext : public CKV_Object
{
public:
    CKV_PrivateData m_PrivateData;
    CKV_MapPtrToPtr m_ThreadMap{10};
    void* m_pThreadHandler = nullptr;
};

// Once, on the main thread, before threads are made: creates the process context (when the
// default manager has none) and gives the calling thread its context.
void KV_Process_Initialize();
// Once at the end, after those threads have ended: releases the process private data and every
// registered thread context, then the process context.
void KV_Process_Finalize();
CKV_ProcessContext* KV_Process_GetContext();
void* KV_Process_GetPrivateData(void* key);
void KV_Process_SetPrivateData(void* key, void* data, KV_CALLBACK_FREEDATA callback);
bool KV_Process_RemovePrivateData(void* key);

// Thread start-up and end: make and register (or unregister and release) the context of the
// thread with the given handle. Null when there is no process context or no memory.
CKV_ThreadContext* KV_Process_RegisterThread(KV_HTHREAD hThread);
void KV_Process_UnregisterThread(KV_HTHREAD hThread);

CKV_ThreadContext* KV_Thread_GetContext();
CKV_ThreadContext* KV_Thread_GetContext(KV_HTHREAD hThread);
KV_INT32 KV_Thread_GetLastError();
void KV_Thread_SetLastError(KV_INT32 code);
void* KV_Thread_GetPrivateData(void* key);
void KV_Thread_SetPrivateData(void* key, void* data, KV_CALLBACK_FREEDATA callback);
bool KV_Thread_RemovePrivateData(void* key);
CKV_ExceptionContext* KV_Thread_GetExceptionContext();
void* KV_Thread_GetHandler();
void KV_Thread_SetHandler(void* pHandler);
