#pragma once
// Dynamic arrays: the byte-level CKV_BasicArray with its typed wrappers, and the segmented
// array whose elements never move. Sizes and indexes count elements. Every operation that
// must allocate reports failure and leaves the elements as they were.
#include "kv_basic.h"
#include "kv_basic_memmgr.h"

#include <new>

class CKV_BasicArray
{
public:
    // Unit sizes outside [1, 0x10000000] are replaced by 4.
    explicit CKV_BasicArray(KV_INT32 unitSize, IKV_Allocator* pAllocator = nullptr);
    CKV_BasicArray(const CKV_BasicArray& other, IKV_Allocator* pAllocator = nullptr);
    ~CKV_BasicArray();

    // growBy >= 0 replaces the stored step (0 = automatic), -1 keeps it. A negative or
    // oversized request is refused and the elements stay.
    bool SetSize(KV_INT32 nNewSize, KV_INT32 nGrowBy = -1);
    // Both fail when the unit sizes differ.
    bool Append(const CKV_BasicArray& src);
    bool Copy(const CKV_BasicArray& src);
    bool operator=(const CKV_BasicArray& src) { return Copy(src); }
    // Zeroed room for count elements at index; the address of element index, or null.
    void* InsertSpaceAt(KV_INT32 nIndex, KV_INT32 nCount);
    bool InsertAt(KV_INT32 nStartIndex, const CKV_BasicArray* pNewArray);
    bool RemoveAt(KV_INT32 nIndex, KV_INT32 nCount = 1);
    void* GetDataPtr(KV_INT32 index) const;

    KV_INT32 GetSize() const { return m_nSize; }
    KV_INT32 GetUpperBound() const { return m_nSize - 1; }
    KV_INT32 GetMaxSize() const { return m_nMaxSize; }
    KV_INT32 GetGrowBy() const { return m_nGrowBy; }
    KV_INT32 GetUnitSize() const { return m_nUnitSize; }
    IKV_Allocator* GetAllocator() const { return m_pAllocator; }

protected:
    void FreeData();

    IKV_Allocator* m_pAllocator;
    KV_BYTE* m_pData;
    KV_INT32 m_nSize;
    KV_INT32 m_nMaxSize;
    KV_INT32 m_nGrowBy;
    KV_INT32 m_nUnitSize;

private:
    bool AllocateExactly(KV_INT32 nNewSize);
    bool GrowTo(KV_INT32 nNewSize);
    // The capacity a growth to nNewSize asks for: the step or an automatic one, within the limit.
    KV_INT64 CapacityFor(KV_INT32 nNewSize) const;
    // Zeroes the elements in [nFrom, nTo), if any.
    void ZeroUnits(KV_INT64 nFrom, KV_INT64 nTo);
};

// Elements that may be moved and copied bytewise (pointers, numbers, plain records).
template <class TYPE> class CKV_ArrayTemplate : public CKV_BasicArray
{
public:
    explicit CKV_ArrayTemplate(IKV_Allocator* pAllocator = nullptr) : CKV_BasicArray(sizeof(TYPE), pAllocator)
    {
    }
    CKV_ArrayTemplate(const CKV_ArrayTemplate& other, IKV_Allocator* pAllocator = nullptr)
        : CKV_BasicArray(other, pAllocator)
    {
    }

    bool operator=(const CKV_ArrayTemplate& src) { return Copy(src); }
    bool Copy(const CKV_ArrayTemplate& src) { return CKV_BasicArray::Copy(src); }
    bool Append(const CKV_ArrayTemplate& src) { return CKV_BasicArray::Append(src); }

    void RemoveAll() { SetSize(0, -1); }

    // The index must lie in [0, GetSize()).
    const TYPE& GetAt(KV_INT32 nIndex) const { return ((const TYPE*)m_pData)[nIndex]; }
    const TYPE& operator[](KV_INT32 nIndex) const { return GetAt(nIndex); }
    TYPE& ElementAt(KV_INT32 nIndex) { return ((TYPE*)m_pData)[nIndex]; }
    TYPE& operator[](KV_INT32 nIndex) { return ElementAt(nIndex); }
    bool SetAt(KV_INT32 nIndex, TYPE newElement)
    {
        if (nIndex < 0 || nIndex >= m_nSize)
            return false;
        ((TYPE*)m_pData)[nIndex] = newElement;
        return true;
    }

    TYPE* GetData() { return (TYPE*)m_pData; }
    const TYPE* GetData() const { return (const TYPE*)m_pData; }
    TYPE* GetDataPtr(KV_INT32 index) const { return (TYPE*)CKV_BasicArray::GetDataPtr(index); }

    // Taken by value: the element may live in this array, which can move when it grows.
    bool Add(TYPE newElement)
    {
        if (m_nSize < m_nMaxSize) {
            m_nSize++;
        } else if (!SetSize(m_nSize + 1, -1)) {
            return false;
        }
        ((TYPE*)m_pData)[m_nSize - 1] = newElement;
        return true;
    }
    TYPE* InsertSpaceAt(KV_INT32 nIndex, KV_INT32 nCount)
    {
        return (TYPE*)CKV_BasicArray::InsertSpaceAt(nIndex, nCount);
    }
    bool InsertAt(KV_INT32 nIndex, TYPE newElement, KV_INT32 nCount = 1)
    {
        TYPE* p = InsertSpaceAt(nIndex, nCount);
        if (!p)
            return false;
        for (KV_INT32 i = 0; i < nCount; i++)
            p[i] = newElement;
        return true;
    }
    bool InsertAt(KV_INT32 nStartIndex, const CKV_BasicArray* pNewArray)
    {
        return CKV_BasicArray::InsertAt(nStartIndex, pNewArray);
    }

    // Index of the first element equal to data at or after nStartIndex, or -1.
    KV_INT32 Find(const TYPE& data, KV_INT32 nStartIndex = 0) const
    {
        if (nStartIndex < 0)
            return -1;
        for (KV_INT32 i = nStartIndex; i < m_nSize; i++)
            if (((const TYPE*)m_pData)[i] == data)
                return i;
        return -1;
    }
};

