/*
 * Routes allocations through a manager, which forwards to a table of system callbacks, tells an
 * optional debug table and calls an out-of-memory handler on failure. Allocator tables, operator
 * new overloads and the KVMEM_Default functions lead to a manager, and a null allocator stands for
 * the one in g_pDefKelvraMgr. On top sit a pool that frees its blocks only all at once, and block
 * caches that a manager can purge or release through its cache manager. A block must go back by
 * the route it came from. Only the pool takes a lock; managers and caches change their state
 * without one.
 */
#include "kv_basic_memmgr.h"

#include <cstdlib>
#include <cstring>

namespace {

void* CRTSysAlloc(_KVMEM_SystemMgr*, size_t size, int)
{
    return malloc(size);
}

// Drops file and line, so blocks from the plain and the debug callbacks are alike and CRTSysFree
// takes both.
void* CRTSysAllocDebug(_KVMEM_SystemMgr*, size_t size, int, const char*, int)
{
    return malloc(size);
}

void* CRTSysRealloc(_KVMEM_SystemMgr*, void* pointer, size_t size, int)
{
    return realloc(pointer, size);
}

void* CRTSysReallocDebug(_KVMEM_SystemMgr*, void* pointer, size_t size, int, const char*, int)
{
    return realloc(pointer, size);
}

void CRTSysFree(_KVMEM_SystemMgr*, void* pointer, int)
{
    free(pointer);
}

CKV_MemoryMgr* MgrOf(IKV_Allocator* pAllocator)
{
    // The cast works because table is the first member of _KVMEM_MgrAllocator, so both share one
    // address. It holds only for tables embedded in a manager; a pool's table has no pMgr behind
    // it.
    return reinterpret_cast<_KVMEM_MgrAllocator*>(pAllocator)->pMgr;
}

void* _DefAllocDebug(IKV_Allocator* pAllocator, size_t size, const char* file, int line)
{
    return MgrOf(pAllocator)->AllocDebug(size, 0, file, line);
}

void* _DefAlloc(IKV_Allocator* pAllocator, size_t size)
{
    // An allocator table carries no flags, so 0 is passed and a failure through this route reaches
    // the out-of-memory handler.
    return MgrOf(pAllocator)->Alloc(size, 0);
}

void* _DefReallocDebug(IKV_Allocator* pAllocator, void* pointer, size_t size, const char* file, int line)
{
    return MgrOf(pAllocator)->ReallocDebug(pointer, size, 0, file, line);
}

void* _DefRealloc(IKV_Allocator* pAllocator, void* pointer, size_t size)
{
    return MgrOf(pAllocator)->Realloc(pointer, size, 0);
}

void _DefFree(IKV_Allocator* pAllocator, void* pointer)
{
    MgrOf(pAllocator)->Free(pointer, 0);
}

// Sets each field by hand because the storage is raw and no constructor runs. A field added to
// CKV_MemoryMgr needs a value here and in the initialiser of g_DefKelvraMgr.
void InitMgr(CKV_MemoryMgr* pMgr, _KVMEM_SystemMgr* pSystemMgr, int systemOwned)
{
    pMgr->m_pSystemMgr = pSystemMgr;
    pMgr->m_pDebugMgr = nullptr;
    pMgr->m_pOOMHandler = nullptr;
    pMgr->m_pOOMHandlerData = nullptr;
    pMgr->m_DefAllocator.table = {_DefAllocDebug, _DefAlloc, _DefReallocDebug, _DefRealloc, _DefFree};
    pMgr->m_DefAllocator.pMgr = pMgr;
    pMgr->m_pCacheMgr = nullptr;
    pMgr->m_pProcessContext = nullptr;
    pMgr->m_pReserved = nullptr;
    pMgr->m_bSystemOwned = systemOwned;
}

} // namespace

// The entries are positional. Lock, Unlock, Purge, CollectAll and user are null here; Purge and
// CollectAll are tested before a call, while the allocation, reallocation and free entries are
// called untested and must be set in any table.
_KVMEM_SystemMgr g_CRTSystemMgr = {CRTSysAlloc, CRTSysAllocDebug, CRTSysRealloc, CRTSysReallocDebug,
                                   nullptr,     nullptr,          CRTSysFree,    nullptr,
                                   nullptr,     nullptr};

// The final 0 is m_bSystemOwned: this manager is a static object, so KVMEM_DestroyKelvraMgr must
// not hand it to the system's Free.
CKV_MemoryMgr g_DefKelvraMgr = {
    &g_CRTSystemMgr,
    nullptr,
    nullptr,
    nullptr,
    {{_DefAllocDebug, _DefAlloc, _DefReallocDebug, _DefRealloc, _DefFree}, &g_DefKelvraMgr},
    nullptr,
    nullptr,
    nullptr,
    0};

