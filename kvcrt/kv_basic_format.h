#pragma once
// Shared by the byte and wide formatters: the length estimate over a printf-style format,
// and a per-thread "C" numeric locale.
#include "kv_basic.h"
#include "kv_basic_strbase.h"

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
    k64Bit,      // "j", "z", "t"
    kLongLong,   // "ll", "q": long long, and long double for floating-point conversions
    kLongDouble, // "L": long double, and long long for integer conversions
};

// What the estimate has read of one conversion (from the % on) so far.
struct Conversion
{
    unsigned width = 0;
    unsigned precision = 0;
    Size size = kDefault;
    bool narrowText = false; // "h": "s"/"S" are byte strings
    bool wideText = false;   // "l": "s"/"S" are wide strings
};

// Literal text (and "%%") is over-counted by the rest of the format.
template <typename CharT> long long LiteralLength(const CharT* p)
{
    return (long long)kvstring::TerminatedLength(p);
}

template <typename CharT> bool IsPlainFlag(CharT ch)
{
    switch (ch) {
    case '-':
    case '+':
    case ' ':
    case '0':
    case '\'':
    case 'I':
        return true;
    default:
        return false;
    }
}

// Flags, then the width. "#" adds 2 for its prefix; "-", "+", " ", "0", "'" (grouping) and
// "I" (locale digits) are skipped; the width is "*" (the next argument) or digits. The order
// is the platform printf's, which formats afterwards; so "I64" is the flag "I" and the width
// 64 (an int, the same argument slot as a 64-bit value). Returns what the flags add.
template <typename CharT> int ReadFlagsAndWidth(const CharT*& p, va_list* args, Conversion& c)
{
    int extra = 0;
    for (; IsPlainFlag(*p) || *p == '#'; ++p) {
        if (*p == '#')
            extra += 2;
    }
    if (*p == '*') {
        c.width = unsigned(va_arg(*args, int));
        ++p;
    } else {
        c.width = unsigned(ReadDecimal(p));
    }
    return extra;
}

// Precision after "."; "*" takes it from the next argument. False when it is unusable.
template <typename CharT> bool ReadPrecision(const CharT*& p, va_list* args, Conversion& c)
{
    if (*p != '.')
        return true;
    ++p;
    if (*p == '*') {
        c.precision = unsigned(va_arg(*args, int));
        ++p;
    } else {
        c.precision = unsigned(ReadDecimal(p));
    }
    return c.precision <= kMaxWidth;
}

// The size prefix: "hh", "h", "l", "ll", "q", "z", "Z", "j", "t", "L". The grammar is
// the platform printf's, which formats afterwards: "F" is its upper-case "f" conversion and
// "N" no prefix at all, so reading either as a prefix would walk the arguments out of step.
template <typename CharT> void ReadSize(const CharT*& p, Conversion& c)
{
    switch (*p) {
    case 'h':
        c.size = kShort;
        c.narrowText = true;
        ++p;
        // "hh" is a char passed as int, like "h".
        if (*p == 'h')
            ++p;
        break;
    case 'l':
        c.size = kLong;
        c.wideText = true;
        ++p;
        // "ll" carries a 64-bit argument; it must be consumed as one.
        if (*p == 'l') {
            c.size = kLongLong;
            ++p;
        }
        break;
    case 'q':
        c.size = kLongLong;
        ++p;
        break;
    case 'z':
    case 'Z':
    case 'j':
    case 't':
        c.size = k64Bit;
        ++p;
        break;
    case 'L':
        c.size = kLongDouble;
        ++p;
        break;
    default:
        break;
    }
}

// "c" and "s" items: their length, bounded by precision and raised to the width; -1 when
// conv is neither. "s" and "hs"/"hS" are byte strings, "S" and "ls"/"lS" wide ones (a wide
// formatter reads "s" as bytes too).
template <typename CharT> int TextItemLength(CharT conv, const Conversion& c, va_list* args)
{
    int itemLen;
    if (conv == 'c' || conv == 'C') {
        (void)va_arg(*args, int);
        itemLen = 2;
    } else if (conv == 's' || conv == 'S') {
        bool wide = c.wideText || (conv == 'S' && !c.narrowText);
        if (wide) {
            const wchar_t* arg = va_arg(*args, const wchar_t*);
            itemLen = arg ? KV_MAX(1, int(KV_MIN(wcslen(arg), size_t(0x7FFFFFFF)))) : 6;
        } else {
            const char* arg = va_arg(*args, const char*);
            itemLen = arg ? KV_MAX(1, int(KV_MIN(strlen(arg), size_t(0x7FFFFFFF)))) : 6;
        }
    } else {
        return -1;
    }
    if (c.precision != 0 && int(c.precision) < itemLen)
        itemLen = int(c.precision);
    return KV_MAX(itemLen, int(c.width));
}

