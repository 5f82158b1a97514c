/*
 * Checks the time, thread, lock and atomic functions by calling them from real threads and
 * comparing the results with what the C library and pthreads report. Threads started by a case
 * write into variables the case owns, and are joined or waited for before it reads the final
 * totals. The cases that need real-time priorities go through RunRoundRobin and skip themselves
 * when the system refuses that policy. One mutex case starts this same executable again to run a
 * disabled test in a fresh process. Several cases also pass null pointers, which the functions
 * must tolerate.
 */
#include "kv_basic_context.h"
#include "kvcrt_posix.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Handed to posix_spawn below, so the child test process runs with the same environment as this
// one.
extern char** environ;

namespace {

// Time

time_t SecondsOf(const KV_SYSTEMTIME& t, bool local)
{
    struct tm fields = {};
    // struct tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
    fields.tm_year = t.wYear - 1900;
    fields.tm_mon = t.wMonth - 1;
    fields.tm_mday = t.wDay;
    fields.tm_hour = t.wHour;
    fields.tm_min = t.wMinute;
    fields.tm_sec = t.wSecond;
    // A negative value leaves it to mktime to work out whether daylight saving applies on that
    // date.
    fields.tm_isdst = -1;
    return local ? mktime(&fields) : timegm(&fields);
}

TEST(Time, SystemAndLocalTimeAgreeWithTheClock)
{
    for (bool local : {false, true}) {
        SCOPED_TRACE(local ? "local" : "UTC");
        // The two clock readings bracket the call, so the check holds even when a second boundary
        // passes in between. Milliseconds are dropped by SecondsOf, which keeps the comparison in
        // whole seconds.
        time_t before = time(nullptr);
        KV_SYSTEMTIME t = {};
        if (local)
            KV_Time_GetLocalTime(&t);
        else
            KV_Time_GetSystemTime(&t);
        time_t after = time(nullptr);
        time_t seconds = SecondsOf(t, local);
        EXPECT_LE(before, seconds);
        EXPECT_GE(after, seconds);
        EXPECT_GE(t.wMonth, 1);
        EXPECT_LE(t.wMonth, 12);
        EXPECT_LT(t.wMilliseconds, 1000);
        // SecondsOf ignores wDayOfWeek, so the weekday worked out again from the seconds is an
        // independent check of that field.
        struct tm check;
        if (local)
            localtime_r(&seconds, &check);
        else
            gmtime_r(&seconds, &check);
        EXPECT_EQ(t.wDayOfWeek, check.tm_wday);
    }
    KV_Time_GetSystemTime(nullptr);
    KV_Time_GetLocalTime(nullptr);
}

TEST(Time, ClockIsProcessorTimeInMilliseconds)
{
    // POSIX fixes clock() at a million ticks per second, so dividing by 1000 gives milliseconds:
    // 1234567 ticks become 1234.
    long before = (long)(clock() / 1000);
    KV_INT32 ms = KV_Time_GetClock();
    long after = (long)(clock() / 1000);
    EXPECT_LE(before, ms);
    EXPECT_GE(after, ms);
}

TEST(Time, SleepWaitsAtLeastTheTimeAndReturnsZero)
{
    struct timespec a, b;
    // The monotonic clock is not moved by changes to the system time, which could otherwise make
    // the sleep look too short or too long.
    clock_gettime(CLOCK_MONOTONIC, &a);
    EXPECT_EQ(KV_Time_Sleep(20), 0);
    clock_gettime(CLOCK_MONOTONIC, &b);
    // The nanosecond difference may be negative and still adds up: from 1.990 s to 2.015 s gives
    // 1000 - 975 = 25 ms.
    double elapsedMs = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
    EXPECT_GE(elapsedMs, 20.0);
    EXPECT_EQ(KV_Time_Sleep(0), 0);
}

// Priorities

TEST(ThreadPriority, LevelTable)
{
    struct Row
    {
        // Levels outside -2 to 2 fall back to the middle priority 50. They cannot be mapped back,
        // so the reverse check below leaves them out.
        KV_INT32 level, priority;
    } rows[] = {{-2, 1}, {-1, 25}, {0, 50}, {1, 75}, {2, 99}, {7, 50}, {-3, 50}};
    for (const Row& r : rows) {
        EXPECT_EQ(KVCRT_Thread_LevelToPriority(r.level), r.priority) << "level " << r.level;
        if (r.level >= -2 && r.level <= 2) {
            EXPECT_EQ(KVCRT_Thread_PriorityToLevel(r.priority), r.level) << "priority " << r.priority;
        }
    }
    // Zero is not a priority any level maps to; it must read as the lowest level.
    EXPECT_EQ(KVCRT_Thread_PriorityToLevel(0), -2);
    // 62 and 63 pin the border between levels 0 and 1: 62 is 12 away from 50 and 13 away from 75,
    // while 63 is the other way round.
    EXPECT_EQ(KVCRT_Thread_PriorityToLevel(62), 0);
    EXPECT_EQ(KVCRT_Thread_PriorityToLevel(63), 1);
}

int OwnPriority()
{
    // Asks pthreads directly, so that a priority set through the KV functions is not confirmed
    // only by those same functions.
    int policy;
    struct sched_param param;
    pthread_getschedparam(pthread_self(), &policy, &param);
    return param.sched_priority;
}

TEST(ThreadPriority, TimeSharingThreadRefusesPriorities)
{
    std::thread([] {
        // Level 1 stands for priority 75, but a time-sharing thread on Linux can only have
        // priority 0, so the request is refused and the priority stays as it was.
        EXPECT_EQ(KV_Thread_SetPriority(KV_Thread_GetHandle(), 1), EINVAL);
        EXPECT_EQ(OwnPriority(), 0);
        EXPECT_EQ(KV_Thread_GetPriority(KV_Thread_GetHandle()), -2);
    }).join();
    // A null handle reads as 0, the same value as the middle level, so the result alone does not
    // reveal the bad handle.
    EXPECT_EQ(KV_Thread_GetPriority(nullptr), 0);
    EXPECT_NE(KV_Thread_SetPriority(nullptr, 1), 0);
}

// Runs the body on a thread moved to the round-robin policy; false when not permitted here.
bool RunRoundRobin(void (*body)())
{
    // The policy is changed on a thread of its own, so it ends with that thread and the test
    // runner keeps its normal scheduling. The join also makes it safe to read the flag afterwards.
    bool permitted = false;
    std::thread([&] {
        struct sched_param param = {};
        // Round-robin needs a priority of at least 1 on Linux; 0 would be rejected whatever the
        // permissions.
        param.sched_priority = 1;
        permitted = pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0;
        if (permitted)
            body();
    }).join();
    return permitted;
}

TEST(ThreadPriority, MappingBothWaysUnderARealTimePolicy)
{
    bool ran = RunRoundRobin([] {
        KV_HTHREAD self = KV_Thread_GetHandle();
        struct Row
        {
            // readBack differs from level only for 7, which is set as 50 and therefore reads as 0.
            KV_INT32 level, priority, readBack;
        } rows[] = {{2, 99, 2}, {-2, 1, -2}, {7, 50, 0}, {1, 75, 1}, {-1, 25, -1}};
        // Neighbouring rows have different priorities (99, 1, 50, 75, 25), so a call that changed
        // nothing would be noticed.
        for (const Row& r : rows) {
            EXPECT_EQ(KV_Thread_SetPriority(self, r.level), 0) << "level " << r.level;
            EXPECT_EQ(OwnPriority(), r.priority) << "level " << r.level;
            EXPECT_EQ(KV_Thread_GetPriority(self), r.readBack) << "level " << r.level;
        }
    });
    if (!ran)
        GTEST_SKIP() << "this process may not use a real-time scheduling policy (no CAP_SYS_NICE)";
}

// Global because RunRoundRobin takes a plain function pointer, and a lambda converted to one
// cannot capture. The start value -1 is no valid priority, so a thread that never ran would show.
std::atomic<int> g_startedPriority{-1};

TEST(ThreadPriority, StartUpSetsTheRequestedLevel)
{
    KV_Process_Initialize();
    bool ran = RunRoundRobin([] {
        // The new thread inherits the round-robin policy, then takes level 1 (75).
        KV_HTHREAD h = KV_Thread_Create(
            1, 0, [](void*) { g_startedPriority = OwnPriority(); }, nullptr);
        // A failed ASSERT returns only from this lambda, so the finalizing call below still runs.
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(KV_Thread_WaitForSingleThread(h), 0);
    });
    // Comes before the skip, which leaves the test function, so that both paths balance the
    // initialization.
    KV_Process_Finalize();
    if (!ran)
        GTEST_SKIP() << "this process may not use a real-time scheduling policy (no CAP_SYS_NICE)";
    EXPECT_EQ(g_startedPriority.load(), 75);
}

// Threads

TEST(Thread, CreateRunsProcWithParamAndJoins)
{
    KV_Process_Initialize();
    std::atomic<int> sum{0};
    KV_HTHREAD threads[4];
    for (KV_HTHREAD& h : threads) {
        h = KV_Thread_Create(
            0, 0, [](void* p) { ++*(std::atomic<int>*)p; }, &sum);
        ASSERT_NE(h, nullptr);
    }
    // sum lives on this stack frame, so the threads must have finished before the function
    // returns.
    EXPECT_EQ(KV_Thread_WaitForMultipleThreads(threads, 4), 0);
    EXPECT_EQ(sum.load(), 4);
    // A null array is accepted even with a count of 3, while a null thread procedure yields no
    // handle.
    EXPECT_EQ(KV_Thread_WaitForMultipleThreads(nullptr, 3), 0);
    EXPECT_EQ(KV_Thread_Create(0, 0, nullptr, nullptr), nullptr);
    KV_Process_Finalize();
}

TEST(Thread, HandleIsThePlatformThreadAndYieldReturns)
{
    // Both sides are converted to an integer because the handle and pthread_t need not be the same
    // type.
    EXPECT_EQ((uintptr_t)KV_Thread_GetHandle(), (uintptr_t)pthread_self());
    KV_Thread_Yield();
    EXPECT_EQ(KV_Process_GetID(), (KV_INT32)getpid());
}

// Locks and atomics under real contention: totals and invariants are checked, never times.

constexpr int kThreads = 8;
constexpr int kRounds = 20000;

TEST(Mutex, RecursiveMutexSerialisesThreadsAndNests)
{
    KV_MUTEX m;
    ASSERT_TRUE(KV_Mutex_Initialize(&m));
    // A plain long: only the mutex keeps the increments from being lost, so the total must be
    // exactly 8 * 20000 = 160000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; i++) {
                CKV_CSLock outer(&m);
                CKV_CSLock inner(&m); // the owner locks again
                counter++;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, (long)kThreads * kRounds);

