#pragma once
// XML element tree and the forgiving single-pass parser that builds it.
//
// Names and prefixes are UTF-8 byte strings; attribute values and text are wide strings
// (one code point per element). The parser never reports syntax errors: it returns a tree
// or, when nothing usable was found, null.
#include "kv_basic.h"
#include "kv_basic_array.h"
#include "kv_basic_bstring.h"
#include "kv_basic_memmgr.h"
#include "kv_basic_stream.h"
#include "kv_basic_wstring.h"

#include <cstring>

// Character classes, one byte per byte value: bit 0 whitespace, bit 1 letter, bit 2 digit,
// bit 3 may start a name, bit 4 may continue a name, bits 5-6 hexadecimal digit kind
// (0x20 digit, 0x40 lower-case letter, 0x60 upper-case letter).
extern const KV_BYTE g_KVCRT_XML_ByteTypes[256];

#define KVXML_BYTE_SPACE 0x01
#define KVXML_BYTE_LETTER 0x02
#define KVXML_BYTE_DIGIT 0x04
#define KVXML_BYTE_NAMESTART 0x08
#define KVXML_BYTE_NAMECHAR 0x10
#define KVXML_BYTE_HEXMASK 0x60

// memcpy for the short names and values of a tree: sizes up to 32 bytes are copied inline
// with two overlapping moves instead of a library call.
inline void KVXML_CopyBytes(void* dst, const void* src, size_t n)
{
    KV_BYTE* d = static_cast<KV_BYTE*>(dst);
    const KV_BYTE* s = static_cast<const KV_BYTE*>(src);
    if (n >= 16 && n <= 32) {
        KV_BYTE a[16], b[16];
        __builtin_memcpy(a, s, 16);
        __builtin_memcpy(b, s + n - 16, 16);
        __builtin_memcpy(d, a, 16);
        __builtin_memcpy(d + n - 16, b, 16);
    } else if (n >= 8 && n < 16) {
        KV_UINT64 a, b;
        __builtin_memcpy(&a, s, 8);
        __builtin_memcpy(&b, s + n - 8, 8);
        __builtin_memcpy(d, &a, 8);
        __builtin_memcpy(d + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
        KV_UINT32 a, b;
        __builtin_memcpy(&a, s, 4);
        __builtin_memcpy(&b, s + n - 4, 4);
        __builtin_memcpy(d, &a, 4);
        __builtin_memcpy(d + n - 4, &b, 4);
    } else if (n < 4) {
        for (size_t i = 0; i < n; i++)
            d[i] = s[i];
    } else {
        memcpy(d, s, n);
    }
}

// Every block the tree takes from its allocator is a whole number of this many bytes, so
// that an allocator packing blocks back to back (a grow-only pool rounds to 4 bytes only)
// leaves every object of the tree aligned. The tree's objects need no more than pointers.
#define KVXML_BLOCK_ALIGN alignof(void*)

inline size_t KVXML_BlockSize(size_t size)
{
    // Sizes too large to round are passed on as they are, for the allocator to refuse.
    if (size > (size_t)KV_MAX_ALLOC_SIZE)
        return size;
    return (size + KVXML_BLOCK_ALIGN - 1) & ~(size_t)(KVXML_BLOCK_ALIGN - 1);
}

inline void* KVXML_Alloc(IKV_Allocator* pAllocator, size_t size)
{
    return KV_AllocatorAlloc(pAllocator, KVXML_BlockSize(size));
}

// Set of the strings the tree allocates (see KVXML_Alloc): emptied first, left empty for an
// empty source or when the allocation fails.
void KVXML_SetString(CKV_ByteStringL& str, const CKV_ByteStringC& src, IKV_Allocator* pAllocator);
void KVXML_SetString(CKV_WideStringL& str, const CKV_WideStringC& src, IKV_Allocator* pAllocator);

// Elements nested deeper than this make the whole document unreadable (Parse gives null):
// the tree is walked recursively when it is freed, cloned and written, and input from
// outside must not be able to exhaust the stack.
#define KVXML_MAX_DEPTH 256

// Splits "prefix:name" at the first ':'. Without ':' the whole input is the local name and
// prefix is left as passed; empty input changes nothing.
void KV_XML_SplitQualifiedName(const CKV_ByteStringC& bsFullName, CKV_ByteStringC& bsSpace,
                               CKV_ByteStringC& bsName);

// One step of searching for a literal: the bytes of it matched after ch, given that matched
// bytes were matched before (fewer than its length). A mismatch falls back to the
// longest start of the literal that the bytes seen end with, so no occurrence is missed.
size_t KVXML_MatchNext(const KV_BYTE* lit, size_t matched, KV_BYTE ch);

// Block reader the parser pulls its input through; released through Release().
class IKV_BufferRead : public IKV_StreamRead
{
public:
    virtual bool ReadNextBlock(bool bRestart = false) = 0;
    virtual const KV_BYTE* GetBlockBuffer() = 0;
    virtual size_t GetBlockSize() = 0;
    virtual KV_FILESIZE GetBlockOffset() = 0;

protected:
    ~IKV_BufferRead() = default;
};

// A memory buffer read as one block.
class CXML_DataBufAcc : public IKV_BufferRead
{
public:
    // Made with Create so that Release can free it through the same allocator.
    static CXML_DataBufAcc* Create(const KV_BYTE* pBuffer, size_t size, IKV_Allocator* pAllocator);
    CXML_DataBufAcc(const KV_BYTE* pBuffer, size_t size, IKV_Allocator* pAllocator = nullptr);
    ~CXML_DataBufAcc() = default;

    void Release() override;
    bool IsEOF() override;
    KV_FILESIZE GetPosition() override;
    size_t ReadBlock(void* buffer, size_t size) override;
    bool ReadNextBlock(bool bRestart = false) override;
    const KV_BYTE* GetBlockBuffer() override;
    size_t GetBlockSize() override;
    KV_FILESIZE GetBlockOffset() override;

protected:
    IKV_Allocator* m_pAllocator;
    const KV_BYTE* m_pBuffer;
    size_t m_dwSize;
    size_t m_dwCurPos;
};

// A file read in blocks of 32 KiB.
#define KVXML_DATASTREAM_BUFSIZE 0x8000
class CXML_DataStmAcc : public IKV_BufferRead
{
public:
    static CXML_DataStmAcc* Create(IKV_FileRead* pFileRead, IKV_Allocator* pAllocator);
    CXML_DataStmAcc(IKV_FileRead* pFileRead, IKV_Allocator* pAllocator = nullptr);
    ~CXML_DataStmAcc();

    void Release() override;
    bool IsEOF() override;
    KV_FILESIZE GetPosition() override;
    size_t ReadBlock(void* buffer, size_t size) override;
    bool ReadNextBlock(bool bRestart = false) override;
    const KV_BYTE* GetBlockBuffer() override;
    size_t GetBlockSize() override;
    KV_FILESIZE GetBlockOffset() override;

protected:
    IKV_Allocator* m_pAllocator;
    IKV_FileRead* m_pFileRead;
    KV_BYTE* m_pBuffer;
    KV_FILESIZE m_nStart;
    size_t m_dwSize;
};

// One attribute: prefix, local name and value.
class CXML_AttrItem
{
public:
    CKV_ByteStringL m_QSpaceName;
    CKV_ByteStringL m_AttrName;
    CKV_WideStringL m_Value;

    void Empty(IKV_Allocator* pAllocator = nullptr)
    {
        m_QSpaceName.Empty(pAllocator);
        m_AttrName.Empty(pAllocator);
        m_Value.Empty(pAllocator);
    }
};

// The attributes of an element in the order they were first set.
//
// The parser stores an element's attributes packed: the array object, its items and every
// name and value in the element's own block (a clone's in a block of their own). Any
// change first copies them out into storage of their own, so callers never see the
// difference.
class CXML_AttrMap
{
public:
    CXML_AttrMap() : m_pMap(nullptr), m_pPacked(nullptr) {}
    ~CXML_AttrMap() {}

    const CKV_WideStringL* Lookup(const CKV_ByteStringC& space, const CKV_ByteStringC& name) const;
    void SetAt(const CKV_ByteStringC& space, const CKV_ByteStringC& name, const CKV_WideStringC& value,
               IKV_Allocator* pAllocator = nullptr);
    void RemoveAt(const CKV_ByteStringC& space, const CKV_ByteStringC& name,
                  IKV_Allocator* pAllocator = nullptr);
    // Appends without looking for a match (used to copy maps whose order is already set).
    CXML_AttrItem* Append(const CKV_ByteStringC& space, const CKV_ByteStringC& name,
                          const CKV_WideStringC& value, IKV_Allocator* pAllocator = nullptr);
    int GetSize() const;
    CXML_AttrItem& GetAt(int index) const;
    void RemoveAll(IKV_Allocator* pAllocator = nullptr);

    // Packed form: the names (each terminated) and then the values (each terminated) of
    // count attributes, laid out as by the parser; false when nothing could be allocated.
    struct PackedItem
    {
        const char* name;
        KV_STRSIZE prefixLen;
        KV_STRSIZE nameLen;
        const wchar_t* value;
        KV_STRSIZE valueLen;
    };
    bool SetPacked(const PackedItem* items, int count, IKV_Allocator* pAllocator);
    // Bytes the packed form of count attributes takes from an 8-byte aligned start; more
    // than KV_MAX_ALLOC_SIZE when too large.
    static size_t PackedSize(const PackedItem* items, int count);
    // Lays the packed form out at pWhere (PackedSize bytes). bOwnBlock: pWhere is a block of
    // its own, freed with the map; otherwise it lies in the element's block.
    void PlacePacked(void* pWhere, const PackedItem* items, int count, IKV_Allocator* pAllocator,
                     bool bOwnBlock);

    CKV_ObjectArray<CXML_AttrItem>* m_pMap;

private:
    // Moves packed attributes into storage of their own; false when that fails.
    bool Unpack(IKV_Allocator* pAllocator);

    // The packed block to free with the map, or a marker when the element's block holds it.
    void* m_pPacked;
};

// A text child.
class CXML_Content
{
public:
    CXML_Content() : m_bCDATA(0), m_bInlineText(0), m_Content() {}
    void Set(KV_INT32 bCDATA, const CKV_WideStringC& content, IKV_Allocator* pAllocator = nullptr)
    {
        m_bCDATA = bCDATA;
        ReleaseText(pAllocator);
        KVXML_SetString(m_Content, content, pAllocator);
    }
    // A record with its text stored right behind it, in one block; null when that fails.
    static CXML_Content* Create(const CKV_WideStringC& content, KV_INT32 bCDATA, IKV_Allocator* pAllocator);
    static void Destroy(CXML_Content* pContent, IKV_Allocator* pAllocator);
    void ReleaseText(IKV_Allocator* pAllocator)
    {
        if (m_bInlineText) {
            m_Content.m_Ptr = nullptr;
            m_Content.m_Length = 0;
            m_bInlineText = 0;
        } else {
            m_Content.Empty(pAllocator);
        }
    }

    KV_INT32 m_bCDATA;
    KV_INT32 m_bInlineText;
    CKV_WideStringL m_Content;
};

class CXML_Element : public CKV_Object
{
public:
    // The tree is built from the allocator given here (null = default manager); delete of
    // the root frees every piece through the allocator it came from (for a grow-only pool,
    // dropping the pool is enough).
    static CXML_Element* Parse(const void* pBuffer, size_t size, bool bSaveSpaceChars = false,
                               KV_FILESIZE* pParsedSize = nullptr, IKV_Allocator* pAllocator = nullptr);
    static CXML_Element* Parse(IKV_FileRead* pFile, bool bSaveSpaceChars = false,
                               KV_FILESIZE* pParsedSize = nullptr, IKV_Allocator* pAllocator = nullptr);
    static CXML_Element* Parse(IKV_BufferRead* pBuffer, bool bSaveSpaceChars = false,
                               KV_FILESIZE* pParsedSize = nullptr, IKV_Allocator* pAllocator = nullptr);

    // The same as delete: frees an element (and its subtree) through the allocators the
    // pieces came from.
    static void Destroy(CXML_Element* pElement);
    // Frees the element's block where it came from: the element's allocator for one made by
    // Create, Clone or Parse, the default manager for one made with plain new.
    void* operator new(size_t size) noexcept;
    void* operator new(size_t size, const char* file, int line) noexcept;
    void operator delete(void* pointer) noexcept;
    void operator delete(void* pointer, const char* file, int line) noexcept;
    // Makes the element's block, with its names, from the allocator.
    static CXML_Element* Create(IKV_Allocator* pAllocator);
    static CXML_Element* Create(const CKV_ByteStringC& qTagName, IKV_Allocator* pAllocator);
    static CXML_Element* Create(const CKV_ByteStringC& qSpace, const CKV_ByteStringC& tagName,
                                IKV_Allocator* pAllocator);

    explicit CXML_Element(IKV_Allocator* pAllocator = nullptr);
    CXML_Element(const CKV_ByteStringC& qTagName, IKV_Allocator* pAllocator = nullptr);
    CXML_Element(const CKV_ByteStringC& qSpace, const CKV_ByteStringC& tagName,
                 IKV_Allocator* pAllocator = nullptr);
    ~CXML_Element();
    CXML_Element(const CXML_Element&) = delete;
    CXML_Element& operator=(const CXML_Element&) = delete;

    void Empty();

    // Composition (kv_xml_composer.cpp).
    CKV_ByteString OutputStream(KV_INT32 bRawText = 0);
    void OutputStream(CKV_ByteStringL& output, KV_INT32 bRawText = 0);
    void OutputStream(IKV_FileWrite* pFileWrite, KV_INT32 bRawText = 0);

    IKV_Allocator* GetAllocator() const { return m_Children.GetAllocator(); }
    CXML_Element* Clone(IKV_Allocator* pAllocator = nullptr) const;

    CKV_ByteString GetTagName(bool bQualified = false) const;
    void GetTagName(CKV_ByteStringL& tagName, bool bQualified = false) const;
    CKV_ByteString GetNamespace(bool bQualified = false) const;
    void GetNamespace(CKV_ByteStringL& nameSpace, bool bQualified = false) const;
    CKV_ByteString GetNamespaceURI(const CKV_ByteStringC& qName) const;
    void GetNamespaceURI(const CKV_ByteStringC& qName, CKV_ByteStringL& uri) const;
    CXML_Element* GetParent() const { return m_pParent; }

    KV_DWORD CountAttrs() const { return (KV_DWORD)m_AttrMap.GetSize(); }
    void GetAttrByIndex(int index, CKV_ByteString& space, CKV_ByteString& name, CKV_WideString& value) const;
    void GetAttrByIndex(int index, CKV_ByteStringL& space, CKV_ByteStringL& name,
                        CKV_WideStringL& value) const;
    bool HasAttr(const CKV_ByteStringC& qName) const;
    bool GetAttrValue(const CKV_ByteStringC& name, CKV_WideString& attribute) const;
    CKV_WideString GetAttrValue(const CKV_ByteStringC& name) const
    {
        CKV_WideString attr;
        GetAttrValue(name, attr);
        return attr;
    }
    const CKV_WideStringL* GetAttrValuePtr(const CKV_ByteStringC& name) const;
    bool GetAttrValue(const CKV_ByteStringC& space, const CKV_ByteStringC& name,
                      CKV_WideString& attribute) const;
    CKV_WideString GetAttrValue(const CKV_ByteStringC& space, const CKV_ByteStringC& name) const
    {
        CKV_WideString attr;
        GetAttrValue(space, name, attr);
        return attr;
    }
    const CKV_WideStringL* GetAttrValuePtr(const CKV_ByteStringC& space, const CKV_ByteStringC& name) const;
    bool GetAttrInteger(const CKV_ByteStringC& name, int& attribute) const;
    int GetAttrInteger(const CKV_ByteStringC& name) const
    {
        int attr = 0;
        GetAttrInteger(name, attr);
        return attr;
    }
    bool GetAttrInteger(const CKV_ByteStringC& space, const CKV_ByteStringC& name, int& attribute) const;
    int GetAttrInteger(const CKV_ByteStringC& space, const CKV_ByteStringC& name) const
    {
        int attr = 0;
        GetAttrInteger(space, name, attr);
        return attr;
    }
    bool GetAttrFloat(const CKV_ByteStringC& name, float& attribute) const;
    float GetAttrFloat(const CKV_ByteStringC& name) const
    {
        float attr = 0;
        GetAttrFloat(name, attr);
        return attr;
    }
    bool GetAttrFloat(const CKV_ByteStringC& space, const CKV_ByteStringC& name, float& attribute) const;
    float GetAttrFloat(const CKV_ByteStringC& space, const CKV_ByteStringC& name) const
    {
        float attr = 0;
        GetAttrFloat(space, name, attr);
        return attr;
    }

    enum ChildType
    {
        Invalid = 0,
        Element = 1,
        Content = 2,
    };
    KV_DWORD CountChildren() const;
    ChildType GetChildType(KV_DWORD index) const;
    CKV_WideString GetContent(KV_DWORD index) const;
    const CKV_WideStringL* GetContentPtr(KV_DWORD index) const;
    CXML_Element* GetElement(KV_DWORD index) const;
    CXML_Element* GetElement(const CKV_ByteStringC& space, const CKV_ByteStringC& tag) const
    {
        return GetElement(space, tag, 0);
    }
    KV_DWORD CountElements(const CKV_ByteStringC& space, const CKV_ByteStringC& tag) const;
    CXML_Element* GetElement(const CKV_ByteStringC& space, const CKV_ByteStringC& tag, int index) const;
    KV_DWORD FindElement(CXML_Element* pChild) const;

    void SetTag(const CKV_ByteStringC& qSpace, const CKV_ByteStringC& tagname);
    void SetTag(const CKV_ByteStringC& qTagName);
    void RemoveChildren();
    void RemoveChild(KV_DWORD index);

    void SetAttrValue(const CKV_ByteStringC& name, const CKV_WideStringC& value);
    void SetAttrValue(const CKV_ByteStringC& name, int value);
    void SetAttrValue(const CKV_ByteStringC& name, float value);
    void RemoveAttr(const CKV_ByteStringC& name);

    void AddChildElement(CXML_Element* pElement);
    void AddChildContent(const CKV_WideStringC& content, KV_INT32 bCDATA = 0);
    void InsertChildElement(KV_DWORD index, CXML_Element* pElement);
    void InsertChildContent(KV_DWORD index, const CKV_WideStringC& content, KV_INT32 bCDATA = 0);

    // Appends a child entry pair; false (and nothing added) when the list cannot grow.
    bool AppendChild(ChildType type, void* pChild);
    // An element whose prefix and name (and, from an allocator, its packed attributes) are
    // stored right behind it, in one block.
    static CXML_Element* CreateWithNames(const CKV_ByteStringC& qSpace, const CKV_ByteStringC& tagName,
                                         IKV_Allocator* pAllocator,
                                         const CXML_AttrMap::PackedItem* attrs = nullptr, int nAttrs = 0);
    void ReleaseNames();
    static void DestroyContent(IKV_Allocator* pAllocator, CXML_Content* pContent);

    CXML_Element* m_pParent;
    // Set when the names live in the element's own block (see CreateWithNames).
    bool m_bInlineNames;
    // Set when the element's own block came from its allocator (see operator delete).
    bool m_bBlockFromAllocator;
    CKV_ByteStringL m_QSpaceName;
    CKV_ByteStringL m_TagName;
    CXML_AttrMap m_AttrMap;
    CKV_ArrayTemplate<void*> m_Children;

    friend class CXML_Parser;
    friend class CXML_Composer;
};

// Growable scratch storage of the parser; always from the default manager (a grow-only
// pool cannot grow a block in place), reused for every name, value and text run.
template <typename T> class CXML_ScratchBuf
{
public:
    CXML_ScratchBuf() : m_pData(nullptr), m_nSize(0), m_nAlloc(0) {}
    ~CXML_ScratchBuf()
    {
        if (m_pData)
            KVMEM_DefaultFree(m_pData, 0);
    }
    CXML_ScratchBuf(const CXML_ScratchBuf&) = delete;
    CXML_ScratchBuf& operator=(const CXML_ScratchBuf&) = delete;

    // Room for extra more elements; false (contents kept) when that cannot be had.
    bool Grow(size_t extra)
    {
        if (extra <= m_nAlloc - m_nSize)
            return true;
        const size_t limit = (size_t)KV_MAX_ALLOC_SIZE / sizeof(T);
        if (extra > limit - m_nSize)
            return false;
        size_t needed = m_nSize + extra;
        size_t newAlloc = KV_MAX(needed, KV_MIN(limit, m_nAlloc + m_nAlloc / 2));
        newAlloc = KV_MAX(newAlloc, KV_MIN(limit, (size_t)64));
        T* p = (T*)KVMEM_DefaultRealloc2(m_pData, newAlloc, sizeof(T), 0);
        if (!p)
            return false;
        m_pData = p;
        m_nAlloc = newAlloc;
        return true;
    }
    void Push(T value)
    {
        if (m_nSize < m_nAlloc || Grow(1))
            m_pData[m_nSize++] = value;
    }
    void Clear() { m_nSize = 0; }

    T* m_pData;
    size_t m_nSize;
    size_t m_nAlloc;
};

// A UTF-8 decoder between bytes: continuation bytes still due and the bits so far.
struct CXML_UTF8State
{
    int nPending = 0;
    KV_DWORD dwCode = 0;
    void Reset() { nPending = 0; }
};

// Parses one document; lives for one Parse call.
class CXML_Parser
{
public:
    explicit CXML_Parser(IKV_Allocator* pAllocator = nullptr);
    ~CXML_Parser();
    CXML_Parser(const CXML_Parser&) = delete;
    CXML_Parser& operator=(const CXML_Parser&) = delete;

    bool Init(const KV_BYTE* pBuffer, size_t size);
    bool Init(IKV_FileRead* pFileRead);
    bool Init(IKV_BufferRead* pBuffer);
    bool Init(bool bOwndedStream);

    bool ReadNextBlock();
    bool IsEOF();
    bool HaveAvailData() { return m_dwIndex < m_dwBufferSize || LoadNextBlock(); }
    void SkipWhiteSpaces()
    {
        if (m_dwIndex < m_dwBufferSize && !(g_KVCRT_XML_ByteTypes[m_pBuffer[m_dwIndex]] & KVXML_BYTE_SPACE))
            return;
        SkipWhiteSpacesSlow();
    }
    void GetName(CKV_ByteStringL& space, CKV_ByteStringL& name);
    void GetAttrValue(CKV_WideStringL& value);
    KV_DWORD GetCharRef();
    KV_DWORD GetNumericRef();
    KV_DWORD GetNamedRef();
    void GetTagName(CKV_ByteStringL& space, CKV_ByteStringL& name, bool& bEndTag, bool bStartTag = false);
    void SkipLiterals(const CKV_ByteStringC& str);
    void SkipPrologMarkup();
    void SkipCDataOrSection();
    void SkipSubsetMarkup();
    CXML_Element* ParseElement(CXML_Element* pParent, bool bStartTag = false);
    void InsertContentSegment(CXML_Element* pElement);
    // Parses the root element and reports where parsing stopped.
    CXML_Element* ParseDocument(bool bSaveSpaceChars, KV_FILESIZE* pParsedSize);

    IKV_Allocator* m_pAllocator;
    IKV_BufferRead* m_pDataAcc;
    bool m_bOwnedStream;
    KV_FILESIZE m_nOffset;
    bool m_bSaveSpaceChars;
    const KV_BYTE* m_pBuffer;
    size_t m_dwBufferSize;
    KV_FILESIZE m_nBufferOffset;
    size_t m_dwIndex;

private:
    // A document that is not read as it stands (another encoding, or one its first block did
    // not tell) is read whole into m_Source and parsed from memory, converted when needed.
    bool ReadWhole();
    bool ReadFromMemory(const CXML_ScratchBuf<KV_BYTE>& document);
    // The offset in the document's own bytes of an offset in what was parsed.
    KV_FILESIZE SourceOffset(KV_FILESIZE offset) const;
    bool LoadNextBlock();
    void SkipWhiteSpacesSlow();
    bool NextByte(KV_BYTE& ch)
    {
        if (!HaveAvailData())
            return false;
        ch = m_pBuffer[m_dwIndex++];
        return true;
    }
    bool PeekByte(KV_BYTE& ch)
    {
        if (!HaveAvailData())
            return false;
        ch = m_pBuffer[m_dwIndex];
        return true;
    }
    bool SkipToTagOpen();
    // Scanners that leave their result in the scratch buffers.
    void ReadName();
    void ReadNameAcrossBlocks();
    bool ReadTagName(bool& bEndTag, bool bStartTag);
    bool DecodeRun(CXML_ScratchBuf<wchar_t>& out, KV_BYTE stop, CXML_UTF8State& state);
    void ReadAttrValue(CXML_ScratchBuf<wchar_t>& out);
    bool StageAttrName();
    void AddAttribute(size_t nameOffset, size_t valueOffset);
    void PushChild(KV_INT32 type, void* pChild);
    void AttachChildren(CXML_Element* pElement, size_t base);
    void StoreName(CKV_ByteStringL& space, CKV_ByteStringL& name);
    void DecodeByte(KV_BYTE ch, CXML_ScratchBuf<wchar_t>& out, CXML_UTF8State& state);
    CXML_Element* NewElement(CXML_Element* pParent);
    // The steps of ParseElement.
    enum class TagClose
    {
        Content,
        Empty,
        Broken,
        DocumentEnd,
    };
    void ReadAttributes();
    TagClose ReadTagClose();
    CXML_Element* ParseContent(CXML_Element* pElement);
    // The steps of ParseContent; the first three are inline, as out-of-line calls for every
    // child cost many small elements about 2 % of the parse.
    bool ReadContentItem(CXML_Element* pElement);
    bool ReadAfterTagOpen(CXML_Element* pElement);
    void ReadChildElement(CXML_Element* pElement);
    CXML_Element* EndContent(CXML_Element* pElement, size_t childBase);
    void SkipMarkup();
    void SkipEndTag();

    bool m_bInputEnded;
    int m_nDepth;
    bool m_bTooDeep;
    // UTF-8 decoder states: one for the text run of the element being read, one for the
    // attribute value being read, so that neither completes a sequence the other began.
    CXML_UTF8State m_TextUTF8;
    CXML_UTF8State m_ValueUTF8;
    // Last name read, in the input block or (when it crossed blocks) in m_Name; valid
    // until the next block is loaded.
    const KV_BYTE* m_pNamePrefix;
    size_t m_nPrefixLen;
    const KV_BYTE* m_pNameLocal;
    size_t m_nLocalLen;
    bool m_bNameCopied;
    CXML_ScratchBuf<KV_BYTE> m_Name;
    // Name of the start tag being read, held until its attributes are read and the element
    // is made; copied to m_TagName only before its block is replaced.
    const KV_BYTE* m_pTagPrefix;
    size_t m_nTagPrefixLen;
    const KV_BYTE* m_pTagLocal;
    size_t m_nTagLocalLen;
    bool m_bTagInBlock;
    CXML_ScratchBuf<KV_BYTE> m_TagName;
    void HoldTagName();
    void CopyHeldTagName();
    // Pending text run.
    CXML_ScratchBuf<wchar_t> m_Text;
    // Attributes of the start tag being read, stored once its end is reached: a grow-only
    // pool can allocate but not grow, so every list of the tree is sized exactly once.
    struct AttrRecord
    {
        size_t nameOffset; // prefix, then local name, in m_AttrBytes
        size_t prefixLen;
        size_t nameLen;
        size_t valueOffset; // in m_AttrChars
        size_t valueLen;
    };
    CXML_ScratchBuf<AttrRecord> m_AttrRecords;
    CXML_ScratchBuf<KV_BYTE> m_AttrBytes;
    CXML_ScratchBuf<wchar_t> m_AttrChars;
    CXML_ScratchBuf<CXML_AttrMap::PackedItem> m_PackedItems;
    // Index over m_AttrRecords once a tag has many attributes (two tables of this size).
    CXML_ScratchBuf<KV_INT32> m_AttrIndex;
    size_t m_nAttrIndexCap;
    // The document's encoding (a code page number; UTF-8 when read as it stands), its bytes
    // when read whole, and their UTF-8 form when converted.
    KV_INT32 m_nEncoding;
    CXML_ScratchBuf<KV_BYTE> m_Source;
    CXML_ScratchBuf<KV_BYTE> m_Document;
    bool SameLocal(const AttrRecord& rec, const KV_BYTE* local, size_t localLen) const;
    bool SamePrefix(const AttrRecord& rec, const KV_BYTE* prefix, size_t prefixLen) const;
    void IndexAttr(size_t index);
    bool RebuildAttrIndex(size_t count);
    KV_INT32 FindAttr(const KV_BYTE* prefix, size_t prefixLen, const KV_BYTE* local, size_t localLen) const;
    // Child entries (type, pointer) of every element being read, innermost last.
    CXML_ScratchBuf<void*> m_ChildStack;
};
