// The element tree: queries, edits, cloning and release.
#include "kv_xml_parser.h"

#include "kvcrt_sys.h"

#include <cstring>
#include <new>
#include <type_traits>

namespace {

inline CKV_ByteStringC ViewOf(const CKV_ByteStringL& s)
{
    return CKV_ByteStringC(s.GetPtr(), s.GetLength());
}

inline CKV_WideStringC ViewOf(const CKV_WideStringL& s)
{
    return CKV_WideStringC(s.GetPtr(), s.GetLength());
}

inline bool SameBytes(const CKV_ByteStringL& a, const CKV_ByteStringC& b)
{
    KV_STRSIZE len = a.GetLength();
    return len == b.GetLength() && (len == 0 || memcmp(a.GetPtr(), b.GetPtr(), (size_t)len) == 0);
}

// A match on the local name, and on the prefix only when one is asked for.
inline bool AttrMatches(const CXML_AttrItem& item, const CKV_ByteStringC& space, const CKV_ByteStringC& name)
{
    return SameBytes(item.m_AttrName, name) && (space.IsEmpty() || SameBytes(item.m_QSpaceName, space));
}

CKV_ByteString JoinQualified(const CKV_ByteStringL& space, const CKV_ByteStringL& name)
{
    KV_STRSIZE spaceLen = space.GetLength(), nameLen = name.GetLength();
    CKV_ByteString result;
    char* p = result.GetBuffer(spaceLen + 1 + nameLen);
    if (!p)
        return result;
    memcpy(p, space.GetPtr(), (size_t)spaceLen);
    p[spaceLen] = ':';
    if (nameLen)
        memcpy(p + spaceLen + 1, name.GetPtr(), (size_t)nameLen);
    result.ReleaseBuffer(spaceLen + 1 + nameLen);
    return result;
}

// The attribute array of a packed map. Its items lie in the same block as the array, so
// it gives them up (Forget) instead of freeing them.
class CXML_PackedAttrArray : public CKV_ObjectArray<CXML_AttrItem>
{
public:
    explicit CXML_PackedAttrArray(IKV_Allocator* pAllocator) : CKV_ObjectArray<CXML_AttrItem>(pAllocator) {}
    void Adopt(CXML_AttrItem* pItems, KV_INT32 count)
    {
        m_pData = reinterpret_cast<KV_BYTE*>(pItems);
        m_nSize = m_nMaxSize = count;
    }
    void Forget()
    {
        m_pData = nullptr;
        m_nSize = m_nMaxSize = 0;
    }
};

inline size_t AlignUp(size_t n, size_t alignment)
{
    return (n + alignment - 1) / alignment * alignment;
}

// m_pPacked of a map packed into its element's block, which the element frees.
char g_PackedInElementBlock;

// Destroys a packed array; its items own nothing beyond the block.
void DropPackedArray(CKV_ObjectArray<CXML_AttrItem>* pMap)
{
    CXML_PackedAttrArray* pPacked = static_cast<CXML_PackedAttrArray*>(pMap);
    pPacked->Forget();
    pPacked->~CXML_PackedAttrArray();
}

// Set of the tree's strings, for either character kind.
template <typename Str, typename View>
void SetTreeString(Str& str, const View& src, IKV_Allocator* pAllocator)
{
    typedef typename std::remove_pointer<decltype(str.m_Ptr)>::type Char;
    str.Empty(pAllocator);
    KV_STRSIZE len = src.GetLength();
    if (!src.GetPtr() || len < 1)
        return;
    Char* p = static_cast<Char*>(KVXML_Alloc(pAllocator, ((size_t)len + 1) * sizeof(Char)));
    if (!p)
        return;
    memcpy(p, src.GetPtr(), (size_t)len * sizeof(Char));
    p[len] = 0;
    str.m_Ptr = p;
    str.m_Length = len;
}

static_assert(alignof(CXML_Element) <= KVXML_BLOCK_ALIGN && alignof(CXML_Content) <= KVXML_BLOCK_ALIGN &&
                  alignof(CXML_AttrItem) <= KVXML_BLOCK_ALIGN &&
                  alignof(CKV_ObjectArray<CXML_AttrItem>) <= KVXML_BLOCK_ALIGN,
              "rounding block sizes keeps every tree object aligned");

// The element whose destructor ran last on this thread, and the allocator of its block:
// delete frees the block only after the members (and with them the element's allocator)
// are gone, so the destructor leaves this for operator delete.
struct DeletedBlock
{
    const void* pElement;
    IKV_Allocator* pAllocator;
};
thread_local DeletedBlock t_DeletedBlock = {nullptr, nullptr};

} // namespace

void KVXML_SetString(CKV_ByteStringL& str, const CKV_ByteStringC& src, IKV_Allocator* pAllocator)
{
    SetTreeString(str, src, pAllocator);
}

void KVXML_SetString(CKV_WideStringL& str, const CKV_WideStringC& src, IKV_Allocator* pAllocator)
{
    SetTreeString(str, src, pAllocator);
}

// Attributes

