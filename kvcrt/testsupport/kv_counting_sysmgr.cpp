/*
 * Implements a table of memory callbacks over malloc that keeps count, and a scope that installs a
 * manager built on it. The callbacks find their object through the table's user field. Every
 * allocation and reallocation goes through DoRealloc, which numbers the attempt, applies the
 * planned failure and updates the map of live blocks under one mutex; SysFree takes blocks out
 * again. The scope class puts its manager in as the default and restores the previous one before
 * destroying its own.
 */
#include "kv_counting_sysmgr.h"

#include <cstdlib>

// The last entry is this object's own address, which the callbacks get back through Self. The
// object must therefore stay where it is while the table is in use.
CKV_CountingSysMgr::CKV_CountingSysMgr()
    : m_Table{SysAlloc, SysAllocDebug, SysRealloc, SysReallocDebug, nullptr,
              nullptr,  SysFree,       SysPurge,   SysCollectAll,   this}
{
}

CKV_CountingSysMgr::~CKV_CountingSysMgr() = default;

CKV_CountingSysMgr* CKV_CountingSysMgr::Self(_KVMEM_SystemMgr* pTable)
{
    return static_cast<CKV_CountingSysMgr*>(pTable->user);
}

void CKV_CountingSysMgr::FailNth(int64_t n)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Stored as an absolute attempt number: after 5 attempts, n = 2 sets 7. A value of 0 means no
    // failure is planned.
    m_FailAt = n > 0 ? m_Attempts.load() + n : 0;
    m_FailOnward = false;
}

void CKV_CountingSysMgr::FailFrom(int64_t n)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_FailAt = n > 0 ? m_Attempts.load() + n : 0;
    m_FailOnward = n > 0;
}

void CKV_CountingSysMgr::StopFailing()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_FailAt = 0;
    m_FailOnward = false;
}

int64_t CKV_CountingSysMgr::LiveBlocks() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return int64_t(m_Live.size());
}

int64_t CKV_CountingSysMgr::LiveBytes() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    int64_t total = 0;
    for (const auto& entry : m_Live)
        total += int64_t(entry.second);
    return total;
}

void CKV_CountingSysMgr::ResetCounters()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Attempts = 0;
    m_Failures = 0;
    m_Frees = 0;
    m_ForeignFrees = 0;
    m_Purges = 0;
    m_Collects = 0;
    // The plan is tied to the old attempt numbers, so it is dropped along with them. The live and
    // excluded blocks stay recorded.
    m_FailAt = 0;
    m_FailOnward = false;
}

bool CKV_CountingSysMgr::IsLive(const void* p) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Live.count(p) != 0;
}

void CKV_CountingSysMgr::FreeAllLive()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const auto& entry : m_Live)
        free(const_cast<void*>(entry.first));
    m_Live.clear();
}

void CKV_CountingSysMgr::Exclude(const void* p)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Live.find(p);
    if (it != m_Live.end()) {
        // The size moves to a second map, so SysFree still recognises the block and frees it
        // without counting.
        m_Excluded[p] = it->second;
        m_Live.erase(it);
    }
}

// Called with m_Mutex held.
bool CKV_CountingSysMgr::NextAttemptFails()
{
    int64_t attempt = ++m_Attempts;
    // After FailFrom each later attempt fails too; after FailNth only the one whose number
    // matches.
    bool fail = m_FailAt > 0 && (m_FailOnward ? attempt >= m_FailAt : attempt == m_FailAt);
    if (fail)
        ++m_Failures;
    return fail;
}

void* CKV_CountingSysMgr::DoRealloc(void* p, size_t size)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Decided before the block is touched, so a planned failure of a reallocation leaves the old
    // block valid and recorded.
    if (NextAttemptFails())
        return nullptr;
    if (!p) {
        // Size 0 still asks malloc for one byte, so a null result always means failure; the map
        // records the 0.
        void* result = malloc(size ? size : 1);
        if (result)
            m_Live[result] = size;
        return result;
    }
    if (!m_Live.count(p)) {
        ++m_ForeignFrees;
        return nullptr;
    }
    auto it = m_Live.find(p);
    size_t oldSize = it->second;
    // Taken out first because realloc may move the block. If realloc fails, p is still valid and
    // goes back in with its old size.
    m_Live.erase(it);
    void* result = realloc(p, size ? size : 1);
    m_Live[result ? result : p] = result ? size : oldSize;
    return result;
}

void* CKV_CountingSysMgr::SysAlloc(_KVMEM_SystemMgr* pTable, size_t size, int)
{
    return Self(pTable)->DoRealloc(nullptr, size);
}

void* CKV_CountingSysMgr::SysAllocDebug(_KVMEM_SystemMgr* pTable, size_t size, int, const char*, int)
{
    return Self(pTable)->DoRealloc(nullptr, size);
}

void* CKV_CountingSysMgr::SysRealloc(_KVMEM_SystemMgr* pTable, void* p, size_t size, int)
{
    return Self(pTable)->DoRealloc(p, size);
}

void* CKV_CountingSysMgr::SysReallocDebug(_KVMEM_SystemMgr* pTable, void* p, size_t size, int, const char*,
                                          int)
{
    return Self(pTable)->DoRealloc(p, size);
}

void CKV_CountingSysMgr::SysFree(_KVMEM_SystemMgr* pTable, void* p, int)
{
    CKV_CountingSysMgr* self = Self(pTable);
    std::lock_guard<std::mutex> lock(self->m_Mutex);
    if (!p)
        return;
    auto excluded = self->m_Excluded.find(p);
    if (excluded != self->m_Excluded.end()) {
        self->m_Excluded.erase(excluded);
        free(p);
        return;
    }
    auto it = self->m_Live.find(p);
    if (it == self->m_Live.end()) {
        // Not ours: counting it is the point; freeing it could corrupt the heap.
        ++self->m_ForeignFrees;
        return;
    }
    self->m_Live.erase(it);
    ++self->m_Frees;
    free(p);
}

void CKV_CountingSysMgr::SysPurge(_KVMEM_SystemMgr* pTable)
{
    ++Self(pTable)->m_Purges;
}

int CKV_CountingSysMgr::SysCollectAll(_KVMEM_SystemMgr* pTable)
{
    ++Self(pTable)->m_Collects;
    return 0;
}

// m_Sys is declared before m_pMgr and so is built first, which the manager needs for its table.
CKV_ScopedCountingMgr::CKV_ScopedCountingMgr()
    : m_pMgr(KVMEM_CreateKelvraMgr(m_Sys.Table())), m_pPrevious(KVMEM_GetDefaultMgr())
{
    // The manager's own storage is not part of what tests count.
    m_Sys.Exclude(m_pMgr);
    // Comes after the manager is created, so its own allocations do not use up attempt numbers in
    // a test.
    m_Sys.ResetCounters();
    KVMEM_SetOOMHandler(m_pMgr, OnOOM, this);
    KVMEM_SetDefaultMgr(m_pMgr);
}

CKV_ScopedCountingMgr::~CKV_ScopedCountingMgr()
{
    // The default is switched back first so that it never points to a destroyed manager. Planned
    // failures are then switched off so they cannot hit the teardown, and m_Sys outlives this body
    // to receive the last frees.
    KVMEM_SetDefaultMgr(m_pPrevious);
    m_Sys.StopFailing();
    KVMEM_DestroyKelvraMgr(m_pMgr);
}

void CKV_ScopedCountingMgr::OnOOM(_KVMEM_KelvraMgr*, void* user)
{
    ++static_cast<CKV_ScopedCountingMgr*>(user)->m_OOMReports;
}
