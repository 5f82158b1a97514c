/*
 * Implements hash maps from pointers and byte strings to pointers, and a sorted-array map between
 * 32-bit integers. The chained maps link entries carved out of CKV_Plex blocks; freed entries go
 * to a free list, and the blocks themselves are returned together in RemoveAll. The compact string
 * map keeps 32-byte entries in a segmented array and, once it has grown enough, an open-addressed
 * index over them. Its lookups, changes and removals go through FindEntry, and PrepareIndex has to
 * run before a new entry becomes live, or a rebuild would index that entry twice. Iteration
 * positions are entry pointers in the chained maps and index + 1 in the others, so that null can
 * mean the end.
 */
#include "kv_basic_map.h"

#include "kv_basic_hashcode.h"
#include "kvcrt_posix.h"

#include <cstddef>
#include <cstring>
#include <new>

namespace {

const KV_INT32 kDefaultBlockSize = 10;
const KV_DWORD kDefaultHashTableSize = 16;

// Compact entry: 32 bytes, see CKV_CMapByteStringToPtr.
struct CompactEntry
{
    KV_DWORD hash;
    // 0 to 11 is the length of a key held in inlineBytes; 254 marks a removed entry and 255 a key
    // held in pLongKey.
    KV_BYTE compactLen;
    // The key's bytes padded with zeros or, for a long key, its length in the first two bytes,
    // high byte first.
    KV_BYTE inlineBytes[11];
    // Owned by the entry and allocated from the map's allocator; null unless the key is longer
    // than 11 bytes.
    KV_BYTE* pLongKey;
    void* value;
};
static_assert(sizeof(CompactEntry) == 32, "compact entries are 32 bytes");

const KV_BYTE kCompactLong = 255;
const KV_BYTE kCompactRemoved = 254;
const KV_INT32 kCompactInlineMax = 11;
// No live entry has this code, because _CompactString_GetHashCode clears bit 31. A search by code
// therefore passes over removed entries without a separate test.
const KV_DWORD kCompactRemovedHash = 0xFFFFFFFF;

KV_STRSIZE CompactKeyLength(const CompactEntry* e)
{
    if (e->compactLen < kCompactRemoved)
        return e->compactLen;
    // A 300-byte key is stored as 1 and 44, read back as 1 << 8 | 44 = 300.
    if (e->compactLen == kCompactLong)
        return (KV_STRSIZE)e->inlineBytes[0] << 8 | e->inlineBytes[1];
    return 0;
}

const KV_BYTE* CompactKeyBytes(const CompactEntry* e)
{
    return e->compactLen == kCompactLong ? e->pLongKey : e->inlineBytes;
}

bool CompactIsLive(const CompactEntry* e)
{
    return e->compactLen != kCompactRemoved;
}

// A removed entry reads as length 0 and would equal an empty key here. CompactKey::Matches calls
// this only for keys longer than 11 bytes, so the case does not arise.
bool CompactKeyEquals(const CompactEntry* e, const CKV_ByteStringC& key)
{
    KV_STRSIZE len = CompactKeyLength(e);
    return len == key.GetLength() && (len == 0 || memcmp(CompactKeyBytes(e), key.GetPtr(), (size_t)len) == 0);
}

// A key as an entry of up to 11 bytes holds it: its length, then its bytes, zero-padded to
// 12 bytes, so that one entry is matched with two loads.
struct InlineProbe
{
    KV_UINT64 head;
    KV_UINT32 tail;
};

// Key "ab" becomes the bytes 2, 'a', 'b' and nine zeros. The layout has to stay the one
// _CompactStringStore writes from compactLen on, padding included, or equal keys would stop
// matching. For a longer key the probe is left unset.
bool MakeInlineProbe(const CKV_ByteStringC& key, InlineProbe& probe)
{
    KV_STRSIZE len = key.GetLength();
    if (len > kCompactInlineMax)
        return false;
    KV_BYTE bytes[12] = {0};
    bytes[0] = (KV_BYTE)len;
    if (len > 0)
        memcpy(bytes + 1, key.GetPtr(), (size_t)len);
    memcpy(&probe.head, bytes, 8);
    memcpy(&probe.tail, bytes + 8, 4);
    return true;
}

// Removed and long entries never match: their compact lengths are 254 and 255.
bool InlineMatches(const CompactEntry* e, const InlineProbe& probe)
{
    // The 12 bytes from compactLen to the end of inlineBytes are read as 8 + 4. They start at
    // offset 4 of the entry, so memcpy is used instead of a 64-bit access that might be
    // misaligned.
    const KV_BYTE* raw = reinterpret_cast<const KV_BYTE*>(e) + offsetof(CompactEntry, compactLen);
    KV_UINT64 head;
    KV_UINT32 tail;
    memcpy(&head, raw, 8);
    memcpy(&tail, raw + 8, 4);
    return head == probe.head && tail == probe.tail;
}

// A key looked up: its code and, when short, its inline form.
struct CompactKey
{
    const CKV_ByteStringC& key;
    KV_DWORD code;
    bool bInline;
    InlineProbe probe;

