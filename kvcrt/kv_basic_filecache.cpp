/*
 * Serves reads of an IKV_FileRead source from chunks kept in memory. CKV_CachedFileRead holds the
 * source, the position and the mutex, checks each block against the source's present size and
 * passes it to CKV_FileCache, which does no locking itself. The records in use stand at the front
 * of pChunks, sorted by offset for a halving search, and when none is free the one with the lowest
 * stamp is reused. Init() must succeed before AttachFile() can, and reads deliver nothing until a
 * source is attached. A change in the source's size drops all chunks.
 */
#include "kv_basic_filecache.h"

#include "kv_basic_memmgr.h"

#include <cstring>
#include <new>

// CKV_FileCache

void CKV_FileCache::Empty()
{
    nChunksInUse = 0;
    nLastChunk = 0;
    nUseCounter = 0;
    // The records keep their buffers. Their old offsets do no harm, since a search looks only at
    // the first nChunksInUse records.
    for (KV_UINT32 i = 0; pChunks && i < nChunkCount; i++)
        pChunks[i].stamp = 0;
}

void CKV_FileCache::Stamp(KV_UINT32 index)
{
    // A higher stamp means a later use; CacheChunk() reuses the record with the lowest. The index
    // kept below is where the next search starts.
    pChunks[index].stamp = ++nUseCounter;
    nLastChunk = index;
}

// When the chunk is missing, index receives the place where its record would have to be inserted
// to keep the offsets in order.
KV_CACHECHUNK* CKV_FileCache::SearchChunk(KV_UINT32& index, KV_FILESIZE chunkStart)
{
    index = 0;
    if (nChunksInUse == 0)
        return nullptr;
    // The last index may be out of range, or name another record after a move. It is only a
    // starting guess: any record in use splits the sorted list correctly.
    KV_UINT32 last = nLastChunk < nChunksInUse ? nLastChunk : 0;
    if (pChunks[last].offset == chunkStart) {
        index = last;
        return &pChunks[last];
    }
    // Halving over the records before the last one used, or after it.
    KV_UINT32 low = chunkStart < pChunks[last].offset ? 0 : last + 1;
    KV_UINT32 high = chunkStart < pChunks[last].offset ? last : nChunksInUse;
    // With offsets 0, 4096, 12288 and 16384, last at 1 and 8192 wanted, the search runs over 2 to
    // 4, tries 3, then 2, and ends with index 2, just before 12288.
    while (low < high) {
        KV_UINT32 middle = (low + high) / 2;
        if (pChunks[middle].offset == chunkStart) {
            index = middle;
            return &pChunks[middle];
        }
        if (pChunks[middle].offset < chunkStart)
            low = middle + 1;
        else
            high = middle;
    }
    index = low;
    return nullptr;
}

void CKV_FileCache::MoveRecord(KV_UINT32 from, KV_UINT32 to)
{
    if (from == to)
        return;
    // Shifting the neighbours overwrites this place, so the record is saved first. Moving 1 to 3
    // in A B C D gives A C D B. Buffer pointers travel with their records; the chunk bytes stay
    // put.
    KV_CACHECHUNK record = pChunks[from];
    if (from < to)
        memmove(&pChunks[from], &pChunks[from + 1], (to - from) * sizeof(KV_CACHECHUNK));
    else
        memmove(&pChunks[to + 1], &pChunks[to], (from - to) * sizeof(KV_CACHECHUNK));
    pChunks[to] = record;
}

// Expects a chunkStart that is not cached and the index that SearchChunk() gave for it. On success
// index is updated to where the record ended up, so that the caller stamps the right one.
KV_CACHECHUNK* CKV_FileCache::CacheChunk(KV_UINT32& index, KV_FILESIZE chunkStart, IKV_FileRead* pSource)
{
    KV_UINT32 picked;
    if (nChunksInUse < nChunkCount) {
        // A free record is taken from just behind those in use; it counts as in use from here on,
        // and the failure path below has to take that back.
        picked = nChunksInUse++;
    } else {
        picked = 0;
        for (KV_UINT32 i = 1; i < nChunksInUse; i++)
            if (pChunks[i].stamp < pChunks[picked].stamp)
                picked = i;
    }
    KV_FILESIZE sourceSize = pSource->GetSize();
    // The source changed size after the caller looked, so the cached chunks may be stale. The load
    // fails, and the next read starts with an empty cache and the new size.
    if (sourceSize != nSourceSize) {
        Empty();
        nSourceSize = sourceSize;
        return nullptr;
    }
    size_t size = ChunkBytes(chunkStart);
    if (size == 0 || !pSource->ReadBlock(pChunks[picked].pBuffer, chunkStart, size)) {
        // The record's buffer holds nothing usable now: it leaves the records in use.
        MoveRecord(picked, nChunksInUse - 1);
        nChunksInUse--;
        return nullptr;
    }
    pChunks[picked].offset = chunkStart;
    // Removing the picked record before the insertion point moves that point down by one.
    KV_UINT32 target = picked < index ? index - 1 : index;
    // In a full cache with offsets 0, 4096 and 8192, loading 12288 comes with index 3. If record 0
    // is reused, the target is 2 and the order becomes 4096, 8192, 12288.
    MoveRecord(picked, target);
    index = target;
    return &pChunks[target];
}

