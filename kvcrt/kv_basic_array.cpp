/*
 * Two growable containers of fixed-size elements, both handling elements as raw bytes, so no
 * constructor or destructor runs. The basic array keeps one contiguous block: insertion, appending
 * and copying first get room through SetSize and then move bytes, and growth can move the block,
 * so earlier element pointers go stale. The segmented array instead adds fixed-size segments and
 * finds them through a tree of index blocks, so growth leaves existing elements where they are. In
 * both, requests for more room report failure and keep the stored elements when memory runs out.
 */
#include "kv_basic_array.h"

#include <cstring>

namespace {

const KV_INT32 kMaxUnitSize = 0x10000000;
// Limits the bytes of one basic array. Callers divide it by the unit size to get the element
// limit, which avoids multiplying into overflow: 4-byte units allow 67108864 elements.
const KV_INT32 kMaxTotal = 0x10000000;

} // namespace

// CKV_BasicArray

CKV_BasicArray::CKV_BasicArray(KV_INT32 unitSize, IKV_Allocator* pAllocator)
    : m_pAllocator(pAllocator), m_pData(nullptr), m_nSize(0), m_nMaxSize(0), m_nGrowBy(0),
      m_nUnitSize(unitSize > 0 && unitSize <= kMaxUnitSize ? unitSize : 4)
{
}

// The result of Copy cannot be returned from here: when allocation fails, the new array is simply
// empty. A caller that must know compares the sizes, as InsertAt does.
CKV_BasicArray::CKV_BasicArray(const CKV_BasicArray& other, IKV_Allocator* pAllocator)
    : m_pAllocator(pAllocator), m_pData(nullptr), m_nSize(0), m_nMaxSize(0), m_nGrowBy(0),
      m_nUnitSize(other.m_nUnitSize)
{
    Copy(other);
}

CKV_BasicArray::~CKV_BasicArray()
{
    FreeData();
}

void CKV_BasicArray::FreeData()
{
    if (m_pData)
        KV_AllocatorFree(m_pAllocator, m_pData);
    m_pData = nullptr;
    m_nSize = m_nMaxSize = 0;
}

// Elements that come into use are zeroed. A negative nGrowBy keeps the current growth step, and
// zero lets CapacityFor choose one from the size.
bool CKV_BasicArray::SetSize(KV_INT32 nNewSize, KV_INT32 nGrowBy)
{
    // A request that cannot be met must not cost the caller its elements.
    if (nNewSize < 0 || nNewSize > kMaxTotal / m_nUnitSize)
        return false;
    if (nGrowBy >= 0)
        m_nGrowBy = nGrowBy;
    if (nNewSize == 0) {
        // Size zero gives the memory back, whereas shrinking to any other size keeps the block for
        // later growth.
        FreeData();
        return true;
    }
    if (!m_pData)
        return AllocateExactly(nNewSize);
    if (nNewSize <= m_nMaxSize) {
        // Shrinking only lowers m_nSize and leaves old bytes behind it, so slots that come back
        // into use must be cleared again. When shrinking, the range is empty and nothing is
        // written.
        ZeroUnits(m_nSize, nNewSize);
        m_nSize = nNewSize;
        return true;
    }
    return GrowTo(nNewSize);
}

// The first allocation has no spare room; that is added only once the array grows beyond it.
bool CKV_BasicArray::AllocateExactly(KV_INT32 nNewSize)
{
    void* p = KV_AllocatorAlloc(m_pAllocator, (size_t)nNewSize * (size_t)m_nUnitSize);
    if (!p) {
        m_nSize = m_nMaxSize = 0;
        return false;
    }
    m_pData = static_cast<KV_BYTE*>(p);
    ZeroUnits(0, nNewSize);
    m_nSize = m_nMaxSize = nNewSize;
    return true;
}

void CKV_BasicArray::ZeroUnits(KV_INT64 nFrom, KV_INT64 nTo)
{
    if (nTo > nFrom)
        memset(m_pData + (size_t)nFrom * m_nUnitSize, 0, (size_t)(nTo - nFrom) * m_nUnitSize);
}

