#include "kvcrt_sys.h"

#include "kv_basic_bstring.h"
#include "kv_basic_wstring.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

// Optional "-", then digits; unsigned arithmetic so that overflow wraps instead of being
// undefined (callers rely on the wrap).
template <typename Char, typename Unsigned> Unsigned ReadDecimal(const Char* str)
{
    if (!str)
        return 0;
    bool negative = *str == '-';
    if (negative)
        ++str;
    Unsigned value = 0;
    for (; *str >= '0' && *str <= '9'; ++str)
        value = value * 10 + Unsigned(*str - '0');
    return negative ? Unsigned(0) - value : value;
}

template <typename Char> Char* WriteDecimal(KV_INT64 value, Char* buffer)
{
    Char digits[20];
    int count = 0;
    // The magnitude in unsigned arithmetic: -INT64_MIN does not fit the signed type.
    KV_UINT64 magnitude = value < 0 ? 0 - KV_UINT64(value) : KV_UINT64(value);
    do {
        digits[count++] = Char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    Char* out = buffer;
    if (value < 0)
        *out++ = '-';
    while (count)
        *out++ = digits[--count];
    *out = 0;
    return buffer;
}

template <typename Char> Char FoldLower(Char c)
{
    return c >= 'A' && c <= 'Z' ? Char(c + ('a' - 'A')) : c;
}

template <typename Char> Char* MapCase(Char* str, Char from, Char to)
{
    if (!str)
        return nullptr;
    for (Char* p = str; *p; ++p) {
        if (*p >= from && *p <= Char(from + 25))
            *p = Char(*p - from + to);
    }
    return str;
}

// Compares the characters as Value (unsigned or signed bytes, or 32-bit characters) after
// folding A-Z; stops at the first difference, at a NUL in both, or after count positions.
template <typename Value, typename Char> int CompareFolded(const Char* a, const Char* b, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        Value ca = FoldLower(Value(a[i]));
        Value cb = FoldLower(Value(b[i]));
        if (ca != cb) {
            // 32-bit characters can differ by more than an int holds: keep the sign right.
            KV_INT64 diff = KV_INT64(ca) - KV_INT64(cb);
            return diff > INT_MAX ? INT_MAX : diff < -INT_MAX ? -INT_MAX : int(diff);
        }
        if (ca == 0)
            return 0;
    }
    return 0;
}

bool IsDigit(wchar_t c)
{
    return c >= '0' && c <= '9';
}

} // namespace

extern "C" {

int KVSYS_atoi(const char* str)
{
    return int(ReadDecimal<char, KV_UINT32>(str));
}

int KVSYS_wtoi(const wchar_t* str)
{
    return int(ReadDecimal<wchar_t, KV_UINT32>(str));
}

KV_INT64 KVSYS_atoi64(const char* str)
{
    return KV_INT64(ReadDecimal<char, KV_UINT64>(str));
}

KV_INT64 KVSYS_wtoi64(const wchar_t* str)
{
    return KV_INT64(ReadDecimal<wchar_t, KV_UINT64>(str));
}

char* KVSYS_itoa(int value, char* buffer, int)
{
    return WriteDecimal(value, buffer);
}

char* KVSYS_i64toa(KV_INT64 value, char* buffer, int)
{
    return WriteDecimal(value, buffer);
}

wchar_t* KVSYS_i64tow(KV_INT64 value, wchar_t* buffer, int)
{
    return WriteDecimal(value, buffer);
}

int KVSYS_GetACP()
{
    return 0;
}

int KVSYS_GetFullPathName(const char* path, int bufferLength, char* buffer)
{
    int len = int(strlen(path));
    if (!buffer || bufferLength <= len)
        return len + 1;
    memcpy(buffer, path, size_t(len) + 1);
    return len;
}

KV_DWORD KVSYS_GetModuleFileName(void*, char*, KV_DWORD)
{
    return 0xFFFFFFFF;
}

FILE* KVSYS_wfopen(const wchar_t* path, const wchar_t* mode)
{
    CKV_ByteString bytePath = CKV_ByteString::FromUnicode(path);
    CKV_ByteString byteMode = CKV_ByteString::FromUnicode(mode);
    return fopen(bytePath.GetCStr(), byteMode.GetCStr());
}

char* KVSYS_strlwr(char* str)
{
    return MapCase(str, 'A', 'a');
}

char* KVSYS_strupr(char* str)
{
    return MapCase(str, 'a', 'A');
}

wchar_t* KVSYS_wcslwr(wchar_t* str)
{
    return MapCase(str, L'A', L'a');
}

wchar_t* KVSYS_wcsupr(wchar_t* str)
{
    return MapCase(str, L'a', L'A');
}

int KVSYS_stricmp(const char* a, const char* b)
{
    return CompareFolded<KV_UINT8>(a, b, SIZE_MAX);
}

int KVSYS_wcsicmp(const wchar_t* a, const wchar_t* b)
{
    return CompareFolded<wchar_t>(a, b, SIZE_MAX);
}

int KVSYS_strnicmp(const char* a, const char* b, size_t count)
{
    return CompareFolded<KV_INT8>(a, b, count);
}

int KVSYS_wcsnicmp(const wchar_t* a, const wchar_t* b, size_t count)
{
    return CompareFolded<wchar_t>(a, b, count);
}

wchar_t* KVSYS_wcsncpy(wchar_t* dst, const wchar_t* src, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        dst[i] = src[i];
        if (src[i] == 0)
            break;
    }
    return dst;
}

