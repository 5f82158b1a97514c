#pragma once
// Growable byte buffers, text buffers with stream-style appenders, the typed archive writer
// and reader, the MSB-first bit reader and the block-buffered writer.
#include "kv_basic.h"
#include "kv_basic_bstring.h"
#include "kv_basic_memmgr.h"
#include "kv_basic_stream.h"
#include "kv_basic_wstring.h"

#include <cstring>

// Bytes of growing length. Without an explicit step the storage grows in 128-byte units
// up to 512 bytes and then by about a quarter at a time. Every operation that must
// allocate reports failure and leaves the content and storage as they were.
class CKV_BinaryBuf
{
public:
    explicit CKV_BinaryBuf(IKV_Allocator* pAllocator = nullptr);
    // Storage of exactly size bytes, all in use (contents unset); empty if that fails.
    CKV_BinaryBuf(KV_STRSIZE size, IKV_Allocator* pAllocator = nullptr);
    ~CKV_BinaryBuf();
    CKV_BinaryBuf(const CKV_BinaryBuf&) = delete;
    CKV_BinaryBuf& operator=(const CKV_BinaryBuf&) = delete;

    bool ExpandBuf(KV_STRSIZE addSize);
    // Sets the allocation step (0 = automatic) and grows to at least size bytes.
    bool EstimateSize(KV_STRSIZE size, KV_STRSIZE allocStep = 0);

    // A null pointer reserves the bytes without writing them.
    bool AppendBlock(const void* pBuf, KV_STRSIZE size);
    // pos must lie in [0, data size]; other positions are refused.
    bool InsertBlock(KV_STRSIZE pos, const void* pBuf, KV_STRSIZE size);
    bool AppendFill(KV_BYTE byte, KV_STRSIZE count);
    // The size is read once: a byte store may alias the members, so m_pBuffer[m_DataSize++]
    // would reload and store them around every byte.
    bool AppendByte(KV_BYTE byte)
    {
        KV_STRSIZE size = m_DataSize;
        if (__builtin_expect(size >= m_AllocSize, 0) && !ExpandBuf(1))
            return false;
        m_pBuffer[size] = byte;
        m_DataSize = size + 1;
        return true;
    }
    bool CopyData(const void* pBuf, KV_STRSIZE size);
    // Only a range inside the data is deleted; anything else changes nothing.
    void Delete(KV_STRSIZE start, KV_STRSIZE count);
    // Keeps the storage for reuse.
    void Clear() { m_DataSize = 0; }

    // The caller takes the storage; it was allocated through GetAllocator().
    void DetachBuffer();
    // Adopts a block allocated through GetAllocator(); size bytes are in use.
    void AttachData(void* pBuf, KV_STRSIZE size);
    // Adopts the other buffer's storage, and with it the allocator it came from.
    void TakeOver(CKV_BinaryBuf& other);

    CKV_ByteStringC GetByteString() const;
    // A terminated copy allocated through this buffer's allocator.
    void GetByteStringL(CKV_ByteStringL& str) const;

    KV_BYTE* GetBuffer() const { return m_pBuffer; }
    KV_STRSIZE GetSize() const { return m_DataSize; }
    KV_STRSIZE GetAllocSize() const { return m_AllocSize; }
    KV_STRSIZE GetAllocStep() const { return m_AllocStep; }
    IKV_Allocator* GetAllocator() const { return m_pAllocator; }

protected:
    IKV_Allocator* m_pAllocator;
    KV_STRSIZE m_AllocStep;
    KV_BYTE* m_pBuffer;
    KV_STRSIZE m_DataSize;
    KV_STRSIZE m_AllocSize;
};

// A byte buffer used for text.
class CKV_ByteTextBuf : public CKV_BinaryBuf
{
public:
    explicit CKV_ByteTextBuf(IKV_Allocator* pAllocator = nullptr) : CKV_BinaryBuf(pAllocator) {}

    void operator=(const CKV_ByteStringC& str);
    CKV_ByteTextBuf& operator<<(const CKV_ByteStringC& str);
    CKV_ByteTextBuf& operator<<(const char* lpsz);
    CKV_ByteTextBuf& operator<<(int i);
    // Written through the signed conversion: values from 2^31 up appear negative.
    CKV_ByteTextBuf& operator<<(unsigned int i);
    // Single precision, at most six fractional digits.
    CKV_ByteTextBuf& operator<<(double f);
    CKV_ByteTextBuf& operator<<(const CKV_ByteTextBuf& buf);

