#pragma once
// Number readers that never consult the process's locale. They are deliberately loose:
// KV_atof takes every character before "." as a digit at its code - 48 (so "1e5" reads as
// 635), and none of them reports an error. Callers and stored files rely on these readings.
#include "kv_basic.h"
#include "kv_basic_bstring.h"

// 10^-k at index k - 1, k = 1..11.
extern const float fraction_scales[11];
// 2^32 / 10^k rounded, at index k - 1, k = 1..9: the weights of fraction digits in 2^-32 units.
extern const KV_UINT32 decimal_digits[9];

// Sign (further "+" and "-" after the first are skipped too), then every character before "."
// as a digit, then at most 11 fraction characters, all unchecked.
float KV_atof(const CKV_ByteStringC& str);
// The number as integer + fraction / 2^32 with the fraction in [0, 1). An integer part that
// reaches 2^31 gives 16777215 (0xFFFFFF, not INT_MAX) and no fraction.
void KV_atofix32(const CKV_ByteStringC& str, int& integer, unsigned int& fraction);
// The wide strings' GetFloat: a sign, every character before "." as a digit at its code - 48
// (32-bit integer arithmetic), then the fraction summed on its own and added last. len <= 0 or
// a null pointer gives 0.
float KV_wtof(const wchar_t* str, KV_STRSIZE len);
// A "." anywhere: isInteger = 0 and the float KV_atof(str) at value (4 bytes, whatever
// valueSize says). Otherwise isInteger = 1 and the integer at value in 8 bytes when valueSize
// is 8, else in 4.
void KV_atonum(const CKV_ByteStringC& str, int& isInteger, void* value, int valueSize);

extern "C" {
// Hexadecimal, at most the first 16 characters; a character that is not a hexadecimal digit
// still takes its four bits and adds nothing ("0x10" is 16). Null gives 0.
KV_UINT64 KV_ato64i(const char* str);
}
