/*
 * Stores a stream's bytes either in one contiguous buffer or in a list of equal blocks, with size,
 * capacity and position kept as absolute byte offsets in both modes. Public calls take the
 * recursive mutex, and the private grow, copy and zero helpers rely on their caller holding it. A
 * write checks its bounds, grows the storage, zeroes any gap, copies, and only then moves position
 * and size. A range is a window laid over the same data: offsets from callers are relative to it
 * and are translated before storage is touched.
 */
#include "kv_basic_memstream.h"

#include "kv_basic_memmgr.h"

#include <cstring>
#include <new>

namespace {

const KV_UINT64 kDefaultGrowSize = 65536;
// This floor also keeps the grow size above zero, which matters because it is a divisor in the
// growth and block address calculations.
const KV_UINT64 kMinimumGrowSize = 4096;

} // namespace

// The creator holds the first reference. Nothing is allocated for data here; the first write or
// EstimateSize does that.
CKV_MemoryStream::CKV_MemoryStream(bool bConsecutive, IKV_Allocator* pAllocator)
    : m_Blocks(pAllocator), m_nRefCount(1), m_nCapacity(0), m_nSize(0), m_nPosition(0),
      m_nGrowSize(kDefaultGrowSize),
      m_dwFlags(bConsecutive ? KV_MEMSTREAM_CONSECUTIVE | KV_MEMSTREAM_TAKEOVER : KV_MEMSTREAM_TAKEOVER),
      m_bUseRange(0), m_nRangeOffset(0), m_nRangeSize(0)
{
    KV_Mutex_Initialize(&m_Mutex);
}

CKV_MemoryStream::CKV_MemoryStream(KV_BYTE* buffer, size_t size, bool bTakeOver, IKV_Allocator* pAllocator)
    : CKV_MemoryStream(true, pAllocator)
{
    // Replaces the flags set by the delegated constructor, so that a borrowed buffer is not freed
    // on destruction. If the block list cannot take the pointer, the stream stays empty, which
    // KV_CreateMemoryStream detects.
    m_dwFlags = bTakeOver ? KV_MEMSTREAM_CONSECUTIVE | KV_MEMSTREAM_TAKEOVER : KV_MEMSTREAM_CONSECUTIVE;
    if (buffer && m_Blocks.Add(buffer)) {
        m_nCapacity = size;
        m_nSize = size;
    }
}

CKV_MemoryStream::~CKV_MemoryStream()
{
    FreeOwnedBlocks();
    KV_Mutex_Destroy(&m_Mutex);
}

// Frees blocks only under the takeover flag; a borrowed buffer is merely forgotten. The capacity
// and size are left stale, so this suits destruction only.
void CKV_MemoryStream::FreeOwnedBlocks()
{
    if (m_dwFlags & KV_MEMSTREAM_TAKEOVER)
        for (KV_INT32 i = 0; i < m_Blocks.GetSize(); i++)
            KV_AllocatorFree(m_Blocks.GetAllocator(), m_Blocks[i]);
    m_Blocks.RemoveAll();
}

IKV_FileStream* CKV_MemoryStream::Retain()
{
    CKV_CSLock lock(&m_Mutex);
    m_nRefCount++;
    return this;
}

void CKV_MemoryStream::Release()
{
    {
        // The inner scope ends the lock before the destructor runs; otherwise the lock would be
        // released on a mutex already destroyed.
        CKV_CSLock lock(&m_Mutex);
        if (--m_nRefCount > 0)
            return;
    }
    // The allocator pointer lives inside m_Blocks, so it must be read out before the destructor
    // runs and used afterwards to free the object's own memory.
    IKV_Allocator* pAllocator = m_Blocks.GetAllocator();
    this->~CKV_MemoryStream();
    KV_AllocatorFree(pAllocator, this);
}

KV_FILESIZE CKV_MemoryStream::GetSize()
{
    CKV_CSLock lock(&m_Mutex);
    return (KV_FILESIZE)(m_bUseRange ? m_nRangeSize : m_nSize);
}