    // bInline's initialiser fills probe, which is declared after it and has no initialiser that
    // would overwrite it. The key is held by reference and must outlive this object.
    CompactKey(const CKV_ByteStringC& k, KV_DWORD c) : key(k), code(c), bInline(MakeInlineProbe(k, probe)) {}
    bool Matches(const CompactEntry* e) const
    {
        // The inline form holds the whole key, so the code need not be compared. For a long key
        // the code is tested first, which spares most mismatches the memcmp.
        return bInline ? InlineMatches(e, probe) : e->hash == code && CompactKeyEquals(e, key);
    }
};

void CompactRelease(CompactEntry* e, IKV_Allocator* pAllocator)
{
    if (e->compactLen == kCompactLong && e->pLongKey)
        KV_AllocatorFree(pAllocator, e->pLongKey);
    // Clearing the pointer lets an entry be released again without a double free. compactLen is
    // left alone; RemoveKey marks the entry removed itself.
    e->pLongKey = nullptr;
}

// Stores the code and key; false when a long key's copy cannot be allocated (entry untouched).
bool _CompactStringStore(CompactEntry* e, const CKV_ByteStringC& key, KV_DWORD code,
                         IKV_Allocator* pAllocator)
{
    KV_STRSIZE len = key.GetLength();
    if (len <= kCompactInlineMax) {
        e->hash = code;
        e->compactLen = (KV_BYTE)len;
        memset(e->inlineBytes, 0, sizeof(e->inlineBytes));
        if (len)
            memcpy(e->inlineBytes, key.GetPtr(), (size_t)len);
        e->pLongKey = nullptr;
        return true;
    }
    // The copy is made before any field changes, which is what keeps the entry as it was on
    // failure.
    KV_BYTE* copy = static_cast<KV_BYTE*>(KV_AllocatorAlloc(pAllocator, (size_t)len));
    if (!copy)
        return false;
    memcpy(copy, key.GetPtr(), (size_t)len);
    e->hash = code;
    e->compactLen = kCompactLong;
    memset(e->inlineBytes, 0, sizeof(e->inlineBytes));
    // Two bytes hold at most 0xFFFF, which is why SetAt and AddValue refuse longer keys before
    // they get here.
    e->inlineBytes[0] = (KV_BYTE)(len >> 8);
    e->inlineBytes[1] = (KV_BYTE)len;
    e->pLongKey = copy;
    return true;
}

} // namespace

// CKV_Plex

CKV_Plex* CKV_Plex::Create(IKV_Allocator* pAllocator, CKV_Plex*& head, KV_DWORD nMax, KV_DWORD cbElement)
{
    // Computed in 64 bits, since the product of two 32-bit values could wrap and pass the size
    // limit with too small a block.
    KV_UINT64 bytes = (KV_UINT64)nMax * cbElement + sizeof(CKV_Plex);
    if (nMax == 0 || cbElement == 0 || bytes > KV_MAX_ALLOC_SIZE)
        return nullptr;
    CKV_Plex* p = static_cast<CKV_Plex*>(KV_AllocatorAlloc(pAllocator, (size_t)bytes));
    if (!p)
        return nullptr;
    // The block goes to the front of the chain; head is unchanged when allocation fails.
    p->pNext = head;
    head = p;
    return p;
}

void CKV_Plex::FreeDataChain(IKV_Allocator* pAllocator)
{
    CKV_Plex* p = this;
    while (p) {
        // The link is read before the block holding it is freed. This object is the first block to
        // go, so the caller has to drop its pointer afterwards, as RemoveAll does.
        CKV_Plex* pNext = p->pNext;
        KV_AllocatorFree(pAllocator, p);
        p = pNext;
    }
}

// Chained maps

namespace {

typedef CKV_PtrMapTraits::CAssoc PtrAssoc;
typedef CKV_ByteStringMapTraits::CAssoc StringAssoc;

// What differs between the two entry kinds: the pointer map keeps a plain key and finds an
// entry's bucket from it; the string map owns a copy of its key and remembers its bucket.
bool KeysOwned(const PtrAssoc*)
{
    return false;
}
bool KeysOwned(const StringAssoc*)
{
    return true;
}

bool Matches(const PtrAssoc* pAssoc, void* key)
{
    return pAssoc->key == key;
}
bool Matches(const StringAssoc* pAssoc, const CKV_ByteStringC& key)
{
    return pAssoc->key.Equal(key);
}

void InitEntry(PtrAssoc* pAssoc)
{
    pAssoc->key = nullptr;
    pAssoc->value = nullptr;
}
void InitEntry(StringAssoc* pAssoc)
{
    // Memory from a new block or from the free list holds no live key object: FreeAssoc has
    // destroyed the previous one. The key is constructed in place, and ReleaseKey runs the
    // matching destructor.
    new (&pAssoc->key) CKV_ByteString();
    pAssoc->value = nullptr;
    pAssoc->nHashValue = 0;
}

// False when the key's copy could not be allocated: an entry under the wrong key is worse
// than none.
bool StoreKey(PtrAssoc* pAssoc, void* key)
{
    pAssoc->key = key;
    return true;
}
bool StoreKey(StringAssoc* pAssoc, const CKV_ByteStringC& key)
{
    pAssoc->key = key;
    // A copy whose length differs from the key's is taken as a failed one; operator[] then gives
    // the entry back.
    return pAssoc->key.GetLength() == key.GetLength();
}

void ReleaseKey(PtrAssoc*) {}
void ReleaseKey(StringAssoc* pAssoc)
{
    pAssoc->key.~CKV_ByteString();
}

void SetBucket(PtrAssoc*, KV_DWORD) {}
void SetBucket(StringAssoc* pAssoc, KV_DWORD nBucket)
{
    pAssoc->nHashValue = nBucket;
}

KV_DWORD BucketOf(const PtrAssoc* pAssoc, KV_DWORD nTableSize)
{
    return CKV_PtrMapTraits::Hash(pAssoc->key) % nTableSize;
}
KV_DWORD BucketOf(const StringAssoc* pAssoc, KV_DWORD)
{
    // nHashValue is a bucket number, not the full hash, so it holds only for the current table
    // size. Rebucket rewrites it whenever that size changes.
    return pAssoc->nHashValue;
}

// The bucket an entry moves to in a table of nTableSize buckets (remembered where kept).
KV_DWORD Rebucket(PtrAssoc* pAssoc, KV_DWORD nTableSize)
{
    return CKV_PtrMapTraits::Hash(pAssoc->key) % nTableSize;
}
KV_DWORD Rebucket(StringAssoc* pAssoc, KV_DWORD nTableSize)
{
    pAssoc->nHashValue = CKV_ByteStringMapTraits::Hash(CKV_ByteStringC(pAssoc->key)) % nTableSize;
    return pAssoc->nHashValue;
}

} // namespace

