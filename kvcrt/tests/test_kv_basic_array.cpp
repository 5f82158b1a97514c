/*
 * Checks the growable arrays and the segmented array against tables of inputs with their expected
 * contents, sizes and allocation counts. Many tests put a CKV_ScopedCountingMgr in place first,
 * build an array, arm a failure with FailNth or reset the counters, run one operation and compare
 * the array with what it held before. CountingAllocator stands in for that manager where an array
 * is given its own allocator, and Counted is the element type that shows whether constructors and
 * destructors balance. Where destruction itself is checked, the arrays live in an inner scope, so
 * their destructors have run before the final count is read.
 */
#include "kv_basic_array.h"
#include "kv_counting_sysmgr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// An allocator table that counts what goes through it, to show a container uses the
// allocator it was given for all of its storage.
struct CountingAllocator
{
    // Must stay the first member: a container is handed &table, and Self turns that address back
    // into the CountingAllocator around it.
    IKV_Allocator table;
    int allocs = 0;
    int reallocs = 0;
    int frees = 0;
    // Blocks handed out and not yet returned; it must be 0 again once the container is gone.
    int live = 0;

    // Lambdas without captures convert to the plain function pointers of the table, so they can
    // reach the object only through the allocator pointer in their first argument. The debug
    // entries drop their two extra arguments and share the counters of the plain ones.
    CountingAllocator()
    {
        table.AllocDebug = [](IKV_Allocator* a, size_t n, const char*, int) { return Self(a)->Alloc(n); };
        table.Alloc = [](IKV_Allocator* a, size_t n) { return Self(a)->Alloc(n); };
        table.ReallocDebug = [](IKV_Allocator* a, void* p, size_t n, const char*, int) {
            return Self(a)->Realloc(p, n);
        };
        table.Realloc = [](IKV_Allocator* a, void* p, size_t n) { return Self(a)->Realloc(p, n); };
        table.Free = [](IKV_Allocator* a, void* p) { Self(a)->Free(p); };
    }
    static CountingAllocator* Self(IKV_Allocator* a) { return reinterpret_cast<CountingAllocator*>(a); }
    void* Alloc(size_t n)
    {
        allocs++;
        live++;
        return malloc(n);
    }
    // Resizing an existing block leaves live alone, since one block replaces another. With a null
    // p realloc acts as malloc, so that call counts as a new block as well.
    void* Realloc(void* p, size_t n)
    {
        reallocs++;
        if (!p)
            live++;
        return realloc(p, n);
    }
    // Null is passed on to free, which ignores it, but it is not counted; otherwise live would
    // drop without a block having been returned.
    void Free(void* p)
    {
        if (p) {
            frees++;
            live--;
        }
        free(p);
    }
};

// Copies the elements out, so a snapshot taken before an operation stays comparable when the
// array's storage moves or is freed.
std::vector<int> Contents(const CKV_ArrayTemplate<int>& a)
{
    std::vector<int> v;
    for (int i = 0; i < a.GetSize(); i++)
        v.push_back(a.GetAt(i));
    return v;
}

// Appends 1 to n after whatever the array already holds. From an empty array with the automatic
// step, n = 3 or 5 ends with a maximum of 5 and n = 6 or 8 with 9, so of these only 5 leaves no
// spare room.
CKV_ArrayTemplate<int>* Filled(CKV_ArrayTemplate<int>& a, int n)
{
    for (int i = 0; i < n; i++)
        a.Add(i + 1);
    return &a;
}

} // namespace

// The step is the size of the full array divided by 8, held between 4 and 1024. At 33 elements it
// is 33 / 8 = 4, giving 37; at 41 it is 5, giving 46; at 51 it is 6, giving 57.
TEST(BasicArray, GrowsByAnEighthBetweenFourAndTwentyFourElementsAtATime)
{
    CKV_ScopedCountingMgr mem;
    struct Step
    {
        const char* name;
        int sizeAfterAdd;
        int expectedMax;
    };
    const Step steps[] = {
        {"first element is allocated exactly", 1, 1},
        {"second adds four", 2, 5},
        {"still four at 6", 6, 9},
        {"still four at 10", 10, 13},
        {"still four at 14", 14, 17},
        {"size/8 = 2 rounds up to four", 18, 21},
        {"at 22", 22, 25},
        {"at 26", 26, 29},
        {"at 30", 30, 33},
        {"size/8 = 4 at 34", 34, 37},
        {"at 38", 38, 41},
        {"size/8 = 5 past 41", 42, 46},
        {"at 47", 47, 51},
        {"size/8 = 6 past 51", 52, 57},
    };
    CKV_ArrayTemplate<int> a;
    int added = 0;
    for (const Step& step : steps) {
        // The same array is filled on from row to row, so the rows must stay in ascending order of
        // size.
        while (added < step.sizeAfterAdd)
            ASSERT_TRUE(a.Add(++added));
        EXPECT_EQ(a.GetMaxSize(), step.expectedMax) << step.name;
        EXPECT_EQ(a.GetSize(), step.sizeAfterAdd) << step.name;
    }
    EXPECT_EQ(Contents(a).back(), added);
}