KV_FILESIZE CKV_MemoryStream::GetPosition()
{
    CKV_CSLock lock(&m_Mutex);
    // The stored position is absolute. With a range at 100 and 20 bytes read from it, m_nPosition
    // is 120 and the caller sees 20.
    return (KV_FILESIZE)(m_bUseRange ? m_nPosition - m_nRangeOffset : m_nPosition);
}

bool CKV_MemoryStream::IsEOF()
{
    // Both getters lock the same mutex again, which works because it is recursive; holding it here
    // keeps the two values consistent with each other.
    CKV_CSLock lock(&m_Mutex);
    return GetPosition() >= GetSize();
}

bool CKV_MemoryStream::SetRange(KV_FILESIZE offset, KV_FILESIZE size)
{
    CKV_CSLock lock(&m_Mutex);
    // Testing size first makes the subtraction unable to wrap, and no offset + size sum is formed
    // that could overflow. For 100 bytes of data, offset 80 with size 30 fails because 80 > 70.
    if (offset < 0 || size < 0 || (KV_UINT64)size > m_nSize || (KV_UINT64)offset > m_nSize - (KV_UINT64)size)
        return false;
    m_nRangeOffset = (KV_UINT64)offset;
    m_nRangeSize = (KV_UINT64)size;
    m_bUseRange = 1;
    m_nPosition = m_nRangeOffset;
    return true;
}

void CKV_MemoryStream::ClearRange()
{
    CKV_CSLock lock(&m_Mutex);
    // The position stays where it was in absolute terms, so the next sequential read continues
    // from there and not from the start of the data.
    m_bUseRange = 0;
}

// Takes an absolute offset and expects the span to lie within allocated storage. In block mode the
// copy is split at block borders: with 65536-byte blocks, 10 bytes at 65530 become 6 from the end
// of block 0 and 4 from the start of block 1.
void CKV_MemoryStream::CopyOut(KV_BYTE* dst, KV_UINT64 offset, size_t size)
{
    if (m_dwFlags & KV_MEMSTREAM_CONSECUTIVE) {
        memcpy(dst, m_Blocks[0] + offset, size);
        return;
    }
    while (size > 0) {
        KV_UINT64 within = offset % m_nGrowSize;
        size_t n = (size_t)KV_MIN((KV_UINT64)size, m_nGrowSize - within);
        memcpy(dst, m_Blocks[(KV_INT32)(offset / m_nGrowSize)] + within, n);
        dst += n;
        offset += n;
        size -= n;
    }
}

void CKV_MemoryStream::CopyIn(const KV_BYTE* src, KV_UINT64 offset, size_t size)
{
    if (m_dwFlags & KV_MEMSTREAM_CONSECUTIVE) {
        memcpy(m_Blocks[0] + offset, src, size);
        return;
    }
    while (size > 0) {
        KV_UINT64 within = offset % m_nGrowSize;
        size_t n = (size_t)KV_MIN((KV_UINT64)size, m_nGrowSize - within);
        memcpy(m_Blocks[(KV_INT32)(offset / m_nGrowSize)] + within, src, n);
        src += n;
        offset += n;
        size -= n;
    }
}

// Fills the gap left by a write past the end: with 100 bytes stored and a write at 150, bytes 100
// to 149 are cleared. The storage must already have grown to cover them.
void CKV_MemoryStream::Zero(KV_UINT64 offset, KV_UINT64 size)
{
    if (m_dwFlags & KV_MEMSTREAM_CONSECUTIVE) {
        memset(m_Blocks[0] + offset, 0, (size_t)size);
        return;
    }
    while (size > 0) {
        KV_UINT64 within = offset % m_nGrowSize;
        KV_UINT64 n = KV_MIN(size, m_nGrowSize - within);
        memset(m_Blocks[(KV_INT32)(offset / m_nGrowSize)] + within, 0, (size_t)n);
        offset += n;
        size -= n;
    }
}