KV_CACHECHUNK* CKV_FileCache::FindOrLoad(KV_UINT32& index, KV_FILESIZE chunkStart, IKV_FileRead* pSource)
{
    KV_CACHECHUNK* pChunk = SearchChunk(index, chunkStart);
    return pChunk ? pChunk : CacheChunk(index, chunkStart, pSource);
}

size_t CKV_FileCache::ChunkBytes(KV_FILESIZE chunkStart) const
{
    // For a source of 10000 bytes and chunks of 4096, the chunk at 8192 has 1808 bytes and one at
    // 12288 has none.
    KV_FILESIZE available = nSourceSize - chunkStart;
    return available > 0 ? (size_t)KV_MIN((KV_FILESIZE)nChunkSize, available) : 0;
}

bool CKV_FileCache::ReadBlock(IKV_FileRead* pSource, void* buffer, KV_FILESIZE offset, size_t size)
{
    if (!pChunks)
        return pSource->ReadBlock(buffer, offset, size);
    KV_BYTE* out = static_cast<KV_BYTE*>(buffer);
    // Rounds down to a chunk boundary: offset 10000 with chunks of 4096 gives 8192. The caller has
    // already ruled out a negative offset and a size of 0.
    KV_FILESIZE chunkStart = (KV_FILESIZE)nChunkSize * (offset / nChunkSize);
    KV_UINT32 index;
    KV_CACHECHUNK* pChunk = FindOrLoad(index, chunkStart, pSource);
    // Each round copies the part of the request that lies in one chunk. For 5000 bytes at 10000
    // with chunks of 4096, that is 2288 bytes from the chunk at 8192 and 2712 from the one at
    // 12288.
    for (;;) {
        // A chunk holds what its load read: all of it, or up to the source's end (the cache
        // is emptied when the source is found at another size).
        size_t n = (size_t)KV_MIN((KV_FILESIZE)size, chunkStart + nChunkSize - offset);
        if (!pChunk || (size_t)(offset - chunkStart) + n > ChunkBytes(chunkStart))
            return false;
        memcpy(out, pChunk->pBuffer + (offset - chunkStart), n);
        // Stamped before the next chunk is loaded, so that with several records the load reuses an
        // older one.
        Stamp(index);
        out += n;
        size -= n;
        if (size == 0)
            return true;
        chunkStart += nChunkSize;
        offset = chunkStart;
        // As the records are sorted, the following chunk can only be the next record. If it is not
        // there, this index is already its insertion point, and no search is needed.
        index++;
        if (index < nChunksInUse && pChunks[index].offset == chunkStart)
            pChunk = &pChunks[index];
        else
            pChunk = CacheChunk(index, chunkStart, pSource);
    }
}

bool CKV_FileCache::PreCache(IKV_FileRead* pSource, KV_FILESIZE offset, KV_INT32 count)
{
    if (!pChunks || !pSource || offset < 0 || count <= 0)
        return false;
    KV_FILESIZE sourceSize = pSource->GetSize();
    if (offset >= sourceSize)
        return false;
    KV_FILESIZE chunkStart = (KV_FILESIZE)nChunkSize * (offset / nChunkSize);
    // Reaching the end of the source early is no failure. A count above the number of records
    // makes later chunks push out earlier ones.
    for (KV_INT32 done = 0; done < count && chunkStart < sourceSize; done++, chunkStart += nChunkSize) {
        KV_UINT32 index;
        if (!FindOrLoad(index, chunkStart, pSource))
            return false;
        Stamp(index);
    }
    return true;
}

// CKV_CachedFileRead

