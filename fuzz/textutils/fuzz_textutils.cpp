// Feeds arbitrary bytes to every number reader and decoder of the text utilities. The
// sanitizers catch any access outside the input; the checks below hold for every input:
// Base64 decode of encode gives the bytes back, the size queries agree with what is written,
// percent-decoding of UTF-8 encoding gives the text back, and KV_EncodeURI of any characters
// (the input in groups of four bytes) gives the UTF-8 bytes with the marked ones escaped.
#include "kv_basic_base64.h"
#include "kv_basic_number.h"
#include "kv_basic_urlcode.h"
#include "kvcrt_sys.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Check(bool ok)
{
    if (!ok)
        abort();
}

void NumberReaders(const char* text, int size)
{
    CKV_ByteStringC view(text, size);
    volatile float sink = KV_atof(view);
    int integer = 0;
    unsigned fraction = 0;
    KV_atofix32(view, integer, fraction);
    unsigned char value[8];
    int isInteger = 0;
    KV_atonum(view, isInteger, value, 8);
    KV_atonum(view, isInteger, value, 4);
    // The wide readers see each byte as one character, with an exact length (no NUL needed).
    std::vector<wchar_t> wide(text, text + size);
    int end = -1;
    sink = KVSYS_wcstof(wide.data(), size, &end);
    Check(size == 0 || (end >= 0 && end <= size));
    sink = KV_wtof(wide.data(), size);
    // The byte reader goes through the local encoding (UTF-8 here): end is written for every
    // text that is not empty and never lies past its characters.
    end = -1;
    sink = KVSYS_strtof(text, size, &end);
    Check(size == 0 || (end >= 0 && end <= size));
    (void)sink;
    std::vector<char> terminated(text, text + size);
    terminated.push_back('\0');
    volatile KV_UINT64 hex = KV_ato64i(terminated.data());
    (void)hex;
}

void Base64RoundTrip(const unsigned char* data, int size)
{
    CKV_Base64Encoder encoder;
    CKV_Base64Decoder decoder;
    int encodedSize = encoder.Encode(data, size, static_cast<char*>(nullptr));
    std::vector<char> encoded(size_t(encodedSize) + 1);
    Check(encoder.Encode(data, size, encoded.data()) == encodedSize);
    std::vector<unsigned char> back(size_t(size) + 1);
    Check(decoder.Decode(encoded.data(), encodedSize, back.data()) == size);
    Check(size == 0 || memcmp(back.data(), data, size_t(size)) == 0);

    std::vector<wchar_t> wideEncoded(size_t(encodedSize) + 1);
    Check(encoder.Encode(data, size, wideEncoded.data()) == encodedSize);
    Check(decoder.Decode(wideEncoded.data(), encodedSize, back.data()) == size);
    Check(size == 0 || memcmp(back.data(), data, size_t(size)) == 0);
}

void Base64DecodeAnything(const char* text, int size)
{
    CKV_Base64Decoder decoder;
    int expect = decoder.Decode(text, size, nullptr);
    std::vector<unsigned char> out(size_t(expect) + 1);
    Check(decoder.Decode(text, size, out.data()) == expect);
    std::vector<wchar_t> wide(text, text + size);
    expect = decoder.Decode(wide.data(), size, nullptr);
    out.resize(size_t(expect) + 1);
    Check(decoder.Decode(wide.data(), size, out.data()) == expect);
    CKV_ByteString viaUtf8;
    decoder.Decode(CKV_ByteStringC(text, size), viaUtf8);
}

void PercentDecoders(const char* text, int size)
{
    CKV_ByteString bytes(text, size);
    CKV_WideString uri = KV_DecodeURI(bytes);
    CKV_WideString url = KV_UrlDecode(bytes);
    // Every character the UTF-8 decoder produced survives encoding and decoding again.
    Check(KV_DecodeURI(KV_EncodeURI(uri)) == CKV_WideStringC(uri));
    (void)url;
}

// KV_EncodeURI of arbitrary 32-bit characters against the escape of each byte of their UTF-8 form.
void PercentEncoder(const char* text, int size)
{
    std::vector<wchar_t> chars(size_t(size) / sizeof(wchar_t));
    if (!chars.empty())
        memcpy(chars.data(), text, chars.size() * sizeof(wchar_t));
    CKV_WideString wide(chars.data(), KV_STRSIZE(chars.size()));
    CKV_ByteString utf8 = wide.UTF8Encode();
    std::vector<char> want;
    for (KV_STRSIZE i = 0; i < utf8.GetLength(); ++i) {
        const KV_BYTE b = KV_BYTE(utf8[i]);
        if (b < 0x80 && !url_encodeTable[b]) {
            want.push_back(char(b));
        } else {
            static const char hex[] = "0123456789ABCDEF";
            want.insert(want.end(), {'%', hex[b >> 4], hex[b & 15]});
        }
    }
    CKV_ByteString got = KV_EncodeURI(wide);
    Check(size_t(got.GetLength()) == want.size() &&
          (want.empty() || memcmp(got.GetCStr(), want.data(), want.size()) == 0));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A multibyte locale, so that the local-encoding readers convert real sequences.
    setlocale(LC_CTYPE, "C.UTF-8");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    const char* text = reinterpret_cast<const char*>(data);
    int n = int(size);
    NumberReaders(text, n);
    Base64RoundTrip(data, n);
    Base64DecodeAnything(text, n);
    PercentDecoders(text, n);
    PercentEncoder(text, n);
    return 0;
}