// Mixes the pointer's 16-bit pieces, lowest first. Key 0x10010 gives 16, then 16 * 1313 + 1 =
// 21009, then 27584817, then 1859126353 after wrapping; with 16 buckets that is bucket 1.
KV_DWORD CKV_PtrMapTraits::Hash(void* key)
{
    KV_DWORD dwKey = 0;
    uintptr_t ptr = (uintptr_t)key;
    for (int i = 0; i < 4; i++) {
        dwKey = dwKey * 1313 + (KV_DWORD)(ptr & 0xFFFF);
        ptr >>= 16;
    }
    return dwKey;
}

// Multiplies by 31, written as (h << 5) - h, and takes bytes unsigned, so byte 0x80 adds 128 here
// but subtracts 128 in KV_HashCode_String_GetA. The two are not interchangeable for such keys.
KV_DWORD CKV_ByteStringMapTraits::Hash(const CKV_ByteStringC& key)
{
    KV_DWORD nHash = 0;
    const KV_BYTE* buf = (const KV_BYTE*)key.GetPtr();
    KV_STRSIZE len = key.GetLength();
    for (KV_STRSIZE i = 0; i < len; i++)
        nHash = (nHash << 5) - nHash + buf[i];
    return nHash;
}

// Nothing is allocated yet: the first insertion through operator[] creates the table with the size
// recorded here.
template <class Traits>
CKV_ChainedMap<Traits>::CKV_ChainedMap(KV_INT32 nBlockSize, IKV_Allocator* pAllocator)
    : m_pAllocator(pAllocator), m_pHashTable(nullptr), m_nHashTableSize(kDefaultHashTableSize), m_nCount(0),
      m_pFreeList(nullptr), m_pBlocks(nullptr), m_nBlockSize(nBlockSize > 0 ? nBlockSize : kDefaultBlockSize),
      m_pFailedValue(nullptr)
{
}

template <class Traits> CKV_ChainedMap<Traits>::~CKV_ChainedMap()
{
    RemoveAll();
}

template <class Traits> void CKV_ChainedMap<Traits>::RemoveAll()
{
    if (m_pHashTable) {
        // Keys are destroyed while their blocks still exist. Walking the buckets reaches the
        // entries in use only; those on the free list have had their keys destroyed already.
        if (KeysOwned((CAssoc*)nullptr)) {
            for (KV_DWORD nHash = 0; nHash < m_nHashTableSize; nHash++) {
                for (CAssoc* pAssoc = m_pHashTable[nHash]; pAssoc; pAssoc = pAssoc->pNext)
                    ReleaseKey(pAssoc);
            }
        }
        KV_AllocatorFree(m_pAllocator, m_pHashTable);
        m_pHashTable = nullptr;
    }
    // m_nHashTableSize is kept, so a map filled again starts with the same number of buckets.
    m_nCount = 0;
    m_pFreeList = nullptr;
    if (m_pBlocks)
        m_pBlocks->FreeDataChain(m_pAllocator);
    m_pBlocks = nullptr;
}

// Replaces the bucket array by one of nHashSize buckets (allocated when asked or when there
// are entries) and moves every entry over: a table swapped under live entries would lose
// them from every lookup.
template <class Traits> bool CKV_ChainedMap<Traits>::InitHashTable(KV_DWORD nHashSize, bool bAllocNow)
{
    if (nHashSize == 0 || nHashSize > KV_MAX_ALLOC_SIZE / sizeof(CAssoc*))
        return false;
    CAssoc** pNewTable = nullptr;
    // With no entries and bAllocNow false only the new size is recorded and any old table is
    // freed. pNewTable may then be null in the loop below, but with every bucket empty it is not
    // dereferenced.
    if (bAllocNow || m_nCount) {
        pNewTable = static_cast<CAssoc**>(KV_AllocatorAlloc(m_pAllocator, nHashSize * sizeof(CAssoc*)));
        if (!pNewTable)
            return false;
        memset(pNewTable, 0, nHashSize * sizeof(CAssoc*));
    }
    if (m_pHashTable) {
        for (KV_DWORD b = 0; b < m_nHashTableSize; b++) {
            CAssoc* pAssoc = m_pHashTable[b];
            while (pAssoc) {
                // Relinking overwrites pNext, so it is saved first. Entries stay at their
                // addresses and only their links change, though the order within a bucket may.
                CAssoc* pNext = pAssoc->pNext;
                KV_DWORD nBucket = Rebucket(pAssoc, nHashSize);
                pAssoc->pNext = pNewTable[nBucket];
                pNewTable[nBucket] = pAssoc;
                pAssoc = pNext;
            }
        }
        KV_AllocatorFree(m_pAllocator, m_pHashTable);
    }
    m_pHashTable = pNewTable;
    m_nHashTableSize = nHashSize;
    return true;
}

// When the free list is empty a new block is threaded onto it so that its first entry is
// handed out first.
template <class Traits> typename CKV_ChainedMap<Traits>::CAssoc* CKV_ChainedMap<Traits>::NewAssoc()
{
    if (!m_pFreeList) {
        CKV_Plex* newBlock =
            CKV_Plex::Create(m_pAllocator, m_pBlocks, (KV_DWORD)m_nBlockSize, sizeof(CAssoc));
        if (!newBlock)
            return nullptr;
        // Threading runs from the last entry to the first: with 10 entries, number 9 is pushed
        // first and number 0 last, leaving 0 at the head.
        CAssoc* pAssoc = static_cast<CAssoc*>(newBlock->data()) + m_nBlockSize - 1;
        for (KV_INT32 i = m_nBlockSize - 1; i >= 0; i--, pAssoc--) {
            pAssoc->pNext = m_pFreeList;
            m_pFreeList = pAssoc;
        }
    }
    CAssoc* pAssoc = m_pFreeList;
    m_pFreeList = m_pFreeList->pNext;
    // Counted before the entry is in a bucket, so that FreeAssoc balances the count even when
    // storing the key fails.
    m_nCount++;
    InitEntry(pAssoc);
    return pAssoc;
}

