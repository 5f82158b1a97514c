#include "kv_codepage.h"

#include "kv_basic_hashcode.h"
#include "kv_basic_memmgr.h"
#include "kv_codepage_tables.h"

#include <climits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#define KV_CODEPAGE_RECORD(cp) {&g_CP##cp##_MapHeader, &g_CP##cp##_CUMap, &g_CP##cp##_UCMap},
const KV_CODEPAGE g_KVCodePageMgr[14] = {KV_CODEPAGE_TABLES(KV_CODEPAGE_RECORD)};
#undef KV_CODEPAGE_RECORD

const KV_CHARSET_CODEPAGE g_KVCharset2CodePageTable[31] = {
    {0, 1252},   {1, 0},      {2, 42},     {77, 10000}, {78, 10001}, {79, 10003}, {80, 10008}, {81, 10002},
    {83, 10005}, {84, 10004}, {85, 10006}, {86, 10081}, {87, 10021}, {88, 10029}, {89, 10007}, {128, 932},
    {129, 949},  {130, 1361}, {134, 936},  {136, 950},  {161, 1253}, {162, 1254}, {163, 1258}, {177, 1255},
    {178, 1256}, {186, 1257}, {204, 1251}, {222, 874},  {238, 1250}, {254, 437},  {255, 850},
};

const KV_CHARSET_CODEPAGE g_KVCodepage2CharsetTable[31] = {
    {1, 0},      {2, 42},     {254, 437},  {255, 850},  {222, 874},  {128, 932},  {134, 936},  {129, 949},
    {136, 950},  {238, 1250}, {204, 1251}, {0, 1252},   {161, 1253}, {162, 1254}, {177, 1255}, {178, 1256},
    {186, 1257}, {163, 1258}, {130, 1361}, {77, 10000}, {78, 10001}, {81, 10002}, {79, 10003}, {84, 10004},
    {83, 10005}, {85, 10006}, {89, 10007}, {80, 10008}, {87, 10021}, {88, 10029}, {86, 10081},
};

