/*
 * Keeps growable byte storage drawn from an allocator and builds text assembly, binary saving and
 * loading, bit reading and block-wise output around it. CKV_BinaryBuf separates the data size from
 * the allocated size; appends, inserts and fills go through ExpandBuf, and the byte and wide text
 * buffers turn numbers and strings into such appends. CKV_ArchiveSaver writes raw scalars and
 * count-prefixed strings to a stream or its own buffer, and CKV_ArchiveLoader must read them back
 * in the same order. CKV_BitStream and the loader walk memory they do not own. IKV_BufferArchive
 * gathers output into fixed-size blocks and passes full ones to DoWork, which
 * CKV_FileBufferArchive sends to a file; a partly filled block goes out through Flush.
 */
#include "kv_basic_buffer.h"

#include "kv_basic_bstring.h"
#include "kv_basic_file.h"
#include "kv_basic_utf8.h"
#include "kv_basic_wstring.h"
#include "kvcrt_sys.h"

#include <cstring>

namespace {

// Decimal text of a signed value, "-" first when negative; needs 21 bytes. Returns the length.
int FormatDecimal(KV_INT64 value, char* buffer)
{
    // The longest result, -9223372036854775808, has 20 characters; the terminator makes 21, so the
    // 24-byte buffers used by the callers suffice.
    return (int)strlen(KVSYS_i64toa(value, buffer, 10));
}

// Offset of p inside [base, base + size), or -1: lets appends take their input from the
// buffer itself, which a reallocation would otherwise pull away from under them.
KV_INT64 OffsetInside(const void* p, const KV_BYTE* base, KV_STRSIZE size)
{
    if (!p || !base)
        return -1;
    const KV_BYTE* b = static_cast<const KV_BYTE*>(p);
    // The end is exclusive: a pointer just past the data counts as outside.
    if (b >= base && b < base + size)
        return b - base;
    return -1;
}

} // namespace

// CKV_BinaryBuf

CKV_BinaryBuf::CKV_BinaryBuf(IKV_Allocator* pAllocator)
    : m_pAllocator(pAllocator), m_AllocStep(0), m_pBuffer(nullptr), m_DataSize(0), m_AllocSize(0)
{
}

// All size bytes count as data at once, though nothing here initialises them. A size of zero or
// less, or a failed allocation, leaves an empty buffer, so the size is what shows whether it
// worked.
CKV_BinaryBuf::CKV_BinaryBuf(KV_STRSIZE size, IKV_Allocator* pAllocator)
    : m_pAllocator(pAllocator), m_AllocStep(0), m_pBuffer(nullptr), m_DataSize(0), m_AllocSize(0)
{
    if (size <= 0)
        return;
    m_pBuffer = static_cast<KV_BYTE*>(KV_AllocatorAlloc(m_pAllocator, (size_t)size));
    if (m_pBuffer)
        m_DataSize = m_AllocSize = size;
}

CKV_BinaryBuf::~CKV_BinaryBuf()
{
    if (m_pBuffer)
        KV_AllocatorFree(m_pAllocator, m_pBuffer);
}

// Makes room for addSize bytes beyond the current data without changing the data size. On failure
// the members stay as they were. The storage may move on success, so pointers and views taken
// earlier must not be used afterwards.
bool CKV_BinaryBuf::ExpandBuf(KV_STRSIZE addSize)
{
    // Summed in 64 bits so that two large sizes cannot wrap around and pass the comparison below.
    KV_INT64 needed = (KV_INT64)m_DataSize + addSize;
    if (needed <= m_AllocSize)
        return true;
    KV_INT64 step = m_AllocStep;
    if (step <= 0) {
        // Without a fixed step the buffer grows by a quarter of its capacity, at least 128, which
        // keeps reallocations rare as it gets large.
        step = m_AllocSize / 4;
        if (step < 128)
            step = 128;
    }
    // Rounds up to a multiple of step. With 100 bytes full and 50 to add, needed is 150, step is
    // 128 and the result is 256; with 4000 full and 1 to add, step is 1000 and the result is 5000.
    KV_INT64 newSize = (needed + step - 1) / step * step;
    // Rounding alone may cross the limit, so the exact need is tried before giving up.
    if (newSize > KV_MAX_ALLOC_SIZE)
        newSize = needed;
    if (newSize > KV_MAX_ALLOC_SIZE)
        return false;
    void* p = m_pBuffer ? KV_AllocatorRealloc(m_pAllocator, m_pBuffer, (size_t)newSize)
                        : KV_AllocatorAlloc(m_pAllocator, (size_t)newSize);
    if (!p)
        return false;
    m_pBuffer = static_cast<KV_BYTE*>(p);
    m_AllocSize = (KV_STRSIZE)newSize;
    return true;
}

