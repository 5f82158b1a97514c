/*
 * Reads numbers from text as float, as 32.32 fixed point or as an integer. KV_atonum chooses the
 * form: a "." sends the text to KV_atof, otherwise it gathers the digits itself. The two tables
 * weight the fraction digits in KV_atof and KV_atofix32. Apart from these constants the functions
 * share no state, so calls may come in any order.
 */
#include "kv_basic_number.h"

#include <cstring>

const float fraction_scales[11] = {0.1f,  0.01f, 0.001f, 0.0001f, 0.00001f, 0.000001f,
                                   1e-7f, 1e-8f, 1e-9f,  1e-10f,  1e-11f};

// Nine digits of 9 add up to 9 * 477218588 = 4294967292, which is below 2^32, so the fraction
// cannot overflow into the integer part.
const KV_UINT32 decimal_digits[9] = {429496730, 42949673, 4294967, 429497, 42950, 4295, 429, 43, 4};

namespace {

bool IsDigit(KV_BYTE c)
{
    return c >= '0' && c <= '9';
}

} // namespace

float KV_atof(const CKV_ByteStringC& str)
{
    KV_STRSIZE len = str.GetLength();
    if (len == 0)
        return 0.0f;
    KV_STRSIZE i = 0;
    // The first character alone decides the sign: "+-5" reads as 5 and "-+5" as -5.
    bool negative = str[0] == '-';
    if (str[0] == '+' || str[0] == '-')
        ++i;
    while (i < len && (str[i] == '+' || str[i] == '-'))
        ++i;
    float value = 0.0f;
    // Unchecked on purpose: any character counts at its code - 48.
    for (; i < len && str[i] != '.'; ++i)
        value = value * 10.0f + float(int(str[i]) - '0');
    if (i < len) {
        ++i;
        for (int k = 0; k < 11 && i < len; ++k, ++i)
            value += float(int(str[i]) - '0') * fraction_scales[k];
    }
    return negative ? -value : value;
}

// Unlike KV_atof, this skips a single sign and sets no limit on the number of fraction digits.
float KV_wtof(const wchar_t* str, KV_STRSIZE len)
{
    if (!str || len <= 0)
        return 0.0f;
    KV_STRSIZE i = 0;
    bool negative = false;
    if (str[0] == '+' || str[0] == '-') {
        negative = str[0] == '-';
        i = 1;
    }
    KV_DWORD integer = 0;
    for (; i < len && str[i] != '.'; ++i)
        integer = integer * 10 + KV_DWORD(str[i] - '0');
    // The fraction is summed on its own and the integer part added last: adding each digit
    // to the integer part would round at every step and give other single-precision values.
    float fraction = 0.0f;
    if (i < len && str[i] == '.') {
        ++i;
        float scale = 0.1f;
        for (; i < len; ++i) {
            fraction += float(int(str[i] - '0')) * scale;
            scale *= 0.1f;
        }
    }
    float value = fraction + float(int(integer));
    return negative ? -value : value;
}

void KV_atofix32(const CKV_ByteStringC& str, int& integer, unsigned int& fraction)
{
    integer = 0;
    fraction = 0;
    KV_STRSIZE len = str.GetLength();
    if (len == 0)
        return;
    KV_STRSIZE i = 0;
    bool negative = str[0] == '-';
    if (str[0] == '+' || str[0] == '-')
        ++i;
    KV_UINT32 value = 0;
    bool saturated = false;
    for (; i < len && IsDigit(str[i]); ++i) {
        value = value * 10 + KV_UINT32(str[i] - '0');
        if (value & 0x80000000u) {
            // The stored files' saturation value: 0xFFFFFF, not the largest 32-bit value.
            value = 0xFFFFFF;
            saturated = true;
            break;
        }
    }
    integer = negative ? -int(value) : int(value);
    if (saturated || i >= len || str[i] != '.')
        return;
    ++i;
    for (int k = 0; k < 9 && i < len && IsDigit(str[i]); ++k, ++i)
        fraction += KV_UINT32(str[i] - '0') * decimal_digits[k];
    // The fraction must count upwards, so a negative value moves down by one: "-1.5" becomes -2
    // with the fraction 2^32 - 2147483650 = 2147483646. "-1.0" has no fraction and stays -1.
    if (negative && fraction) {
        integer -= 1;
        fraction = 0u - fraction;
    }
}

void KV_atonum(const CKV_ByteStringC& str, int& isInteger, void* value, int valueSize)
{
    KV_STRSIZE len = str.GetLength();
    if (len && memchr(str.GetPtr(), '.', size_t(len))) {
        isInteger = 0;
        float f = KV_atof(str);
        memcpy(value, &f, sizeof f);
        return;
    }
    isInteger = 1;
    KV_STRSIZE i = 0;
    bool negative = len && str[0] == '-';
    if (len && (str[0] == '+' || str[0] == '-'))
        ++i;
    KV_UINT64 number = 0;
    for (; i < len && IsDigit(str[i]); ++i)
        number = number * 10 + KV_UINT64(str[i] - '0');
    // Unsigned negation gives the two's complement pattern, which stays right when cut to 32 bits:
    // "-7" is stored as 0xFFFFFFF9 in 4 bytes.
    if (negative)
        number = 0 - number;
    if (valueSize == 8) {
        memcpy(value, &number, 8);
    } else {
        KV_UINT32 low = KV_UINT32(number);
        memcpy(value, &low, 4);
    }
}

extern "C" KV_UINT64 KV_ato64i(const char* str)
{
    if (!str)
        return 0;
    // Sixteen digits of four bits fill the result; a further shift would push the first digit out.
    // "1G2" gives 0x102, as the G keeps its place.
    size_t n = KV_MIN(strlen(str), size_t(16));
    KV_UINT64 result = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = str[i];
        result <<= 4;
        if (c >= '0' && c <= '9')
            result += KV_UINT64(c - '0');
        else if (c >= 'a' && c <= 'f')
            result += KV_UINT64(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            result += KV_UINT64(c - 'A' + 10);
    }
    return result;
}
