#pragma once
// Memory layer of the base library: system callback tables, memory managers, the default
// manager, allocator tables, object base classes, the grow-only pool and purgeable caches.
#include "kv_basic.h"
#include "kvcrt_posix.h"

#include <new>

// Flags of every manager-level operation: bit 0 set = a failed allocation returns null
// without calling the out-of-memory handler.
#define KVMEM_NONLEAVE 1

struct _KVMEM_SystemMgr;
struct _KVMEM_DebugMgr;
struct CKV_MemoryMgr;
class CKV_CacheMgr;
class CKV_ProcessContext;
class IKV_Cache;

typedef CKV_MemoryMgr _KVMEM_KelvraMgr;

// Table of system callbacks a manager forwards to. The reserved entries (5, 6) and the
// tenth are never called or read by the library; the tenth is free for the table's owner.
struct _KVMEM_SystemMgr
{
    void* (*Alloc)(_KVMEM_SystemMgr* pMgr, size_t size, int flags);
    void* (*AllocDebug)(_KVMEM_SystemMgr* pMgr, size_t size, int flags, const char* file, int line);
    void* (*Realloc)(_KVMEM_SystemMgr* pMgr, void* pointer, size_t size, int flags);
    void* (*ReallocDebug)(_KVMEM_SystemMgr* pMgr, void* pointer, size_t size, int flags, const char* file,
                          int line);
    void* (*Lock)(_KVMEM_SystemMgr* pMgr, void* handle);
    void (*Unlock)(_KVMEM_SystemMgr* pMgr, void* handle);
    void (*Free)(_KVMEM_SystemMgr* pMgr, void* pointer, int flags);
    void (*Purge)(_KVMEM_SystemMgr* pMgr);
    int (*CollectAll)(_KVMEM_SystemMgr* pMgr);
    void* user;
};

// Allocation-watch table; the result argument is null when the operation failed.
struct _KVMEM_DebugMgr
{
    void (*OnAlloc)(_KVMEM_KelvraMgr* pMgr, void* result, size_t size, int flags);
    void (*OnAllocDebug)(_KVMEM_KelvraMgr* pMgr, void* result, size_t size, int flags, const char* file,
                         int line);
    void (*OnRealloc)(_KVMEM_KelvraMgr* pMgr, void* pOld, void* result, size_t size, int flags);
    void (*OnReallocDebug)(_KVMEM_KelvraMgr* pMgr, void* pOld, void* result, size_t size, int flags,
                           const char* file, int line);
    void (*OnFree)(_KVMEM_KelvraMgr* pMgr, void* pointer, int flags);
    void (*OnTag)(_KVMEM_KelvraMgr* pMgr, const char* tag);
};

// Plain table of allocation functions, each taking the table first. Wherever an
// IKV_Allocator* is accepted, null means the default memory manager.
struct IKV_Allocator
{
    void* (*AllocDebug)(IKV_Allocator* pAllocator, size_t size, const char* file, int line);
    void* (*Alloc)(IKV_Allocator* pAllocator, size_t size);
    void* (*ReallocDebug)(IKV_Allocator* pAllocator, void* pointer, size_t size, const char* file, int line);
    void* (*Realloc)(IKV_Allocator* pAllocator, void* pointer, size_t size);
    void (*Free)(IKV_Allocator* pAllocator, void* pointer);
};

typedef void (*KVMEM_OOMHandler)(_KVMEM_KelvraMgr* pMgr, void* user);

// A manager's embedded allocator table, followed by the manager it belongs to.
struct _KVMEM_MgrAllocator
{
    IKV_Allocator table;
    CKV_MemoryMgr* pMgr;
};

// An aggregate so that the default manager is initialised statically, before any start-up code.
struct CKV_MemoryMgr
{
    _KVMEM_SystemMgr* m_pSystemMgr;
    _KVMEM_DebugMgr* m_pDebugMgr;
    KVMEM_OOMHandler m_pOOMHandler;
    void* m_pOOMHandlerData;
    _KVMEM_MgrAllocator m_DefAllocator;
    CKV_CacheMgr* m_pCacheMgr;
    CKV_ProcessContext* m_pProcessContext;
    void* m_pReserved;
    int m_bSystemOwned;

    void* Alloc(size_t size, int flags);
    void* AllocDebug(size_t size, int flags, const char* file, int line);
    void* Realloc(void* pointer, size_t size, int flags);
    void* ReallocDebug(void* pointer, size_t size, int flags, const char* file, int line);
    void Free(void* pointer, int flags);
    void ReportOOM();
};

