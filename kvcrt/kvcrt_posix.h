#pragma once
// POSIX layer of the base library: time, threads and priorities, the lock families (recursive
// mutex and its scoped guard, spin lock, read-write lock), atomic counters, and a memory hint.
// Functions named KV_ are the public layer and accept null object pointers (doing nothing,
// or returning false or 0); the KVCRT_ functions are the platform calls behind them.
#include "kv_basic.h"

#include <pthread.h>

#if defined(__has_include)
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define KV_HAVE_SINGLE_THREADED 1
#endif
#endif
#ifndef KV_HAVE_SINGLE_THREADED
#define KV_HAVE_SINGLE_THREADED 0
#endif

// The recursive mutex: a lock word with its owner and depth. Use it only through the
// KV_Mutex_ functions.
struct KV_MUTEX
{
    // 0 free, 1 held, 2 held with threads possibly asleep on it.
    KV_INT32 state;
    // Levels the owner holds beyond the first; touched only by the owner.
    KV_UINT32 depth;
    // The holder's tag (see KVCRT_Mutex_ThreadTag), null while free. Read by any thread
    // without the lock, so always through relaxed atomics.
    const void* owner;
};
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

// Mutex: recursive (the owning thread may lock it again; each lock needs its own unlock).
// Lock and unlock are inline: they sit on the hot path of every stream operation.
//
// A free lock is taken with one compare-and-swap, and released with one exchange; only a
// thread that finds it held sleeps, on the lock word itself (a futex), and only an unlock that
// finds sleepers makes a system call. While the process has a single thread, the lock word is
// set and cleared with plain stores, as the C library does for its own mutexes: nothing can
// race then, and creating a thread ends that mode for good.
//
// The owner test is exact without the lock: only a thread itself ever stores its own tag, and
// it clears it before releasing, so a thread reads its own tag only while it holds the mutex.
// Unlock by a thread that does not hold the mutex does nothing, as with a recursive POSIX
// mutex (which refuses it).

// A value unique to the calling thread among the live threads: the thread pointer.
inline const void* KVCRT_Mutex_ThreadTag()
{
#if defined(__x86_64__)
    // The x86-64 TLS ABI keeps the thread pointer itself in the first word at %fs:0.
    const void* tag;
    __asm__("mov %%fs:0, %0" : "=r"(tag));
    return tag;
#else
    return __builtin_thread_pointer();
#endif
}

inline bool KVCRT_Mutex_SingleThreaded()
{
#if KV_HAVE_SINGLE_THREADED
    return __libc_single_threaded != 0;
#else
    return false;
#endif
}

bool KVCRT_Mutex_Initialize(KV_MUTEX* pMutex);
void KVCRT_Mutex_Destroy(KV_MUTEX* pMutex);
bool KVCRT_Mutex_TryLock(KV_MUTEX* pMutex);
// The contended halves: sleeping until the lock word is taken, and waking one sleeper.
void KVCRT_Mutex_WaitAndAcquire(KV_MUTEX* pMutex);
void KVCRT_Mutex_WakeOne(KV_MUTEX* pMutex);

// True when the calling thread holds the mutex.
inline bool KVCRT_Mutex_IsOwner(const KV_MUTEX* pMutex, const void* tag)
{
    return __atomic_load_n(&pMutex->owner, __ATOMIC_RELAXED) == tag;
}

// One more level for the owner. At the depth's limit the lock is refused, as a recursive
// POSIX mutex refuses it (EAGAIN); false then.
inline bool KVCRT_Mutex_Reenter(KV_MUTEX* pMutex)
{
    if (pMutex->depth == 0xFFFFFFFFu)
        return false;
    pMutex->depth++;
    return true;
}

// Takes the lock word when it is free, without waiting.
inline bool KVCRT_Mutex_TryAcquire(KV_MUTEX* pMutex)
{
    if (KVCRT_Mutex_SingleThreaded()) {
        if (__atomic_load_n(&pMutex->state, __ATOMIC_ACQUIRE) != 0)
            return false;
        __atomic_store_n(&pMutex->state, 1, __ATOMIC_RELEASE);
        return true;
    }
    KV_INT32 expected = 0;
    return __atomic_compare_exchange_n(&pMutex->state, &expected, 1, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

inline void KVCRT_Mutex_Release(KV_MUTEX* pMutex)
{
    if (KVCRT_Mutex_SingleThreaded())
        __atomic_store_n(&pMutex->state, 0, __ATOMIC_RELEASE);
    else if (__atomic_exchange_n(&pMutex->state, 0, __ATOMIC_RELEASE) == 2)
        KVCRT_Mutex_WakeOne(pMutex);
}

inline void KVCRT_Mutex_Lock(KV_MUTEX* pMutex)
{
    const void* tag = KVCRT_Mutex_ThreadTag();
    if (KVCRT_Mutex_IsOwner(pMutex, tag)) {
        KVCRT_Mutex_Reenter(pMutex);
        return;
    }
    if (!KVCRT_Mutex_TryAcquire(pMutex))
        KVCRT_Mutex_WaitAndAcquire(pMutex);
    __atomic_store_n(&pMutex->owner, tag, __ATOMIC_RELAXED);
}

inline void KVCRT_Mutex_Unlock(KV_MUTEX* pMutex)
{
    if (!KVCRT_Mutex_IsOwner(pMutex, KVCRT_Mutex_ThreadTag()))
        return;
    if (pMutex->depth != 0) {
        pMutex->depth--;
        return;
    }
    __atomic_store_n(&pMutex->owner, (const void*)nullptr, __ATOMIC_RELAXED);
    KVCRT_Mutex_Release(pMutex);
}

bool KV_Mutex_Initialize(KV_MUTEX* pMutex);
void KV_Mutex_Destroy(KV_MUTEX* pMutex);
// True when the mutex was taken, also when the caller already held it.
bool KV_Mutex_TryLock(KV_MUTEX* pMutex);
inline void KV_Mutex_Lock(KV_MUTEX* pMutex)
{
    if (pMutex)
        KVCRT_Mutex_Lock(pMutex);
}
inline void KV_Mutex_Unlock(KV_MUTEX* pMutex)
{
    if (pMutex)
        KVCRT_Mutex_Unlock(pMutex);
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