const CKV_WideStringL* CXML_AttrMap::Lookup(const CKV_ByteStringC& space, const CKV_ByteStringC& name) const
{
    if (!m_pMap)
        return nullptr;
    for (KV_INT32 i = 0; i < m_pMap->GetSize(); i++) {
        const CXML_AttrItem& item = (*m_pMap)[i];
        if (AttrMatches(item, space, name))
            return &item.m_Value;
    }
    return nullptr;
}

void CXML_AttrMap::SetAt(const CKV_ByteStringC& space, const CKV_ByteStringC& name,
                         const CKV_WideStringC& value, IKV_Allocator* pAllocator)
{
    if (!Unpack(pAllocator))
        return;
    if (m_pMap) {
        for (KV_INT32 i = 0; i < m_pMap->GetSize(); i++) {
            CXML_AttrItem& item = (*m_pMap)[i];
            if (AttrMatches(item, space, name)) {
                KVXML_SetString(item.m_Value, value, pAllocator);
                return;
            }
        }
    }
    Append(space, name, value, pAllocator);
}

CXML_AttrItem* CXML_AttrMap::Append(const CKV_ByteStringC& space, const CKV_ByteStringC& name,
                                    const CKV_WideStringC& value, IKV_Allocator* pAllocator)
{
    if (!Unpack(pAllocator))
        return nullptr;
    if (!m_pMap) {
        void* p = KVXML_Alloc(pAllocator, sizeof(CKV_ObjectArray<CXML_AttrItem>));
        if (!p)
            return nullptr;
        m_pMap = new (p) CKV_ObjectArray<CXML_AttrItem>(pAllocator);
    }
    CXML_AttrItem* pItem = m_pMap->Add();
    if (!pItem)
        return nullptr;
    KVXML_SetString(pItem->m_QSpaceName, space, pAllocator);
    KVXML_SetString(pItem->m_AttrName, name, pAllocator);
    KVXML_SetString(pItem->m_Value, value, pAllocator);
    return pItem;
}

void CXML_AttrMap::RemoveAt(const CKV_ByteStringC& space, const CKV_ByteStringC& name,
                            IKV_Allocator* pAllocator)
{
    if (!m_pMap || !Unpack(pAllocator))
        return;
    for (KV_INT32 i = 0; i < m_pMap->GetSize(); i++) {
        CXML_AttrItem& item = (*m_pMap)[i];
        if (AttrMatches(item, space, name)) {
            item.Empty(pAllocator);
            m_pMap->RemoveAt(i);
            return;
        }
    }
}

int CXML_AttrMap::GetSize() const
{
    return m_pMap ? m_pMap->GetSize() : 0;
}

CXML_AttrItem& CXML_AttrMap::GetAt(int index) const
{
    return (*m_pMap)[index];
}

void CXML_AttrMap::RemoveAll(IKV_Allocator* pAllocator)
{
    if (!m_pMap)
        return;
    if (m_pPacked) {
        DropPackedArray(m_pMap);
        if (m_pPacked != &g_PackedInElementBlock)
            KV_AllocatorFree(pAllocator, m_pPacked);
        m_pPacked = nullptr;
        m_pMap = nullptr;
        return;
    }
    for (KV_INT32 i = 0; i < m_pMap->GetSize(); i++)
        (*m_pMap)[i].Empty(pAllocator);
    m_pMap->~CKV_ObjectArray<CXML_AttrItem>();
    KV_AllocatorFree(pAllocator, m_pMap);
    m_pMap = nullptr;
}

namespace {

// Offset of the values in a packed block: behind the array object, its items and the names
// (each non-empty one terminated).
size_t PackedValuesAt(const CXML_AttrMap::PackedItem* items, int count)
{
    size_t bytes = 0;
    for (int i = 0; i < count; i++)
        bytes += (items[i].prefixLen ? (size_t)items[i].prefixLen + 1 : 0) +
                 (items[i].nameLen ? (size_t)items[i].nameLen + 1 : 0);
    return AlignUp(sizeof(CXML_PackedAttrArray) + (size_t)count * sizeof(CXML_AttrItem) + bytes,
                   sizeof(wchar_t));
}

} // namespace

size_t CXML_AttrMap::PackedSize(const PackedItem* items, int count)
{
    if (count <= 0)
        return 0;
    size_t chars = 0;
    for (int i = 0; i < count; i++)
        chars += items[i].valueLen ? (size_t)items[i].valueLen + 1 : 0;
    size_t charsAt = PackedValuesAt(items, count);
    if (charsAt > (size_t)KV_MAX_ALLOC_SIZE ||
        chars > ((size_t)KV_MAX_ALLOC_SIZE - charsAt) / sizeof(wchar_t))
        return (size_t)-1;
    return charsAt + chars * sizeof(wchar_t);
}

