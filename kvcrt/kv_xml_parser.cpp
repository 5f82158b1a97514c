#include "kv_xml_parser.h"

#include "kv_xml_encoding.h"

#include <cstring>
#include <new>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Class bits for each byte value, tested through the KVXML_BYTE_ masks; one byte may carry several
// classes. ReadName depends on ':' lacking the name character bit, since otherwise it would never
// see the separator between prefix and local name.
const KV_BYTE g_KVCRT_XML_ByteTypes[256] = {
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x10, 0x00,
    0x34, 0x34, 0x34, 0x34, 0x34, 0x34, 0x34, 0x34, 0x34, 0x34, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x7A, 0x7A, 0x7A, 0x7A, 0x7A, 0x7A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A,
    0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x00, 0x00, 0x00, 0x00, 0x18,
    0x00, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A,
    0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A,
    0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A,
    0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A,
    0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A,
    0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A,
    0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A,
    0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A,
    0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x01, 0x01,
};

namespace {

inline bool IsSpace(KV_BYTE ch)
{
    return (g_KVCRT_XML_ByteTypes[ch] & KVXML_BYTE_SPACE) != 0;
}

inline bool IsNameStart(KV_BYTE ch)
{
    return (g_KVCRT_XML_ByteTypes[ch] & KVXML_BYTE_NAMESTART) != 0;
}

inline bool IsNameChar(KV_BYTE ch)
{
    return (g_KVCRT_XML_ByteTypes[ch] & KVXML_BYTE_NAMECHAR) != 0;
}

// Value of a hexadecimal digit, or -1.
inline int HexValue(KV_BYTE ch)
{
    // The masked bits say which range the digit came from, and so which base to subtract: 'C'
    // gives 67 - 65 + 10 = 12, and 'c' gives the same through its own case.
    switch (g_KVCRT_XML_ByteTypes[ch] & KVXML_BYTE_HEXMASK) {
    case 0x20:
        return ch - '0';
    case 0x40:
        return ch - 'a' + 10;
    case 0x60:
        return ch - 'A' + 10;
    default:
        return -1;
    }
}

// Widens plain ASCII up to the first stop byte, '&' or byte >= 0x80, 16 bytes at a time;
// returns the first byte not taken. Writes whole groups of 16: out needs room for 16 more
// characters than it keeps.
inline const KV_BYTE* WidenPlain(const KV_BYTE* p, const KV_BYTE* end, wchar_t*& out, KV_BYTE stop)
{
#if defined(__SSE2__)
    const __m128i stopv = _mm_set1_epi8((char)stop), amp = _mm_set1_epi8('&'), zero = _mm_setzero_si128();
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // The input vector itself is or-ed in because movemask collects the top bit of each byte,
        // which is set exactly for bytes >= 0x80. One mask thus covers the stop byte, '&' and
        // non-ASCII.
        __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, stopv), _mm_cmpeq_epi8(v, amp)), v);
        unsigned mask = (unsigned)_mm_movemask_epi8(special);
        __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
        __m128i* o = reinterpret_cast<__m128i*>(out);
        // The four stores write 64 bytes for 16 characters, so this path depends on a four-byte
        // wchar_t.
        _mm_storeu_si128(o, _mm_unpacklo_epi16(lo, zero));
        _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(lo, zero));
        _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(hi, zero));
        _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(hi, zero));
        if (mask) {
            // The lowest set bit is the index of the first special byte. For "abc<" at the start
            // of a group it is 3: out moves on by 3, and the characters already stored behind it
            // are overwritten later or never counted.
            unsigned n = (unsigned)__builtin_ctz(mask);
            out += n;
            return p + n;
        }
        out += 16;
        p += 16;
    }
#else
    (void)stop;
#endif
    // Finishes a tail shorter than 16 bytes, or does the whole job where SSE2 is not available.
    while (p < end && *p < 0x80 && *p != stop && *p != '&')
        *out++ = (wchar_t)*p++;
    return p;
}

// 32-bit FNV-1a. The start value is a parameter so that a hash can be continued over a second
// piece of bytes.
inline KV_DWORD HashBytes(const KV_BYTE* p, size_t n, KV_DWORD h = 2166136261u)
{
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

inline KV_DWORD HashPrefixed(const KV_BYTE* prefix, size_t prefixLen, const KV_BYTE* local, size_t localLen)
{
    // One more hash step with 0xFF separates the two parts, so prefix "a" with local "bc" and
    // prefix "ab" with local "c" feed in different byte sequences. 0xFF does not occur in valid
    // UTF-8. Collisions remain possible, so lookups still compare the bytes.
    return HashBytes(local, localLen, (HashBytes(prefix, prefixLen) ^ 0xFFu) * 16777619u);
}

// Up to this many attributes a start tag is searched from the front; beyond it through
// an index, so that a tag with very many attributes costs linear time, not quadratic.
const size_t kAttrLinearSearch = 16;

inline bool IsTrimmedTail(wchar_t ch)
{
    // Zero counts as trimmable because GetCharRef answers 0 for a reference it does not know, and
    // that 0 is pushed into the text like any other character.
    return ch == L' ' || ch == L'\t' || ch == L'\r' || ch == L'\n' || ch == 0;
}

// lt, gt or amp with its ';' at p, which has at least four bytes: the character, with len
// set to the bytes it takes; 0 for anything else.
inline KV_DWORD EverydayRef(const KV_BYTE* p, unsigned& len)
{
    if (p[1] == 't' && p[2] == ';' && (p[0] == 'l' || p[0] == 'g')) {
        len = 3;
        return p[0] == 'l' ? '<' : '>';
    }
    if (p[0] == 'a' && p[1] == 'm' && p[2] == 'p' && p[3] == ';') {
        len = 4;
        return '&';
    }
    return 0;
}

} // namespace

size_t KVXML_MatchNext(const KV_BYTE* lit, size_t matched, KV_BYTE ch)
{
    if (ch == lit[matched])
        return matched + 1;
    // The longest start of the literal that ends with ch: after "]]" a third "]" still leaves
    // "]]" matched, so "]]]>" ends the section.
    for (size_t k = matched; k > 0; k--) {
        if (lit[k - 1] == ch && memcmp(lit, lit + matched - k + 1, k - 1) == 0)
            return k;
    }
    return 0;
}

namespace {

// The character of one of the five predefined entities, or 0; name holds the first
// min(len, 5) bytes of the name.
KV_DWORD KnownEntityValue(const char* name, size_t len)
{
    if (len == 2 && name[0] == 'g' && name[1] == 't')
        return '>';
    if (len == 2 && name[0] == 'l' && name[1] == 't')
        return '<';
    if (len == 3 && memcmp(name, "amp", 3) == 0)
        return '&';
    if (len == 4 && memcmp(name, "apos", 4) == 0)
        return '\'';
    if (len == 4 && memcmp(name, "quot", 4) == 0)
        return '"';
    return 0;
}

} // namespace

// Splits at the first ':', so "a:b:c" gives "a" and "b:c", whereas ReadName keeps the last two
// parts, "b" and "c". An empty name leaves both outputs untouched, and a name without ':' leaves
// bsSpace untouched, so callers should pass in fresh strings.
void KV_XML_SplitQualifiedName(const CKV_ByteStringC& bsFullName, CKV_ByteStringC& bsSpace,
                               CKV_ByteStringC& bsName)
{
    if (bsFullName.IsEmpty())
        return;
    const char* p = (const char*)bsFullName.GetPtr();
    KV_STRSIZE len = bsFullName.GetLength();
    const void* colon = memchr(p, ':', (size_t)len);
    if (!colon) {
        bsName = bsFullName;
        return;
    }
    KV_STRSIZE pos = (KV_STRSIZE)((const char*)colon - p);
    bsSpace = CKV_ByteStringC(p, pos);
    bsName = CKV_ByteStringC(p + pos + 1, len - pos - 1);
}