// size is the total capacity wanted, not an addition to the data. The step is stored even when
// there is room already and governs later growth; zero or less selects the automatic step.
bool CKV_BinaryBuf::EstimateSize(KV_STRSIZE size, KV_STRSIZE allocStep)
{
    m_AllocStep = allocStep;
    if (m_AllocSize >= size)
        return true;
    return ExpandBuf(size - m_DataSize);
}

// A null pBuf with a positive size still lengthens the data by size, leaving the new bytes for the
// caller to fill in. A negative size is refused.
bool CKV_BinaryBuf::AppendBlock(const void* pBuf, KV_STRSIZE size)
{
    if (size < 0)
        return false;
    if (pBuf && size && m_AllocSize - m_DataSize >= size) {
        // Room enough: no reallocation, so a source inside the buffer stays valid.
        memmove(m_pBuffer + m_DataSize, pBuf, (size_t)size);
        m_DataSize += size;
        return true;
    }
    KV_INT64 inside = OffsetInside(pBuf, m_pBuffer, m_DataSize);
    if (!ExpandBuf(size))
        return false;
    // ExpandBuf succeeds without storage when nothing is needed, so an empty append to a buffer
    // that was never allocated ends here with false.
    if (!m_pBuffer)
        return false;
    if (pBuf && size) {
        const void* src = inside >= 0 ? m_pBuffer + inside : pBuf;
        memmove(m_pBuffer + m_DataSize, src, (size_t)size);
    }
    m_DataSize += size;
    return true;
}

// Opens a gap of size bytes at pos by shifting the tail up, then fills it; pos may equal the data
// size, which appends. A null pBuf leaves the gap unfilled. The source may lie inside this buffer.
bool CKV_BinaryBuf::InsertBlock(KV_STRSIZE pos, const void* pBuf, KV_STRSIZE size)
{
    if (pos < 0 || pos > m_DataSize || size < 0)
        return false;
    KV_INT64 inside = OffsetInside(pBuf, m_pBuffer, m_DataSize);
    if (!ExpandBuf(size))
        return false;
    if (!m_pBuffer)
        return false;
    memmove(m_pBuffer + pos + size, m_pBuffer + pos, (size_t)(m_DataSize - pos));
    if (pBuf && size) {
        if (inside >= 0) {
            // The source moved with the tail if it lay at or after pos.
            KV_INT64 from = inside >= pos ? inside + size : inside;
            // Inserting the 4 bytes at offset 1 of ABCDEF at pos 3: the tail DEF has moved to
            // offset 7, head is 2, so BC comes from offset 1 and DE from offset 7, giving
            // ABCBCDEDEF.
            if (inside < pos && inside + size > pos) {
                // Straddles the insertion point: the part before pos stayed, the rest moved.
                KV_STRSIZE head = (KV_STRSIZE)(pos - inside);
                memmove(m_pBuffer + pos, m_pBuffer + inside, (size_t)head);
                memmove(m_pBuffer + pos + head, m_pBuffer + pos + size, (size_t)(size - head));
            } else {
                memmove(m_pBuffer + pos, m_pBuffer + from, (size_t)size);
            }
        } else {
            memcpy(m_pBuffer + pos, pBuf, (size_t)size);
        }
    }
    m_DataSize += size;
    return true;
}

