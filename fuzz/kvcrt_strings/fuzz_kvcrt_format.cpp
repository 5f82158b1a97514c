// The formatters' length estimate over arbitrary format strings:
// - it walks exactly the arguments the C library's printf takes for the format (compared,
//   class by class, with what glibc's parse_printf_format says), for byte and wide formats,
//   unless it stops at an unusable width or precision;
// - Format of byte and wide strings with those arguments does not crash and gives a
//   terminated string.
// Every argument is a pointer to a small text (read as bytes it is "a", as wide characters
// "ab") or a double, so that whatever the format asks for can be read safely.
#include "kv_basic_bstring.h"
#include "kv_basic_format.h"
#include "kv_basic_wstring.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <printf.h>
#include <string>

namespace {

void Check(bool ok)
{
    if (!ok)
        abort();
}

// Room for what "%n" and its sized forms store, and readable as either kind of text.
wchar_t g_texts[48][4];

void ResetTexts()
{
    for (auto& text : g_texts) {
        text[0] = L'a';
        text[1] = L'b';
        text[2] = 0;
        text[3] = 0;
    }
}

// Walks a copy of ap as glibc's printf would for format.
bool ReferenceWalk(const char* format, va_list* ap)
{
    int types[64];
    size_t count = parse_printf_format(format, 64, types);
    if (count > 64)
        return false;
    for (size_t i = 0; i < count; ++i) {
        if ((types[i] & ~PA_FLAG_MASK) == PA_DOUBLE) {
            if (types[i] & PA_FLAG_LONG_DOUBLE)
                (void)va_arg(*ap, long double);
            else
                (void)va_arg(*ap, double);
        } else {
            (void)va_arg(*ap, void*);
        }
    }
    return true;
}

#if defined(__x86_64__)
// The same arguments consumed: on this ABI the list's whole state says where it stands.
bool SamePlace(va_list* a, va_list* b)
{
    return memcmp(*a, *b, sizeof(va_list)) == 0;
}
#endif

void CheckWalks(const char* format, const wchar_t* wideFormat, ...)
{
    va_list start;
    va_start(start, wideFormat);
    va_list reference, narrow, wide;
    va_copy(reference, start);
    va_copy(narrow, start);
    va_copy(wide, start);
    const char* narrowFormat = format;
    const wchar_t* wideFormatPtr = wideFormat;
    kvformat::EstimateAndWalk(narrowFormat, &narrow);
    kvformat::EstimateAndWalk(wideFormatPtr, &wide);
    // Both kinds read the same grammar and stop at the same unusable width or precision.
    Check((narrowFormat == format) == (wideFormatPtr == wideFormat));
#if defined(__x86_64__)
    if (narrowFormat == format && ReferenceWalk(format, &reference)) {
        Check(SamePlace(&narrow, &reference));
        Check(SamePlace(&wide, &reference));
    }
#endif
    va_end(wide);
    va_end(narrow);
    va_end(reference);

    va_list args;
    va_copy(args, start);
    ResetTexts();
    CKV_ByteString bytes;
    bytes.FormatV(format, args);
    va_end(args);
    Check(bytes.GetCStr()[bytes.GetLength()] == 0);
    va_copy(args, start);
    ResetTexts();
    CKV_WideString chars;
    chars.FormatV(wideFormat, args);
    va_end(args);
    Check(chars.GetCStr()[chars.GetLength()] == 0);
    va_end(start);
}

} // namespace

// The sanitizer's own printf checks stop on formats the C library accepts (flags after
// flags, unknown conversions); the formats here are the very thing under test.
extern "C" const char* __asan_default_options()
{
    return "check_printf=0";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 256)
        return 0;
    // Arguments enough for every conversion, width and precision the format may ask for:
    // 16 of them at the most. Positional arguments ("%1$d") are not read by the estimate.
    std::string format(reinterpret_cast<const char*>(data), size);
    size_t nul = format.find('\0');
    if (nul != std::string::npos)
        format.resize(nul);
    size_t asks = 0;
    for (char ch : format)
        asks += ch == '%' || ch == '*';
    if (asks > 16 || format.find('$') != std::string::npos)
        return 0;
    std::wstring wideFormat(format.begin(), format.end());
    for (wchar_t& ch : wideFormat)
        ch = wchar_t(KV_BYTE(ch));

#define T(i) static_cast<void*>(g_texts[i])
    CheckWalks(format.c_str(), wideFormat.c_str(), T(0), T(1), T(2), T(3), T(4), T(5), T(6), T(7), T(8), T(9),
               T(10), T(11), T(12), T(13), T(14), T(15), T(16), T(17), T(18), T(19), T(20), T(21), T(22),
               T(23), T(24), T(25), T(26), T(27), T(28), T(29), T(30), T(31), T(32), T(33), T(34), T(35),
               T(36), T(37), T(38), T(39), T(40), T(41), T(42), T(43), T(44), T(45), T(46), T(47), 0.5, 1.5,
               2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5, 10.5, 11.5, 12.5, 13.5, 14.5, 15.5);
#undef T
    return 0;
}
