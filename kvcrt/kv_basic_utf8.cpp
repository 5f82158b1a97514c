#include "kv_basic_utf8.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// One byte through the decoder's state machine: pending continuation bytes still expected
// and the code point assembled so far. emit receives each finished character.
template <class Emit> inline void DecodeStep(int& pending, KV_DWORD& pendingChar, KV_BYTE byte, Emit emit)
{
    if (byte < 0x80) {
        pending = 0;
        emit(KV_DWORD(byte));
    } else if (byte < 0xC0) {
        if (pending == 0)
            return;
        --pending;
        pendingChar |= KV_DWORD(byte & 0x3F) << (pending * 6);
        if (pending == 0)
            emit(pendingChar ? pendingChar : 0xFFFD);
    } else if (byte < 0xE0) {
        pending = 1;
        pendingChar = KV_DWORD(byte & 0x1F) << 6;
    } else if (byte < 0xF0) {
        pending = 2;
        pendingChar = KV_DWORD(byte & 0x0F) << 12;
    } else if (byte < 0xF8) {
        pending = 3;
        pendingChar = KV_DWORD(byte & 0x07) << 18;
    } else if (byte < 0xFC) {
        pending = 4;
        pendingChar = KV_DWORD(byte & 0x03) << 24;
    } else if (byte < 0xFE) {
        pending = 5;
        pendingChar = KV_DWORD(byte & 0x01) << 30;
    }
}

inline bool IsContinuation(KV_BYTE byte)
{
    return (byte & 0xC0) == 0x80;
}

