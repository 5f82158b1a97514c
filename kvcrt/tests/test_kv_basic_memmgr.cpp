/*
 * Exercises the memory managers, the object base classes, the grow-only pool, the recursive mutex
 * and the block caches by running them over counting system tables. The usual pattern is to put a
 * counting manager in place, make the calls, then compare live blocks, out-of-memory reports and
 * foreign frees with exact numbers. While a CKV_ScopedCountingMgr is in scope, default allocations
 * show up in its counters. A separately created manager with its own CKV_CountingSysMgr proves
 * that memory goes back to where it came from. Objects must be gone before their manager is
 * destroyed, so many tests use an inner scope to fix that order.
 */
#include "kv_basic_memmgr.h"
#include "kv_counting_sysmgr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Records what the watch table sees.
struct WatchLog
{
    std::vector<std::string> events;
    // Only the allocating callbacks add an entry here, while free and tag add none, so an index
    // into results does not match the same index in events.
    std::vector<void*> results;
};
// The callbacks are plain functions with no argument that leads to a log, so they find it through
// this global. It is null outside the lifetime of a Watch, and a second Watch alive at the same
// time would take over the first one's events.
WatchLog* g_watch = nullptr;

void WatchAlloc(_KVMEM_KelvraMgr*, void* result, size_t, int)
{
    g_watch->events.push_back("alloc");
    g_watch->results.push_back(result);
}
void WatchAllocDebug(_KVMEM_KelvraMgr*, void* result, size_t, int, const char* file, int line)
{
    // Folds the call site into the event, so AllocDebug with "f.cpp" and 7 logs
    // "allocdebug:f.cpp:7". The file must not be null, because it is joined to a std::string.
    g_watch->events.push_back(std::string("allocdebug:") + file + ":" + std::to_string(line));
    g_watch->results.push_back(result);
}
void WatchRealloc(_KVMEM_KelvraMgr*, void*, void* result, size_t, int)
{
    g_watch->events.push_back("realloc");
    g_watch->results.push_back(result);
}
void WatchReallocDebug(_KVMEM_KelvraMgr*, void*, void* result, size_t, int, const char*, int)
{
    g_watch->events.push_back("reallocdebug");
    g_watch->results.push_back(result);
}
void WatchFree(_KVMEM_KelvraMgr*, void*, int)
{
    g_watch->events.push_back("free");
}
void WatchTag(_KVMEM_KelvraMgr*, const char* tag)
{
    g_watch->events.push_back(std::string("tag:") + tag);
}

// The initialiser is positional, so the order here has to follow the members of _KVMEM_DebugMgr.
_KVMEM_DebugMgr g_watchTable = {WatchAlloc,        WatchAllocDebug, WatchRealloc,
                                WatchReallocDebug, WatchFree,       WatchTag};

// Routes a manager's debug callbacks into a log for the length of a scope. Declare it after the
// manager it watches, so that it is destroyed first and its destructor still has a manager to
// detach from.
class Watch
{
public:
    explicit Watch(_KVMEM_KelvraMgr* mgr) : m_mgr(mgr)
    {
        // Set before the table is installed, so no callback can run with a null g_watch. The
        // destructor undoes the two steps in reverse for the same reason.
        g_watch = &log;
        KVMEM_UseDebugger(m_mgr, &g_watchTable);
    }
    ~Watch()
    {
        KVMEM_UseDebugger(m_mgr, nullptr);
        g_watch = nullptr;
    }
    // Public so that a test can compare it or assign an empty WatchLog midway. Assigning keeps the
    // object's address, so g_watch stays valid.
    WatchLog log;

private:
    _KVMEM_KelvraMgr* m_mgr;
};

} // namespace

TEST(MemoryMgr, DefaultManagerIsStaticallyReady)
{
    EXPECT_EQ(KVMEM_GetDefaultMgr(), &g_DefKelvraMgr);
    EXPECT_EQ(g_DefKelvraMgr.m_pSystemMgr, &g_CRTSystemMgr);
    EXPECT_EQ(g_DefKelvraMgr.m_bSystemOwned, 0);
    EXPECT_EQ(g_DefKelvraMgr.m_DefAllocator.pMgr, &g_DefKelvraMgr);
    IKV_Allocator* a = KVMEM_GetDefAllocator();
    // The table is called C-style, with the allocator itself as the first argument.
    void* p = a->Alloc(a, 10);
    ASSERT_NE(p, nullptr);
    p = a->Realloc(a, p, 100);
    ASSERT_NE(p, nullptr);
    a->Free(a, p);
}

namespace {

// Runs during static initialisation, before main and in no particular order with other units.
struct EarlyUser
{
    // Only stores what it saw, and the test body asserts on it later, once the test framework is
    // running.
    EarlyUser()
    {
        void* p = KVMEM_DefaultAlloc2(16, 1, 0);
        allocated = p != nullptr;
        managerReady = KVMEM_GetDefaultMgr() == &g_DefKelvraMgr;
        KVMEM_DefaultFree(p, 0);
    }
    // Default member initialisers run before the constructor body, so they cannot overwrite what
    // the body stores.
    bool allocated = false;
    bool managerReady = false;
};
EarlyUser g_earlyUser;

} // namespace