// The entry must already be out of its bucket, or never have been linked. Freeing the last one
// runs RemoveAll, which releases the table and the block holding pAssoc, so callers must touch
// neither afterwards.
template <class Traits> void CKV_ChainedMap<Traits>::FreeAssoc(CAssoc* pAssoc)
{
    ReleaseKey(pAssoc);
    pAssoc->pNext = m_pFreeList;
    m_pFreeList = pAssoc;
    m_nCount--;
    if (m_nCount == 0)
        RemoveAll();
}

template <class Traits>
typename CKV_ChainedMap<Traits>::CAssoc* CKV_ChainedMap<Traits>::GetAssocAt(KeyArg key, KV_DWORD& nHash) const
{
    // Set even when there is no table, because operator[] goes on to use it after creating one of
    // this same size.
    nHash = Traits::Hash(key) % m_nHashTableSize;
    if (!m_pHashTable)
        return nullptr;
    for (CAssoc* pAssoc = m_pHashTable[nHash]; pAssoc; pAssoc = pAssoc->pNext) {
        if (Matches(pAssoc, key))
            return pAssoc;
    }
    return nullptr;
}

template <class Traits> bool CKV_ChainedMap<Traits>::Lookup(KeyArg key, void*& rValue) const
{
    KV_DWORD nHash;
    CAssoc* pAssoc = GetAssocAt(key, nHash);
    if (!pAssoc)
        return false;
    rValue = pAssoc->value;
    return true;
}

template <class Traits> void*& CKV_ChainedMap<Traits>::operator[](KeyArg key)
{
    KV_DWORD nHash;
    CAssoc* pAssoc = GetAssocAt(key, nHash);
    if (pAssoc)
        return pAssoc->value;
    // On failure the caller gets a reference to this member. It is reset each time so that a value
    // written through an earlier failed reference does not show up again.
    m_pFailedValue = nullptr;
    if (!m_pHashTable && !InitHashTable(m_nHashTableSize, true))
        return m_pFailedValue;
    pAssoc = NewAssoc();
    if (!pAssoc)
        return m_pFailedValue;
    // The entry is not in a bucket yet, so FreeAssoc destroys its key just once. If it was the
    // only entry, the new table goes too, hence the immediate return.
    if (!StoreKey(pAssoc, key)) {
        FreeAssoc(pAssoc);
        return m_pFailedValue;
    }
    SetBucket(pAssoc, nHash);
    pAssoc->pNext = m_pHashTable[nHash];
    m_pHashTable[nHash] = pAssoc;
    return pAssoc->value;
}

template <class Traits> bool CKV_ChainedMap<Traits>::SetAt(KeyArg key, void* newValue)
{
    void*& slot = (*this)[key];
    slot = newValue;
    // Comparing addresses, not values, detects a failed insertion even when newValue is null.
    return &slot != &m_pFailedValue;
}

template <class Traits> bool CKV_ChainedMap<Traits>::RemoveKey(KeyArg key)
{
    if (!m_pHashTable)
        return false;
    // ppAssocPrev addresses the link leading to pAssoc, either the bucket head or the previous
    // entry's pNext, so unlinking the first entry needs no special case.
    CAssoc** ppAssocPrev = &m_pHashTable[Traits::Hash(key) % m_nHashTableSize];
    for (CAssoc* pAssoc = *ppAssocPrev; pAssoc; pAssoc = pAssoc->pNext) {
        if (Matches(pAssoc, key)) {
            *ppAssocPrev = pAssoc->pNext;
            // The loop must end here: pAssoc->pNext now belongs to the free list, or its block has
            // been freed.
            FreeAssoc(pAssoc);
            return true;
        }
        ppAssocPrev = &pAssoc->pNext;
    }
    return false;
}

// A start position denotes the place before the first entry: the head of the first
// non-empty bucket. From an entry the walk goes down its bucket, then to the head of the
// next non-empty bucket.
template <class Traits>
const typename CKV_ChainedMap<Traits>::CAssoc*
CKV_ChainedMap<Traits>::StepAssoc(KV_POSITION& rNextPosition) const
{
    const CAssoc* pAssocRet = nullptr;
    if (rNextPosition && m_pHashTable) {
        // -1 is the start position; other non-null positions are the address of the entry to
        // return next.
        if (rNextPosition != (KV_POSITION)-1) {
            pAssocRet = static_cast<const CAssoc*>(rNextPosition);
        } else {
            for (KV_DWORD nBucket = 0; nBucket < m_nHashTableSize && !pAssocRet; nBucket++)
                pAssocRet = m_pHashTable[nBucket];
        }
    }
    if (!pAssocRet) {
        rNextPosition = nullptr;
        return nullptr;
    }
    // The following entry is found before returning, so the caller may remove the returned entry
    // and go on. The entry that rNextPosition names has to stay until the next step.
    const CAssoc* pAssocNext = pAssocRet->pNext;
    // From the last entry of bucket 3 in a table of 16, buckets 4 to 15 are searched; if all are
    // empty the position becomes null.
    for (KV_DWORD nBucket = BucketOf(pAssocRet, m_nHashTableSize) + 1;
         !pAssocNext && nBucket < m_nHashTableSize; nBucket++)
        pAssocNext = m_pHashTable[nBucket];
    rNextPosition = (KV_POSITION)pAssocNext;
    return pAssocRet;
}

