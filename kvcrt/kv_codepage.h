#pragma once
// Code pages: compiled-in tables of fourteen Windows code pages (874, 932, 936, 949, 950,
// 1250-1258), buffer-level conversion between them (and UTF-8, UTF-16) and wide characters,
// and the lookups between Windows charset identifiers, charset names and code page numbers.
// All tables are constant; every function may be called from any thread.
#include "kv_basic.h"

// Result of a lookup when the input has no mapping inside a table.
#define KV_CODEPAGE_NOMAPPING 0xFEFF
// Result of a lookup that finds nothing at all (no range, no table entry).
#define KV_CODEPAGE_NOTFOUND 0xFFFF

#define KV_CODEPAGE_UTF16LE 1200
#define KV_CODEPAGE_UTF16BE 1201
#define KV_CODEPAGE_UTF8 65001

// Range types of both map directions.
#define KV_CPRANGE_TABLE 1     // 16-bit little-endian results, indexed by input - first
#define KV_CPRANGE_RUN 2       // 16-bit base; result = base + (input - first)
#define KV_CPRANGE_NONE 3      // no mapping
#define KV_CPRANGE_BASE_BYTE 4 // 16-bit base, then one byte per input; result = base + byte

#pragma pack(push, 1)
struct KV_CODEPAGE_HEADER
{
    KV_WORD wCodePage;
    KV_BYTE uMinBytesPerChar;
    KV_BYTE uMaxBytesPerChar;
    KV_DWORD dwCodeSystemType; // 1 single-byte, 2 double-byte
    KV_DWORD dwHasLeadByte;
    KV_DWORD dwMinCharcode;
    KV_DWORD dwMaxCharcode;
    KV_DWORD dwDefCharcode;
    KV_DWORD dwMinUnicode;
    KV_DWORD dwMaxUnicode;
    KV_DWORD dwDefUnicode;
};
#pragma pack(pop)
static_assert(sizeof(KV_CODEPAGE_HEADER) == 36, "map headers are packed");

// Byte-to-Unicode map. Index 1: per first byte, low 16 bits = number of trail-byte ranges
// (0 = a complete character), high 16 bits = its Unicode value or its first range in index 2.
// Index 2: bits 0-7 first trail byte, bits 8-15 range type, bits 16-31 data offset.
struct KV_CHARCODE2UNICODE_MAP
{
    const KV_DWORD* pIndex1;
    const KV_DWORD* pIndex2;
    const KV_BYTE* pData;
};

struct KV_UCRANGE
{
    KV_WORD wFirst;
    KV_WORD wLast;
    KV_WORD wType;
    KV_WORD wOffset;
};

// Unicode-to-byte map: sorted, disjoint ranges.
struct KV_UNICODE2CHARCODE_MAP
{
    KV_DWORD dwCount;
    const KV_UCRANGE* pRanges;
    const KV_BYTE* pData;
};

struct KV_CODEPAGE
{
    const KV_CODEPAGE_HEADER* pHeader;
    const KV_CHARCODE2UNICODE_MAP* pCUMap;
    const KV_UNICODE2CHARCODE_MAP* pUCMap;
};

struct KV_CHARSET_CODEPAGE
{
    KV_WORD wCharset;
    KV_WORD wCodePage;
};

struct KV_CPHASH
{
    KV_DWORD dwHash;
    KV_WORD wCodePage;
    KV_WORD wReserved;
};

extern const KV_CODEPAGE g_KVCodePageMgr[14];
extern const KV_CHARSET_CODEPAGE g_KVCharset2CodePageTable[31];
extern const KV_CHARSET_CODEPAGE g_KVCodepage2CharsetTable[31];

// Null for a code page without tables.
const KV_CODEPAGE* KV_GetCodePage(KV_DWORD codepage);

// Code page lookups answer 0xFFFF when absent.
KV_WORD KV_GetCodePageFromCharset(KV_DWORD charset);
KV_WORD KV_GetCharsetFromCodePage(KV_DWORD codepage);
// length < 0: strlen / wcslen. Names are matched by their case-folded hash; wide names are
// narrowed to the low byte of each character first (longer than 64 characters: never a name).
KV_WORD KV_GetCodePageFromStringA(const char* name, KV_INT32 length = -1);
KV_WORD KV_GetCodePageFormStringW(const wchar_t* name, KV_INT32 length = -1);

// Buffer-level conversions. In: *pByteCount / *pCharCount are the input length and, with an
// output buffer, its capacity; out: what was consumed and produced. 1 done (possibly cut short
// by the capacity or by an incomplete character at the end of the input; a full buffer ends the
// work before the next input is looked at), 0 stopped at something unconvertible (stop flag
// set, or malformed UTF-8), -1 bad arguments or an unsupported code page. A null output buffer
// only counts.
KV_INT32 KV_DecodeString(KV_DWORD codepage, const char* pBytes, KV_INT32* pByteCount, wchar_t* pChars,
                         KV_INT32* pCharCount, bool bStopOnUnmappable);
KV_INT32 KV_EncodeString(KV_DWORD codepage, const wchar_t* pChars, KV_INT32* pCharCount, char* pBytes,
                         KV_INT32* pByteCount, bool bStopOnUnmappable);

// UTF-8 of *pCount characters into at most *pByteCount bytes (null buffer: only counts); stops
// before the first character that does not fit. 1, or -1 for null counts.
KV_INT32 KV_UTF8Encode(const wchar_t* pChars, KV_INT32* pCount, char* pBuffer, KV_INT32* pByteCount);