    KV_Mutex_Lock(&m);
    // Starts as true so that the expectation fails unless the other thread really tried and was
    // turned away. The attempt needs another thread, since this one owns the recursive mutex and
    // would get in again.
    bool otherGotIt = true;
    std::thread([&] { otherGotIt = KV_Mutex_TryLock(&m); }).join();
    EXPECT_FALSE(otherGotIt);
    KV_Mutex_Unlock(&m);
    KV_Mutex_Destroy(&m);

    EXPECT_FALSE(KV_Mutex_Initialize(nullptr));
    EXPECT_FALSE(KV_Mutex_TryLock(nullptr));
    KV_Mutex_Lock(nullptr);
    KV_Mutex_Unlock(nullptr);
    KV_Mutex_Destroy(nullptr);
}

// Whether another thread can take the mutex right now (taking and releasing it when it can).
bool OtherThreadCanTake(KV_MUTEX* m)
{
    // The attempt runs on a new thread because the caller may own the mutex, and an owner's
    // TryLock succeeds regardless.
    bool took = false;
    std::thread([&] {
        took = KV_Mutex_TryLock(m);
        if (took)
            KV_Mutex_Unlock(m);
    }).join();
    return took;
}

TEST(Mutex, OwnerLevelsAreReleasedOneByOneBeforeAnotherThreadGetsIt)
{
    KV_MUTEX m;
    ASSERT_TRUE(KV_Mutex_Initialize(&m));
    KV_Mutex_Lock(&m);
    EXPECT_TRUE(KV_Mutex_TryLock(&m)); // the owner, again
    KV_Mutex_Lock(&m);
    EXPECT_FALSE(OtherThreadCanTake(&m));
    // Three locks were taken, the TryLock included. The two unlocks here leave two levels and then
    // one, so the mutex stays closed to others until the unlock after the loop.
    for (int level = 3; level > 1; level--) {
        SCOPED_TRACE(level);
        KV_Mutex_Unlock(&m);
        EXPECT_FALSE(OtherThreadCanTake(&m));
    }
    KV_Mutex_Unlock(&m);
    EXPECT_TRUE(OtherThreadCanTake(&m));

    // Taken by the other thread now: there TryLock again succeeds for its owner, and here fails.
    bool ownerRetook = false;
    std::atomic<bool> held{false}, done{false};
    std::thread other([&] {
        KV_Mutex_Lock(&m);
        ownerRetook = KV_Mutex_TryLock(&m);
        // Set only after both attempts to lock, so the waiting thread finds the mutex owned and
        // ownerRetook already written.
        held = true;
        while (!done)
            std::this_thread::yield();
        KV_Mutex_Unlock(&m);
        KV_Mutex_Unlock(&m);
    });
    while (!held)
        std::this_thread::yield();
    EXPECT_TRUE(ownerRetook);
    EXPECT_FALSE(KV_Mutex_TryLock(&m));
    done = true;
    other.join();
    EXPECT_TRUE(KV_Mutex_TryLock(&m));
    KV_Mutex_Unlock(&m);
    EXPECT_TRUE(OtherThreadCanTake(&m));
    KV_Mutex_Destroy(&m);
}