CKV_CachedFileRead::CKV_CachedFileRead() : CKV_CachedFileRead(nullptr) {}

CKV_CachedFileRead::CKV_CachedFileRead(IKV_Allocator* pAllocator)
    : m_pData(nullptr), m_nRefCount(1), m_pAllocator(pAllocator)
{
    KV_Mutex_Initialize(&m_Mutex);
}

CKV_CachedFileRead* CKV_CachedFileRead::Create(IKV_Allocator* pAllocator)
{
    return new (pAllocator) CKV_CachedFileRead(pAllocator);
}

// Plain new allocates with a null allocator, and the default constructor stores null as well, so
// Release() frees the object the same way. Being noexcept, a null result makes the new expression
// yield null without running the constructor.
void* CKV_CachedFileRead::operator new(size_t size) noexcept
{
    return KV_AllocatorAlloc(nullptr, size);
}

void CKV_CachedFileRead::operator delete(void* pointer) noexcept
{
    KV_AllocatorFree(nullptr, pointer);
}

void* CKV_CachedFileRead::operator new(size_t size, IKV_Allocator* pAllocator) noexcept
{
    return KV_AllocatorAlloc(pAllocator, size);
}

void CKV_CachedFileRead::operator delete(void* pointer, IKV_Allocator* pAllocator) noexcept
{
    KV_AllocatorFree(pAllocator, pointer);
}

// Only the mutex is left to clean up here; Release() has already given up the source and the cache
// data.
CKV_CachedFileRead::~CKV_CachedFileRead()
{
    KV_Mutex_Destroy(&m_Mutex);
}

bool CKV_CachedFileRead::Init(KV_UINT32 chunkSize, KV_INT32 chunkCount, KV_BYTE* buffer,
                              IKV_Allocator* pAllocator)
{
    CKV_CSLock lock(&m_Mutex);
    if (m_pData)
        return false;
    CKV_CachedData* pData = new (pAllocator) CKV_CachedData;
    if (!pData)
        return false;
    pData->cache.pAllocator = pAllocator;
    // Other values are no error: pChunks stays null and reads go straight to the source. The
    // buffer must hold chunkCount times chunkSize bytes and outlive the reader, which never frees
    // it.
    if (chunkSize >= 4096 && buffer && chunkCount > 0) {
        if (!CheckSizeAndUnit((size_t)chunkCount, sizeof(KV_CACHECHUNK), KVMEM_NONLEAVE)) {
            KV_AllocatorFree(pAllocator, pData);
            return false;
        }
        KV_CACHECHUNK* pChunks =
            (KV_CACHECHUNK*)KV_AllocatorAlloc(pAllocator, (size_t)chunkCount * sizeof(KV_CACHECHUNK));
        if (!pChunks) {
            KV_AllocatorFree(pAllocator, pData);
            return false;
        }
        // Record i gets the i-th slice of the buffer: with chunks of 4096, record 3 starts at byte
        // 12288. The cast keeps the product from being computed in 32 bits.
        for (KV_INT32 i = 0; i < chunkCount; i++)
            pChunks[i] = {buffer + (size_t)i * chunkSize, 0, 0};
        pData->cache.pChunks = pChunks;
        pData->cache.nChunkSize = chunkSize;
        pData->cache.nChunkCount = (KV_UINT32)chunkCount;
    }
    // Set last, so a failed Init() leaves the object as it was and may be repeated; after a
    // success a further call is refused.
    m_pData = pData;
    return true;
}

void CKV_CachedFileRead::LetSourceGo()
{
    // The source is released only if AttachFile() was told to take it over; otherwise it remains
    // the caller's. Callers make sure that m_pData exists.
    if (m_pData->pSource && m_pData->bTakeOver)
        m_pData->pSource->Release();
    m_pData->pSource = nullptr;
    m_pData->bTakeOver = 0;
}

bool CKV_CachedFileRead::AttachFile(IKV_FileRead* pSource, bool bTakeOver)
{
    CKV_CSLock lock(&m_Mutex);
    if (!m_pData)
        return false;
    // Attaching the same source again must not release it, since it goes on being used; only the
    // ownership flag and the cache state change. A null source detaches the old one.
    if (pSource != m_pData->pSource)
        LetSourceGo();
    m_pData->pSource = pSource;
    m_pData->bTakeOver = bTakeOver ? 1 : 0;
    m_pData->cache.Empty();
    m_pData->cache.nSourceSize = pSource ? pSource->GetSize() : 0;
    // A new source is read from its start.
    m_pData->position = 0;
    return true;
}

