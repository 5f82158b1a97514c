#pragma once
// A reader that goes through a fixed pool of caller-supplied chunk buffers: reads are served
// from cached chunks, and a missing chunk replaces the least recently used one.
#include "kv_basic.h"
#include "kv_basic_stream.h"
#include "kvcrt_posix.h"

struct KV_CACHECHUNK
{
    KV_BYTE* pBuffer;
    KV_FILESIZE offset;
    // Stamps and the use counter are 64-bit (in the record's padding): a 32-bit counter would
    // wrap after 2^32 uses and make the newest chunks look the oldest.
    KV_UINT64 stamp;
};
static_assert(sizeof(KV_CACHECHUNK) == 24, "a chunk record is 24 bytes");

// The chunk table; no lock of its own (used under its reader's mutex). The records in use are
// the first nChunksInUse ones, sorted by file offset.
struct CKV_FileCache
{
    IKV_Allocator* pAllocator = nullptr;
    KV_UINT32 nChunkSize = 0;
    KV_UINT32 nChunkCount = 0;
    KV_UINT32 nChunksInUse = 0;
    KV_UINT32 nLastChunk = 0;
    KV_UINT64 nUseCounter = 0;
    KV_CACHECHUNK* pChunks = nullptr;
    // The source's size when the chunks in use were loaded. A load that finds another size
    // empties the cache and fails: a short last chunk, or the bounds the caller checked, would
    // no longer match the source.
    KV_FILESIZE nSourceSize = 0;

    // Straight from the source when there is no chunk table. The caller checks the bounds.
    bool ReadBlock(IKV_FileRead* pSource, void* buffer, KV_FILESIZE offset, size_t size);
    bool PreCache(IKV_FileRead* pSource, KV_FILESIZE offset, KV_INT32 count);
    // The record for chunkStart, or null with index at the insertion point.
    KV_CACHECHUNK* SearchChunk(KV_UINT32& index, KV_FILESIZE chunkStart);
    // Loads chunkStart into a free or the least recently used record and moves that record to
    // the insertion index (updated to where it ends up); null when the source read fails, the
    // source ends before chunkStart or its size is no longer nSourceSize (the cache is then
    // emptied and nSourceSize takes the new size).
    KV_CACHECHUNK* CacheChunk(KV_UINT32& index, KV_FILESIZE chunkStart, IKV_FileRead* pSource);
    // Bytes the chunk at chunkStart holds once loaded: a whole chunk, or what is left of the
    // source at nSourceSize.
    size_t ChunkBytes(KV_FILESIZE chunkStart) const;
    void Empty();

private:
    KV_CACHECHUNK* FindOrLoad(KV_UINT32& index, KV_FILESIZE chunkStart, IKV_FileRead* pSource);
    void Stamp(KV_UINT32 index);
    void MoveRecord(KV_UINT32 from, KV_UINT32 to);
};

struct CKV_CachedData
{
    CKV_FileCache cache;
    IKV_FileRead* pSource = nullptr;
    KV_FILESIZE position = 0;
    KV_INT32 bTakeOver = 0;
};

// Made with Create (in the allocator given) or a plain new-expression (in the default
// manager); Release frees the reader where it came from, and its data into the allocator
// given to Init, whether or not Init ran or succeeded.
class CKV_CachedFileRead final : public IKV_FileStream
{
public:
    CKV_CachedFileRead();
    // Null without memory.
    static CKV_CachedFileRead* Create(IKV_Allocator* pAllocator = nullptr);
    // A plain new-expression goes through the default manager, where Release frees it; null
    // without memory.
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* pointer) noexcept;

    // Chunk i is the slice of buffer at i * chunkSize (not owned). Chunks below 4096 bytes or a
    // null buffer: no cache, every read goes to the source. False when already initialised
    // or out of memory.
    bool Init(KV_UINT32 chunkSize, KV_INT32 chunkCount, KV_BYTE* buffer, IKV_Allocator* pAllocator);
    // Lets the previous source go (releasing it when the reader owned it), takes the new one,
    // empties the cache and starts at position 0. False before Init.
    bool AttachFile(IKV_FileRead* pSource, bool bTakeOver);
    // Loads up to count chunks from the one holding offset.
    bool PreCache(KV_FILESIZE offset, KV_INT32 count);

    IKV_FileStream* Retain() override;
    void Release() override;
    KV_FILESIZE GetSize() override;
    KV_FILESIZE GetPosition() override;
    bool IsEOF() override;
    bool SetRange(KV_FILESIZE, KV_FILESIZE) override { return false; }
    void ClearRange() override {}
    size_t ReadBlock(void* buffer, size_t size) override;
    // False (the position unchanged) unless all of offset + size lies inside the source as it
    // is now.
    bool ReadBlock(void* buffer, KV_FILESIZE offset, size_t size) override;
    // The reader does not write.
    bool WriteBlock(const void*, KV_FILESIZE, size_t) override { return false; }
    bool WriteBlock(const void*, size_t) override { return false; }
    bool Flush() override { return false; }

    // The chunk table, for inspection.
    const CKV_FileCache* GetCache();

private:
    explicit CKV_CachedFileRead(IKV_Allocator* pAllocator);
    // Only Create places a reader in another allocator, so that it knows which one.
    static void* operator new(size_t size, IKV_Allocator* pAllocator) noexcept;
    static void operator delete(void* pointer, IKV_Allocator* pAllocator) noexcept;
    ~CKV_CachedFileRead();
    void LetSourceGo();
    // The source is asked for its size on every read: one that changed size since the chunks
    // were loaded may no longer hold what they do, so the cache then starts afresh.
    KV_FILESIZE SourceSizeNow();

    KV_MUTEX m_Mutex;
    CKV_CachedData* m_pData;
    KV_INT32 m_nRefCount;
    // Where the reader itself lives (null: the default manager).
    IKV_Allocator* m_pAllocator;

    friend class CKV_CachedFileReadTestAccess;
};
