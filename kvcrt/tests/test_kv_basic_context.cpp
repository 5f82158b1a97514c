/*
 * Exercises keyed private-data lists, the process context and the per-thread contexts under an
 * allocation-counting memory manager. Release callbacks copy the string they are given into a
 * shared log, and the tests drain that log to see what was released and in what order. Most thread
 * tests initialize the process first, start workers, wait for them, and then check the log and
 * that the thread map is back to the main thread alone. The fixture finalizes the process after
 * each test and expects no live blocks, so a leak in the contexts fails the test that caused it.
 */
#include "kv_basic_context.h"
#include "kv_counting_sysmgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Release callbacks write "name" into this log.
std::mutex g_logMutex;
std::vector<std::string> g_log;

// The data must be a zero-terminated string, since it is copied into a std::string. A null pointer
// here would be undefined behaviour, so the list must not call this for null data.
void LogRelease(void* data)
{
    // Workers' data can be released while other workers are still running, so entries are added
    // under the lock.
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.push_back((const char*)data);
}

std::vector<std::string> TakeLog()
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    std::vector<std::string> out;
    // Swapping with an empty vector reads and clears the log under one lock, so each call returns
    // what was logged since the previous call.
    out.swap(g_log);
    return out;
}

// Counts destructor runs, which shows whether an object record was deleted; such a record has no
// callback that could write to the log.
struct CountedObject : CKV_DestructObject
{
    static int s_destroyed;
    ~CountedObject() override { s_destroyed++; }
};
int CountedObject::s_destroyed = 0;

// Keys are compared by address, so the values of these variables do not matter, just that the
// three are distinct.
int g_keyA, g_keyB, g_keyC;

// Each test gets a counting default manager of its own, so that leaks show.
class ContextTest : public ::testing::Test
{
protected:
    // Drops entries left by an earlier test, because the log outlives the fixture.
    void SetUp() override { TakeLog(); }
    void TearDown() override
    {
        // Finalize has to come before the count, as the contexts are themselves live blocks until
        // then. Several tests finalize in their body too, so a repeated call must be harmless.
        KV_Process_Finalize();
        EXPECT_EQ(m_mem.sys().LiveBlocks(), 0);
    }
    CKV_ScopedCountingMgr m_mem;
};

TEST_F(ContextTest, PrivateDataReplaceReleasesTheOldDataFirst)
{
    CKV_PrivateData pd;
    static CKV_PrivateData* s_pd;
    // A lambda that converts to a plain callback pointer cannot capture locals, so the list and
    // the result are reached through statics.
    s_pd = &pd;
    static std::string s_seenDuringRelease;
    // The callback sees the list as it is while the first data goes.
    KV_CALLBACK_FREEDATA peek = [](void* data) {
        void* now = s_pd->GetPrivateData(&g_keyA);
        s_seenDuringRelease = now ? (const char*)now : "(none)";
        LogRelease(data);
    };
    EXPECT_TRUE(pd.SetPrivateData(&g_keyA, (void*)"first", peek));
    EXPECT_TRUE(pd.SetPrivateData(&g_keyA, (void*)"second", LogRelease));
    EXPECT_EQ(TakeLog(), std::vector<std::string>{"first"});
    // The old record is already out of the list when its callback runs, so a callback that looks
    // up its own key finds nothing rather than data being released.
    EXPECT_EQ(s_seenDuringRelease, "(none)");
    EXPECT_STREQ((const char*)pd.GetPrivateData(&g_keyA), "second");
    EXPECT_EQ(pd.GetCount(), 1);

    // Removing hands the data back to the caller without calling the callback, and the second
    // removal returns false because the key is gone.
    EXPECT_TRUE(pd.RemovePrivateData(&g_keyA));
    EXPECT_FALSE(pd.RemovePrivateData(&g_keyA));
    EXPECT_EQ(pd.GetPrivateData(&g_keyA), nullptr);
    pd.ClearAll();
    EXPECT_TRUE(TakeLog().empty()) << "a removed record's data stays unreleased";
}