// Spare room spreads the cost of repeated small growth. With no set step, 100 elements in a full
// block of 100 give a step of 100 / 8 = 12, so asking for 101 reserves 112. The automatic step
// stays between 4 and 1024.
KV_INT64 CKV_BasicArray::CapacityFor(KV_INT32 nNewSize) const
{
    KV_INT32 grow = m_nGrowBy;
    if (grow == 0) {
        grow = m_nSize / 8;
        grow = grow < 4 ? 4 : (grow > 1024 ? 1024 : grow);
    }
    KV_INT64 newMax = (KV_INT64)m_nMaxSize + grow;
    if (newMax < nNewSize)
        newMax = nNewSize;
    // The spare room never takes the array past its element limit.
    if (newMax > kMaxTotal / m_nUnitSize)
        newMax = nNewSize;
    return newMax;
}

bool CKV_BasicArray::GrowTo(KV_INT32 nNewSize)
{
    KV_INT64 newMax = CapacityFor(nNewSize);
    // The result goes into a local first: on failure the old block is still held by m_pData, and
    // the sizes still describe it.
    void* p = KV_AllocatorRealloc(m_pAllocator, m_pData, (size_t)newMax * (size_t)m_nUnitSize);
    if (!p)
        return false;
    m_pData = static_cast<KV_BYTE*>(p);
    // Clears the spare room as well as the new elements, starting at the old size, so m_nSize must
    // not be updated before this.
    ZeroUnits(m_nSize, newMax);
    m_nSize = nNewSize;
    m_nMaxSize = (KV_INT32)newMax;
    return true;
}

bool CKV_BasicArray::Append(const CKV_BasicArray& src)
{
    if (src.m_nUnitSize != m_nUnitSize)
        return false;
    // Both sizes are read before SetSize changes m_nSize, because src may be this array: three
    // elements appended to themselves must copy three, not six.
    KV_INT32 nSrcSize = src.m_nSize;
    KV_INT32 nOldSize = m_nSize;
    if (nSrcSize == 0)
        return true;
    if ((KV_INT64)nOldSize + nSrcSize > kMaxTotal / m_nUnitSize)
        return false;
    if (!SetSize(nOldSize + nSrcSize, -1))
        return false;
    // src may be this array, whose data may just have moved.
    memmove(m_pData + (size_t)nOldSize * m_nUnitSize, src.m_pData, (size_t)nSrcSize * m_nUnitSize);
    return true;
}

// Replaces the contents, reusing the present block when it is large enough. Copying an empty
// source frees this array's memory.
bool CKV_BasicArray::Copy(const CKV_BasicArray& src)
{
    if (&src == this)
        return true;
    if (src.m_nUnitSize != m_nUnitSize)
        return false;
    if (!SetSize(src.m_nSize, -1))
        return false;
    if (src.m_nSize)
        memcpy(m_pData, src.m_pData, (size_t)src.m_nSize * m_nUnitSize);
    return true;
}

// Opens nCount zeroed slots at nIndex and returns the first, or null with the array unchanged. An
// index past the end is allowed and the gap becomes zeroed elements: size 3, index 5, count 2
// gives size 7.
void* CKV_BasicArray::InsertSpaceAt(KV_INT32 nIndex, KV_INT32 nCount)
{
    if (nIndex < 0 || nCount <= 0)
        return nullptr;
    if (nIndex >= m_nSize) {
        if ((KV_INT64)nIndex + nCount > kMaxTotal / m_nUnitSize)
            return nullptr;
        if (!SetSize(nIndex + nCount, -1))
            return nullptr;
    } else {
        KV_INT32 nOldSize = m_nSize;
        if ((KV_INT64)nOldSize + nCount > kMaxTotal / m_nUnitSize)
            return nullptr;
        if (!SetSize(nOldSize + nCount, -1))
            return nullptr;
        size_t unit = (size_t)m_nUnitSize;
        // The ranges may overlap, hence memmove. With 5 elements, inserting 2 at index 2 moves
        // elements 2 to 4 up to 4 to 6.
        memmove(m_pData + (nIndex + nCount) * unit, m_pData + nIndex * unit, (nOldSize - nIndex) * unit);
        // The slots just vacated still hold the old bytes of the moved elements.
        memset(m_pData + nIndex * unit, 0, nCount * unit);
    }
    return m_pData + (size_t)nIndex * m_nUnitSize;
}