void CXML_AttrMap::PlacePacked(void* pWhere, const PackedItem* items, int count, IKV_Allocator* pAllocator,
                               bool bOwnBlock)
{
    // Layout: the array object, its items, the names (each terminated), then the values.
    KV_BYTE* block = static_cast<KV_BYTE*>(pWhere);
    CXML_PackedAttrArray* pMap = new (block) CXML_PackedAttrArray(pAllocator);
    CXML_AttrItem* pItems = reinterpret_cast<CXML_AttrItem*>(block + sizeof(CXML_PackedAttrArray));
    char* pBytes = reinterpret_cast<char*>(pItems + count);
    wchar_t* pChars = reinterpret_cast<wchar_t*>(block + PackedValuesAt(items, count));
    for (int i = 0; i < count; i++) {
        const PackedItem& src = items[i];
        CXML_AttrItem* pItem = new (pItems + i) CXML_AttrItem();
        // Empty strings stay null, as Set leaves them.
        if (src.prefixLen) {
            KVXML_CopyBytes(pBytes, src.name, (size_t)src.prefixLen);
            pBytes[src.prefixLen] = 0;
            pItem->m_QSpaceName.m_Ptr = pBytes;
            pItem->m_QSpaceName.m_Length = src.prefixLen;
            pBytes += src.prefixLen + 1;
        }
        if (src.nameLen) {
            KVXML_CopyBytes(pBytes, src.name + src.prefixLen, (size_t)src.nameLen);
            pBytes[src.nameLen] = 0;
            pItem->m_AttrName.m_Ptr = pBytes;
            pItem->m_AttrName.m_Length = src.nameLen;
            pBytes += src.nameLen + 1;
        }
        if (src.valueLen) {
            KVXML_CopyBytes(pChars, src.value, (size_t)src.valueLen * sizeof(wchar_t));
            pChars[src.valueLen] = 0;
            pItem->m_Value.m_Ptr = pChars;
            pItem->m_Value.m_Length = src.valueLen;
            pChars += src.valueLen + 1;
        }
    }
    pMap->Adopt(pItems, count);
    m_pMap = pMap;
    m_pPacked = bOwnBlock ? pWhere : &g_PackedInElementBlock;
}

bool CXML_AttrMap::SetPacked(const PackedItem* items, int count, IKV_Allocator* pAllocator)
{
    RemoveAll(pAllocator);
    if (count <= 0)
        return true;
    size_t size = PackedSize(items, count);
    if (size > (size_t)KV_MAX_ALLOC_SIZE)
        return false;
    void* block = KVXML_Alloc(pAllocator, size);
    if (!block)
        return false;
    PlacePacked(block, items, count, pAllocator, true);
    return true;
}

bool CXML_AttrMap::Unpack(IKV_Allocator* pAllocator)
{
    if (!m_pPacked)
        return true;
    void* p = KVXML_Alloc(pAllocator, sizeof(CKV_ObjectArray<CXML_AttrItem>));
    if (!p)
        return false;
    CKV_ObjectArray<CXML_AttrItem>* pMap = new (p) CKV_ObjectArray<CXML_AttrItem>(pAllocator);
    KV_INT32 count = m_pMap->GetSize();
    if (!pMap->SetSize(count)) {
        pMap->~CKV_ObjectArray<CXML_AttrItem>();
        KV_AllocatorFree(pAllocator, p);
        return false;
    }
    for (KV_INT32 i = 0; i < count; i++) {
        const CXML_AttrItem& src = (*m_pMap)[i];
        CXML_AttrItem& item = (*pMap)[i];
        KVXML_SetString(item.m_QSpaceName, ViewOf(src.m_QSpaceName), pAllocator);
        KVXML_SetString(item.m_AttrName, ViewOf(src.m_AttrName), pAllocator);
        KVXML_SetString(item.m_Value, ViewOf(src.m_Value), pAllocator);
    }
    DropPackedArray(m_pMap);
    if (m_pPacked != &g_PackedInElementBlock)
        KV_AllocatorFree(pAllocator, m_pPacked);
    m_pPacked = nullptr;
    m_pMap = pMap;
    return true;
}

// Content records

CXML_Content* CXML_Content::Create(const CKV_WideStringC& content, KV_INT32 bCDATA, IKV_Allocator* pAllocator)
{
    KV_STRSIZE len = content.GetLength();
    if (len < 0 || (size_t)len > ((size_t)KV_MAX_ALLOC_SIZE - sizeof(CXML_Content)) / sizeof(wchar_t) - 1)
        return nullptr;
    size_t size = sizeof(CXML_Content) + (len ? ((size_t)len + 1) * sizeof(wchar_t) : 0);
    void* p = KVXML_Alloc(pAllocator, size);
    if (!p)
        return nullptr;
    CXML_Content* pContent = new (p) CXML_Content();
    pContent->m_bCDATA = bCDATA;
    if (len) {
        wchar_t* text = reinterpret_cast<wchar_t*>(pContent + 1);
        KVXML_CopyBytes(text, content.GetPtr(), (size_t)len * sizeof(wchar_t));
        text[len] = 0;
        pContent->m_Content.m_Ptr = text;
        pContent->m_Content.m_Length = len;
        pContent->m_bInlineText = 1;
    }
    return pContent;
}

void CXML_Content::Destroy(CXML_Content* pContent, IKV_Allocator* pAllocator)
{
    if (!pContent)
        return;
    pContent->ReleaseText(pAllocator);
    pContent->~CXML_Content();
    KV_AllocatorFree(pAllocator, pContent);
}

// Construction and release