_KVMEM_KelvraMgr* g_pDefKelvraMgr = &g_DefKelvraMgr;

void* CKV_MemoryMgr::Alloc(size_t size, int flags)
{
    // The order is the same in all four allocating methods: system callback, then watcher, then
    // handler. The watcher therefore sees a failure as a null result before the handler runs.
    // There is no second attempt after the handler returns; the caller still gets null.
    void* result = m_pSystemMgr->Alloc(m_pSystemMgr, size, flags);
    if (m_pDebugMgr && m_pDebugMgr->OnAlloc)
        m_pDebugMgr->OnAlloc(this, result, size, flags);
    if (!result && !(flags & KVMEM_NONLEAVE))
        ReportOOM();
    return result;
}

void* CKV_MemoryMgr::AllocDebug(size_t size, int flags, const char* file, int line)
{
    void* result = m_pSystemMgr->AllocDebug(m_pSystemMgr, size, flags, file, line);
    if (m_pDebugMgr && m_pDebugMgr->OnAllocDebug)
        m_pDebugMgr->OnAllocDebug(this, result, size, flags, file, line);
    if (!result && !(flags & KVMEM_NONLEAVE))
        ReportOOM();
    return result;
}

void* CKV_MemoryMgr::Realloc(void* pointer, size_t size, int flags)
{
    void* result = m_pSystemMgr->Realloc(m_pSystemMgr, pointer, size, flags);
    // The watcher gets the old pointer as well as the result, so it can move its entry, or keep
    // the old one when the result is null.
    if (m_pDebugMgr && m_pDebugMgr->OnRealloc)
        m_pDebugMgr->OnRealloc(this, pointer, result, size, flags);
    if (!result && !(flags & KVMEM_NONLEAVE))
        ReportOOM();
    return result;
}

void* CKV_MemoryMgr::ReallocDebug(void* pointer, size_t size, int flags, const char* file, int line)
{
    void* result = m_pSystemMgr->ReallocDebug(m_pSystemMgr, pointer, size, flags, file, line);
    if (m_pDebugMgr && m_pDebugMgr->OnReallocDebug)
        m_pDebugMgr->OnReallocDebug(this, pointer, result, size, flags, file, line);
    if (!result && !(flags & KVMEM_NONLEAVE))
        ReportOOM();
    return result;
}

void CKV_MemoryMgr::Free(void* pointer, int flags)
{
    // Null is dropped first, so neither the watcher nor the system callback sees it.
    if (!pointer)
        return;
    // The watcher is told while the block is still allocated; after the system call its address
    // could already be in use again.
    if (m_pDebugMgr && m_pDebugMgr->OnFree)
        m_pDebugMgr->OnFree(this, pointer, flags);
    m_pSystemMgr->Free(m_pSystemMgr, pointer, flags);
}

void CKV_MemoryMgr::ReportOOM()
{
    if (m_pOOMHandler)
        m_pOOMHandler(this, m_pOOMHandlerData);
}