#if defined(__SANITIZE_THREAD__)
// GCC announces the sanitizer with a macro, Clang through __has_feature. The latter is tested in a
// nested #if because a compiler without it could not parse the call.
#define KV_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KV_UNDER_TSAN 1
#endif
#endif

// An unlock by a thread that does not hold the mutex is a caller's fault; the recursive mutex
// refuses it and stays as it was. (ThreadSanitizer reports the fault itself, so the case does not
// run there.)
TEST(Mutex, UnlockByANonOwnerChangesNothing)
{
#ifdef KV_UNDER_TSAN
    GTEST_SKIP() << "ThreadSanitizer reports the misuse this case makes on purpose";
#endif
    KV_MUTEX m;
    ASSERT_TRUE(KV_Mutex_Initialize(&m));
    std::atomic<bool> held{false}, done{false};
    std::thread other([&] {
        KV_Mutex_Lock(&m);
        held = true;
        while (!done)
            std::this_thread::yield();
        KV_Mutex_Unlock(&m);
    });
    while (!held)
        std::this_thread::yield();
    KV_Mutex_Unlock(&m); // not the owner: refused
    // Had the stray unlock taken effect, the mutex would be free here and this attempt would
    // succeed.
    EXPECT_FALSE(KV_Mutex_TryLock(&m));
    done = true;
    other.join();
    KV_Mutex_Unlock(&m); // held by nobody: refused as well
    // Shows that the surplus unlock did not upset the lock count: the mutex can still be taken and
    // released normally.
    EXPECT_TRUE(OtherThreadCanTake(&m));
    KV_Mutex_Destroy(&m);
}