bool CKV_BasicArray::InsertAt(KV_INT32 nStartIndex, const CKV_BasicArray* pNewArray)
{
    if (!pNewArray)
        return false;
    if (pNewArray->m_nSize == 0)
        return true;
    if (pNewArray->m_nUnitSize != m_nUnitSize || nStartIndex < 0)
        return false;
    if (pNewArray == this) {
        // Inserting an array into itself: insert a snapshot.
        CKV_BasicArray copy(*this, m_pAllocator);
        // The copy constructor cannot report a failed allocation, so a shorter snapshot is the
        // sign of one.
        if (copy.m_nSize != m_nSize)
            return false;
        return InsertAt(nStartIndex, &copy);
    }
    void* p = InsertSpaceAt(nStartIndex, pNewArray->m_nSize);
    if (!p)
        return false;
    memcpy(p, pNewArray->m_pData, (size_t)pNewArray->m_nSize * m_nUnitSize);
    return true;
}

bool CKV_BasicArray::RemoveAt(KV_INT32 nIndex, KV_INT32 nCount)
{
    if (nIndex < 0 || nCount <= 0 || (KV_INT64)nIndex + nCount > m_nSize)
        return false;
    // Elements behind the gap that must close up: removing 3 at index 2 from 10 moves 5. The
    // capacity stays as it was.
    KV_INT32 nMoveCount = m_nSize - (nIndex + nCount);
    if (nMoveCount) {
        size_t unit = (size_t)m_nUnitSize;
        memmove(m_pData + nIndex * unit, m_pData + (nIndex + nCount) * unit, nMoveCount * unit);
    }
    m_nSize -= nCount;
    return true;
}

// The pointer is good only until the array grows or is emptied.
void* CKV_BasicArray::GetDataPtr(KV_INT32 index) const
{
    if (index < 0 || index >= m_nSize || !m_pData)
        return nullptr;
    return m_pData + (size_t)index * m_nUnitSize;
}

// CKV_BaseSegmentedArray

namespace {

// The upper limits for units and index also make them fit the 16-bit and 8-bit members they are
// stored in.
void NormaliseSegmentShape(KV_INT32& unit, KV_INT32& units, KV_INT32& index)
{
    // Out-of-range shapes fall back to usable ones: an index block must branch at least in
    // two, or the tree could never hold more than one segment.
    if (unit <= 0 || unit > kMaxUnitSize)
        unit = 4;
    if (units <= 0 || units > 0xFFFF)
        units = 512;
    if (index < 2 || index > 0xFF)
        index = 8;
}

// The index blocks one Add creates and the empty entries it fills, recorded so that a failed
// allocation leaves the array exactly as it was instead of costing the elements already stored.
class IndexGrowth
{
public:
    IndexGrowth(IKV_Allocator* pAllocator, size_t blockBytes)
        : m_pAllocator(pAllocator), m_BlockBytes(blockBytes)
    {
    }

    // A zeroed index block, or null.
    void** NewBlock()
    {
        // Keeps both record arrays within bounds: every linked entry comes with a created block,
        // so m_Linked never holds more than m_Created.
        if (m_nCreated == kMaxBlocks)
            return nullptr;
        void** pBlock = static_cast<void**>(KV_AllocatorAlloc(m_pAllocator, m_BlockBytes));
        if (pBlock) {
            memset(pBlock, 0, m_BlockBytes);
            m_Created[m_nCreated++] = pBlock;
        }
        return pBlock;
    }

    // The block behind an empty entry, hung in so that Undo can take it out again.
    void** LinkNewBlock(void** pSlot)
    {
        void** pBlock = NewBlock();
        if (pBlock) {
            *pSlot = pBlock;
            m_Linked[m_nLinked++] = pSlot;
        }
        return pBlock;
    }

