#pragma once
// Character maps: conversion between wide strings and byte strings in a legacy encoding.
// Code page 0 is the default map, the platform's multibyte conversion in the current
// character-type locale (wcstombs / mbstowcs); the fourteen Windows code pages with compiled-in
// tables (kv_codepage.h) have a map each.
#include "kv_basic.h"

class CKV_ByteString;
class CKV_WideString;

struct CKV_CharMap
{
    // 0, 874, 932, 936, 949, 950 and 1250-1258; null for any other code page.
    static CKV_CharMap* GetDefaultMapper(KV_INT32 codepage = 0);

    CKV_WideString (*m_GetWideString)(CKV_CharMap* pMap, const CKV_ByteString& bstr);
    CKV_ByteString (*m_GetByteString)(CKV_CharMap* pMap, const CKV_WideString& wstr);
    KV_WORD (*m_GetCodePage)();
};

extern CKV_CharMap g_DefaultMapper;
extern CKV_CharMap g_DefaultCP874Mapper;
extern CKV_CharMap g_DefaultCP932Mapper;
extern CKV_CharMap g_DefaultCP936Mapper;
extern CKV_CharMap g_DefaultCP949Mapper;
extern CKV_CharMap g_DefaultCP950Mapper;
extern CKV_CharMap g_DefaultCP1250Mapper;
extern CKV_CharMap g_DefaultCP1251Mapper;
extern CKV_CharMap g_DefaultCP1252Mapper;
extern CKV_CharMap g_DefaultCP1253Mapper;
extern CKV_CharMap g_DefaultCP1254Mapper;
extern CKV_CharMap g_DefaultCP1255Mapper;
extern CKV_CharMap g_DefaultCP1256Mapper;
extern CKV_CharMap g_DefaultCP1257Mapper;
extern CKV_CharMap g_DefaultCP1258Mapper;

// Empty results when the locale cannot represent the text.
CKV_WideString _DefMap_GetWideString(CKV_CharMap* pMap, const CKV_ByteString& bstr);
CKV_ByteString _DefMap_GetByteString(CKV_CharMap* pMap, const CKV_WideString& wstr);

// Through the map's code page tables; what has no mapping becomes the code page's default
// character ("?").
CKV_WideString _CRTMap_GetWideString(CKV_CharMap* pMap, const CKV_ByteString& bstr);
CKV_ByteString _CRTMap_GetByteString(CKV_CharMap* pMap, const CKV_WideString& wstr);

KV_WORD _CRTMap_GetCP874CodePage();
KV_WORD _CRTMap_GetCP932CodePage();
KV_WORD _CRTMap_GetCP936CodePage();
KV_WORD _CRTMap_GetCP949CodePage();
KV_WORD _CRTMap_GetCP950CodePage();
KV_WORD _CRTMap_GetCP1250CodePage();
KV_WORD _CRTMap_GetCP1251CodePage();
KV_WORD _CRTMap_GetCP1252CodePage();
KV_WORD _CRTMap_GetCP1253CodePage();
KV_WORD _CRTMap_GetCP1254CodePage();
KV_WORD _CRTMap_GetCP1255CodePage();
KV_WORD _CRTMap_GetCP1256CodePage();
KV_WORD _CRTMap_GetCP1257CodePage();
KV_WORD _CRTMap_GetCP1258CodePage();