CXML_Element* CXML_Element::CreateWithNames(const CKV_ByteStringC& qSpace, const CKV_ByteStringC& tagName,
                                            IKV_Allocator* pAllocator, const CXML_AttrMap::PackedItem* attrs,
                                            int nAttrs)
{
    size_t spaceLen = (size_t)KV_MAX(qSpace.GetLength(), 0), nameLen = (size_t)KV_MAX(tagName.GetLength(), 0);
    size_t extra = (spaceLen ? spaceLen + 1 : 0) + (nameLen ? nameLen + 1 : 0);
    if (extra > (size_t)KV_MAX_ALLOC_SIZE - sizeof(CXML_Element))
        return nullptr;
    size_t size = sizeof(CXML_Element) + extra;
    // Packed attributes go behind the names; they are freed with the block.
    size_t attrsAt = 0;
    if (nAttrs > 0) {
        attrsAt = AlignUp(size, alignof(CXML_AttrItem));
        size_t attrSize = CXML_AttrMap::PackedSize(attrs, nAttrs);
        if (attrSize > (size_t)KV_MAX_ALLOC_SIZE - attrsAt)
            return nullptr;
        size = attrsAt + attrSize;
    }
    void* p = KVXML_Alloc(pAllocator, size);
    if (!p)
        return nullptr;
    CXML_Element* pElement = ::new (p) CXML_Element(pAllocator);
    pElement->m_bBlockFromAllocator = true;
    char* q = reinterpret_cast<char*>(pElement + 1);
    if (spaceLen) {
        KVXML_CopyBytes(q, qSpace.GetPtr(), spaceLen);
        q[spaceLen] = 0;
        pElement->m_QSpaceName.m_Ptr = q;
        pElement->m_QSpaceName.m_Length = (KV_STRSIZE)spaceLen;
        q += spaceLen + 1;
    }
    if (nameLen) {
        KVXML_CopyBytes(q, tagName.GetPtr(), nameLen);
        q[nameLen] = 0;
        pElement->m_TagName.m_Ptr = q;
        pElement->m_TagName.m_Length = (KV_STRSIZE)nameLen;
    }
    pElement->m_bInlineNames = extra != 0;
    if (attrsAt)
        pElement->m_AttrMap.PlacePacked(static_cast<KV_BYTE*>(p) + attrsAt, attrs, nAttrs, pAllocator, false);
    return pElement;
}

void CXML_Element::ReleaseNames()
{
    if (m_bInlineNames) {
        m_QSpaceName = CKV_ByteStringL();
        m_TagName = CKV_ByteStringL();
        m_bInlineNames = false;
        return;
    }
    IKV_Allocator* pAllocator = GetAllocator();
    m_QSpaceName.Empty(pAllocator);
    m_TagName.Empty(pAllocator);
}

CXML_Element* CXML_Element::Create(IKV_Allocator* pAllocator)
{
    return CreateWithNames(CKV_ByteStringC(), CKV_ByteStringC(), pAllocator);
}

CXML_Element* CXML_Element::Create(const CKV_ByteStringC& qTagName, IKV_Allocator* pAllocator)
{
    CKV_ByteStringC space, name;
    KV_XML_SplitQualifiedName(qTagName, space, name);
    return CreateWithNames(space, name, pAllocator);
}

CXML_Element* CXML_Element::Create(const CKV_ByteStringC& qSpace, const CKV_ByteStringC& tagName,
                                   IKV_Allocator* pAllocator)
{
    return CreateWithNames(qSpace, tagName, pAllocator);
}

void CXML_Element::Destroy(CXML_Element* pElement)
{
    delete pElement;
}

// Plain new takes the element's block from the default manager, as for every CKV_Object.
void* CXML_Element::operator new(size_t size) noexcept
{
    return CKV_Object::operator new(size);
}

void* CXML_Element::operator new(size_t size, const char* file, int line) noexcept
{
    return CKV_Object::operator new(size, file, line);
}

// Only reached when a constructor fails to run, before any destructor.
void CXML_Element::operator delete(void* pointer, const char* file, int line) noexcept
{
    CKV_Object::operator delete(pointer, file, line);
}

void CXML_Element::operator delete(void* pointer) noexcept
{
    IKV_Allocator* pAllocator = t_DeletedBlock.pElement == pointer ? t_DeletedBlock.pAllocator : nullptr;
    t_DeletedBlock = {nullptr, nullptr};
    KV_AllocatorFree(pAllocator, pointer);
}

void CXML_Element::DestroyContent(IKV_Allocator* pAllocator, CXML_Content* pContent)
{
    CXML_Content::Destroy(pContent, pAllocator);
}

CXML_Element::CXML_Element(IKV_Allocator* pAllocator)
    : m_pParent(nullptr), m_bInlineNames(false), m_bBlockFromAllocator(false), m_QSpaceName(), m_TagName(),
      m_AttrMap(), m_Children(pAllocator)
{
}

CXML_Element::CXML_Element(const CKV_ByteStringC& qTagName, IKV_Allocator* pAllocator)
    : m_pParent(nullptr), m_bInlineNames(false), m_bBlockFromAllocator(false), m_QSpaceName(), m_TagName(),
      m_AttrMap(), m_Children(pAllocator)
{
    SetTag(qTagName);
}