    // Entries are cleared before blocks are freed, because an entry may lie inside a block created
    // by the same Add. After a successful Add this is not called, and the blocks belong to the
    // tree.
    void Undo()
    {
        for (int i = 0; i < m_nLinked; i++)
            *m_Linked[i] = nullptr;
        for (int i = 0; i < m_nCreated; i++)
            KV_AllocatorFree(m_pAllocator, m_Created[i]);
        m_nLinked = m_nCreated = 0;
    }

private:
    // Deeper than any tree whose capacity fits in 31 bits.
    enum
    {
        kMaxBlocks = 64
    };
    IKV_Allocator* m_pAllocator;
    size_t m_BlockBytes;
    void* m_Created[kMaxBlocks];
    // Addresses of the entries that were filled, not the blocks they point to.
    void** m_Linked[kMaxBlocks];
    int m_nCreated = 0;
    int m_nLinked = 0;
};

// The lowest index block on the way to segment segIndex, creating the missing ones, or null.
void** DescendCreatingBlocks(void** pNode, int depth, KV_INT32 segIndex, KV_UINT8 indexSize,
                             IndexGrowth& growth)
{
    // The digit of segIndex in base index-size picks the entry at each level.
    KV_UINT64 divisor = 1;
    for (int i = 1; i < depth; i++)
        divisor *= indexSize;
    // Stops at level 1, whose entries point to segments. With index size 8 and depth 2, segment 10
    // takes entry 10 / 8 = 1 here, and the caller then uses entry 10 % 8 = 2.
    for (int level = depth; level > 1; level--) {
        void** pSlot = &pNode[(segIndex / divisor) % indexSize];
        void** pNext = *pSlot ? static_cast<void**>(*pSlot) : growth.LinkNewBlock(pSlot);
        if (!pNext)
            return nullptr;
        pNode = pNext;
        divisor /= indexSize;
    }
    return pNode;
}

} // namespace

CKV_BaseSegmentedArray::CKV_BaseSegmentedArray(KV_INT32 unit_size, KV_INT32 segment_units,
                                               KV_INT32 index_size, IKV_Allocator* pAllocator)
    : m_pAllocator(pAllocator), m_UnitSize(0), m_SegmentSize(0), m_IndexSize(0), m_IndexDepth(0),
      m_DataSize(0), m_pIndex(nullptr)
{
    NormaliseSegmentShape(unit_size, segment_units, index_size);
    m_UnitSize = unit_size;
    m_SegmentSize = (KV_UINT16)segment_units;
    m_IndexSize = (KV_UINT8)index_size;
}

CKV_BaseSegmentedArray::~CKV_BaseSegmentedArray()
{
    RemoveAll();
}

bool CKV_BaseSegmentedArray::SetUnitSize(KV_INT32 unit_size, KV_INT32 segment_units, KV_INT32 index_size)
{
    // Stored elements are located from these three numbers, so the shape may change only while
    // nothing is allocated.
    if (m_DataSize || m_pIndex)
        return false;
    NormaliseSegmentShape(unit_size, segment_units, index_size);
    m_UnitSize = unit_size;
    m_SegmentSize = (KV_UINT16)segment_units;
    m_IndexSize = (KV_UINT8)index_size;
    return true;
}

// Elements a tree of that many index levels can hold. Segments of 512 and index size 8 give 512,
// 4096 and 32768 for 0, 1 and 2 levels. Multiplying stops once the 31-bit element count is
// exceeded.
KV_UINT64 CKV_BaseSegmentedArray::Capacity(int levels) const
{
    KV_UINT64 capacity = m_SegmentSize;
    for (int i = 0; i < levels && capacity <= 0x7FFFFFFF; i++)
        capacity *= m_IndexSize;
    return capacity;
}

void* CKV_BaseSegmentedArray::Add()
{
    if (m_DataSize == 0x7FFFFFFF)
        return nullptr;
    // Only the first element of a segment needs memory; the rest are already there.
    if (m_DataSize % m_SegmentSize)
        return GetAt(m_DataSize++);
    void* pSegment = AllocSegment();
    if (!pSegment)
        return nullptr;
    if (!m_pIndex) {
        // A single segment needs no index block: at depth 0, m_pIndex is the segment itself.
        m_pIndex = pSegment;
    } else if (!LinkSegment(pSegment)) {
        // LinkSegment has restored the tree without this segment, so it is still owned here.
        KV_AllocatorFree(m_pAllocator, pSegment);
        return nullptr;
    }
    // Counted only after linking, since LinkSegment derives the new segment's number from the old
    // count.
    m_DataSize++;
    return pSegment;
}

