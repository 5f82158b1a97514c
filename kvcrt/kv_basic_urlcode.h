#pragma once
// Percent-encoding and decoding, through the local encoding (KV_UrlEncode / KV_UrlDecode,
// which depend on the process's current locale) or through UTF-8 (KV_EncodeURI /
// KV_DecodeURI). Decoding is lenient: a "%" not followed by two hexadecimal digits, or in one
// of the last two places, is kept as it stands, and "+" stays "+" (it is not a space here).
#include "kv_basic.h"
#include "kv_basic_bstring.h"
#include "kv_basic_wstring.h"

// 1 for the codes 0-127 that are percent-encoded, 0 for those copied.
extern const KV_BYTE url_encodeTable[128];

CKV_ByteString KV_UrlEncode(const CKV_WideString& text);
// A decoded "%00" ends the text.
CKV_WideString KV_UrlDecode(const CKV_ByteString& bytes);
CKV_ByteString KV_EncodeURI(const CKV_WideString& text);
// Keeps decoded NUL bytes as characters.
CKV_WideString KV_DecodeURI(const CKV_ByteString& bytes);