CXML_Element::CXML_Element(const CKV_ByteStringC& qSpace, const CKV_ByteStringC& tagName,
                           IKV_Allocator* pAllocator)
    : m_pParent(nullptr), m_bInlineNames(false), m_bBlockFromAllocator(false), m_QSpaceName(), m_TagName(),
      m_AttrMap(), m_Children(pAllocator)
{
    SetTag(qSpace, tagName);
}

CXML_Element::~CXML_Element()
{
    Empty();
    t_DeletedBlock = {this, m_bBlockFromAllocator ? GetAllocator() : nullptr};
}

void CXML_Element::Empty()
{
    ReleaseNames();
    m_AttrMap.RemoveAll(GetAllocator());
    RemoveChildren();
}

void CXML_Element::RemoveChildren()
{
    IKV_Allocator* pAllocator = GetAllocator();
    for (KV_INT32 i = 0; i + 1 < m_Children.GetSize(); i += 2) {
        ChildType type = (ChildType)(uintptr_t)m_Children.GetAt(i);
        void* pChild = m_Children.GetAt(i + 1);
        if (type == Content)
            DestroyContent(pAllocator, (CXML_Content*)pChild);
        else if (type == Element)
            Destroy((CXML_Element*)pChild);
    }
    m_Children.RemoveAll();
}

void CXML_Element::RemoveChild(KV_DWORD index)
{
    if (index >= CountChildren())
        return;
    KV_INT32 i = (KV_INT32)index * 2;
    ChildType type = (ChildType)(uintptr_t)m_Children.GetAt(i);
    void* pChild = m_Children.GetAt(i + 1);
    if (type == Content)
        DestroyContent(GetAllocator(), (CXML_Content*)pChild);
    else if (type == Element)
        Destroy((CXML_Element*)pChild);
    m_Children.RemoveAt(i, 2);
}

bool CXML_Element::AppendChild(ChildType type, void* pChild)
{
    KV_INT32 size = m_Children.GetSize();
    if (!m_Children.Add((void*)(uintptr_t)type))
        return false;
    if (!m_Children.Add(pChild)) {
        m_Children.SetSize(size);
        return false;
    }
    return true;
}

namespace {

void AppendBytes(CXML_ScratchBuf<char>& buf, const CKV_ByteStringL& s)
{
    if (s.GetLength())
        memcpy(buf.m_pData + buf.m_nSize, s.GetPtr(), (size_t)s.GetLength());
    buf.m_nSize += (size_t)s.GetLength();
}

// Describes every attribute of map for SetPacked, which wants each prefix and name side by
// side: they are copied together into names, the values are used where they are.
bool DescribeAttributes(const CXML_AttrMap& map, CXML_ScratchBuf<CXML_AttrMap::PackedItem>& items,
                        CXML_ScratchBuf<char>& names)
{
    int nAttrs = map.GetSize();
    if (!items.Grow((size_t)nAttrs))
        return false;
    size_t total = 0;
    for (int i = 0; i < nAttrs; i++)
        total += (size_t)map.GetAt(i).m_QSpaceName.GetLength() + (size_t)map.GetAt(i).m_AttrName.GetLength();
    if (!names.Grow(total))
        return false;
    for (int i = 0; i < nAttrs; i++) {
        const CXML_AttrItem& item = map.GetAt(i);
        CXML_AttrMap::PackedItem packed = {names.m_pData + names.m_nSize, item.m_QSpaceName.GetLength(),
                                           item.m_AttrName.GetLength(), item.m_Value.GetPtr(),
                                           item.m_Value.GetLength()};
        items.m_pData[i] = packed;
        AppendBytes(names, item.m_QSpaceName);
        AppendBytes(names, item.m_AttrName);
    }
    return true;
}

void CloneAttributes(const CXML_AttrMap& from, CXML_AttrMap& to, IKV_Allocator* pAllocator)
{
    int nAttrs = from.GetSize();
    if (nAttrs == 0)
        return;
    CXML_ScratchBuf<CXML_AttrMap::PackedItem> items;
    CXML_ScratchBuf<char> names;
    if (DescribeAttributes(from, items, names))
        to.SetPacked(items.m_pData, nAttrs, pAllocator);
}

// Content is copied as plain text; gaps left by inserting beyond the end write nothing and
// are not copied.
bool IsCopiedChild(CXML_Element::ChildType type)
{
    return type == CXML_Element::Element || type == CXML_Element::Content;
}

KV_INT32 CountCopiedEntries(const CKV_ArrayTemplate<void*>& children)
{
    KV_INT32 nEntries = 0;
    for (KV_INT32 i = 0; i + 1 < children.GetSize(); i += 2) {
        if (IsCopiedChild((CXML_Element::ChildType)(uintptr_t)children.GetAt(i)))
            nEntries += 2;
    }
    return nEntries;
}

// A copy of one child for pParent; null for a gap or when it cannot be made.
void* CloneChild(CXML_Element::ChildType type, void* pChild, CXML_Element* pParent, IKV_Allocator* pAllocator)
{
    if (type == CXML_Element::Element) {
        CXML_Element* pChildClone = ((CXML_Element*)pChild)->Clone(pAllocator);
        if (pChildClone)
            pChildClone->m_pParent = pParent;
        return pChildClone;
    }
    if (type == CXML_Element::Content)
        return CXML_Content::Create(ViewOf(((CXML_Content*)pChild)->m_Content), 0, pAllocator);
    return nullptr;
}

// A child that cannot be copied is left out of the clone.
void CloneChildren(const CKV_ArrayTemplate<void*>& from, CXML_Element* pClone, IKV_Allocator* pAllocator)
{
    KV_INT32 nEntries = CountCopiedEntries(from);
    if (nEntries == 0 || !pClone->m_Children.SetSize(nEntries))
        return;
    void** out = pClone->m_Children.GetData();
    KV_INT32 used = 0;
    for (KV_INT32 i = 0; i + 1 < from.GetSize(); i += 2) {
        CXML_Element::ChildType type = (CXML_Element::ChildType)(uintptr_t)from.GetAt(i);
        void* pCopy = CloneChild(type, from.GetAt(i + 1), pClone, pAllocator);
        if (!pCopy)
            continue;
        out[used++] = (void*)(uintptr_t)type;
        out[used++] = pCopy;
    }
    // Shrinking keeps the storage, so this cannot fail.
    pClone->m_Children.SetSize(used);
}

} // namespace