extern "C" {

_KVMEM_KelvraMgr* KVMEM_CreateKelvraMgr(_KVMEM_SystemMgr* pSystemMgr)
{
    if (!pSystemMgr)
        return nullptr;
    // The callback is used directly because there is no manager yet, so a failure here reaches
    // neither a watcher nor a handler.
    void* storage = pSystemMgr->Alloc(pSystemMgr, sizeof(CKV_MemoryMgr), 0);
    if (!storage)
        return nullptr;
    CKV_MemoryMgr* pMgr = static_cast<CKV_MemoryMgr*>(storage);
    // The 1 marks the storage as coming from pSystemMgr, which makes KVMEM_DestroyKelvraMgr give
    // it back there.
    InitMgr(pMgr, pSystemMgr, 1);
    return pMgr;
}

void KVMEM_DestroyKelvraMgr(_KVMEM_KelvraMgr* pMgr)
{
    if (!pMgr)
        return;
    // Caches go first, since their release still needs working allocators, then the system table
    // may collect what was returned, and the manager's own storage goes last because its fields
    // are read until then. Registered caches are released too, so their pointers are dead
    // afterwards.
    _KVMEM_SystemMgr* pSystemMgr = pMgr->m_pSystemMgr;
    if (pMgr->m_pCacheMgr) {
        pMgr->m_pCacheMgr->Release();
        pSystemMgr->Free(pSystemMgr, pMgr->m_pCacheMgr, 0);
        pMgr->m_pCacheMgr = nullptr;
    }
    if (pSystemMgr->CollectAll)
        pSystemMgr->CollectAll(pSystemMgr);
    if (pMgr->m_bSystemOwned)
        pSystemMgr->Free(pSystemMgr, pMgr, 0);
}

void* KVMEM_Alloc(_KVMEM_KelvraMgr* pMgr, size_t size, int flags)
{
    return pMgr->Alloc(size, flags);
}

void* KVMEM_AllocDebug(_KVMEM_KelvraMgr* pMgr, size_t size, int flags, const char* file, int line)
{
    return pMgr->AllocDebug(size, flags, file, line);
}

void* KVMEM_Realloc(_KVMEM_KelvraMgr* pMgr, void* pointer, size_t size, int flags)
{
    return pMgr->Realloc(pointer, size, flags);
}

void* KVMEM_ReallocDebug(_KVMEM_KelvraMgr* pMgr, void* pointer, size_t size, int flags, const char* file,
                         int line)
{
    return pMgr->ReallocDebug(pointer, size, flags, file, line);
}

void KVMEM_Free(_KVMEM_KelvraMgr* pMgr, void* pointer, int flags)
{
    pMgr->Free(pointer, flags);
}

// Returns 0 when the table has no CollectAll, otherwise whatever the callback reports.
int KVMEM_CollectAll(_KVMEM_KelvraMgr* pMgr)
{
    _KVMEM_SystemMgr* pSystemMgr = pMgr->m_pSystemMgr;
    return pSystemMgr->CollectAll ? pSystemMgr->CollectAll(pSystemMgr) : 0;
}

void KVMEM_PurgeMgr(_KVMEM_KelvraMgr* pMgr)
{
    // The caches give back their unused blocks before the system table is purged, so its Purge can
    // already count on them.
    if (pMgr->m_pCacheMgr)
        pMgr->m_pCacheMgr->PurgeAll();
    if (pMgr->m_pSystemMgr->Purge)
        pMgr->m_pSystemMgr->Purge(pMgr->m_pSystemMgr);
}

void KVMEM_ReportOOM(_KVMEM_KelvraMgr* pMgr)
{
    pMgr->ReportOOM();
}

// A null handler turns reporting off. The user pointer is handed to the handler unchanged and must
// stay valid as long as the handler is set.
void KVMEM_SetOOMHandler(_KVMEM_KelvraMgr* pMgr, KVMEM_OOMHandler handler, void* user)
{
    pMgr->m_pOOMHandler = handler;
    pMgr->m_pOOMHandlerData = user;
}

// Only the pointer is kept, so the table must outlive its use here. Null turns watching off, and
// single entries may be null because each is tested before its call.
void KVMEM_UseDebugger(_KVMEM_KelvraMgr* pMgr, _KVMEM_DebugMgr* pDebugMgr)
{
    pMgr->m_pDebugMgr = pDebugMgr;
}

void KVMEM_OutputDebugTag(_KVMEM_KelvraMgr* pMgr, const char* tag)
{
    if (pMgr->m_pDebugMgr && pMgr->m_pDebugMgr->OnTag)
        pMgr->m_pDebugMgr->OnTag(pMgr, tag);
}

// Blocks taken from the old default and freed later through KVMEM_DefaultFree go to the new
// manager, so switch before such blocks exist or use managers whose system tables can free each
// other's blocks. The pointer must not be null, as the default functions use it untested.
void KVMEM_SetDefaultMgr(_KVMEM_KelvraMgr* pMgr)
{
    g_pDefKelvraMgr = pMgr;
}

_KVMEM_KelvraMgr* KVMEM_GetDefaultMgr()
{
    return g_pDefKelvraMgr;
}

// The result is tied to the manager that is the default at the time of the call; a later
// KVMEM_SetDefaultMgr does not redirect it.
IKV_Allocator* KVMEM_GetDefAllocator()
{
    return &g_pDefKelvraMgr->m_DefAllocator.table;
}

bool CheckSizeAndUnit(size_t count, size_t unit, int flags)
{
    if (count == 0 || unit == 0)
        return false;
    // Dividing avoids a product that could wrap. With a unit of 8 the quotient is 268435455, so
    // that count passes and 268435456, which would make 2^31 bytes, is refused.
    if (KV_MAX_ALLOC_SIZE / unit >= count)
        return true;
    if (!(flags & KVMEM_NONLEAVE))
        g_pDefKelvraMgr->ReportOOM();
    return false;
}

void* KVMEM_DefaultAlloc(size_t size, int flags)
{
    return g_pDefKelvraMgr->Alloc(size, flags);
}

void* KVMEM_DefaultAlloc2(size_t count, size_t unit, int flags)
{
    if (!CheckSizeAndUnit(count, unit, flags))
        return nullptr;
    return g_pDefKelvraMgr->Alloc(count * unit, flags);
}

void* KVMEM_DefaultRealloc(void* pointer, size_t size, int flags)
{
    // A null pointer takes the allocation path, so the watcher sees OnAlloc instead of OnRealloc.
    if (!pointer)
        return KVMEM_DefaultAlloc(size, flags);
    return g_pDefKelvraMgr->Realloc(pointer, size, flags);
}

void* KVMEM_DefaultRealloc2(void* pointer, size_t count, size_t unit, int flags)
{
    if (!pointer)
        return KVMEM_DefaultAlloc2(count, unit, flags);
    // A refused size returns null before the manager is called, so the old block is untouched and
    // still belongs to the caller.
    if (!CheckSizeAndUnit(count, unit, flags))
        return nullptr;
    return g_pDefKelvraMgr->Realloc(pointer, count * unit, flags);
}

void* KVMEM_DefaultAllocDebug(size_t size, int flags, const char* file, int line)
{
    return g_pDefKelvraMgr->AllocDebug(size, flags, file, line);
}

void* KVMEM_DefaultAllocDebug2(size_t count, size_t unit, int flags, const char* file, int line)
{
    if (!CheckSizeAndUnit(count, unit, flags))
        return nullptr;
    return g_pDefKelvraMgr->AllocDebug(count * unit, flags, file, line);
}

void* KVMEM_DefaultReallocDebug(void* pointer, size_t size, int flags, const char* file, int line)
{
    if (!pointer)
        return KVMEM_DefaultAllocDebug(size, flags, file, line);
    return g_pDefKelvraMgr->ReallocDebug(pointer, size, flags, file, line);
}

void* KVMEM_DefaultReallocDebug2(void* pointer, size_t count, size_t unit, int flags, const char* file,
                                 int line)
{
    if (!pointer)
        return KVMEM_DefaultAllocDebug2(count, unit, flags, file, line);
    if (!CheckSizeAndUnit(count, unit, flags))
        return nullptr;
    return g_pDefKelvraMgr->ReallocDebug(pointer, count * unit, flags, file, line);
}

void KVMEM_DefaultFree(void* pointer, int flags)
{
    g_pDefKelvraMgr->Free(pointer, flags);
}

// Creates the cache manager on first use. The pointer is stored only once the fields are set, and
// after a failed allocation it stays null, so the next call tries again.
CKV_CacheMgr* KVMEM_CacheMgr_Get(_KVMEM_KelvraMgr* pMgr)
{
    if (!pMgr->m_pCacheMgr) {
        void* storage = pMgr->Alloc(sizeof(CKV_CacheMgr), 0);
        if (!storage)
            return nullptr;
        CKV_CacheMgr* pCacheMgr = static_cast<CKV_CacheMgr*>(storage);
        pCacheMgr->m_nCapacity = 0;
        pCacheMgr->m_nCount = 0;
        pCacheMgr->m_pSlots = nullptr;
        pMgr->m_pCacheMgr = pCacheMgr;
    }
    return pMgr->m_pCacheMgr;
}

IKV_Cache* KVMEM_Cache_CreateDef(IKV_Allocator* pAllocator, size_t blockSize, size_t maxTotal)
{
    // Without an allocator the object comes from the default manager through CKV_Object's operator
    // new; otherwise it is built in storage from pAllocator. CKV_CacheDef::Release frees it
    // through the same choice, and the class's new tolerates failure by yielding null.
    if (!pAllocator)
        return new CKV_CacheDef(nullptr, blockSize, maxTotal);
    void* storage = pAllocator->Alloc(pAllocator, sizeof(CKV_CacheDef));
    if (!storage)
        return nullptr;
    return new (storage) CKV_CacheDef(pAllocator, blockSize, maxTotal);
}

// A registered cache is released when the manager is destroyed, so unregister it before releasing
// it yourself.
int KVMEM_Cache_Register(_KVMEM_KelvraMgr* pMgr, IKV_Cache* pCache)
{
    CKV_CacheMgr* pCacheMgr = KVMEM_CacheMgr_Get(pMgr);
    return pCacheMgr && pCache && pCacheMgr->RegisterCache(pCache) ? 1 : 0;
}

int KVMEM_Cache_Unregister(_KVMEM_KelvraMgr* pMgr, IKV_Cache* pCache)
{
    // Reads the field instead of calling KVMEM_CacheMgr_Get, so that unregistering does not create
    // a cache manager.
    return pMgr->m_pCacheMgr && pMgr->m_pCacheMgr->UnregisterCache(pCache) ? 1 : 0;
}

void KVMEM_Cache_Purge(_KVMEM_KelvraMgr* pMgr)
{
    if (pMgr->m_pCacheMgr)
        pMgr->m_pCacheMgr->PurgeAll();
}

void KVMEM_Cache_ClearAll(_KVMEM_KelvraMgr* pMgr)
{
    if (pMgr->m_pCacheMgr)
        pMgr->m_pCacheMgr->ClearAll();
}

} // extern "C"