// Block readers

CXML_DataBufAcc* CXML_DataBufAcc::Create(const KV_BYTE* pBuffer, size_t size, IKV_Allocator* pAllocator)
{
    // The object lives in memory from the given allocator and has to end through Release, not
    // delete. Null means the allocation failed.
    void* p = KVXML_Alloc(pAllocator, sizeof(CXML_DataBufAcc));
    return p ? new (p) CXML_DataBufAcc(pBuffer, size, pAllocator) : nullptr;
}

CXML_DataBufAcc::CXML_DataBufAcc(const KV_BYTE* pBuffer, size_t size, IKV_Allocator* pAllocator)
    : m_pAllocator(pAllocator), m_pBuffer(pBuffer), m_dwSize(size), m_dwCurPos(0)
{
}

void CXML_DataBufAcc::Release()
{
    // The allocator is read out first, since the member may not be used once the destructor has
    // run. The caller's buffer is not freed here.
    IKV_Allocator* pAllocator = m_pAllocator;
    this->CXML_DataBufAcc::~CXML_DataBufAcc();
    KV_AllocatorFree(pAllocator, this);
}

bool CXML_DataBufAcc::IsEOF()
{
    // True as soon as the single block has been handed out, even though the parser has yet to read
    // it; CXML_Parser::IsEOF therefore also checks its own index.
    return m_dwCurPos >= m_dwSize;
}

KV_FILESIZE CXML_DataBufAcc::GetPosition()
{
    return (KV_FILESIZE)m_dwCurPos;
}

size_t CXML_DataBufAcc::ReadBlock(void*, size_t)
{
    // Direct reads are not offered: the parser takes its data through ReadNextBlock and the block
    // getters.
    return 0;
}

bool CXML_DataBufAcc::ReadNextBlock(bool bRestart)
{
    // The whole buffer is one block, so the position is either 0 or m_dwSize. The first call moves
    // it to the end and succeeds, and the next one fails unless bRestart is set. A buffer of size
    // 0 fails at once.
    if (bRestart)
        m_dwCurPos = 0;
    if (m_dwCurPos < m_dwSize) {
        m_dwCurPos = m_dwSize;
        return true;
    }
    return false;
}

const KV_BYTE* CXML_DataBufAcc::GetBlockBuffer()
{
    return m_pBuffer;
}

size_t CXML_DataBufAcc::GetBlockSize()
{
    return m_dwSize;
}

KV_FILESIZE CXML_DataBufAcc::GetBlockOffset()
{
    return 0;
}

CXML_DataStmAcc* CXML_DataStmAcc::Create(IKV_FileRead* pFileRead, IKV_Allocator* pAllocator)
{
    void* p = KVXML_Alloc(pAllocator, sizeof(CXML_DataStmAcc));
    return p ? new (p) CXML_DataStmAcc(pFileRead, pAllocator) : nullptr;
}

// m_nStart is the file offset of the current block and m_dwSize its length, so their sum is the
// offset of the next byte to fetch. Both are 0 before the first block.
CXML_DataStmAcc::CXML_DataStmAcc(IKV_FileRead* pFileRead, IKV_Allocator* pAllocator)
    : m_pAllocator(pAllocator), m_pFileRead(pFileRead), m_pBuffer(nullptr), m_nStart(0), m_dwSize(0)
{
}

CXML_DataStmAcc::~CXML_DataStmAcc()
{
    // Frees the block buffer, which is allocated by the first ReadNextBlock and may still be null.
    // The file reader is left to whoever supplied it.
    if (m_pBuffer)
        KV_AllocatorFree(m_pAllocator, m_pBuffer);
}

void CXML_DataStmAcc::Release()
{
    // Saved before the destructor runs, because the destructor still needs the member and the
    // final free comes after it.
    IKV_Allocator* pAllocator = m_pAllocator;
    this->CXML_DataStmAcc::~CXML_DataStmAcc();
    KV_AllocatorFree(pAllocator, this);
}

bool CXML_DataStmAcc::IsEOF()
{
    return m_nStart + (KV_FILESIZE)m_dwSize >= m_pFileRead->GetSize();
}

KV_FILESIZE CXML_DataStmAcc::GetPosition()
{
    return m_nStart + (KV_FILESIZE)m_dwSize;
}

size_t CXML_DataStmAcc::ReadBlock(void*, size_t)
{
    return 0;
}

bool CXML_DataStmAcc::ReadNextBlock(bool bRestart)
{
    if (bRestart) {
        m_nStart = 0;
        m_dwSize = 0;
    }
    KV_FILESIZE nLength = m_pFileRead->GetSize();
    // Steps over the previous block; before the first one m_dwSize is 0, so reading starts at
    // offset 0. With a block size of B, a file of 2B + 10 bytes comes as blocks at 0, B and 2B,
    // the last of 10 bytes.
    m_nStart += (KV_FILESIZE)m_dwSize;
    if (m_nStart >= nLength)
        return false;
    KV_FILESIZE remaining = nLength - m_nStart;
    m_dwSize = (size_t)KV_MIN(remaining, (KV_FILESIZE)KVXML_DATASTREAM_BUFSIZE);
    if (!m_pBuffer) {
        // One block buffer, always of full size: the last block is usually shorter.
        m_pBuffer = (KV_BYTE*)KVXML_Alloc(m_pAllocator, KVXML_DATASTREAM_BUFSIZE);
        if (!m_pBuffer) {
            // A zero size keeps GetBlockSize from describing a buffer that does not exist.
            m_dwSize = 0;
            return false;
        }
    }
    if (!m_pFileRead->ReadBlock(m_pBuffer, m_nStart, m_dwSize)) {
        // A short file read ends the document here rather than handing out stale bytes.
        m_dwSize = 0;
        return false;
    }
    return true;
}

const KV_BYTE* CXML_DataStmAcc::GetBlockBuffer()
{
    return m_pBuffer;
}

size_t CXML_DataStmAcc::GetBlockSize()
{
    return m_dwSize;
}

KV_FILESIZE CXML_DataStmAcc::GetBlockOffset()
{
    return m_nStart;
}

// Parser

CXML_Parser::CXML_Parser(IKV_Allocator* pAllocator)
    : m_pAllocator(pAllocator), m_pDataAcc(nullptr), m_bOwnedStream(false), m_nOffset(0),
      m_bSaveSpaceChars(false), m_pBuffer(nullptr), m_dwBufferSize(0), m_nBufferOffset(0), m_dwIndex(0),
      m_bInputEnded(false), m_nDepth(0), m_bTooDeep(false), m_TextUTF8(), m_ValueUTF8(),
      m_pNamePrefix(nullptr), m_nPrefixLen(0), m_pNameLocal(nullptr), m_nLocalLen(0), m_bNameCopied(false),
      m_pTagPrefix(nullptr), m_nTagPrefixLen(0), m_pTagLocal(nullptr), m_nTagLocalLen(0),
      m_bTagInBlock(false), m_nAttrIndexCap(0), m_nEncoding(KVXML_ENCODING_UTF8)
{
}

CXML_Parser::~CXML_Parser()
{
    // A reader passed in by the caller is never released here; only the accessors that Init
    // creates are owned.
    if (m_bOwnedStream && m_pDataAcc)
        m_pDataAcc->Release();
}

bool CXML_Parser::Init(const KV_BYTE* pBuffer, size_t size)
{
    // The bytes are not copied by this class or its accessor, so pBuffer has to stay valid while
    // the parser runs.
    m_pDataAcc = CXML_DataBufAcc::Create(pBuffer, size, m_pAllocator);
    return m_pDataAcc && Init(true);
}