TEST(MemoryMgr, UsableDuringStaticInitialisation)
{
    EXPECT_TRUE(g_earlyUser.allocated);
    EXPECT_TRUE(g_earlyUser.managerReady);
}

TEST(MemoryMgr, CreateWithNullTableFails)
{
    EXPECT_EQ(KVMEM_CreateKelvraMgr(nullptr), nullptr);
}

TEST(MemoryMgr, CreateAndDestroyUseTheSystemTable)
{
    CKV_CountingSysMgr sys;
    _KVMEM_KelvraMgr* mgr = KVMEM_CreateKelvraMgr(sys.Table());
    ASSERT_NE(mgr, nullptr);
    EXPECT_EQ(mgr->m_bSystemOwned, 1);
    // The one live block is the manager itself, which is taken from the table it was given.
    EXPECT_EQ(sys.LiveBlocks(), 1);
    EXPECT_EQ(mgr->m_pProcessContext, nullptr);
    EXPECT_EQ(mgr->m_pCacheMgr, nullptr);
    KVMEM_DestroyKelvraMgr(mgr);
    EXPECT_EQ(sys.LiveBlocks(), 0);
    // Destroying a manager runs the table's collect entry once, which matters to other tests that
    // count collects.
    EXPECT_EQ(sys.Collects(), 1);
    EXPECT_EQ(sys.ForeignFrees(), 0);
    KVMEM_DestroyKelvraMgr(nullptr);
}

TEST(MemoryMgr, CreateFailsCleanlyWhenTheTableHasNoMemory)
{
    CKV_CountingSysMgr sys;
    // Makes the next request to the table fail, which here is the one for the manager itself.
    sys.FailNth(1);
    EXPECT_EQ(KVMEM_CreateKelvraMgr(sys.Table()), nullptr);
    EXPECT_EQ(sys.LiveBlocks(), 0);
}