    KV_STRSIZE GetLength() const { return m_DataSize; }
};

// A byte buffer of wchar_t elements (4 bytes each) without a terminator.
class CKV_WideTextBuf : public CKV_BinaryBuf
{
public:
    explicit CKV_WideTextBuf(IKV_Allocator* pAllocator = nullptr) : CKV_BinaryBuf(pAllocator) {}

    bool AppendChar(wchar_t wch)
    {
        KV_STRSIZE size = m_DataSize;
        if (__builtin_expect(m_AllocSize - size < (KV_STRSIZE)sizeof(wchar_t), 0) &&
            !ExpandBuf(sizeof(wchar_t)))
            return false;
        memcpy(m_pBuffer + size, &wch, sizeof(wchar_t));
        m_DataSize = size + (KV_STRSIZE)sizeof(wchar_t);
        return true;
    }

    void operator=(const CKV_WideStringC& str);
    void operator=(const wchar_t* lpsz);
    CKV_WideTextBuf& operator<<(const CKV_WideStringC& str);
    CKV_WideTextBuf& operator<<(const CKV_WideString& str);
    CKV_WideTextBuf& operator<<(const wchar_t* lpsz);
    CKV_WideTextBuf& operator<<(int i);
    CKV_WideTextBuf& operator<<(double f);
    CKV_WideTextBuf& operator<<(const CKV_WideTextBuf& buf);

    KV_STRSIZE GetLength() const { return m_DataSize / (KV_STRSIZE)sizeof(wchar_t); }
    wchar_t* GetBuffer() const { return (wchar_t*)m_pBuffer; }
    CKV_WideStringC GetWideString() const;
    void GetWideStringL(CKV_WideStringL& wideText) const;

private:
    bool AppendChars(const wchar_t* pChars, KV_STRSIZE count);
};

// Typed values in platform byte order, appended to a saving buffer or, with a stream
// attached, written to the stream at once.
class CKV_ArchiveSaver
{
public:
    explicit CKV_ArchiveSaver(IKV_Allocator* pAllocator = nullptr)
        : m_SavingBuf(pAllocator), m_pStream(nullptr)
    {
    }

    CKV_ArchiveSaver& operator<<(KV_BYTE i);
    CKV_ArchiveSaver& operator<<(int i);
    CKV_ArchiveSaver& operator<<(unsigned int i);
    CKV_ArchiveSaver& operator<<(float i);
    CKV_ArchiveSaver& operator<<(long long i);
    // 32-bit length, then the bytes.
    CKV_ArchiveSaver& operator<<(const CKV_ByteStringC& bstr);
    // UTF-16LE with a zero terminator unit, written as a byte string.
    CKV_ArchiveSaver& operator<<(const CKV_WideString& wstr);
    // 32-bit character count, then each character as a 32-bit unit (count x 4 bytes).
    CKV_ArchiveSaver& operator<<(const wchar_t* wstr);
    void Write(const void* pData, KV_STRSIZE dwSize);

    // The stream is not owned; null returns to the saving buffer.
    void SetStream(IKV_FileStream* pStream) { m_pStream = pStream; }
    IKV_FileStream* GetStream() const { return m_pStream; }

    const KV_BYTE* GetBuffer() const { return m_SavingBuf.GetBuffer(); }
    KV_STRSIZE GetLength() const { return m_SavingBuf.GetSize(); }

protected:
    CKV_BinaryBuf m_SavingBuf;
    IKV_FileStream* m_pStream;
};

// Reads what CKV_ArchiveSaver wrote. Never reads past its data: a short read leaves the
// target and the position unchanged. A string whose length field is there is emptied first,
// so a length that does not fit leaves it empty rather than holding older text.
class CKV_ArchiveLoader
{
public:
    CKV_ArchiveLoader(const KV_BYTE* pData, KV_DWORD dwSize);

    CKV_ArchiveLoader& operator>>(KV_BYTE& i);
    CKV_ArchiveLoader& operator>>(int& i);
    CKV_ArchiveLoader& operator>>(unsigned int& i);
    CKV_ArchiveLoader& operator>>(float& i);
    CKV_ArchiveLoader& operator>>(long long& i);
    CKV_ArchiveLoader& operator>>(CKV_ByteString& bstr);
    CKV_ArchiveLoader& operator>>(CKV_WideString& wstr);