bool CXML_Parser::Init(IKV_FileRead* pFileRead)
{
    if (!pFileRead)
        return false;
    m_pDataAcc = CXML_DataStmAcc::Create(pFileRead, m_pAllocator);
    return m_pDataAcc && Init(true);
}

bool CXML_Parser::Init(IKV_BufferRead* pBuffer)
{
    if (!pBuffer)
        return false;
    // The caller keeps ownership, hence false for the owned flag.
    m_pDataAcc = pBuffer;
    return Init(false);
}

bool CXML_Parser::Init(bool bOwndedStream)
{
    m_bOwnedStream = bOwndedStream;
    m_nOffset = 0;
    if (!ReadNextBlock())
        return false;
    m_nEncoding = KVXML_DetectEncoding(m_pBuffer, m_dwBufferSize, m_pDataAcc->IsEOF());
    if (m_nEncoding == KVXML_ENCODING_UTF8)
        return true;
    // A declared encoding that cannot be read gives no tree, never garbled text.
    if (m_nEncoding == KVXML_ENCODING_UNSUPPORTED || !ReadWhole())
        return false;
    if (m_nEncoding == KVXML_ENCODING_UNDECIDED)
        m_nEncoding = KVXML_DetectEncoding(m_Source.m_pData, m_Source.m_nSize, true);
    if (m_nEncoding == KVXML_ENCODING_UTF8)
        return ReadFromMemory(m_Source);
    return m_nEncoding != KVXML_ENCODING_UNSUPPORTED &&
           KVXML_ConvertToUTF8(m_nEncoding, m_Source.m_pData, m_Source.m_nSize, m_Document) &&
           ReadFromMemory(m_Document);
}

bool CXML_Parser::ReadWhole()
{
    do {
        if (!m_Source.Grow(m_dwBufferSize))
            return false;
        memcpy(m_Source.m_pData + m_Source.m_nSize, m_pBuffer, m_dwBufferSize);
        m_Source.m_nSize += m_dwBufferSize;
    } while (!m_pDataAcc->IsEOF() && ReadNextBlock());
    return true;
}

bool CXML_Parser::ReadFromMemory(const CXML_ScratchBuf<KV_BYTE>& document)
{
    if (m_bOwnedStream)
        m_pDataAcc->Release();
    m_pDataAcc = CXML_DataBufAcc::Create(document.m_pData, document.m_nSize, m_pAllocator);
    m_bOwnedStream = true;
    return m_pDataAcc && ReadNextBlock();
}

KV_FILESIZE CXML_Parser::SourceOffset(KV_FILESIZE offset) const
{
    if (m_Document.m_nSize == 0)
        return offset;
    // Characters are counted by the bytes that start one in the UTF-8 form.
    size_t chars = 0;
    for (size_t i = 0; i < (size_t)offset && i < m_Document.m_nSize; i++)
        chars += (m_Document.m_pData[i] & 0xC0) != 0x80;
    return (KV_FILESIZE)KVXML_SourceBytes(m_nEncoding, m_Source.m_pData, m_Source.m_nSize, chars);
}

bool CXML_Parser::ReadNextBlock()
{
    // The parser's block fields are changed only after the new block proves usable. On failure
    // they still describe the old block, and LoadNextBlock needs its size to work out the final
    // position.
    if (!m_pDataAcc->ReadNextBlock())
        return false;
    const KV_BYTE* pBuffer = m_pDataAcc->GetBlockBuffer();
    size_t size = m_pDataAcc->GetBlockSize();
    // An empty block ends the input: a reader that keeps answering with nothing must not
    // keep the parser spinning.
    if (!pBuffer || size == 0)
        return false;
    m_pBuffer = pBuffer;
    m_dwBufferSize = size;
    m_nBufferOffset = m_pDataAcc->GetBlockOffset();
    m_dwIndex = 0;
    return true;
}

bool CXML_Parser::IsEOF()
{
    return m_dwIndex >= m_dwBufferSize && m_pDataAcc->IsEOF();
}

// Makes sure there is a byte at m_dwIndex, fetching the next block once the current one is used
// up. Any pointer into the old block is invalid after a fetch, because CXML_DataStmAcc reads every
// block into the same buffer.
bool CXML_Parser::LoadNextBlock()
{
    if (m_dwIndex < m_dwBufferSize)
        return true;
    if (m_bInputEnded || m_pDataAcc->IsEOF())
        return false;
    // The tag name being held may lie in the block about to be replaced.
    if (m_bTagInBlock)
        CopyHeldTagName();
    if (!ReadNextBlock()) {
        // The input ends with what was read (a failed read is not tried again); the
        // position stays at its end.
        m_bInputEnded = true;
        // Moves the consumed length into the offset before zeroing the rest, so offset plus index
        // is unchanged. A block at 4096 with 100 bytes, fully read, gives 4196 before and after.
        m_nBufferOffset += (KV_FILESIZE)m_dwBufferSize;
        m_dwBufferSize = 0;
        m_dwIndex = 0;
        m_pBuffer = nullptr;
        return false;
    }
    return true;
}

void CXML_Parser::SkipWhiteSpacesSlow()
{
    while (HaveAvailData()) {
        // Whitespace may run over a block border, so reaching the end of the block leads back to
        // the outer check, while a byte of another class ends the skip.
        while (m_dwIndex < m_dwBufferSize && IsSpace(m_pBuffer[m_dwIndex]))
            m_dwIndex++;
        if (m_dwIndex < m_dwBufferSize)
            return;
    }
}

// Sets the name fields instead of returning strings: "x:id=" gives prefix "x" and local "id",
// leaving the position on '='. The pointers hold until the block is replaced or the next name is
// read, so callers must store or hold them before going on.
void CXML_Parser::ReadName()
{
    // A ':' makes the bytes since the previous ':' the prefix. A name that ends inside the
    // current block is described where it stands; only one crossing blocks is copied.
    const KV_BYTE* p = m_pBuffer + m_dwIndex;
    const KV_BYTE* end = m_pBuffer + m_dwBufferSize;
    const KV_BYTE* segment = p;
    const KV_BYTE* prefix = p;
    size_t prefixLen = 0;
    const KV_BYTE* q = p;
    while (true) {
        while (q < end && IsNameChar(*q))
            q++;
        // At the block's end it is not known whether the name is complete. m_dwIndex has not moved
        // yet, so the slower path starts again from the first byte of the name.
        if (q == end)
            break;
        if (*q != ':') {
            m_dwIndex = (size_t)(q - m_pBuffer);
            m_pNamePrefix = prefix;
            m_nPrefixLen = prefixLen;
            m_pNameLocal = segment;
            m_nLocalLen = (size_t)(q - segment);
            m_bNameCopied = false;
            return;
        }
        // With several colons the earlier parts are dropped: in "a:b:c" the prefix is first "a",
        // then "b", and the local name ends up as "c".
        prefix = segment;
        prefixLen = (size_t)(q - segment);
        segment = ++q;
    }
    ReadNameAcrossBlocks();
}

