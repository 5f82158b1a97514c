#pragma once
// The base library's UTF-8 decoder and encoder. The decoder never fails: malformed input is
// dropped byte by byte; overlong forms and surrogates pass as they decode.
#include "kv_basic.h"
#include "kv_basic_bstring.h"
#include "kv_basic_buffer.h"
#include "kv_basic_wstring.h"

class CKV_UTF8Decoder
{
public:
    explicit CKV_UTF8Decoder(IKV_Allocator* pAllocator = nullptr)
        : m_PendingBytes(0), m_PendingChar(0), m_Buffer(pAllocator)
    {
    }

    // Empties the output and drops any pending sequence.
    void Clear();
    void Input(KV_BYTE byte);
    // Appends one character, bypassing the pending state.
    void AppendChar(KV_DWORD ch);
    void ClearStatus() { m_PendingBytes = 0; }

    CKV_WideStringC GetResult() const { return m_Buffer.GetWideString(); }
    void GetResult(CKV_WideStringL& result) const { m_Buffer.GetWideStringL(result); }

protected:
    int m_PendingBytes;
    KV_DWORD m_PendingChar;
    CKV_WideTextBuf m_Buffer;
};

class CKV_UTF8Encoder
{
public:
    explicit CKV_UTF8Encoder(IKV_Allocator* pAllocator = nullptr) : m_Buffer(pAllocator) {}

    // Negative values write nothing; values up to 0x7FFFFFFF take up to six bytes.
    void Input(wchar_t unicode);
    void AppendStr(const CKV_ByteStringC& str) { m_Buffer.AppendBlock(str.GetPtr(), str.GetLength()); }

    CKV_ByteStringC GetResult() const { return m_Buffer.GetByteString(); }
    void GetResult(CKV_ByteStringL& result) const { m_Buffer.GetByteStringL(result); }

protected:
    CKV_BinaryBuf m_Buffer;
};

// Whole-text forms of the decoder and encoder, giving exactly what feeding every byte or
// character through a fresh CKV_UTF8Decoder or CKV_UTF8Encoder gives, only faster.
//
// Decodes len bytes into out, which needs room for len characters; returns the count.
KV_STRSIZE KV_UTF8DecodeTo(const KV_BYTE* src, KV_STRSIZE len, wchar_t* out);
// The decoded string; empty when its record cannot be had.
CKV_WideString KV_UTF8Decode(const KV_BYTE* src, KV_STRSIZE len);
// The number of bytes the encoder writes for len characters.
KV_INT64 KV_UTF8EncodedLength(const wchar_t* src, KV_STRSIZE len);

// The encoder's bytes for one character of 0x80 and above into bytes (room for six); returns
// how many (0 for negative values).
inline int KV_UTF8EncodeChar(wchar_t unicode, KV_BYTE* bytes)
{
    if (unicode < 0)
        return 0;
    static const KV_BYTE kPrefix[] = {0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    int nbytes;
    if (unicode < 0x800)
        nbytes = 2;
    else if (unicode < 0x10000)
        nbytes = 3;
    else if (unicode < 0x200000)
        nbytes = 4;
    else if (unicode < 0x4000000)
        nbytes = 5;
    else
        nbytes = 6;
    KV_DWORD value = KV_DWORD(unicode);
    bytes[0] = KV_BYTE((value >> (6 * (nbytes - 1))) | kPrefix[nbytes - 2]);
    for (int i = 1; i < nbytes; ++i)
        bytes[i] = KV_BYTE(0x80 | ((value >> (6 * (nbytes - 1 - i))) & 0x3F));
    return nbytes;
}

// len < 0: wcslen (null -> empty).
CKV_ByteString KV_UTF8Encode(const wchar_t* pwsStr, KV_STRSIZE len);
void KV_UTF8Encode(const wchar_t* pwsStr, KV_STRSIZE len, CKV_ByteStringL& utf8Str,
                   IKV_Allocator* pAllocator);
CKV_ByteString KV_UTF8Encode(const CKV_WideStringC& wsStr);