void* KV_AllocatorAlloc(IKV_Allocator* pAllocator, size_t size)
{
    // The count and unit form adds the size check: with a null allocator, size 0 gives null
    // silently and a size above the limit gives null with a report. A given allocator receives the
    // size unchecked.
    if (!pAllocator)
        return KVMEM_DefaultAlloc2(size, 1, 0);
    return pAllocator->Alloc(pAllocator, size);
}

void* KV_AllocatorRealloc(IKV_Allocator* pAllocator, void* pointer, size_t size)
{
    if (!pAllocator)
        return KVMEM_DefaultRealloc2(pointer, size, 1, 0);
    return pAllocator->Realloc(pAllocator, pointer, size);
}

void KV_AllocatorFree(IKV_Allocator* pAllocator, void* pointer)
{
    if (!pAllocator)
        KVMEM_DefaultFree(pointer, 0);
    else
        pAllocator->Free(pAllocator, pointer);
}

void* operator new(size_t size, IKV_Allocator* pAllocator) noexcept
{
    return KV_AllocatorAlloc(pAllocator, size);
}

// The language calls this form by itself only when a constructor throws inside the matching
// new-expression.
void operator delete(void* pointer, IKV_Allocator* pAllocator) noexcept
{
    KV_AllocatorFree(pAllocator, pointer);
}

