#pragma once
// The string hash codes of the maps and the charset-name table. Their values are part of
// stored layouts, so the arithmetic is fixed: 32-bit, wrapping.
#include "kv_basic.h"

extern "C" {
// h = h * 31 + byte with the byte taken SIGNED (bytes 0x80-0xFF subtract). length < 0: strlen.
// ignoreCase: A-Z count as a-z.
KV_DWORD KV_HashCode_String_GetA(const char* text, int length, int ignoreCase);
// h = h * 1313 + character. length < 0: wcslen.
KV_DWORD KV_HashCode_String_GetW(const wchar_t* text, int length, int ignoreCase);
}