    bool IsEOF() const { return m_LoadingPos >= m_LoadingSize; }
    bool Read(void* pBuf, KV_DWORD dwSize);
    // A length-prefixed string, as operator>> reads it; false when it could not be read (the
    // string is then left as it was if the length field was missing, else empty).
    bool Read(CKV_ByteString& bstr);
    bool Read(CKV_WideString& wstr);
    KV_DWORD GetPosition() const { return m_LoadingPos; }

protected:
    bool ReadByteItem(const KV_BYTE*& pItem, KV_DWORD& len);

    KV_DWORD m_LoadingPos;
    const KV_BYTE* m_pLoadingBuf;
    KV_DWORD m_LoadingSize;
};

// Reads bit fields most significant bit first.
class CKV_BitStream
{
public:
    CKV_BitStream() : m_BitPos(0), m_BitSize(0), m_pData(nullptr) {}

    void Init(const KV_BYTE* pData, KV_DWORD dwSize);
    // Up to 32 bits; 0 without moving when fewer than nBits remain (or nBits > 32).
    KV_DWORD GetBits(KV_DWORD nBits);
    void ByteAlign() { m_BitPos = (m_BitPos + 7) & ~7u; }
    bool IsEOF() const { return m_BitPos >= m_BitSize; }
    void SkipBits(KV_DWORD nBits) { m_BitPos += nBits; }
    void Rewind() { m_BitPos = 0; }
    KV_DWORD GetPos() const { return m_BitPos; }
    KV_DWORD BitsRemaining() const { return m_BitSize >= m_BitPos ? m_BitSize - m_BitPos : 0; }

protected:
    KV_DWORD m_BitPos;
    KV_DWORD m_BitSize;
    const KV_BYTE* m_pData;
};

// Collects bytes in blocks of a fixed size and hands every full block to the sink DoWork.
class IKV_BufferArchive
{
public:
    IKV_BufferArchive(KV_STRSIZE size, IKV_Allocator* pAllocator = nullptr);
    IKV_BufferArchive(const IKV_BufferArchive&) = delete;
    IKV_BufferArchive& operator=(const IKV_BufferArchive&) = delete;

    // Drops what is buffered and frees the block.
    virtual void Clear();

    // n on success, 0 for no data, -1 when the block cannot be allocated or the sink fails.
    KV_INT32 AppendBlock(const void* pBuf, size_t size);
    KV_INT32 AppendByte(KV_BYTE byte);
    // Decimal text; the 32-bit value goes through the signed conversion.
    KV_INT32 AppendDWord(KV_DWORD i);
    KV_INT32 AppendInt64(KV_INT64 i);
    KV_INT32 AppendString(const CKV_ByteStringC& lpsz);
    // Hands the buffered bytes to the sink and empties the block; the sink's answer.
    bool Flush();

    KV_STRSIZE GetBufferedSize() const { return m_BufferedSize; }
    KV_STRSIZE GetBlockSize() const { return m_BufSize; }

protected:
    virtual bool DoWork(const void* pBuf, size_t size) = 0;

public:
    // Declared after the operations so that Clear and DoWork keep the first two slots.
    virtual ~IKV_BufferArchive();

protected:
    IKV_Allocator* m_pAllocator;
    KV_STRSIZE m_BufSize;
    KV_BYTE* m_pBuffer;
    KV_STRSIZE m_BufferedSize;
};

// A block-buffered writer into a stream. Destruction does not flush: call Flush first.
class CKV_FileBufferArchive : public IKV_BufferArchive
{
public:
    CKV_FileBufferArchive(KV_STRSIZE size = 32768, IKV_Allocator* pAllocator = nullptr);
    ~CKV_FileBufferArchive() override;

    // Releases the owned stream and forgets it, then clears the block.
    void Clear() override;

    bool AttachFile(IKV_StreamWrite* pFile, bool bTakeover = false);
    // Creates (or truncates) the file and owns the writer.
    bool AttachFile(const wchar_t* filename);
    bool AttachFile(const char* filename);

protected:
    bool DoWork(const void* pBuf, size_t size) override;

    IKV_StreamWrite* m_pFile;
    bool m_bTakeover;
};