// CKV_AllocObject: a failed allocation yields null and the new-expression skips the constructor.
void* CKV_AllocObject::operator new(size_t size, IKV_Allocator* pAllocator) noexcept
{
    void* pointer = pAllocator ? pAllocator->Alloc(pAllocator, size) : KVMEM_DefaultAlloc(size, 0);
    // Stores the allocator at the very start of the block, where operator delete looks for it. A
    // derived class must therefore keep CKV_AllocObject at offset 0. Null is stored as it is and
    // means the default manager at the time of deletion.
    if (pointer)
        static_cast<CKV_AllocObject*>(pointer)->m_pAllocator = pAllocator;
    return pointer;
}

void* CKV_AllocObject::operator new(size_t size, IKV_Allocator* pAllocator, const char* file,
                                    int line) noexcept
{
    void* pointer = pAllocator ? pAllocator->AllocDebug(pAllocator, size, file, line)
                               : KVMEM_DefaultAllocDebug(size, 0, file, line);
    if (pointer)
        static_cast<CKV_AllocObject*>(pointer)->m_pAllocator = pAllocator;
    return pointer;
}

void CKV_AllocObject::operator delete(void* pointer) noexcept
{
    if (!pointer)
        return;
    IKV_Allocator* pAllocator = static_cast<CKV_AllocObject*>(pointer)->m_pAllocator;
    if (pAllocator)
        pAllocator->Free(pAllocator, pointer);
    else
        KVMEM_DefaultFree(pointer, 0);
}

// Runs when a constructor throws, and takes the allocator from the new-expression's arguments
// instead of reading it from the half-built object.
void CKV_AllocObject::operator delete(void* pointer, IKV_Allocator* pAllocator) noexcept
{
    if (pAllocator)
        pAllocator->Free(pAllocator, pointer);
    else
        KVMEM_DefaultFree(pointer, 0);
}

void CKV_AllocObject::operator delete(void* pointer, IKV_Allocator* pAllocator, const char*, int) noexcept
{
    CKV_AllocObject::operator delete(pointer, pAllocator);
}

void* CKV_Object::operator new(size_t size) noexcept
{
    return KVMEM_DefaultAlloc(size, 0);
}

void* CKV_Object::operator new(size_t size, const char* file, int line) noexcept
{
    return KVMEM_DefaultAllocDebug(size, 0, file, line);
}

void* CKV_Object::operator new[](size_t size) noexcept
{
    return KVMEM_DefaultAlloc(size, 0);
}

void* CKV_Object::operator new[](size_t size, const char* file, int line) noexcept
{
    return KVMEM_DefaultAllocDebug(size, 0, file, line);
}