extern _KVMEM_SystemMgr g_CRTSystemMgr;
extern CKV_MemoryMgr g_DefKelvraMgr;
extern _KVMEM_KelvraMgr* g_pDefKelvraMgr;

extern "C" {
_KVMEM_KelvraMgr* KVMEM_CreateKelvraMgr(_KVMEM_SystemMgr* pSystemMgr);
void KVMEM_DestroyKelvraMgr(_KVMEM_KelvraMgr* pMgr);

void* KVMEM_Alloc(_KVMEM_KelvraMgr* pMgr, size_t size, int flags);
void* KVMEM_AllocDebug(_KVMEM_KelvraMgr* pMgr, size_t size, int flags, const char* file, int line);
void* KVMEM_Realloc(_KVMEM_KelvraMgr* pMgr, void* pointer, size_t size, int flags);
void* KVMEM_ReallocDebug(_KVMEM_KelvraMgr* pMgr, void* pointer, size_t size, int flags, const char* file,
                         int line);
void KVMEM_Free(_KVMEM_KelvraMgr* pMgr, void* pointer, int flags);

int KVMEM_CollectAll(_KVMEM_KelvraMgr* pMgr);
void KVMEM_PurgeMgr(_KVMEM_KelvraMgr* pMgr);
void KVMEM_ReportOOM(_KVMEM_KelvraMgr* pMgr);
void KVMEM_SetOOMHandler(_KVMEM_KelvraMgr* pMgr, KVMEM_OOMHandler handler, void* user);
void KVMEM_UseDebugger(_KVMEM_KelvraMgr* pMgr, _KVMEM_DebugMgr* pDebugMgr);
void KVMEM_OutputDebugTag(_KVMEM_KelvraMgr* pMgr, const char* tag);

void KVMEM_SetDefaultMgr(_KVMEM_KelvraMgr* pMgr);
_KVMEM_KelvraMgr* KVMEM_GetDefaultMgr();
IKV_Allocator* KVMEM_GetDefAllocator();

// count x unit must stay within 2^31-1 bytes; zero is refused silently, overflow reported
// through the default manager's handler unless flags bit 0 is set.
bool CheckSizeAndUnit(size_t count, size_t unit, int flags);

void* KVMEM_DefaultAlloc(size_t size, int flags);
void* KVMEM_DefaultAlloc2(size_t count, size_t unit, int flags);
void* KVMEM_DefaultRealloc(void* pointer, size_t size, int flags);
void* KVMEM_DefaultRealloc2(void* pointer, size_t count, size_t unit, int flags);
void* KVMEM_DefaultAllocDebug(size_t size, int flags, const char* file, int line);
void* KVMEM_DefaultAllocDebug2(size_t count, size_t unit, int flags, const char* file, int line);
void* KVMEM_DefaultReallocDebug(void* pointer, size_t size, int flags, const char* file, int line);
void* KVMEM_DefaultReallocDebug2(void* pointer, size_t count, size_t unit, int flags, const char* file,
                                 int line);
void KVMEM_DefaultFree(void* pointer, int flags);

CKV_CacheMgr* KVMEM_CacheMgr_Get(_KVMEM_KelvraMgr* pMgr);
IKV_Cache* KVMEM_Cache_CreateDef(IKV_Allocator* pAllocator, size_t blockSize, size_t maxTotal);
int KVMEM_Cache_Register(_KVMEM_KelvraMgr* pMgr, IKV_Cache* pCache);
int KVMEM_Cache_Unregister(_KVMEM_KelvraMgr* pMgr, IKV_Cache* pCache);
void KVMEM_Cache_Purge(_KVMEM_KelvraMgr* pMgr);
void KVMEM_Cache_ClearAll(_KVMEM_KelvraMgr* pMgr);
}

// Allocation through an allocator table, null = default manager (flags 0).
void* KV_AllocatorAlloc(IKV_Allocator* pAllocator, size_t size);
void* KV_AllocatorRealloc(IKV_Allocator* pAllocator, void* pointer, size_t size);
void KV_AllocatorFree(IKV_Allocator* pAllocator, void* pointer);

// Non-throwing, so that a new-expression yields null (and runs no constructor) when the
// allocator has nothing left.
void* operator new(size_t size, IKV_Allocator* pAllocator) noexcept;
void operator delete(void* pointer, IKV_Allocator* pAllocator) noexcept;

// Objects that remember the allocator they were created with, in their first field.
class CKV_AllocObject
{
public:
    void* operator new(size_t size, IKV_Allocator* pAllocator) noexcept;
    void* operator new(size_t size, IKV_Allocator* pAllocator, const char* file, int line) noexcept;
    void operator delete(void* pointer) noexcept;
    void operator delete(void* pointer, IKV_Allocator* pAllocator) noexcept;
    void operator delete(void* pointer, IKV_Allocator* pAllocator, const char* file, int line) noexcept;