// The member definitions live in this source file, so each key type has to be instantiated here.
// Another one would also need its own overloads of the entry helpers above.
template class CKV_ChainedMap<CKV_PtrMapTraits>;
template class CKV_ChainedMap<CKV_ByteStringMapTraits>;

// CKV_MapPtrToPtr

void* CKV_MapPtrToPtr::GetValueAt(void* key) const
{
    // Null means either a missing key or a stored null; Lookup tells the two apart.
    KV_DWORD nHash;
    CAssoc* pAssoc = GetAssocAt(key, nHash);
    return pAssoc ? pAssoc->value : nullptr;
}

void CKV_MapPtrToPtr::GetNextAssoc(KV_POSITION& rNextPosition, void*& rKey, void*& rValue) const
{
    const CAssoc* pAssoc = StepAssoc(rNextPosition);
    // When the walk has ended, rKey and rValue keep what they held.
    if (!pAssoc)
        return;
    rKey = pAssoc->key;
    rValue = pAssoc->value;
}

// CKV_MapByteStringToPtr

void CKV_MapByteStringToPtr::GetNextAssoc(KV_POSITION& rNextPosition, CKV_ByteString& rKey,
                                          void*& rValue) const
{
    const CAssoc* pAssoc = StepAssoc(rNextPosition);
    if (!pAssoc)
        return;
    rKey = pAssoc->key;
    rValue = pAssoc->value;
}

void* CKV_MapByteStringToPtr::GetNextValue(KV_POSITION& rNextPosition) const
{
    const CAssoc* pAssoc = StepAssoc(rNextPosition);
    return pAssoc ? pAssoc->value : nullptr;
}

// Compact string map

KV_DWORD _CompactString_GetHashCode(const KV_BYTE* pStr, KV_STRSIZE len)
{
    if (!pStr || len <= 0)
        return 0;
    KV_DWORD a = KV_HashCode_String_GetA((const char*)pStr, len, 0);
    KV_DWORD b = 0;
    // The multiplier itself changes after each byte, so b depends on the position of a byte
    // differently from a, and the two halves of the code seldom collide together.
    KV_DWORD m = 63689;
    for (KV_STRSIZE i = 0; i < len; i++) {
        b = b * m + (KV_DWORD)(KV_INT32)(KV_INT8)pStr[i];
        m *= 378551;
    }
    // The low 16 bits come from a and the next 15 from b. "a" gives 97 in both, hence code 97;
    // "ab" gives a = 0x0C21 and b with the upper half 0x80E7, hence 0x00E70C21 once bit 31 is
    // cleared.
    return (b & 0x7FFF0000) | (a & 0xFFFF);
}

namespace {

const KV_INT32 kIndexFrom = 32;
const KV_INT32 kSlotEmpty = -1;
// A slot whose entry was removed. Unlike an empty slot it does not end a search, so entries placed
// beyond it stay reachable. Both markers are negative, which lets FindEntry rule them out with one
// test.
const KV_INT32 kSlotVacated = -2;
const size_t kIndexLargePages = (size_t)4 << 20;

} // namespace

CKV_CMapByteStringToPtr::CKV_CMapByteStringToPtr(IKV_Allocator* pAllocator)
    : m_Buffer(sizeof(CompactEntry), 16, 4, pAllocator), m_nLive(0), m_nRemoved(0), m_FreeHint(0),
      m_pIndex(nullptr), m_IndexSize(0), m_IndexShift(32), m_IndexUsed(0), m_IndexRetryAt(0),
      m_bUncheckedAdds(false)
{
}

CKV_CMapByteStringToPtr::~CKV_CMapByteStringToPtr()
{
    RemoveAll();
}

void CKV_CMapByteStringToPtr::RemoveAll()
{
    IKV_Allocator* pAllocator = m_Buffer.GetAllocator();
    // The long key copies are freed first: the array holds them only as pointers inside raw
    // entries, and they would be lost with it.
    m_Buffer.Iterate(
        [](void* param, void* p) {
            CompactRelease(static_cast<CompactEntry*>(p), static_cast<IKV_Allocator*>(param));
            return true;
        },
        pAllocator);
    m_Buffer.RemoveAll();
    DropIndex();
    m_nLive = m_nRemoved = m_FreeHint = 0;
    m_IndexRetryAt = 0;
    // An empty map has no duplicate keys, so FindEntry may stop at the first match again.
    m_bUncheckedAdds = false;
}

void CKV_CMapByteStringToPtr::DropIndex()
{
    if (m_pIndex)
        KV_AllocatorFree(m_Buffer.GetAllocator(), m_pIndex);
    m_pIndex = nullptr;
    m_IndexSize = 0;
    m_IndexShift = 32;
    m_IndexUsed = 0;
}

bool CKV_CMapByteStringToPtr::BuildIndex(KV_DWORD slots)
{
    IKV_Allocator* pAllocator = m_Buffer.GetAllocator();
    // The index is optional: its failure is not reported as exhaustion.
    void* p = pAllocator ? pAllocator->Alloc(pAllocator, (size_t)slots * sizeof(IndexSlotEntry))
                         : KVMEM_DefaultAlloc2(slots, sizeof(IndexSlotEntry), KVMEM_NONLEAVE);
    if (!p)
        return false;
    // Lookups land anywhere in a big index: large pages spare them most address-translation misses.
    if ((size_t)slots * sizeof(IndexSlotEntry) >= kIndexLargePages)
        KV_AdviseLargePages(p, (size_t)slots * sizeof(IndexSlotEntry));
    // The old index goes only once the new memory is in hand. DropIndex also zeroes m_IndexUsed,
    // which the insertions below count up afresh.
    DropIndex();
    m_pIndex = static_cast<IndexSlotEntry*>(p);
    for (KV_DWORD i = 0; i < slots; i++)
        m_pIndex[i].entry = kSlotEmpty;
    m_IndexSize = slots;
    m_IndexShift = 32;
    // Leaves 32 minus the base-2 logarithm of slots: 26 for 64 slots. slots must be a power of two
    // here and for the probe masks.
    for (KV_DWORD n = slots; n > 1; n >>= 1)
        m_IndexShift--;
    struct Walk
    {
        CKV_CMapByteStringToPtr* pMap;
        KV_INT32 index;
    } walk = {this, 0};
    m_Buffer.Iterate(
        [](void* param, void* p) {
            Walk* w = static_cast<Walk*>(param);
            CompactEntry* e = static_cast<CompactEntry*>(p);
            if (CompactIsLive(e))
                w->pMap->IndexInsert(w->index, e->hash, e);
            // Removed entries are counted as well, because a slot stores the entry's position in
            // m_Buffer. It stores the address too, which relies on elements staying in place while
            // the array grows.
            w->index++;
            return true;
        },
        &walk);
    return true;
}