namespace {

inline KV_DWORD ReadWord(const KV_BYTE* p)
{
    return KV_DWORD(p[0]) | (KV_DWORD(p[1]) << 8);
}

// The result of a range for the input at position pos within it.
inline KV_DWORD RangeResult(KV_DWORD type, const KV_BYTE* data, KV_DWORD pos)
{
    switch (type) {
    case KV_CPRANGE_TABLE:
        return ReadWord(data + 2 * pos);
    case KV_CPRANGE_RUN:
        return (ReadWord(data) + pos) & 0xFFFF;
    case KV_CPRANGE_BASE_BYTE:
        return (ReadWord(data) + data[2 + pos]) & 0xFFFF;
    default:
        return KV_CODEPAGE_NOMAPPING;
    }
}

// A lead byte's index 1 entry and a trail byte: the last range starting at or before the
// trail byte decides.
inline KV_DWORD DecodePair(const KV_CHARCODE2UNICODE_MAP* pMap, KV_DWORD entry, KV_BYTE trail)
{
    const KV_DWORD* ranges = pMap->pIndex2 + (entry >> 16);
    for (KV_DWORD k = entry & 0xFFFF; k > 0; k--) {
        KV_DWORD range = ranges[k - 1];
        KV_DWORD first = range & 0xFF;
        if (first <= trail)
            return RangeResult((range >> 8) & 0xFF, pMap->pData + (range >> 16), trail - first);
    }
    return KV_CODEPAGE_NOMAPPING;
}

const KV_UCRANGE* FindUnicodeRange(const KV_UNICODE2CHARCODE_MAP* pMap, KV_DWORD unicode)
{
    KV_DWORD lo = 0, hi = pMap->dwCount;
    while (lo < hi) {
        KV_DWORD mid = (lo + hi) / 2;
        if (pMap->pRanges[mid].wLast < unicode)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < pMap->dwCount && pMap->pRanges[lo].wFirst <= unicode)
        return &pMap->pRanges[lo];
    return nullptr;
}

inline KV_DWORD RangeCharcode(const KV_UNICODE2CHARCODE_MAP* pMap, const KV_UCRANGE* pRange, KV_DWORD unicode)
{
    return RangeResult(pRange->wType, pMap->pData + pRange->wOffset, unicode - pRange->wFirst);
}

// Encodes one character through a table code page; NOMAPPING when it has no code. Characters
// above U+FFFF never have one (they are not cut to 16 bits). pLast keeps the range of the
// previous character, which usually holds the next one too.
inline KV_DWORD EncodeChar(const KV_CODEPAGE* pCP, KV_DWORD unicode, const KV_UCRANGE*& pLast)
{
    const KV_CODEPAGE_HEADER* h = pCP->pHeader;
    if (unicode < h->dwMinUnicode || unicode > h->dwMaxUnicode)
        return KV_CODEPAGE_NOMAPPING;
    if (!pLast || unicode < pLast->wFirst || unicode > pLast->wLast) {
        pLast = FindUnicodeRange(pCP->pUCMap, unicode);
        if (!pLast)
            return KV_CODEPAGE_NOMAPPING;
    }
    return RangeCharcode(pCP->pUCMap, pLast, unicode);
}

// What a first byte of a double-byte code page starts.
enum ByteKind : KV_BYTE
{
    kByteSelf,   // below 0x80, in a code page where all of 0x00-0x7F are themselves
    kByteSingle, // any other complete character
    kByteLead,   // the first byte of a pair
};

// Direct lookup tables, expanded from a code page's ranges the first time it converts a buffer:
// one 16-bit result per BMP character (and per lead/trail pair of a double-byte code page), so
// that a character costs one load instead of a range search. They hold exactly what the ranges
// say, are never changed once built, live for the process (outside the memory manager, so they
// never count against a caller's allocator), and a code page whose cache cannot be allocated
// keeps converting through the ranges.
struct FastMaps
{
    KV_WORD* pEncode = nullptr; // Unicode -> code, 0xFEFF without a code
    // Double-byte code pages only: the two bytes read as a little-endian word (byte | next
    // byte << 8) -> Unicode, so that one 16-bit load indexes it.
    KV_WORD* pDecode = nullptr;
    bool bSingles = false;
    bool bASCII = false;  // 0x00-0x7F are themselves (true of every table code page)
    wchar_t singles[256]; // byte -> Unicode, the default character where there is none
    ByteKind kinds[256];  // double-byte code pages only
};

FastMaps g_FastMaps[KV_COUNTOF(g_KVCodePageMgr)];
std::once_flag g_FastMapsBuilt[KV_COUNTOF(g_KVCodePageMgr)];

void BuildFastMaps(const KV_CODEPAGE* pCP, FastMaps& maps)
{
    KV_WORD* enc = static_cast<KV_WORD*>(malloc(0x10000 * sizeof(KV_WORD)));
    if (!enc)
        return;
    const KV_UCRANGE* pLast = nullptr;
    for (KV_DWORD u = 0; u < 0x10000; u++)
        enc[u] = KV_WORD(EncodeChar(pCP, u, pLast));
    if (pCP->pHeader->dwHasLeadByte) {
        KV_WORD* dec = static_cast<KV_WORD*>(malloc(0x10000 * sizeof(KV_WORD)));
        if (!dec) {
            free(enc);
            return;
        }
        for (KV_DWORD lead = 0; lead < 0x100; lead++) {
            KV_DWORD entry = pCP->pCUMap->pIndex1[lead];
            // Rows of single bytes hold the byte's own value, whatever follows it.
            for (KV_DWORD trail = 0; trail < 0x100; trail++)
                dec[lead | trail << 8] =
                    KV_WORD((entry & 0xFFFF) ? DecodePair(pCP->pCUMap, entry, KV_BYTE(trail)) : entry >> 16);
            maps.kinds[lead] = (entry & 0xFFFF) ? kByteLead : kByteSingle;
        }
        // Bytes below 0x80 count as themselves only when all of them are, since a run of them
        // is widened at once.
        bool selves = true;
        for (KV_DWORD b = 0; b < 0x80; b++)
            selves = selves && pCP->pCUMap->pIndex1[b] == b << 16;
        for (KV_DWORD b = 0; b < 0x80 && selves; b++)
            maps.kinds[b] = kByteSelf;
        maps.pDecode = dec;
    }
    for (KV_DWORD b = 0; b < 0x100; b++) {
        KV_DWORD unicode = pCP->pCUMap->pIndex1[b] >> 16;
        maps.singles[b] = wchar_t(unicode == KV_CODEPAGE_NOMAPPING ? pCP->pHeader->dwDefUnicode : unicode);
    }
    maps.bSingles = !pCP->pHeader->dwHasLeadByte;
    maps.bASCII = true;
    for (KV_DWORD b = 0; b < 0x80; b++)
        maps.bASCII = maps.bASCII && maps.singles[b] == wchar_t(b);
    maps.pEncode = enc;
}

// Null pointers inside when the cache could not be built.
const FastMaps& GetFastMaps(const KV_CODEPAGE* pCP)
{
    size_t index = size_t(pCP - g_KVCodePageMgr);
    std::call_once(g_FastMapsBuilt[index], BuildFastMaps, pCP, std::ref(g_FastMaps[index]));
    return g_FastMaps[index];
}

// Shared shape of every converter: counts in, counts out, a result.
struct Conversion
{
    KV_INT32 consumed = 0;
    KV_INT32 produced = 0;
    KV_INT32 result = 1;
};

#if defined(__SSE2__)
// The 16 bytes of v zero-extended to 16 characters, four per register, in order.
inline void Widen16(__m128i v, __m128i wide[4])
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
    wide[0] = _mm_unpacklo_epi16(lo, zero);
    wide[1] = _mm_unpackhi_epi16(lo, zero);
    wide[2] = _mm_unpacklo_epi16(hi, zero);
    wide[3] = _mm_unpackhi_epi16(hi, zero);
}
#endif

