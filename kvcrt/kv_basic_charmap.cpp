#include "kv_basic_charmap.h"

#include "kv_basic_bstring.h"
#include "kv_basic_wstring.h"

#include <cstdlib>

CKV_CharMap g_DefaultMapper = {_DefMap_GetWideString, _DefMap_GetByteString, nullptr};

CKV_CharMap* CKV_CharMap::GetDefaultMapper(KV_INT32 codepage)
{
    // Only the locale map exists here; the Windows code-page maps join with their tables.
    return codepage == 0 ? &g_DefaultMapper : nullptr;
}

CKV_WideString _DefMap_GetWideString(CKV_CharMap*, const CKV_ByteString& bstr)
{
    if (bstr.IsEmpty())
        return CKV_WideString();
    size_t needed = mbstowcs(nullptr, bstr.GetCStr(), 0);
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
