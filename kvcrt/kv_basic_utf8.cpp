#include "kv_basic_utf8.h"

void CKV_UTF8Decoder::Clear()
{
    m_Buffer.Clear();
    m_PendingBytes = 0;
}

void CKV_UTF8Decoder::AppendChar(KV_DWORD ch)
{
    m_Buffer.AppendChar(wchar_t(ch));
}

void CKV_UTF8Decoder::Input(KV_BYTE byte)
{
    if (byte < 0x80) {
        m_PendingBytes = 0;
        m_Buffer.AppendChar(wchar_t(byte));
    } else if (byte < 0xC0) {
        if (m_PendingBytes == 0)
            return;
        --m_PendingBytes;
        m_PendingChar |= KV_DWORD(byte & 0x3F) << (m_PendingBytes * 6);
        if (m_PendingBytes == 0)
            AppendChar(m_PendingChar ? m_PendingChar : 0xFFFD);
    } else if (byte < 0xE0) {
        m_PendingBytes = 1;
        m_PendingChar = KV_DWORD(byte & 0x1F) << 6;
    } else if (byte < 0xF0) {
        m_PendingBytes = 2;
        m_PendingChar = KV_DWORD(byte & 0x0F) << 12;
    } else if (byte < 0xF8) {
        m_PendingBytes = 3;
        m_PendingChar = KV_DWORD(byte & 0x07) << 18;
    } else if (byte < 0xFC) {
        m_PendingBytes = 4;
        m_PendingChar = KV_DWORD(byte & 0x03) << 24;
    } else if (byte < 0xFE) {
        m_PendingBytes = 5;
        m_PendingChar = KV_DWORD(byte & 0x01) << 30;
    }
}

void CKV_UTF8Encoder::Input(wchar_t unicode)
{
    if (KV_DWORD(unicode) < 0x80) {
        m_Buffer.AppendByte(KV_BYTE(unicode));
        return;
    }
    if (unicode < 0)
        return;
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
    KV_BYTE bytes[6];
    KV_DWORD value = KV_DWORD(unicode);
    bytes[0] = KV_BYTE((value >> (6 * (nbytes - 1))) | kPrefix[nbytes - 2]);
    for (int i = 1; i < nbytes; ++i)
        bytes[i] = KV_BYTE(0x80 | ((value >> (6 * (nbytes - 1 - i))) & 0x3F));
    m_Buffer.AppendBlock(bytes, nbytes);
}

namespace {

void EncodeInto(CKV_UTF8Encoder& encoder, const wchar_t* pwsStr, KV_STRSIZE len)
{
    if (!pwsStr)
        return;
    if (len < 0)
        len = KV_STRSIZE(wcslen(pwsStr));
    for (KV_STRSIZE i = 0; i < len; ++i)
        encoder.Input(pwsStr[i]);
}

} // namespace

CKV_ByteString KV_UTF8Encode(const wchar_t* pwsStr, KV_STRSIZE len)
{
    CKV_UTF8Encoder encoder;
    EncodeInto(encoder, pwsStr, len);
    return CKV_ByteString(encoder.GetResult());
}

void KV_UTF8Encode(const wchar_t* pwsStr, KV_STRSIZE len, CKV_ByteStringL& utf8Str, IKV_Allocator* pAllocator)
{
    CKV_UTF8Encoder encoder(pAllocator);
    EncodeInto(encoder, pwsStr, len);
    encoder.GetResult(utf8Str);
}

CKV_ByteString KV_UTF8Encode(const CKV_WideStringC& wsStr)
{
    return KV_UTF8Encode(wsStr.GetPtr(), wsStr.GetPtr() ? wsStr.GetLength() : 0);
}