TEST_F(ContextTest, PrivateDataClearsInInsertionOrderAndIgnoresNullKeys)
{
    {
        CKV_PrivateData pd;
        EXPECT_FALSE(pd.SetPrivateData(nullptr, (void*)"x", LogRelease));
        EXPECT_EQ(pd.GetPrivateData(nullptr), nullptr);
        EXPECT_FALSE(pd.RemovePrivateData(nullptr));
        pd.SetPrivateData(&g_keyB, (void*)"b", LogRelease);
        pd.SetPrivateData(&g_keyA, (void*)"a", LogRelease);
        pd.SetPrivateData(&g_keyC, nullptr, LogRelease); // null data: nothing to release
        pd.SetPrivateData(&g_keyC, (void*)"c", nullptr); // no callback: nothing called
        pd.SetPrivateData(&g_keyA, (void*)"a2", LogRelease);
        EXPECT_EQ(TakeLog(), std::vector<std::string>{"a"});
    }
    // The destructor releases what is left. B was inserted before A, so "b" precedes "a2"; "a" was
    // logged at its replacement, and "c" has no callback to log it.
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{"b", "a2"}));
}

TEST_F(ContextTest, ObjectRecordsAreDeletedAndReplacedByPlainOnes)
{
    CountedObject::s_destroyed = 0;
    CKV_PrivateData pd;
    EXPECT_TRUE(pd.SetPrivateObj(&g_keyA, new CountedObject));
    // Setting plain data under the same key deletes the object held there, which takes the count
    // from 0 to 1.
    EXPECT_TRUE(pd.SetPrivateData(&g_keyA, (void*)"plain", LogRelease));
    EXPECT_EQ(CountedObject::s_destroyed, 1);
    pd.ClearAll();
    // The new record has flag 0: its callback runs, nothing is deleted.
    EXPECT_EQ(CountedObject::s_destroyed, 1);
    EXPECT_EQ(TakeLog(), std::vector<std::string>{"plain"});
    pd.SetPrivateObj(&g_keyB, new CountedObject);
    pd.ClearAll();
    EXPECT_EQ(CountedObject::s_destroyed, 2);
}

TEST_F(ContextTest, PrivateDataOutOfMemoryStoresNothing)
{
    CKV_PrivateData pd;
    // Armed after the list exists, so the allocation that fails is the one for the new record. On
    // failure the callback is not run, and the data stays with the caller.
    m_mem.sys().FailNth(1);
    EXPECT_FALSE(pd.SetPrivateData(&g_keyA, (void*)"x", LogRelease));
    m_mem.sys().StopFailing();
    EXPECT_EQ(pd.GetCount(), 0);
    EXPECT_TRUE(TakeLog().empty());
}

TEST_F(ContextTest, NothingWithoutAProcessContext)
{
    EXPECT_EQ(KV_Process_GetContext(), nullptr);
    EXPECT_EQ(KV_Thread_GetContext(), nullptr);
    // Without a context the setters drop their value silently and the getters give 0 or null. The
    // private data is not taken over either, so its callback does not run, as the empty log at the
    // end confirms.
    KV_Thread_SetLastError(5);
    EXPECT_EQ(KV_Thread_GetLastError(), 0);
    KV_Thread_SetPrivateData(&g_keyA, (void*)"x", LogRelease);
    EXPECT_EQ(KV_Thread_GetPrivateData(&g_keyA), nullptr);
    EXPECT_FALSE(KV_Thread_RemovePrivateData(&g_keyA));
    KV_Process_SetPrivateData(&g_keyA, (void*)"x", LogRelease);
    EXPECT_EQ(KV_Process_GetPrivateData(&g_keyA), nullptr);
    EXPECT_FALSE(KV_Process_RemovePrivateData(&g_keyA));
    EXPECT_EQ(KV_Thread_GetExceptionContext(), nullptr);
    KV_Thread_SetHandler(&g_keyA);
    EXPECT_EQ(KV_Thread_GetHandler(), nullptr);
    KV_Process_Finalize();
    EXPECT_TRUE(TakeLog().empty());
}