void* CKV_BaseSegmentedArray::AllocSegment()
{
    size_t segBytes = (size_t)m_SegmentSize * m_UnitSize;
    // The largest permitted unit and segment sizes multiply to far more than one block may hold.
    if (segBytes > KV_MAX_ALLOC_SIZE)
        return nullptr;
    return KV_AllocatorAlloc(m_pAllocator, segBytes);
}

bool CKV_BaseSegmentedArray::LinkSegment(void* pSegment)
{
    IndexGrowth growth(m_pAllocator, (size_t)m_IndexSize * sizeof(void*));
    void** pRoot = static_cast<void**>(m_pIndex);
    KV_UINT8 depth = m_IndexDepth;
    if ((KV_UINT64)m_DataSize >= Capacity(depth)) {
        // The tree is full: a new root whose first entry is the old root.
        void** pNewRoot = growth.NewBlock();
        if (!pNewRoot)
            return false;
        // Existing segments keep their numbers, because the old tree covers the lowest ones. At
        // depth 0 the old root is the first segment, which becomes entry 0 in the same way.
        pNewRoot[0] = pRoot;
        pRoot = pNewRoot;
        depth++;
    }
    KV_INT32 seg_index = m_DataSize / m_SegmentSize;
    void** pLeaf = DescendCreatingBlocks(pRoot, depth, seg_index, m_IndexSize, growth);
    if (!pLeaf) {
        growth.Undo();
        return false;
    }
    pLeaf[seg_index % m_IndexSize] = pSegment;
    // Root and depth are stored together and only after success; until then the members still
    // describe the old tree, which is what Undo relies on.
    m_pIndex = pRoot;
    m_IndexDepth = depth;
    return true;
}

KV_BYTE* CKV_BaseSegmentedArray::GetSegment(KV_INT32 seg_index) const
{
    if (!m_pIndex)
        return nullptr;
    if (m_IndexDepth == 0)
        return seg_index == 0 ? static_cast<KV_BYTE*>(m_pIndex) : nullptr;
    void** pSlot = GetIndex(seg_index);
    return pSlot ? static_cast<KV_BYTE*>(*pSlot) : nullptr;
}

// The index entry that points to segment seg_index, or null when a block on the way is missing.
void** CKV_BaseSegmentedArray::GetIndex(KV_INT32 seg_index) const
{
    if (!m_pIndex || m_IndexDepth == 0)
        return nullptr;
    void** pNode = static_cast<void**>(m_pIndex);
    if ((m_IndexSize & (m_IndexSize - 1)) == 0) {
        // The usual index sizes are powers of two: each level's digit is a shift and a mask.
        const unsigned bits = (unsigned)__builtin_ctz(m_IndexSize);
        const KV_UINT32 mask = m_IndexSize - 1u;
        auto digit = [&](unsigned level) -> KV_UINT32 {
            unsigned shift = bits * (level - 1);
            // Shifting a 32-bit value by 32 or more is undefined in C++, so such high digits are
            // given as zero directly.
            return shift >= 32 ? 0 : ((KV_UINT32)seg_index >> shift);
        };
        // The top digit is tested unmasked to catch numbers beyond the tree: with index size 8 and
        // depth 2, segment 64 gives 64 >> 3 = 8, above the mask 7. Masking first would wrap it to
        // segment 0.
        if (digit(m_IndexDepth) > mask)
            return nullptr;
        for (unsigned level = m_IndexDepth; level > 1; level--) {
            pNode = static_cast<void**>(pNode[digit(level) & mask]);
            if (!pNode)
                return nullptr;
        }
        return &pNode[(KV_UINT32)seg_index & mask];
    }
    // Other index sizes need real divisions, with the same range test on the top digit.
    KV_UINT64 divisor = 1;
    for (int i = 1; i < m_IndexDepth; i++)
        divisor *= m_IndexSize;
    if ((KV_UINT64)seg_index / divisor >= m_IndexSize)
        return nullptr;
    for (int level = m_IndexDepth; level > 1; level--) {
        pNode = static_cast<void**>(pNode[(seg_index / divisor) % m_IndexSize]);
        if (!pNode)
            return nullptr;
        divisor /= m_IndexSize;
    }
    return &pNode[seg_index % m_IndexSize];
}

