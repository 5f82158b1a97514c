#pragma once
// Maps: two chained hash maps whose entries come in blocks (CKV_Plex) and are recycled
// through a free list, a compact string map in a segmented array, and a sorted 32-bit map.
#include "kv_basic.h"
#include "kv_basic_array.h"
#include "kv_basic_bstring.h"
#include "kv_basic_buffer.h"
#include "kv_basic_memmgr.h"

// An iteration position; null is the end.
typedef void* KV_POSITION;

// A block of count x unit bytes behind a {next} header; blocks form a chain owned by a map.
struct CKV_Plex
{
    CKV_Plex* pNext;

    void* data() { return this + 1; }

    // A new block pushed at the head of the chain, or null (the chain is then unchanged).
    static CKV_Plex* Create(IKV_Allocator* pAllocator, CKV_Plex*& head, KV_DWORD nMax, KV_DWORD cbElement);
    // Frees this block and every block after it.
    void FreeDataChain(IKV_Allocator* pAllocator);
};

// What the two chained maps share: a bucket array of entry chains (allocated on first
// use), entries handed out from CKV_Plex blocks and recycled through a free list. Traits
// give the key, the entry and how keys hash, match, are stored and released.
template <class Traits> class CKV_ChainedMap
{
public:
    typedef typename Traits::KeyArg KeyArg;

    // nBlockSize entries are allocated at a time (values below 1 mean 10).
    explicit CKV_ChainedMap(KV_INT32 nBlockSize, IKV_Allocator* pAllocator);
    ~CKV_ChainedMap();
    CKV_ChainedMap(const CKV_ChainedMap&) = delete;
    CKV_ChainedMap& operator=(const CKV_ChainedMap&) = delete;

    KV_INT32 GetCount() const { return m_nCount; }
    bool IsEmpty() const { return m_nCount == 0; }

    bool Lookup(KeyArg key, void*& rValue) const;
    // The entry's value, inserted as null when the key is new. When no entry can be
    // allocated the reference is to a scratch slot outside the map; SetAt reports it.
    void*& operator[](KeyArg key);
    bool SetAt(KeyArg key, void* newValue);
    bool RemoveKey(KeyArg key);
    void RemoveAll();

    KV_POSITION GetStartPosition() const { return m_nCount == 0 ? nullptr : (KV_POSITION)-1; }

    KV_DWORD GetHashTableSize() const { return m_nHashTableSize; }
    // Entries already in the map are moved into the new table. A size of 0 is refused.
    bool InitHashTable(KV_DWORD hashSize, bool bAllocNow = true);

protected:
    typedef typename Traits::CAssoc CAssoc;

    CAssoc* NewAssoc();
    void FreeAssoc(CAssoc* pAssoc);
    CAssoc* GetAssocAt(KeyArg key, KV_DWORD& hash) const;
    // The entry at a position (null at the end); the position moves to the next entry.
    const CAssoc* StepAssoc(KV_POSITION& rNextPosition) const;

    IKV_Allocator* m_pAllocator;
    CAssoc** m_pHashTable;
    KV_DWORD m_nHashTableSize;
    KV_INT32 m_nCount;
    CAssoc* m_pFreeList;
    CKV_Plex* m_pBlocks;
    KV_INT32 m_nBlockSize;
    void* m_pFailedValue;
};

// Entries of CKV_MapPtrToPtr: {next in bucket, key, value}.
struct CKV_PtrMapTraits
{
    typedef void* KeyArg;
    struct CAssoc
    {
        CAssoc* pNext;
        void* key;
        void* value;
    };
    static KV_DWORD Hash(void* key);
};

// Entries of CKV_MapByteStringToPtr: {next in bucket, bucket index, key copy, value}.
struct CKV_ByteStringMapTraits
{
    typedef const CKV_ByteStringC& KeyArg;
    struct CAssoc
    {
        CAssoc* pNext;
        KV_DWORD nHashValue;
        CKV_ByteString key;
        void* value;
    };
    static KV_DWORD Hash(const CKV_ByteStringC& key);
};

extern template class CKV_ChainedMap<CKV_PtrMapTraits>;
extern template class CKV_ChainedMap<CKV_ByteStringMapTraits>;

// Pointer keys to pointer values.
class CKV_MapPtrToPtr : public CKV_ChainedMap<CKV_PtrMapTraits>
{
public:
    explicit CKV_MapPtrToPtr(KV_INT32 nBlockSize = 10, IKV_Allocator* pAllocator = nullptr)
        : CKV_ChainedMap(nBlockSize, pAllocator)
    {
    }

    void* GetValueAt(void* key) const;
    void GetNextAssoc(KV_POSITION& rNextPosition, void*& rKey, void*& rValue) const;

protected:
    KV_DWORD HashKey(void* key) const { return CKV_PtrMapTraits::Hash(key); }
};

