#pragma once
// Character maps: conversion between wide strings and byte strings in a legacy encoding.
// Code page 0 is the default map, the platform's multibyte conversion in the current
// character-type locale (wcstombs / mbstowcs).
#include "kv_basic.h"

class CKV_ByteString;
class CKV_WideString;

struct CKV_CharMap
{
    static CKV_CharMap* GetDefaultMapper(KV_INT32 codepage = 0);

    CKV_WideString (*m_GetWideString)(CKV_CharMap* pMap, const CKV_ByteString& bstr);
    CKV_ByteString (*m_GetByteString)(CKV_CharMap* pMap, const CKV_WideString& wstr);
    KV_WORD (*m_GetCodePage)();
};

extern CKV_CharMap g_DefaultMapper;

// Empty results when the locale cannot represent the text.
CKV_WideString _DefMap_GetWideString(CKV_CharMap* pMap, const CKV_ByteString& bstr);
CKV_ByteString _DefMap_GetByteString(CKV_CharMap* pMap, const CKV_WideString& wstr);