void CKV_Object::operator delete(void* pointer) noexcept
{
    KVMEM_DefaultFree(pointer, 0);
}

void CKV_Object::operator delete(void* pointer, const char*, int) noexcept
{
    KVMEM_DefaultFree(pointer, 0);
}

void CKV_Object::operator delete[](void* pointer) noexcept
{
    KVMEM_DefaultFree(pointer, 0);
}

void CKV_Object::operator delete[](void* pointer, const char*, int) noexcept
{
    KVMEM_DefaultFree(pointer, 0);
}

namespace {

// Trunks from this size on are offered large pages (they hold at least one whole 2 MiB page).
const size_t kLargePageTrunk = (size_t)4 << 20;

CKV_GrowOnlyPool* PoolOf(IKV_Allocator* pAllocator)
{
    // The pool derives from IKV_Allocator, so the table pointer handed to a callback is the pool
    // itself and can be cast back.
    return static_cast<CKV_GrowOnlyPool*>(pAllocator);
}

void* _GOPAllocDebug(IKV_Allocator* pAllocator, size_t size, const char*, int)
{
    return PoolOf(pAllocator)->Alloc(size);
}

void* _GOPAlloc(IKV_Allocator* pAllocator, size_t size)
{
    return PoolOf(pAllocator)->Alloc(size);
}

// Blocks carry no size of their own, so the pool cannot resize them. Null leaves the old block
// valid; a caller that needs more must allocate and copy.
void* _GOPReallocDebug(IKV_Allocator*, void*, size_t, const char*, int)
{
    return nullptr;
}

void* _GOPRealloc(IKV_Allocator*, void*, size_t)
{
    return nullptr;
}

// Does nothing on purpose: the memory of a single block returns only with FreeAll.
void _GOPFree(IKV_Allocator*, void*) {}

} // namespace

// Fills the base table with the pool's callbacks, so a pool can be passed wherever an
// IKV_Allocator* is taken. Without an allocator it binds to the present default manager for good,
// until SetAllocator is called.
CKV_GrowOnlyPool::CKV_GrowOnlyPool(size_t trunkSize, IKV_Allocator* pAllocator)
    : IKV_Allocator{_GOPAllocDebug, _GOPAlloc, _GOPReallocDebug, _GOPRealloc, _GOPFree},
      m_TrunkSize(trunkSize), m_pFirstTrunk(nullptr),
      m_pAllocator(pAllocator ? pAllocator : KVMEM_GetDefAllocator())
{
    KV_Mutex_Initialize(&m_Mutex);
}

CKV_GrowOnlyPool::~CKV_GrowOnlyPool()
{
    // FreeAll locks the mutex, so it has to come before the mutex is destroyed.
    FreeAll();
    KV_Mutex_Destroy(&m_Mutex);
}

void* CKV_GrowOnlyPool::Alloc(size_t size)
{
    // Refuse sizes whose alignment or trunk header would pass the 32-bit limit.
    if (size > KV_MAX_ALLOC_SIZE - sizeof(TrunkHeader) - 3)
        return nullptr;
    // Rounds up to a multiple of 4, so 10 becomes 12 and the next block starts at offset 12.
    // Blocks are aligned to 4 bytes within the trunk, no more.
    size = (size + 3) & ~size_t(3);
    CKV_CSLock lock(&m_Mutex);
    // Takes the first trunk with enough room. The subtraction cannot wrap because used never
    // exceeds capacity.
    for (TrunkHeader* pTrunk = m_pFirstTrunk; pTrunk; pTrunk = pTrunk->pNext) {
        if (pTrunk->capacity - pTrunk->used >= size) {
            KV_BYTE* pBlock = reinterpret_cast<KV_BYTE*>(pTrunk + 1) + pTrunk->used;
            pTrunk->used += size;
            return pBlock;
        }
    }
    // A request above the trunk size gets a trunk of exactly its own size: with trunks of 16384
    // bytes, a request of 20000 makes one of 20000 that is full at once.
    size_t capacity = KV_MAX(m_TrunkSize, size);
    void* storage = m_pAllocator->Alloc(m_pAllocator, capacity + sizeof(TrunkHeader));
    if (!storage)
        return nullptr;
    // A big trunk is filled front to back and dropped whole: large pages suit it.
    if (capacity >= kLargePageTrunk)
        KV_AdviseLargePages(storage, capacity + sizeof(TrunkHeader));
    TrunkHeader* pTrunk = static_cast<TrunkHeader*>(storage);
    pTrunk->capacity = capacity;
    pTrunk->used = size;
    pTrunk->pNext = m_pFirstTrunk;
    pTrunk->pSource = m_pAllocator;
    m_pFirstTrunk = pTrunk;
    return pTrunk + 1;
}

