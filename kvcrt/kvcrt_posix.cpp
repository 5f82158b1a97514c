/*
 * Maps the base library's time, thread, lock and memory-hint calls onto POSIX. A new thread starts
 * in KV_Thread_Create, which puts its arguments in a heap record and gives that to ThreadStartUp;
 * the new thread frees the record, registers itself with the process context, applies its level
 * and runs the proc. Thread handles are pthread_t values in pointer form, so no table links the
 * two. The lock wrappers turn platform result codes into bool where the caller has to know whether
 * the lock was taken.
 */
#include "kvcrt_posix.h"

#include "kv_basic_context.h"
#include "kv_basic_memmgr.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <sched.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// struct tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 becomes year
// 2024, month 1.
void FillSystemTime(const struct tm& t, long nanoseconds, KV_SYSTEMTIME* pTime)
{
    pTime->wYear = (KV_UINT16)(t.tm_year + 1900);
    pTime->wMonth = (KV_UINT16)(t.tm_mon + 1);
    pTime->wDayOfWeek = (KV_UINT16)t.tm_wday;
    pTime->wDay = (KV_UINT16)t.tm_mday;
    pTime->wHour = (KV_UINT16)t.tm_hour;
    pTime->wMinute = (KV_UINT16)t.tm_min;
    pTime->wSecond = (KV_UINT16)t.tm_sec;
    // Division truncates, so 999999999 ns gives 999 and the field stays below 1000.
    pTime->wMilliseconds = (KV_UINT16)(nanoseconds / 1000000);
}

pthread_t ToPthread(KV_HTHREAD hThread)
{
    return (pthread_t)(uintptr_t)hThread;
}

KV_HTHREAD ToHandle(pthread_t thread)
{
    return (KV_HTHREAD)(uintptr_t)thread;
}

// What the creator hands to a new thread.
struct KV_ThreadStart
{
    KV_THREADPROC proc;
    KV_INT32 priority;
    void* param;
};
// On a 64-bit target this is 8 bytes of pointer, 4 of priority, 4 of padding and 8 of pointer; a
// target with 4-byte pointers fails to build here.
static_assert(sizeof(KV_ThreadStart) == 24, "the start record is three words");

// Releases the thread's context when the thread ends: when its proc returns, and also when
// it calls KV_Thread_Exit, because glibc ends a C++ thread by unwinding its stack.
class CKV_ThreadRegistration
{
public:
    // The outcome is remembered because the destructor may unregister only what was really
    // registered.
    explicit CKV_ThreadRegistration(KV_HTHREAD hThread)
        : m_hThread(hThread), m_bRegistered(KV_Process_RegisterThread(hThread) != nullptr)
    {
    }
    ~CKV_ThreadRegistration()
    {
        if (m_bRegistered)
            KV_Process_UnregisterThread(m_hThread);
    }
    // A copy would unregister the same thread a second time.
    CKV_ThreadRegistration(const CKV_ThreadRegistration&) = delete;
    CKV_ThreadRegistration& operator=(const CKV_ThreadRegistration&) = delete;

private:
    KV_HTHREAD m_hThread;
    bool m_bRegistered;
};

void* ThreadStartUp(void* pArg)
{
    // Copied to the stack so that the heap record can be freed before the proc runs; a proc that
    // ends in KV_Thread_Exit does not come back here to free it.
    KV_ThreadStart start = *(KV_ThreadStart*)pArg;
    KVMEM_DefaultFree(pArg, 0);
    KV_HTHREAD self = KV_Thread_GetHandle();
    // Without a process context (finalised meanwhile) or when its context cannot be made,
    // the thread still does its work, only without a context of its own.
    CKV_ThreadRegistration registration(self);
    // The result is ignored on purpose of flow: a refused priority does not stop the thread from
    // running its proc.
    KV_Thread_SetPriority(self, start.priority);
    start.proc(start.param);
    return nullptr;
}

} // namespace

// Time

void KVCRT_Time_GetSystemTime(KV_SYSTEMTIME* pTime)
{
    struct timespec now;
    // One clock reading supplies both the seconds and the nanoseconds, so the milliseconds belong
    // to the same second as the other fields.
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm t;
    gmtime_r(&now.tv_sec, &t);
    FillSystemTime(t, now.tv_nsec, pTime);
}

void KVCRT_Time_GetLocalTime(KV_SYSTEMTIME* pTime)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm t;
    // The _r form fills the caller's struct tm instead of a static buffer shared between threads.
    localtime_r(&now.tv_sec, &t);
    FillSystemTime(t, now.tv_nsec, pTime);
}

KV_INT32 KVCRT_Time_GetClock()
{
    // POSIX fixes CLOCKS_PER_SEC at one million, so 2500000 ticks give 2500 ms.
    return (KV_INT32)(clock() / 1000);
}