// The step reaches its ceiling at 8192 elements (8192 / 8 = 1024), so 20000 elements make the
// array grow by the full 1024 several times.
TEST(BasicArray, NeverGrowsByMoreThan1024ElementsAtOnce)
{
    CKV_ArrayTemplate<int> a;
    int lastMax = 0;
    int largestStep = 0;
    for (int i = 0; i < 20000; i++) {
        ASSERT_TRUE(a.Add(i));
        if (a.GetMaxSize() != lastMax) {
            largestStep = std::max(largestStep, a.GetMaxSize() - lastMax);
            lastMax = a.GetMaxSize();
        }
    }
    EXPECT_EQ(largestStep, 1024);
    EXPECT_EQ(a.GetAt(19999), 19999);
}

TEST(BasicArray, StoredGrowByReplacesTheAutomaticStep)
{
    CKV_ArrayTemplate<int> a;
    // On an empty array SetSize allocates just the one element asked for, although the step is
    // 100. The next Add finds the array full and grows by the stored step: 1 + 100 = 101.
    ASSERT_TRUE(a.SetSize(1, 100));
    ASSERT_TRUE(a.Add(7));
    EXPECT_EQ(a.GetMaxSize(), 101);
    ASSERT_TRUE(a.SetSize(a.GetSize(), -1)); // -1 keeps the step
    EXPECT_EQ(a.GetGrowBy(), 100);
}