void CXML_Parser::ReadNameAcrossBlocks()
{
    // m_Name ends up as the prefix bytes followed by the local name.
    m_Name.Clear();
    size_t nameStart = 0;
    while (HaveAvailData()) {
        const KV_BYTE* p = m_pBuffer + m_dwIndex;
        const KV_BYTE* end = m_pBuffer + m_dwBufferSize;
        const KV_BYTE* q = p;
        while (q < end && IsNameChar(*q))
            q++;
        size_t n = (size_t)(q - p);
        if (n && m_Name.Grow(n)) {
            memcpy(m_Name.m_pData + m_Name.m_nSize, p, n);
            m_Name.m_nSize += n;
        }
        if (q < end && *q == ':') {
            // Everything since nameStart becomes the new prefix and is moved to the front. For
            // "a:b:c", m_Name holds "a" with nameStart 1, then "ab", which shrinks to "b", and
            // finally "bc" with a prefix length of 1. The ranges can overlap, hence memmove.
            size_t segLen = m_Name.m_nSize - nameStart;
            if (nameStart > 0)
                memmove(m_Name.m_pData, m_Name.m_pData + nameStart, segLen);
            m_Name.m_nSize = segLen;
            nameStart = segLen;
            q++;
        }
        m_dwIndex = (size_t)(q - m_pBuffer);
        // The name is over only when a byte that cannot continue it has been seen. At the end of a
        // block the loop goes on into the next one, and a further ':' starts another round.
        if (q < end && !IsNameChar(*q) && *q != ':')
            break;
    }
    m_pNamePrefix = m_Name.m_pData;
    m_nPrefixLen = nameStart;
    m_pNameLocal = m_Name.m_pData + nameStart;
    m_nLocalLen = m_Name.m_nSize - nameStart;
    m_bNameCopied = true;
}

// Has to run before the next ReadName or block change, either of which can invalidate the pointers
// it reads from.
void CXML_Parser::StoreName(CKV_ByteStringL& space, CKV_ByteStringL& name)
{
    KVXML_SetString(space, CKV_ByteStringC((const char*)m_pNamePrefix, (KV_STRSIZE)m_nPrefixLen),
                    m_pAllocator);
    KVXML_SetString(name, CKV_ByteStringC((const char*)m_pNameLocal, (KV_STRSIZE)m_nLocalLen), m_pAllocator);
}

void CXML_Parser::GetName(CKV_ByteStringL& space, CKV_ByteStringL& name)
{
    ReadName();
    StoreName(space, name);
}

// Feeds one UTF-8 byte and pushes a character once a sequence is complete. The state lives with
// the caller, so a sequence may be split between pieces or blocks. A new lead byte or an ASCII
// byte discards an unfinished sequence, and 0xFE and 0xFF match no branch and change nothing.
void CXML_Parser::DecodeByte(KV_BYTE ch, CXML_ScratchBuf<wchar_t>& out, CXML_UTF8State& state)
{
    if (ch < 0x80) {
        state.nPending = 0;
        out.Push((wchar_t)ch);
    } else if (ch < 0xC0) {
        // A continuation byte with no lead byte before it is ignored.
        if (state.nPending == 0)
            return;
        state.nPending--;
        // Each continuation byte fills the next lower six bits. E2 82 AC goes 0x2000, then 0x2080,
        // then 0x20AC, at which point nPending is 0 and the character is pushed.
        state.dwCode |= (KV_DWORD)(ch & 0x3F) << (6 * state.nPending);
        // A multi-byte sequence can still come to zero, as C0 80 does; the replacement character
        // is stored so that no terminator lands in the text this way.
        if (state.nPending == 0)
            out.Push(state.dwCode == 0 ? (wchar_t)0xFFFD : (wchar_t)state.dwCode);
    } else if (ch < 0xE0) {
        state.nPending = 1;
        state.dwCode = (KV_DWORD)(ch & 0x1F) << 6;
    } else if (ch < 0xF0) {
        state.nPending = 2;
        state.dwCode = (KV_DWORD)(ch & 0x0F) << 12;
    } else if (ch < 0xF8) {
        state.nPending = 3;
        state.dwCode = (KV_DWORD)(ch & 0x07) << 18;
    } else if (ch < 0xFC) {
        state.nPending = 4;
        state.dwCode = (KV_DWORD)(ch & 0x03) << 24;
    } else if (ch < 0xFE) {
        state.nPending = 5;
        state.dwCode = (KV_DWORD)(ch & 0x01) << 30;
    }
}

KV_DWORD CXML_Parser::GetCharRef()
{
    // The three references of everyday text, when they lie whole in the block.
    if (m_dwBufferSize - m_dwIndex >= 4) {
        unsigned len = 0;
        KV_DWORD code = EverydayRef(m_pBuffer + m_dwIndex, len);
        if (code) {
            m_dwIndex += len;
            return code;
        }
    }
    KV_BYTE ch;
    if (!PeekByte(ch))
        return 0;
    if (ch != '#')
        return GetNamedRef();
    m_dwIndex++;
    return GetNumericRef();
}

// After "&#": decimal digits, or hexadecimal ones after 'x', up to ';'; other bytes are
// skipped.
KV_DWORD CXML_Parser::GetNumericRef()
{
    KV_BYTE ch;
    bool bHex = PeekByte(ch) && ch == 'x';
    if (bHex)
        m_dwIndex++;
    KV_DWORD code = 0;
    while (NextByte(ch)) {
        if (ch == ';')
            break;
        if (bHex) {
            int v = HexValue(ch);
            if (v >= 0)
                code = code * 16 + (KV_DWORD)v;
        } else if (g_KVCRT_XML_ByteTypes[ch] & KVXML_BYTE_DIGIT) {
            code = code * 10 + (KV_DWORD)(ch - '0');
        }
    }
    return code;
}

// A named reference runs to the next ';'; only the first five bytes are needed to tell the
// five known names apart.
KV_DWORD CXML_Parser::GetNamedRef()
{
    char name[5];
    size_t len = 0;
    KV_BYTE ch;
    while (NextByte(ch)) {
        if (ch == ';')
            break;
        if (len < sizeof(name))
            name[len] = (char)ch;
        len++;
    }
    return KnownEntityValue(name, len);
}

// Decodes text into out up to the first stop byte or '&' in the current block, at most
// 4096 bytes at a time so that out never reserves more than it will hold. True when a
// stop byte or '&' was reached (the position is left on it), false at the piece's end.
bool CXML_Parser::DecodeRun(CXML_ScratchBuf<wchar_t>& out, KV_BYTE stop, CXML_UTF8State& state)
{
    const KV_BYTE* p = m_pBuffer + m_dwIndex;
    const KV_BYTE* end = m_pBuffer + KV_MIN(m_dwBufferSize, m_dwIndex + 4096);
    // An input byte yields at most one character, so the piece's length is enough for what is
    // kept; the extra 16 cover the whole groups WidenPlain stores. If that room cannot be had, the
    // loop decodes byte by byte and lets Push deal with storage.
    if (!out.Grow((size_t)(end - p) + 16)) {
        while (p < end && *p != stop && *p != '&')
            DecodeByte(*p++, out, state);
        m_dwIndex = (size_t)(p - m_pBuffer);
        return p < end;
    }
    wchar_t* o = out.m_pData + out.m_nSize;
    while (p < end) {
        // The fast path is taken only between sequences. With one pending, an ASCII byte has to go
        // through DecodeByte, which discards the unfinished sequence.
        if (state.nPending == 0) {
            p = WidenPlain(p, end, o, stop);
            if (p == end)
                break;
        }
        KV_BYTE b = *p;
        if (b == stop || b == '&')
            break;
        if (b < 0x80 && state.nPending == 0) {
            *o++ = (wchar_t)b;
            p++;
            continue;
        }
        // Multi-byte sequences go through the decoder, which writes into the room reserved.
        out.m_nSize = (size_t)(o - out.m_pData);
        DecodeByte(b, out, state);
        // Taken anew, because DecodeByte may have pushed a character or none.
        o = out.m_pData + out.m_nSize;
        p++;
    }
    out.m_nSize = (size_t)(o - out.m_pData);
    m_dwIndex = (size_t)(p - m_pBuffer);
    // False may mean the end of the 4096-byte piece and not of the block. Callers simply loop, and
    // the decoder state carries over.
    return p < end;
}