// Widens the ASCII bytes at the front of [p, end) into out and advances both, 16 bytes at a
// time while they last. Stores may run past the ASCII prefix: that is safe because no more
// characters come out of a byte range than bytes went in, so out stays behind p.
inline void WidenAsciiPrefix(const KV_BYTE*& p, const KV_BYTE* end, wchar_t*& out)
{
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    while (end - p >= 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i lo = _mm_unpacklo_epi8(bytes, zero);
        __m128i hi = _mm_unpackhi_epi8(bytes, zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(lo, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(lo, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpacklo_epi16(hi, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm_unpackhi_epi16(hi, zero));
        int high = _mm_movemask_epi8(bytes);
        int ascii = high ? __builtin_ctz(unsigned(high)) : 16;
        p += ascii;
        out += ascii;
        if (high)
            return;
    }
#endif
    while (p < end && *p < 0x80)
        *out++ = wchar_t(*p++);
}

// A whole two-, three- or four-byte sequence at p (with no sequence pending), as the state
// machine would decode it; 0 when there is none, and the bytes go through the machine.
inline int WholeSequence(const KV_BYTE* p, const KV_BYTE* end, KV_DWORD& ch)
{
    KV_BYTE lead = p[0];
    ptrdiff_t left = end - p;
    if (lead >= 0xC0 && lead < 0xE0 && left >= 2 && IsContinuation(p[1])) {
        ch = (KV_DWORD(lead & 0x1F) << 6) | (p[1] & 0x3F);
        return 2;
    }
    if (lead >= 0xE0 && lead < 0xF0 && left >= 3 && IsContinuation(p[1]) && IsContinuation(p[2])) {
        ch = (KV_DWORD(lead & 0x0F) << 12) | (KV_DWORD(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        return 3;
    }
    if (lead >= 0xF0 && lead < 0xF8 && left >= 4 && IsContinuation(p[1]) && IsContinuation(p[2]) &&
        IsContinuation(p[3])) {
        ch = (KV_DWORD(lead & 0x07) << 18) | (KV_DWORD(p[1] & 0x3F) << 12) | (KV_DWORD(p[2] & 0x3F) << 6) |
             (p[3] & 0x3F);
        return 4;
    }
    return 0;
}

} // namespace

void CKV_UTF8Decoder::Clear()
{
    m_Buffer.Clear();
    m_PendingBytes = 0;
}

void CKV_UTF8Decoder::AppendChar(KV_DWORD ch)
{
    m_Buffer.AppendChar(wchar_t(ch));
}

void CKV_UTF8Decoder::Input(KV_BYTE byte)
{
    DecodeStep(m_PendingBytes, m_PendingChar, byte,
               [this](KV_DWORD ch) { m_Buffer.AppendChar(wchar_t(ch)); });
}

void CKV_UTF8Encoder::Input(wchar_t unicode)
{
    if (KV_DWORD(unicode) < 0x80) {
        m_Buffer.AppendByte(KV_BYTE(unicode));
        return;
    }
    KV_BYTE bytes[6];
    int nbytes = KV_UTF8EncodeChar(unicode, bytes);
    if (nbytes)
        m_Buffer.AppendBlock(bytes, nbytes);
}

KV_STRSIZE KV_UTF8DecodeTo(const KV_BYTE* src, KV_STRSIZE len, wchar_t* out)
{
    wchar_t* const first = out;
    const KV_BYTE* p = src;
    const KV_BYTE* const end = src + (len > 0 ? len : 0);
    int pending = 0;
    KV_DWORD pendingChar = 0;
    auto emit = [&out](KV_DWORD ch) { *out++ = wchar_t(ch); };
    while (p < end) {
        // With nothing pending, ASCII runs and whole sequences take the short way; anything
        // else (stray, cut or interrupted sequences, five and six bytes) goes byte by byte.
        if (pending == 0) {
            WidenAsciiPrefix(p, end, out);
            if (p == end)
                break;
            KV_DWORD ch;
            if (int n = WholeSequence(p, end, ch)) {
                *out++ = wchar_t(ch ? ch : 0xFFFD);
                p += n;
                continue;
            }
        }
        DecodeStep(pending, pendingChar, *p++, emit);
    }
    return KV_STRSIZE(out - first);
}

CKV_WideString KV_UTF8Decode(const KV_BYTE* src, KV_STRSIZE len)
{
    CKV_WideString result;
    if (!src || len <= 0)
        return result;
    wchar_t* buf = result.GetBuffer(len);
    if (!buf)
        return result;
    KV_STRSIZE count = KV_UTF8DecodeTo(src, len, buf);
    // Decoded in place into room for one character per byte; text that came out much
    // shorter is moved to a record of its own length rather than keep the unused room.
    if (count < len - len / 4) {
        CKV_WideString exact(CKV_WideStringC(buf, count));
        if (!exact.IsEmpty() || count == 0)
            return exact;
    }
    result.ReleaseBuffer(count);
    return result;
}

#if defined(__SSE2__)
namespace {

// Per lane: the bytes of the character beyond the first one (-1 for negative values, which
// are not written at all), as a sum of independent comparisons.
inline __m128i ExtraBytes(__m128i v)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i a =
        _mm_add_epi32(_mm_cmpgt_epi32(v, _mm_set1_epi32(0x7F)), _mm_cmpgt_epi32(v, _mm_set1_epi32(0x7FF)));
    __m128i b = _mm_add_epi32(_mm_cmpgt_epi32(v, _mm_set1_epi32(0xFFFF)),
                              _mm_cmpgt_epi32(v, _mm_set1_epi32(0x1FFFFF)));
    __m128i c = _mm_sub_epi32(_mm_cmpgt_epi32(v, _mm_set1_epi32(0x3FFFFFF)), _mm_cmplt_epi32(v, zero));
    // The comparisons give -1 for true: negate their sum.
    return _mm_sub_epi32(zero, _mm_add_epi32(_mm_add_epi32(a, b), c));
}

} // namespace
#endif

KV_INT64 KV_UTF8EncodedLength(const wchar_t* src, KV_STRSIZE len)
{
    KV_INT64 total = len > 0 ? len : 0;
    KV_STRSIZE i = 0;
#if defined(__SSE2__)
    const __m128i high = _mm_set1_epi32(~0x7F);
    const __m128i zero = _mm_setzero_si128();
    while (len - i >= 8) {
        // Lanes gain at most 5 per step: flush them well before they could overflow.
        KV_STRSIZE steps = KV_MIN((len - i) / 8, KV_STRSIZE(1) << 24);
        __m128i extra = zero;
        for (KV_STRSIZE s = 0; s < steps; ++s, i += 8) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 4));
            // Eight ASCII characters are one byte each.
            if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(_mm_or_si128(a, b), high), zero)) == 0xFFFF)
                continue;
            extra = _mm_add_epi32(extra, _mm_add_epi32(ExtraBytes(a), ExtraBytes(b)));
        }
        alignas(16) KV_INT32 lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), extra);
        total += KV_INT64(lanes[0]) + lanes[1] + lanes[2] + lanes[3];
    }
#endif
    for (; i < len; ++i) {
        KV_DWORD v = KV_DWORD(src[i]);
        if (src[i] < 0)
            total -= 1;
        else if (v >= 0x80)
            total += v < 0x800 ? 1 : v < 0x10000 ? 2 : v < 0x200000 ? 3 : v < 0x4000000 ? 4 : 5;
    }
    return total;
}