bool CKV_MemoryStream::ReadBlock(void* buffer, KV_FILESIZE offset, size_t size)
{
    CKV_CSLock lock(&m_Mutex);
    if (!buffer || size == 0 || offset < 0)
        return false;
    KV_UINT64 start = (KV_UINT64)offset;
    if (m_bUseRange) {
        // A window hides what lies outside it, as the file stream's range does.
        if ((KV_UINT64)size > m_nRangeSize || start > m_nRangeSize - size)
            return false;
        start += m_nRangeOffset;
    }
    if ((KV_UINT64)size > m_nSize || start > m_nSize - size)
        return false;
    CopyOut(static_cast<KV_BYTE*>(buffer), start, size);
    // Positional reads move the shared position too, so a sequential read afterwards continues
    // behind this block.
    m_nPosition = start + size;
    return true;
}

size_t CKV_MemoryStream::ReadBlock(void* buffer, size_t size)
{
    CKV_CSLock lock(&m_Mutex);
    if (m_nPosition >= m_nSize)
        return 0;
    KV_UINT64 left = m_nSize - m_nPosition;
    if (m_bUseRange) {
        KV_UINT64 end = m_nRangeOffset + m_nRangeSize;
        if (m_nPosition < m_nRangeOffset || m_nPosition >= end)
            return 0;
        left = KV_MIN(left, end - m_nPosition);
    }
    // Shortens the request to what remains, so a read near the end returns a partial count.
    // GetPosition then supplies a window-relative offset, since the positional overload adds the
    // range offset itself.
    size = (size_t)KV_MIN((KV_UINT64)size, left);
    return ReadBlock(buffer, GetPosition(), size) ? size : 0;
}

bool CKV_MemoryStream::GrowConsecutive(KV_UINT64 end)
{
    if (end > KV_MAX_ALLOC_SIZE)
        return false;
    // Rounds up to whole grow steps: an end of 70000 with a step of 65536 gives 131072. When
    // rounding passes the allocation limit, the exact end is used instead.
    KV_UINT64 capacity = (end + m_nGrowSize - 1) / m_nGrowSize * m_nGrowSize;
    if (capacity > KV_MAX_ALLOC_SIZE)
        capacity = end;
    IKV_Allocator* pAllocator = m_Blocks.GetAllocator();
    KV_BYTE* pOld = m_Blocks.GetSize() > 0 ? m_Blocks[0] : nullptr;
    if (pOld && (m_dwFlags & KV_MEMSTREAM_TAKEOVER)) {
        // The result is checked before block 0 is replaced, so a failed reallocation keeps the old
        // pointer and data in use.
        KV_BYTE* p = (KV_BYTE*)KV_AllocatorRealloc(pAllocator, pOld, (size_t)capacity);
        if (!p)
            return false;
        m_Blocks[0] = p;
    } else {
        // A buffer of our own, also in place of a caller's buffer that we may not resize or
        // free: its data is copied over and the caller's buffer is left as it is.
        KV_BYTE* p = (KV_BYTE*)KV_AllocatorAlloc(pAllocator, (size_t)capacity);
        if (!p)
            return false;
        if (!pOld && !m_Blocks.Add(p)) {
            KV_AllocatorFree(pAllocator, p);
            return false;
        }
        if (pOld) {
            memcpy(p, pOld, (size_t)KV_MIN(m_nSize, m_nCapacity));
            m_Blocks[0] = p;
        }
        // Block 0 is now the stream's own allocation, so later growth may reallocate it and
        // destruction must free it.
        m_dwFlags |= KV_MEMSTREAM_TAKEOVER;
    }
    m_nCapacity = capacity;
    return true;
}