int KVSYS_WideCharToMultiByte(int, KV_DWORD, const wchar_t* src, int, char* dst, int dstSize, const char*,
                              int*)
{
    if (!src)
        return 0;
    size_t n = wcstombs(dst, src, dst ? size_t(KV_MAX(dstSize, 0)) : 0);
    return n == size_t(-1) || n > size_t(INT_MAX) ? 0 : int(n);
}

int KVSYS_MultiByteToWideChar(int, KV_DWORD, const char* src, int, wchar_t* dst, int dstSize)
{
    if (!src)
        return 0;
    size_t n = mbstowcs(dst, src, dst ? size_t(KV_MAX(dstSize, 0)) : 0);
    return n == size_t(-1) || n > size_t(INT_MAX) ? 0 : int(n);
}

float KVSYS_tan(float x)
{
    return tanf(x);
}

float KVSYS_logb(float base, float x)
{
    return logf(x) / logf(base);
}

float KVSYS_wcstof(const wchar_t* text, int length, int* end)
{
    if (!text)
        return 0.0f;
    if (length < 0)
        length = int(wcslen(text));
    if (length == 0)
        return 0.0f;
    int i = 0;
    bool negative = text[0] == '-';
    if (text[0] == '+' || text[0] == '-')
        ++i;
    float value = 0.0f;
    for (; i < length && IsDigit(text[i]); ++i)
        value = value * 10.0f + float(text[i] - '0');
    if (i < length && text[i] == '.') {
        float scale = 0.1f;
        for (++i; i < length && IsDigit(text[i]); ++i) {
            value += float(text[i] - '0') * scale;
            scale *= 0.1f;
        }
    }
    if (end)
        *end = i;
    return negative ? -value : value;
}

float KVSYS_strtof(const char* text, int length, int* end)
{
    if (!text)
        return 0.0f;
    if (length < 0)
        length = int(strlen(text));
    CKV_WideString wide = CKV_WideString::FromLocal(text, length);
    // A multibyte text converts to fewer characters: read only those (not the byte length).
    int count = KV_MIN(length, wide.GetLength());
    if (count == 0 && length > 0) {
        // Bytes the locale cannot convert: nothing is consumed, but end is still written,
        // as it is for any text that is not empty.
        if (end)
            *end = 0;
        return 0.0f;
    }
    return KVSYS_wcstof(wide.GetCStr(), count, end);
}

void* KVSYS_memcpy32(void* dst, const void* src, size_t n)
{
    KV_BYTE* d = static_cast<KV_BYTE*>(dst);
    const KV_BYTE* s = static_cast<const KV_BYTE*>(src);
    if (((uintptr_t(d) | uintptr_t(s)) & 3) == 0) {
        // Whole words, then the last n mod 4 bytes: for regions that do not overlap these are
        // exactly memcpy's bytes, and the C library moves them in still wider units.
        memcpy(d, s, n);
        return dst;
    }
    for (size_t i = 0; i < n; ++i)
        d[i] = s[i];
    return dst;
}

void* KVSYS_memmove32(void* dst, const void* src, size_t n)
{
    KV_BYTE* d = static_cast<KV_BYTE*>(dst);
    const KV_BYTE* s = static_cast<const KV_BYTE*>(src);
    uintptr_t da = uintptr_t(d), sa = uintptr_t(s);
    if (da > sa && da < sa + n) {
        while (n--)
            d[n] = s[n];
    } else if (sa < da + 4) {
        for (size_t i = 0; i < n; ++i)
            d[i] = s[i];
    } else if (sa < da + n) {
        // src lies at least a word ahead inside dst's range: a forward word copy would be
        // correct, but memcpy is not allowed to overlap; memmove gives the same bytes.
        memmove(dst, src, n);
    } else {
        KVSYS_memcpy32(dst, src, n);
    }
    return dst;
}

void* KVSYS_memset32(void* dst, KV_DWORD pattern, size_t n)
{
    KV_BYTE* d = static_cast<KV_BYTE*>(dst);
    KV_BYTE low = KV_BYTE(pattern);
    if (pattern == KV_DWORD(low) * 0x01010101u) {
        // Four equal bytes (every caller): head, words and tail all get that byte, which is
        // what memset writes, only faster.
        memset(d, low, n);
        return dst;
    }
    // Even an aligned start gets four single bytes first.
    size_t head = KV_MIN(n, size_t(4 - (uintptr_t(d) & 3)));
    for (size_t i = 0; i < head; ++i)
        d[i] = low;
    d += head;
    n -= head;
    size_t words = n / 4;
    for (size_t i = 0; i < words; ++i)
        memcpy(d + 4 * i, &pattern, 4);
    d += 4 * words;
    for (size_t i = 0; i < n % 4; ++i)
        d[i] = low;
    return dst;
}

void* KVSYS_memset8(void* dst, int value, size_t n)
{
    return KVSYS_memset32(dst, KV_DWORD(KV_BYTE(value)) * 0x01010101u, n);
}

int KVSYS_memcmp32(const void* a, const void* b, size_t n)
{
    const KV_INT8* pa = static_cast<const KV_INT8*>(a);
    const KV_INT8* pb = static_cast<const KV_INT8*>(b);
    for (size_t i = 0; i < n; ++i) {
        if (pa[i] != pb[i])
            return int(pa[i]) - int(pb[i]);
    }
    return 0;
}

} // extern "C"
