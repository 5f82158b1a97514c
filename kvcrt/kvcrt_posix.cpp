#include "kvcrt_posix.h"

#include <cstdint>
#include <sys/mman.h>

bool KVCRT_Mutex_Initialize(KV_MUTEX* pMutex)
{
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return false;
    bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              pthread_mutex_init(pMutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

void KVCRT_Mutex_Destroy(KV_MUTEX* pMutex)
{
    pthread_mutex_destroy(pMutex);
}

bool KVCRT_Mutex_TryLock(KV_MUTEX* pMutex)
{
    return pthread_mutex_trylock(pMutex) == 0;
}

void KVCRT_Mutex_Lock(KV_MUTEX* pMutex)
{
    pthread_mutex_lock(pMutex);
}

void KVCRT_Mutex_Unlock(KV_MUTEX* pMutex)
{
    pthread_mutex_unlock(pMutex);
}

bool KV_Mutex_Initialize(KV_MUTEX* pMutex)
{
    return pMutex && KVCRT_Mutex_Initialize(pMutex);
}

void KV_Mutex_Destroy(KV_MUTEX* pMutex)
{
    if (pMutex)
        KVCRT_Mutex_Destroy(pMutex);
}

bool KV_Mutex_TryLock(KV_MUTEX* pMutex)
{
    return pMutex && KVCRT_Mutex_TryLock(pMutex);
}

void KV_Mutex_Lock(KV_MUTEX* pMutex)
{
    if (pMutex)
        KVCRT_Mutex_Lock(pMutex);
}

void KV_Mutex_Unlock(KV_MUTEX* pMutex)
{
    if (pMutex)
        KVCRT_Mutex_Unlock(pMutex);
}

void KV_AdviseLargePages(void* p, size_t size)
{
#if defined(MADV_HUGEPAGE)
    const uintptr_t kLargePage = (uintptr_t)2 << 20;
    uintptr_t start = ((uintptr_t)p + kLargePage - 1) & ~(kLargePage - 1);
    uintptr_t end = ((uintptr_t)p + size) & ~(kLargePage - 1);
    if (p && end > start)
        madvise((void*)start, end - start, MADV_HUGEPAGE);
#else
    (void)p;
    (void)size;
#endif
}
