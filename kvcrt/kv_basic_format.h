#pragma once
// Shared by the byte and wide formatters: the length estimate over a printf-style format,
// and a per-thread "C" numeric locale.
#include "kv_basic.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <langinfo.h>
#include <locale.h>

namespace kvformat {

// Widths and precisions above this (compared unsigned) stop the estimate.
const unsigned kMaxWidth = 0x20000;

inline size_t TextLength(const char* p)
{
    return strlen(p);
}
inline size_t TextLength(const wchar_t* p)
{
    return wcslen(p);
}

template <typename CharT> struct Literals;

template <> struct Literals<char>
{
    static const char* BadWidth() { return "Bad width"; }
    static const char* BadPrecision() { return "Bad precision"; }
};

template <> struct Literals<wchar_t>
{
    static const wchar_t* BadWidth() { return L"Bad width"; }
    static const wchar_t* BadPrecision() { return L"Bad precision"; }
};

template <typename CharT> int ReadDecimal(const CharT*& p)
{
    long value = 0;
    while (*p >= '0' && *p <= '9') {
        if (value <= 0x7FFFFFFF)
            value = value * 10 + (*p - '0');
        ++p;
    }
    return value > 0x7FFFFFFF ? 0x7FFFFFFF : int(value);
}

enum Size
{
    kDefault,
    kShort,
    kLong,
    k64Bit,
    kLongDouble
};

// An upper bound of the formatted length of fmt with args, walking args. On an unusable
// width or precision fmt is replaced by "Bad width" / "Bad precision" (lengths 10 / 14).
template <typename CharT> int EstimateLength(const CharT*& fmt, va_list args)
{
    long long estimate = 0;
    for (const CharT* p = fmt; *p; ++p) {
        // Literal text (and "%%") is over-counted by the rest of the format.
        if (*p != '%' || *++p == '%') {
            estimate += (long long)TextLength(p);
            continue;
        }
        int itemLen = 0;
        unsigned width = 0;
        bool widthTaken = false;
        for (; *p; ++p) {
            if (*p == '#')
                estimate += 2;
            else if (*p == '*') {
                width = unsigned(va_arg(args, int));
                widthTaken = true;
            } else if (*p != '-' && *p != '+' && *p != '0' && *p != ' ')
                break;
        }
        if (!widthTaken || width == 0)
            width = unsigned(ReadDecimal(p));
        if (width > kMaxWidth) {
            fmt = Literals<CharT>::BadWidth();
            return 10;
        }
        unsigned precision = 0;
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                precision = unsigned(va_arg(args, int));
                ++p;
            } else {
                precision = unsigned(ReadDecimal(p));
            }
            if (precision > kMaxWidth) {
                fmt = Literals<CharT>::BadPrecision();
                return 14;
            }
        }
        Size size = kDefault;
        bool narrowText = false, wideText = false;
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            p += 3;
            size = k64Bit;
        } else {
            switch (*p) {
            case 'h':
                size = kShort;
                narrowText = true;
                ++p;
                break;
            case 'l':
                size = kLong;
                wideText = true;
                ++p;
                // "ll" carries a 64-bit argument; it must be consumed as one.
                if (*p == 'l') {
                    size = k64Bit;
                    ++p;
                }
                break;
            case 'z':
            case 'j':
            case 't':
                size = k64Bit;
                ++p;
                break;
            case 'L':
                size = kLongDouble;
                ++p;
                break;
            case 'F':
            case 'N':
                ++p;
                break;
            default:
                break;
            }
        }
        const CharT conv = *p;
        if (conv == 0)
            break;
        switch (conv) {
        case 'c':
        case 'C':
            itemLen = 2;
            (void)va_arg(args, int);
            break;
        case 's':
        case 'S': {
            // "s" and "hs"/"hS" are byte strings, "S" and "ls"/"lS" wide ones; a wide
            // formatter reads "s" as bytes too.
            bool wide = wideText || (conv == 'S' && !narrowText);
            if (wide) {
                const wchar_t* arg = va_arg(args, const wchar_t*);
                itemLen = arg ? KV_MAX(1, int(KV_MIN(wcslen(arg), size_t(0x7FFFFFFF)))) : 6;
            } else {
                const char* arg = va_arg(args, const char*);
                itemLen = arg ? KV_MAX(1, int(KV_MIN(strlen(arg), size_t(0x7FFFFFFF)))) : 6;
            }
            break;
        }
        default:
            break;
        }
        if (itemLen != 0) {
            if (precision != 0 && int(precision) < itemLen)
                itemLen = int(precision);
            if (itemLen < int(width))
                itemLen = int(width);
        } else {
            const int widthPrecision = int(width + precision);
            switch (conv) {
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'o':
                if (size == k64Bit)
                    (void)va_arg(args, long long);
                else if (size == kLong)
                    (void)va_arg(args, long);
                else
                    (void)va_arg(args, int);
                itemLen = KV_MAX(32, widthPrecision);
                break;
            case 'a':
            case 'A':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
                if (size == kLongDouble)
                    (void)va_arg(args, long double);
                else
                    (void)va_arg(args, double);
                itemLen = KV_MAX(128, widthPrecision);
                break;
            case 'f':
            case 'F': {
                long double value = size == kLongDouble ? va_arg(args, long double) : va_arg(args, double);
                if (widthPrecision > 100) {
                    itemLen = widthPrecision + 128;
                } else {
                    // Measured rather than printed into a fixed scratch buffer: a large value
                    // has more digits than any fixed buffer holds.
                    int measured = snprintf(nullptr, 0, "%*.*Lf", int(width), int(precision) + 6, value);
                    itemLen = measured > 0 ? measured : 0;
                }
                break;
            }
            case 'p':
                (void)va_arg(args, void*);
                itemLen = KV_MAX(32, widthPrecision);
                break;
            case 'n':
                (void)va_arg(args, int*);
                break;
            default:
                break;
            }
        }
        estimate += itemLen;
        if (estimate > 0x7FFFFFFF - 64)
            estimate = 0x7FFFFFFF - 64;
    }
    return int(estimate);
}

// Switches the calling thread, and only it, to the "C" decimal point for its lifetime;
// the rest of the thread's locale (character type for %ls) stays as it was.
class CNumericCLocale
{
public:
    CNumericCLocale()
    {
        // Most threads already have a "." decimal point and no grouping; they need no switch.
        const char* radix = nl_langinfo(RADIXCHAR);
        const char* thousands = nl_langinfo(THOUSEP);
        if (radix && strcmp(radix, ".") == 0 && thousands && !*thousands)
            return;
        locale_t current = uselocale(locale_t(0));
        locale_t copy = duplocale(current);
        if (!copy)
            return;
        m_Locale = newlocale(LC_NUMERIC_MASK, "C", copy);
        if (!m_Locale) {
            freelocale(copy);
            return;
        }
        m_Previous = uselocale(m_Locale);
    }
    ~CNumericCLocale()
    {
        if (m_Locale) {
            uselocale(m_Previous);
            freelocale(m_Locale);
        }
    }
    CNumericCLocale(const CNumericCLocale&) = delete;
    CNumericCLocale& operator=(const CNumericCLocale&) = delete;

private:
    locale_t m_Locale = locale_t(0);
    locale_t m_Previous = locale_t(0);
};

} // namespace kvformat