inline int WidthPrecision(const Conversion& c)
{
    return int(c.width + c.precision);
}

// "f": measured when width + precision is small, else bounded.
inline int FixedItemLength(const Conversion& c, long double value)
{
    const int widthPrecision = WidthPrecision(c);
    if (widthPrecision > 100)
        return widthPrecision + 128;
    // Measured rather than printed into a fixed scratch buffer: a large value has more
    // digits than any fixed buffer holds.
    int measured = snprintf(nullptr, 0, "%*.*Lf", int(c.width), int(c.precision) + 6, value);
    return measured > 0 ? measured : 0;
}

// The platform printf reads a long double for "L", "ll" and "q" floating-point conversions.
inline bool IsLongDouble(const Conversion& c)
{
    return c.size == kLongDouble || c.size == kLongLong;
}

// Integer conversions; "L" on one means long long to the platform printf.
template <typename CharT> int IntegerItemLength(CharT conv, const Conversion& c, va_list* args)
{
    if (c.size == k64Bit || c.size == kLongLong || c.size == kLongDouble)
        (void)va_arg(*args, long long);
    else if (c.size == kLong)
        (void)va_arg(*args, long);
    else
        (void)va_arg(*args, int);
    // Binary digits ("b", "B") of a 64-bit value need up to 64 places.
    return KV_MAX(conv == 'b' || conv == 'B' ? 64 : 32, WidthPrecision(c));
}

// "a", "e" and "g" in either case.
inline int ExponentItemLength(const Conversion& c, va_list* args)
{
    if (IsLongDouble(c))
        (void)va_arg(*args, long double);
    else
        (void)va_arg(*args, double);
    return KV_MAX(128, WidthPrecision(c));
}

// Numbers, pointers and "n": a bound of the item's length, consuming its argument. Anything
// else adds nothing and consumes nothing.
template <typename CharT> int NumberItemLength(CharT conv, const Conversion& c, va_list* args)
{
    switch (conv) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o':
    case 'b':
    case 'B':
        return IntegerItemLength(conv, c, args);
    case 'a':
    case 'A':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
        return ExponentItemLength(c, args);
    case 'f':
    case 'F':
        return FixedItemLength(c, IsLongDouble(c) ? va_arg(*args, long double) : va_arg(*args, double));
    case 'p':
        (void)va_arg(*args, void*);
        return KV_MAX(32, WidthPrecision(c));
    case 'n':
        (void)va_arg(*args, int*);
        return 0;
    default:
        return 0;
    }
}

// An upper bound of the formatted length of fmt, walking *ap over exactly the arguments the
// platform printf takes for it. On an unusable width or precision the walk stops there and
// fmt is replaced by "Bad width" / "Bad precision" (lengths 10 / 14).
template <typename CharT> int EstimateAndWalk(const CharT*& fmt, va_list* ap)
{
    long long estimate = 0;
    for (const CharT* p = fmt; *p; ++p) {
        if (*p != '%' || *++p == '%') {
            estimate += LiteralLength(p);
            continue;
        }
        Conversion c;
        estimate += ReadFlagsAndWidth(p, ap, c);
        if (c.width > kMaxWidth) {
            fmt = Literals<CharT>::BadWidth();
            return 10;
        }
        if (!ReadPrecision(p, ap, c)) {
            fmt = Literals<CharT>::BadPrecision();
            return 14;
        }
        ReadSize(p, c);
        if (*p == 0)
            break;
        int itemLen = TextItemLength(*p, c, ap);
        estimate += itemLen >= 0 ? itemLen : NumberItemLength(*p, c, ap);
        if (estimate > 0x7FFFFFFF - 64)
            estimate = 0x7FFFFFFF - 64;
    }
    return int(estimate);
}

// The same on a copy of args (args itself is not walked).
template <typename CharT> int EstimateLength(const CharT*& fmt, va_list args)
{
    va_list ap;
    va_copy(ap, args);
    int estimate = EstimateAndWalk(fmt, &ap);
    va_end(ap);
    return estimate;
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