CXML_Element* CXML_Element::Clone(IKV_Allocator* pAllocator) const
{
    CXML_Element* pClone = CreateWithNames(ViewOf(m_QSpaceName), ViewOf(m_TagName), pAllocator);
    if (!pClone)
        return nullptr;
    // Every list is sized once, so that a grow-only pool can hold the clone; a part that
    // cannot be allocated is left out rather than costing the whole copy.
    CloneAttributes(m_AttrMap, pClone->m_AttrMap, pAllocator);
    CloneChildren(m_Children, pClone, pAllocator);
    return pClone;
}

// Names

CKV_ByteString CXML_Element::GetTagName(bool bQualified) const
{
    if (bQualified && !m_QSpaceName.IsEmpty())
        return JoinQualified(m_QSpaceName, m_TagName);
    return CKV_ByteString(ViewOf(m_TagName));
}

void CXML_Element::GetTagName(CKV_ByteStringL& tagName, bool bQualified) const
{
    IKV_Allocator* pAllocator = GetAllocator();
    if (bQualified && !m_QSpaceName.IsEmpty()) {
        CKV_ByteString qualified = JoinQualified(m_QSpaceName, m_TagName);
        KVXML_SetString(tagName, CKV_ByteStringC(qualified), pAllocator);
        return;
    }
    KVXML_SetString(tagName, ViewOf(m_TagName), pAllocator);
}

CKV_ByteString CXML_Element::GetNamespace(bool bQualified) const
{
    if (bQualified)
        return CKV_ByteString(ViewOf(m_QSpaceName));
    return GetNamespaceURI(ViewOf(m_QSpaceName));
}

void CXML_Element::GetNamespace(CKV_ByteStringL& nameSpace, bool bQualified) const
{
    IKV_Allocator* pAllocator = GetAllocator();
    if (bQualified) {
        KVXML_SetString(nameSpace, ViewOf(m_QSpaceName), pAllocator);
        return;
    }
    GetNamespaceURI(ViewOf(m_QSpaceName), nameSpace);
}

static const CKV_WideStringL* FindNamespaceDecl(const CXML_Element* pElement, const CKV_ByteStringC& qName)
{
    for (; pElement; pElement = pElement->GetParent()) {
        const CKV_WideStringL* pURI = qName.IsEmpty() ? pElement->m_AttrMap.Lookup(CKV_ByteStringC(), "xmlns")
                                                      : pElement->m_AttrMap.Lookup("xmlns", qName);
        if (pURI)
            return pURI;
    }
    return nullptr;
}

CKV_ByteString CXML_Element::GetNamespaceURI(const CKV_ByteStringC& qName) const
{
    const CKV_WideStringL* pURI = FindNamespaceDecl(this, qName);
    if (!pURI)
        return CKV_ByteString();
    return CKV_WideString(ViewOf(*pURI)).UTF8Encode();
}

void CXML_Element::GetNamespaceURI(const CKV_ByteStringC& qName, CKV_ByteStringL& uri) const
{
    IKV_Allocator* pAllocator = GetAllocator();
    const CKV_WideStringL* pURI = FindNamespaceDecl(this, qName);
    if (!pURI) {
        uri.Empty(pAllocator);
        return;
    }
    CKV_ByteString encoded = CKV_WideString(ViewOf(*pURI)).UTF8Encode();
    KVXML_SetString(uri, CKV_ByteStringC(encoded), pAllocator);
}

void CXML_Element::SetTag(const CKV_ByteStringC& qSpace, const CKV_ByteStringC& tagname)
{
    IKV_Allocator* pAllocator = GetAllocator();
    // The new names may be views of the old ones.
    CKV_ByteStringL space, name;
    KVXML_SetString(space, qSpace, pAllocator);
    KVXML_SetString(name, tagname, pAllocator);
    ReleaseNames();
    m_QSpaceName = space;
    m_TagName = name;
}