bool CKV_BinaryBuf::AppendFill(KV_BYTE byte, KV_STRSIZE count)
{
    if (count < 0 || !ExpandBuf(count) || !m_pBuffer)
        return false;
    memset(m_pBuffer + m_DataSize, byte, (size_t)count);
    m_DataSize += count;
    return true;
}

// Replaces the contents. Size zero keeps the storage for reuse, and a null pBuf with a positive
// size sets the length without writing any bytes.
bool CKV_BinaryBuf::CopyData(const void* pBuf, KV_STRSIZE size)
{
    if (size < 0)
        return false;
    if (size == 0) {
        m_DataSize = 0;
        return true;
    }
    KV_INT64 inside = OffsetInside(pBuf, m_pBuffer, m_DataSize);
    if (m_AllocSize < size && !ExpandBuf(size - m_DataSize))
        return false;
    // The source may be part of this buffer and overlap the start, hence memmove and the offset
    // taken before the storage could move.
    if (pBuf)
        memmove(m_pBuffer, inside >= 0 ? m_pBuffer + inside : pBuf, (size_t)size);
    m_DataSize = size;
    return true;
}

// Closes the gap by moving the tail down; the capacity stays. A range that does not lie wholly
// within the data is ignored without notice.
void CKV_BinaryBuf::Delete(KV_STRSIZE start, KV_STRSIZE count)
{
    if (!m_pBuffer || start < 0 || count < 0 || (KV_INT64)start + count > m_DataSize)
        return;
    memmove(m_pBuffer + start, m_pBuffer + start + count, (size_t)(m_DataSize - start - count));
    m_DataSize -= count;
}

// Gives up the storage without freeing it. The caller must already hold the pointer and becomes
// responsible for returning it to this buffer's allocator.
void CKV_BinaryBuf::DetachBuffer()
{
    m_pBuffer = nullptr;
    m_DataSize = 0;
    m_AllocSize = 0;
}

// Takes ownership of pBuf, which must come from this buffer's allocator because it is later freed
// or reallocated through it.
void CKV_BinaryBuf::AttachData(void* pBuf, KV_STRSIZE size)
{
    // Attaching the buffer already held just resets its size; freeing it first would leave the
    // member pointing at released memory.
    if (pBuf == m_pBuffer) {
        m_DataSize = m_AllocSize = pBuf ? size : 0;
        return;
    }
    if (m_pBuffer)
        KV_AllocatorFree(m_pAllocator, m_pBuffer);
    m_pBuffer = static_cast<KV_BYTE*>(pBuf);
    m_DataSize = m_AllocSize = pBuf ? size : 0;
}

void CKV_BinaryBuf::TakeOver(CKV_BinaryBuf& other)
{
    if (&other == this)
        return;
    if (m_pBuffer)
        KV_AllocatorFree(m_pAllocator, m_pBuffer);
    // The storage must go back to the allocator it came from.
    m_pAllocator = other.m_pAllocator;
    m_pBuffer = other.m_pBuffer;
    m_DataSize = other.m_DataSize;
    m_AllocSize = other.m_AllocSize;
    // Leaves the source empty, so its destructor does not free the storage a second time.
    other.DetachBuffer();
}

// A view, not a copy: it stops being valid once the buffer reallocates, is freed or is destroyed.
CKV_ByteStringC CKV_BinaryBuf::GetByteString() const
{
    return CKV_ByteStringC(m_pBuffer, m_DataSize);
}

// The copy is made with this buffer's allocator, so the owner must pass that same allocator when
// emptying str.
void CKV_BinaryBuf::GetByteStringL(CKV_ByteStringL& str) const
{
    str.Set(GetByteString(), m_pAllocator);
}

// CKV_ByteTextBuf

void CKV_ByteTextBuf::operator=(const CKV_ByteStringC& str)
{
    CopyData(str.GetPtr(), str.GetLength());
}

