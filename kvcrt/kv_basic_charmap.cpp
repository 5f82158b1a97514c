/*
 * Converts text between byte and wide strings through CKV_CharMap records, one following the
 * current locale and one for each code page in KV_CODEPAGE_TABLES. A caller gets a record from
 * GetDefaultMapper and passes it back as pMap, which is how the shared _CRTMap_ functions learn
 * their code page. Each conversion runs twice, first without a destination to measure and then
 * into a buffer of that size. Failure gives an empty string, so callers cannot tell it from empty
 * input.
 */
#include "kv_basic_charmap.h"

#include "kv_basic_bstring.h"
#include "kv_basic_wstring.h"
#include "kv_codepage_tables.h"

#include <cstdlib>

// The code page getter is null in this map, so test it before calling. The _CRTMap_ functions call
// it untested and cannot work with this map.
CKV_CharMap g_DefaultMapper = {_DefMap_GetWideString, _DefMap_GetByteString, nullptr};

#define KV_CRTMAP(cp)                                                                                        \
    KV_WORD _CRTMap_GetCP##cp##CodePage()                                                                    \
    {                                                                                                        \
        return cp;                                                                                           \
    }                                                                                                        \
    CKV_CharMap g_DefaultCP##cp##Mapper = {_CRTMap_GetWideString, _CRTMap_GetByteString,                     \
                                           _CRTMap_GetCP##cp##CodePage};
KV_CODEPAGE_TABLES(KV_CRTMAP)
#undef KV_CRTMAP

CKV_CharMap* CKV_CharMap::GetDefaultMapper(KV_INT32 codepage)
{
    // The cases expand from the same list as the maps, so 932 returns &g_DefaultCP932Mapper and a
    // listed code page cannot lack its case.
    switch (codepage) {
    case 0:
        return &g_DefaultMapper;
#define KV_CRTMAP_CASE(cp)                                                                                   \
    case cp:                                                                                                 \
        return &g_DefaultCP##cp##Mapper;
        KV_CODEPAGE_TABLES(KV_CRTMAP_CASE)
#undef KV_CRTMAP_CASE
    default:
        return nullptr;
    }
}

CKV_WideString _DefMap_GetWideString(CKV_CharMap*, const CKV_ByteString& bstr)
{
    if (bstr.IsEmpty())
        return CKV_WideString();
    // Counts characters without the terminator and stops at the first zero byte, so text after an
    // embedded zero is dropped.
    size_t needed = mbstowcs(nullptr, bstr.GetCStr(), 0);
    // size_t(-1) reports an invalid sequence. Dividing by 4 keeps the byte size of the 4-byte
    // characters within the limit.
    if (needed == 0 || needed == size_t(-1) || needed > size_t(KV_MAX_ALLOC_SIZE / 4))
        return CKV_WideString();
    CKV_WideString result;
    wchar_t* buf = result.GetBuffer(KV_STRSIZE(needed));
    if (!buf)
        return CKV_WideString();
    mbstowcs(buf, bstr.GetCStr(), needed + 1);
    result.ReleaseBuffer(KV_STRSIZE(needed));
    return result;
}

CKV_ByteString _DefMap_GetByteString(CKV_CharMap*, const CKV_WideString& wstr)
{
    if (wstr.IsEmpty())
        return CKV_ByteString();
    // This counts bytes, not characters: in a UTF-8 locale U+00E9 needs two.
    size_t needed = wcstombs(nullptr, wstr.GetCStr(), 0);
    if (needed == 0 || needed == size_t(-1) || needed > size_t(KV_MAX_ALLOC_SIZE))
        return CKV_ByteString();
    CKV_ByteString result;
    char* buf = result.GetBuffer(KV_STRSIZE(needed));
    if (!buf)
        return CKV_ByteString();
    wcstombs(buf, wstr.GetCStr(), needed + 1);
    result.ReleaseBuffer(KV_STRSIZE(needed));
    return result;
}

CKV_WideString _CRTMap_GetWideString(CKV_CharMap* pMap, const CKV_ByteString& bstr)
{
    const KV_WORD codepage = pMap->m_GetCodePage();
    const KV_INT32 length = bstr.GetLength();
    KV_INT32 consumed = length, count = 0;
    // This pass also lowers consumed to the bytes that form whole characters. For code page 932,
    // the bytes 41 82 give consumed 1 and count 1, and the lone lead byte makes the result two
    // characters long.
    if (length == 0 || KV_DecodeString(codepage, bstr.GetCStr(), &consumed, nullptr, &count, false) != 1)
        return CKV_WideString();
    // A lead byte at the very end has no trail byte to come: it stands for a default character.
    const bool danglingLead = consumed < length;
    CKV_WideString result;
    wchar_t* buf = result.GetBuffer(count + (danglingLead ? 1 : 0));
    if (!buf || KV_DecodeString(codepage, bstr.GetCStr(), &consumed, buf, &count, false) != 1)
        return CKV_WideString();
    if (danglingLead)
        buf[count++] = wchar_t(KV_GetCodePage(codepage)->pHeader->dwDefUnicode);
    result.ReleaseBuffer(count);
    return result;
}

CKV_ByteString _CRTMap_GetByteString(CKV_CharMap* pMap, const CKV_WideString& wstr)
{
    const KV_WORD codepage = pMap->m_GetCodePage();
    KV_INT32 consumed = wstr.GetLength(), count = 0;
    if (consumed == 0 || KV_EncodeString(codepage, wstr.GetCStr(), &consumed, nullptr, &count, false) != 1)
        return CKV_ByteString();
    CKV_ByteString result;
    char* buf = result.GetBuffer(count);
    if (!buf || KV_EncodeString(codepage, wstr.GetCStr(), &consumed, buf, &count, false) != 1)
        return CKV_ByteString();
    result.ReleaseBuffer(count);
    return result;
}