// Appends to out without clearing it, since ReadAttributes gathers all values of a tag in one
// buffer. Without an opening quote nothing is appended and the position stays where it was; if the
// input ends before the closing quote, what was read is kept.
void CXML_Parser::ReadAttrValue(CXML_ScratchBuf<wchar_t>& out)
{
    // A value decodes on its own: what it leaves unfinished is dropped with it.
    m_ValueUTF8.Reset();
    KV_BYTE quote;
    if (!PeekByte(quote) || (quote != '"' && quote != '\''))
        return;
    m_dwIndex++;
    while (HaveAvailData()) {
        if (!DecodeRun(out, quote, m_ValueUTF8))
            continue;
        // DecodeRun has stopped on the quote or on '&'. The other kind of quote is ordinary text,
        // so "it's" in double quotes is read whole.
        KV_BYTE ch = m_pBuffer[m_dwIndex++];
        if (ch == quote)
            return;
        if (ch == '&') {
            // The pending multi-byte sequence survives a reference inside a value.
            out.Push((wchar_t)GetCharRef());
        }
    }
}

void CXML_Parser::GetAttrValue(CKV_WideStringL& value)
{
    // Borrows the buffer that also holds the running text of an element, so it must not be called
    // while ParseContent has text pending.
    m_Text.Clear();
    ReadAttrValue(m_Text);
    KVXML_SetString(value, CKV_WideStringC(m_Text.m_pData, (KV_STRSIZE)m_Text.m_nSize), m_pAllocator);
    m_Text.Clear();
}

bool CXML_Parser::SameLocal(const AttrRecord& rec, const KV_BYTE* local, size_t localLen) const
{
    // nameLen is the length of the local part alone; its bytes follow the prefix in m_AttrBytes.
    // The zero-length test keeps memcmp from being called for empty names.
    return rec.nameLen == localLen &&
           (localLen == 0 ||
            memcmp(m_AttrBytes.m_pData + rec.nameOffset + rec.prefixLen, local, localLen) == 0);
}

bool CXML_Parser::SamePrefix(const AttrRecord& rec, const KV_BYTE* prefix, size_t prefixLen) const
{
    return rec.prefixLen == prefixLen &&
           (prefixLen == 0 || memcmp(m_AttrBytes.m_pData + rec.nameOffset, prefix, prefixLen) == 0);
}

// Two open-addressed tables of record index + 1: the first record of each local name,
// and each record by prefix and local name.
void CXML_Parser::IndexAttr(size_t index)
{
    const AttrRecord& rec = m_AttrRecords.m_pData[index];
    const KV_BYTE* prefix = m_AttrBytes.m_pData + rec.nameOffset;
    const KV_BYTE* local = prefix + rec.prefixLen;
    // The capacity is a power of two, so the mask replaces a division. The first half of
    // m_AttrIndex is keyed by local name and the second half by prefix and local name.
    size_t mask = m_nAttrIndexCap - 1;
    KV_INT32* byLocal = m_AttrIndex.m_pData;
    KV_INT32* byName = m_AttrIndex.m_pData + m_nAttrIndexCap;
    for (size_t slot = HashBytes(local, rec.nameLen) & mask;; slot = (slot + 1) & mask) {
        if (byLocal[slot] == 0) {
            // Zero marks a free slot, so record 4 is stored as 5. Probing ends because the tables
            // are kept at most half full.
            byLocal[slot] = (KV_INT32)index + 1;
            break;
        }
        // The earlier record stays, so a lookup without prefix finds the same first match as a
        // search from the front.
        if (SameLocal(m_AttrRecords.m_pData[byLocal[slot] - 1], local, rec.nameLen))
            break;
    }
    for (size_t slot = HashPrefixed(prefix, rec.prefixLen, local, rec.nameLen) & mask;;
         slot = (slot + 1) & mask) {
        if (byName[slot] == 0) {
            byName[slot] = (KV_INT32)index + 1;
            break;
        }
        const AttrRecord& other = m_AttrRecords.m_pData[byName[slot] - 1];
        if (SameLocal(other, local, rec.nameLen) && SamePrefix(other, prefix, rec.prefixLen))
            break;
    }
}

bool CXML_Parser::RebuildAttrIndex(size_t count)
{
    // At least four slots per record and never fewer than 64: 16 attributes give 64, and 33 give
    // 256, as 128 is still less than 132.
    size_t cap = 64;
    while (cap < count * 4)
        cap *= 2;
    // Zero capacity means there is no index. Set before anything can fail, it makes FindAttr fall
    // back to the linear search when memory runs out.
    m_nAttrIndexCap = 0;
    m_AttrIndex.Clear();
    if (cap > 0x10000000 || !m_AttrIndex.Grow(cap * 2))
        return false;
    memset(m_AttrIndex.m_pData, 0, cap * 2 * sizeof(KV_INT32));
    m_AttrIndex.m_nSize = cap * 2;
    m_nAttrIndexCap = cap;
    for (size_t i = 0; i < count; i++)
        IndexAttr(i);
    return true;
}

// Returns the record's index or -1. A name without prefix matches the first record with that local
// name whatever its prefix, while a prefixed name needs both parts equal. Both search methods have
// to keep to this rule, or results would change with the number of attributes.
KV_INT32 CXML_Parser::FindAttr(const KV_BYTE* prefix, size_t prefixLen, const KV_BYTE* local,
                               size_t localLen) const
{
    size_t count = m_AttrRecords.m_nSize;
    if (m_nAttrIndexCap == 0) {
        for (size_t i = 0; i < count; i++) {
            const AttrRecord& rec = m_AttrRecords.m_pData[i];
            if (SameLocal(rec, local, localLen) && (prefixLen == 0 || SamePrefix(rec, prefix, prefixLen)))
                return (KV_INT32)i;
        }
        return -1;
    }
    size_t mask = m_nAttrIndexCap - 1;
    if (prefixLen == 0) {
        const KV_INT32* byLocal = m_AttrIndex.m_pData;
        for (size_t slot = HashBytes(local, localLen) & mask; byLocal[slot]; slot = (slot + 1) & mask) {
            if (SameLocal(m_AttrRecords.m_pData[byLocal[slot] - 1], local, localLen))
                return byLocal[slot] - 1;
        }
        return -1;
    }
    const KV_INT32* byName = m_AttrIndex.m_pData + m_nAttrIndexCap;
    for (size_t slot = HashPrefixed(prefix, prefixLen, local, localLen) & mask; byName[slot];
         slot = (slot + 1) & mask) {
        const AttrRecord& rec = m_AttrRecords.m_pData[byName[slot] - 1];
        if (SameLocal(rec, local, localLen) && SamePrefix(rec, prefix, prefixLen))
            return byName[slot] - 1;
    }
    return -1;
}

bool CXML_Parser::StageAttrName()
{
    // Copied at once: the name may sit in a block that reading the value replaces.
    size_t n = m_nPrefixLen + m_nLocalLen;
    // A failure is only reported: the caller still reads the value to get past it, and then drops
    // it.
    if (!m_AttrBytes.Grow(n))
        return false;
    KV_BYTE* out = m_AttrBytes.m_pData + m_AttrBytes.m_nSize;
    if (m_nPrefixLen)
        KVXML_CopyBytes(out, m_pNamePrefix, m_nPrefixLen);
    if (m_nLocalLen)
        KVXML_CopyBytes(out + m_nPrefixLen, m_pNameLocal, m_nLocalLen);
    m_AttrBytes.m_nSize += n;
    return true;
}

