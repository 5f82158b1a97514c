/*
 * Computes 32-bit hash codes by multiply-and-add over byte or wide strings, folding A-Z to a-z on
 * request; a null string gives 0, as does an empty one.
 */
#include "kv_basic_hashcode.h"

#include <cstring>
#include <cwchar>

namespace {

template <typename Char> Char FoldAscii(Char c)
{
    return c >= 'A' && c <= 'Z' ? Char(c + ('a' - 'A')) : c;
}

} // namespace

extern "C" KV_DWORD KV_HashCode_String_GetA(const char* text, int length, int ignoreCase)
{
    if (!text)
        return 0;
    if (length < 0)
        length = int(strlen(text));
    KV_DWORD h = 0;
    if (ignoreCase) {
        for (int i = 0; i < length; ++i)
            h = h * 31 + KV_DWORD(KV_INT32(KV_INT8(FoldAscii(text[i]))));
    } else {
        // "ab" gives 97 * 31 + 98 = 3105; casting through KV_INT8 makes byte 0x80 count as -128
        // whether plain char is signed or not.
        for (int i = 0; i < length; ++i)
            h = h * 31 + KV_DWORD(KV_INT32(KV_INT8(text[i])));
    }
    return h;
}

extern "C" KV_DWORD KV_HashCode_String_GetW(const wchar_t* text, int length, int ignoreCase)
{
    if (!text)
        return 0;
    if (length < 0)
        length = int(wcslen(text));
    KV_DWORD h = 0;
    for (int i = 0; i < length; ++i)
        h = h * 1313 + KV_DWORD(ignoreCase ? FoldAscii(text[i]) : text[i]);
    return h;
}