TEST_F(ContextTest, InitializeGivesTheMainThreadAContextOnce)
{
    KV_Process_Initialize();
    CKV_ProcessContext* pProcess = KV_Process_GetContext();
    ASSERT_NE(pProcess, nullptr);
    EXPECT_EQ(m_mem.mgr()->m_pProcessContext, pProcess);
    CKV_ThreadContext* pMain = KV_Thread_GetContext();
    ASSERT_NE(pMain, nullptr);
    // Looking the thread up by its handle must reach the same context as the lookup for the
    // current thread.
    EXPECT_EQ(KV_Thread_GetContext(KV_Thread_GetHandle()), pMain);
    CKV_ExceptionContext* pExc = KV_Thread_GetExceptionContext();
    ASSERT_NE(pExc, nullptr);
    ASSERT_NE(pExc->m_pErrorContext, nullptr);
    // A depth of -1 means that no try block is open; the first one opened uses frame 0.
    EXPECT_EQ(pExc->m_pErrorContext->depth, -1);
    KV_Process_Initialize(); // a second call changes nothing
    EXPECT_EQ(KV_Process_GetContext(), pProcess);
    EXPECT_EQ(KV_Thread_GetContext(), pMain);
    KV_Thread_SetHandler(&g_keyB);
    EXPECT_EQ(KV_Thread_GetHandler(), &g_keyB);
    KV_Process_Finalize();
    EXPECT_EQ(KV_Process_GetContext(), nullptr);
    EXPECT_EQ(m_mem.mgr()->m_pProcessContext, nullptr);
}

TEST_F(ContextTest, FinalizeReleasesProcessDataThenThreadData)
{
    // Both stores use the same key, which shows that process data and thread data do not collide.
    // Finalize then releases the process entry before the main thread's entry.
    KV_Process_Initialize();
    KV_Process_SetPrivateData(&g_keyA, (void*)"process", LogRelease);
    KV_Thread_SetPrivateData(&g_keyA, (void*)"main thread", LogRelease);
    EXPECT_STREQ((const char*)KV_Process_GetPrivateData(&g_keyA), "process");
    EXPECT_STREQ((const char*)KV_Thread_GetPrivateData(&g_keyA), "main thread");
    KV_Process_Finalize();
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{"process", "main thread"}));
}

TEST_F(ContextTest, LastErrorAndPrivateDataArePerThread)
{
    KV_Process_Initialize();
    KV_Thread_SetLastError(7);
    KV_Thread_SetPrivateData(&g_keyA, (void*)"main", LogRelease);
    struct Seen
    {
        KV_INT32 lastErrorAtStart = -1, lastErrorAfterSet = -1;
        // Starts as a non-null marker, so a null seen later must have been written by the worker.
        void* dataAtStart = (void*)1;
        CKV_ThreadContext* context = nullptr;
    };
    static Seen s_seen[4];
    KV_HTHREAD threads[4];
    for (int i = 0; i < 4; i++) {
        threads[i] = KV_Thread_Create(
            0, 0,
            [](void* p) {
                Seen* seen = (Seen*)p;
                seen->context = KV_Thread_GetContext();
                seen->lastErrorAtStart = KV_Thread_GetLastError();
                seen->dataAtStart = KV_Thread_GetPrivateData(&g_keyA);
                // The index in the static array gives each worker its own code: the third element
                // gives 2 + 100 = 102.
                KV_INT32 mine = (KV_INT32)(seen - s_seen) + 100;
                for (int round = 0; round < 1000; round++) {
                    KV_Thread_SetLastError(mine);
                    // Yielding between set and get lets the other workers store their codes, so a
                    // shared slot would show up as a mismatch. The early return then leaves
                    // lastErrorAfterSet at -1, which fails the check below.
                    KV_Thread_Yield();
                    if (KV_Thread_GetLastError() != mine)
                        return;
                }
                seen->lastErrorAfterSet = KV_Thread_GetLastError();
                KV_Thread_SetPrivateData(&g_keyA, (void*)"worker", LogRelease);
            },
            &s_seen[i]);
        ASSERT_NE(threads[i], nullptr);
    }
    EXPECT_EQ(KV_Thread_WaitForMultipleThreads(threads, 4), 0);
    for (int i = 0; i < 4; i++) {
        EXPECT_NE(s_seen[i].context, nullptr);
        EXPECT_NE(s_seen[i].context, KV_Thread_GetContext());
        EXPECT_EQ(s_seen[i].lastErrorAtStart, 0);
        EXPECT_EQ(s_seen[i].lastErrorAfterSet, 100 + i);
        EXPECT_EQ(s_seen[i].dataAtStart, nullptr);
    }
    // Each worker's data went with its thread.
    EXPECT_EQ(TakeLog(), (std::vector<std::string>(4, "worker")));
    EXPECT_EQ(KV_Thread_GetLastError(), 7);
    EXPECT_STREQ((const char*)KV_Thread_GetPrivateData(&g_keyA), "main");
    // Ended threads are gone from the map; only the main thread is left.
    EXPECT_EQ(KV_Process_GetContext()->m_ThreadMap.GetCount(), 1);

    // A thread not made through KV_Thread_Create has no context.
    KV_INT32 foreignError = -1;
    // The set is ignored and the get returns 0. Starting foreignError at -1 tells that result
    // apart from a thread that did not run.
    std::thread([&] {
        KV_Thread_SetLastError(3);
        foreignError = KV_Thread_GetLastError();
    }).join();
    EXPECT_EQ(foreignError, 0);
}

