/*
 * Exercises the pointer, byte-string, compact and DWORD maps and the block chain by comparing what
 * they show with results worked out beside them. Separate hash helpers predict bucket order and
 * hash codes, while the walk helpers flatten a map into a vector by handing the position back
 * until it is null. Tests that watch memory create the counting manager before the map, arm
 * FailNth just before the call meant to fail, and compare LiveBlocks with zero once the map has
 * been emptied or destroyed. Attempts includes failed requests and does not fall when memory is
 * freed.
 */
#include "kv_basic_map.h"
#include "kv_counting_sysmgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

void* P(uintptr_t v)
{
    return reinterpret_cast<void*>(v);
}

// The documented hash functions, written out independently of the maps.
KV_DWORD PtrHash(uintptr_t p)
{
    // The low 16 bits go in first and so are multiplied most often. Since 1313 % 16 is 1, the
    // bucket in a 16-bucket table is just the sum of the four 16-bit words modulo 16: 0x10008 has
    // the words 8, 1, 0 and 0 and lands in bucket 9.
    KV_DWORD h = 0;
    for (int i = 0; i < 4; i++) {
        h = h * 1313 + (KV_DWORD)(p & 0xFFFF);
        p >>= 16;
    }
    return h;
}

KV_DWORD StringHash(const std::string& s)
{
    KV_DWORD h = 0;
    for (unsigned char c : s)
        h = h * 31 + c;
    return h;
}

// Joins two running hashes: the low 16 bits come from a plain times-31 hash, the 15 bits above
// them from one whose multiplier changes after each byte. Bytes are sign-extended, unlike in
// StringHash, and the mask keeps bit 31 clear. For "a" both sums are 97, so the code is 97.
KV_DWORD CompactCode(const std::string& s)
{
    if (s.empty())
        return 0;
    KV_DWORD a = 0, b = 0, m = 63689;
    for (char c : s) {
        KV_DWORD sc = (KV_DWORD)(int)(signed char)c;
        a = a * 31 + sc;
        b = b * m + sc;
        m *= 378551;
    }
    return (b & 0x7FFF0000) | (a & 0xFFFF);
}

std::vector<std::pair<void*, void*>> Walk(const CKV_MapPtrToPtr& map)
{
    std::vector<std::pair<void*, void*>> out;
    KV_POSITION pos = map.GetStartPosition();
    // GetNextAssoc advances pos by reference and sets it to null after the last entry, so an empty
    // map, whose start position is null, skips the loop.
    while (pos) {
        void *k = nullptr, *v = nullptr;
        map.GetNextAssoc(pos, k, v);
        out.push_back({k, v});
    }
    return out;
}

template <class Map> std::vector<std::pair<std::string, void*>> WalkStrings(const Map& map)
{
    std::vector<std::pair<std::string, void*>> out;
    KV_POSITION pos = map.GetStartPosition();
    while (pos) {
        CKV_ByteString k;
        void* v = nullptr;
        map.GetNextAssoc(pos, k, v);
        // Building the string from pointer and length keeps NUL bytes inside a key; going by the
        // terminator would cut "a\0b" down to "a".
        out.push_back({std::string(k.GetCStr(), (size_t)k.GetLength()), v});
    }
    return out;
}

// Passes the length explicitly, so keys with embedded or trailing NUL bytes reach the map whole.
CKV_ByteStringC View(const std::string& s)
{
    return CKV_ByteStringC(s.data(), (KV_STRSIZE)s.size());
}

} // namespace

// CKV_Plex