// Makes room in the index for one more entry, building or widening it when due.
void CKV_CMapByteStringToPtr::PrepareIndex(KV_INT32 entriesAfter)
{
    // Slots in use (vacated ones included) stay below 70%; a new index starts at most half full.
    if (m_pIndex ? (KV_UINT64)(m_IndexUsed + 1) * 10 <= (KV_UINT64)m_IndexSize * 7
                 : (entriesAfter < kIndexFrom || entriesAfter < m_IndexRetryAt))
        return;
    // Sized from the live entries, so a rebuild also sheds vacated slots and need not end up
    // larger. In 64 slots a 45th used one is too many (450 > 448); with 44 live entries wanted is
    // then 90, which gives 128 slots.
    KV_UINT64 wanted = (KV_UINT64)(m_nLive + 1) * 2;
    KV_DWORD slots = 64;
    while (slots < wanted && (KV_UINT64)slots * 2 * sizeof(IndexSlotEntry) <= KV_MAX_ALLOC_SIZE)
        slots <<= 1;
    if (!BuildIndex(slots)) {
        // Searching entry by entry stays correct; try again when the map has doubled.
        DropIndex();
        // Consulted only while there is no index; a failure at 32 entries puts off the next
        // attempt until 64.
        m_IndexRetryAt = entriesAfter * 2;
    }
}

void CKV_CMapByteStringToPtr::IndexInsert(KV_INT32 entry, KV_DWORD code, void* pEntry)
{
    // Linear probing: from the slot for the code, step by step and round the end, to the first
    // empty or vacated slot. PrepareIndex has to have left one, since the loop has no other end.
    // Equal keys are not looked for.
    KV_DWORD mask = m_IndexSize - 1;
    for (KV_DWORD slot = IndexSlot(code);; slot = (slot + 1) & mask) {
        IndexSlotEntry& s = m_pIndex[slot];
        if (s.entry == kSlotEmpty || s.entry == kSlotVacated) {
            // A vacated slot is already included in m_IndexUsed, so reusing it adds nothing.
            if (s.entry == kSlotEmpty)
                m_IndexUsed++;
            s.entry = entry;
            s.code = code;
            s.pEntry = pEntry;
            return;
        }
    }
}

void CKV_CMapByteStringToPtr::IndexErase(KV_INT32 entry, KV_DWORD code)
{
    KV_DWORD mask = m_IndexSize - 1;
    // code must be the one the entry was inserted under, or the probe starts elsewhere. Matching
    // the entry number instead of the key removes the right one among duplicates.
    for (KV_DWORD slot = IndexSlot(code); m_pIndex[slot].entry != kSlotEmpty; slot = (slot + 1) & mask) {
        if (m_pIndex[slot].entry == entry) {
            // Marking it empty would cut the probe run and hide entries further along. m_IndexUsed
            // stays as it is, because the slot still lengthens searches.
            m_pIndex[slot].entry = kSlotVacated;
            return;
        }
    }
}

KV_POSITION CKV_CMapByteStringToPtr::GetStartPosition() const
{
    KV_INT32 size = m_Buffer.GetSize();
    for (KV_INT32 i = 0; i < size; i++) {
        // Entry 0 becomes position 1, as a position of 0 would read as null.
        if (CompactIsLive(static_cast<const CompactEntry*>(m_Buffer.GetAt(i))))
            return (KV_POSITION)(uintptr_t)(i + 1);
    }
    return nullptr;
}

namespace {

// Position of the live entry after index, or null.
KV_POSITION NextLive(const CKV_BaseSegmentedArray& buffer, KV_INT32 index)
{
    KV_INT32 size = buffer.GetSize();
    for (KV_INT32 i = index + 1; i < size; i++) {
        if (CompactIsLive(static_cast<const CompactEntry*>(buffer.GetAt(i))))
            return (KV_POSITION)(uintptr_t)(i + 1);
    }
    return nullptr;
}

} // namespace

void CKV_CMapByteStringToPtr::GetNextAssoc(KV_POSITION& rNextPosition, CKV_ByteString& rKey,
                                           void*& rValue) const
{
    if (!rNextPosition)
        return;
    KV_INT32 index = (KV_INT32)(uintptr_t)rNextPosition - 1;
    const CompactEntry* e = static_cast<const CompactEntry*>(m_Buffer.GetAt(index));
    // A position outside the array ends the walk and leaves rKey and rValue alone.
    if (!e) {
        rNextPosition = nullptr;
        return;
    }
    rKey = CKV_ByteStringC(CompactKeyBytes(e), CompactKeyLength(e));
    rValue = e->value;
    rNextPosition = NextLive(m_Buffer, index);
}