TEST(MemoryMgr, OperationsReachTheWatchTableAndReportFailures)
{
    CKV_ScopedCountingMgr mem;
    Watch watch(mem.mgr());

    void* p = KVMEM_Alloc(mem.mgr(), 8, 0);
    ASSERT_NE(p, nullptr);
    p = KVMEM_Realloc(mem.mgr(), p, 16, 0);
    ASSERT_NE(p, nullptr);
    // Kept apart from p, so both blocks are live together and the two frees at the end are
    // separate events.
    void* q = KVMEM_AllocDebug(mem.mgr(), 4, 0, "f.cpp", 7);
    q = KVMEM_ReallocDebug(mem.mgr(), q, 40, 0, "f.cpp", 8);
    KVMEM_Free(mem.mgr(), p, 0);
    KVMEM_Free(mem.mgr(), q, 0);
    KVMEM_OutputDebugTag(mem.mgr(), "here");
    std::vector<std::string> expected = {"alloc", "realloc", "allocdebug:f.cpp:7", "reallocdebug", "free",
                                         "free",  "tag:here"};
    EXPECT_EQ(watch.log.events, expected);
    EXPECT_EQ(mem.OOMReports(), 0);

    // A failure reaches the watch table with a null result, then the handler, once.
    watch.log = WatchLog();
    // The count starts at this call, not at the first allocation of the test, and only that one
    // request fails. Later requests succeed again without a reset.
    mem.sys().FailNth(1);
    EXPECT_EQ(KVMEM_Alloc(mem.mgr(), 8, 0), nullptr);
    ASSERT_EQ(watch.log.results.size(), 1u);
    EXPECT_EQ(watch.log.results[0], nullptr);
    EXPECT_EQ(mem.OOMReports(), 1);

    // Flags bit 0: null without a report.
    mem.sys().FailNth(1);
    EXPECT_EQ(KVMEM_Alloc(mem.mgr(), 8, KVMEM_NONLEAVE), nullptr);
    EXPECT_EQ(mem.OOMReports(), 1);

    // A failed realloc keeps the old block and reports.
    void* r = KVMEM_Alloc(mem.mgr(), 8, 0);
    mem.sys().FailNth(1);
    // The result is not assigned to r, because on failure r still owns the 8-byte block and has to
    // be freed below.
    EXPECT_EQ(KVMEM_Realloc(mem.mgr(), r, 800, 0), nullptr);
    EXPECT_EQ(mem.OOMReports(), 2);
    EXPECT_TRUE(mem.sys().IsLive(r));
    KVMEM_Free(mem.mgr(), r, 0);
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

TEST(MemoryMgr, FreeOfNullCallsNothing)
{
    CKV_ScopedCountingMgr mem;
    Watch watch(mem.mgr());
    KVMEM_Free(mem.mgr(), nullptr, 0);
    // The default free has to ignore null as well, so neither the log nor the counters may change.
    KVMEM_DefaultFree(nullptr, 0);
    EXPECT_TRUE(watch.log.events.empty());
    EXPECT_EQ(mem.sys().Frees(), 0);
    EXPECT_EQ(mem.sys().ForeignFrees(), 0);
}

TEST(MemoryMgr, CheckSizeAndUnitTable)
{
    struct Case
    {
        const char* name;
        size_t count, unit;
        int flags;
        bool ok;
        // Expected out-of-memory reports. A zero count or unit is refused silently, while a
        // product that is too large is reported unless KVMEM_NONLEAVE is set.
        int reports;
    };
    // The product of count and unit may be at most 0x7FFFFFFF. With a unit of 4, 0x1FFFFFFF gives
    // 0x7FFFFFFC and passes, while 0x20000000 gives 0x80000000 and is refused.
    const Case cases[] = {
        {"zero count", 0, 1, 0, false, 0},
        {"zero unit", 1, 0, 0, false, 0},
        {"one byte", 1, 1, 0, true, 0},
        {"exactly the limit", 0x7FFFFFFF, 1, 0, true, 0},
        {"one past the limit", 0x80000000u, 1, 0, false, 1},
        {"2^30 x 2 reports", size_t(1) << 30, 2, 0, false, 1},
        {"2^30 x 2 silent with flag", size_t(1) << 30, 2, KVMEM_NONLEAVE, false, 0},
        {"wide chars under the limit", 0x1FFFFFFF, 4, 0, true, 0},
        {"wide chars over the limit", 0x20000000, 4, 0, false, 1},
    };
    for (const Case& c : cases) {
        // A new manager for each case starts the report count at zero, so one case cannot affect
        // the next.
        CKV_ScopedCountingMgr mem;
        EXPECT_EQ(CheckSizeAndUnit(c.count, c.unit, c.flags), c.ok) << c.name;
        EXPECT_EQ(mem.OOMReports(), c.reports) << c.name;
        // The check is arithmetic only and must not touch the system table, whatever the verdict.
        EXPECT_EQ(mem.sys().Attempts(), 0) << c.name;
    }
}

TEST(MemoryMgr, DefaultAlloc2RefusesWithoutCallingTheSystem)
{
    CKV_ScopedCountingMgr mem;
    EXPECT_EQ(KVMEM_DefaultAlloc2(0, 1, 0), nullptr);
    EXPECT_EQ(KVMEM_DefaultAlloc2(1, 0, 0), nullptr);
    EXPECT_EQ(mem.OOMReports(), 0);
    // 2^30 times 2 is 2^31, one past the limit. The report count is cumulative from here on: 1
    // now, still 1 after the silent call, 2 after the debug call and 3 after the realloc below.
    EXPECT_EQ(KVMEM_DefaultAlloc2(size_t(1) << 30, 2, 0), nullptr);
    EXPECT_EQ(mem.OOMReports(), 1);
    EXPECT_EQ(KVMEM_DefaultAlloc2(size_t(1) << 30, 2, KVMEM_NONLEAVE), nullptr);
    EXPECT_EQ(mem.OOMReports(), 1);
    EXPECT_EQ(KVMEM_DefaultAllocDebug2(size_t(1) << 30, 2, 0, KV_FILE_LINE), nullptr);
    EXPECT_EQ(mem.OOMReports(), 2);
    EXPECT_EQ(mem.sys().Attempts(), 0);

    void* p = KVMEM_DefaultAlloc2(4, 4, 0);
    ASSERT_NE(p, nullptr);
    // The size is refused before the block is touched, so p stays live and still has to be freed.
    EXPECT_EQ(KVMEM_DefaultRealloc2(p, size_t(1) << 30, 4, 0), nullptr);
    EXPECT_EQ(mem.OOMReports(), 3);
    EXPECT_TRUE(mem.sys().IsLive(p));
    KVMEM_DefaultFree(p, 0);
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

TEST(MemoryMgr, DefaultReallocOfNullAllocates)
{
    CKV_ScopedCountingMgr mem;
    Watch watch(mem.mgr());
    // A null block turns the call into an allocation, so the watch table sees "alloc" and not
    // "realloc". The debug form likewise arrives as "allocdebug" with its file and line.
    void* p = KVMEM_DefaultRealloc2(nullptr, 12, 1, 0);
    ASSERT_NE(p, nullptr);
    void* q = KVMEM_DefaultRealloc(nullptr, 12, 0);
    void* r = KVMEM_DefaultReallocDebug2(nullptr, 3, 4, 0, "x", 1);
    std::vector<std::string> expected = {"alloc", "alloc", "allocdebug:x:1"};
    EXPECT_EQ(watch.log.events, expected);
    // A zero size still gives null without a report, even when there is no old block.
    EXPECT_EQ(KVMEM_DefaultRealloc2(nullptr, 0, 1, 0), nullptr);
    EXPECT_EQ(mem.OOMReports(), 0);
    KVMEM_DefaultFree(p, 0);
    KVMEM_DefaultFree(q, 0);
    KVMEM_DefaultFree(r, 0);
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

TEST(MemoryMgr, PurgeAndCollectReachTheSystemTable)
{
    CKV_CountingSysMgr sys;
    _KVMEM_KelvraMgr* mgr = KVMEM_CreateKelvraMgr(sys.Table());
    KVMEM_PurgeMgr(mgr);
    EXPECT_EQ(sys.Purges(), 1);
    EXPECT_EQ(KVMEM_CollectAll(mgr), 0);
    // Has to be checked before the manager is destroyed, since destruction collects once more.
    EXPECT_EQ(sys.Collects(), 1);
    KVMEM_DestroyKelvraMgr(mgr);
    // The built-in table has neither entry.
    EXPECT_EQ(KVMEM_CollectAll(&g_DefKelvraMgr), 0);
}

namespace {

struct Counted : CKV_Object
{
    // A non-zero value, so reading it back shows that the constructor ran.
    int value = 42;
};

struct Owned : CKV_AllocObject
{
    int value = 7;
};

} // namespace

TEST(ObjectBases, CKV_ObjectLivesInTheDefaultManager)
{
    CKV_ScopedCountingMgr mem;
    Counted* c = new Counted;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->value, 42);
    EXPECT_TRUE(mem.sys().IsLive(c));
    delete c;
    Counted* arr = new Counted[3];
    // The array takes a single block for all three objects.
    EXPECT_EQ(mem.sys().LiveBlocks(), 1);
    delete[] arr;
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);

    // No memory: the new-expression gives null and no constructor runs.
    mem.sys().FailNth(1);
    // This depends on a non-throwing operator new. For a throwing one, the language does not test
    // the result for null before constructing.
    EXPECT_EQ(new Counted, nullptr);
    EXPECT_EQ(mem.OOMReports(), 1);
}

TEST(ObjectBases, CKV_AllocObjectFreesThroughItsOwnAllocator)
{
    CKV_CountingSysMgr sys;
    _KVMEM_KelvraMgr* other = KVMEM_CreateKelvraMgr(sys.Table());
    // Leaves the manager's own block out of the live count, so the numbers below cover only what
    // is allocated through it.
    sys.Exclude(other);
    IKV_Allocator* a = &other->m_DefAllocator.table;
    {
        // Installed as a second, independent counter: a block that went to the default manager
        // instead of the given allocator would show up here.
        CKV_ScopedCountingMgr mem;
        Owned* o = new (a) Owned;
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->GetAllocator(), a);
        EXPECT_EQ(o->value, 7);
        EXPECT_EQ(sys.LiveBlocks(), 1);
        EXPECT_EQ(mem.sys().LiveBlocks(), 0);
        delete o;
        EXPECT_EQ(sys.LiveBlocks(), 0);

        // A null allocator stands for the default manager. The object keeps the null, as
        // GetAllocator shows, and delete still returns the block to the default manager's table.
        Owned* d = new (static_cast<IKV_Allocator*>(nullptr)) Owned;
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->GetAllocator(), nullptr);
        EXPECT_EQ(mem.sys().LiveBlocks(), 1);
        delete d;
        EXPECT_EQ(mem.sys().LiveBlocks(), 0);

        Owned* dbg = new (a, KV_FILE_LINE) Owned;
        ASSERT_NE(dbg, nullptr);
        delete dbg;
        EXPECT_EQ(sys.LiveBlocks(), 0);

        sys.FailNth(1);
        EXPECT_EQ(new (a) Owned, nullptr);
    }
    // Comes after the inner scope, when every object allocated through this manager has been
    // deleted.
    KVMEM_DestroyKelvraMgr(other);
    EXPECT_EQ(sys.ForeignFrees(), 0);
}

