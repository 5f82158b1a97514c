#pragma once
// System wrappers: operations of Windows shape with one fixed behaviour on Linux (integer
// text, ASCII case mapping and comparison, multibyte conversion, two maths functions), the
// 32-bit memory primitives, and the locale-free float readers KVSYS_wcstof / KVSYS_strtof.
// Plain functions under unmangled names.
#include "kv_basic.h"

#include <cstdio>

extern "C" {

// Integer text. No white space and no "+" are accepted ("+5" gives 0); the digits stop at the
// first other character; the arithmetic wraps around instead of saturating. Null gives 0.
int KVSYS_atoi(const char* str);
int KVSYS_wtoi(const wchar_t* str);
KV_INT64 KVSYS_atoi64(const char* str);
KV_INT64 KVSYS_wtoi64(const wchar_t* str);
// Always decimal: the radix is ignored (every caller passes 10). The buffer needs 12
// (32-bit) or 21 (64-bit) characters. Return the buffer.
char* KVSYS_itoa(int value, char* buffer, int radix);
char* KVSYS_i64toa(KV_INT64 value, char* buffer, int radix);
wchar_t* KVSYS_i64tow(KV_INT64 value, wchar_t* buffer, int radix);

int KVSYS_GetACP();
// Resolves nothing: copies path when it fits (returns its length), else returns the size needed.
int KVSYS_GetFullPathName(const char* path, int bufferLength, char* buffer);
// There is no module file name on this platform: always 0xFFFFFFFF, nothing written.
KV_DWORD KVSYS_GetModuleFileName(void* module, char* buffer, KV_DWORD size);
// Both texts converted with the default character map, then fopen.
FILE* KVSYS_wfopen(const wchar_t* path, const wchar_t* mode);

// ASCII letters only; null gives null.
char* KVSYS_strlwr(char* str);
char* KVSYS_strupr(char* str);
wchar_t* KVSYS_wcslwr(wchar_t* str);
wchar_t* KVSYS_wcsupr(wchar_t* str);
// Folded difference at the first unequal position. Beware: stricmp takes the bytes unsigned,
// strnicmp signed, so the two order bytes 0x80-0xFF differently.
int KVSYS_stricmp(const char* a, const char* b);
int KVSYS_wcsicmp(const wchar_t* a, const wchar_t* b);
int KVSYS_strnicmp(const char* a, const char* b, size_t count);
int KVSYS_wcsnicmp(const wchar_t* a, const wchar_t* b, size_t count);
// Copies up to count characters, the NUL included; unlike wcsncpy it does NOT zero-fill the
// rest of dst.
wchar_t* KVSYS_wcsncpy(wchar_t* dst, const wchar_t* src, size_t count);

// wcstombs / mbstowcs in the current locale; only src, dst and dstSize are used (src must be
// terminated). Null dst: the size needed. A failure gives 0.
int KVSYS_WideCharToMultiByte(int codePage, KV_DWORD flags, const wchar_t* src, int srcLength, char* dst,
                              int dstSize, const char* defaultChar, int* usedDefaultChar);
int KVSYS_MultiByteToWideChar(int codePage, KV_DWORD flags, const char* src, int srcLength, wchar_t* dst,
                              int dstSize);

float KVSYS_tan(float x);
float KVSYS_logb(float base, float x);

// Locale-free decimal reading: optional sign, digits, optional "." and digits (no exponent).
// length < 0: up to the NUL. *end (when not null) receives the index of the first character
// not consumed; for length 0 it is not written.
float KVSYS_wcstof(const wchar_t* text, int length, int* end);
// The bytes in the local encoding, read as KVSYS_wcstof reads them; *end counts characters.
float KVSYS_strtof(const char* text, int length, int* end);

// Memory primitives; all return dst except KVSYS_memcmp32.
// Word copy when both addresses are 4-aligned; the regions must not overlap.
void* KVSYS_memcpy32(void* dst, const void* src, size_t n);
void* KVSYS_memmove32(void* dst, const void* src, size_t n);
// The head (one to four bytes up to the next multiple of 4) and the tail get the pattern's low
// byte, the whole words between it the whole pattern: callers pass four equal bytes.
void* KVSYS_memset32(void* dst, KV_DWORD pattern, size_t n);
void* KVSYS_memset8(void* dst, int value, size_t n);
// Difference of the first unequal bytes taken as SIGNED 8-bit values (0x80 orders before 0x01).
int KVSYS_memcmp32(const void* a, const void* b, size_t n);

} // extern "C"