namespace {

// One character below 0x10000 into out, which has room for four bytes: one to three bytes
// chosen by masks rather than branches (accented and CJK text mixes them unpredictably),
// stored as one word of which the first ones count.
inline char* EncodeBmp(KV_DWORD v, char* out)
{
    const KV_DWORD low = (v & 0x3F) << 8;
    const KV_DWORD two = 0x80C0 | (v >> 6) | low;
    const KV_DWORD three = 0x8080E0 | (v >> 12) | (v & 0xFC0) << 2 | low << 8;
    const bool multi = v >= 0x80, long3 = v >= 0x800;
    KV_DWORD word = multi ? two : v;
    word = long3 ? three : word;
    memcpy(out, &word, 4);
    return out + 1 + multi + long3;
}

// One character, writing only its own bytes.
inline char* EncodeOne(wchar_t ch, char* out)
{
    if (KV_DWORD(ch) < 0x80) {
        *out = char(ch);
        return out + 1;
    }
    return out + KV_UTF8EncodeChar(ch, reinterpret_cast<KV_BYTE*>(out));
}

// Encodes len characters into [out, outEnd), which holds exactly their encoded length.
// Eight characters at a time: all ASCII they are narrowed at once; all below 0x10000 they
// are encoded without branches while the output has room for the word stores; else one by
// one.
void EncodeTo(const wchar_t* src, KV_STRSIZE len, char* out, const char* outEnd)
{
    const wchar_t* p = src;
    const wchar_t* const end = src + len;
#if defined(__SSE2__)
    const __m128i notAscii = _mm_set1_epi32(~0x7F);
    const __m128i notBmp = _mm_set1_epi32(~0xFFFF);
    const __m128i zero = _mm_setzero_si128();
    while (end - p >= 8 && outEnd - out >= 8 * 3 + 1) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4));
        __m128i both = _mm_or_si128(a, b);
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(both, notAscii), zero)) == 0xFFFF) {
            __m128i words = _mm_packs_epi32(a, b);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
            out += 8;
        } else if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(both, notBmp), zero)) == 0xFFFF) {
            for (int i = 0; i < 8; ++i)
                out = EncodeBmp(KV_DWORD(p[i]), out);
        } else {
            for (int i = 0; i < 8; ++i)
                out = EncodeOne(p[i], out);
        }
        p += 8;
    }
#endif
    for (; p < end; ++p)
        out = EncodeOne(*p, out);
    (void)outEnd;
}

} // namespace

namespace {

// The encoded length of len characters (len < 0: wcslen, null -> 0); -1, reported, when it
// is beyond what a string can hold.
KV_INT64 EncodedLength(const wchar_t* pwsStr, KV_STRSIZE& len)
{
    if (!pwsStr)
        len = 0;
    else if (len < 0)
        len = KV_STRSIZE(wcslen(pwsStr));
    KV_INT64 bytes = len > 0 ? KV_UTF8EncodedLength(pwsStr, len) : 0;
    if (bytes >= KV_MAX_ALLOC_SIZE) {
        KVMEM_ReportOOM(KVMEM_GetDefaultMgr());
        return -1;
    }
    return bytes;
}

} // namespace

CKV_ByteString KV_UTF8Encode(const wchar_t* pwsStr, KV_STRSIZE len)
{
    CKV_ByteString result;
    KV_INT64 bytes = EncodedLength(pwsStr, len);
    if (bytes <= 0)
        return result;
    char* buf = result.GetBuffer(KV_STRSIZE(bytes));
    if (!buf)
        return result;
    EncodeTo(pwsStr, len, buf, buf + bytes);
    result.ReleaseBuffer(KV_STRSIZE(bytes));
    return result;
}

void KV_UTF8Encode(const wchar_t* pwsStr, KV_STRSIZE len, CKV_ByteStringL& utf8Str, IKV_Allocator* pAllocator)
{
    utf8Str.Empty(pAllocator);
    KV_INT64 bytes = EncodedLength(pwsStr, len);
    if (bytes <= 0 || !utf8Str.AllocBuffer(KV_STRSIZE(bytes), pAllocator))
        return;
    EncodeTo(pwsStr, len, utf8Str.m_Ptr, utf8Str.m_Ptr + bytes);
    utf8Str.m_Ptr[bytes] = 0;
}

CKV_ByteString KV_UTF8Encode(const CKV_WideStringC& wsStr)
{
    return KV_UTF8Encode(wsStr.GetPtr(), wsStr.GetPtr() ? wsStr.GetLength() : 0);
}