TEST(ObjectBases, FreeStandingNewWithAllocator)
{
    CKV_ScopedCountingMgr mem;
    int* p = new (static_cast<IKV_Allocator*>(nullptr)) int(5);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, 5);
    EXPECT_TRUE(mem.sys().IsLive(p));
    // The matching operator delete is called by hand, because a plain delete expression would pass
    // the pointer to the global operator delete. An int has no destructor to run first.
    operator delete(p, static_cast<IKV_Allocator*>(nullptr));
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

TEST(GrowOnlyPool, TrunkRules)
{
    CKV_ScopedCountingMgr mem;
    CKV_GrowOnlyPool pool(100);
    IKV_Allocator* a = &pool;

    KV_BYTE* b1 = static_cast<KV_BYTE*>(a->Alloc(a, 1));
    KV_BYTE* b2 = static_cast<KV_BYTE*>(a->Alloc(a, 2));
    KV_BYTE* b3 = static_cast<KV_BYTE*>(a->AllocDebug(a, 3, KV_FILE_LINE));
    ASSERT_NE(b1, nullptr);
    // Sizes are rounded up to a multiple of 4, so requests of 1, 2 and 3 bytes take 4 bytes each
    // and used becomes 12.
    EXPECT_EQ(b2 - b1, 4);
    EXPECT_EQ(b3 - b2, 4);
    const CKV_GrowOnlyPool::TrunkHeader* first = pool.GetFirstTrunk();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->capacity, 100u);
    EXPECT_EQ(first->used, 12u);
    EXPECT_EQ(mem.sys().LiveBlocks(), 1);

    // Too big for the old trunk: a trunk of its own at the head, exactly full.
    KV_BYTE* big = static_cast<KV_BYTE*>(pool.Alloc(200));
    const CKV_GrowOnlyPool::TrunkHeader* head = pool.GetFirstTrunk();
    ASSERT_NE(head, first);
    EXPECT_EQ(head->capacity, 200u);
    EXPECT_EQ(head->used, 200u);
    EXPECT_EQ(head->pNext, first);
    // The data area starts directly behind the trunk header.
    EXPECT_EQ(big, reinterpret_cast<const KV_BYTE*>(head + 1));

    // The full head has no room, so the older trunk serves the next block.
    KV_BYTE* b4 = static_cast<KV_BYTE*>(pool.Alloc(4));
    EXPECT_EQ(b4 - b3, 4);
    // The 12 bytes used so far plus 4 make 16, which leaves 84 of the 100 bytes free.
    EXPECT_EQ(first->used, 16u);

    // A 198-byte request gets a 200-byte trunk with 2 bytes left; 4 bytes go to the old one.
    pool.Alloc(198);
    // 198 rounds up to 200, which does not fit in the 84 bytes left in the oldest trunk, so a new
    // trunk is made and used holds the rounded size.
    EXPECT_EQ(pool.GetFirstTrunk()->used, 200u);

    // Realloc and free do nothing in a pool.
    EXPECT_EQ(a->Realloc(a, b1, 10), nullptr);
    EXPECT_EQ(a->ReallocDebug(a, b1, 10, KV_FILE_LINE), nullptr);
    a->Free(a, b1);
    // Three live blocks are the three trunks: 100, 200 and 200 bytes. Freeing b1 returned nothing
    // to the system.
    EXPECT_EQ(mem.sys().LiveBlocks(), 3);

    pool.FreeAll();
    EXPECT_EQ(pool.GetFirstTrunk(), nullptr);
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