// Decodes whole blocks of 16 bytes: all of them widened as if ASCII, then the few others looked
// up. Needs a code page whose 0x00-0x7F are themselves. Returns how many bytes it decoded.
KV_INT32 DecodeBlocks(const KV_BYTE* in, KV_INT32 n, wchar_t* out, const wchar_t* singles)
{
    KV_INT32 i = 0;
#if defined(__SSE2__)
    for (; n - i >= 16; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        __m128i wide[4];
        Widen16(v, wide);
        for (int q = 0; q < 4; q++)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i) + q, wide[q]);
        for (unsigned mask = unsigned(_mm_movemask_epi8(v)); mask != 0; mask &= mask - 1) {
            KV_INT32 k = i + __builtin_ctz(mask);
            out[k] = singles[in[k]];
        }
    }
#else
    (void)in;
    (void)n;
    (void)out;
    (void)singles;
#endif
    return i;
}

// Single-byte code pages: one byte is one character, so the bounds are known up front and the
// loop does nothing but look up (the common case, kept apart to stay fast).
Conversion DecodeSingleByte(const KV_CODEPAGE* pCP, const KV_BYTE* in, KV_INT32 inLen, wchar_t* out,
                            KV_INT32 limit, bool stop)
{
    Conversion c;
    const KV_DWORD* index1 = pCP->pCUMap->pIndex1;
    const KV_INT32 n = KV_MIN(inLen, limit);
    const FastMaps& maps = GetFastMaps(pCP);
    if (!stop && out && maps.bSingles) { // nothing can stop it: a plain table copy
        KV_INT32 k = maps.bASCII ? DecodeBlocks(in, n, out, maps.singles) : 0;
        for (; k < n; k++)
            out[k] = maps.singles[in[k]];
        c.consumed = c.produced = n;
        return c;
    }
    KV_INT32 i = 0;
    for (; i < n; i++) {
        KV_DWORD unicode = index1[in[i]] >> 16;
        if (unicode == KV_CODEPAGE_NOMAPPING) {
            if (stop) {
                c.result = 0;
                break;
            }
            unicode = pCP->pHeader->dwDefUnicode;
        }
        if (out)
            out[i] = wchar_t(unicode);
    }
    c.consumed = c.produced = i;
    return c;
}

// Widens the bytes below 0x80 at the front of [p, end) as they are, 16 at a time while the
// input and the room last, and advances both pointers. Only what it decodes is written (a
// stop right after must leave the rest of the output as it was): whole groups of four
// characters, then at most three one by one.
inline void WidenSelfBytes(const KV_BYTE*& p, const KV_BYTE* inEnd, wchar_t*& o, const wchar_t* outEnd)
{
#if defined(__SSE2__)
    while (inEnd - p >= 16 && outEnd - o >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i wide[4];
        Widen16(v, wide);
        unsigned high = unsigned(_mm_movemask_epi8(v));
        KV_INT32 self = high ? __builtin_ctz(high) : 16;
        for (KV_INT32 q = 0; q < self / 4; q++)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o) + q, wide[q]);
        for (KV_INT32 k = self & ~3; k < self; k++)
            o[k] = wchar_t(p[k]);
        p += self;
        o += self;
        if (high)
            return;
    }
#endif
    while (p < inEnd && o < outEnd && *p < 0x80)
        *o++ = wchar_t(*p++);
}

// The bulk of a double-byte decoding through the pair table: runs while a next byte exists and
// while fewer bytes were read than the output holds. No character is shorter than a byte, so
// the output cannot fill up before that, and neither bound needs a check per character.
class PairDecoder
{
public:
    PairDecoder(const FastMaps& maps, const KV_BYTE* in, KV_INT32 inLen, wchar_t* out, KV_INT32 limit,
                bool stop, KV_DWORD defUnicode)
        : m_pairs(maps.pDecode), m_kinds(maps.kinds), m_in(in), m_inEnd(in + inLen), m_out(out),
          m_outEnd(out + limit), m_p(in), m_o(out), m_stop(stop), m_defUnicode(defUnicode)
    {
    }

    Conversion Run()
    {
        Conversion c;
        const KV_INT32 inLen = KV_INT32(m_inEnd - m_in), limit = KV_INT32(m_outEnd - m_out);
        // Two pairs at a time while there is input and room for two (text of one script is
        // mostly pairs in a row), one character at a time to the end of the bulk.
        const KV_BYTE* const end2 = m_in + KV_MAX(KV_MIN(inLen - 3, limit - 1), 0);
        const KV_BYTE* const end = m_in + KV_MIN(inLen - 1, limit);
        bool more = true;
        while (more && m_p < end2)
            more = TwoPairs() || Step();
        while (more && m_p < end)
            more = Step();
        c.result = more ? 1 : 0;
        c.consumed = KV_INT32(m_p - m_in);
        c.produced = KV_INT32(m_o - m_out);
        return c;
    }

private:
    // Two mapped pairs at p, decoded; false (nothing done) for anything else.
    bool TwoPairs()
    {
        static_assert((kByteLead & kByteSelf) != kByteLead && (kByteLead & kByteSingle) != kByteLead,
                      "one AND tells two pairs");
        const KV_DWORD first = ReadWord(m_p), second = ReadWord(m_p + 2);
        if (__builtin_expect((m_kinds[first & 0xFF] & m_kinds[second & 0xFF]) != kByteLead, 0))
            return false;
        const KV_DWORD u1 = m_pairs[first], u2 = m_pairs[second];
        if (__builtin_expect(u1 == KV_CODEPAGE_NOMAPPING || u2 == KV_CODEPAGE_NOMAPPING, 0))
            return false;
        m_o[0] = wchar_t(u1);
        m_o[1] = wchar_t(u2);
        m_o += 2;
        m_p += 4;
        return true;
    }