TEST(Mutex, ThreadsBlockedOnTheHeldMutexAllGetItAfterTheUnlock)
{
    KV_MUTEX m;
    ASSERT_TRUE(KV_Mutex_Initialize(&m));
    KV_Mutex_Lock(&m);
    std::atomic<int> started{0}, inside{0};
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&] {
            // Counted before locking, so reaching kThreads only proves that the threads are about
            // to lock, not that they are blocked already.
            started++;
            KV_Mutex_Lock(&m);
            // Atomic and separate from counter, because the main thread reads it while the others
            // are still running; the plain counter is read only after the joins.
            inside++;
            counter++;
            KV_Mutex_Unlock(&m);
        });
    while (started < kThreads)
        std::this_thread::yield();
    // Give them time to go to sleep on the lock; none of them may get in meanwhile.
    KV_Time_Sleep(50);
    EXPECT_EQ(inside.load(), 0);
    KV_Mutex_Unlock(&m);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, kThreads);
    EXPECT_TRUE(KV_Mutex_TryLock(&m));
    KV_Mutex_Unlock(&m);
    KV_Mutex_Destroy(&m);
}

// A mutex locked while the process still has one thread must hold off the threads started
// afterwards (the C library takes shortcuts in a single-threaded process). Only a fresh process
// has a single thread, so the case runs in a child.
TEST(Mutex, LockTakenWhileSingleThreadedHoldsOffLaterThreads)
{
    char exe[4096];
    // readlink does not terminate the path, so one byte is kept free for the zero written below.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    // Arrays instead of literals, because argv needs pointers to writable characters. The child
    // needs both options: the filter picks the one test, and the other flag lets it run despite
    // its DISABLED_ prefix.
    char filter[] = "--gtest_filter=DISABLED_MutexChild.SingleThreadedLock";
    char alsoDisabled[] = "--gtest_also_run_disabled_tests";
    char* argv[] = {exe, alsoDisabled, filter, nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, exe, nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit code means something only if the child exited normally; a child killed by a signal
    // fails here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's test failed (its output is above)";
}

// The prefix keeps this out of ordinary runs, where earlier cases have already started threads. In
// the child, the first thread the test starts is the one inside OtherThreadCanTake, after both
// locks were taken.
TEST(DISABLED_MutexChild, SingleThreadedLock)
{
    KV_MUTEX m;
    ASSERT_TRUE(KV_Mutex_Initialize(&m));
    KV_Mutex_Lock(&m);
    KV_Mutex_Lock(&m);
    EXPECT_FALSE(OtherThreadCanTake(&m));
    KV_Mutex_Unlock(&m);
    // One of the two levels is still held, so the first unlock must not let the other thread in.
    EXPECT_FALSE(OtherThreadCanTake(&m));
    KV_Mutex_Unlock(&m);
    EXPECT_TRUE(OtherThreadCanTake(&m));
    KV_Mutex_Destroy(&m);
}

TEST(SpinLock, SerialisesThreadsAndReportsItsState)
{
    KV_SPINLOCK s;
    ASSERT_TRUE(KV_SpinLock_Initialize(&s));
    EXPECT_FALSE(KV_SpinLock_IsLocked(&s));
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; i++) {
                KV_SpinLock_Lock(&s);
                counter++;
                KV_SpinLock_Unlock(&s);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 4L * kRounds);

    // The total above shows exclusion under load; from here the state is checked step by step with
    // a single holder.
    ASSERT_TRUE(KV_SpinLock_TryLock(&s));
    EXPECT_TRUE(KV_SpinLock_IsLocked(&s));
    bool otherGotIt = true;
    std::thread([&] { otherGotIt = KV_SpinLock_TryLock(&s); }).join();
    EXPECT_FALSE(otherGotIt);
    KV_SpinLock_Unlock(&s);
    EXPECT_FALSE(KV_SpinLock_IsLocked(&s));
    KV_SpinLock_Destroy(&s);

    EXPECT_FALSE(KV_SpinLock_Initialize(nullptr));
    EXPECT_FALSE(KV_SpinLock_TryLock(nullptr));
    EXPECT_FALSE(KV_SpinLock_IsLocked(nullptr));
    KV_SpinLock_Lock(nullptr);
    KV_SpinLock_Unlock(nullptr);
    KV_SpinLock_Destroy(nullptr);
}