TEST(GrowOnlyPool, FailureLeavesThePoolUsable)
{
    CKV_ScopedCountingMgr mem;
    CKV_GrowOnlyPool pool(64);
    mem.sys().FailNth(1);
    EXPECT_EQ(pool.Alloc(8), nullptr);
    // A failed trunk is not linked into the list, so the next Alloc starts from an empty pool and
    // succeeds.
    EXPECT_EQ(pool.GetFirstTrunk(), nullptr);
    EXPECT_EQ(mem.OOMReports(), 1);
    EXPECT_NE(pool.Alloc(8), nullptr);
    // A request of the maximum size is refused, and the existing trunk stays as it was.
    EXPECT_EQ(pool.Alloc(size_t(KV_MAX_ALLOC_SIZE)), nullptr);
    EXPECT_EQ(mem.sys().LiveBlocks(), 1);
}

TEST(GrowOnlyPool, SetAllocatorKeepsOldTrunks)
{
    CKV_ScopedCountingMgr mem;
    CKV_CountingSysMgr sys;
    _KVMEM_KelvraMgr* other = KVMEM_CreateKelvraMgr(sys.Table());
    sys.Exclude(other);
    {
        CKV_GrowOnlyPool pool(16);
        // Fills the 16-byte trunk completely, so the second Alloc needs a new trunk and has to ask
        // the new allocator for it.
        pool.Alloc(16);
        pool.SetAllocator(&other->m_DefAllocator.table);
        pool.Alloc(16);
        EXPECT_EQ(mem.sys().LiveBlocks(), 1);
        EXPECT_EQ(sys.LiveBlocks(), 1);
    }
    // Each trunk goes back to the allocator it came from.
    EXPECT_EQ(sys.LiveBlocks(), 0);
    EXPECT_EQ(sys.ForeignFrees(), 0);
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
    EXPECT_EQ(mem.sys().ForeignFrees(), 0);
    // The pool's destructor has already run at the end of the inner scope. Destroying this manager
    // earlier would leave the pool with a trunk whose allocator is gone.
    KVMEM_DestroyKelvraMgr(other);
}

namespace {

// The flags the kernel keeps for the mapping holding address, from /proc/self/smaps
// ("" when not found).
std::string MappingFlags(const void* address)
{
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    uintptr_t a = (uintptr_t)address;
    while (std::getline(smaps, line)) {
        unsigned long start = 0, end = 0;
        // Header lines look like "start-end perms offset major:minor inode", so their first colon
        // follows the first space. In a field line such as "Size: 4 kB" the colon comes before the
        // space, which keeps it from being taken for a header.
        if (sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2 && line.find(':') > line.find(' ')) {
            // The end address is exclusive. The flag holds for all field lines up to the next
            // header.
            inside = a >= start && a < end;
            continue;
        }
        // Cutting off the 8 characters of "VmFlags:" leaves a leading space, and one more is added
        // at the end, so a search for " hg " also matches the first or last flag.
        if (inside && line.rfind("VmFlags:", 0) == 0)
            return line.substr(8) + " ";
    }
    return "";
}

} // namespace