bool CKV_MemoryStream::GrowBlocks(KV_UINT64 end)
{
    // Requires end > m_nCapacity, as WriteBlock ensures. With a capacity of 65536 and an end of
    // 150000, 84464 bytes are lacking, which takes two blocks of 65536.
    KV_UINT64 count = (end - m_nCapacity + m_nGrowSize - 1) / m_nGrowSize;
    KV_INT32 oldCount = m_Blocks.GetSize();
    if (count > (KV_UINT64)(0x7FFFFFF - oldCount))
        return false;
    if (!m_Blocks.SetSize(oldCount + (KV_INT32)count))
        return false;
    IKV_Allocator* pAllocator = m_Blocks.GetAllocator();
    for (KV_INT32 i = 0; i < (KV_INT32)count; i++) {
        KV_BYTE* p = (KV_BYTE*)KV_AllocatorAlloc(pAllocator, (size_t)m_nGrowSize);
        if (!p) {
            // Undoes the partial growth: the new blocks are freed and the list shrinks back, while
            // m_nCapacity has not yet changed.
            for (KV_INT32 j = 0; j < i; j++)
                KV_AllocatorFree(pAllocator, m_Blocks[oldCount + j]);
            m_Blocks.SetSize(oldCount);
            return false;
        }
        m_Blocks[oldCount + i] = p;
    }
    m_nCapacity += count * m_nGrowSize;
    return true;
}

bool CKV_MemoryStream::WriteBlock(const void* data, size_t size)
{
    // Held across both the size lookup and the write, so no other thread can append in between.
    // With a range set, GetSize gives the window's end, where no further byte fits, so the append
    // returns false.
    CKV_CSLock lock(&m_Mutex);
    return WriteBlock(data, GetSize(), size);
}

bool CKV_MemoryStream::WriteBlock(const void* data, KV_FILESIZE offset, size_t size)
{
    CKV_CSLock lock(&m_Mutex);
    if (!data || size == 0 || offset < 0)
        return false;
    KV_UINT64 start = (KV_UINT64)offset;
    if (m_bUseRange) {
        // A window is not grown, as the file stream's is not: a write must fit inside it.
        if ((KV_UINT64)size > m_nRangeSize || start > m_nRangeSize - size)
            return false;
        start += m_nRangeOffset;
    }
    // Rejects an end that would wrap around 64 bits and so appear to fit the present capacity.
    if ((KV_UINT64)size > ~(KV_UINT64)0 - start)
        return false;
    KV_UINT64 end = start + size;
    if (end > m_nCapacity) {
        bool grown = (m_dwFlags & KV_MEMSTREAM_CONSECUTIVE) ? GrowConsecutive(end) : GrowBlocks(end);
        if (!grown)
            return false;
    }
    // Whatever the blocks held before, a gap reads as zero.
    if (start > m_nSize)
        Zero(m_nSize, start - m_nSize);
    CopyIn(static_cast<const KV_BYTE*>(data), start, size);
    m_nPosition = end;
    if (end > m_nSize)
        m_nSize = end;
    return true;
}

bool CKV_MemoryStream::IsConsecutive()
{
    CKV_CSLock lock(&m_Mutex);
    return (m_dwFlags & KV_MEMSTREAM_CONSECUTIVE) != 0;
}

// In consecutive mode this reserves a first buffer if there is none, leaving the size at 0. In
// block mode initialSize is not used, and the grow size can change only before the first block
// exists.
void CKV_MemoryStream::EstimateSize(size_t initialSize, size_t growSize)
{
    CKV_CSLock lock(&m_Mutex);
    if (m_dwFlags & KV_MEMSTREAM_CONSECUTIVE) {
        if (m_Blocks.GetSize() == 0) {
            size_t size = KV_MIN(KV_MAX(initialSize, (size_t)kMinimumGrowSize), (size_t)KV_MAX_ALLOC_SIZE);
            KV_BYTE* p = (KV_BYTE*)KV_AllocatorAlloc(m_Blocks.GetAllocator(), size);
            if (p && m_Blocks.Add(p)) {
                m_nCapacity = size;
                m_dwFlags |= KV_MEMSTREAM_TAKEOVER;
            } else if (p) {
                KV_AllocatorFree(m_Blocks.GetAllocator(), p);
            }
        }
    } else if (m_Blocks.GetSize() > 0) {
        // The block size addresses every byte already written: it stays.
        return;
    }
    m_nGrowSize = KV_MAX((KV_UINT64)growSize, kMinimumGrowSize);
}