void CXML_Element::SetTag(const CKV_ByteStringC& qTagName)
{
    if (qTagName.IsEmpty())
        return;
    CKV_ByteStringC space, name;
    KV_XML_SplitQualifiedName(qTagName, space, name);
    SetTag(space, name);
}

// Attribute access

void CXML_Element::GetAttrByIndex(int index, CKV_ByteString& space, CKV_ByteString& name,
                                  CKV_WideString& value) const
{
    if (index < 0 || index >= m_AttrMap.GetSize())
        return;
    const CXML_AttrItem& item = m_AttrMap.GetAt(index);
    space = ViewOf(item.m_QSpaceName);
    name = ViewOf(item.m_AttrName);
    value = ViewOf(item.m_Value);
}

void CXML_Element::GetAttrByIndex(int index, CKV_ByteStringL& space, CKV_ByteStringL& name,
                                  CKV_WideStringL& value) const
{
    if (index < 0 || index >= m_AttrMap.GetSize())
        return;
    IKV_Allocator* pAllocator = GetAllocator();
    const CXML_AttrItem& item = m_AttrMap.GetAt(index);
    KVXML_SetString(space, ViewOf(item.m_QSpaceName), pAllocator);
    KVXML_SetString(name, ViewOf(item.m_AttrName), pAllocator);
    KVXML_SetString(value, ViewOf(item.m_Value), pAllocator);
}

bool CXML_Element::HasAttr(const CKV_ByteStringC& qName) const
{
    CKV_ByteStringC space, name;
    KV_XML_SplitQualifiedName(qName, space, name);
    return m_AttrMap.Lookup(space, name) != nullptr;
}

const CKV_WideStringL* CXML_Element::GetAttrValuePtr(const CKV_ByteStringC& qName) const
{
    CKV_ByteStringC space, name;
    KV_XML_SplitQualifiedName(qName, space, name);
    return m_AttrMap.Lookup(space, name);
}

const CKV_WideStringL* CXML_Element::GetAttrValuePtr(const CKV_ByteStringC& space,
                                                     const CKV_ByteStringC& name) const
{
    return m_AttrMap.Lookup(space, name);
}

bool CXML_Element::GetAttrValue(const CKV_ByteStringC& qName, CKV_WideString& attribute) const
{
    const CKV_WideStringL* pValue = GetAttrValuePtr(qName);
    if (!pValue)
        return false;
    attribute = ViewOf(*pValue);
    return true;
}

bool CXML_Element::GetAttrValue(const CKV_ByteStringC& space, const CKV_ByteStringC& name,
                                CKV_WideString& attribute) const
{
    const CKV_WideStringL* pValue = GetAttrValuePtr(space, name);
    if (!pValue)
        return false;
    attribute = ViewOf(*pValue);
    return true;
}

bool CXML_Element::GetAttrInteger(const CKV_ByteStringC& qName, int& attribute) const
{
    const CKV_WideStringL* pValue = GetAttrValuePtr(qName);
    if (!pValue)
        return false;
    attribute = pValue->GetInteger();
    return true;
}

bool CXML_Element::GetAttrInteger(const CKV_ByteStringC& space, const CKV_ByteStringC& name,
                                  int& attribute) const
{
    const CKV_WideStringL* pValue = GetAttrValuePtr(space, name);
    if (!pValue)
        return false;
    attribute = pValue->GetInteger();
    return true;
}

bool CXML_Element::GetAttrFloat(const CKV_ByteStringC& qName, float& attribute) const
{
    const CKV_WideStringL* pValue = GetAttrValuePtr(qName);
    if (!pValue)
        return false;
    attribute = pValue->GetFloat();
    return true;
}

bool CXML_Element::GetAttrFloat(const CKV_ByteStringC& space, const CKV_ByteStringC& name,
                                float& attribute) const
{
    const CKV_WideStringL* pValue = GetAttrValuePtr(space, name);
    if (!pValue)
        return false;
    attribute = pValue->GetFloat();
    return true;
}

void CXML_Element::SetAttrValue(const CKV_ByteStringC& qName, const CKV_WideStringC& value)
{
    CKV_ByteStringC space, name;
    KV_XML_SplitQualifiedName(qName, space, name);
    m_AttrMap.SetAt(space, name, value, GetAllocator());
}

void CXML_Element::SetAttrValue(const CKV_ByteStringC& qName, int value)
{
    wchar_t wbuf[24];
    SetAttrValue(qName, CKV_WideStringC(KVSYS_i64tow(value, wbuf, 10)));
}

void CXML_Element::SetAttrValue(const CKV_ByteStringC& qName, float value)
{
    char buf[32];
    KV_STRSIZE len = KV_ftoa(value, buf);
    wchar_t wbuf[32];
    for (KV_STRSIZE i = 0; i < len; i++)
        wbuf[i] = (wchar_t)(KV_BYTE)buf[i];
    SetAttrValue(qName, CKV_WideStringC(wbuf, len));
}

