/*
 * Keeps private data, last errors and exception contexts for the process and its registered
 * threads. The process context hangs off the default memory manager and maps thread handles to
 * thread contexts, which the KV_Thread_ functions look up again on each call. Without a context,
 * getters return null or zero and setters do nothing. KV_Process_Initialize has to run first,
 * since registration needs the process context. The mutex guards only the thread map, not the
 * private data lists or the fields inside a context.
 */
#include "kv_basic_context.h"

#include <new>

namespace {

// Serialises every use of the process context's thread map (threads start, end and look up
// their contexts at any time).
pthread_mutex_t g_ThreadMapLock = PTHREAD_MUTEX_INITIALIZER;

// Holds the lock until the end of the scope, including on break and return. The mutex is not
// recursive, so code in that scope must not call anything that takes it again, such as
// KV_Thread_GetContext.
class CKV_ThreadMapLock
{
public:
    CKV_ThreadMapLock() { pthread_mutex_lock(&g_ThreadMapLock); }
    ~CKV_ThreadMapLock() { pthread_mutex_unlock(&g_ThreadMapLock); }
    CKV_ThreadMapLock(const CKV_ThreadMapLock&) = delete;
    CKV_ThreadMapLock& operator=(const CKV_ThreadMapLock&) = delete;
};

// Callers pass a context that is not in the map, so release callbacks cannot reach it through
// KV_Thread_GetContext. They run before the exception context is finalised.
void DestroyThreadContext(CKV_ThreadContext* pContext)
{
    pContext->m_PrivateData.ClearAll();
    pContext->m_ExceptionContext.Finalize();
    delete pContext;
}

} // namespace

// CKV_PrivateData

KV_INT32 CKV_PrivateData::Find(void* key) const
{
    for (KV_INT32 i = 0; i < m_Records.GetSize(); i++)
        if (m_Records[i].key == key)
            return i;
    return -1;
}

// The object flag takes precedence over the callback. Data with neither is left alone and still
// belongs to whoever stored it.
void CKV_PrivateData::ReleaseData(const KV_PRIVATEDATA& record)
{
    if (!record.data)
        return;
    if (record.bObject)
        delete (CKV_DestructObject*)record.data;
    else if (record.callback)
        record.callback(record.data);
}

bool CKV_PrivateData::Store(void* key, void* data, KV_CALLBACK_FREEDATA callback, KV_INT32 bObject)
{
    if (!key)
        return false;
    KV_INT32 index = Find(key);
    if (index >= 0) {
        // The old data is taken out of the record before its release, so a release callback
        // that looks at this list never sees it twice.
        KV_PRIVATEDATA old = m_Records[index];
        m_Records[index].data = nullptr;
        ReleaseData(old);
        // The callback may have added or removed records, so the old index cannot be trusted. If
        // the key was at 1 and the callback removed record 0, the key is now at 0; if it removed
        // this key, the new record is appended instead.
        index = Find(key);
    }
    KV_PRIVATEDATA record = {key, data, callback, bObject};
    if (index >= 0)
        return m_Records.SetAt(index, record);
    return m_Records.Add(record);
}

bool CKV_PrivateData::SetPrivateData(void* key, void* data, KV_CALLBACK_FREEDATA callback)
{
    return Store(key, data, callback, 0);
}

// The parameter type matters: ReleaseData casts the stored void pointer back to exactly
// CKV_DestructObject* before deleting it.
bool CKV_PrivateData::SetPrivateObj(void* key, CKV_DestructObject* pObject)
{
    return Store(key, pObject, nullptr, 1);
}

// Null means either no record or a record whose data is null, as it is while Store is releasing
// the old value.
void* CKV_PrivateData::GetPrivateData(void* key) const
{
    if (!key)
        return nullptr;
    KV_INT32 index = Find(key);
    return index >= 0 ? m_Records[index].data : nullptr;
}

// The pointer is not handed back, so a caller who must free the data has to fetch it first.
bool CKV_PrivateData::RemovePrivateData(void* key)
{
    if (!key)
        return false;
    KV_INT32 index = Find(key);
    return index >= 0 && m_Records.RemoveAt(index);
}