void* CKV_BaseSegmentedArray::GetAt(KV_INT32 index) const
{
    if (index < 0 || index >= m_DataSize)
        return nullptr;
    KV_BYTE* pSegment = GetSegment(index / m_SegmentSize);
    if (!pSegment)
        return nullptr;
    return pSegment + (size_t)(index % m_SegmentSize) * m_UnitSize;
}

// Level 1 entries are segments and higher ones are index blocks, so the level decides between
// freeing and descending. Each block is freed after its children, whose addresses it holds.
void CKV_BaseSegmentedArray::FreeTree(void** pIndex, int level)
{
    if (!pIndex)
        return;
    for (int i = 0; i < m_IndexSize; i++) {
        if (!pIndex[i])
            continue;
        if (level > 1)
            FreeTree(static_cast<void**>(pIndex[i]), level - 1);
        else
            KV_AllocatorFree(m_pAllocator, pIndex[i]);
    }
    KV_AllocatorFree(m_pAllocator, pIndex);
}

void CKV_BaseSegmentedArray::RemoveAll()
{
    if (m_pIndex) {
        if (m_IndexDepth == 0)
            KV_AllocatorFree(m_pAllocator, m_pIndex);
        else
            FreeTree(static_cast<void**>(m_pIndex), m_IndexDepth);
    }
    m_pIndex = nullptr;
    m_IndexDepth = 0;
    m_DataSize = 0;
}

// Closes the gap and then frees the segments no longer needed. An invalid range is ignored.
void CKV_BaseSegmentedArray::Delete(KV_INT32 index, KV_INT32 count)
{
    if (index < 0 || count < 1 || (KV_INT64)index + count > m_DataSize)
        return;
    // Moves one element at a time, since source and target may lie in different segments. Going
    // upwards reads each element before it is overwritten.
    for (KV_INT32 i = index; i < m_DataSize - count; i++)
        memcpy(GetAt(i), GetAt(i + count), (size_t)m_UnitSize);
    KV_INT32 newSize = m_DataSize - count;
    if (newSize == 0) {
        // Nothing left: the index blocks go too, so that the next Add starts a fresh root.
        RemoveAll();
        return;
    }
    // Segment counts are rounded up: 513 elements in segments of 512 take 2, and deleting one
    // leaves 1, so segment 1 is freed.
    KV_INT32 oldSegs = (m_DataSize + m_SegmentSize - 1) / m_SegmentSize;
    KV_INT32 newSegs = (newSize + m_SegmentSize - 1) / m_SegmentSize;
    for (KV_INT32 seg = newSegs; seg < oldSegs; seg++) {
        void** pSlot = GetIndex(seg);
        if (pSlot && *pSlot) {
            // The emptied index blocks stay in the tree, and clearing the entry keeps FreeTree
            // from freeing the segment again.
            KV_AllocatorFree(m_pAllocator, *pSlot);
            *pSlot = nullptr;
        }
    }
    m_DataSize = newSize;
}

// Stops at the first element for which the callback returns false and returns that element; null
// when the walk runs to the end. The callback must not remove elements, because the segment
// pointer is held across calls.
void* CKV_BaseSegmentedArray::Iterate(bool (*callback)(void* param, void* pData), void* param) const
{
    if (!callback)
        return nullptr;
    // Segment by segment: one walk down the index for every segment, not for every element.
    for (KV_INT32 seg = 0; (KV_INT64)seg * m_SegmentSize < m_DataSize; seg++) {
        KV_BYTE* pSegment = GetSegment(seg);
        KV_INT32 first = seg * m_SegmentSize;
        // The last segment may be only partly filled.
        KV_INT32 count = KV_MIN((KV_INT32)m_SegmentSize, m_DataSize - first);
        for (KV_INT32 i = 0; i < count; i++) {
            void* p = pSegment ? pSegment + (size_t)i * m_UnitSize : nullptr;
            if (!callback(param, p))
                return p;
        }
    }
    return nullptr;
}
