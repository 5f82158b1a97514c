#pragma once
// A stream kept in memory: one growing buffer (consecutive mode) or a list of equal blocks
// (block mode). Reference counted; every operation holds the stream's recursive mutex, so one
// stream may be shared between threads.
#include "kv_basic.h"
#include "kv_basic_array.h"
#include "kv_basic_stream.h"
#include "kvcrt_posix.h"

class IKV_MemoryStream : public IKV_FileStream
{
public:
    virtual bool IsConsecutive() = 0;
    virtual void EstimateSize(size_t initialSize, size_t growSize) = 0;
    virtual KV_BYTE* GetBuffer() = 0;
    virtual bool AttachBuffer(KV_BYTE* buffer, size_t size, bool bTakeOver) = 0;
    virtual void DetachBuffer() = 0;

protected:
    ~IKV_MemoryStream() = default;
};

// Flags of a memory stream.
#define KV_MEMSTREAM_CONSECUTIVE 1
#define KV_MEMSTREAM_TAKEOVER 2

class CKV_MemoryStream final : public IKV_MemoryStream
{
public:
    CKV_MemoryStream(bool bConsecutive, IKV_Allocator* pAllocator);
    // Over the caller's buffer (block 0); owned by the stream with bTakeOver.
    CKV_MemoryStream(KV_BYTE* buffer, size_t size, bool bTakeOver, IKV_Allocator* pAllocator);

    IKV_FileStream* Retain() override;
    void Release() override;
    KV_FILESIZE GetSize() override;
    KV_FILESIZE GetPosition() override;
    bool IsEOF() override;
    bool SetRange(KV_FILESIZE offset, KV_FILESIZE size) override;
    void ClearRange() override;
    size_t ReadBlock(void* buffer, size_t size) override;
    // False unless all size bytes lie inside the data (and inside the range, when one is set).
    bool ReadBlock(void* buffer, KV_FILESIZE offset, size_t size) override;
    // Grows the stream as needed (never a range: a write through one must fit inside it);
    // bytes of a gap before offset read as zero. A failed
    // allocation gives false and leaves the stream exactly as it was.
    bool WriteBlock(const void* data, KV_FILESIZE offset, size_t size) override;
    // Appends at the size, under the mutex: appends from several threads never overlap.
    bool WriteBlock(const void* data, size_t size) override;
    bool Flush() override { return true; }

    bool IsConsecutive() override;
    void EstimateSize(size_t initialSize, size_t growSize) override;
    KV_BYTE* GetBuffer() override;
    // Consecutive mode only. Blocks the stream owned are freed first. False (nothing changed,
    // the buffer still the caller's) in block mode, for a null buffer or without memory.
    bool AttachBuffer(KV_BYTE* buffer, size_t size, bool bTakeOver) override;
    // Consecutive mode only: forgets the buffer (the caller took it with GetBuffer) and
    // becomes an empty block-mode stream.
    void DetachBuffer() override;

    KV_UINT64 GetCapacity();
    KV_UINT64 GetGrowSize();
    KV_INT32 GetBlockCount();

private:
    ~CKV_MemoryStream();
    void FreeOwnedBlocks();
    bool GrowConsecutive(KV_UINT64 end);
    bool GrowBlocks(KV_UINT64 end);
    void CopyOut(KV_BYTE* dst, KV_UINT64 offset, size_t size);
    void CopyIn(const KV_BYTE* src, KV_UINT64 offset, size_t size);
    void Zero(KV_UINT64 offset, KV_UINT64 size);

    KV_MUTEX m_Mutex;
    CKV_ArrayTemplate<KV_BYTE*> m_Blocks;
    KV_INT32 m_nRefCount;
    KV_UINT64 m_nCapacity;
    KV_UINT64 m_nSize;
    KV_UINT64 m_nPosition;
    KV_UINT64 m_nGrowSize;
    KV_DWORD m_dwFlags;
    KV_INT32 m_bUseRange;
    KV_UINT64 m_nRangeOffset;
    KV_UINT64 m_nRangeSize;
};

// An empty stream; null without memory.
IKV_MemoryStream* KV_CreateMemoryStream(bool bConsecutive = true, IKV_Allocator* pAllocator = nullptr);
// A consecutive stream over the caller's buffer, which the stream frees only with bTakeOver.
IKV_MemoryStream* KV_CreateMemoryStream(KV_BYTE* buffer, size_t size, bool bTakeOver = false,
                                        IKV_Allocator* pAllocator = nullptr);