void CKV_PrivateData::ClearAll()
{
    // Records are taken off the front one at a time, so callbacks that change the list never
    // see a record that is being released.
    while (m_Records.GetSize() > 0) {
        // Copied before the removal, because the slot is gone afterwards. A record that a callback
        // adds is released by this same loop.
        KV_PRIVATEDATA record = m_Records[0];
        m_Records.RemoveAt(0);
        ReleaseData(record);
    }
    m_Records.RemoveAll();
}

// Process context

CKV_ProcessContext* KV_Process_GetContext()
{
    // Read without the lock, so the process context must not be created or finalised while other
    // threads are looking it up.
    _KVMEM_KelvraMgr* pMgr = KVMEM_GetDefaultMgr();
    return pMgr ? pMgr->m_pProcessContext : nullptr;
}

CKV_ThreadContext* KV_Process_RegisterThread(KV_HTHREAD hThread)
{
    CKV_ProcessContext* pProcess = KV_Process_GetContext();
    if (!pProcess)
        return nullptr;
    CKV_ThreadContext* pContext = new CKV_ThreadContext;
    if (!pContext)
        return nullptr;
    // Done before the context enters the map, so no lookup finds one that is only partly set up.
    if (!pContext->m_ExceptionContext.Initialize()) {
        delete pContext;
        return nullptr;
    }
    bool stored;
    {
        CKV_ThreadMapLock lock;
        void* existing = nullptr;
        // A handle already registered (the initialising thread made twice) keeps its context.
        stored = !pProcess->m_ThreadMap.Lookup(hThread, existing) &&
                 pProcess->m_ThreadMap.SetAt(hThread, pContext);
    }
    // A duplicate handle also ends here, so null does not prove that the thread lacks a context.
    if (!stored) {
        DestroyThreadContext(pContext);
        return nullptr;
    }
    return pContext;
}

void KV_Process_UnregisterThread(KV_HTHREAD hThread)
{
    CKV_ProcessContext* pProcess = KV_Process_GetContext();
    if (!pProcess)
        return;
    void* pContext = nullptr;
    {
        // Lookup and removal share one lock, so if two calls name the same handle only one gets
        // the pointer and deletes it.
        CKV_ThreadMapLock lock;
        if (pProcess->m_ThreadMap.Lookup(hThread, pContext))
            pProcess->m_ThreadMap.RemoveKey(hThread);
    }
    // Released outside the lock: release callbacks may look contexts up.
    if (pContext)
        DestroyThreadContext((CKV_ThreadContext*)pContext);
}

void KV_Process_Initialize()
{
    _KVMEM_KelvraMgr* pMgr = KVMEM_GetDefaultMgr();
    // A repeated call returns here and does not register the calling thread either.
    if (!pMgr || pMgr->m_pProcessContext)
        return;
    CKV_ProcessContext* pProcess = new CKV_ProcessContext;
    if (!pProcess)
        return;
    // Must be set before registering, because KV_Process_RegisterThread finds the process context
    // through the manager.
    pMgr->m_pProcessContext = pProcess;
    KV_Process_RegisterThread(KV_Thread_GetHandle());
}

void KV_Process_Finalize()
{
    _KVMEM_KelvraMgr* pMgr = KVMEM_GetDefaultMgr();
    CKV_ProcessContext* pProcess = pMgr ? pMgr->m_pProcessContext : nullptr;
    if (!pProcess)
        return;
    // Released while the process context and the thread map are still in place, so these callbacks
    // can still look contexts up.
    pProcess->m_PrivateData.ClearAll();
    for (;;) {
        void* key = nullptr;
        void* pContext = nullptr;
        {
            CKV_ThreadMapLock lock;
            // Each pass starts again from the front, since callbacks run outside the lock and may
            // change the map, which would make a saved position stale. With two threads left, the
            // third pass finds no position and leaves the loop.
            KV_POSITION pos = pProcess->m_ThreadMap.GetStartPosition();
            if (!pos)
                break;
            pProcess->m_ThreadMap.GetNextAssoc(pos, key, pContext);
            pProcess->m_ThreadMap.RemoveKey(key);
        }
        DestroyThreadContext((CKV_ThreadContext*)pContext);
    }
    {
        CKV_ThreadMapLock lock;
        pProcess->m_ThreadMap.RemoveAll();
        // Cleared before the delete, so later lookups get null instead of a freed context.
        pMgr->m_pProcessContext = nullptr;
    }
    delete pProcess;
}