void* CKV_CMapByteStringToPtr::GetNextValue(KV_POSITION& rNextPosition) const
{
    if (!rNextPosition)
        return nullptr;
    KV_INT32 index = (KV_INT32)(uintptr_t)rNextPosition - 1;
    const CompactEntry* e = static_cast<const CompactEntry*>(m_Buffer.GetAt(index));
    if (!e) {
        rNextPosition = nullptr;
        return nullptr;
    }
    rNextPosition = NextLive(m_Buffer, index);
    return e->value;
}

// The first live entry holding the key, with its index, or null. Keys are compared by
// their bytes as well as by their code: different keys that share a 31-bit code are
// different keys, not one key whose value the other overwrites.
void* CKV_CMapByteStringToPtr::FindEntry(const CKV_ByteStringC& key, KV_DWORD code, KV_INT32& index) const
{
    CompactKey wanted(key, code);
    if (m_pIndex) {
        // Equal keys added by AddValue share a probe run: the lowest entry wins. Without
        // such additions a key is held once, and the first match is the one.
        void* found = nullptr;
        KV_INT32 foundIndex = -1;
        KV_DWORD mask = m_IndexSize - 1;
        for (KV_DWORD slot = IndexSlot(code); m_pIndex[slot].entry != kSlotEmpty; slot = (slot + 1) & mask) {
            const IndexSlotEntry& s = m_pIndex[slot];
            // The code kept in the slot is compared first, so that most misses never touch the
            // entry. Once a match is known, higher entry numbers cannot win and are skipped too.
            if (s.code != code || s.entry < 0 || (found && s.entry > foundIndex))
                continue;
            if (wanted.Matches(static_cast<const CompactEntry*>(s.pEntry))) {
                found = s.pEntry;
                foundIndex = s.entry;
                // With duplicates the run has to be read to its empty slot: a later entry may have
                // taken a vacated slot ahead of an earlier one, so slot order is not entry order.
                if (!m_bUncheckedAdds)
                    break;
            }
        }
        index = foundIndex;
        return found;
    }
    KV_INT32 size = m_Buffer.GetSize();
    for (KV_INT32 i = 0; i < size; i++) {
        CompactEntry* e = static_cast<CompactEntry*>(m_Buffer.GetAt(i));
        // Going upwards makes the lowest of equal entries win, the same answer the index gives.
        if (e->hash == code && wanted.Matches(e)) {
            index = i;
            return e;
        }
    }
    index = -1;
    return nullptr;
}

// The first removed entry, or -1.
KV_INT32 CKV_CMapByteStringToPtr::FindRemovedEntry()
{
    if (m_nRemoved == 0)
        return -1;
    KV_INT32 size = m_Buffer.GetSize();
    // No removed entry lies below m_FreeHint: RemoveKey lowers it to the entry it removes, and
    // SetAt moves it just past the first removed entry when it fills that one.
    for (KV_INT32 i = m_FreeHint; i < size; i++) {
        if (!CompactIsLive(static_cast<const CompactEntry*>(m_Buffer.GetAt(i)))) {
            m_FreeHint = i;
            return i;
        }
    }
    return -1;
}

bool CKV_CMapByteStringToPtr::Lookup(const CKV_ByteStringC& key, void*& rValue) const
{
    KV_DWORD code = _CompactString_GetHashCode((const KV_BYTE*)key.GetPtr(), key.GetLength());
    KV_INT32 index;
    const CompactEntry* e = static_cast<const CompactEntry*>(FindEntry(key, code, index));
    if (!e)
        return false;
    rValue = e->value;
    return true;
}

bool CKV_CMapByteStringToPtr::SetAt(const CKV_ByteStringC& key, void* value)
{
    if (key.GetLength() > 0xFFFF)
        return false;
    KV_DWORD code = _CompactString_GetHashCode((const KV_BYTE*)key.GetPtr(), key.GetLength());
    KV_INT32 index;
    CompactEntry* found = static_cast<CompactEntry*>(FindEntry(key, code, index));
    if (found) {
        found->value = value;
        return true;
    }
    // A new key fills the first removed entry before the array grows, so iteration order is not
    // always insertion order.
    index = FindRemovedEntry();
    if (index < 0)
        return AppendEntry(key, code, value);
    // Before the entry is live again, so that a rebuilt index does not hold it yet.
    PrepareIndex(m_Buffer.GetSize());
    CompactEntry* e = static_cast<CompactEntry*>(m_Buffer.GetAt(index));
    // On failure the entry is untouched and still marked removed, so no counter or index slot has
    // to be undone.
    if (!_CompactStringStore(e, key, code, m_Buffer.GetAllocator()))
        return false;
    e->value = value;
    m_nRemoved--;
    m_FreeHint = index + 1;
    m_nLive++;
    if (m_pIndex)
        IndexInsert(index, code, e);
    return true;
}

bool CKV_CMapByteStringToPtr::AddValue(const CKV_ByteStringC& key, void* value)
{
    if (key.GetLength() > 0xFFFF)
        return false;
    KV_DWORD code = _CompactString_GetHashCode((const KV_BYTE*)key.GetPtr(), key.GetLength());
    // The key is not searched for, so it may end up in several entries. Lookup and SetAt then
    // reach the lowest-numbered one, and removing that uncovers the next.
    if (!AppendEntry(key, code, value))
        return false;
    m_bUncheckedAdds = true;
    return true;
}

bool CKV_CMapByteStringToPtr::AppendEntry(const CKV_ByteStringC& key, KV_DWORD code, void* value)
{
    if (m_Buffer.GetSize() == 0x7FFFFFFF)
        return false;
    // Built on the stack so that a failed key copy leaves the array as it was. The memcpy below
    // hands ownership of pLongKey to the array's entry.
    CompactEntry entry;
    if (!_CompactStringStore(&entry, key, code, m_Buffer.GetAllocator()))
        return false;
    entry.value = value;
    // Before the entry exists, so that a rebuilt index does not hold it yet.
    PrepareIndex(m_Buffer.GetSize() + 1);
    void* p = m_Buffer.Add();
    if (!p) {
        // Nothing else refers to the long key's copy when the array cannot grow, so it is freed
        // here.
        CompactRelease(&entry, m_Buffer.GetAllocator());
        return false;
    }
    memcpy(p, &entry, sizeof(entry));
    m_nLive++;
    if (m_pIndex)
        IndexInsert(m_Buffer.GetSize() - 1, code, p);
    return true;
}