KV_INT32 KVCRT_Time_Sleep(KV_DWORD milliseconds)
{
    struct timespec left;
    left.tv_sec = (time_t)(milliseconds / 1000);
    // Splitting off whole seconds keeps tv_nsec below one billion, as nanosleep requires: 1500 ms
    // becomes 1 s and 500000000 ns.
    left.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
    // An interrupted nanosleep writes the time still to go into left, so the next round sleeps
    // only the remainder. Other errors end the loop.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return 0;
}

void KV_Time_GetSystemTime(KV_SYSTEMTIME* pTime)
{
    if (pTime)
        KVCRT_Time_GetSystemTime(pTime);
}

void KV_Time_GetLocalTime(KV_SYSTEMTIME* pTime)
{
    if (pTime)
        KVCRT_Time_GetLocalTime(pTime);
}

KV_INT32 KV_Time_GetClock()
{
    return KVCRT_Time_GetClock();
}

KV_INT32 KV_Time_Sleep(KV_DWORD milliseconds)
{
    return KVCRT_Time_Sleep(milliseconds);
}

// Threads

KV_INT32 KVCRT_Thread_LevelToPriority(KV_INT32 level)
{
    // Indexed by level + 2: -2 gives 1, 0 gives 50, 2 gives 99.
    static const KV_INT32 kPriorities[5] = {1, 25, 50, 75, 99};
    return level >= -2 && level <= 2 ? kPriorities[level + 2] : 50;
}

KV_INT32 KVCRT_Thread_PriorityToLevel(KV_INT32 priority)
{
    // Floating-point division and rounding make this undo the table: 1 gives -1.96 and so -2,
    // where integer division would give -1. A priority of 0, usual under Linux time-sharing, also
    // gives -2.
    return (KV_INT32)lround((priority - 50) / 25.0);
}

KV_HTHREAD KV_Thread_Create(KV_INT32 priority, size_t stackSize, KV_THREADPROC proc, void* param)
{
    (void)stackSize;
    // Threads are made only once the process context exists: a thread started earlier could
    // get no context, and the caller learns that now instead of losing the work later.
    if (!proc || !KV_Process_GetContext())
        return nullptr;
    // The record is on the heap because this function may return before the new thread has read
    // it.
    KV_ThreadStart* pStart = (KV_ThreadStart*)KVMEM_DefaultAlloc(sizeof(KV_ThreadStart), KVMEM_NONLEAVE);
    if (!pStart)
        return nullptr;
    pStart->proc = proc;
    pStart->priority = priority;
    pStart->param = param;
    pthread_t thread;
    // Success hands the record to ThreadStartUp, which may already have freed it, so it must not
    // be touched afterwards. On failure no thread exists to free it, and that is done here.
    if (pthread_create(&thread, nullptr, ThreadStartUp, pStart) != 0) {
        KVMEM_DefaultFree(pStart, 0);
        return nullptr;
    }
    // The thread is joinable, so its resources stay in use until one of the wait functions joins
    // it.
    return ToHandle(thread);
}

void KV_Thread_Exit()
{
    pthread_exit(nullptr);
}

KV_HTHREAD KV_Thread_GetHandle()
{
    return ToHandle(pthread_self());
}

void KV_Thread_Yield()
{
    sched_yield();
}

KV_INT32 KV_Thread_GetPriority(KV_HTHREAD hThread)
{
    int policy;
    struct sched_param param;
    if (!hThread || pthread_getschedparam(ToPthread(hThread), &policy, &param) != 0)
        return 0;
    return KVCRT_Thread_PriorityToLevel(param.sched_priority);
}

KV_INT32 KV_Thread_SetPriority(KV_HTHREAD hThread, KV_INT32 level)
{
    if (!hThread)
        return EINVAL;
    int policy;
    struct sched_param param;
    // The current policy is read first because the setter takes policy and priority together.
    // These calls return the error number directly and do not report it through errno.
    int err = pthread_getschedparam(ToPthread(hThread), &policy, &param);
    if (err != 0)
        return err;
    // The policy is kept: a thread is never moved to a real-time policy behind its owner's
    // back. Under the normal time-sharing policy the system refuses priorities (EINVAL).
    param.sched_priority = KVCRT_Thread_LevelToPriority(level);
    return pthread_setschedparam(ToPthread(hThread), policy, &param);
}

KV_INT32 KV_Thread_WaitForSingleThread(KV_HTHREAD hThread)
{
    if (!hThread)
        return EINVAL;
    // Join a handle once only; after a successful join it no longer names a thread.
    return pthread_join(ToPthread(hThread), nullptr);
}