// A refused operation must leave the elements as they were, so they are compared after each failed
// call. FailNth(1) makes the next allocation fail and no later one, so it is armed again before
// each operation, and the four failures give four out-of-memory reports.
TEST(BasicArray, FailedGrowthKeepsEveryElement)
{
    CKV_ScopedCountingMgr mem;
    {
        CKV_ArrayTemplate<int> a;
        Filled(a, 5); // maximum 5: the next Add reallocates
        std::vector<int> before = Contents(a);
        mem.sys().FailNth(1);
        EXPECT_FALSE(a.Add(99));
        EXPECT_EQ(Contents(a), before);
        EXPECT_EQ(a.GetMaxSize(), 5);
        mem.sys().FailNth(1);
        EXPECT_FALSE(a.SetSize(100));
        EXPECT_EQ(Contents(a), before);
        mem.sys().FailNth(1);
        EXPECT_EQ(a.InsertSpaceAt(1, 10), nullptr);
        EXPECT_EQ(Contents(a), before);
        mem.sys().FailNth(1);
        EXPECT_FALSE(a.InsertAt(0, 42, 3));
        EXPECT_EQ(Contents(a), before);
        EXPECT_EQ(mem.OOMReports(), 4);
        // A failure leaves no lasting state behind: the same array grows normally on the next
        // call.
        EXPECT_TRUE(a.Add(6));
        EXPECT_EQ(a.GetSize(), 6);
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

// With no earlier storage to fall back on, the array has to stay as constructed; a size of 1
// without storage would let later reads go through a null pointer.
TEST(BasicArray, FirstAllocationFailureLeavesAnEmptyArray)
{
    CKV_ScopedCountingMgr mem;
    CKV_ArrayTemplate<int> a;
    mem.sys().FailNth(1);
    EXPECT_FALSE(a.Add(1));
    EXPECT_EQ(a.GetSize(), 0);
    EXPECT_EQ(a.GetMaxSize(), 0);
    EXPECT_EQ(a.GetDataPtr(0), nullptr);
}

// The limit of 0x10000000 applies to the bytes of the whole storage, so the greatest element count
// depends on the unit: 0x4000000 elements of 4 bytes, but 0x10000 elements of 0x1000 bytes. The
// positive requests are one element above that.
TEST(BasicArray, ImpossibleSizesAreRefusedAndKeepTheElements)
{
    struct Case
    {
        const char* name;
        int unitSize;
        int request;
    };
    const Case cases[] = {
        {"negative size", 4, -1},
        {"very negative size", 4, -0x7FFFFFFF},
        {"just above 0x10000000 / unit", 4, 0x10000000 / 4 + 1},
        {"above the limit for one-byte units", 1, 0x10000001},
        {"large units", 0x1000, 0x10000 + 1},
    };
    for (const Case& c : cases) {
        CKV_ScopedCountingMgr mem;
        CKV_BasicArray a(c.unitSize);
        ASSERT_TRUE(a.SetSize(3)) << c.name;
        // A pattern that zeroing would destroy, so the check of the last element notices storage
        // that was cleared or replaced.
        memset(a.GetDataPtr(0), 0x5A, (size_t)c.unitSize * 3);
        EXPECT_FALSE(a.SetSize(c.request)) << c.name;
        EXPECT_EQ(a.GetSize(), 3) << c.name;
        EXPECT_EQ(*(unsigned char*)a.GetDataPtr(2), 0x5A) << c.name;
        // The one attempt counted is the earlier SetSize(3).
        EXPECT_EQ(mem.sys().Attempts(), 1) << c.name << ": nothing is allocated for a refused size";
    }
}

// A unit may have 1 to 0x10000000 bytes, both ends included. The constructor has no way to return
// a failure, so other values are replaced by 4.
TEST(BasicArray, UnitSizesOutsideTheLimitBecomeFour)
{
    const int cases[] = {0, -4, 0x10000001};
    for (int unit : cases) {
        CKV_BasicArray a(unit);
        EXPECT_EQ(a.GetUnitSize(), 4) << unit;
    }
    CKV_BasicArray big(0x10000000);
    EXPECT_EQ(big.GetUnitSize(), 0x10000000);
}

// Eight elements give a maximum of 9. Shrinking to 2 keeps that storage, so growing back to 6 must
// zero the four slots it takes in again, or old values could reappear. Size 0 is the exception: it
// frees the block while the array object lives on, so the live count is already 0 inside this
// scope.
TEST(BasicArray, SetSizeZeroesNewElementsAndShrinksWithoutFreeing)
{
    // Declared before the array so that it is destroyed after it and is still in place when the
    // array's destructor runs.
    CKV_ScopedCountingMgr mem;
    CKV_ArrayTemplate<int> a;
    Filled(a, 8);
    int maxBefore = a.GetMaxSize();
    ASSERT_TRUE(a.SetSize(2));
    EXPECT_EQ(a.GetMaxSize(), maxBefore);
    ASSERT_TRUE(a.SetSize(6));
    EXPECT_EQ(Contents(a), (std::vector<int>{1, 2, 0, 0, 0, 0}));
    ASSERT_TRUE(a.SetSize(0));
    EXPECT_EQ(a.GetMaxSize(), 0);
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

// The result is the address of the gap, or null for a refused call. Index 10 with count 2 on three
// elements gives size 12, and the skipped slots 3 to 9 are zeroed along with the two asked for.
// Size 3 plus a count of 0x7FFFFFFF does not fit in an int, so it has to be refused before the sum
// serves as a size.
TEST(BasicArray, InsertSpaceAtMovesUpAndZeroesTheGap)
{
    struct Case
    {
        const char* name;
        int index;
        int count;
        std::vector<int> expected;
        bool ok;
    };
    const Case cases[] = {
        {"at the front", 0, 2, {0, 0, 1, 2, 3}, true},
        {"in the middle", 1, 1, {1, 0, 2, 3}, true},
        {"at the end", 3, 2, {1, 2, 3, 0, 0}, true},
        {"past the end: size becomes index + count", 10, 2, {1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
        {"negative index", -1, 2, {1, 2, 3}, false},
        {"no count", 1, 0, {1, 2, 3}, false},
        {"negative count", 1, -3, {1, 2, 3}, false},
        {"count overflowing the size", 1, 0x7FFFFFFF, {1, 2, 3}, false},
    };
    for (const Case& c : cases) {
        CKV_ArrayTemplate<int> a;
        Filled(a, 3);
        int* p = a.InsertSpaceAt(c.index, c.count);
        EXPECT_EQ(p != nullptr, c.ok) << c.name;
        if (p) {
            EXPECT_EQ(p, a.GetDataPtr(c.index)) << c.name;
        }
        EXPECT_EQ(Contents(a), c.expected) << c.name;
    }
}

// A range reaching beyond the last element is refused whole, not cut down: index 2 with count 5
// needs seven elements and there are six. Index 1 with count 0x7FFFFFFF does not fit in an int
// when added, and must not pass the range test as a negative sum.
TEST(BasicArray, RemoveAtRefusesRangesOutsideTheArray)
{
    struct Case
    {
        const char* name;
        int index;
        int count;
        std::vector<int> expected;
        bool ok;
    };
    const Case cases[] = {
        {"range past the end", 2, 5, {1, 2, 3, 4, 5, 6}, false},
        {"negative index", -1, 1, {1, 2, 3, 4, 5, 6}, false},
        {"zero count", 0, 0, {1, 2, 3, 4, 5, 6}, false},
        {"overflowing count", 1, 0x7FFFFFFF, {1, 2, 3, 4, 5, 6}, false},
        {"first", 0, 1, {2, 3, 4, 5, 6}, true},
        {"middle", 2, 2, {1, 2, 5, 6}, true},
        {"tail exactly", 4, 2, {1, 2, 3, 4}, true},
        {"all", 0, 6, {}, true},
    };
    for (const Case& c : cases) {
        CKV_ArrayTemplate<int> a;
        Filled(a, 6);
        // Six elements give a maximum of 9, and it stays 9 even when all of them are removed:
        // unlike SetSize(0), RemoveAt does not give the storage back.
        int maxBefore = a.GetMaxSize();
        EXPECT_EQ(a.RemoveAt(c.index, c.count), c.ok) << c.name;
        EXPECT_EQ(Contents(a), c.expected) << c.name;
        EXPECT_EQ(a.GetMaxSize(), maxBefore) << c.name << ": storage is kept";
    }
}

// The bound is the size, not the storage: with three elements and a maximum of 5, index 3 lies in
// allocated memory and still gives null.
TEST(BasicArray, GetDataPtrIsNullOutsideTheElements)
{
    CKV_ArrayTemplate<int> a;
    EXPECT_EQ(a.GetDataPtr(0), nullptr);
    Filled(a, 3);
    EXPECT_EQ(a.GetDataPtr(-1), nullptr);
    EXPECT_EQ(a.GetDataPtr(3), nullptr);
    ASSERT_NE(a.GetDataPtr(2), nullptr);
    EXPECT_EQ(*a.GetDataPtr(2), 3);
}

TEST(BasicArray, CopyAppendAndInsertAt)
{
    CKV_ScopedCountingMgr mem;
    {
        CKV_ArrayTemplate<int> a, b;
        Filled(a, 3);
        Filled(b, 2);
        ASSERT_TRUE(a.Append(b));
        EXPECT_EQ(Contents(a), (std::vector<int>{1, 2, 3, 1, 2}));
        // Source and destination are the same array, so the number of elements to copy has to be
        // fixed before the size grows: five become ten.
        ASSERT_TRUE(a.Append(a));
        EXPECT_EQ(Contents(a), (std::vector<int>{1, 2, 3, 1, 2, 1, 2, 3, 1, 2}));
        ASSERT_TRUE(b.Copy(a));
        EXPECT_EQ(Contents(b), Contents(a));
        ASSERT_TRUE(b = a);
        CKV_ArrayTemplate<int> c(a);
        EXPECT_EQ(Contents(c), Contents(a));

        CKV_ArrayTemplate<int> d;
        Filled(d, 3);
        // The cast selects the overload that takes an array. Null is refused, whereas inserting an
        // empty array succeeds and changes nothing.
        EXPECT_FALSE(d.InsertAt(0, (const CKV_BasicArray*)nullptr));
        CKV_ArrayTemplate<int> empty;
        EXPECT_TRUE(d.InsertAt(1, &empty));
        // Inserting an array into itself opens a gap in the very data being copied. The gap must
        // receive 1, 2, 3 as they stood before 2 and 3 moved up.
        ASSERT_TRUE(d.InsertAt(1, &d));
        EXPECT_EQ(Contents(d), (std::vector<int>{1, 1, 2, 3, 2, 3}));

        CKV_BasicArray bytes(1);
        EXPECT_FALSE(d.Append(*static_cast<CKV_ArrayTemplate<int>*>(static_cast<CKV_BasicArray*>(&bytes))))
            << "unit sizes differ";
        ASSERT_TRUE(a.Copy(empty));
        EXPECT_EQ(a.GetSize(), 0);
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

TEST(ArrayTemplate, AddOfItsOwnElementSurvivesReallocation)
{
    CKV_ArrayTemplate<int> a;
    Filled(a, 5);
    // The storage has to be full here, otherwise Add would not reallocate and the element could
    // not move while it is being added.
    ASSERT_EQ(a.GetSize(), a.GetMaxSize());
    ASSERT_TRUE(a.Add(a[0]));
    // Six elements with a maximum of 9 leave room for two more, so here the elements only shift.
    // Index 4 holds 5 before the shift by two and 3 after it; a value read too late would put 3, 3
    // at the front.
    ASSERT_TRUE(a.InsertAt(0, a[4], 2));
    EXPECT_EQ(Contents(a), (std::vector<int>{5, 5, 1, 2, 3, 4, 5, 1}));
}

TEST(ArrayTemplate, AddUsesSpareRoomWithoutReallocating)
{
    CKV_ScopedCountingMgr mem;
    CKV_ArrayTemplate<void*> a;
    ASSERT_TRUE(a.Add(&a));
    ASSERT_TRUE(a.Add(nullptr)); // grows to 5
    // The size is 2 and the maximum 5, so exactly three more elements fit without an allocation.
    mem.sys().ResetCounters();
    ASSERT_TRUE(a.Add(&mem));
    ASSERT_TRUE(a.Add(&mem));
    ASSERT_TRUE(a.Add(&mem));
    EXPECT_EQ(mem.sys().Attempts(), 0);
    EXPECT_EQ(a.GetAt(0), &a);
    // The same pointer is stored at 2, 3 and 4; Find returns the first match at or after its
    // starting index.
    EXPECT_EQ(a.Find(&mem), 2);
    EXPECT_EQ(a.Find(&mem, 3), 3);
    EXPECT_EQ(a.Find((void*)1), -1);
    EXPECT_TRUE(a.SetAt(1, &mem));
    // Index 5 equals the size, so SetAt refuses it instead of extending the array.
    EXPECT_FALSE(a.SetAt(5, &mem));
}

// A hundred elements and a gap of 50 force repeated growth, and the array is then emptied and
// filled again. Growth, release and destruction all have to use the table given to the
// constructor, because a block must go back to the allocator it came from.
TEST(BasicArray, AllStorageGoesThroughTheGivenAllocator)
{
    CKV_ScopedCountingMgr mem;
    CountingAllocator alloc;
    {
        CKV_ArrayTemplate<int> a(&alloc.table);
        Filled(a, 100);
        a.InsertSpaceAt(3, 50);
        a.RemoveAll();
        Filled(a, 3);
    }
    EXPECT_GT(alloc.allocs + alloc.reallocs, 2);
    EXPECT_EQ(alloc.live, 0);
    EXPECT_EQ(mem.sys().Attempts(), 0) << "nothing from the default manager";
}

namespace {

// Counts constructions and destructions, so an element that is made or dropped without its
// constructor or destructor upsets the balance. Assignment is deleted: container code that
// assigned over an existing element would not compile.
struct Counted
{
    static int constructed;
    static int destroyed;
    int value;
    int* resource; // owned: a leak or double destruction shows under the sanitizer

    Counted() : value(0), resource(new int(0)) { constructed++; }
    explicit Counted(int v) : value(v), resource(new int(v)) { constructed++; }
    // A deep copy, because each object deletes its own integer; two objects sharing the pointer
    // would free it twice.
    Counted(const Counted& other) : value(other.value), resource(new int(*other.resource)) { constructed++; }
    Counted& operator=(const Counted&) = delete;
    ~Counted()
    {
        delete resource;
        destroyed++;
    }
    static int Live() { return constructed - destroyed; }
    // The counters are static and shared between tests, so a test has to reset them before it
    // creates its first object.
    static void Reset() { constructed = destroyed = 0; }
};
int Counted::constructed = 0;
int Counted::destroyed = 0;

} // namespace

// Live() is a net count: the temporary made by Counted(i) is gone at the end of its statement, so
// each successful Add leaves one object more.
TEST(ObjectArray, EveryElementIsConstructedOnceAndDestroyedOnce)
{
    Counted::Reset();
    {
        CKV_ObjectArray<Counted> a;
        for (int i = 0; i < 10; i++)
            ASSERT_TRUE(a.Add(Counted(i)));
        EXPECT_EQ(Counted::Live(), 10);
        ASSERT_NE(a.Add(), nullptr);
        EXPECT_EQ(Counted::Live(), 11);
        EXPECT_EQ(a[10].value, 0);

        // Removing indexes 2 to 4 destroys three of the eleven objects and brings value 5 down to
        // index 2. RemoveAt(7, 2) would then need nine elements where there are eight, and it must
        // not destroy anything.
        ASSERT_TRUE(a.RemoveAt(2, 3));
        EXPECT_EQ(Counted::Live(), 8);
        EXPECT_EQ(a[2].value, 5);
        EXPECT_FALSE(a.RemoveAt(7, 2));
        EXPECT_EQ(Counted::Live(), 8);

        // Two default objects are constructed in the gap, and the element with value 1 moves from
        // index 1 to index 3.
        Counted* gap = a.InsertSpaceAt(1, 2);
        ASSERT_NE(gap, nullptr);
        EXPECT_EQ(Counted::Live(), 10);
        EXPECT_EQ(a[3].value, 1);
        EXPECT_EQ(a.GetDataPtr(1), gap);

        ASSERT_NE(a.InsertSpaceAt(12, 1), nullptr); // two slots past the end, one gap
        EXPECT_EQ(a.GetSize(), 13);
        EXPECT_EQ(Counted::Live(), 13);

        // Shrinking from 13 to 4 has to run nine destructors, and growing to 6 has to construct
        // two objects, since the slots beyond the size hold none.
        ASSERT_TRUE(a.SetSize(4));
        EXPECT_EQ(Counted::Live(), 4);
        ASSERT_TRUE(a.SetSize(6));
        EXPECT_EQ(Counted::Live(), 6);

        CKV_ObjectArray<Counted> b;
        ASSERT_TRUE(b.Add(Counted(77)));
        // Copy replaces what b held: its six new elements join the six of a, and the 77 must be
        // destroyed, otherwise 13 objects would be live.
        ASSERT_TRUE(b.Copy(a));
        EXPECT_EQ(Counted::Live(), 12);
        EXPECT_EQ(b[3].value, a[3].value);

        a.RemoveAll();
        EXPECT_EQ(Counted::Live(), 6);
        EXPECT_EQ(a.GetSize(), 0);
    }
    EXPECT_EQ(Counted::Live(), 0);
}

TEST(ObjectArray, FailedGrowthConstructsNothing)
{
    Counted::Reset();
    CKV_ScopedCountingMgr mem;
    {
        CKV_ObjectArray<Counted> a;
        for (int i = 0; i < 5; i++)
            ASSERT_TRUE(a.Add(Counted(i)));
        // Taken while no temporary exists. The temporary in the failing Add is destroyed at the
        // end of its statement, so the count can be compared again right after it.
        int live = Counted::Live();
        mem.sys().FailNth(1);
        EXPECT_FALSE(a.Add(Counted(5)));
        EXPECT_EQ(Counted::Live(), live);
        mem.sys().FailNth(1);
        EXPECT_EQ(a.Add(), nullptr);
        mem.sys().FailNth(1);
        EXPECT_FALSE(a.SetSize(50));
        mem.sys().FailNth(1);
        EXPECT_EQ(a.InsertSpaceAt(0, 9), nullptr);
        EXPECT_EQ(Counted::Live(), live);
        EXPECT_EQ(a.GetSize(), 5);
        EXPECT_EQ(a[4].value, 4);

        // b holds one element, so taking over five needs an allocation. Its old element may be
        // destroyed only once the new storage is there, or the failure would cost b its 42.
        CKV_ObjectArray<Counted> b;
        ASSERT_TRUE(b.Add(Counted(42)));
        mem.sys().FailNth(1);
        EXPECT_FALSE(b.Copy(a));
        EXPECT_EQ(b.GetSize(), 1);
        EXPECT_EQ(b[0].value, 42);
    }
    EXPECT_EQ(Counted::Live(), 0);
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

// Segmented array

TEST(SegmentedArray, IndexLevelsGrowWhenTheTreeIsFull)
{
    // The counts lie on both sides of each capacity, because a level is added only when the tree
    // is full: eight elements still fit two levels, the ninth needs a third.
    struct Case
    {
        const char* name;
        int count;
        int levels;
    };
    // Two units per segment, two pointers per index block: capacity 2, 4, 8, 16...
    const Case cases[] = {
        {"one element: the root is the segment", 1, 0},
        {"one full segment", 2, 0},
        {"second segment: one index level", 3, 1},
        {"four elements", 4, 1},
        {"fifth element", 5, 2},
        {"eight elements", 8, 2},
        {"nine elements: three levels", 9, 3},
        {"sixteen", 16, 3},
        {"seventeen", 17, 4},
    };
    for (const Case& c : cases) {
        CKV_ScopedCountingMgr mem;
        {
            CKV_BaseSegmentedArray a(sizeof(int), 2, 2);
            for (int i = 0; i < c.count; i++) {
                int* p = static_cast<int*>(a.Add());
                ASSERT_NE(p, nullptr) << c.name;
                *p = i * 10;
            }
            EXPECT_EQ(a.GetIndexDepth(), c.levels) << c.name;
            EXPECT_EQ(a.GetSize(), c.count) << c.name;
            for (int i = 0; i < c.count; i++)
                EXPECT_EQ(*static_cast<int*>(a.GetAt(i)), i * 10) << c.name << " element " << i;
            EXPECT_EQ(a.GetAt(c.count), nullptr) << c.name;
            EXPECT_EQ(a.GetAt(-1), nullptr) << c.name;
        }
        EXPECT_EQ(mem.sys().LiveBlocks(), 0) << c.name;
    }
}

// Index 8 falls in segment 8 / 2 = 4, counted from 0, at its first unit. The four segments before
// it fill a tree of two levels, so this Add needs both a segment and a new root.
TEST(SegmentedArray, NinthElementOpensTheFifthSegment)
{
    CKV_BaseSegmentedArray a(sizeof(int), 2, 2);
    std::vector<char*> p;
    for (int i = 0; i < 9; i++)
        p.push_back(static_cast<char*>(a.Add()));
    EXPECT_EQ(a.GetIndexDepth(), 3);
    EXPECT_EQ(a.GetAt(8), p[8]);
    // Units of one segment are adjacent; the ninth starts a segment of its own.
    for (int seg = 0; seg < 4; seg++)
        EXPECT_EQ(p[2 * seg + 1], p[2 * seg] + sizeof(int)) << "segment " << seg;
    for (int i = 0; i < 8; i++)
        EXPECT_NE(p[8], p[i] + sizeof(int)) << i;
}

// Growth adds segments and index blocks and leaves the existing segments in place, so a pointer
// returned by Add stays valid through later Adds. With 16 units and an index of 4 the array
// outgrows 16, 64, 256, 1024 and 4096 elements on the way to 5000.
TEST(SegmentedArray, ElementsNeverMoveWhileTheArrayGrows)
{
    CKV_ScopedCountingMgr mem;
    {
        CKV_BaseSegmentedArray a(sizeof(KV_INT64), 16, 4);
        std::vector<KV_INT64*> ptrs;
        for (int i = 0; i < 5000; i++) {
            KV_INT64* p = static_cast<KV_INT64*>(a.Add());
            ASSERT_NE(p, nullptr);
            *p = i * 3;
            ptrs.push_back(p);
            if (i % 97 == 0) {
                // Earlier elements are still where Add put them.
                for (int k = 0; k <= i; k += 13)
                    ASSERT_EQ(ptrs[k], a.GetAt(k)) << k << " after " << i;
            }
        }
        for (int i = 0; i < 5000; i++) {
            ASSERT_EQ(ptrs[i], a.GetAt(i));
            ASSERT_EQ(*ptrs[i], i * 3);
        }
        EXPECT_GE(a.GetIndexDepth(), 3);
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

TEST(SegmentedArray, FailedAddLeavesTheArrayAsItWas)
{
    // Four elements fill a tree of one level; the fifth needs a segment (1st allocation),
    // a new root (2nd) and an index block below it (3rd). Twelve elements fill three
    // segments under the second block of a three-level tree; the thirteenth needs a segment
    // and an index block hung into the existing tree.
    struct Case
    {
        const char* name;
        // Counted from the Add under test, since FailNth is armed only after the array has been
        // filled.
        int failingAllocation;
        int elementsBefore;
    };
    // In the last case element 24 belongs to segment 12 of a four-level tree. Two index blocks on
    // the way to it do not exist yet, so the third allocation fails when the segment and the first
    // of those blocks have already been obtained, and both must be given back.
    const Case cases[] = {
        {"segment of a fresh array", 1, 0},
        {"second segment", 1, 2},
        {"first index block", 2, 2},
        {"segment when the tree is full", 1, 4},
        {"new root", 2, 4},
        {"index block below the new root", 3, 4},
        {"index block inside an existing tree of three levels", 2, 12},
        {"second of two index blocks hung into a four-level tree", 3, 24},
    };
    for (const Case& c : cases) {
        CKV_ScopedCountingMgr mem;
        {
            CKV_BaseSegmentedArray a(sizeof(int), 2, 2);
            std::vector<int*> ptrs;
            for (int i = 0; i < c.elementsBefore; i++) {
                ptrs.push_back(static_cast<int*>(a.Add()));
                *ptrs.back() = 100 + i;
            }
            // Size alone would not show a half-done Add: the tree could be one level deeper or an
            // unused segment could remain, so depth and block count are recorded too.
            int depth = a.GetIndexDepth();
            int64_t blocks = mem.sys().LiveBlocks();
            mem.sys().FailNth(c.failingAllocation);
            EXPECT_EQ(a.Add(), nullptr) << c.name;
            EXPECT_EQ(a.GetSize(), c.elementsBefore) << c.name;
            EXPECT_EQ(a.GetIndexDepth(), depth) << c.name;
            EXPECT_EQ(mem.sys().LiveBlocks(), blocks) << c.name << ": what the failed Add took is returned";
            for (int i = 0; i < c.elementsBefore; i++) {
                EXPECT_EQ(a.GetAt(i), ptrs[i]) << c.name;
                EXPECT_EQ(*ptrs[i], 100 + i) << c.name;
            }
            // And the array still grows afterwards.
            for (int i = 0; i < 10; i++)
                ASSERT_NE(a.Add(), nullptr) << c.name;
            EXPECT_EQ(a.GetSize(), c.elementsBefore + 10) << c.name;
        }
        EXPECT_EQ(mem.sys().LiveBlocks(), 0) << c.name;
    }
}

TEST(SegmentedArray, DeleteMovesLaterElementsDownAndFreesEmptySegments)
{
    CKV_ScopedCountingMgr mem;
    {
        CKV_BaseSegmentedArray a(sizeof(int), 2, 2);
        for (int i = 0; i < 9; i++)
            *static_cast<int*>(a.Add()) = i;
        int64_t blocks = mem.sys().LiveBlocks(); // 5 segments + 7 index blocks (3 levels)

        // Values 2, 3 and 4 go, and the four later ones move down across segment borders, so
        // addresses that are stable under Add are not stable under Delete. Six elements need three
        // segments of two, which leaves two of the five to free.
        a.Delete(2, 3);
        ASSERT_EQ(a.GetSize(), 6);
        const int expected[] = {0, 1, 5, 6, 7, 8};
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(*static_cast<int*>(a.GetAt(i)), expected[i]) << i;
        EXPECT_EQ(mem.sys().LiveBlocks(), blocks - 2) << "segments 3 and 4 are freed";

        struct Bad
        {
            const char* name;
            int index;
            int count;
        };
        // A refused range shows in the unchanged size. Index 4 with count 3 needs seven elements
        // and there are six, so nothing is deleted, not even the two that exist.
        const Bad bad[] = {{"negative index", -1, 1}, {"zero count", 0, 0}, {"past the end", 4, 3}};
        for (const Bad& b : bad) {
            a.Delete(b.index, b.count);
            EXPECT_EQ(a.GetSize(), 6) << b.name;
        }

        // Growing again reuses the index blocks that stayed.
        for (int i = 0; i < 4; i++)
            *static_cast<int*>(a.Add()) = 50 + i;
        EXPECT_EQ(a.GetSize(), 10);
        EXPECT_EQ(*static_cast<int*>(a.GetAt(9)), 53);

        // Unlike a partial Delete, removing everything also frees the index blocks and takes the
        // depth back to 0, so the next Add has to build the tree from nothing.
        a.Delete(0, a.GetSize());
        EXPECT_EQ(a.GetSize(), 0);
        EXPECT_EQ(a.GetIndexDepth(), 0);
        EXPECT_EQ(mem.sys().LiveBlocks(), 0);
        *static_cast<int*>(a.Add()) = 1;
        EXPECT_EQ(a.GetSize(), 1);
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

// The values equal their indexes. The callback returns true to go on: with limit 13 the first
// rejected element is number 13 and its address is the result; with limit 100 none is rejected and
// the result is null.
TEST(SegmentedArray, IterateStopsAtTheFirstElementTheCallbackRejects)
{
    CKV_BaseSegmentedArray a(sizeof(int), 3, 2);
    for (int i = 0; i < 20; i++)
        *static_cast<int*>(a.Add()) = i;
    int limit = 13;
    auto below = [](void* param, void* data) { return *static_cast<int*>(data) < *static_cast<int*>(param); };
    EXPECT_EQ(a.Iterate(below, &limit), a.GetAt(13));
    limit = 100;
    EXPECT_EQ(a.Iterate(below, &limit), nullptr);
}

// Index sizes that are powers of two and others take different ways down the index; both
// must find every element where Add put it, and Iterate must visit them all in order.
TEST(SegmentedArray, EveryShapeFindsEveryElement)
{
    const struct
    {
        int unitsPerSegment;
        int indexSize;
    } shapes[] = {{1, 2}, {2, 3}, {3, 4}, {16, 4}, {5, 5}, {4, 8}, {7, 10}, {1, 255}};
    for (const auto& shape : shapes) {
        // The fewest levels whose capacity holds 1000 elements.
        int depth = 1;
        // For 16 units and an index of 4 the capacity runs 64, 256, 1024, so the depth ends at 3;
        // for 1 and 255 it runs 255, 65025, which gives 2. Starting at one level fits these
        // shapes, as none has a segment that holds 1000 elements.
        for (long long capacity = (long long)shape.unitsPerSegment * shape.indexSize; capacity < 1000;
             depth++)
            capacity *= shape.indexSize;
        CKV_BaseSegmentedArray a(sizeof(int), shape.unitsPerSegment, shape.indexSize);
        std::vector<int*> added;
        for (int i = 0; i < 1000; i++) {
            int* p = static_cast<int*>(a.Add());
            ASSERT_NE(p, nullptr);
            *p = i;
            added.push_back(p);
        }
        const std::string name =
            std::to_string(shape.unitsPerSegment) + " units, index " + std::to_string(shape.indexSize);
        EXPECT_EQ(a.GetIndexDepth(), depth) << name;
        for (int i = 0; i < 1000; i++)
            ASSERT_EQ(a.GetAt(i), added[i]) << name << ", element " << i;
        EXPECT_EQ(a.GetAt(1000), nullptr) << name;
        // Addresses are collected rather than values, so the comparison covers the order, the
        // completeness and the absence of repeats at once.
        std::vector<int*> visited;
        a.Iterate(
            [](void* param, void* data) {
                static_cast<std::vector<int*>*>(param)->push_back(static_cast<int*>(data));
                return true;
            },
            &visited);
        EXPECT_EQ(visited, added) << name;
    }
}

// The unit, segment and index sizes decide where an element lies, so they must not change while
// elements exist: the second SetUnitSize is refused and the first shape stays. RemoveAll returns
// the index blocks as well as the segments, after which a new shape is accepted.
TEST(SegmentedArray, ShapeChangesOnlyWhileEmpty)
{
    CKV_ScopedCountingMgr mem;
    CountingAllocator alloc;
    {
        CKV_BaseSegmentedArray a(1, 512, 8, &alloc.table);
        EXPECT_TRUE(a.SetUnitSize(sizeof(double), 4, 3));
        EXPECT_EQ(a.GetUnitSize(), (int)sizeof(double));
        EXPECT_EQ(a.GetSegmentSize(), 4);
        EXPECT_EQ(a.GetIndexSize(), 3);
        for (int i = 0; i < 40; i++)
            *static_cast<double*>(a.Add()) = i;
        EXPECT_FALSE(a.SetUnitSize(1, 1, 2));
        EXPECT_EQ(a.GetSegmentSize(), 4);
        a.RemoveAll();
        EXPECT_EQ(alloc.live, 0);
        EXPECT_TRUE(a.SetUnitSize(2, 2, 2));
        // Leaves an element for the destructor, so the final count also covers release in the new
        // shape.
        a.Add();
    }
    EXPECT_EQ(alloc.live, 0);
    EXPECT_EQ(mem.sys().Attempts(), 0);
}
