#pragma once
// Test helper: a system callback table over malloc that counts what it hands out and can be
// told to fail chosen allocations, and a scope that makes a manager over it the default
// manager, so that every string, buffer and container of the base library goes through it.
//
//   CKV_ScopedCountingMgr mem;          // default manager now counts
//   mem.sys().FailNth(2);               // the 2nd allocation from now returns null
//   ... exercise the code ...
//   EXPECT_EQ(mem.sys().LiveBlocks(), 0);
//   EXPECT_EQ(mem.OOMReports(), 1);
//
// Alloc and Realloc (plain and debug) count as allocations; Realloc(null) counts as an Alloc.
// A failed Realloc leaves the old block live. Thread-safe.
//
// Keep every string, buffer and container a test checks inside the scope: one made before
// the scope and freed inside it reaches the table as a foreign block, which is counted
// (ForeignFrees) but not freed, so the sanitizer then reports it as a leak.
#include "kv_basic_memmgr.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

class CKV_CountingSysMgr
{
public:
    CKV_CountingSysMgr();
    ~CKV_CountingSysMgr();
    CKV_CountingSysMgr(const CKV_CountingSysMgr&) = delete;
    CKV_CountingSysMgr& operator=(const CKV_CountingSysMgr&) = delete;

    _KVMEM_SystemMgr* Table() { return &m_Table; }

    // The n-th allocation attempt from now (1 = the next one) fails; 0 switches it off.
    void FailNth(int64_t n);
    // Every allocation attempt from the n-th one on fails (n >= 1); 0 switches it off.
    void FailFrom(int64_t n);
    void StopFailing();

    int64_t LiveBlocks() const;
    int64_t LiveBytes() const;
    // Allocation attempts (successful or not) since construction or ResetCounters.
    int64_t Attempts() const { return m_Attempts.load(); }
    int64_t Failures() const { return m_Failures.load(); }
    int64_t Frees() const { return m_Frees.load(); }
    // Frees of pointers this table did not hand out (or freed twice).
    int64_t ForeignFrees() const { return m_ForeignFrees.load(); }
    int64_t Purges() const { return m_Purges.load(); }
    int64_t Collects() const { return m_Collects.load(); }
    void ResetCounters();
    bool IsLive(const void* p) const;

    // Frees every block still live (for a test's clean-up after a deliberate leak).
    void FreeAllLive();
    // Stops counting a live block (e.g. a manager's own storage); freeing it later is fine.
    void Exclude(const void* p);

private:
    static CKV_CountingSysMgr* Self(_KVMEM_SystemMgr* pTable);
    static void* SysAlloc(_KVMEM_SystemMgr* pTable, size_t size, int flags);
    static void* SysAllocDebug(_KVMEM_SystemMgr* pTable, size_t size, int flags, const char*, int);
    static void* SysRealloc(_KVMEM_SystemMgr* pTable, void* p, size_t size, int flags);
    static void* SysReallocDebug(_KVMEM_SystemMgr* pTable, void* p, size_t size, int flags, const char*, int);
    static void SysFree(_KVMEM_SystemMgr* pTable, void* p, int flags);
    static void SysPurge(_KVMEM_SystemMgr* pTable);
    static int SysCollectAll(_KVMEM_SystemMgr* pTable);

    bool NextAttemptFails();
    void* DoRealloc(void* p, size_t size);

    _KVMEM_SystemMgr m_Table;
    mutable std::mutex m_Mutex;
    std::unordered_map<const void*, size_t> m_Live;
    std::unordered_map<const void*, size_t> m_Excluded;
    std::atomic<int64_t> m_Attempts{0}, m_Failures{0}, m_Frees{0}, m_ForeignFrees{0};
    std::atomic<int64_t> m_Purges{0}, m_Collects{0};
    int64_t m_FailAt = 0;
    bool m_FailOnward = false;
};

// A manager over a counting table, installed as the default manager for the scope's lifetime
// (the previous default comes back at the end). Counts the out-of-memory reports it receives.
class CKV_ScopedCountingMgr
{
public:
    CKV_ScopedCountingMgr();
    ~CKV_ScopedCountingMgr();
    CKV_ScopedCountingMgr(const CKV_ScopedCountingMgr&) = delete;
    CKV_ScopedCountingMgr& operator=(const CKV_ScopedCountingMgr&) = delete;

    CKV_CountingSysMgr& sys() { return m_Sys; }
    _KVMEM_KelvraMgr* mgr() { return m_pMgr; }
    int64_t OOMReports() const { return m_OOMReports.load(); }
    void ResetOOMReports() { m_OOMReports = 0; }

private:
    static void OnOOM(_KVMEM_KelvraMgr*, void* user);

    CKV_CountingSysMgr m_Sys;
    _KVMEM_KelvraMgr* m_pMgr;
    _KVMEM_KelvraMgr* m_pPrevious;
    std::atomic<int64_t> m_OOMReports{0};
};