KV_INT32 KV_Thread_WaitForMultipleThreads(const KV_HTHREAD* pThreads, KV_INT32 count)
{
    if (!pThreads)
        return 0;
    // Stops at the first error and leaves the later threads unjoined. A count of zero or less
    // joins nothing and returns 0.
    for (KV_INT32 i = 0; i < count; i++) {
        KV_INT32 err = KV_Thread_WaitForSingleThread(pThreads[i]);
        if (err != 0)
            return err;
    }
    return 0;
}

KV_INT32 KV_Process_GetID()
{
    return (KV_INT32)getpid();
}

// Mutex

bool KV_Mutex_Initialize(KV_MUTEX* pMutex)
{
    if (!pMutex)
        return false;
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return false;
    // The mutex is created only if the recursive type was accepted; otherwise relocking by the
    // owner could block forever.
    bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              pthread_mutex_init(pMutex, &attr) == 0;
    // The attributes matter only during initialisation, so they are destroyed on success and
    // failure alike.
    pthread_mutexattr_destroy(&attr);
    return ok;
}

void KV_Mutex_Destroy(KV_MUTEX* pMutex)
{
    if (pMutex)
        pthread_mutex_destroy(pMutex);
}

bool KV_Mutex_TryLock(KV_MUTEX* pMutex)
{
    return pMutex && pthread_mutex_trylock(pMutex) == 0;
}

// Spin lock

bool KV_SpinLock_Initialize(KV_SPINLOCK* pLock)
{
    return pLock && pthread_spin_init(pLock, PTHREAD_PROCESS_PRIVATE) == 0;
}

void KV_SpinLock_Destroy(KV_SPINLOCK* pLock)
{
    if (pLock)
        pthread_spin_destroy(pLock);
}

bool KV_SpinLock_TryLock(KV_SPINLOCK* pLock)
{
    return pLock && pthread_spin_trylock(pLock) == 0;
}

void KV_SpinLock_Lock(KV_SPINLOCK* pLock)
{
    // The lock is not recursive: a holder that locks it again may spin forever.
    if (pLock)
        pthread_spin_lock(pLock);
}

void KV_SpinLock_Unlock(KV_SPINLOCK* pLock)
{
    if (pLock)
        pthread_spin_unlock(pLock);
}

bool KV_SpinLock_IsLocked(KV_SPINLOCK* pLock)
{
    // Asked through the lock itself: its representation is the platform's business.
    if (!pLock)
        return false;
    // A free lock is really taken for a moment, so another thread's TryLock can fail during this
    // probe, and the unlock below must follow.
    if (pthread_spin_trylock(pLock) != 0)
        return true;
    pthread_spin_unlock(pLock);
    return false;
}

// Read-write lock

bool KV_RWLock_Initialize(KV_RWLOCK* pLock)
{
    return pLock && pthread_rwlock_init(pLock, nullptr) == 0;
}

void KV_RWLock_Destroy(KV_RWLOCK* pLock)
{
    if (pLock)
        pthread_rwlock_destroy(pLock);
}

bool KV_RWLock_TryReadLock(KV_RWLOCK* pLock)
{
    return pLock && pthread_rwlock_tryrdlock(pLock) == 0;
}

void KV_RWLock_ReadLock(KV_RWLOCK* pLock)
{
    if (pLock)
        pthread_rwlock_rdlock(pLock);
}

void KV_RWLock_ReadUnlock(KV_RWLOCK* pLock)
{
    if (pLock)
        pthread_rwlock_unlock(pLock);
}

bool KV_RWLock_TryWriteLock(KV_RWLOCK* pLock)
{
    return pLock && pthread_rwlock_trywrlock(pLock) == 0;
}

void KV_RWLock_WriteLock(KV_RWLOCK* pLock)
{
    // A thread that still holds the read lock must release it first, or it can deadlock waiting
    // for itself.
    if (pLock)
        pthread_rwlock_wrlock(pLock);
}

void KV_RWLock_WriteUnlock(KV_RWLOCK* pLock)
{
    if (pLock)
        pthread_rwlock_unlock(pLock);
}

void KV_AdviseLargePages(void* p, size_t size)
{
#if defined(MADV_HUGEPAGE)
    const uintptr_t kLargePage = (uintptr_t)2 << 20;
    // The start is rounded up and the end down, so no page outside the region is touched. For p =
    // 0x300000 and size 0x500000 the range is 0x400000 to 0x800000, two large pages.
    uintptr_t start = ((uintptr_t)p + kLargePage - 1) & ~(kLargePage - 1);
    uintptr_t end = ((uintptr_t)p + size) & ~(kLargePage - 1);
    // A region without a whole large page can have its end below its start, and the unsigned
    // difference would then wrap to a huge length.
    if (p && end > start)
        madvise((void*)start, end - start, MADV_HUGEPAGE);
#else
    (void)p;
    (void)size;
#endif
}