TEST(RWLock, ReadersNeverSeeAHalfWrittenPair)
{
    KV_RWLOCK l;
    ASSERT_TRUE(KV_RWLock_Initialize(&l));
    // Writers keep a == b; a reader holding the read lock must always see them equal.
    volatile long a = 0, b = 0;
    std::atomic<long> torn{0}, reads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds / 4; i++) {
                KV_RWLock_WriteLock(&l);
                a = a + 1;
                // Yielding between the two writes widens the moment in which a and b differ, so a
                // reader let in too early would be likely to see it.
                sched_yield();
                b = b + 1;
                KV_RWLock_WriteUnlock(&l);
            }
        });
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds / 4; i++) {
                KV_RWLock_ReadLock(&l);
                if (a != b)
                    torn++;
                reads++;
                KV_RWLock_ReadUnlock(&l);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(torn.load(), 0);
    // Four writers with 5000 rounds each make 20000; a smaller value would mean that writers
    // overlapped.
    EXPECT_EQ(a, 4L * (kRounds / 4));
    EXPECT_EQ(b, a);

    // Two readers at once; no writer beside a reader, nor a reader beside a writer.
    ASSERT_TRUE(KV_RWLock_TryReadLock(&l));
    // Each flag starts at the opposite of what is expected, so a thread that failed to set it is
    // noticed.
    bool otherRead = false, otherWrite = true;
    std::thread([&] {
        otherRead = KV_RWLock_TryReadLock(&l);
        if (otherRead)
            KV_RWLock_ReadUnlock(&l);
        // The thread has given back its own read lock by now, so only the main thread's read lock
        // stands in the writer's way.
        otherWrite = KV_RWLock_TryWriteLock(&l);
    }).join();
    EXPECT_TRUE(otherRead);
    EXPECT_FALSE(otherWrite);
    KV_RWLock_ReadUnlock(&l);
    ASSERT_TRUE(KV_RWLock_TryWriteLock(&l));
    // otherRead is still true from the earlier check, so the attempt has to overwrite it with
    // false.
    std::thread([&] { otherRead = KV_RWLock_TryReadLock(&l); }).join();
    EXPECT_FALSE(otherRead);
    KV_RWLock_WriteUnlock(&l);
    KV_RWLock_Destroy(&l);

    EXPECT_FALSE(KV_RWLock_Initialize(nullptr));
    EXPECT_FALSE(KV_RWLock_TryReadLock(nullptr));
    EXPECT_FALSE(KV_RWLock_TryWriteLock(nullptr));
    KV_RWLock_ReadLock(nullptr);
    KV_RWLock_ReadUnlock(nullptr);
    KV_RWLock_WriteLock(nullptr);
    KV_RWLock_WriteUnlock(nullptr);
    KV_RWLock_Destroy(nullptr);
}