CKV_ByteTextBuf& CKV_ByteTextBuf::operator<<(const CKV_ByteStringC& str)
{
    AppendBlock(str.GetPtr(), str.GetLength());
    return *this;
}

CKV_ByteTextBuf& CKV_ByteTextBuf::operator<<(double f)
{
    // KV_ftoa asks for room for 32 characters. The value is narrowed to float first, so digits
    // beyond float precision are lost.
    char buf[32];
    AppendBlock(buf, KV_ftoa((float)f, buf));
    return *this;
}

CKV_ByteTextBuf& CKV_ByteTextBuf::operator<<(int i)
{
    char buf[24];
    AppendBlock(buf, FormatDecimal(i, buf));
    return *this;
}

CKV_ByteTextBuf& CKV_ByteTextBuf::operator<<(unsigned int i)
{
    return *this << (int)i;
}

CKV_ByteTextBuf& CKV_ByteTextBuf::operator<<(const char* lpsz)
{
    if (lpsz)
        AppendBlock(lpsz, (KV_STRSIZE)strlen(lpsz));
    return *this;
}

// Appending a buffer to itself works: AppendBlock finds the source again if the storage moves.
CKV_ByteTextBuf& CKV_ByteTextBuf::operator<<(const CKV_ByteTextBuf& buf)
{
    AppendBlock(buf.m_pBuffer, buf.m_DataSize);
    return *this;
}

// CKV_WideTextBuf

bool CKV_WideTextBuf::AppendChars(const wchar_t* pChars, KV_STRSIZE count)
{
    // Bounding the count first keeps the multiplication into bytes from overflowing. The
    // underlying buffer counts bytes, not characters.
    if (count < 0 || count > KV_MAX_ALLOC_SIZE / (KV_STRSIZE)sizeof(wchar_t))
        return false;
    return AppendBlock(pChars, count * (KV_STRSIZE)sizeof(wchar_t));
}

void CKV_WideTextBuf::operator=(const CKV_WideStringC& str)
{
    CopyData(str.GetPtr(), str.GetLength() * (KV_STRSIZE)sizeof(wchar_t));
}

CKV_WideTextBuf& CKV_WideTextBuf::operator<<(const CKV_WideStringC& str)
{
    AppendChars(str.GetPtr(), str.GetLength());
    return *this;
}

CKV_WideTextBuf& CKV_WideTextBuf::operator<<(const CKV_WideString& str)
{
    AppendChars(str.GetCStr(), str.GetLength());
    return *this;
}

CKV_WideTextBuf& CKV_WideTextBuf::operator<<(double f)
{
    char buf[32];
    KV_STRSIZE len = KV_ftoa((float)f, buf);
    // Room for the whole number is reserved before the first digit, so a failed allocation appends
    // nothing rather than part of it.
    if (!ExpandBuf(len * (KV_STRSIZE)sizeof(wchar_t)))
        return *this;
    for (KV_STRSIZE k = 0; k < len; k++)
        AppendChar((wchar_t)buf[k]);
    return *this;
}

CKV_WideStringC CKV_WideTextBuf::GetWideString() const
{
    return CKV_WideStringC(GetBuffer(), GetLength());
}

void CKV_WideTextBuf::GetWideStringL(CKV_WideStringL& wideText) const
{
    wideText.Set(GetWideString(), m_pAllocator);
}

void CKV_WideTextBuf::operator=(const wchar_t* lpsz)
{
    KV_STRSIZE len = lpsz ? (KV_STRSIZE)wcslen(lpsz) : 0;
    CopyData(lpsz, len * (KV_STRSIZE)sizeof(wchar_t));
}

CKV_WideTextBuf& CKV_WideTextBuf::operator<<(const wchar_t* lpsz)
{
    if (lpsz)
        AppendChars(lpsz, (KV_STRSIZE)wcslen(lpsz));
    return *this;
}

CKV_WideTextBuf& CKV_WideTextBuf::operator<<(int i)
{
    char buf[24];
    int len = FormatDecimal(i, buf);
    if (!ExpandBuf(len * (KV_STRSIZE)sizeof(wchar_t)))
        return *this;
    for (int k = 0; k < len; k++)
        AppendChar((wchar_t)buf[k]);
    return *this;
}

