// Invariants of the buffer-level code-page conversions over arbitrary input. Layout of an input:
// byte 0 picks the code page, byte 1 the stop flag (bit 0), bytes 2-3 the output capacity
// (little-endian, 0xFFFF = no buffer, only counting); the rest is the text, as bytes for
// decoding and in groups of four (any 32-bit value) as characters for encoding.
// - results are -1, 0 or 1, counts stay within the input and the capacity, and nothing is
//   written outside the output buffer (exactly as large as the capacity says) nor past the
//   part of it that was produced;
// - counting without a buffer gives the counts of a conversion with room enough (a buffer
//   filled exactly ends with 1 where counting went on to stop at an unmappable character);
// - for the table code pages, encoding the mappable characters and decoding the bytes gives the
//   same characters back;
// - KV_IsUTF8Data's length stays within its input.
#include "kv_codepage.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Check(bool ok)
{
    if (!ok)
        abort();
}

// Output buffers start filled with this; nothing past what a conversion produced may change.
const char kFill = '#';

template <typename T> bool Untouched(const std::vector<T>& buf, KV_INT32 from, T fill)
{
    for (size_t k = size_t(from); k < buf.size(); k++)
        if (buf[k] != fill)
            return false;
    return true;
}

const KV_DWORD kCodePages[] = {874,  932,  936,  949,  950,  1250, 1251, 1252,  1253,
                               1254, 1255, 1256, 1257, 1258, 1200, 1201, 65001, 437};

void FuzzDecode(KV_DWORD cp, const char* bytes, KV_INT32 size, KV_INT32 capacity, bool stop)
{
    KV_INT32 counted = size, chars = 0;
    KV_INT32 r0 = KV_DecodeString(cp, bytes, &counted, nullptr, &chars, stop);
    Check(r0 >= -1 && r0 <= 1 && counted >= 0 && counted <= size && chars >= 0 && chars <= size);

    std::vector<wchar_t> out(size_t(capacity) + 1, kFill);
    KV_INT32 consumed = size, produced = capacity;
    KV_INT32 r1 = KV_DecodeString(cp, bytes, &consumed, capacity ? out.data() : nullptr, &produced, stop);
    if (capacity == 0) // no buffer: counting again
        return Check(r1 == r0 && consumed == counted && produced == chars);
    Check(r1 >= -1 && r1 <= 1 && consumed >= 0 && consumed <= size && produced >= 0 && produced <= capacity);
    Check(Untouched(out, produced, wchar_t(kFill)));
    if (capacity >= chars) // a full buffer ends the work with 1 before an unmappable code would
        Check(r1 == (capacity == chars && r0 == 0 ? 1 : r0) && consumed == counted && produced == chars);
}

void FuzzEncode(KV_DWORD cp, const wchar_t* text, KV_INT32 count, KV_INT32 capacity, bool stop)
{
    KV_INT32 counted = count, bytes = 0;
    KV_INT32 r0 = KV_EncodeString(cp, text, &counted, nullptr, &bytes, stop);
    Check(r0 >= -1 && r0 <= 1 && counted >= 0 && counted <= count && bytes >= 0 && bytes <= 4 * count);

    std::vector<char> out(size_t(capacity) + 1, kFill);
    KV_INT32 consumed = count, produced = capacity;
    KV_INT32 r1 = KV_EncodeString(cp, text, &consumed, capacity ? out.data() : nullptr, &produced, stop);
    if (capacity == 0)
        return Check(r1 == r0 && consumed == counted && produced == bytes);
    Check(r1 >= -1 && r1 <= 1 && consumed >= 0 && consumed <= count && produced >= 0 && produced <= capacity);
    Check(Untouched(out, produced, char(kFill)));
    if (capacity >= bytes)
        Check(r1 == (capacity == bytes && r0 == 0 ? 1 : r0) && consumed == counted && produced == bytes);
}

// Mappable characters of a table code page survive encoding and decoding.
void FuzzRoundTrip(KV_DWORD cp, const wchar_t* text, KV_INT32 count)
{
    IKV_CodePage* page = IKV_CodePage::Create(cp);
    if (!page)
        return;
    std::vector<wchar_t> mappable;
    for (KV_INT32 i = 0; i < count; i++)
        if (page->IsValidUnicode(KV_DWORD(text[i])))
            mappable.push_back(text[i]);
    page->Release();
    if (mappable.empty())
        return;
    const KV_INT32 n = KV_INT32(mappable.size());
    std::vector<char> bytes(size_t(2 * n));
    KV_INT32 consumed = n, produced = 2 * n;
    Check(KV_EncodeString(cp, mappable.data(), &consumed, bytes.data(), &produced, true) == 1 &&
          consumed == n);
    std::vector<wchar_t> back(static_cast<size_t>(n));
    KV_INT32 used = produced, chars = n;
    Check(KV_DecodeString(cp, bytes.data(), &used, back.data(), &chars, true) == 1);
    Check(used == produced && chars == n && back == mappable);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4 || size > 1 << 16)
        return 0;
    const KV_DWORD cp = kCodePages[data[0] % KV_COUNTOF(kCodePages)];
    const bool stop = data[1] & 1;
    const KV_INT32 capacityField = data[2] | (data[3] << 8);
    const char* bytes = reinterpret_cast<const char*>(data + 4);
    const KV_INT32 byteCount = KV_INT32(size - 4);
    // 0xFFFF asks for counting only (capacity 0 stands for "no buffer" below).
    const KV_INT32 capacity = capacityField == 0xFFFF ? 0 : KV_MAX(capacityField % (2 * byteCount + 2), 1);

    FuzzDecode(cp, bytes, byteCount, capacity, stop);

    std::vector<wchar_t> text(static_cast<size_t>(byteCount / 4));
    if (!text.empty())
        memcpy(text.data(), bytes, text.size() * sizeof(wchar_t));
    const KV_INT32 count = KV_INT32(text.size());
    FuzzEncode(cp, text.data(), count, capacity, stop);
    FuzzRoundTrip(cp, text.data(), count);
    // The same round trip over characters the bytes decode to, which are mostly mappable.
    std::vector<wchar_t> decoded(static_cast<size_t>(byteCount));
    KV_INT32 in = byteCount, out = byteCount;
    if (KV_DecodeString(cp, bytes, &in, decoded.data(), &out, true) >= 0)
        FuzzRoundTrip(cp, decoded.data(), out);

    KV_INT32 length = byteCount;
    KV_IsUTF8Data(data + 4, &length);
    Check(length >= 0 && length <= byteCount);
    return 0;
}