void* KV_Process_GetPrivateData(void* key)
{
    CKV_ProcessContext* pProcess = KV_Process_GetContext();
    return pProcess ? pProcess->m_PrivateData.GetPrivateData(key) : nullptr;
}

// Failure is not reported: without a process context the data is not stored and its callback is
// not run.
void KV_Process_SetPrivateData(void* key, void* data, KV_CALLBACK_FREEDATA callback)
{
    CKV_ProcessContext* pProcess = KV_Process_GetContext();
    if (pProcess)
        pProcess->m_PrivateData.SetPrivateData(key, data, callback);
}

bool KV_Process_RemovePrivateData(void* key)
{
    CKV_ProcessContext* pProcess = KV_Process_GetContext();
    return pProcess && pProcess->m_PrivateData.RemovePrivateData(key);
}

// Thread context

CKV_ThreadContext* KV_Thread_GetContext(KV_HTHREAD hThread)
{
    CKV_ProcessContext* pProcess = KV_Process_GetContext();
    if (!pProcess)
        return nullptr;
    // The lock covers only the lookup. The returned context stays valid until its handle is
    // unregistered or the process is finalised.
    CKV_ThreadMapLock lock;
    void* pContext = nullptr;
    pProcess->m_ThreadMap.Lookup(hThread, pContext);
    return (CKV_ThreadContext*)pContext;
}

CKV_ThreadContext* KV_Thread_GetContext()
{
    return KV_Thread_GetContext(KV_Thread_GetHandle());
}

// Zero is also the answer for a thread without a context, where KV_Thread_SetLastError drops the
// code.
KV_INT32 KV_Thread_GetLastError()
{
    CKV_ThreadContext* pContext = KV_Thread_GetContext();
    return pContext ? pContext->m_LastError : 0;
}

void KV_Thread_SetLastError(KV_INT32 code)
{
    CKV_ThreadContext* pContext = KV_Thread_GetContext();
    if (pContext)
        pContext->m_LastError = code;
}

void* KV_Thread_GetPrivateData(void* key)
{
    CKV_ThreadContext* pContext = KV_Thread_GetContext();
    return pContext ? pContext->m_PrivateData.GetPrivateData(key) : nullptr;
}

void KV_Thread_SetPrivateData(void* key, void* data, KV_CALLBACK_FREEDATA callback)
{
    CKV_ThreadContext* pContext = KV_Thread_GetContext();
    if (pContext)
        pContext->m_PrivateData.SetPrivateData(key, data, callback);
}

bool KV_Thread_RemovePrivateData(void* key)
{
    CKV_ThreadContext* pContext = KV_Thread_GetContext();
    return pContext && pContext->m_PrivateData.RemovePrivateData(key);
}

// The pointer leads into the thread context and must not be used after that context is released.
CKV_ExceptionContext* KV_Thread_GetExceptionContext()
{
    CKV_ThreadContext* pContext = KV_Thread_GetContext();
    return pContext ? &pContext->m_ExceptionContext : nullptr;
}

// One handler serves the whole process, whichever thread sets it. The pointer is only stored, and
// finalising does not release it.
void* KV_Thread_GetHandler()
{
    CKV_ProcessContext* pProcess = KV_Process_GetContext();
    return pProcess ? pProcess->m_pThreadHandler : nullptr;
}

void KV_Thread_SetHandler(void* pHandler)
{
    CKV_ProcessContext* pProcess = KV_Process_GetContext();
    if (pProcess)
        pProcess->m_pThreadHandler = pHandler;
}