// A big trunk is filled front to back and dropped whole; the pool asks for large pages on
// the whole 2 MiB pages inside it. (A hint: the kernel records it for the mapping.)
TEST(GrowOnlyPool, BigTrunksAreOfferedLargePages)
{
    if (access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) != 0)
        GTEST_SKIP() << "this kernel has no large pages for anonymous memory";
    CKV_GrowOnlyPool pool(8 << 20);
    KV_BYTE* block = static_cast<KV_BYTE*>(pool.Alloc(64));
    ASSERT_NE(block, nullptr);
    const uintptr_t kLarge = (uintptr_t)2 << 20;
    // Rounds up to the next 2 MiB boundary: 0x200010 becomes 0x400000. The result is less than 2
    // MiB past the block, so a whole large page from there still lies inside the 8 MiB trunk.
    uintptr_t inner = ((uintptr_t)block + kLarge - 1) & ~(kLarge - 1);
    // "hg" is the flag the kernel shows for a mapping that was advised to use huge pages.
    EXPECT_NE(MappingFlags((const void*)inner).find(" hg "), std::string::npos)
        << "flags: " << MappingFlags((const void*)inner);
    // Still ordinary memory: the rest of the trunk is handed out and can be written.
    KV_BYTE* rest = static_cast<KV_BYTE*>(pool.Alloc((8 << 20) - 64));
    ASSERT_EQ(rest, block + 64);
    memset(rest, 0x5A, (8 << 20) - 64);
}

TEST(GrowOnlyPool, ConcurrentAllocationsDoNotOverlap)
{
    // A 256-byte trunk holds 32 blocks of 8 bytes. The 2000 blocks need at least 63 trunks, so the
    // threads keep running into the change from one trunk to the next.
    CKV_GrowOnlyPool pool(256);
    const int kThreads = 4, kPerThread = 500;
    // Sized before the threads start, and each thread appends only to its own inner vector, so the
    // bookkeeping needs no lock.
    std::vector<std::vector<KV_BYTE*>> blocks(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop variable changes while the
        // threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                KV_BYTE* p = static_cast<KV_BYTE*>(pool.Alloc(8));
                // Each thread fills its blocks with its own number, so a block handed out twice,
                // or an overlap between threads, shows up as a wrong byte after the join.
                memset(p, t + 1, 8);
                blocks[t].push_back(p);
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t) {
        for (KV_BYTE* p : blocks[t]) {
            for (int k = 0; k < 8; ++k)
                ASSERT_EQ(p[k], t + 1) << "thread " << t;
        }
    }
}

TEST(Mutex, RecursiveAndNullSafe)
{
    KV_MUTEX m;
    ASSERT_TRUE(KV_Mutex_Initialize(&m));
    KV_Mutex_Lock(&m);
    // The owner gets the lock a second time, so two unlocks are needed before another thread can
    // take it.
    EXPECT_TRUE(KV_Mutex_TryLock(&m));
    bool otherGotIt = true;
    // Has to be tried from another thread, since a try by the owner succeeds.
    std::thread([&] { otherGotIt = KV_Mutex_TryLock(&m); }).join();
    EXPECT_FALSE(otherGotIt);
    KV_Mutex_Unlock(&m);
    KV_Mutex_Unlock(&m);
    std::thread([&] {
        otherGotIt = KV_Mutex_TryLock(&m);
        // A lock belongs to the thread that took it, so that thread also has to release it before
        // it ends.
        if (otherGotIt)
            KV_Mutex_Unlock(&m);
    }).join();
    EXPECT_TRUE(otherGotIt);
    {
        // Guards on the same mutex may nest within a thread. The scope releases them before the
        // mutex is destroyed.
        CKV_CSLock guard(&m);
        CKV_CSLock again(&m);
        CKV_CSLock none(nullptr);
    }
    KV_Mutex_Destroy(&m);

    EXPECT_FALSE(KV_Mutex_Initialize(nullptr));
    EXPECT_FALSE(KV_Mutex_TryLock(nullptr));
    KV_Mutex_Lock(nullptr);
    KV_Mutex_Unlock(nullptr);
    KV_Mutex_Destroy(nullptr);
}