void CXML_Parser::AddAttribute(size_t nameOffset, size_t valueOffset)
{
    // The name is staged at nameOffset in m_AttrBytes (prefix, then local name), the value
    // at valueOffset in m_AttrChars. The matching rule is that of CXML_AttrMap::SetAt: the
    // local name, and the prefix only when given.
    const KV_BYTE* name = m_AttrBytes.m_pData + nameOffset;
    // These lengths still belong to the staged name, because reading a value never calls ReadName.
    // Reading another name between staging and this call would break that.
    size_t prefixLen = m_nPrefixLen;
    size_t nameLen = m_nLocalLen;
    size_t valueLen = m_AttrChars.m_nSize - valueOffset;
    size_t count = m_AttrRecords.m_nSize;
    // The index is first built when the 17th attribute arrives. If building fails, it is tried
    // again for the next one and the linear search serves meanwhile.
    if (count >= kAttrLinearSearch && m_nAttrIndexCap == 0)
        RebuildAttrIndex(count);
    KV_INT32 found = FindAttr(name, prefixLen, name + prefixLen, nameLen);
    // A repeated attribute keeps its first place and takes the last value. In x:id="1" id="2" the
    // second finds the first and x:id becomes "2"; in the opposite order the prefixed name finds
    // no match and both are kept. The staged name is rolled back.
    if (found >= 0) {
        AttrRecord& rec = m_AttrRecords.m_pData[found];
        rec.valueOffset = valueOffset;
        rec.valueLen = valueLen;
        m_AttrBytes.m_nSize = nameOffset;
        return;
    }
    // The limit keeps index + 1 within KV_INT32. An attribute that cannot be recorded is dropped
    // whole, name and value.
    if (count >= 0x7FFFFFFE || !m_AttrRecords.Grow(1)) {
        m_AttrBytes.m_nSize = nameOffset;
        m_AttrChars.m_nSize = valueOffset;
        return;
    }
    AttrRecord rec = {nameOffset, prefixLen, nameLen, valueOffset, valueLen};
    m_AttrRecords.Push(rec);
    if (m_nAttrIndexCap) {
        // Past half full the tables are rebuilt larger, which also enters the new record. With 64
        // slots this happens at the 33rd attribute.
        if ((count + 1) * 2 > m_nAttrIndexCap)
            RebuildAttrIndex(count + 1);
        else
            IndexAttr(count);
    }
}

// Takes over pChild. Entries go on the stack as type and pointer, and room for both is reserved
// first, so a pair is never left half written. If there is no room the child is freed, as nothing
// else refers to it.
void CXML_Parser::PushChild(KV_INT32 type, void* pChild)
{
    if (m_ChildStack.Grow(2)) {
        m_ChildStack.m_pData[m_ChildStack.m_nSize++] = (void*)(uintptr_t)type;
        m_ChildStack.m_pData[m_ChildStack.m_nSize++] = pChild;
        return;
    }
    if (type == CXML_Element::Element)
        CXML_Element::Destroy((CXML_Element*)pChild);
    else
        CXML_Element::DestroyContent(m_pAllocator, (CXML_Content*)pChild);
}

// Moves all entries from base upward into the element and cuts the stack back to base. One stack
// serves all open elements: if the outer one has two children (4 entries), a nested one starts at
// base 4, returns the stack to 4, and is then pushed itself as entries 4 and 5.
void CXML_Parser::AttachChildren(CXML_Element* pElement, size_t base)
{
    size_t count = m_ChildStack.m_nSize - base;
    void** entries = m_ChildStack.m_pData + base;
    if (count && count <= 0x10000000 && pElement->m_Children.SetSize((KV_INT32)count)) {
        memcpy(pElement->m_Children.GetData(), entries, count * sizeof(void*));
    } else {
        // The list could not take the children, so they are freed here. With no children at all
        // the loop does nothing.
        for (size_t i = 0; i + 1 < count; i += 2) {
            if ((uintptr_t)entries[i] == CXML_Element::Element)
                CXML_Element::Destroy((CXML_Element*)entries[i + 1]);
            else
                CXML_Element::DestroyContent(m_pAllocator, (CXML_Content*)entries[i + 1]);
        }
    }
    m_ChildStack.m_nSize = base;
}

void CXML_Parser::SkipLiterals(const CKV_ByteStringC& str)
{
    const KV_BYTE* lit = (const KV_BYTE*)str.GetPtr();
    size_t len = (size_t)str.GetLength();
    if (len == 0)
        return;
    size_t i = 0;
    while (HaveAvailData()) {
        const KV_BYTE* p = m_pBuffer + m_dwIndex;
        const KV_BYTE* end = m_pBuffer + m_dwBufferSize;
        while (p < end) {
            if (i == 0) {
                const void* hit = memchr(p, lit[0], (size_t)(end - p));
                if (!hit) {
                    p = end;
                    break;
                }
                p = (const KV_BYTE*)hit;
            }
            i = KVXML_MatchNext(lit, i, *p++);
            if (i == len) {
                m_dwIndex = (size_t)(p - m_pBuffer);
                return;
            }
        }
        m_dwIndex = m_dwBufferSize;
    }
}

bool CXML_Parser::ReadTagName(bool& bEndTag, bool bStartTag)
{
    bEndTag = false;
    m_nPrefixLen = 0;
    m_nLocalLen = 0;
    if (!bStartTag && !SkipToTagOpen())
        return false;
    KV_BYTE ch;
    while (PeekByte(ch)) {
        if (ch == '?') {
            m_dwIndex++;
            SkipLiterals("?>");
            if (!SkipToTagOpen())
                return false;
            continue;
        }
        if (ch == '!') {
            m_dwIndex++;
            SkipPrologMarkup();
            if (!SkipToTagOpen())
                return false;
            continue;
        }
        if (ch == '/') {
            m_dwIndex++;
            bEndTag = true;
        }
        ReadName();
        return m_nLocalLen > 0;
    }
    return false;
}

// After "<!" before the root: a comment ends at "-->"; anything else is a declaration (the
// document type), skipped whole up to its closing ">" past quoted literals and an internal
// subset in brackets. Nothing in the subset is expanded.
void CXML_Parser::SkipPrologMarkup()
{
    KV_BYTE ch;
    if (PeekByte(ch) && ch == '-') {
        m_dwIndex++;
        NextByte(ch);
        SkipLiterals("-->");
        return;
    }
    KV_BYTE quote = 0;
    size_t depth = 0;
    while (NextByte(ch)) {
        if (quote) {
            if (ch == quote)
                quote = 0;
        } else if (ch == '"' || ch == '\'') {
            quote = ch;
        } else if (ch == '[') {
            depth++;
        } else if (ch == ']') {
            depth -= depth > 0;
        } else if (ch == '>' && depth == 0) {
            return;
        } else if (ch == '<' && depth > 0) {
            SkipSubsetMarkup();
        }
    }
}

// After a "<" in an internal subset: comments and processing instructions may hold any
// byte, quotes and brackets included, so they are skipped to their end. Declarations
// (<!ENTITY ...>) go on through the subset's own scan.
void CXML_Parser::SkipSubsetMarkup()
{
    KV_BYTE ch;
    if (!PeekByte(ch))
        return;
    if (ch == '?') {
        m_dwIndex++;
        SkipLiterals("?>");
        return;
    }
    if (ch != '!')
        return;
    m_dwIndex++;
    if (!PeekByte(ch) || ch != '-')
        return;
    m_dwIndex++;
    if (PeekByte(ch) && ch == '-') {
        m_dwIndex++;
        SkipLiterals("-->");
    }
}

void CXML_Parser::GetTagName(CKV_ByteStringL& space, CKV_ByteStringL& name, bool& bEndTag, bool bStartTag)
{
    ReadTagName(bEndTag, bStartTag);
    StoreName(space, name);
}