    // One character (or a run of bytes that are themselves); false when it stops the decoding.
    bool Step()
    {
        const KV_DWORD word = ReadWord(m_p);
        const ByteKind kind = m_kinds[word & 0xFF];
        if (__builtin_expect(kind == kByteLead, 1))
            return Put(m_pairs[word], 2);
        if (kind == kByteSelf && word < 0x8000) { // a run of them; a lone one is a single
            WidenSelfBytes(m_p, m_inEnd, m_o, m_outEnd);
            return true;
        }
        return Put(m_pairs[word], 1);
    }

    // Every step is a constant behind a predicted branch: a step computed from the byte would
    // make the next read wait for this one's table lookups.
    bool Put(KV_DWORD unicode, KV_INT32 len)
    {
        if (__builtin_expect(unicode == KV_CODEPAGE_NOMAPPING, 0)) {
            if (m_stop)
                return false;
            unicode = m_defUnicode;
        }
        *m_o++ = wchar_t(unicode);
        m_p += len;
        return true;
    }

    const KV_WORD* const m_pairs;
    const ByteKind* const m_kinds;
    const KV_BYTE* const m_in;
    const KV_BYTE* const m_inEnd;
    wchar_t* const m_out;
    wchar_t* const m_outEnd;
    const KV_BYTE* m_p;
    wchar_t* m_o;
    const bool m_stop;
    const KV_DWORD m_defUnicode;
};

Conversion DecodeTable(const KV_CODEPAGE* pCP, const KV_BYTE* in, KV_INT32 inLen, wchar_t* out,
                       KV_INT32 limit, bool stop)
{
    if (!pCP->pHeader->dwHasLeadByte)
        return DecodeSingleByte(pCP, in, inLen, out, limit, stop);
    const KV_CHARCODE2UNICODE_MAP* map = pCP->pCUMap;
    const KV_DWORD* index1 = map->pIndex1;
    const FastMaps& maps = GetFastMaps(pCP);
    const KV_WORD* pairs = maps.pDecode;
    const KV_DWORD defUnicode = pCP->pHeader->dwDefUnicode;
    Conversion c;
    if (pairs && out) {
        c = PairDecoder(maps, in, inLen, out, limit, stop, defUnicode).Run();
        if (c.result == 0)
            return c;
    }
    KV_INT32 i = c.consumed;
    while (i < inLen && c.produced < limit) {
        KV_DWORD entry = index1[in[i]];
        KV_DWORD unicode;
        KV_INT32 len = 1;
        if ((entry & 0xFFFF) == 0) {
            unicode = entry >> 16;
        } else {
            if (inLen - i < 2)
                break; // a lead byte at the end waits for its trail byte
            unicode = pairs ? pairs[ReadWord(in + i)] : DecodePair(map, entry, in[i + 1]);
            len = 2;
        }
        if (unicode == KV_CODEPAGE_NOMAPPING) {
            if (stop) {
                c.result = 0;
                break;
            }
            unicode = defUnicode;
        }
        if (out)
            out[c.produced] = wchar_t(unicode);
        c.produced++;
        i += len;
    }
    c.consumed = i;
    return c;
}

inline KV_DWORD EncodeFast(const KV_CODEPAGE* pCP, const KV_WORD* direct, KV_DWORD unicode,
                           const KV_UCRANGE*& pLast)
{
    if (!direct)
        return EncodeChar(pCP, unicode, pLast);
    return unicode <= 0xFFFF ? direct[unicode] : KV_CODEPAGE_NOMAPPING;
}

// Single-byte code pages with the direct table: every character, the default one included,
// takes one byte.
Conversion EncodeSingleByte(const KV_CODEPAGE* pCP, const KV_WORD* direct, const wchar_t* in, KV_INT32 inLen,
                            KV_BYTE* out, KV_INT32 limit, bool stop)
{
    Conversion c;
    const KV_INT32 n = KV_MIN(inLen, limit);
    KV_INT32 i = 0;
    for (; i < n; i++) {
        KV_DWORD u = KV_DWORD(in[i]);
        KV_DWORD code = u <= 0xFFFF ? direct[u] : KV_CODEPAGE_NOMAPPING;
        if (code == KV_CODEPAGE_NOMAPPING) {
            if (stop) {
                c.result = 0;
                break;
            }
            code = pCP->pHeader->dwDefCharcode;
        }
        if (out)
            out[i] = KV_BYTE(code);
    }
    c.consumed = c.produced = i;
    return c;
}