CKV_WideTextBuf& CKV_WideTextBuf::operator<<(const CKV_WideTextBuf& buf)
{
    AppendBlock(buf.m_pBuffer, buf.m_DataSize);
    return *this;
}

// CKV_ArchiveSaver

void CKV_ArchiveSaver::Write(const void* pData, KV_STRSIZE dwSize)
{
    if (dwSize <= 0 || !pData)
        return;
    // With a stream attached the bytes bypass m_SavingBuf, which then stays untouched by this
    // call.
    if (m_pStream)
        m_pStream->WriteBlock(pData, (size_t)dwSize);
    else
        m_SavingBuf.AppendBlock(pData, dwSize);
}

CKV_ArchiveSaver& CKV_ArchiveSaver::operator<<(KV_BYTE i)
{
    Write(&i, 1);
    return *this;
}

// Scalars are stored as they lie in memory, in the host's byte order and without a type tag, so
// the loader must extract the same types in the same order.
CKV_ArchiveSaver& CKV_ArchiveSaver::operator<<(int i)
{
    Write(&i, sizeof(i));
    return *this;
}

CKV_ArchiveSaver& CKV_ArchiveSaver::operator<<(unsigned int i)
{
    Write(&i, sizeof(i));
    return *this;
}

CKV_ArchiveSaver& CKV_ArchiveSaver::operator<<(float i)
{
    Write(&i, sizeof(i));
    return *this;
}

CKV_ArchiveSaver& CKV_ArchiveSaver::operator<<(long long i)
{
    Write(&i, sizeof(i));
    return *this;
}

CKV_ArchiveSaver& CKV_ArchiveSaver::operator<<(const CKV_ByteStringC& bstr)
{
    // The length goes first, even for an empty string, whose item is just a zero count because
    // Write skips empty data.
    int len = bstr.GetLength();
    Write(&len, sizeof(len));
    Write(bstr.GetPtr(), len);
    return *this;
}

// Stored as a byte item of UTF-16LE, so the prefix counts bytes, not characters; the loader's
// wide-string Read is the counterpart.
CKV_ArchiveSaver& CKV_ArchiveSaver::operator<<(const CKV_WideString& wstr)
{
    CKV_ByteString encoded = wstr.UTF16LE_Encode(1);
    return *this << CKV_ByteStringC(encoded);
}

// The characters as 32-bit units after their count: lossless for every code point and
// self-delimiting, so a reader can skip or decode the item. A null pointer counts 0.
CKV_ArchiveSaver& CKV_ArchiveSaver::operator<<(const wchar_t* wstr)
{
    size_t len = wstr ? wcslen(wstr) : 0;
    // A string whose bytes would exceed the limit is saved as a zero count, which keeps the item
    // well formed for a reader.
    if (len > (size_t)(KV_MAX_ALLOC_SIZE / sizeof(wchar_t)))
        len = 0;
    int count = (int)len;
    Write(&count, sizeof(count));
    Write(wstr, count * (KV_STRSIZE)sizeof(wchar_t));
    return *this;
}

// CKV_ArchiveLoader

CKV_ArchiveLoader::CKV_ArchiveLoader(const KV_BYTE* pData, KV_DWORD dwSize)
    : m_LoadingPos(0), m_pLoadingBuf(pData), m_LoadingSize(pData ? dwSize : 0)
{
}

// Takes all dwSize bytes or none: on failure neither pBuf nor the position changes. The extraction
// operators drop this result, so after a failed one the target keeps its old value.
bool CKV_ArchiveLoader::Read(void* pBuf, KV_DWORD dwSize)
{
    if ((KV_UINT64)m_LoadingPos + dwSize > m_LoadingSize)
        return false;
    // Skipping empty copies matters because the loading pointer may be null.
    if (dwSize)
        memcpy(pBuf, m_pLoadingBuf + m_LoadingPos, dwSize);
    m_LoadingPos += dwSize;
    return true;
}