bool CKV_CMapByteStringToPtr::RemoveKey(const CKV_ByteStringC& key)
{
    KV_DWORD code = _CompactString_GetHashCode((const KV_BYTE*)key.GetPtr(), key.GetLength());
    KV_INT32 index;
    CompactEntry* e = static_cast<CompactEntry*>(FindEntry(key, code, index));
    if (!e)
        return false;
    if (m_pIndex)
        IndexErase(index, code);
    CompactRelease(e, m_Buffer.GetAllocator());
    // Both marks are needed: the code hides the entry from the linear search, and compactLen from
    // iteration, index rebuilds and inline matching. The entry keeps its place in the array until
    // SetAt reuses it.
    e->hash = kCompactRemovedHash;
    e->compactLen = kCompactRemoved;
    m_nLive--;
    m_nRemoved++;
    if (index < m_FreeHint)
        m_FreeHint = index;
    return true;
}

KV_INT32 CKV_CMapByteStringToPtr::GetCount() const
{
    return m_nLive;
}

// CKV_CMapDWordToDWord

namespace {

// The pairs lie back to back in a byte buffer, sorted by unsigned key with each key once; SetAt
// keeps that order, and the binary search depends on it.
struct DWordPair
{
    KV_DWORD key;
    KV_DWORD value;
};

DWordPair PairAt(const KV_BYTE* buf, KV_INT32 i)
{
    DWordPair pair;
    // Copied out byte by byte, so the buffer needs no particular alignment.
    memcpy(&pair, buf + (size_t)i * sizeof(DWordPair), sizeof(pair));
    return pair;
}

// Index of the first pair whose key is not below key (unsigned order).
KV_INT32 LowerBound(const KV_BYTE* buf, KV_INT32 count, KV_DWORD key)
{
    // The answer always lies in low..high. For keys 10, 20, 30 and key 20: mid 1 sets high to 1,
    // mid 0 sets low to 1, and 1 is returned. Key 40 returns 3, the count, so callers check the
    // range before reading.
    KV_INT32 low = 0, high = count;
    while (low < high) {
        KV_INT32 mid = low + (high - low) / 2;
        if (PairAt(buf, mid).key < key)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

} // namespace

bool CKV_CMapDWordToDWord::Lookup(KV_DWORD key, KV_DWORD& value) const
{
    KV_INT32 count = GetCount();
    if (!count)
        return false;
    KV_INT32 i = LowerBound(m_Buffer.GetBuffer(), count, key);
    if (i >= count)
        return false;
    DWordPair pair = PairAt(m_Buffer.GetBuffer(), i);
    if (pair.key != key)
        return false;
    value = pair.value;
    return true;
}

bool CKV_CMapDWordToDWord::SetAt(KV_DWORD key, KV_DWORD value)
{
    DWordPair pair = {key, value};
    KV_INT32 count = GetCount();
    // Keys arriving in ascending order are appended without a search. Past this test the last key
    // is not below key, so LowerBound returns an index inside the array and the read after it
    // needs no check.
    if (count == 0 || PairAt(m_Buffer.GetBuffer(), count - 1).key < key)
        return m_Buffer.AppendBlock(&pair, sizeof(pair));
    KV_INT32 i = LowerBound(m_Buffer.GetBuffer(), count, key);
    if (PairAt(m_Buffer.GetBuffer(), i).key == key) {
        // Overwrites only the value, which follows the 4-byte key.
        memcpy(m_Buffer.GetBuffer() + (size_t)i * sizeof(DWordPair) + sizeof(KV_DWORD), &value,
               sizeof(value));
        return true;
    }
    // The offset is in bytes: index 2 is byte 16. Later pairs move up, so an insertion during a
    // walk at or below the current pair makes the walk return that pair twice.
    return m_Buffer.InsertBlock(i * (KV_STRSIZE)sizeof(DWordPair), &pair, sizeof(pair));
}

bool CKV_CMapDWordToDWord::EstimateSize(KV_DWORD size, KV_DWORD grow_by)
{
    // Checked before multiplying, so that neither byte count can exceed KV_MAX_ALLOC_SIZE.
    if (size > KV_MAX_ALLOC_SIZE / sizeof(DWordPair) || grow_by > KV_MAX_ALLOC_SIZE / sizeof(DWordPair))
        return false;
    return m_Buffer.EstimateSize((KV_STRSIZE)(size * sizeof(DWordPair)),
                                 (KV_STRSIZE)(grow_by * sizeof(DWordPair)));
}

KV_POSITION CKV_CMapDWordToDWord::GetStartPosition() const
{
    return GetCount() == 0 ? nullptr : (KV_POSITION)1;
}

void CKV_CMapDWordToDWord::GetNextAssoc(KV_POSITION& pos, KV_DWORD& key, KV_DWORD& value) const
{
    if (!pos)
        return;
    KV_INT32 index = (KV_INT32)(uintptr_t)pos - 1;
    KV_INT32 count = GetCount();
    // The position is checked against the present count, as the map may have changed since it was
    // handed out.
    if (index < 0 || index >= count) {
        pos = nullptr;
        return;
    }
    DWordPair pair = PairAt(m_Buffer.GetBuffer(), index);
    key = pair.key;
    value = pair.value;
    // With two pairs, index 0 leads to position 2 and index 1 to null.
    pos = index + 1 >= count ? nullptr : (KV_POSITION)(uintptr_t)(index + 2);
}