bool CXML_Parser::SkipToTagOpen()
{
    while (HaveAvailData()) {
        const KV_BYTE* p = m_pBuffer + m_dwIndex;
        const void* hit = memchr(p, '<', m_dwBufferSize - m_dwIndex);
        if (hit) {
            // The position ends up just after the '<', which is what ReadTagName and ParseElement
            // expect.
            m_dwIndex = (size_t)((const KV_BYTE*)hit - m_pBuffer) + 1;
            return true;
        }
        m_dwIndex = m_dwBufferSize;
    }
    return false;
}

// Keeps the tag's name while ReadName goes on to describe attribute names. If it lies in the block
// only pointers are kept, and LoadNextBlock copies the bytes should that block be replaced before
// NewElement runs; a tag within one block thus costs no copy.
void CXML_Parser::HoldTagName()
{
    m_pTagPrefix = m_pNamePrefix;
    m_nTagPrefixLen = m_nPrefixLen;
    m_pTagLocal = m_pNameLocal;
    m_nTagLocalLen = m_nLocalLen;
    m_bTagInBlock = !m_bNameCopied;
    // A name copied out of the blocks is in m_Name, which the attribute names reuse.
    if (m_bNameCopied)
        CopyHeldTagName();
}

void CXML_Parser::CopyHeldTagName()
{
    // The flag is cleared first, so later block changes do not copy again from pointers that no
    // longer matter. m_TagName is separate from m_Name, which attribute names may overwrite.
    // Without memory the name becomes empty.
    m_bTagInBlock = false;
    m_TagName.Clear();
    if (!m_TagName.Grow(m_nTagPrefixLen + m_nTagLocalLen)) {
        m_nTagPrefixLen = m_nTagLocalLen = 0;
        return;
    }
    if (m_nTagPrefixLen)
        memcpy(m_TagName.m_pData, m_pTagPrefix, m_nTagPrefixLen);
    if (m_nTagLocalLen)
        memcpy(m_TagName.m_pData + m_nTagPrefixLen, m_pTagLocal, m_nTagLocalLen);
    m_TagName.m_nSize = m_nTagPrefixLen + m_nTagLocalLen;
    m_pTagPrefix = m_TagName.m_pData;
    m_pTagLocal = m_TagName.m_pData + m_nTagPrefixLen;
}

CXML_Element* CXML_Parser::NewElement(CXML_Element* pParent)
{
    // The element, its names and its attributes in one block.
    size_t count = m_AttrRecords.m_nSize;
    CXML_ScratchBuf<CXML_AttrMap::PackedItem>& items = m_PackedItems;
    items.Clear();
    // If the item list cannot be had, the element is still made, without attributes.
    if (count > 0x7FFFFFFF || !items.Grow(count))
        count = 0;
    for (size_t i = 0; i < count; i++) {
        const AttrRecord& rec = m_AttrRecords.m_pData[i];
        // Records hold offsets and become pointers only here, after all attributes are read, since
        // the scratch buffers may have grown in between.
        CXML_AttrMap::PackedItem item = {(const char*)m_AttrBytes.m_pData + rec.nameOffset,
                                         (KV_STRSIZE)rec.prefixLen, (KV_STRSIZE)rec.nameLen,
                                         m_AttrChars.m_pData + rec.valueOffset, (KV_STRSIZE)rec.valueLen};
        items.m_pData[i] = item;
    }
    CXML_Element* pElement =
        CXML_Element::CreateWithNames(CKV_ByteStringC((const char*)m_pTagPrefix, (KV_STRSIZE)m_nTagPrefixLen),
                                      CKV_ByteStringC((const char*)m_pTagLocal, (KV_STRSIZE)m_nTagLocalLen),
                                      m_pAllocator, items.m_pData, (int)count);
    m_bTagInBlock = false;
    // These buffers belong to whichever tag is being read, so they are emptied before a child's
    // tag is. This has to follow CreateWithNames, whose items point into them, and is done even
    // when it fails.
    m_AttrRecords.Clear();
    m_AttrBytes.Clear();
    m_AttrChars.Clear();
    m_nAttrIndexCap = 0;
    if (pElement)
        pElement->m_pParent = pParent;
    return pElement;
}

// Turns the text gathered so far into a content child and empties the run. Unless spaces are kept,
// trailing whitespace is cut after decoding, so a final space written as a reference goes too: "hi
// &#32;" becomes "hi". An empty remainder adds no child.
void CXML_Parser::InsertContentSegment(CXML_Element*)
{
    size_t len = m_Text.m_nSize;
    if (!m_bSaveSpaceChars) {
        while (len > 0 && IsTrimmedTail(m_Text.m_pData[len - 1]))
            len--;
    }
    if (len > 0 && len <= 0x7FFFFFFF) {
        CXML_Content* pContent =
            CXML_Content::Create(CKV_WideStringC(m_Text.m_pData, (KV_STRSIZE)len), 0, m_pAllocator);
        if (pContent)
            PushChild(CXML_Element::Content, pContent);
    }
    m_Text.Clear();
    m_TextUTF8.Reset();
}

// Attributes of a start tag, until something other than name = value follows.
void CXML_Parser::ReadAttributes()
{
    KV_BYTE ch;
    while (true) {
        SkipWhiteSpaces();
        // The tag's '>' or '/' is left for ReadTagClose.
        if (!PeekByte(ch) || !IsNameStart(ch))
            return;
        ReadName();
        size_t nameOffset = m_AttrBytes.m_nSize;
        bool bStaged = StageAttrName();
        SkipWhiteSpaces();
        if (!PeekByte(ch) || ch != '=') {
            // A name without '=' is dropped and ends the list. In <a b> the '>' follows and the
            // element is kept, but in <a b c="1"> ReadTagClose meets the 'c' and the element is
            // given up.
            m_AttrBytes.m_nSize = nameOffset;
            return;
        }
        m_dwIndex++;
        SkipWhiteSpaces();
        // Remembered so the value can be cut off again, and so AddAttribute can work out its
        // length from what was appended.
        size_t valueOffset = m_AttrChars.m_nSize;
        ReadAttrValue(m_AttrChars);
        if (bStaged)
            AddAttribute(nameOffset, valueOffset);
        else
            m_AttrChars.m_nSize = valueOffset;
    }
}

// What follows a start tag's attributes: "/" ends an empty element, ">" opens its content,
// anything else spoils it.
CXML_Parser::TagClose CXML_Parser::ReadTagClose()
{
    SkipWhiteSpaces();
    KV_BYTE ch;
    if (!NextByte(ch))
        return TagClose::DocumentEnd;
    if (ch == '/') {
        // Whatever stands between '/' and '>' is skipped.
        SkipLiterals(">");
        return TagClose::Empty;
    }
    return ch == '>' ? TagClose::Content : TagClose::Broken;
}

// After "<?" or "<!" inside content (the byte after "<" not yet consumed). The text run goes on
// through the markup, so no text around it is lost; a CDATA section adds its text as it stands.
// (One run rather than a content child per piece: callers read an element's text as its one
// content child, and written back out it is one text anyway.)
void CXML_Parser::SkipMarkup()
{
    KV_BYTE ch = m_pBuffer[m_dwIndex++];
    if (ch == '?') {
        // A UTF-8 sequence left unfinished before it may still finish after it.
        SkipLiterals("?>");
    } else {
        // Only '[' and '-' are taken before skipping, so a bare "<!>" ends at its own '>'.
        m_TextUTF8.Reset();
        KV_BYTE kind = 0;
        PeekByte(kind);
        if (kind == '[') {
            m_dwIndex++;
            SkipCDataOrSection();
        } else if (kind == '-') {
            m_dwIndex++;
            KV_BYTE dummy;
            NextByte(dummy);
            SkipLiterals("-->");
        } else {
            SkipLiterals(">");
        }
        m_TextUTF8.Reset();
    }
    // Whitespace right after markup is dropped only where no text is pending, as at the start
    // of content: inside a run it is part of the text.
    if (m_Text.m_nSize == 0)
        SkipWhiteSpaces();
}