    IKV_Allocator* GetAllocator() const { return m_pAllocator; }

protected:
    // Written by operator new before construction; constructors must leave it alone.
    IKV_Allocator* m_pAllocator;
};

// Objects that live in the default manager. Allocation failure gives a null new-expression.
class CKV_Object
{
public:
    void* operator new(size_t size) noexcept;
    void* operator new(size_t size, const char* file, int line) noexcept;
    void* operator new[](size_t size) noexcept;
    void* operator new[](size_t size, const char* file, int line) noexcept;
    void operator delete(void* pointer) noexcept;
    void operator delete(void* pointer, const char* file, int line) noexcept;
    void operator delete[](void* pointer) noexcept;
    void operator delete[](void* pointer, const char* file, int line) noexcept;
    void* operator new(size_t, void* place) noexcept { return place; }
    void operator delete(void*, void*) noexcept {}
};

// Many small same-lifetime blocks from large trunks, released all at once. Thread-safe.
class CKV_GrowOnlyPool : public IKV_Allocator
{
public:
    struct TrunkHeader
    {
        size_t capacity;
        size_t used;
        TrunkHeader* pNext;
        // The allocator the trunk came from, so FreeAll returns it there even after
        // SetAllocator changed the pool's allocator.
        IKV_Allocator* pSource;
    };

    explicit CKV_GrowOnlyPool(size_t trunkSize = 0x4000, IKV_Allocator* pAllocator = nullptr);
    ~CKV_GrowOnlyPool();
    CKV_GrowOnlyPool(const CKV_GrowOnlyPool&) = delete;
    CKV_GrowOnlyPool& operator=(const CKV_GrowOnlyPool&) = delete;

    // Null when the underlying allocator has nothing left; the pool is then unchanged.
    void* Alloc(size_t size);
    void FreeAll();
    void SetAllocator(IKV_Allocator* pAllocator);

    size_t GetTrunkSize() const { return m_TrunkSize; }
    const TrunkHeader* GetFirstTrunk() const { return m_pFirstTrunk; }

private:
    size_t m_TrunkSize;
    TrunkHeader* m_pFirstTrunk;
    IKV_Allocator* m_pAllocator;
    KV_MUTEX m_Mutex;
};

// A purgeable block cache registered with a manager.
class IKV_Cache
{
public:
    virtual void Release() = 0;
    virtual void* Alloc(size_t size);
    virtual bool Lock(void* pointer);
    virtual bool Unlock(void* pointer);
    virtual void Purge() = 0;
    virtual void ClearAll() = 0;

protected:
    ~IKV_Cache() = default;
};

class CKV_CacheMgr
{
public:
    bool ExpandLists();
    bool RegisterCache(IKV_Cache* pCache);
    bool UnregisterCache(IKV_Cache* pCache);
    void PurgeAll();
    void ClearAll();
    void Release();

    KV_INT64 m_nCapacity;
    KV_INT64 m_nCount;
    IKV_Cache** m_pSlots;
};

class CKV_CacheDef final : public IKV_Cache, public CKV_Object
{
public:
    struct BlockRecord
    {
        KV_BYTE* pBlock;
        size_t blockSize;
        size_t used;
        KV_INT32 count;
    };
    enum
    {
        kBlockRecords = 256
    };

    CKV_CacheDef(IKV_Allocator* pAllocator, size_t blockSize, size_t maxTotal);

    void Release() override;
    void* Alloc(size_t size) override;
    bool Lock(void* pointer) override;
    bool Unlock(void* pointer) override;
    void Purge() override;
    void ClearAll() override;

    size_t GetBlockSize() const { return m_BlockSize; }
    size_t GetMaxTotal() const { return m_MaxTotal; }
    size_t GetTotal() const { return m_Total; }
    int GetFreeRecords() const { return m_nFreeRecords; }
    const BlockRecord& GetRecord(int i) const { return m_Blocks[i]; }

private:
    ~CKV_CacheDef() = default;
    BlockRecord* FindRecord(void* pointer);

    IKV_Allocator* m_pAllocator;
    BlockRecord m_Blocks[kBlockRecords];
    int m_nFreeRecords;
    // Bytes of blocks the cache currently holds: grows when a block is obtained, shrinks
    // when Purge returns one, so the maximum caps the memory kept by the cache.
    size_t m_Total;
    size_t m_BlockSize;
    size_t m_MaxTotal;
};