// Records that need construction and destruction. Every element in [0, GetSize()) is a
// constructed object: new slots (from SetSize or InsertSpaceAt) hold default-constructed
// elements, and removal destroys what it removes.
template <class ObjectClass> class CKV_ObjectArray : public CKV_BasicArray
{
public:
    explicit CKV_ObjectArray(IKV_Allocator* pAllocator = nullptr)
        : CKV_BasicArray(sizeof(ObjectClass), pAllocator)
    {
    }
    ~CKV_ObjectArray() { RemoveAll(); }
    CKV_ObjectArray(const CKV_ObjectArray&) = delete;
    bool operator=(const CKV_ObjectArray&) = delete;
    // Bytewise copies would share the objects' resources.
    bool Copy(const CKV_BasicArray&) = delete;
    bool Append(const CKV_BasicArray&) = delete;
    bool InsertAt(KV_INT32, const CKV_BasicArray*) = delete;

    // Copies every element of src; on failure this array is unchanged.
    bool Copy(const CKV_ObjectArray& src)
    {
        if (&src == this)
            return true;
        CKV_ObjectArray copy(m_pAllocator);
        if (!copy.SetRawSize(src.m_nSize))
            return false;
        for (KV_INT32 i = 0; i < src.m_nSize; i++)
            new ((ObjectClass*)copy.m_pData + i) ObjectClass(src[i]);
        RemoveAll();
        Swap(copy);
        return true;
    }

    // A copy of data as the new last element; false when growing fails.
    bool Add(const ObjectClass& data)
    {
        ObjectClass* p = AddSlot();
        if (!p)
            return false;
        new (p) ObjectClass(data);
        return true;
    }
    // A default-constructed new last element, or null.
    ObjectClass* Add()
    {
        ObjectClass* p = AddSlot();
        return p ? new (p) ObjectClass() : nullptr;
    }

    bool SetSize(KV_INT32 nNewSize, KV_INT32 nGrowBy = -1)
    {
        KV_INT32 oldSize = m_nSize;
        if (nNewSize < 0)
            return false;
        if (nNewSize < oldSize)
            DestroyRange(nNewSize, oldSize);
        if (!CKV_BasicArray::SetSize(nNewSize, nGrowBy)) {
            if (nNewSize < oldSize) // the shrunk elements are gone either way
                m_nSize = nNewSize;
            return false;
        }
        for (KV_INT32 i = oldSize; i < nNewSize; i++)
            new ((ObjectClass*)m_pData + i) ObjectClass();
        return true;
    }

    ObjectClass* InsertSpaceAt(KV_INT32 nIndex, KV_INT32 nCount)
    {
        KV_INT32 oldSize = m_nSize;
        ObjectClass* p = (ObjectClass*)CKV_BasicArray::InsertSpaceAt(nIndex, nCount);
        if (!p)
            return nullptr;
        if (nIndex < oldSize) {
            for (KV_INT32 i = 0; i < nCount; i++)
                new (p + i) ObjectClass();
        } else {
            for (KV_INT32 i = oldSize; i < m_nSize; i++)
                new ((ObjectClass*)m_pData + i) ObjectClass();
        }
        return p;
    }

    bool RemoveAt(KV_INT32 nIndex, KV_INT32 nCount = 1)
    {
        if (nIndex < 0 || nCount <= 0 || (KV_INT64)nIndex + nCount > m_nSize)
            return false;
        DestroyRange(nIndex, nIndex + nCount);
        return CKV_BasicArray::RemoveAt(nIndex, nCount);
    }

    void RemoveAll()
    {
        DestroyRange(0, m_nSize);
        CKV_BasicArray::SetSize(0, -1);
    }

    ObjectClass& operator[](KV_INT32 index) const { return ((ObjectClass*)m_pData)[index]; }
    ObjectClass* GetDataPtr(KV_INT32 index) const { return (ObjectClass*)CKV_BasicArray::GetDataPtr(index); }

private:
    void DestroyRange(KV_INT32 from, KV_INT32 to)
    {
        for (KV_INT32 i = from; i < to; i++)
            ((ObjectClass*)m_pData)[i].~ObjectClass();
    }
    ObjectClass* AddSlot()
    {
        if (m_nSize < m_nMaxSize)
            m_nSize++;
        else if (!CKV_BasicArray::SetSize(m_nSize + 1, -1))
            return nullptr;
        return (ObjectClass*)m_pData + m_nSize - 1;
    }
    // Size without constructing (the caller constructs every new slot).
    bool SetRawSize(KV_INT32 n) { return CKV_BasicArray::SetSize(n, -1); }
    void Swap(CKV_ObjectArray& other)
    {
        KV_BYTE* data = m_pData;
        KV_INT32 size = m_nSize, maxSize = m_nMaxSize;
        IKV_Allocator* allocator = m_pAllocator;
        m_pData = other.m_pData;
        m_nSize = other.m_nSize;
        m_nMaxSize = other.m_nMaxSize;
        m_pAllocator = other.m_pAllocator;
        other.m_pData = data;
        other.m_nSize = size;
        other.m_nMaxSize = maxSize;
        other.m_pAllocator = allocator;
    }
};

