#pragma once
// POSIX layer of the base library: the recursive mutex and its scoped guard, and a
// memory hint.
#include "kv_basic.h"

#include <pthread.h>

typedef pthread_mutex_t KV_MUTEX;

// Platform functions: a recursive POSIX mutex (the owning thread may lock it again).
bool KVCRT_Mutex_Initialize(KV_MUTEX* pMutex);
void KVCRT_Mutex_Destroy(KV_MUTEX* pMutex);
bool KVCRT_Mutex_TryLock(KV_MUTEX* pMutex);
void KVCRT_Mutex_Lock(KV_MUTEX* pMutex);
void KVCRT_Mutex_Unlock(KV_MUTEX* pMutex);

// Public layer: a null mutex does nothing; initialise and try-lock return true on success.
bool KV_Mutex_Initialize(KV_MUTEX* pMutex);
void KV_Mutex_Destroy(KV_MUTEX* pMutex);
bool KV_Mutex_TryLock(KV_MUTEX* pMutex);
void KV_Mutex_Lock(KV_MUTEX* pMutex);
void KV_Mutex_Unlock(KV_MUTEX* pMutex);

// Asks the system to back the whole 2 MiB pages inside [p, p + size) with large pages,
// where it can: for big regions filled front to back and dropped whole, this takes most
// of the cost of faulting in fresh memory. A hint only; nothing changes where it is refused.
void KV_AdviseLargePages(void* p, size_t size);

// Holds the mutex (when not null) for the guard's lifetime.
class CKV_CSLock
{
public:
    explicit CKV_CSLock(KV_MUTEX* pMutex) : m_pMutex(pMutex) { KV_Mutex_Lock(m_pMutex); }
    ~CKV_CSLock() { KV_Mutex_Unlock(m_pMutex); }
    CKV_CSLock(const CKV_CSLock&) = delete;
    CKV_CSLock& operator=(const CKV_CSLock&) = delete;

private:
    KV_MUTEX* m_pMutex;
};