CKV_ArchiveLoader& CKV_ArchiveLoader::operator>>(KV_BYTE& i)
{
    Read(&i, 1);
    return *this;
}

CKV_ArchiveLoader& CKV_ArchiveLoader::operator>>(int& i)
{
    Read(&i, sizeof(i));
    return *this;
}

CKV_ArchiveLoader& CKV_ArchiveLoader::operator>>(unsigned int& i)
{
    Read(&i, sizeof(i));
    return *this;
}

CKV_ArchiveLoader& CKV_ArchiveLoader::operator>>(float& i)
{
    Read(&i, sizeof(i));
    return *this;
}

CKV_ArchiveLoader& CKV_ArchiveLoader::operator>>(long long& i)
{
    Read(&i, sizeof(i));
    return *this;
}

// Reads a length-prefixed byte item. A length that does not fit the data (or is negative)
// consumes only the length field.
bool CKV_ArchiveLoader::ReadByteItem(const KV_BYTE*& pItem, KV_DWORD& len)
{
    int field;
    if (!Read(&field, sizeof(field)))
        return false;
    if (field < 0 || (KV_UINT64)m_LoadingPos + (KV_DWORD)field > m_LoadingSize)
        return false;
    // The item points into the loading buffer and is not copied, so it lives no longer than that
    // buffer.
    pItem = m_pLoadingBuf + m_LoadingPos;
    len = (KV_DWORD)field;
    m_LoadingPos += len;
    return true;
}

bool CKV_ArchiveLoader::Read(CKV_ByteString& bstr)
{
    // Checked before Empty so that a string is left alone when not even a length field remains;
    // once a field is there, a bad length leaves it empty.
    if ((KV_UINT64)m_LoadingPos + sizeof(int) > m_LoadingSize)
        return false;
    bstr.Empty();
    const KV_BYTE* pItem;
    KV_DWORD len;
    if (!ReadByteItem(pItem, len))
        return false;
    bstr = CKV_ByteStringC(pItem, (KV_STRSIZE)len);
    // A failed allocation leaves the string empty, so a length mismatch reports it.
    return bstr.GetLength() == (KV_STRSIZE)len;
}

CKV_ArchiveLoader& CKV_ArchiveLoader::operator>>(CKV_ByteString& bstr)
{
    Read(bstr);
    return *this;
}

// The zero unit the saver writes as a terminator is dropped, so that what was saved comes
// back unchanged; an odd trailing byte is not a unit and is ignored.
bool CKV_ArchiveLoader::Read(CKV_WideString& wstr)
{
    if ((KV_UINT64)m_LoadingPos + sizeof(int) > m_LoadingSize)
        return false;
    wstr.Empty();
    const KV_BYTE* pItem;
    KV_DWORD len;
    if (!ReadByteItem(pItem, len))
        return false;
    // For 7 bytes units is 3; if the third unit is zero, 2 remain to decode.
    KV_STRSIZE units = (KV_STRSIZE)(len / 2);
    if (units && pItem[2 * units - 2] == 0 && pItem[2 * units - 1] == 0)
        units--;
    if (units == 0)
        return true;
    // The data need not be aligned for 16-bit units: decode from an aligned copy.
    unsigned short* aligned = static_cast<unsigned short*>(KVMEM_DefaultAlloc2((size_t)units, 2, 0));
    if (!aligned)
        return false;
    memcpy(aligned, pItem, (size_t)units * 2);
    wstr = CKV_WideString::FromUTF16LE(aligned, units);
    KVMEM_DefaultFree(aligned, 0);
    return wstr.GetLength() == units;
}

CKV_ArchiveLoader& CKV_ArchiveLoader::operator>>(CKV_WideString& wstr)
{
    Read(wstr);
    return *this;
}

// CKV_BitStream