Conversion EncodeTable(const KV_CODEPAGE* pCP, const wchar_t* in, KV_INT32 inLen, KV_BYTE* out,
                       KV_INT32 limit, bool stop)
{
    Conversion c;
    const KV_DWORD defCharcode = pCP->pHeader->dwDefCharcode;
    const KV_WORD* direct = GetFastMaps(pCP).pEncode;
    if (direct && pCP->pHeader->uMaxBytesPerChar == 1 && defCharcode < 256)
        return EncodeSingleByte(pCP, direct, in, inLen, out, limit, stop);
    const KV_UCRANGE* pLast = nullptr;
    KV_INT32 i = 0;
    if (direct && out) {
        // While two bytes of room are left no code needs a check of the capacity.
        for (; i < inLen && limit - c.produced >= 2; i++) {
            KV_DWORD u = KV_DWORD(in[i]);
            KV_DWORD code = u <= 0xFFFF ? direct[u] : KV_CODEPAGE_NOMAPPING;
            if (code == KV_CODEPAGE_NOMAPPING) {
                if (stop) {
                    c.result = 0;
                    c.consumed = i;
                    return c;
                }
                code = defCharcode;
            }
            if (code >= 256)
                out[c.produced++] = KV_BYTE(code >> 8);
            out[c.produced++] = KV_BYTE(code);
        }
    }
    for (; i < inLen && c.produced < limit; i++) { // a full buffer ends the work with 1
        KV_DWORD code = EncodeFast(pCP, direct, KV_DWORD(in[i]), pLast);
        if (code == KV_CODEPAGE_NOMAPPING) {
            if (stop) {
                c.result = 0;
                break;
            }
            code = defCharcode;
        }
        KV_INT32 len = code >= 256 ? 2 : 1;
        if (limit - c.produced < len)
            break; // a double-byte code is never cut in half
        if (out) {
            if (len == 2)
                out[c.produced++] = KV_BYTE(code >> 8);
            out[c.produced++] = KV_BYTE(code);
        } else {
            c.produced += len;
        }
    }
    c.consumed = i;
    return c;
}

// Continuation bytes announced by a UTF-8 lead byte 0xC0-0xFD.
inline int UTF8Pending(KV_BYTE lead)
{
    return lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : lead < 0xF8 ? 3 : lead < 0xFC ? 4 : 5;
}

// Lead bytes up to 0xFD as the string decoder takes them; a continuation byte nobody announced
// and 0xFE/0xFF stop the decoding. Only complete characters count as consumed.
Conversion DecodeUTF8(const KV_BYTE* in, KV_INT32 inLen, wchar_t* out, KV_INT32 limit)
{
    Conversion c;
    int pending = 0;
    KV_DWORD code = 0;
    // Once the buffer is full nothing more is looked at, malformed bytes included.
    for (KV_INT32 i = 0; i < inLen && c.produced < limit; i++) {
        KV_BYTE b = in[i];
        if (b < 0x80) {
            pending = 0;
            code = b;
        } else if (b < 0xC0) {
            if (pending == 0) {
                c.result = 0;
                break;
            }
            pending--;
            code |= KV_DWORD(b & 0x3F) << (6 * pending);
            if (pending > 0)
                continue;
            if (code == 0)
                code = 0xFFFD;
        } else if (b < 0xFE) {
            pending = UTF8Pending(b);
            code = KV_DWORD(b & (0x3F >> pending)) << (6 * pending);
            continue;
        } else {
            c.result = 0;
            break;
        }
        if (out)
            out[c.produced] = wchar_t(code);
        c.produced++;
        c.consumed = i + 1;
    }
    return c;
}

inline KV_INT32 UTF8Length(KV_DWORD unicode)
{
    return unicode < 0x80 ? 1 : unicode < 0x800 ? 2 : unicode < 0x10000 ? 3 : 4;
}

// Characters U+10000-U+10FFFF take four bytes; values beyond Unicode (negative or above
// U+10FFFF) have no UTF-8 form: a stop with the flag set, else U+FFFD.
Conversion EncodeUTF8(const wchar_t* in, KV_INT32 inLen, KV_BYTE* out, KV_INT32 limit, bool stop)
{
    Conversion c;
    KV_INT32 i = 0;
    for (; i < inLen && c.produced < limit; i++) {
        KV_DWORD u = KV_DWORD(in[i]);
        if (u > 0x10FFFF) {
            if (stop) {
                c.result = 0;
                break;
            }
            u = 0xFFFD;
        }
        KV_INT32 len = UTF8Length(u);
        if (limit - c.produced < len)
            break;
        if (out) {
            KV_BYTE* p = out + c.produced;
            if (len == 1) {
                p[0] = KV_BYTE(u);
            } else {
                static const KV_BYTE prefix[5] = {0, 0, 0xC0, 0xE0, 0xF0};
                for (KV_INT32 k = len - 1; k > 0; k--, u >>= 6)
                    p[k] = KV_BYTE(0x80 | (u & 0x3F));
                p[0] = KV_BYTE(prefix[len] | u);
            }
        }
        c.produced += len;
    }
    c.consumed = i;
    return c;
}

inline KV_DWORD ReadUnit(const KV_BYTE* p, bool bigEndian)
{
    return bigEndian ? (KV_DWORD(p[0]) << 8) | p[1] : KV_DWORD(p[0]) | (KV_DWORD(p[1]) << 8);
}