// After "<![": a CDATA section's text joins the run; any other section is skipped.
void CXML_Parser::SkipCDataOrSection()
{
    static const char kCData[] = "CDATA[";
    size_t k = 0;
    KV_BYTE ch;
    while (k < sizeof(kCData) - 1 && PeekByte(ch) && ch == (KV_BYTE)kCData[k]) {
        m_dwIndex++;
        k++;
    }
    if (k < sizeof(kCData) - 1) {
        SkipLiterals("]]>");
        return;
    }
    static const KV_BYTE kEnd[] = {']', ']', '>'};
    size_t matched = 0;
    while (NextByte(ch)) {
        size_t next = KVXML_MatchNext(kEnd, matched, ch);
        if (next == sizeof(kEnd))
            return;
        // Of the bytes seen (those matched, then ch) the ones that can no longer start the
        // terminator are text.
        for (size_t i = 0; i < matched + 1 - next; i++)
            DecodeByte(i < matched ? kEnd[i] : ch, m_Text, m_TextUTF8);
        matched = next;
    }
    // Unterminated: the section runs to the end of the document, a partial terminator included.
    for (size_t i = 0; i < matched; i++)
        DecodeByte(kEnd[i], m_Text, m_TextUTF8);
}

// After "</": the name is read and not compared with the start tag.
void CXML_Parser::SkipEndTag()
{
    m_dwIndex++;
    ReadName();
    SkipWhiteSpaces();
    SkipLiterals(">");
}

// Text, markup and child elements up to the end tag or the end of the document; null when
// the document turned out too deep (the element is then freed).
CXML_Element* CXML_Parser::ParseContent(CXML_Element* pElement)
{
    m_nDepth++;
    size_t childBase = m_ChildStack.m_nSize;
    m_Text.Clear();
    m_TextUTF8.Reset();
    if (!m_bSaveSpaceChars)
        SkipWhiteSpaces();
    while (!m_bTooDeep && HaveAvailData()) {
        if (!ReadContentItem(pElement))
            break;
    }
    m_nDepth--;
    return EndContent(pElement, childBase);
}

// One piece of content: a text run, a reference, markup or a child element. False at the
// element's end tag, or when the document ends right after a "<".
inline bool CXML_Parser::ReadContentItem(CXML_Element* pElement)
{
    // Plain text up to the next markup byte, decoded straight into the text run.
    if (!DecodeRun(m_Text, '<', m_TextUTF8))
        return true;
    if (m_pBuffer[m_dwIndex++] == '&') {
        m_TextUTF8.Reset();
        m_Text.Push((wchar_t)GetCharRef());
        return true;
    }
    return ReadAfterTagOpen(pElement);
}

// After a "<" in content: markup, the end tag (false) or a child element.
inline bool CXML_Parser::ReadAfterTagOpen(CXML_Element* pElement)
{
    KV_BYTE ch;
    if (!PeekByte(ch))
        return false;
    if (ch == '?' || ch == '!') {
        SkipMarkup();
        return true;
    }
    if (ch == '/') {
        SkipEndTag();
        return false;
    }
    ReadChildElement(pElement);
    return true;
}

// The text before the child is its own content record, so the order of the two is kept.
inline void CXML_Parser::ReadChildElement(CXML_Element* pElement)
{
    InsertContentSegment(pElement);
    CXML_Element* pChild = ParseElement(pElement, true);
    if (pChild)
        PushChild(CXML_Element::Element, pChild);
    SkipWhiteSpaces();
}

// The last text run and the children read go to the element; a document too deep frees it.
CXML_Element* CXML_Parser::EndContent(CXML_Element* pElement, size_t childBase)
{
    if (!m_bTooDeep)
        InsertContentSegment(pElement);
    AttachChildren(pElement, childBase);
    if (m_bTooDeep) {
        CXML_Element::Destroy(pElement);
        return nullptr;
    }
    return pElement;
}

CXML_Element* CXML_Parser::ParseElement(CXML_Element* pParent, bool bStartTag)
{
    // Once set, the flag ends every open ParseContent in turn, each destroying its element, so the
    // whole document yields null.
    if (m_bTooDeep)
        return nullptr;
    // m_nDepth counts the elements whose content is being read and is 0 for the root, so at most
    // KVXML_MAX_DEPTH levels are accepted. This bounds the recursion, and an empty element at the
    // next level also counts as too deep.
    if (m_nDepth >= KVXML_MAX_DEPTH) {
        m_bTooDeep = true;
        return nullptr;
    }
    bool bEndTag = false;
    // An end tag where an element should begin gives null, so a document that starts with one has
    // no root.
    if (!ReadTagName(bEndTag, bStartTag) || bEndTag)
        return nullptr;
    // The order is fixed: the name is held before attribute names overwrite its fields, and the
    // element is made before the tag's close is read, as its content needs a parent.
    HoldTagName();
    ReadAttributes();
    CXML_Element* pElement = NewElement(pParent);
    if (!pElement)
        return nullptr;
    switch (ReadTagClose()) {
    case TagClose::Content:
        return ParseContent(pElement);
    case TagClose::Broken:
        CXML_Element::Destroy(pElement);
        return nullptr;
    // Covers an empty element and a document that ends inside the tag; both keep the element
    // without children.
    default:
        return pElement;
    }
}

CXML_Element* CXML_Parser::ParseDocument(bool bSaveSpaceChars, KV_FILESIZE* pParsedSize)
{
    m_bSaveSpaceChars = bSaveSpaceChars;
    CXML_Element* pRoot = ParseElement(nullptr, false);
    m_nOffset = SourceOffset(m_nBufferOffset + (KV_FILESIZE)m_dwIndex);
    if (pParsedSize)
        *pParsedSize = m_nOffset;
    return pRoot;
}

CXML_Element* CXML_Element::Parse(const void* pBuffer, size_t size, bool bSaveSpaceChars,
                                  KV_FILESIZE* pParsedSize, IKV_Allocator* pAllocator)
{
    // On this early return, as when Init fails, pParsedSize is not written, so callers should give
    // it a value beforehand.
    if (!pBuffer || size == 0)
        return nullptr;
    CXML_Parser parser(pAllocator);
    if (!parser.Init((const KV_BYTE*)pBuffer, size))
        return nullptr;
    return parser.ParseDocument(bSaveSpaceChars, pParsedSize);
}

CXML_Element* CXML_Element::Parse(IKV_FileRead* pFile, bool bSaveSpaceChars, KV_FILESIZE* pParsedSize,
                                  IKV_Allocator* pAllocator)
{
    CXML_Parser parser(pAllocator);
    // Fails for a null pFile, when memory runs out, or when the first block is empty or cannot be
    // read. The parser's destructor releases the accessor created here.
    if (!parser.Init(pFile))
        return nullptr;
    return parser.ParseDocument(bSaveSpaceChars, pParsedSize);
}

CXML_Element* CXML_Element::Parse(IKV_BufferRead* pBuffer, bool bSaveSpaceChars, KV_FILESIZE* pParsedSize,
                                  IKV_Allocator* pAllocator)
{
    CXML_Parser parser(pAllocator);
    // The reader stays with the caller, who releases it after the call.
    if (!parser.Init(pBuffer))
        return nullptr;
    return parser.ParseDocument(bSaveSpaceChars, pParsedSize);
}