bool CKV_CachedFileRead::PreCache(KV_FILESIZE offset, KV_INT32 count)
{
    CKV_CSLock lock(&m_Mutex);
    if (!m_pData || !m_pData->pSource)
        return false;
    // CacheChunk() fails when it meets a new size itself, so the size is brought up to date before
    // loading.
    SourceSizeNow();
    return m_pData->cache.PreCache(m_pData->pSource, offset, count);
}

IKV_FileStream* CKV_CachedFileRead::Retain()
{
    CKV_CSLock lock(&m_Mutex);
    m_nRefCount++;
    return this;
}

void CKV_CachedFileRead::Release()
{
    {
        CKV_CSLock lock(&m_Mutex);
        if (--m_nRefCount > 0)
            return;
    }
    if (m_pData) {
        // This allocator is stored inside the data about to be freed, and may differ from the one
        // the object came from.
        IKV_Allocator* pDataAllocator = m_pData->cache.pAllocator;
        LetSourceGo();
        KV_AllocatorFree(pDataAllocator, m_pData->cache.pChunks);
        m_pData->~CKV_CachedData();
        KV_AllocatorFree(pDataAllocator, m_pData);
    }
    IKV_Allocator* pAllocator = m_pAllocator;
    this->~CKV_CachedFileRead();
    KV_AllocatorFree(pAllocator, this);
}

KV_FILESIZE CKV_CachedFileRead::GetSize()
{
    CKV_CSLock lock(&m_Mutex);
    return m_pData && m_pData->pSource ? m_pData->pSource->GetSize() : 0;
}

KV_FILESIZE CKV_CachedFileRead::GetPosition()
{
    CKV_CSLock lock(&m_Mutex);
    return m_pData ? m_pData->position : 0;
}

bool CKV_CachedFileRead::IsEOF()
{
    CKV_CSLock lock(&m_Mutex);
    if (!m_pData || !m_pData->pSource)
        return true;
    return m_pData->position >= m_pData->pSource->GetSize();
}

KV_FILESIZE CKV_CachedFileRead::SourceSizeNow()
{
    CKV_FileCache& cache = m_pData->cache;
    KV_FILESIZE size = m_pData->pSource->GetSize();
    // A source of another size may have other contents too, so no chunk is kept. Callers hold the
    // mutex and have checked that there is a source.
    if (size != cache.nSourceSize) {
        cache.Empty();
        cache.nSourceSize = size;
    }
    return size;
}

bool CKV_CachedFileRead::ReadBlock(void* buffer, KV_FILESIZE offset, size_t size)
{
    CKV_CSLock lock(&m_Mutex);
    if (!m_pData || !m_pData->pSource || !buffer || offset < 0 || size == 0)
        return false;
    KV_FILESIZE sourceSize = SourceSizeNow();
    // Testing size first makes the cast and the subtraction sound. With a source of 10000 bytes,
    // offset 9000 allows 1000 bytes but not 1001.
    if ((KV_UINT64)size > (KV_UINT64)sourceSize || offset > sourceSize - (KV_FILESIZE)size ||
        !m_pData->cache.ReadBlock(m_pData->pSource, buffer, offset, size))
        return false;
    // A read at an offset also moves the position, so a sequential read goes on behind it. A
    // failed read leaves the position alone.
    m_pData->position = offset + (KV_FILESIZE)size;
    return true;
}

size_t CKV_CachedFileRead::ReadBlock(void* buffer, size_t size)
{
    CKV_CSLock lock(&m_Mutex);
    if (!m_pData || !m_pData->pSource || size == 0)
        return 0;
    KV_FILESIZE left = SourceSizeNow() - m_pData->position;
    // The position can lie beyond the end when the source has shrunk since the last read.
    if (left <= 0)
        return 0;
    // With 10000 bytes and position 9500, a request for 4096 becomes 500, so the overload for
    // whole blocks can satisfy it.
    size_t n = (size_t)KV_MIN((KV_UINT64)size, (KV_UINT64)left);
    return ReadBlock(buffer, m_pData->position, n) ? n : 0;
}

const CKV_FileCache* CKV_CachedFileRead::GetCache()
{
    CKV_CSLock lock(&m_Mutex);
    // The lock covers only fetching the pointer, not its later use. It points into m_pData and
    // dies with the final Release().
    return m_pData ? &m_pData->cache : nullptr;
}
