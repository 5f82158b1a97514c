#pragma once
// Base64 coder whose alphabet (through a hook) and pad character can be replaced. The char
// forms always use the standard alphabet and "="; the wide forms use the object's hook and
// pad. Decoding never fails: a character outside the alphabet is taken as the value 255 and
// enters the same shifts, so garbage in gives garbage out rather than an error.
#include "kv_basic.h"
#include "kv_basic_bstring.h"
#include "kv_basic_wstring.h"

// The RFC 4648 alphabet, indexed by 6-bit value.
extern const char g_KV_Base64_Encoder[64];
// Its inverse over codes 0-127; 0xFF for every code outside the alphabet, "=" included.
extern const KV_BYTE g_KV_Base64_Decoder[128];

wchar_t KVCRT_DefBase64Encoder(unsigned int value);
// Only the low 7 bits of the character count.
unsigned char KVCRT_DefBase64Decoder(wchar_t c);

class CKV_Base64Encoder
{
public:
    explicit CKV_Base64Encoder(wchar_t pad = L'=');

    void SetEncoder(wchar_t (*encoder)(unsigned int)) { m_pEncoder = encoder; }

    // Each returns the characters written, 4 * ceil(n / 3); dst null asks for that size.
    // n <= 0 (or a result beyond the 32-bit size) gives 0 and writes nothing.
    int Encode(const unsigned char* src, int n, char* dst) const;
    int Encode(const unsigned char* src, int n, wchar_t* dst) const;
    int Encode(const CKV_ByteStringC& src, CKV_WideString& dst) const;
    // The wide text in UTF-8; the result is dst's length.
    int Encode(const CKV_ByteStringC& src, CKV_ByteString& dst) const;

private:
    wchar_t (*m_pEncoder)(unsigned int);
    wchar_t m_PadChar;
};

class CKV_Base64Decoder
{
public:
    explicit CKV_Base64Decoder(wchar_t pad = L'=');

    void SetDecoder(unsigned char (*decoder)(wchar_t)) { m_pDecoder = decoder; }

    // Trailing pad characters are dropped first; each returns the bytes written, dst null asks
    // for that size. The string forms leave dst as it was when nothing is decoded.
    int Decode(const char* src, int n, unsigned char* dst) const;
    int Decode(const wchar_t* src, int n, unsigned char* dst) const;
    int Decode(const CKV_WideStringC& src, CKV_ByteString& dst) const;
    // The source read as UTF-8 first.
    int Decode(const CKV_ByteStringC& src, CKV_ByteString& dst) const;

private:
    unsigned char (*m_pDecoder)(wchar_t);
    wchar_t m_PadChar;
};