// False on a stray continuation byte, 0xFE, 0xFF or a missing continuation; *pLength becomes
// the bytes up to the end of the last complete multi-byte sequence.
bool KV_IsUTF8Data(const KV_BYTE* pBytes, KV_INT32* pLength);

// 16-bit units widened to 32-bit characters (surrogates are not combined) and back (each
// character cut to its low 16 bits). The in-place forms take a buffer of count 32-bit slots.
void KV_UTF16ToWChar(void* pBuffer, KV_INT32 count);
void KV_UTF16ToWCharCopy(const KV_WORD* pSource, wchar_t* pTarget, KV_INT32 count);
void KV_WCharToUTF16(void* pBuffer, KV_INT32 count);
void KV_WCharToUTF16Copy(const wchar_t* pSource, KV_WORD* pTarget, KV_INT32 count);
// Swaps the two bytes of each 16-bit unit (UTF-16 little- to big-endian and back).
void KV_SwapByteOrder(KV_WORD* pBuffer, KV_INT32 count);
void KV_SwapByteOrderCopy(const KV_WORD* pSource, KV_WORD* pTarget, KV_INT32 count);

class IKV_CodePage
{
public:
    // Null for a code page without tables.
    static IKV_CodePage* Create(KV_DWORD codepage);

    virtual void Release() = 0;
    virtual KV_WORD GetCodePageNumber() const = 0;
    virtual KV_DWORD GetCodeSystemType() const = 0;
    virtual bool HasLeadByte() const = 0;
    virtual bool IsLeadByte(KV_BYTE byte) const = 0;
    virtual KV_INT32 GetMinBytesPerChar() const = 0;
    virtual KV_INT32 GetMaxBytesPerChar() const = 0;
    virtual KV_DWORD GetMinCharcode() const = 0;
    virtual KV_DWORD GetMaxCharcode() const = 0;
    virtual KV_DWORD GetDefCharcode() const = 0;
    virtual KV_DWORD GetMinUnicode() const = 0;
    virtual KV_DWORD GetMaxUnicode() const = 0;
    virtual KV_DWORD GetDefUnicode() const = 0;
    virtual bool IsValidCharcode(KV_DWORD charcode) const = 0;
    // 0xFEFF when the code has no character.
    virtual KV_DWORD GetUnicode(KV_DWORD charcode) const = 0;
    virtual bool IsValidUnicode(KV_DWORD unicode) const = 0;
    // 0xFEFF inside a range without mapping, 0xFFFF outside every range.
    virtual KV_DWORD GetCharcode(KV_DWORD unicode) const = 0;

protected:
    virtual ~IKV_CodePage() {}
};

class IKV_CodePageMgr
{
public:
    static IKV_CodePageMgr* Create();

    virtual void Release() = 0;
    virtual KV_DWORD GetDefaultCodePage() const = 0;
    virtual bool IsValidCodePage(KV_DWORD codepage) const = 0;
    virtual IKV_CodePage* CreateCodePage(KV_DWORD codepage) const = 0;

protected:
    virtual ~IKV_CodePageMgr() {}
};

class CKV_CodePage : public IKV_CodePage
{
public:
    explicit CKV_CodePage(const KV_CODEPAGE* pCodePage) : m_pCodePage(pCodePage) {}

    void Release() override;
    KV_WORD GetCodePageNumber() const override { return m_pCodePage->pHeader->wCodePage; }
    KV_DWORD GetCodeSystemType() const override { return m_pCodePage->pHeader->dwCodeSystemType; }
    bool HasLeadByte() const override { return m_pCodePage->pHeader->dwHasLeadByte != 0; }
    bool IsLeadByte(KV_BYTE byte) const override;
    KV_INT32 GetMinBytesPerChar() const override { return m_pCodePage->pHeader->uMinBytesPerChar; }
    KV_INT32 GetMaxBytesPerChar() const override { return m_pCodePage->pHeader->uMaxBytesPerChar; }
    KV_DWORD GetMinCharcode() const override { return m_pCodePage->pHeader->dwMinCharcode; }
    KV_DWORD GetMaxCharcode() const override { return m_pCodePage->pHeader->dwMaxCharcode; }
    KV_DWORD GetDefCharcode() const override { return m_pCodePage->pHeader->dwDefCharcode; }
    KV_DWORD GetMinUnicode() const override { return m_pCodePage->pHeader->dwMinUnicode; }
    KV_DWORD GetMaxUnicode() const override { return m_pCodePage->pHeader->dwMaxUnicode; }
    KV_DWORD GetDefUnicode() const override { return m_pCodePage->pHeader->dwDefUnicode; }
    bool IsValidCharcode(KV_DWORD charcode) const override;
    KV_DWORD GetUnicode(KV_DWORD charcode) const override;
    bool IsValidUnicode(KV_DWORD unicode) const override;
    KV_DWORD GetCharcode(KV_DWORD unicode) const override;

protected:
    const KV_CODEPAGE* m_pCodePage;
};

class CKV_CodePageMgr : public IKV_CodePageMgr
{
public:
    void Release() override;
    KV_DWORD GetDefaultCodePage() const override { return 1252; }
    bool IsValidCodePage(KV_DWORD codepage) const override { return KV_GetCodePage(codepage) != nullptr; }
    IKV_CodePage* CreateCodePage(KV_DWORD codepage) const override { return IKV_CodePage::Create(codepage); }
};