void CKV_BitStream::Init(const KV_BYTE* pData, KV_DWORD dwSize)
{
    m_pData = pData;
    m_BitPos = 0;
    // Sizes are in bits: at most 2^32 - 1 of them.
    m_BitSize = pData ? (dwSize > 0x1FFFFFFF ? 0xFFFFFFF8u : dwSize * 8) : 0;
}

// Reads up to 32 bits, most significant first. A count of zero, above 32 or beyond the end returns
// 0 and does not advance, which looks the same as reading zero bits.
KV_DWORD CKV_BitStream::GetBits(KV_DWORD nBits)
{
    if (nBits == 0 || nBits > 32 || nBits > m_BitSize || (KV_UINT64)m_BitPos + nBits > m_BitSize)
        return 0;
    if (nBits == 1) {
        int bit = (m_pData[m_BitPos / 8] >> (7 - m_BitPos % 8)) & 1;
        m_BitPos++;
        return (KV_DWORD)bit;
    }
    KV_DWORD byte_pos = m_BitPos / 8;
    KV_DWORD bit_pos = m_BitPos % 8;
    KV_DWORD bit_left = nBits;
    KV_UINT64 result = 0;
    // Starts with what is left of a partly read byte. For 8 bits at bit 4 of AB CD (hex), avail is
    // 4 and bits is B; the last step adds C from the next byte, giving BC.
    if (bit_pos) {
        KV_DWORD avail = 8 - bit_pos;
        KV_DWORD bits = m_pData[byte_pos] & ((1u << avail) - 1);
        // The request ends within this byte: 3 bits at bit 2 leave avail at 6, so the lower 3 bits
        // are shifted out.
        if (avail >= bit_left) {
            m_BitPos += nBits;
            return bits >> (avail - bit_left);
        }
        result = bits;
        bit_left -= avail;
        byte_pos++;
    }
    while (bit_left >= 8) {
        result = (result << 8) | m_pData[byte_pos++];
        bit_left -= 8;
    }
    if (bit_left)
        result = (result << bit_left) | (KV_DWORD)(m_pData[byte_pos] >> (8 - bit_left));
    m_BitPos += nBits;
    return (KV_DWORD)result;
}

// IKV_BufferArchive

IKV_BufferArchive::IKV_BufferArchive(KV_STRSIZE size, IKV_Allocator* pAllocator)
    // A block of no bytes could never fill, so appends would spin: use the default size.
    : m_pAllocator(pAllocator), m_BufSize(size > 0 ? size : 32768), m_pBuffer(nullptr), m_BufferedSize(0)
{
}

IKV_BufferArchive::~IKV_BufferArchive()
{
    if (m_pBuffer)
        KV_AllocatorFree(m_pAllocator, m_pBuffer);
}

// Drops buffered bytes without passing them to DoWork, so Flush must come first if they matter.
// The block is allocated again by the next append.
void IKV_BufferArchive::Clear()
{
    m_BufferedSize = 0;
    if (m_pBuffer)
        KV_AllocatorFree(m_pAllocator, m_pBuffer);
    m_pBuffer = nullptr;
}

// The count is reset whatever DoWork returns, so the result is the one sign that the bytes did not
// get through.
bool IKV_BufferArchive::Flush()
{
    bool bRet = DoWork(m_pBuffer, (size_t)m_BufferedSize);
    m_BufferedSize = 0;
    return bRet;
}