// In block mode this is only the first block. A later write that grows a consecutive stream can
// replace the buffer, so the pointer must not be kept across writes.
KV_BYTE* CKV_MemoryStream::GetBuffer()
{
    CKV_CSLock lock(&m_Mutex);
    return m_Blocks.GetSize() > 0 ? m_Blocks[0] : nullptr;
}

bool CKV_MemoryStream::AttachBuffer(KV_BYTE* buffer, size_t size, bool bTakeOver)
{
    CKV_CSLock lock(&m_Mutex);
    if (!(m_dwFlags & KV_MEMSTREAM_CONSECUTIVE) || !buffer)
        return false;
    // Reserves the list slot before anything is freed, so that running out of memory here leaves
    // the old state intact.
    if (m_Blocks.GetSize() == 0 && !m_Blocks.Add(nullptr))
        return false;
    // Blocks the stream owns are freed, not dropped (re-attaching block 0 keeps it alive).
    if ((m_dwFlags & KV_MEMSTREAM_TAKEOVER) && m_Blocks[0] && m_Blocks[0] != buffer)
        KV_AllocatorFree(m_Blocks.GetAllocator(), m_Blocks[0]);
    m_Blocks[0] = buffer;
    m_nCapacity = size;
    m_nSize = size;
    m_nPosition = 0;
    m_dwFlags = bTakeOver ? KV_MEMSTREAM_CONSECUTIVE | KV_MEMSTREAM_TAKEOVER : KV_MEMSTREAM_CONSECUTIVE;
    m_bUseRange = 0;
    return true;
}

void CKV_MemoryStream::DetachBuffer()
{
    CKV_CSLock lock(&m_Mutex);
    if (!(m_dwFlags & KV_MEMSTREAM_CONSECUTIVE))
        return;
    // Drops the pointer without freeing it, even when the stream owned the buffer; from here on
    // the caller is responsible for it.
    m_Blocks.RemoveAll();
    m_nCapacity = 0;
    m_nSize = 0;
    m_nPosition = 0;
    // Without the consecutive flag the stream is in block mode, and takeover makes it free the
    // blocks that later writes allocate.
    m_dwFlags = KV_MEMSTREAM_TAKEOVER;
    m_bUseRange = 0;
}

KV_UINT64 CKV_MemoryStream::GetCapacity()
{
    CKV_CSLock lock(&m_Mutex);
    return m_nCapacity;
}

KV_UINT64 CKV_MemoryStream::GetGrowSize()
{
    CKV_CSLock lock(&m_Mutex);
    return m_nGrowSize;
}

KV_INT32 CKV_MemoryStream::GetBlockCount()
{
    CKV_CSLock lock(&m_Mutex);
    return m_Blocks.GetSize();
}

IKV_MemoryStream* KV_CreateMemoryStream(bool bConsecutive, IKV_Allocator* pAllocator)
{
    return new (pAllocator) CKV_MemoryStream(bConsecutive, pAllocator);
}

IKV_MemoryStream* KV_CreateMemoryStream(KV_BYTE* buffer, size_t size, bool bTakeOver,
                                        IKV_Allocator* pAllocator)
{
    CKV_MemoryStream* pStream = new (pAllocator) CKV_MemoryStream(buffer, size, bTakeOver, pAllocator);
    // After a failed Add the block list is empty, so Release destroys the stream without freeing
    // the caller's buffer, even with bTakeOver.
    if (pStream && buffer && pStream->GetBuffer() != buffer) {
        // No room for the block list: the buffer stays the caller's.
        pStream->Release();
        return nullptr;
    }
    return pStream;
}
