// Invariants of the UTF-8 decoder over arbitrary bytes:
// - decoding the bytes as a whole (FromUTF8, UTF8Decode) or one at a time through one
//   decoder gives the same text;
// - the bytes read as 32-bit values (negative and beyond U+10FFFF too) and as 16-bit values
//   encode as a whole exactly as the character encoder writes them;
// - no more characters come out than bytes went in, and none is negative;
// - encoding the result and decoding it again gives the same characters;
// - UTF-16LE keeps the low 16 bits of each character;
// - searching, replacing and trimming the result stay within the string.
#include "kv_basic_utf8.h"
#include "kv_basic_wstring.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Check(bool ok)
{
    if (!ok)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    const KV_STRSIZE len = KV_STRSIZE(size);
    CKV_WideString whole = CKV_WideString::FromUTF8(reinterpret_cast<const char*>(data), len);
    Check(whole.GetLength() <= len);

    CKV_UTF8Decoder decoder;
    for (size_t i = 0; i < size; ++i)
        decoder.Input(data[i]);
    Check(whole == decoder.GetResult());
    CKV_ByteString bytes(data, len);
    Check(bytes.UTF8Decode() == whole);

    std::vector<wchar_t> values(size / sizeof(wchar_t));
    if (!values.empty())
        memcpy(values.data(), data, values.size() * sizeof(wchar_t));
    CKV_UTF8Encoder encoder;
    for (wchar_t value : values)
        encoder.Input(value);
    CKV_ByteString encodedValues = KV_UTF8Encode(values.data(), KV_STRSIZE(values.size()));
    Check(encodedValues == encoder.GetResult());
    Check(KV_UTF8EncodedLength(values.data(), KV_STRSIZE(values.size())) == encodedValues.GetLength());
    // The same for 16-bit values, where ASCII, two- and three-byte characters mix.
    std::vector<wchar_t> units(size / 2);
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = wchar_t(data[2 * i] | data[2 * i + 1] << 8);
    CKV_UTF8Encoder unitEncoder;
    for (wchar_t unit : units)
        unitEncoder.Input(unit);
    Check(KV_UTF8Encode(units.data(), KV_STRSIZE(units.size())) == unitEncoder.GetResult());

    for (KV_STRSIZE i = 0; i < whole.GetLength(); ++i)
        Check(whole.GetAt(i) >= 0);

    CKV_ByteString encoded = whole.UTF8Encode();
    CKV_WideString again = encoded.UTF8Decode();
    Check(again == whole);

    CKV_ByteString le = whole.UTF16LE_Encode(0);
    Check(le.GetLength() == whole.GetLength() * 2);
    for (KV_STRSIZE i = 0; i < whole.GetLength(); ++i) {
        unsigned unit = unsigned(KV_BYTE(le.GetAt(2 * i))) | unsigned(KV_BYTE(le.GetAt(2 * i + 1))) << 8;
        Check(unit == (KV_DWORD(whole.GetAt(i)) & 0xFFFF));
    }

    if (whole.GetLength() > 0) {
        wchar_t pattern[2] = {whole.GetAt(0), 0};
        KV_STRSIZE found = whole.Find(pattern);
        Check(found >= -1 && found < whole.GetLength());
        CKV_WideString edited(whole);
        edited.Replace(pattern, L"xy");
        edited.TrimRight(pattern);
        edited.TrimLeft(pattern);
        Check(edited.GetLength() >= 0 && edited.GetCStr()[edited.GetLength()] == 0);
        Check(whole == again);
    }
    return 0;
}