TEST(Plex, BlocksChainAtTheHeadAndFreeTogether)
{
    CKV_ScopedCountingMgr mem;
    CKV_Plex* head = nullptr;
    CKV_Plex* first = CKV_Plex::Create(nullptr, head, 4, 16);
    ASSERT_NE(first, nullptr);
    CKV_Plex* second = CKV_Plex::Create(nullptr, head, 4, 16);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(head, second);
    EXPECT_EQ(second->pNext, first);
    EXPECT_EQ(first->pNext, nullptr);
    memset(second->data(), 0xEE, 64); // the data area holds count x unit bytes

    // FailNth counts from this call, so 1 means the very next allocation, and it hits once: later
    // requests succeed again without a reset.
    mem.sys().FailNth(1);
    EXPECT_EQ(CKV_Plex::Create(nullptr, head, 4, 16), nullptr);
    EXPECT_EQ(head, second) << "a failed block leaves the chain alone";
    // 0x7FFFFFFF units of 16 bytes come to about 34 billion bytes, more than a 32-bit size can
    // hold, so Create has to refuse instead of allocating a wrapped, smaller size.
    EXPECT_EQ(CKV_Plex::Create(nullptr, head, 0x7FFFFFFF, 16), nullptr) << "oversized";

    // One call on the head must release both blocks by following pNext, which is why a failed
    // Create may not disturb head.
    head->FreeDataChain(nullptr);
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

// CKV_MapPtrToPtr

TEST(MapPtrToPtr, LookupInsertRemove)
{
    CKV_ScopedCountingMgr mem;
    {
        CKV_MapPtrToPtr map;
        EXPECT_EQ(map.GetStartPosition(), nullptr);
        void* v = P(99);
        EXPECT_FALSE(map.Lookup(P(1), v));
        // A failed Lookup leaves the output variable as it was, so callers may preset a default.
        EXPECT_EQ(v, P(99));
        EXPECT_EQ(mem.sys().Attempts(), 0) << "nothing allocated before the first insertion";

        // Merely reading through operator[] inserts the key. Use Lookup or GetValueAt to query
        // without changing the map.
        EXPECT_EQ(map[P(1)], nullptr) << "a new key starts with a null value";
        map[P(1)] = P(10);
        EXPECT_TRUE(map.SetAt(P(2), P(20)));
        EXPECT_TRUE(map.SetAt(P(1), P(11)));
        EXPECT_EQ(map.GetCount(), 2);
        EXPECT_TRUE(map.Lookup(P(1), v));
        EXPECT_EQ(v, P(11));
        EXPECT_EQ(map.GetValueAt(P(2)), P(20));
        // GetValueAt returns null for a missing key as well as for a stored null, so only Lookup
        // can tell the two apart.
        EXPECT_EQ(map.GetValueAt(P(3)), nullptr);
        EXPECT_TRUE(map.SetAt(nullptr, P(5))) << "a null key is a key like any other";
        EXPECT_EQ(map.GetValueAt(nullptr), P(5));

        EXPECT_TRUE(map.RemoveKey(P(2)));
        EXPECT_FALSE(map.RemoveKey(P(2)));
        EXPECT_FALSE(map.Lookup(P(2), v));
        EXPECT_EQ(map.GetCount(), 2);
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

TEST(MapPtrToPtr, IteratesBucketsInOrderNewestFirstWithinABucket)
{
    CKV_MapPtrToPtr map;
    std::vector<uintptr_t> keys;
    // The key's words are k * 8, k, k % 3 and 0, so the upper words influence the bucket too. For
    // k = 1 they sum to 8 + 1 + 1 = 10, which is bucket 10; a hash that dropped the high half
    // would give 9 and break the expected order.
    for (uintptr_t k = 1; k <= 60; k++)
        keys.push_back(k * 0x10008 + (k % 3) * 0x100000000ULL);
    for (size_t i = 0; i < keys.size(); i++)
        map[P(keys[i])] = P(i);

    // Expected: bucket by bucket; inside a bucket the latest insertion comes first.
    std::vector<std::pair<void*, void*>> expected;
    for (KV_DWORD bucket = 0; bucket < 16; bucket++) {
        // Counts down from the last insertion, because a new entry goes to the front of its
        // bucket's chain. The test i-- > 0 compares before decrementing, so the unsigned index
        // stops cleanly after 0.
        for (size_t i = keys.size(); i-- > 0;)
            if (PtrHash(keys[i]) % 16 == bucket)
                expected.push_back({P(keys[i]), P(i)});
    }
    EXPECT_EQ(Walk(map), expected);
}

TEST(MapPtrToPtr, EntriesComeInBlocksAndAreRecycled)
{
    CKV_ScopedCountingMgr mem;
    // The argument is the number of entries per block, so the fifth live key is the first to need
    // a second block.
    CKV_MapPtrToPtr map(4);
    for (uintptr_t k = 1; k <= 4; k++)
        map[P(k)] = P(k);
    EXPECT_EQ(mem.sys().Attempts(), 2) << "the buckets and one block of four entries";
    map[P(5)] = P(5);
    EXPECT_EQ(mem.sys().Attempts(), 3) << "a second block";

    EXPECT_TRUE(map.RemoveKey(P(2)));
    map[P(6)] = P(6);
    EXPECT_EQ(mem.sys().Attempts(), 3) << "the removed entry is reused";
    EXPECT_EQ(map.GetCount(), 5);

    for (uintptr_t k : {1, 3, 4, 5, 6})
        EXPECT_TRUE(map.RemoveKey(P(k)));
    EXPECT_EQ(map.GetCount(), 0);
    EXPECT_EQ(mem.sys().LiveBlocks(), 0) << "removing the last entry frees buckets and blocks";

    map[P(7)] = P(7);
    // Buckets and a block make two requests on top of the earlier three. The map stays usable
    // after it has given everything back.
    EXPECT_EQ(mem.sys().Attempts(), 5) << "the next insertion allocates them again";
    EXPECT_EQ(map.GetValueAt(P(7)), P(7));
}

namespace {

// The using-declarations make the entry type and the two entry functions public here, so the test
// can watch entries being handed out without going through keys and buckets.
struct PtrMapProbe : CKV_MapPtrToPtr
{
    explicit PtrMapProbe(int blockSize) : CKV_MapPtrToPtr(blockSize) {}
    using CKV_MapPtrToPtr::CAssoc;
    using CKV_MapPtrToPtr::FreeAssoc;
    using CKV_MapPtrToPtr::NewAssoc;
};

} // namespace

TEST(MapPtrToPtr, ABlockHandsOutItsFirstEntryFirst)
{
    PtrMapProbe map(3);
    PtrMapProbe::CAssoc* a = map.NewAssoc();
    PtrMapProbe::CAssoc* b = map.NewAssoc();
    PtrMapProbe::CAssoc* c = map.NewAssoc();
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(c, a + 2);
    PtrMapProbe::CAssoc* d = map.NewAssoc(); // a new block
    EXPECT_TRUE(d < a || d > c + 1);
    // Freed entries are taken back last in, first out: b comes back before the two entries still
    // unused in the second block.
    map.FreeAssoc(b);
    EXPECT_EQ(map.NewAssoc(), b) << "the last freed entry is reused first";
}

TEST(MapPtrToPtr, FailedInsertionLeavesTheMapAsItWas)
{
    CKV_ScopedCountingMgr mem;
    {
        CKV_MapPtrToPtr map(2);
        mem.sys().FailNth(1);
        EXPECT_FALSE(map.SetAt(P(1), P(1))) << "no buckets";
        EXPECT_EQ(map.GetCount(), 0);
        // The bucket array is requested before the entry block, so failing the second request lets
        // the buckets through and stops the block. The count must stay 0 even though the table
        // already exists.
        mem.sys().FailNth(2);
        EXPECT_FALSE(map.SetAt(P(1), P(1))) << "no block";
        EXPECT_EQ(map.GetCount(), 0);
        EXPECT_EQ(map.GetValueAt(P(1)), nullptr);

        map[P(1)] = P(1);
        map[P(2)] = P(2);
        // Two entries per block are both in use, so the third key needs a new block and that is
        // the request that fails.
        mem.sys().FailNth(1);
        // operator[] returns a reference and has no way to report the failure, so it must still
        // hand out something writable. Code that needs to know whether the insertion worked has to
        // call SetAt, which returns false.
        void*& slot = map[P(3)];
        slot = P(333); // lands outside the map
        EXPECT_EQ(map.GetCount(), 2);
        void* v;
        EXPECT_FALSE(map.Lookup(P(3), v));
        EXPECT_EQ(map.GetValueAt(P(1)), P(1));
        EXPECT_EQ(map.GetValueAt(P(2)), P(2));
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

TEST(MapPtrToPtr, InitHashTableKeepsEntries)
{
    CKV_ScopedCountingMgr mem;
    {
        CKV_MapPtrToPtr map;
        // Passing false records the size only, and the buckets wait for the first insertion.
        // Without that argument the table is allocated at once, as the failing call with 13 below
        // relies on.
        EXPECT_TRUE(map.InitHashTable(7, false));
        EXPECT_EQ(mem.sys().Attempts(), 0);
        EXPECT_EQ(map.GetHashTableSize(), 7u);
        for (uintptr_t k = 1; k <= 50; k++)
            map[P(k * 977)] = P(k);
        // Changing the size changes hash % size for the existing entries, so they must be relinked
        // into the new buckets or lookups would search the wrong chain.
        EXPECT_TRUE(map.InitHashTable(101));
        EXPECT_EQ(map.GetHashTableSize(), 101u);
        EXPECT_EQ(map.GetCount(), 50);
        for (uintptr_t k = 1; k <= 50; k++)
            EXPECT_EQ(map.GetValueAt(P(k * 977)), P(k)) << k;
        EXPECT_EQ(Walk(map).size(), 50u);
        // A bucket is picked by hash modulo table size, so a size of 0 can have no meaning; the
        // call is refused and the old size stays.
        EXPECT_FALSE(map.InitHashTable(0));
        EXPECT_EQ(map.GetHashTableSize(), 101u);
        mem.sys().FailNth(1);
        // The new table has to be obtained before the old one is given up, otherwise this failure
        // would lose the 50 entries.
        EXPECT_FALSE(map.InitHashTable(13));
        EXPECT_EQ(map.GetValueAt(P(977)), P(1));
        map.RemoveAll();
        EXPECT_EQ(map.GetCount(), 0);
        EXPECT_EQ(map.GetStartPosition(), nullptr);
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

// CKV_MapByteStringToPtr

TEST(MapByteStringToPtr, KeysAreCopiedAndCompareByLengthAndBytes)
{
    CKV_ScopedCountingMgr mem;
    {
        CKV_MapByteStringToPtr map;
        std::string key = "alpha";
        map[View(key)] = P(1);
        // Changes the caller's buffer after the insertion. The entry must still answer to "alpha"
        // and not to "Xlpha", which proves the map holds its own bytes.
        key[0] = 'X';
        void* v = nullptr;
        EXPECT_TRUE(map.Lookup(CKV_ByteStringC("alpha"), v));
        EXPECT_EQ(v, P(1));
        EXPECT_FALSE(map.Lookup(View(key), v));

        // Both strings, and the plain "a" below, are equal up to the first NUL. A comparison that
        // stopped there would merge the three, and the count would be 3 instead of 5.
        std::string zero1("a\0b", 3), zero2("a\0c", 3);
        EXPECT_TRUE(map.SetAt(View(zero1), P(2)));
        EXPECT_TRUE(map.SetAt(View(zero2), P(3)));
        EXPECT_TRUE(map.SetAt(CKV_ByteStringC("a"), P(4)));
        EXPECT_TRUE(map.SetAt(CKV_ByteStringC(""), P(5)));
        EXPECT_EQ(map.GetCount(), 5);
        EXPECT_TRUE(map.Lookup(View(zero1), v));
        EXPECT_EQ(v, P(2));
        EXPECT_TRUE(map.Lookup(CKV_ByteStringC(""), v));
        EXPECT_EQ(v, P(5));

        EXPECT_TRUE(map.RemoveKey(View(zero2)));
        EXPECT_FALSE(map.RemoveKey(View(zero2)));
        EXPECT_EQ(map.GetCount(), 4);
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0) << "every key copy is released";
}

TEST(MapByteStringToPtr, IterationOrderAndValues)
{
    CKV_MapByteStringToPtr map;
    std::vector<std::string> keys;
    for (int i = 0; i < 40; i++)
        keys.push_back("key" + std::to_string(i * 7));
    for (size_t i = 0; i < keys.size(); i++)
        map[View(keys[i])] = P(i + 1);
    std::vector<std::pair<std::string, void*>> expected;
    // 31 % 16 is 15, which acts as -1, so a key's bucket is an alternating sum of its bytes. For
    // "key0" that is -107 + 101 - 121 + 48 = -79, which is bucket 1.
    for (KV_DWORD bucket = 0; bucket < 16; bucket++)
        for (size_t i = keys.size(); i-- > 0;)
            if (StringHash(keys[i]) % 16 == bucket)
                expected.push_back({keys[i], P(i + 1)});
    EXPECT_EQ(WalkStrings(map), expected);

    std::vector<void*> values;
    // GetNextValue must visit entries in the same order as GetNextAssoc, so the values are
    // compared position by position with the expected pairs.
    KV_POSITION pos = map.GetStartPosition();
    while (pos)
        values.push_back(map.GetNextValue(pos));
    ASSERT_EQ(values.size(), expected.size());
    for (size_t i = 0; i < values.size(); i++)
        EXPECT_EQ(values[i], expected[i].second);
    // With unsigned bytes this is 255 * 31 + 1 = 7906; sign extension would give -31 + 1 = -30, a
    // different hash and often another bucket.
    EXPECT_EQ(map.HashKey(CKV_ByteStringC("\xff\x01")), StringHash("\xff\x01")) << "bytes are unsigned";
}

TEST(MapByteStringToPtr, BlocksRecycleAndTheLastRemovalFreesEverything)
{
    CKV_ScopedCountingMgr mem;
    CKV_MapByteStringToPtr map(3);
    map[CKV_ByteStringC("one")] = P(1);
    EXPECT_EQ(mem.sys().Attempts(), 3) << "buckets, a block and the key's copy";
    map[CKV_ByteStringC("two")] = P(2);
    EXPECT_EQ(mem.sys().Attempts(), 4) << "only the key's copy";
    EXPECT_TRUE(map.RemoveKey(CKV_ByteStringC("one")));
    // The three left are the buckets, the block and the copy of "two". The freed entry stays in
    // its block, so "three" then costs only its own key copy.
    EXPECT_EQ(mem.sys().LiveBlocks(), 3) << "the removed key is released";
    map[CKV_ByteStringC("three")] = P(3);
    EXPECT_EQ(mem.sys().Attempts(), 5);
    EXPECT_TRUE(map.RemoveKey(CKV_ByteStringC("two")));
    EXPECT_TRUE(map.RemoveKey(CKV_ByteStringC("three")));
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

TEST(MapByteStringToPtr, FailedKeyCopyAddsNoEntry)
{
    CKV_ScopedCountingMgr mem;
    {
        CKV_MapByteStringToPtr map;
        map[CKV_ByteStringC("first")] = P(1);
        // The buckets and the block exist since "first", so the next request is the copy of the
        // new key.
        mem.sys().FailNth(1); // the key's copy
        EXPECT_FALSE(map.SetAt(CKV_ByteStringC("second"), P(2)));
        EXPECT_EQ(map.GetCount(), 1);
        void* v;
        EXPECT_FALSE(map.Lookup(CKV_ByteStringC("second"), v));
        // Guards against an entry that was linked in before its key was filled, which would then
        // be found under the empty key.
        EXPECT_FALSE(map.Lookup(CKV_ByteStringC(""), v)) << "no entry under an empty key either";
        EXPECT_EQ(WalkStrings(map).size(), 1u);
        EXPECT_TRUE(map.SetAt(CKV_ByteStringC("second"), P(2)));
        EXPECT_EQ(map.GetCount(), 2);
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

TEST(MapByteStringToPtr, InitHashTableKeepsEntriesAndTheirBuckets)
{
    CKV_ScopedCountingMgr mem;
    {
        CKV_MapByteStringToPtr map;
        for (int i = 0; i < 30; i++)
            map[View("k" + std::to_string(i))] = P(i + 1);
        // Thirty keys in five buckets force chains of several entries, so relinking must carry
        // each chain over completely.
        ASSERT_TRUE(map.InitHashTable(5));
        for (int i = 0; i < 30; i++) {
            void* v = nullptr;
            EXPECT_TRUE(map.Lookup(View("k" + std::to_string(i)), v)) << i;
            EXPECT_EQ(v, P(i + 1));
        }
        EXPECT_EQ(WalkStrings(map).size(), 30u) << "iteration follows the new buckets";
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

// Compact map

TEST(CompactStringHash, MatchesTheDocumentedFormula)
{
    const char* keys[] = {"a", "abc", "Content-Type", "\x80\xff\x7f", "a much longer key of many bytes"};
    for (const char* k : keys) {
        KV_DWORD code = _CompactString_GetHashCode((const KV_BYTE*)k, (KV_STRSIZE)strlen(k));
        EXPECT_EQ(code, CompactCode(k)) << k;
        // The code has 31 bits; the top bit must stay clear even for keys with bytes of 0x80 and
        // above, whose sign extension sets high bits in both sums.
        EXPECT_EQ(code & 0x80000000u, 0u) << k;
    }
    // A null pointer gives 0 even with a nonzero length, and so does a zero length with a valid
    // pointer.
    EXPECT_EQ(_CompactString_GetHashCode(nullptr, 5), 0u);
    EXPECT_EQ(_CompactString_GetHashCode((const KV_BYTE*)"abc", 0), 0u);
}

TEST(CMapByteStringToPtr, ShortKeysInlineLongKeysOutside)
{
    CKV_ScopedCountingMgr mem;
    {
        CKV_CMapByteStringToPtr map;
        // Eleven bytes is the longest key that fits inside an entry. The two 11-byte keys also
        // share length, so only their bytes tell them apart.
        std::string k11(11, 'e'), k12(12, 't'), k11b(11, 'f');
        ASSERT_TRUE(map.SetAt(View(k11), P(11)));
        EXPECT_EQ(mem.sys().Attempts(), 1) << "the first segment only";
        ASSERT_TRUE(map.SetAt(View(k11b), P(111)));
        EXPECT_EQ(mem.sys().Attempts(), 1) << "an 11-byte key needs no allocation";
        ASSERT_TRUE(map.SetAt(View(k12), P(12)));
        EXPECT_EQ(mem.sys().Attempts(), 2) << "a 12-byte key is copied outside the entry";
        EXPECT_EQ(mem.sys().LiveBlocks(), 2);

        void* v = nullptr;
        EXPECT_TRUE(map.Lookup(View(k12), v));
        EXPECT_EQ(v, P(12));
        EXPECT_TRUE(map.Lookup(View(k11), v));
        EXPECT_EQ(v, P(11));
        EXPECT_EQ(WalkStrings(map),
                  (std::vector<std::pair<std::string, void*>>{{k11, P(11)}, {k11b, P(111)}, {k12, P(12)}}));

        EXPECT_TRUE(map.RemoveKey(View(k12)));
        EXPECT_EQ(mem.sys().LiveBlocks(), 1) << "the outside copy is released";
        EXPECT_FALSE(map.Lookup(View(k12), v));

        std::string longest(0xFFFF, 'L');
        EXPECT_TRUE(map.SetAt(View(longest), P(1)));
        EXPECT_TRUE(map.Lookup(View(longest), v));
        // The long key reuses the entry k12 left, the last of the three, which is why back() finds
        // it. 65535 is the largest value of a two-byte length; one byte more would wrap to 0, so
        // both insertion calls refuse it.
        EXPECT_EQ(WalkStrings(map).back().first, longest) << "the two-byte length holds 65535";
        std::string tooLong(0x10000, 'L');
        EXPECT_FALSE(map.SetAt(View(tooLong), P(1)));
        EXPECT_FALSE(map.AddValue(View(tooLong), P(1)));
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

TEST(CMapByteStringToPtr, RemovedEntriesAreSkippedAndReused)
{
    CKV_CMapByteStringToPtr map;
    for (const char* k : {"a", "b", "c", "d"})
        map.SetAt(CKV_ByteStringC(k), P(k[0]));
    EXPECT_EQ(map.GetCount(), 4);
    EXPECT_TRUE(map.RemoveKey(CKV_ByteStringC("b")));
    EXPECT_FALSE(map.RemoveKey(CKV_ByteStringC("b")));
    EXPECT_EQ(map.GetCount(), 3);
    // Removal only marks the entry free and does not move later ones, so positions of the
    // remaining keys hold. GetEntryCount includes free entries, GetCount does not.
    EXPECT_EQ(map.GetEntryCount(), 4) << "the entry keeps its place";
    EXPECT_EQ(WalkStrings(map),
              (std::vector<std::pair<std::string, void*>>{{"a", P('a')}, {"c", P('c')}, {"d", P('d')}}));

    map.SetAt(CKV_ByteStringC("a much longer key"), P(1));
    EXPECT_EQ(map.GetEntryCount(), 4) << "the removed entry is reused";
    // Iteration follows entry order and not insertion order, so the new key shows up second, where
    // "b" was.
    EXPECT_EQ(WalkStrings(map)[1].first, "a much longer key");
    map.SetAt(CKV_ByteStringC("e"), P('e'));
    EXPECT_EQ(map.GetEntryCount(), 5);

    for (const char* k : {"a", "c", "d", "e", "a much longer key"})
        EXPECT_TRUE(map.RemoveKey(CKV_ByteStringC(k))) << k;
    EXPECT_EQ(map.GetCount(), 0);
    EXPECT_EQ(map.GetStartPosition(), nullptr);
    map.SetAt(CKV_ByteStringC("z"), P('z'));
    KV_POSITION pos = map.GetStartPosition();
    // Positions are one more than the index, which keeps null free to mean the end even though the
    // first entry has index 0.
    EXPECT_EQ(pos, (KV_POSITION)1) << "1 + index of the first live entry";
    EXPECT_EQ(map.GetNextValue(pos), P('z'));
    EXPECT_EQ(pos, nullptr);
}

TEST(CMapByteStringToPtr, SetAtReplacesAndAddValueAppends)
{
    CKV_CMapByteStringToPtr map;
    EXPECT_TRUE(map.SetAt(CKV_ByteStringC("k"), P(1)));
    EXPECT_TRUE(map.SetAt(CKV_ByteStringC("k"), P(2)));
    EXPECT_EQ(map.GetCount(), 1);
    // Unlike SetAt, AddValue does not look for an existing key, so the map now holds "k" twice and
    // Lookup reports the earlier entry.
    EXPECT_TRUE(map.AddValue(CKV_ByteStringC("k"), P(3)));
    EXPECT_EQ(map.GetCount(), 2);
    void* v = nullptr;
    EXPECT_TRUE(map.Lookup(CKV_ByteStringC("k"), v));
    EXPECT_EQ(v, P(2)) << "the first of equal keys";
    EXPECT_TRUE(map.SetAt(CKV_ByteStringC(""), P(9)));
    EXPECT_TRUE(map.Lookup(CKV_ByteStringC(""), v));
    EXPECT_EQ(v, P(9));
}

TEST(CMapByteStringToPtr, KeysSharingAHashCodeStayDistinct)
{
    // Find two short keys with the same 31-bit code.
    std::unordered_map<KV_DWORD, std::string> seen;
    std::string a, b;
    // A 31-bit code has about 2.1 billion values, so with well-spread codes a repeat is likely
    // after some tens of thousands of keys, far below the limit of two million.
    for (int i = 0; i < 2000000 && a.empty(); i++) {
        std::string k = "k" + std::to_string(i);
        // emplace keeps the existing entry when the code is already there, so it.first still holds
        // the earlier key. The generated keys are all different, so a repeated code means a real
        // collision.
        auto it = seen.emplace(CompactCode(k), k);
        if (!it.second) {
            a = it.first->second;
            b = k;
        }
    }
    ASSERT_FALSE(a.empty()) << "no colliding pair found";
    // Confirms the collision with the map's own hash function; otherwise the rest would only show
    // that two unrelated keys coexist.
    ASSERT_EQ(_CompactString_GetHashCode((const KV_BYTE*)a.data(), (KV_STRSIZE)a.size()),
              _CompactString_GetHashCode((const KV_BYTE*)b.data(), (KV_STRSIZE)b.size()));

    CKV_CMapByteStringToPtr map;
    ASSERT_TRUE(map.SetAt(View(a), P(1)));
    ASSERT_TRUE(map.SetAt(View(b), P(2)));
    EXPECT_EQ(map.GetCount(), 2) << a << " and " << b;
    void* v = nullptr;
    EXPECT_TRUE(map.Lookup(View(a), v));
    EXPECT_EQ(v, P(1));
    EXPECT_TRUE(map.Lookup(View(b), v));
    EXPECT_EQ(v, P(2));
    // Removing one key must compare bytes and not just codes, or it could take out the other.
    EXPECT_TRUE(map.RemoveKey(View(a)));
    EXPECT_TRUE(map.Lookup(View(b), v));
    EXPECT_EQ(v, P(2));
    EXPECT_FALSE(map.Lookup(View(a), v));
}

TEST(CMapByteStringToPtr, FailedInsertionLeavesTheMapAsItWas)
{
    CKV_ScopedCountingMgr mem;
    {
        CKV_CMapByteStringToPtr map;
        mem.sys().FailNth(1);
        EXPECT_FALSE(map.SetAt(CKV_ByteStringC("short"), P(1))) << "no segment";
        EXPECT_EQ(map.GetCount(), 0);
        map.SetAt(CKV_ByteStringC("short"), P(1));
        mem.sys().FailNth(1);
        EXPECT_FALSE(map.SetAt(CKV_ByteStringC("a key longer than eleven"), P(2))) << "no key copy";
        EXPECT_EQ(map.GetCount(), 1);
        // The key copy is obtained before an entry is used up, so a failure leaves no free or
        // half-filled entry behind.
        EXPECT_EQ(map.GetEntryCount(), 1);
        map.RemoveKey(CKV_ByteStringC("short"));
        mem.sys().FailNth(1);
        EXPECT_FALSE(map.SetAt(CKV_ByteStringC("a key longer than eleven"), P(2)))
            << "no key copy for a reused entry";
        // The entry freed by "short" must remain free when its reuse fails, or iteration would run
        // into an entry without a key.
        EXPECT_EQ(map.GetCount(), 0);
        EXPECT_EQ(map.GetStartPosition(), nullptr);
        // Sixteen short keys fill the first segment. "seventeenth" has exactly 11 bytes and stays
        // inside its entry, so the failing request below can only be the second segment.
        for (int i = 0; i < 16; i++)
            map.SetAt(View("key" + std::to_string(i)), P(i));
        mem.sys().FailNth(1);
        EXPECT_FALSE(map.SetAt(CKV_ByteStringC("seventeenth"), P(17))) << "no second segment";
        EXPECT_EQ(map.GetCount(), 16);
        map.RemoveAll();
        EXPECT_EQ(map.GetCount(), 0);
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

TEST(CMapByteStringToPtr, ManyKeys)
{
    CKV_ScopedCountingMgr mem;
    {
        CKV_CMapByteStringToPtr map;
        std::map<std::string, void*> reference;
        for (int i = 0; i < 3000; i++) {
            // Two of three keys are too long for an entry and one of three fits, so removal and
            // reuse cover both kinds of storage.
            std::string k = (i % 3 ? "long-key-number-" : "k") + std::to_string(i);
            map.SetAt(View(k), P(i + 1));
            reference[k] = P(i + 1);
        }
        for (int i = 0; i < 3000; i += 4) {
            std::string k = (i % 3 ? "long-key-number-" : "k") + std::to_string(i);
            EXPECT_TRUE(map.RemoveKey(View(k)));
            reference.erase(k);
        }
        // Fills the removed entries again, then grows past them.
        for (int i = 0; i < 1000; i++) {
            std::string k = "again" + std::to_string(i);
            map.SetAt(View(k), P(i + 7));
            reference[k] = P(i + 7);
        }
        // Removing every fourth of 3000 keys frees 750 entries. The next 1000 insertions use those
        // up first and append only the remaining 250, which gives 3250.
        EXPECT_EQ(map.GetEntryCount(), 3000 + 1000 - 750);
        EXPECT_EQ(map.GetCount(), (int)reference.size());
        for (auto& kv : reference) {
            void* v = nullptr;
            ASSERT_TRUE(map.Lookup(View(kv.first), v)) << kv.first;
            ASSERT_EQ(v, kv.second);
        }
        std::vector<std::pair<std::string, void*>> walked = WalkStrings(map);
        // The walk runs in entry order, so it is sorted through a map before comparing. Duplicates
        // would vanish in that step, but the count check above catches them.
        std::map<std::string, void*> walkedMap(walked.begin(), walked.end());
        EXPECT_EQ(walkedMap, reference);
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

namespace {

// The same operations on a small map (searched entry by entry) and, after padding it to
// well past 32 entries, on an indexed one: the visible behaviour must not differ.
std::vector<std::pair<std::string, void*>> Scenario(int padding, bool* indexed)
{
    CKV_CMapByteStringToPtr map;
    for (int i = 0; i < padding; i++)
        map.SetAt(View("pad" + std::to_string(i)), P(1000 + i));
    map.SetAt(CKV_ByteStringC("a"), P(1));
    map.SetAt(CKV_ByteStringC("long key number two"), P(2));
    map.AddValue(CKV_ByteStringC("a"), P(3)); // a second "a" after the first
    map.SetAt(CKV_ByteStringC("c"), P(4));
    map.RemoveKey(CKV_ByteStringC("long key number two"));
    map.SetAt(CKV_ByteStringC("a"), P(5)); // replaces the first "a"
    map.SetAt(CKV_ByteStringC("d"), P(6)); // reuses the removed entry
    map.RemoveKey(CKV_ByteStringC("a"));   // removes the first "a": the second shows through
    // Only the second "a" is left, so this finds 3. Storing the result as an entry makes the
    // lookup part of the compared output.
    void* v = nullptr;
    map.Lookup(CKV_ByteStringC("a"), v);
    map.SetAt(CKV_ByteStringC("lookup result"), v);
    *indexed = map.GetIndexSlots() != 0;
    std::vector<std::pair<std::string, void*>> out = WalkStrings(map);
    // The padding keys were inserted first and none is removed, so they hold the first places in
    // the walk and can be cut off by count.
    out.erase(out.begin(), out.begin() + padding);
    out.push_back({"count", P(map.GetCount() - padding)});
    return out;
}

} // namespace

TEST(CMapByteStringToPtr, IndexedMapsBehaveLikeSmallOnes)
{
    // Each flag starts out opposite to what is expected, so a Scenario that failed to set it would
    // be noticed.
    bool smallIndexed = true, bigIndexed = false;
    std::vector<std::pair<std::string, void*>> small = Scenario(0, &smallIndexed);
    std::vector<std::pair<std::string, void*>> big = Scenario(100, &bigIndexed);
    EXPECT_FALSE(smallIndexed);
    EXPECT_TRUE(bigIndexed);
    // "lookup result" takes the place the first "a" left.
    const std::vector<std::pair<std::string, void*>> expected = {
        {"lookup result", P(3)}, {"d", P(6)}, {"a", P(3)}, {"c", P(4)}, {"count", P(4)}};
    EXPECT_EQ(small, expected);
    EXPECT_EQ(big, expected);
}

// Short keys are matched by their length and bytes together: keys that differ only in
// length, in trailing NUL bytes or in their last byte are different keys, in small maps and
// in indexed ones alike.
TEST(CMapByteStringToPtr, ShortKeysMatchByLengthAndEveryByte)
{
    std::vector<std::string> keys = {"", std::string(1, '\0'), std::string(2, '\0'), "a",
                                     std::string("a\0", 2)};
    // Lengths 1 to 12 cross the 11-byte limit for keys stored inside an entry. The NUL variant is
    // skipped for length 1 because a single NUL is already in the list, and a repeated key would
    // be replaced and spoil the count of 5 + 35 = 40.
    for (size_t len = 1; len <= 12; len++) {
        keys.push_back(std::string(len, 'k'));
        keys.push_back(std::string(len - 1, 'k') + 'j');
        if (len > 1)
            keys.push_back(std::string(len - 1, 'k') + '\0');
    }
    for (int padding : {0, 100}) {
        CKV_CMapByteStringToPtr map;
        for (int i = 0; i < padding; i++)
            map.SetAt(View("pad" + std::to_string(i)), P(1000 + i));
        for (size_t i = 0; i < keys.size(); i++)
            ASSERT_TRUE(map.SetAt(View(keys[i]), P(i + 1)));
        EXPECT_EQ(map.GetCount(), padding + (int)keys.size()) << "padding " << padding;
        for (size_t i = 0; i < keys.size(); i++) {
            void* v = nullptr;
            EXPECT_TRUE(map.Lookup(View(keys[i]), v)) << i << ", padding " << padding;
            EXPECT_EQ(v, P(i + 1)) << i << ", padding " << padding;
        }
        void* v = nullptr;
        // Thirteen k's are longer than any stored key, while "b" has the length of several stored
        // keys but matches none of them.
        EXPECT_FALSE(map.Lookup(View(std::string(13, 'k')), v));
        EXPECT_FALSE(map.Lookup(View("b"), v));
    }
}

TEST(CMapByteStringToPtr, FailedIndexCostsOnlySpeed)
{
    CKV_ScopedCountingMgr mem;
    {
        CKV_CMapByteStringToPtr map;
        for (int i = 0; i < 31; i++)
            ASSERT_TRUE(map.SetAt(View("k" + std::to_string(i)), P(i + 1)));
        EXPECT_EQ(map.GetIndexSlots(), 0u);
        // The 32nd entry still fits the segments in place and "k31" is stored inside it, so the
        // index is the first request to come. SetAt must succeed anyway, since searching entry by
        // entry still works.
        mem.sys().FailNth(1); // the index, due with the 32nd entry
        ASSERT_TRUE(map.SetAt(CKV_ByteStringC("k31"), P(32)));
        EXPECT_EQ(map.GetIndexSlots(), 0u);
        EXPECT_EQ(mem.OOMReports(), 0) << "an optional allocation is not exhaustion";
        for (int i = 32; i < 63; i++)
            ASSERT_TRUE(map.SetAt(View("k" + std::to_string(i)), P(i + 1)));
        EXPECT_EQ(map.GetIndexSlots(), 0u) << "not retried before the map has doubled";
        // The 64th entry doubles the 32 at which the index failed and triggers the next try. That
        // index has to take in all entries added while there was none, which the loop below
        // checks.
        ASSERT_TRUE(map.SetAt(CKV_ByteStringC("k63"), P(64)));
        EXPECT_NE(map.GetIndexSlots(), 0u);
        for (int i = 0; i < 64; i++) {
            void* v = nullptr;
            ASSERT_TRUE(map.Lookup(View("k" + std::to_string(i)), v)) << i;
            EXPECT_EQ(v, P(i + 1));
        }
        EXPECT_EQ(map.GetCount(), 64);
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

// CKV_CMapDWordToDWord

namespace {

std::vector<std::pair<KV_DWORD, KV_DWORD>> Pairs(const CKV_CMapDWordToDWord& map)
{
    std::vector<std::pair<KV_DWORD, KV_DWORD>> out;
    KV_POSITION pos = map.GetStartPosition();
    while (pos) {
        KV_DWORD k = 0, v = 0;
        map.GetNextAssoc(pos, k, v);
        out.push_back({k, v});
    }
    return out;
}

} // namespace

TEST(CMapDWordToDWord, KeepsPairsSortedByUnsignedKey)
{
    const KV_DWORD a = 10, b = 20, c = 30, d = 40, e = 50;
    CKV_CMapDWordToDWord map;
    EXPECT_EQ(map.GetStartPosition(), nullptr);
    map.SetAt(5, a);
    map.SetAt(1, b);
    map.SetAt(5, d);
    EXPECT_EQ(Pairs(map), (std::vector<std::pair<KV_DWORD, KV_DWORD>>{{1, b}, {5, d}}));
    map.SetAt(2, e);
    // As a signed number this key would be negative and sort first; it must come after 5.
    map.SetAt(0x80000002, c);
    KV_DWORD v = 0;
    EXPECT_TRUE(map.Lookup(0x80000002, v));
    EXPECT_EQ(v, c);
    EXPECT_TRUE(map.Lookup(1, v));
    EXPECT_EQ(v, b);
    EXPECT_FALSE(map.Lookup(3, v));
    EXPECT_FALSE(map.Lookup(0xFFFFFFFF, v));
    // These three go to the front, the back and the middle of the sorted pairs, covering each kind
    // of insertion point.
    map.SetAt(0, 7);
    map.SetAt(0xFFFFFFFF, 8);
    map.SetAt(3, 9);
    EXPECT_EQ(Pairs(map), (std::vector<std::pair<KV_DWORD, KV_DWORD>>{
                              {0, 7}, {1, b}, {2, e}, {3, 9}, {5, d}, {0x80000002, c}, {0xFFFFFFFF, 8}}));
    EXPECT_EQ(map.GetCount(), 7);
    EXPECT_EQ(map.GetStartPosition(), (KV_POSITION)1);
}

TEST(CMapDWordToDWord, ManyKeysInRandomOrder)
{
    CKV_CMapDWordToDWord map;
    std::map<KV_DWORD, KV_DWORD> reference;
    KV_DWORD x = 12345;
    for (int i = 0; i < 2000; i++) {
        x = x * 1103515245 + 12345;
        // The multiplier is odd, so multiplying modulo 2^32 keeps the 1500 remainders distinct but
        // scatters them: 1 becomes 2863311531, 2 becomes 1431655766 and 3 becomes 1. With 2000
        // insertions at least 500 replace an existing key.
        KV_DWORD key = x % 1500 * 2863311531u; // repeats, spread over the whole range
        map.SetAt(key, (KV_DWORD)i);
        reference[key] = (KV_DWORD)i;
    }
    // std::map also orders by unsigned key, so its contents can be compared directly with the
    // walk.
    std::vector<std::pair<KV_DWORD, KV_DWORD>> expected(reference.begin(), reference.end());
    EXPECT_EQ(Pairs(map), expected);
    for (auto& kv : reference) {
        KV_DWORD v = 0;
        ASSERT_TRUE(map.Lookup(kv.first, v));
        ASSERT_EQ(v, kv.second);
    }
}

TEST(CMapDWordToDWord, EstimateSizeAndFailure)
{
    CKV_ScopedCountingMgr mem;
    {
        CKV_CMapDWordToDWord map;
        ASSERT_TRUE(map.EstimateSize(100, 50));
        EXPECT_EQ(mem.sys().Attempts(), 1);
        for (KV_DWORD k = 0; k < 100; k++)
            map.SetAt(k * 3, k);
        EXPECT_EQ(mem.sys().Attempts(), 1) << "room for 100 pairs";
        mem.sys().FailNth(1);
        // Key 1 belongs between 0 and 3, so pairs would have to shift. Growth must come first,
        // because shifting before a failed allocation would damage the pairs already stored.
        EXPECT_FALSE(map.SetAt(1, 1)) << "growing fails";
        EXPECT_EQ(map.GetCount(), 100);
        KV_DWORD v;
        EXPECT_FALSE(map.Lookup(1, v));
        EXPECT_TRUE(map.Lookup(297, v));
        EXPECT_EQ(v, 99u);
        EXPECT_TRUE(map.SetAt(1, 1));
        // The initial reservation, the failed growth and the successful one make three attempts.
        EXPECT_EQ(mem.sys().Attempts(), 3);
        // At 8 bytes a pair, 0x20000000 pairs take exactly 2^32 bytes, which would wrap to 0 in a
        // 32-bit size, so the request must be refused.
        EXPECT_FALSE(map.EstimateSize(0x20000000, 0));
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}