inline void WriteUnit(KV_BYTE* p, KV_DWORD unit, bool bigEndian)
{
    p[bigEndian ? 0 : 1] = KV_BYTE(unit >> 8);
    p[bigEndian ? 1 : 0] = KV_BYTE(unit);
}

// UTF-16 (1200 little-endian, 1201 big-endian): surrogate pairs become one character, a lone
// surrogate passes as its own value; an odd byte or a high surrogate at the end waits for more.
Conversion DecodeUTF16(const KV_BYTE* in, KV_INT32 inLen, wchar_t* out, KV_INT32 limit, bool bigEndian)
{
    Conversion c;
    KV_INT32 i = 0;
    while (inLen - i >= 2 && c.produced < limit) {
        KV_DWORD unit = ReadUnit(in + i, bigEndian);
        KV_INT32 len = 2;
        if (unit >= 0xD800 && unit < 0xDC00) {
            if (inLen - i < 4)
                break;
            KV_DWORD low = ReadUnit(in + i + 2, bigEndian);
            if (low >= 0xDC00 && low < 0xE000) {
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                len = 4;
            }
        }
        if (out)
            out[c.produced] = wchar_t(unit);
        c.produced++;
        i += len;
    }
    c.consumed = i;
    return c;
}

Conversion EncodeUTF16(const wchar_t* in, KV_INT32 inLen, KV_BYTE* out, KV_INT32 limit, bool stop,
                       bool bigEndian)
{
    Conversion c;
    KV_INT32 i = 0;
    for (; i < inLen && c.produced < limit; i++) {
        KV_DWORD u = KV_DWORD(in[i]);
        if (u > 0x10FFFF) {
            if (stop) {
                c.result = 0;
                break;
            }
            u = '?';
        }
        KV_INT32 len = u > 0xFFFF ? 4 : 2;
        if (limit - c.produced < len)
            break;
        if (out) {
            if (len == 4) {
                WriteUnit(out + c.produced, 0xD800 + ((u - 0x10000) >> 10), bigEndian);
                WriteUnit(out + c.produced + 2, 0xDC00 + ((u - 0x10000) & 0x3FF), bigEndian);
            } else {
                WriteUnit(out + c.produced, u, bigEndian);
            }
        }
        c.produced += len;
    }
    c.consumed = i;
    return c;
}

// Checks the arguments every buffer-level converter shares. Returns 1 to go on, else the
// result to return (both counts already set).
KV_INT32 CheckCounts(const void* pInput, KV_INT32* pInCount, KV_INT32* pOutCount)
{
    if (!pInCount || !pOutCount)
        return -1;
    if (*pInCount <= 0) {
        *pInCount = *pOutCount = 0;
        return 1;
    }
    if (!pInput) {
        *pInCount = *pOutCount = 0;
        return -1;
    }
    return 2;
}

inline KV_INT32 Finish(const Conversion& c, KV_INT32* pInCount, KV_INT32* pOutCount)
{
    *pInCount = c.consumed;
    *pOutCount = c.produced;
    return c.result;
}

// Without an output buffer the only bound is what the count can hold.
inline KV_INT32 OutputLimit(const void* pOutput, KV_INT32 capacity)
{
    return pOutput ? KV_MAX(capacity, 0) : INT_MAX;
}