TEST(Atom, ReturnsTheNewValue)
{
    KV_INT32 c32 = 5;
    EXPECT_EQ(KV_Atom_Add32(&c32, 3), 8);
    EXPECT_EQ(KV_Atom_Subtract32(&c32, 10), -2);
    KV_INT64 c64 = 8;
    EXPECT_EQ(KV_Atom_Subtract64(&c64, 10), -2);
    // The borrow must reach the upper 32 bits: 8 - 10 sets every bit except the lowest.
    EXPECT_EQ((KV_UINT64)c64, 0xFFFFFFFFFFFFFFFEull);
    EXPECT_EQ(KV_Atom_Add64(&c64, (KV_INT64)1 << 40), ((KV_INT64)1 << 40) - 2);
    KV_INT32 top = INT32_MAX;
    // Overflow wraps around to the smallest value, and a null counter below yields 0.
    EXPECT_EQ(KV_Atom_Add32(&top, 1), INT32_MIN);
    EXPECT_EQ(KV_Atom_Add32(nullptr, 1), 0);
    EXPECT_EQ(KV_Atom_Subtract64(nullptr, 1), 0);
}

TEST(Atom, NoUpdateIsLostUnderContention)
{
    KV_INT32 c32 = 0;
    KV_INT64 c64 = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; i++) {
                KV_Atom_Add32(&c32, 3);
                KV_Atom_Subtract32(&c32, 1);
                // t << 33 changes only the upper half, while subtracting 1 starts in the lower
                // half and can borrow from the upper one. An update made in two separate halves
                // could lose part of the sum.
                KV_Atom_Add64(&c64, (KV_INT64)t << 33);
                KV_Atom_Subtract64(&c64, 1);
            }
        });
    for (auto& t : threads)
        t.join();
    // Each round adds 3 and takes away 1, so the total is 2 * 8 * 20000 = 320000.
    EXPECT_EQ(c32, 2 * kThreads * kRounds);
    KV_INT64 expected = 0;
    for (int t = 0; t < kThreads; t++)
        expected += (((KV_INT64)t << 33) - 1) * kRounds;
    // The thread numbers 0 to 7 add up to 28, so the result is 28 * 2^33 * 20000 less 160000,
    // which fits well within 64 bits.
    EXPECT_EQ(c64, expected);
}

} // namespace
