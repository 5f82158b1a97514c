#pragma once
// Basic types and macros of the base library; every kvcrt unit includes this first.
#include <cstddef>
#include <cstdint>
#include <cwchar>

typedef int8_t KV_INT8;
typedef uint8_t KV_UINT8;
typedef int16_t KV_INT16;
typedef uint16_t KV_UINT16;
typedef int32_t KV_INT32;
typedef uint32_t KV_UINT32;
typedef int64_t KV_INT64;
typedef uint64_t KV_UINT64;

typedef uint8_t KV_BYTE;
typedef uint16_t KV_WORD;
typedef uint32_t KV_DWORD;

// Lengths and indexes of strings and buffers are signed 32-bit; -1 means "not found".
typedef int32_t KV_STRSIZE;
// File offsets and sizes are signed 64-bit.
typedef int64_t KV_FILESIZE;

typedef const char* KV_LPCSTR;
typedef const wchar_t* KV_LPCWSTR;

static_assert(sizeof(wchar_t) == 4, "wide strings hold one 32-bit code point per element");

#define KV_MIN(a, b) (((a) < (b)) ? (a) : (b))
#define KV_MAX(a, b) (((a) > (b)) ? (a) : (b))
#define KV_COUNTOF(arr) (sizeof(arr) / sizeof((arr)[0]))

// Largest size the memory layer hands out in one block (signed 32-bit limit).
#define KV_MAX_ALLOC_SIZE 0x7FFFFFFF

// Source position for the debug allocation entries.
#define KV_FILE_LINE __FILE__, __LINE__

struct IKV_Allocator;
class CKV_ByteString;
class CKV_ByteStringC;
class CKV_WideString;
class CKV_WideStringC;
class CKV_BinaryBuf;
class CKV_ByteTextBuf;
class CKV_WideTextBuf;
struct CKV_CharMap;