void CXML_Element::RemoveAttr(const CKV_ByteStringC& qName)
{
    CKV_ByteStringC space, name;
    KV_XML_SplitQualifiedName(qName, space, name);
    m_AttrMap.RemoveAt(space, name, GetAllocator());
}

// Children

KV_DWORD CXML_Element::CountChildren() const
{
    return (KV_DWORD)(m_Children.GetSize() / 2);
}

CXML_Element::ChildType CXML_Element::GetChildType(KV_DWORD index) const
{
    if (index >= CountChildren())
        return Invalid;
    return (ChildType)(uintptr_t)m_Children.GetAt((KV_INT32)index * 2);
}

const CKV_WideStringL* CXML_Element::GetContentPtr(KV_DWORD index) const
{
    if (GetChildType(index) != Content)
        return nullptr;
    const CXML_Content* pContent = (const CXML_Content*)m_Children.GetAt((KV_INT32)index * 2 + 1);
    return pContent ? &pContent->m_Content : nullptr;
}

CKV_WideString CXML_Element::GetContent(KV_DWORD index) const
{
    const CKV_WideStringL* pContent = GetContentPtr(index);
    return pContent ? CKV_WideString(ViewOf(*pContent)) : CKV_WideString();
}

CXML_Element* CXML_Element::GetElement(KV_DWORD index) const
{
    if (GetChildType(index) != Element)
        return nullptr;
    return (CXML_Element*)m_Children.GetAt((KV_INT32)index * 2 + 1);
}

KV_DWORD CXML_Element::CountElements(const CKV_ByteStringC& space, const CKV_ByteStringC& tag) const
{
    KV_DWORD count = 0;
    for (KV_INT32 i = 0; i + 1 < m_Children.GetSize(); i += 2) {
        if ((ChildType)(uintptr_t)m_Children.GetAt(i) != Element)
            continue;
        const CXML_Element* pChild = (const CXML_Element*)m_Children.GetAt(i + 1);
        if (SameBytes(pChild->m_TagName, tag) && (space.IsEmpty() || SameBytes(pChild->m_QSpaceName, space)))
            count++;
    }
    return count;
}

CXML_Element* CXML_Element::GetElement(const CKV_ByteStringC& space, const CKV_ByteStringC& tag,
                                       int index) const
{
    if (index < 0)
        return nullptr;
    for (KV_INT32 i = 0; i + 1 < m_Children.GetSize(); i += 2) {
        if ((ChildType)(uintptr_t)m_Children.GetAt(i) != Element)
            continue;
        CXML_Element* pChild = (CXML_Element*)m_Children.GetAt(i + 1);
        if (SameBytes(pChild->m_TagName, tag) &&
            (space.IsEmpty() || SameBytes(pChild->m_QSpaceName, space))) {
            if (index-- == 0)
                return pChild;
        }
    }
    return nullptr;
}

KV_DWORD CXML_Element::FindElement(CXML_Element* pChild) const
{
    for (KV_INT32 i = 0; i + 1 < m_Children.GetSize(); i += 2) {
        if ((ChildType)(uintptr_t)m_Children.GetAt(i) == Element && m_Children.GetAt(i + 1) == pChild)
            return (KV_DWORD)(i / 2);
    }
    return (KV_DWORD)-1;
}

void CXML_Element::AddChildElement(CXML_Element* pElement)
{
    if (!pElement)
        return;
    pElement->m_pParent = this;
    // The child belongs to this element from here on, even when the list cannot grow.
    if (!AppendChild(Element, pElement))
        Destroy(pElement);
}

static CXML_Content* NewContent(IKV_Allocator* pAllocator, const CKV_WideStringC& content, KV_INT32 bCDATA)
{
    return CXML_Content::Create(content, bCDATA, pAllocator);
}

void CXML_Element::AddChildContent(const CKV_WideStringC& content, KV_INT32 bCDATA)
{
    IKV_Allocator* pAllocator = GetAllocator();
    CXML_Content* pContent = NewContent(pAllocator, content, bCDATA);
    if (pContent && !AppendChild(Content, pContent))
        DestroyContent(pAllocator, pContent);
}

void CXML_Element::InsertChildElement(KV_DWORD index, CXML_Element* pElement)
{
    if (!pElement)
        return;
    pElement->m_pParent = this;
    void** p = index <= 0x3FFFFFFF ? m_Children.InsertSpaceAt((KV_INT32)index * 2, 2) : nullptr;
    if (!p) {
        Destroy(pElement);
        return;
    }
    p[0] = (void*)(uintptr_t)Element;
    p[1] = pElement;
}

void CXML_Element::InsertChildContent(KV_DWORD index, const CKV_WideStringC& content, KV_INT32 bCDATA)
{
    IKV_Allocator* pAllocator = GetAllocator();
    CXML_Content* pContent = NewContent(pAllocator, content, bCDATA);
    if (!pContent)
        return;
    void** p = index <= 0x3FFFFFFF ? m_Children.InsertSpaceAt((KV_INT32)index * 2, 2) : nullptr;
    if (!p) {
        DestroyContent(pAllocator, pContent);
        return;
    }
    p[0] = (void*)(uintptr_t)Content;
    p[1] = pContent;
}