TEST(CacheDef, NormalisesItsSizes)
{
    struct Case
    {
        const char* name;
        size_t block, max;
        size_t wantBlock, wantMax;
    };
    // The block size is at least 0x4000 and rounds up to a multiple of 0x400, so 0x4001 becomes
    // 0x4400. The maximum is at least 0x10000 and rounds up to a multiple of 0x1000, so 0x10001
    // becomes 0x11000. A maximum below the block size is raised to it.
    const Case cases[] = {
        {"tiny values", 1, 1, 0x4000, 0x10000},
        {"block aligned to 1 KiB", 0x4001, 0, 0x4400, 0x10000},
        {"max aligned to 4 KiB", 0x4000, 0x10001, 0x4000, 0x11000},
        {"max raised to the block size", 0x20000, 0x10000, 0x20000, 0x20000},
        {"both already fine", 0x8000, 0x40000, 0x8000, 0x40000},
    };
    CKV_ScopedCountingMgr mem;
    for (const Case& c : cases) {
        CKV_CacheDef* cache = static_cast<CKV_CacheDef*>(KVMEM_Cache_CreateDef(nullptr, c.block, c.max));
        ASSERT_NE(cache, nullptr) << c.name;
        EXPECT_EQ(cache->GetBlockSize(), c.wantBlock) << c.name;
        EXPECT_EQ(cache->GetMaxTotal(), c.wantMax) << c.name;
        EXPECT_EQ(cache->GetFreeRecords(), 256) << c.name;
        // Release ends the life of the cache and returns its memory, which the live count after
        // the loop confirms.
        cache->Release();
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

TEST(CacheDef, AllocLockPurgeAndClear)
{
    CKV_ScopedCountingMgr mem;
    // Both sizes are raised to their minimum, giving blocks of 0x4000 bytes and a total of
    // 0x10000.
    CKV_CacheDef* cache = static_cast<CKV_CacheDef*>(KVMEM_Cache_CreateDef(nullptr, 1, 1));
    EXPECT_EQ(cache->Alloc(0), nullptr);

    KV_BYTE* a = static_cast<KV_BYTE*>(cache->Alloc(1));
    KV_BYTE* b = static_cast<KV_BYTE*>(cache->Alloc(17));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(b - a, 16);
    // Sizes round up to a multiple of 16: 1 takes 16 bytes and 17 takes 32, together 48. Both fit
    // in one block, so only one of the 256 records is in use.
    EXPECT_EQ(cache->GetRecord(0).used, 48u);
    EXPECT_EQ(cache->GetRecord(0).count, 2);
    EXPECT_EQ(cache->GetFreeRecords(), 255);

    // Larger than a block: a block of its own size.
    KV_BYTE* big = static_cast<KV_BYTE*>(cache->Alloc(0x5000));
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(cache->GetRecord(1).blockSize, 0x5000u);
    EXPECT_EQ(cache->GetFreeRecords(), 254);

    // Lock finds the block for addresses up to one past its end, inclusive.
    EXPECT_TRUE(cache->Lock(a + 0x4000));
    // Locking adds one to the block's count, which already stands at 2 for the two allocations.
    // Unlock takes it off again.
    EXPECT_EQ(cache->GetRecord(0).count, 3);
    EXPECT_TRUE(cache->Unlock(a + 0x4000));
    int outside = 0;
    EXPECT_FALSE(cache->Lock(&outside));
    EXPECT_FALSE(cache->Unlock(&outside));

    // Purge frees only blocks without live allocations.
    EXPECT_TRUE(cache->Unlock(big));
    cache->Purge();
    EXPECT_EQ(cache->GetRecord(1).pBlock, nullptr);
    EXPECT_NE(cache->GetRecord(0).pBlock, nullptr);
    EXPECT_EQ(cache->GetFreeRecords(), 255);
    // What remains is the cache object and the block that holds a and b.
    EXPECT_EQ(mem.sys().LiveBlocks(), 2);

    // Unlike Purge, this frees blocks whose count is not zero, so a and b are dangling from here
    // on.
    cache->ClearAll();
    EXPECT_EQ(cache->GetFreeRecords(), 256);
    EXPECT_EQ(cache->GetTotal(), 0u);
    EXPECT_EQ(mem.sys().LiveBlocks(), 1);
    cache->Release();
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

TEST(CacheDef, StopsAtTheMaximumAndSurvivesFailures)
{
    CKV_ScopedCountingMgr mem;
    IKV_Cache* cache = KVMEM_Cache_CreateDef(nullptr, 0x4000, 0x10000);
    // Four blocks of 16 KiB fill the 64 KiB maximum.
    for (int i = 0; i < 4; ++i)
        ASSERT_NE(cache->Alloc(0x4000), nullptr) << i;
    // Even a small request fails, because the four blocks are full and a fifth would go past the
    // maximum.
    EXPECT_EQ(cache->Alloc(16), nullptr);
    cache->ClearAll();
    mem.sys().FailNth(1);
    EXPECT_EQ(cache->Alloc(16), nullptr);
    // The failed block gives its record back, so all 256 are free and the next Alloc works.
    EXPECT_EQ(static_cast<CKV_CacheDef*>(cache)->GetFreeRecords(), 256);
    EXPECT_NE(cache->Alloc(16), nullptr);
    cache->Release();
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

TEST(CacheDef, CreatedThroughAnAllocatorGoesBackToIt)
{
    CKV_CountingSysMgr sys;
    _KVMEM_KelvraMgr* other = KVMEM_CreateKelvraMgr(sys.Table());
    sys.Exclude(other);
    IKV_Cache* cache = KVMEM_Cache_CreateDef(&other->m_DefAllocator.table, 1, 1);
    cache->Alloc(100);
    // One block is the cache object and the other its first data block. Both come from the given
    // allocator.
    EXPECT_EQ(sys.LiveBlocks(), 2);
    cache->Release();
    EXPECT_EQ(sys.LiveBlocks(), 0);
    sys.FailNth(1);
    EXPECT_EQ(KVMEM_Cache_CreateDef(&other->m_DefAllocator.table, 1, 1), nullptr);
    KVMEM_DestroyKelvraMgr(other);
}

namespace {

// A cache that records what the manager asks of it.
class RecordingCache : public IKV_Cache
{
public:
    explicit RecordingCache(std::vector<std::string>* log) : m_log(log) {}
    // Only logs and does not delete, so these caches can live on the stack or in a vector while
    // the manager releases them.
    void Release() override { m_log->push_back("release"); }
    void Purge() override { m_log->push_back("purge"); }
    void ClearAll() override { m_log->push_back("clear"); }

private:
    std::vector<std::string>* m_log;
};

} // namespace

TEST(CacheMgr, RegisterUnregisterAndRelease)
{
    CKV_CountingSysMgr sys;
    _KVMEM_KelvraMgr* mgr = KVMEM_CreateKelvraMgr(sys.Table());
    std::vector<std::string> log;
    RecordingCache one(&log), two(&log);

    EXPECT_EQ(KVMEM_Cache_Unregister(mgr, &one), 0);
    // Unregistering from a manager that has no cache manager yet fails without creating one.
    EXPECT_EQ(mgr->m_pCacheMgr, nullptr);
    KVMEM_Cache_Purge(mgr);
    EXPECT_TRUE(log.empty());

    EXPECT_EQ(KVMEM_Cache_Register(mgr, &one), 1);
    EXPECT_EQ(KVMEM_Cache_Register(mgr, &two), 1);
    CKV_CacheMgr* cm = KVMEM_CacheMgr_Get(mgr);
    ASSERT_NE(cm, nullptr);
    EXPECT_EQ(cm->m_nCapacity, 256);
    EXPECT_EQ(cm->m_nCount, 2);
    KVMEM_Cache_Purge(mgr);
    KVMEM_PurgeMgr(mgr);
    KVMEM_Cache_ClearAll(mgr);
    // Each of the two purge calls reaches both caches, then the clear does. Only KVMEM_PurgeMgr
    // goes on to the system table, hence the single purge counted there.
    std::vector<std::string> expected = {"purge", "purge", "purge", "purge", "clear", "clear"};
    EXPECT_EQ(log, expected);
    EXPECT_EQ(sys.Purges(), 1);

    EXPECT_EQ(KVMEM_Cache_Unregister(mgr, &one), 1);
    EXPECT_EQ(KVMEM_Cache_Unregister(mgr, &one), 0);
    EXPECT_EQ(cm->m_nCount, 1);
    // The freed slot is reused.
    EXPECT_EQ(KVMEM_Cache_Register(mgr, &one), 1);
    EXPECT_EQ(cm->m_pSlots[0], &one);

    log.clear();
    KVMEM_DestroyKelvraMgr(mgr);
    // Destruction handles one cache at a time, clearing it before releasing it. The caches and the
    // log have to outlive the manager for this.
    expected = {"clear", "release", "clear", "release"};
    EXPECT_EQ(log, expected);
    EXPECT_EQ(sys.LiveBlocks(), 0);
    EXPECT_EQ(sys.ForeignFrees(), 0);
}

TEST(CacheMgr, GrowsBy256SlotsWhenFull)
{
    CKV_CountingSysMgr sys;
    _KVMEM_KelvraMgr* mgr = KVMEM_CreateKelvraMgr(sys.Table());
    std::vector<std::string> log;
    // Built at its full size, because the manager keeps raw pointers to the elements and a growing
    // vector would move them.
    std::vector<RecordingCache> caches(257, RecordingCache(&log));
    for (RecordingCache& c : caches)
        ASSERT_EQ(KVMEM_Cache_Register(mgr, &c), 1);
    CKV_CacheMgr* cm = KVMEM_CacheMgr_Get(mgr);
    // The 257th registration finds all 256 slots taken, so the capacity goes to 256 + 256 = 512.
    EXPECT_EQ(cm->m_nCapacity, 512);
    EXPECT_EQ(cm->m_nCount, 257);
    EXPECT_EQ(cm->m_pSlots[256], &caches[256]);
    EXPECT_EQ(cm->m_pSlots[257], nullptr);
    KVMEM_DestroyKelvraMgr(mgr);
    // One clear and one release for each cache, 514 entries in all, show that the caches
    // registered before the growth were kept.
    EXPECT_EQ(log.size(), 2u * 257u);
    EXPECT_EQ(sys.LiveBlocks(), 0);
}