// Byte-string keys (copied into the map) to pointer values.
class CKV_MapByteStringToPtr : public CKV_ChainedMap<CKV_ByteStringMapTraits>
{
public:
    explicit CKV_MapByteStringToPtr(KV_INT32 nBlockSize = 10, IKV_Allocator* pAllocator = nullptr)
        : CKV_ChainedMap(nBlockSize, pAllocator)
    {
    }

    void GetNextAssoc(KV_POSITION& rNextPosition, CKV_ByteString& rKey, void*& rValue) const;
    void* GetNextValue(KV_POSITION& rNextPosition) const;

    KV_DWORD HashKey(const CKV_ByteStringC& key) const { return CKV_ByteStringMapTraits::Hash(key); }
};

// The 31-bit hash code of the compact string map; 0 for a null pointer or no bytes.
KV_DWORD _CompactString_GetHashCode(const KV_BYTE* pStr, KV_STRSIZE len);

// A compact string map: fixed 32-byte entries in a segmented array, keys of up to 11
// bytes inline, longer keys in a copy of their own. Entries keep their order; removed
// entries keep their place and are reused by later insertions. Small maps are searched
// entry by entry; from 32 entries on, an index of hash slots finds keys directly (an index
// that cannot be allocated only costs speed).
class CKV_CMapByteStringToPtr
{
public:
    explicit CKV_CMapByteStringToPtr(IKV_Allocator* pAllocator = nullptr);
    ~CKV_CMapByteStringToPtr();
    CKV_CMapByteStringToPtr(const CKV_CMapByteStringToPtr&) = delete;
    CKV_CMapByteStringToPtr& operator=(const CKV_CMapByteStringToPtr&) = delete;

    void RemoveAll();
    KV_POSITION GetStartPosition() const;
    void GetNextAssoc(KV_POSITION& rNextPosition, CKV_ByteString& rKey, void*& rValue) const;
    void* GetNextValue(KV_POSITION& rNextPosition) const;
    bool Lookup(const CKV_ByteStringC& key, void*& rValue) const;
    // Replaces the value of an existing key, else reuses a removed entry, else appends.
    bool SetAt(const CKV_ByteStringC& key, void* value);
    bool RemoveKey(const CKV_ByteStringC& key);
    KV_INT32 GetCount() const;
    // Appends without looking for the key; Lookup finds the first of equal keys.
    bool AddValue(const CKV_ByteStringC& key, void* value);

    // Number of entries, live or removed (for inspection).
    KV_INT32 GetEntryCount() const { return m_Buffer.GetSize(); }

    // Hash slots of the index, 0 while the map is searched entry by entry (for inspection).
    KV_DWORD GetIndexSlots() const { return m_IndexSize; }

private:
    void* FindEntry(const CKV_ByteStringC& key, KV_DWORD code, KV_INT32& index) const;
    bool AppendEntry(const CKV_ByteStringC& key, KV_DWORD code, void* value);
    KV_INT32 FindRemovedEntry();
    void PrepareIndex(KV_INT32 entriesAfter);
    bool BuildIndex(KV_DWORD slots);
    void DropIndex();
    void IndexInsert(KV_INT32 entry, KV_DWORD code, void* pEntry);
    void IndexErase(KV_INT32 entry, KV_DWORD code);
    KV_DWORD IndexSlot(KV_DWORD code) const { return (code * 2654435769u) >> m_IndexShift; }

    CKV_BaseSegmentedArray m_Buffer;
    KV_INT32 m_nLive;
    KV_INT32 m_nRemoved;
    // No removed entry lies below this index.
    KV_INT32 m_FreeHint;
    // Open-addressing slots {entry index (-1 empty, -2 vacated), its code, the entry itself
    // (entries never move)}; null without index.
    struct IndexSlotEntry
    {
        KV_INT32 entry;
        KV_DWORD code;
        void* pEntry;
    };
    IndexSlotEntry* m_pIndex;
    KV_DWORD m_IndexSize;
    KV_DWORD m_IndexShift;
    KV_DWORD m_IndexUsed;
    // After a failed index allocation, the entry count at which to try again.
    KV_INT32 m_IndexRetryAt;
    // Set once AddValue may have added a key twice; until then a search ends at its match.
    bool m_bUncheckedAdds;
};

// 32-bit keys to 32-bit values in one buffer of pairs kept sorted by key (unsigned).
class CKV_CMapDWordToDWord
{
public:
    explicit CKV_CMapDWordToDWord(IKV_Allocator* pAllocator = nullptr) : m_Buffer(pAllocator) {}

    bool Lookup(KV_DWORD key, KV_DWORD& value) const;
    bool SetAt(KV_DWORD key, KV_DWORD value);
    bool EstimateSize(KV_DWORD size, KV_DWORD grow_by);
    KV_POSITION GetStartPosition() const;
    // Pairs in key order.
    void GetNextAssoc(KV_POSITION& pos, KV_DWORD& key, KV_DWORD& value) const;
    KV_INT32 GetCount() const { return m_Buffer.GetSize() / 8; }

protected:
    CKV_BinaryBuf m_Buffer;
};