KV_WORD LookupNameHash(KV_DWORD hash)
{
    const KV_CPHASH* lo = g_KVCPHashTable;
    const KV_CPHASH* hi = g_KVCPHashTable + KV_COUNTOF(g_KVCPHashTable);
    while (lo < hi) {
        const KV_CPHASH* mid = lo + (hi - lo) / 2;
        if (mid->dwHash < hash)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo != g_KVCPHashTable + KV_COUNTOF(g_KVCPHashTable) && lo->dwHash == hash ? lo->wCodePage
                                                                                     : KV_CODEPAGE_NOTFOUND;
}

// Binary search of a charset table sorted by the given member.
KV_WORD LookupCharsetTable(const KV_CHARSET_CODEPAGE* table, KV_DWORD key, bool byCharset)
{
    size_t lo = 0, hi = 31;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        KV_DWORD k = byCharset ? table[mid].wCharset : table[mid].wCodePage;
        if (k == key)
            return byCharset ? table[mid].wCodePage : table[mid].wCharset;
        if (k < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return KV_CODEPAGE_NOTFOUND;
}

} // namespace

const KV_CODEPAGE* KV_GetCodePage(KV_DWORD codepage)
{
    size_t lo = 0, hi = KV_COUNTOF(g_KVCodePageMgr);
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        KV_DWORD cp = g_KVCodePageMgr[mid].pHeader->wCodePage;
        if (cp == codepage)
            return &g_KVCodePageMgr[mid];
        if (cp < codepage)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

KV_WORD KV_GetCodePageFromCharset(KV_DWORD charset)
{
    return LookupCharsetTable(g_KVCharset2CodePageTable, charset, true);
}

KV_WORD KV_GetCharsetFromCodePage(KV_DWORD codepage)
{
    return LookupCharsetTable(g_KVCodepage2CharsetTable, codepage, false);
}

KV_WORD KV_GetCodePageFromStringA(const char* name, KV_INT32 length)
{
    if (!name)
        return KV_CODEPAGE_NOTFOUND;
    if (length < 0)
        length = KV_INT32(KV_MIN(strlen(name), size_t(INT_MAX)));
    if (length == 0)
        return KV_CODEPAGE_NOTFOUND;
    return LookupNameHash(KV_HashCode_String_GetA(name, length, 1));
}

KV_WORD KV_GetCodePageFormStringW(const wchar_t* name, KV_INT32 length)
{
    if (!name)
        return KV_CODEPAGE_NOTFOUND;
    if (length < 0)
        length = KV_INT32(KV_MIN(wcslen(name), size_t(INT_MAX)));
    if (length == 0)
        return KV_CODEPAGE_NOTFOUND;
    // Each character narrowed to its low byte, then hashed as the byte form is; names are
    // short, longer input cannot be a known name.
    char narrow[64];
    if (length > KV_INT32(sizeof(narrow)))
        return KV_CODEPAGE_NOTFOUND;
    for (KV_INT32 i = 0; i < length; i++)
        narrow[i] = char(KV_DWORD(name[i]) & 0xFF);
    return LookupNameHash(KV_HashCode_String_GetA(narrow, length, 1));
}

KV_INT32 KV_DecodeString(KV_DWORD codepage, const char* pBytes, KV_INT32* pByteCount, wchar_t* pChars,
                         KV_INT32* pCharCount, bool bStopOnUnmappable)
{
    KV_INT32 check = CheckCounts(pBytes, pByteCount, pCharCount);
    if (check != 2)
        return check;
    const KV_BYTE* in = reinterpret_cast<const KV_BYTE*>(pBytes);
    KV_INT32 limit = OutputLimit(pChars, *pCharCount);
    if (codepage == KV_CODEPAGE_UTF8)
        return Finish(DecodeUTF8(in, *pByteCount, pChars, limit), pByteCount, pCharCount);
    if (codepage == KV_CODEPAGE_UTF16LE || codepage == KV_CODEPAGE_UTF16BE) {
        Conversion c = DecodeUTF16(in, *pByteCount, pChars, limit, codepage == KV_CODEPAGE_UTF16BE);
        return Finish(c, pByteCount, pCharCount);
    }
    const KV_CODEPAGE* pCP = KV_GetCodePage(codepage);
    if (!pCP) {
        *pByteCount = *pCharCount = 0;
        return -1;
    }
    return Finish(DecodeTable(pCP, in, *pByteCount, pChars, limit, bStopOnUnmappable), pByteCount,
                  pCharCount);
}

KV_INT32 KV_EncodeString(KV_DWORD codepage, const wchar_t* pChars, KV_INT32* pCharCount, char* pBytes,
                         KV_INT32* pByteCount, bool bStopOnUnmappable)
{
    KV_INT32 check = CheckCounts(pChars, pCharCount, pByteCount);
    if (check != 2)
        return check;
    KV_BYTE* out = reinterpret_cast<KV_BYTE*>(pBytes);
    KV_INT32 limit = OutputLimit(pBytes, *pByteCount);
    if (codepage == KV_CODEPAGE_UTF8)
        return Finish(EncodeUTF8(pChars, *pCharCount, out, limit, bStopOnUnmappable), pCharCount, pByteCount);
    if (codepage == KV_CODEPAGE_UTF16LE || codepage == KV_CODEPAGE_UTF16BE) {
        Conversion c =
            EncodeUTF16(pChars, *pCharCount, out, limit, bStopOnUnmappable, codepage == KV_CODEPAGE_UTF16BE);
        return Finish(c, pCharCount, pByteCount);
    }
    const KV_CODEPAGE* pCP = KV_GetCodePage(codepage);
    if (!pCP) {
        *pCharCount = *pByteCount = 0;
        return -1;
    }
    return Finish(EncodeTable(pCP, pChars, *pCharCount, out, limit, bStopOnUnmappable), pCharCount,
                  pByteCount);
}

KV_INT32 KV_UTF8Encode(const wchar_t* pChars, KV_INT32* pCount, char* pBuffer, KV_INT32* pByteCount)
{
    KV_INT32 check = CheckCounts(pChars, pCount, pByteCount);
    if (check != 2)
        return check;
    Conversion c = EncodeUTF8(pChars, *pCount, reinterpret_cast<KV_BYTE*>(pBuffer),
                              OutputLimit(pBuffer, *pByteCount), false);
    return Finish(c, pCount, pByteCount);
}

bool KV_IsUTF8Data(const KV_BYTE* pBytes, KV_INT32* pLength)
{
    if (!pLength)
        return false;
    KV_INT32 length = *pLength;
    *pLength = 0;
    if (length <= 0)
        return true;
    if (!pBytes)
        return false;
    int pending = 0;
    for (KV_INT32 i = 0; i < length; i++) {
        KV_BYTE b = pBytes[i];
        if (pending > 0) {
            if ((b & 0xC0) != 0x80)
                return false;
            if (--pending == 0)
                *pLength = i + 1;
        } else if (b >= 0x80) {
            if (b < 0xC0 || b >= 0xFE)
                return false;
            pending = UTF8Pending(b);
        }
    }
    return true;
}

void KV_UTF16ToWChar(void* pBuffer, KV_INT32 count)
{
    if (!pBuffer)
        return;
    KV_BYTE* p = static_cast<KV_BYTE*>(pBuffer);
    // From the end backwards: character i overwrites units 2i and 2i+1, already read.
    for (KV_INT32 i = count - 1; i >= 0; i--) {
        KV_WORD unit;
        memcpy(&unit, p + 2 * size_t(i), sizeof(unit));
        KV_DWORD ch = unit;
        memcpy(p + 4 * size_t(i), &ch, sizeof(ch));
    }
}

void KV_UTF16ToWCharCopy(const KV_WORD* pSource, wchar_t* pTarget, KV_INT32 count)
{
    if (!pSource || !pTarget)
        return;
    for (KV_INT32 i = 0; i < count; i++)
        pTarget[i] = wchar_t(pSource[i]);
}

void KV_WCharToUTF16(void* pBuffer, KV_INT32 count)
{
    if (!pBuffer)
        return;
    KV_BYTE* p = static_cast<KV_BYTE*>(pBuffer);
    // From the start: unit i lands at or before character i, which is already read.
    for (KV_INT32 i = 0; i < count; i++) {
        KV_DWORD ch;
        memcpy(&ch, p + 4 * size_t(i), sizeof(ch));
        KV_WORD unit = KV_WORD(ch);
        memcpy(p + 2 * size_t(i), &unit, sizeof(unit));
    }
}

void KV_WCharToUTF16Copy(const wchar_t* pSource, KV_WORD* pTarget, KV_INT32 count)
{
    if (!pSource || !pTarget)
        return;
    for (KV_INT32 i = 0; i < count; i++)
        pTarget[i] = KV_WORD(KV_DWORD(pSource[i]));
}

void KV_SwapByteOrder(KV_WORD* pBuffer, KV_INT32 count)
{
    KV_SwapByteOrderCopy(pBuffer, pBuffer, count);
}

void KV_SwapByteOrderCopy(const KV_WORD* pSource, KV_WORD* pTarget, KV_INT32 count)
{
    if (!pSource || !pTarget)
        return;
    for (KV_INT32 i = 0; i < count; i++)
        pTarget[i] = KV_WORD((pSource[i] >> 8) | (pSource[i] << 8));
}

IKV_CodePage* IKV_CodePage::Create(KV_DWORD codepage)
{
    const KV_CODEPAGE* pCP = KV_GetCodePage(codepage);
    if (!pCP)
        return nullptr;
    void* p = KVMEM_DefaultAlloc(sizeof(CKV_CodePage), 0);
    return p ? new (p) CKV_CodePage(pCP) : nullptr;
}

void CKV_CodePage::Release()
{
    this->~CKV_CodePage();
    KVMEM_DefaultFree(this, 0);
}

bool CKV_CodePage::IsLeadByte(KV_BYTE byte) const
{
    return (m_pCodePage->pCUMap->pIndex1[byte] & 0xFFFF) != 0;
}

KV_DWORD CKV_CodePage::GetUnicode(KV_DWORD charcode) const
{
    const KV_CODEPAGE_HEADER* h = m_pCodePage->pHeader;
    if (charcode < h->dwMinCharcode || charcode > h->dwMaxCharcode)
        return KV_CODEPAGE_NOMAPPING;
    const KV_CHARCODE2UNICODE_MAP* map = m_pCodePage->pCUMap;
    if (charcode <= 0xFF) {
        KV_DWORD entry = map->pIndex1[charcode];
        return (entry & 0xFFFF) ? KV_CODEPAGE_NOMAPPING : entry >> 16;
    }
    KV_DWORD entry = map->pIndex1[(charcode >> 8) & 0xFF];
    if ((entry & 0xFFFF) == 0)
        return entry >> 16; // not a lead byte: its own single-byte value
    return DecodePair(map, entry, KV_BYTE(charcode));
}

bool CKV_CodePage::IsValidCharcode(KV_DWORD charcode) const
{
    return GetUnicode(charcode) != KV_CODEPAGE_NOMAPPING;
}

KV_DWORD CKV_CodePage::GetCharcode(KV_DWORD unicode) const
{
    if (unicode > 0xFFFF)
        return KV_CODEPAGE_NOTFOUND;
    const KV_UCRANGE* pRange = FindUnicodeRange(m_pCodePage->pUCMap, unicode);
    return pRange ? RangeCharcode(m_pCodePage->pUCMap, pRange, unicode) : KV_CODEPAGE_NOTFOUND;
}

bool CKV_CodePage::IsValidUnicode(KV_DWORD unicode) const
{
    // A character outside every range has no code either.
    KV_DWORD code = GetCharcode(unicode);
    return code != KV_CODEPAGE_NOMAPPING && code != KV_CODEPAGE_NOTFOUND;
}

IKV_CodePageMgr* IKV_CodePageMgr::Create()
{
    void* p = KVMEM_DefaultAlloc(sizeof(CKV_CodePageMgr), 0);
    return p ? new (p) CKV_CodePageMgr() : nullptr;
}

void CKV_CodePageMgr::Release()
{
    this->~CKV_CodePageMgr();
    KVMEM_DefaultFree(this, 0);
}