TEST_F(ContextTest, ThreadExitStillReleasesTheContext)
{
    KV_Process_Initialize();
    KV_HTHREAD h = KV_Thread_Create(
        0, 0,
        [](void*) {
            KV_Thread_SetPrivateData(&g_keyA, (void*)"exited", LogRelease);
            // Ends the thread without returning from its function, so the context must be released
            // on this path as well as on a normal return.
            KV_Thread_Exit();
        },
        nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(KV_Thread_WaitForSingleThread(h), 0);
    EXPECT_EQ(TakeLog(), std::vector<std::string>{"exited"});
    EXPECT_EQ(KV_Process_GetContext()->m_ThreadMap.GetCount(), 1);
}

std::atomic<int> g_ranBeforeInit{0};

TEST_F(ContextTest, ThreadBeforeInitializeIsRefusedWithoutALeak)
{
    // Compared with a count taken beforehand, so whatever the refused creation allocated must be
    // freed before it returns null.
    int64_t before = m_mem.sys().LiveBlocks();
    KV_HTHREAD h = KV_Thread_Create(
        0, 0, [](void*) { g_ranBeforeInit++; }, nullptr);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(m_mem.sys().LiveBlocks(), before);
    EXPECT_EQ(g_ranBeforeInit.load(), 0);
}

TEST_F(ContextTest, ThreadsStartingAndEndingAtOnceKeepTheMapConsistent)
{
    KV_Process_Initialize();
    static std::atomic<int> s_withContext{0};
    s_withContext = 0;
    std::vector<KV_HTHREAD> threads;
    for (int i = 0; i < 32; i++) {
        KV_HTHREAD h = KV_Thread_Create(
            0, 0,
            [](void*) {
                CKV_ThreadContext* c = KV_Thread_GetContext();
                // Each worker finds its context both directly and by handle while other threads
                // enter and leave the map, so lookups run alongside insertions and removals.
                if (c && KV_Thread_GetContext(KV_Thread_GetHandle()) == c)
                    s_withContext++;
            },
            nullptr);
        ASSERT_NE(h, nullptr);
        threads.push_back(h);
    }
    EXPECT_EQ(KV_Thread_WaitForMultipleThreads(threads.data(), (KV_INT32)threads.size()), 0);
    EXPECT_EQ(s_withContext.load(), 32);
    EXPECT_EQ(KV_Process_GetContext()->m_ThreadMap.GetCount(), 1);
}

TEST_F(ContextTest, InitializeOutOfMemoryLeavesNoContext)
{
    for (int n = 1; n <= 4; n++) {
        SCOPED_TRACE(n);
        // Fails the first, second, third and fourth allocation in turn, so initialization breaks
        // off at different stages. Finalize must then free whatever had been built, leaving zero
        // blocks before the next round.
        m_mem.sys().FailNth(n);
        KV_Process_Initialize();
        m_mem.sys().StopFailing();
        KV_Process_Finalize();
        EXPECT_EQ(m_mem.sys().LiveBlocks(), 0);
    }
}

} // namespace
