#pragma once
// POSIX layer of the base library: time, threads and priorities, the lock families (recursive
// mutex and its scoped guard, spin lock, read-write lock), atomic counters, and a memory hint.
// Functions named KV_ are the public layer and accept null object pointers (doing nothing,
// or returning false or 0); the KVCRT_ functions are the platform calls behind them.
#include "kv_basic.h"

#include <pthread.h>

// The recursive mutex: a POSIX recursive mutex. Use it only through the KV_Mutex_ functions.
typedef pthread_mutex_t KV_MUTEX;
typedef pthread_spinlock_t KV_SPINLOCK;
typedef pthread_rwlock_t KV_RWLOCK;

// Time

struct KV_SYSTEMTIME
{
    KV_UINT16 wYear;
    KV_UINT16 wMonth;     // 1 to 12
    KV_UINT16 wDayOfWeek; // 0 = Sunday
    KV_UINT16 wDay;
    KV_UINT16 wHour;
    KV_UINT16 wMinute;
    KV_UINT16 wSecond;
    KV_UINT16 wMilliseconds;
};

void KVCRT_Time_GetSystemTime(KV_SYSTEMTIME* pTime);
void KVCRT_Time_GetLocalTime(KV_SYSTEMTIME* pTime);
KV_INT32 KVCRT_Time_GetClock();
KV_INT32 KVCRT_Time_Sleep(KV_DWORD milliseconds);

// UTC; nothing for null.
void KV_Time_GetSystemTime(KV_SYSTEMTIME* pTime);
// Local time; nothing for null.
void KV_Time_GetLocalTime(KV_SYSTEMTIME* pTime);
// Processor time used by the process, in milliseconds.
KV_INT32 KV_Time_GetClock();
// Sleeps (resuming after signals until the time is up); returns 0.
KV_INT32 KV_Time_Sleep(KV_DWORD milliseconds);

// Threads

// The platform thread id, used as an opaque pointer.
struct _KV_HTHREAD;
typedef _KV_HTHREAD* KV_HTHREAD;
typedef void (*KV_THREADPROC)(void* param);

// Levels -2 to 2; other levels mean 0 (scheduling priority 50).
KV_INT32 KVCRT_Thread_LevelToPriority(KV_INT32 level);
KV_INT32 KVCRT_Thread_PriorityToLevel(KV_INT32 priority);

// Null when the thread cannot be started, and (see the .cpp) when the process context has not
// been set up yet. The stack size is not used.
KV_HTHREAD KV_Thread_Create(KV_INT32 priority, size_t stackSize, KV_THREADPROC proc, void* param);
// Ends the calling thread; its context is still released.
void KV_Thread_Exit();
KV_HTHREAD KV_Thread_GetHandle();
void KV_Thread_Yield();
// The thread's level from its scheduling priority; 0 when the query fails.
KV_INT32 KV_Thread_GetPriority(KV_HTHREAD hThread);
// Sets the scheduling priority of the level within the thread's current policy; returns the
// platform result (0, or an error such as EINVAL under a policy without priorities).
KV_INT32 KV_Thread_SetPriority(KV_HTHREAD hThread, KV_INT32 level);
// Joins the thread; 0 or the platform error.
KV_INT32 KV_Thread_WaitForSingleThread(KV_HTHREAD hThread);
// Joins them in order; the first error, or 0 when all were joined.
KV_INT32 KV_Thread_WaitForMultipleThreads(const KV_HTHREAD* pThreads, KV_INT32 count);

KV_INT32 KV_Process_GetID();

// Mutex: recursive (the owning thread may lock it again; each lock needs its own unlock). An
// unlock by a thread that does not hold it does nothing (the C library refuses it).
bool KV_Mutex_Initialize(KV_MUTEX* pMutex);
void KV_Mutex_Destroy(KV_MUTEX* pMutex);
// True when the mutex was taken, also when the caller already held it.
bool KV_Mutex_TryLock(KV_MUTEX* pMutex);
inline void KV_Mutex_Lock(KV_MUTEX* pMutex)
{
    if (pMutex)
        pthread_mutex_lock(pMutex);
}
inline void KV_Mutex_Unlock(KV_MUTEX* pMutex)
{
    if (pMutex)
        pthread_mutex_unlock(pMutex);
}

// Spin lock, process-private.
bool KV_SpinLock_Initialize(KV_SPINLOCK* pLock);
void KV_SpinLock_Destroy(KV_SPINLOCK* pLock);
bool KV_SpinLock_TryLock(KV_SPINLOCK* pLock);
void KV_SpinLock_Lock(KV_SPINLOCK* pLock);
void KV_SpinLock_Unlock(KV_SPINLOCK* pLock);
// True while some thread holds the lock (a snapshot).
bool KV_SpinLock_IsLocked(KV_SPINLOCK* pLock);

// Read-write lock with default attributes; both unlocks release the lock.
bool KV_RWLock_Initialize(KV_RWLOCK* pLock);
void KV_RWLock_Destroy(KV_RWLOCK* pLock);
bool KV_RWLock_TryReadLock(KV_RWLOCK* pLock);
void KV_RWLock_ReadLock(KV_RWLOCK* pLock);
void KV_RWLock_ReadUnlock(KV_RWLOCK* pLock);
bool KV_RWLock_TryWriteLock(KV_RWLOCK* pLock);
void KV_RWLock_WriteLock(KV_RWLOCK* pLock);
void KV_RWLock_WriteUnlock(KV_RWLOCK* pLock);

// Atomic counters: one sequentially consistent read-modify-write (wrapping in two's
// complement); the new value. A null counter gives 0.
inline KV_INT32 KV_Atom_Add32(KV_INT32* pCounter, KV_INT32 amount)
{
    return pCounter ? __atomic_add_fetch(pCounter, amount, __ATOMIC_SEQ_CST) : 0;
}
inline KV_INT32 KV_Atom_Subtract32(KV_INT32* pCounter, KV_INT32 amount)
{
    return pCounter ? __atomic_sub_fetch(pCounter, amount, __ATOMIC_SEQ_CST) : 0;
}
inline KV_INT64 KV_Atom_Add64(KV_INT64* pCounter, KV_INT64 amount)
{
    return pCounter ? __atomic_add_fetch(pCounter, amount, __ATOMIC_SEQ_CST) : 0;
}
inline KV_INT64 KV_Atom_Subtract64(KV_INT64* pCounter, KV_INT64 amount)
{
    return pCounter ? __atomic_sub_fetch(pCounter, amount, __ATOMIC_SEQ_CST) : 0;
}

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