// Ends the life of all blocks handed out so far. The pool itself stays usable and starts a new
// trunk at the next Alloc.
void CKV_GrowOnlyPool::FreeAll()
{
    CKV_CSLock lock(&m_Mutex);
    while (m_pFirstTrunk) {
        TrunkHeader* pNext = m_pFirstTrunk->pNext;
        m_pFirstTrunk->pSource->Free(m_pFirstTrunk->pSource, m_pFirstTrunk);
        m_pFirstTrunk = pNext;
    }
}

void CKV_GrowOnlyPool::SetAllocator(IKV_Allocator* pAllocator)
{
    CKV_CSLock lock(&m_Mutex);
    m_pAllocator = pAllocator ? pAllocator : KVMEM_GetDefAllocator();
}

void* IKV_Cache::Alloc(size_t)
{
    return nullptr;
}

bool IKV_Cache::Lock(void*)
{
    return false;
}

bool IKV_Cache::Unlock(void*)
{
    return false;
}

// Adds 256 slots when the table is full. The members change only after the allocation succeeded,
// so a failure leaves the old table in use.
bool CKV_CacheMgr::ExpandLists()
{
    if (m_nCount < m_nCapacity)
        return true;
    size_t newCapacity = size_t(m_nCapacity) + 256;
    void* slots = m_pSlots ? KVMEM_DefaultRealloc2(m_pSlots, newCapacity, 8, 0)
                           : KVMEM_DefaultAlloc2(newCapacity, 8, 0);
    if (!slots)
        return false;
    m_pSlots = static_cast<IKV_Cache**>(slots);
    // Only the new slots are cleared; null marks a free slot, and the earlier ones hold registered
    // caches.
    memset(m_pSlots + m_nCapacity, 0, 256 * sizeof(IKV_Cache*));
    m_nCapacity = KV_INT64(newCapacity);
    return true;
}

// With room left, the scan starts at 0 to reuse holes left by UnregisterCache. A full table has no
// holes, so the scan starts at the first new slot, for example 256 when growing from 256 to 512.
// Duplicates are not looked for, so register a cache once: Release visits it once per slot.
bool CKV_CacheMgr::RegisterCache(IKV_Cache* pCache)
{
    KV_INT64 start = 0;
    if (m_nCount >= m_nCapacity) {
        start = m_nCapacity;
        if (!ExpandLists())
            return false;
    }
    for (KV_INT64 i = start; i < m_nCapacity; ++i) {
        if (!m_pSlots[i]) {
            m_pSlots[i] = pCache;
            ++m_nCount;
            return true;
        }
    }
    return false;
}

bool CKV_CacheMgr::UnregisterCache(IKV_Cache* pCache)
{
    for (KV_INT64 i = 0; i < m_nCapacity; ++i) {
        if (m_pSlots[i] && m_pSlots[i] == pCache) {
            m_pSlots[i] = nullptr;
            --m_nCount;
            return true;
        }
    }
    return false;
}

void CKV_CacheMgr::PurgeAll()
{
    for (KV_INT64 i = 0; i < m_nCapacity; ++i) {
        if (m_pSlots[i])
            m_pSlots[i]->Purge();
    }
}

void CKV_CacheMgr::ClearAll()
{
    for (KV_INT64 i = 0; i < m_nCapacity; ++i) {
        if (m_pSlots[i])
            m_pSlots[i]->ClearAll();
    }
}

void CKV_CacheMgr::Release()
{
    for (KV_INT64 i = 0; i < m_nCapacity; ++i) {
        if (IKV_Cache* pCache = m_pSlots[i]) {
            // The slot is emptied before the cache is released, so the table never points to a
            // released cache.
            m_pSlots[i] = nullptr;
            pCache->ClearAll();
            pCache->Release();
        }
    }
    // ExpandLists takes the table from the default manager, so it goes back there, whichever
    // manager holds this object.
    KVMEM_DefaultFree(m_pSlots, 0);
    m_pSlots = nullptr;
    m_nCapacity = 0;
    m_nCount = 0;
}

namespace {

// Rounds up by division, so the unit need not be a power of two but must not be zero.
size_t AlignUp(size_t value, size_t unit)
{
    return (value + unit - 1) / unit * unit;
}

} // namespace