// Elements in fixed segments that never move, reached through a tree of index blocks.
class CKV_BaseSegmentedArray
{
public:
    CKV_BaseSegmentedArray(KV_INT32 unit_size = 1, KV_INT32 segment_units = 512, KV_INT32 index_size = 8,
                           IKV_Allocator* pAllocator = nullptr);
    ~CKV_BaseSegmentedArray();
    CKV_BaseSegmentedArray(const CKV_BaseSegmentedArray&) = delete;
    CKV_BaseSegmentedArray& operator=(const CKV_BaseSegmentedArray&) = delete;

    // Only on an empty array; false otherwise.
    bool SetUnitSize(KV_INT32 unit_size, KV_INT32 segment_units, KV_INT32 index_size);

    // A new, uninitialised element, or null (the array is then unchanged).
    void* Add();
    void* GetAt(KV_INT32 index) const;
    void RemoveAll();
    void Delete(KV_INT32 index, KV_INT32 count = 1);
    KV_INT32 CountElements() const { return m_DataSize; }
    KV_INT32 GetSize() const { return m_DataSize; }
    KV_INT32 GetUnitSize() const { return m_UnitSize; }
    KV_INT32 GetSegmentSize() const { return m_SegmentSize; }
    KV_INT32 GetIndexSize() const { return m_IndexSize; }
    KV_INT32 GetIndexDepth() const { return m_IndexDepth; }
    IKV_Allocator* GetAllocator() const { return m_pAllocator; }

    // The first element for which callback(param, element) returns false, else null.
    void* Iterate(bool (*callback)(void* param, void* pData), void* param) const;

private:
    void* AllocSegment();
    // Hangs a new segment into the index, adding a root level when the tree is full; on
    // failure the index is as it was.
    bool LinkSegment(void* pSegment);
    KV_UINT64 Capacity(int levels) const;
    void** GetIndex(KV_INT32 seg_index) const;
    KV_BYTE* GetSegment(KV_INT32 seg_index) const;
    void FreeTree(void** pIndex, int level);

    IKV_Allocator* m_pAllocator;
    KV_INT32 m_UnitSize;
    KV_UINT16 m_SegmentSize;
    KV_UINT8 m_IndexSize;
    KV_UINT8 m_IndexDepth;
    KV_INT32 m_DataSize;
    void* m_pIndex;
};