// Returns size, 0 for nothing to add, or -1. With a 10-byte block holding 7, appending 8 copies 3,
// sends the 10 and keeps 5. A -1 from DoWork can follow after part of the input was taken, so
// repeating the same call may duplicate bytes.
KV_INT32 IKV_BufferArchive::AppendBlock(const void* pBuf, size_t size)
{
    if (!pBuf || size == 0)
        return 0;
    if (size > (size_t)KV_MAX_ALLOC_SIZE)
        return -1;
    // Allocated on first use, so an archive that receives no data takes no block.
    if (!m_pBuffer) {
        m_pBuffer = static_cast<KV_BYTE*>(KV_AllocatorAlloc(m_pAllocator, (size_t)m_BufSize));
        if (!m_pBuffer)
            return -1;
    }
    const KV_BYTE* buffer = static_cast<const KV_BYTE*>(pBuf);
    size_t temp_size = size;
    while (temp_size) {
        size_t buf_size = KV_MIN((size_t)(m_BufSize - m_BufferedSize), temp_size);
        memcpy(m_pBuffer + m_BufferedSize, buffer, buf_size);
        m_BufferedSize += (KV_STRSIZE)buf_size;
        if (m_BufferedSize == m_BufSize) {
            // A failing sink keeps the full block; the next append or Flush tries again.
            if (!DoWork(m_pBuffer, (size_t)m_BufferedSize))
                return -1;
            m_BufferedSize = 0;
        }
        temp_size -= buf_size;
        buffer += buf_size;
    }
    return (KV_INT32)size;
}

KV_INT32 IKV_BufferArchive::AppendByte(KV_BYTE byte)
{
    return AppendBlock(&byte, 1);
}

KV_INT32 IKV_BufferArchive::AppendDWord(KV_DWORD i)
{
    char buf[24];
    return AppendBlock(buf, (size_t)FormatDecimal((int)i, buf));
}

KV_INT32 IKV_BufferArchive::AppendInt64(KV_INT64 i)
{
    char buf[24];
    return AppendBlock(buf, (size_t)FormatDecimal(i, buf));
}

KV_INT32 IKV_BufferArchive::AppendString(const CKV_ByteStringC& lpsz)
{
    return AppendBlock(lpsz.GetPtr(), (size_t)(lpsz.GetLength() > 0 ? lpsz.GetLength() : 0));
}

// CKV_FileBufferArchive

CKV_FileBufferArchive::CKV_FileBufferArchive(KV_STRSIZE size, IKV_Allocator* pAllocator)
    : IKV_BufferArchive(size, pAllocator), m_pFile(nullptr), m_bTakeover(false)
{
}

CKV_FileBufferArchive::~CKV_FileBufferArchive()
{
    CKV_FileBufferArchive::Clear();
}

void CKV_FileBufferArchive::Clear()
{
    if (m_pFile && m_bTakeover)
        m_pFile->Release();
    m_pFile = nullptr;
    m_bTakeover = false;
    IKV_BufferArchive::Clear();
}

// With bTakeover the archive releases the file on Clear, on destruction or when another replaces
// it; otherwise the caller keeps that duty. Bytes still buffered go to the new file, so Flush
// before switching.
bool CKV_FileBufferArchive::AttachFile(IKV_StreamWrite* pFile, bool bTakeover)
{
    if (!pFile)
        return false;
    // Attaching the same file again changes just the ownership flag; releasing it here could
    // destroy the object about to be used.
    if (m_pFile && m_bTakeover && m_pFile != pFile)
        m_pFile->Release();
    m_pFile = pFile;
    m_bTakeover = bTakeover;
    return true;
}

bool CKV_FileBufferArchive::AttachFile(const char* filename)
{
    if (!filename)
        return false;
    if (m_pFile && m_bTakeover)
        m_pFile->Release();
    // The previous file is already let go, so if opening fails the archive has no file and DoWork
    // fails until one is attached.
    m_pFile = KV_CreateFileWrite(filename, m_pAllocator);
    m_bTakeover = m_pFile != nullptr;
    return m_pFile != nullptr;
}

bool CKV_FileBufferArchive::AttachFile(const wchar_t* filename)
{
    if (!filename)
        return false;
    // The encoded temporary lives until the end of this full expression, so its characters stay
    // valid throughout the call.
    return AttachFile(KV_UTF8Encode(filename, -1).GetCStr());
}

bool CKV_FileBufferArchive::DoWork(const void* pBuf, size_t size)
{
    // Tested before the size, so Flush without a file reports failure even when nothing is
    // buffered.
    if (!m_pFile)
        return false;
    if (!pBuf || size == 0)
        return true;
    return m_pFile->WriteBlock(pBuf, size);
}