CKV_CacheDef::CKV_CacheDef(IKV_Allocator* pAllocator, size_t blockSize, size_t maxTotal)
    : m_pAllocator(pAllocator), m_nFreeRecords(kBlockRecords), m_Total(0)
{
    // The block size becomes a multiple of 1024 and at least 16384: 20000 gives 20480. The total
    // becomes a multiple of 4096, at least 65536 and at least one block: 100000 gives 102400,
    // while 50000 gives 53248 and is then raised to 65536.
    m_BlockSize = KV_MAX(AlignUp(KV_MIN(blockSize, size_t(KV_MAX_ALLOC_SIZE)), 1024), size_t(0x4000));
    m_MaxTotal = AlignUp(KV_MIN(maxTotal, size_t(KV_MAX_ALLOC_SIZE)), 4096);
    m_MaxTotal = KV_MAX(KV_MAX(m_MaxTotal, size_t(0x10000)), m_BlockSize);
    memset(m_Blocks, 0, sizeof(m_Blocks));
}

void CKV_CacheDef::Release()
{
    ClearAll();
    // The allocator is copied out first because the member is gone once the destructor has run.
    IKV_Allocator* pAllocator = m_pAllocator;
    this->~CKV_CacheDef();
    KV_AllocatorFree(pAllocator, this);
}

void* CKV_CacheDef::Alloc(size_t size)
{
    // Once the held total reaches the maximum, requests return null until Purge or ClearAll lowers
    // it. Subtracting 15 keeps the rounding to 16 below within the size limit.
    if (size == 0 || m_Total >= m_MaxTotal || size > KV_MAX_ALLOC_SIZE - 15)
        return nullptr;
    size = AlignUp(size, 16);
    // Larger requests skip the search: a normal block is too small for them, and an oversized
    // block is filled by the request that made it.
    if (size <= m_BlockSize) {
        for (BlockRecord& record : m_Blocks) {
            if (record.pBlock && record.used + size <= record.blockSize) {
                void* result = record.pBlock + record.used;
                record.used += size;
                // Each Alloc counts as one use of its block. Two allocations from a block leave
                // count at 2, and it takes two Unlock calls before Purge may return the block.
                ++record.count;
                return result;
            }
        }
    }
    if (m_nFreeRecords == 0)
        return nullptr;
    for (BlockRecord& record : m_Blocks) {
        if (record.pBlock)
            continue;
        size_t blockSize = AlignUp(KV_MAX(size, m_BlockSize), 16);
        void* block = KV_AllocatorAlloc(m_pAllocator, blockSize);
        // No memory: the cache stays as it was and the caller gets null.
        if (!block)
            return nullptr;
        record.pBlock = static_cast<KV_BYTE*>(block);
        record.blockSize = blockSize;
        record.used = size;
        record.count = 1;
        --m_nFreeRecords;
        m_Total += blockSize;
        return block;
    }
    return nullptr;
}

// Finds the block by address range, so a pointer to any allocation inside a block leads to that
// block's record.
CKV_CacheDef::BlockRecord* CKV_CacheDef::FindRecord(void* pointer)
{
    KV_BYTE* p = static_cast<KV_BYTE*>(pointer);
    for (BlockRecord& record : m_Blocks) {
        if (record.pBlock && record.pBlock <= p && p <= record.pBlock + record.blockSize)
            return &record;
    }
    return nullptr;
}

bool CKV_CacheDef::Lock(void* pointer)
{
    BlockRecord* record = FindRecord(pointer);
    if (!record)
        return false;
    ++record->count;
    return true;
}

bool CKV_CacheDef::Unlock(void* pointer)
{
    BlockRecord* record = FindRecord(pointer);
    if (!record)
        return false;
    // Lowers the count and frees nothing; the space within the block is not reused, and the block
    // stays until Purge or ClearAll.
    --record->count;
    return true;
}

void CKV_CacheDef::Purge()
{
    for (BlockRecord& record : m_Blocks) {
        if (record.pBlock && record.count == 0) {
            KV_AllocatorFree(m_pAllocator, record.pBlock);
            m_Total -= record.blockSize;
            // Zeroing the record marks it free for Alloc, which recognises a free record by its
            // null pBlock.
            record = BlockRecord{};
            ++m_nFreeRecords;
        }
    }
}

// Returns blocks whatever their count, so pointers from Alloc are dead afterwards, locked or not.
void CKV_CacheDef::ClearAll()
{
    for (BlockRecord& record : m_Blocks) {
        if (record.pBlock)
            KV_AllocatorFree(m_pAllocator, record.pBlock);
        record = BlockRecord{};
    }
    m_nFreeRecords = kBlockRecords;
    m_Total = 0;
}
