// Costs the strings promise: O(1) copies by sharing, exact growth of concatenation (so long
// text belongs in a text buffer), the formatter's two passes, and UTF-8 coding throughput.
#include "kv_basic_bstring.h"
#include "kv_basic_buffer.h"
#include "kv_basic_utf8.h"
#include "kv_basic_wstring.h"

#include <benchmark/benchmark.h>

#include <iconv.h>
#include <string>
#include <vector>

namespace {

// Registers Google Benchmark cases for byte string copies and appends, formatting, and coding
// between UTF-8 and wide text. Input is built before the state loop, so only the loop body is
// timed, and results go through DoNotOptimize so that the work is not dropped. The coding cases
// take their text from Utf8Text in the sizes and kinds that Utf8Args sets, and two of them hand
// the loop to RunIconv. Decoding and encoding both count the UTF-8 bytes of the text, so their
// rates compare directly.
void BM_ByteStringCopy(benchmark::State& state)
{
    std::string text(size_t(state.range(0)), 'x');
    // The source outlives every copy, so dropping a copy at the end of an iteration leaves the
    // shared text in place.
    CKV_ByteString source(text.c_str(), KV_STRSIZE(text.size()));
    for (auto _ : state) {
        CKV_ByteString copy(source);
        benchmark::DoNotOptimize(copy.GetData());
    }
}
// With shared text the time should stay level from 16 bytes to 1 MiB; a time that grows with the
// argument means characters are being copied.
BENCHMARK(BM_ByteStringCopy)->Arg(16)->Arg(4096)->Arg(1 << 20);

void BM_ByteStringAppendExact(benchmark::State& state)
{
    for (auto _ : state) {
        // A fresh string in each iteration makes every iteration pay for the whole growth from
        // empty.
        CKV_ByteString s;
        for (int64_t i = 0; i < state.range(0); ++i)
            s += "0123456789";
        benchmark::DoNotOptimize(s.GetData());
    }
}
// The argument counts appends of ten characters, not bytes: 1000 gives a string of 10,000. If each
// append copies what is already there, those 1000 appends move about 5 MB, so the cost grows with
// the square of the count.
BENCHMARK(BM_ByteStringAppendExact)->Arg(100)->Arg(1000)->Arg(10000);

void BM_TextBufAppendThenString(benchmark::State& state)
{
    for (auto _ : state) {
        CKV_ByteTextBuf buf;
        for (int64_t i = 0; i < state.range(0); ++i)
            buf << CKV_ByteStringC("0123456789", 10);
        // Turning the buffer into a string is timed too, so this case ends with the same product
        // as the append case.
        CKV_ByteString s(buf.GetByteString());
        benchmark::DoNotOptimize(s.GetData());
    }
}
BENCHMARK(BM_TextBufAppendThenString)->Arg(100)->Arg(1000)->Arg(10000);

void BM_Format(benchmark::State& state)
{
    // The string lives across iterations, so from the second one on Format replaces the previous
    // result, "42 items of name at 3.25".
    CKV_ByteString s;
    for (auto _ : state) {
        s.Format("%d items of %s at %.2f", 42, "name", 3.25);
        benchmark::DoNotOptimize(s.GetData());
    }
}
BENCHMARK(BM_Format);

void BM_FormatIntegerAndFtoa(benchmark::State& state)
{
    char buf[32];
    float f = 1234.5678f;
    for (auto _ : state) {
        // Both calls write to the start of the same buffer, and one iteration is the sum of the
        // two.
        benchmark::DoNotOptimize(KV_FormatIntegerTo(buf, 123456789, 1));
        benchmark::DoNotOptimize(KV_ftoa(f, buf));
    }
}
BENCHMARK(BM_FormatIntegerAndFtoa);

// UTF-8 texts: 0 = pure ASCII, 1 = mixed (mostly ASCII with some accented and CJK
// characters, as update notes and file names are).
std::string Utf8Text(size_t bytes, int64_t kind)
{
    // The ASCII unit is 56 bytes. The mixed one is 62 bytes for 50 characters: 42 of one byte,
    // four of two and four of three.
    const std::string unit = kind == 0 ? "Update 4.2 is ready: faster start-up, smaller download. "
                                       : "Update ready: caf\xC3\xA9 na\xC3\xAFve r\xC3\xA9sum\xC3\xA9, "
                                         "\xE4\xB8\xAD\xE6\x96\x87 and \xE6\x97\xA5\xE6\x9C\xAC notes. ";
    std::string out;
    while (out.size() < bytes)
        out += unit;
    out.resize(bytes);
    // Never end inside a sequence: cut back to the last whole character.
    while (!out.empty() && (KV_BYTE(out.back()) & 0xC0) == 0x80)
        out.pop_back();
    // A multi-byte character at the cut goes altogether, even a complete one: of C3 A9 the loop
    // drops A9 and this drops C3. The text can so be a little shorter than asked, which is why
    // throughput uses text.size() and not the argument.
    if (!out.empty() && KV_BYTE(out.back()) >= 0xC0)
        out.pop_back();
    return out;
}

// Gives four runs per benchmark, 1 KiB and 64 KiB of each kind. The order inside Args is the
// contract: range(0) is the size and range(1) the kind, and ArgNames must follow it.
void Utf8Args(benchmark::internal::Benchmark* b)
{
    for (int64_t kind : {0, 1})
        for (int64_t size : {1 << 10, 1 << 16})
            b->Args({size, kind});
    b->ArgNames({"bytes", "mixed"});
}

void BM_UTF8Decode_FromUTF8(benchmark::State& state)
{
    std::string text = Utf8Text(size_t(state.range(0)), state.range(1));
    for (auto _ : state) {
        // The result string is made and destroyed inside the loop, so its allocation is part of
        // the time.
        CKV_WideString w = CKV_WideString::FromUTF8(text.data(), KV_STRSIZE(text.size()));
        benchmark::DoNotOptimize(w.GetData());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_UTF8Decode_FromUTF8)->Apply(Utf8Args);

void BM_UTF8Decode_ByteString(benchmark::State& state)
{
    std::string text = Utf8Text(size_t(state.range(0)), state.range(1));
    CKV_ByteString bytes(text.data(), KV_STRSIZE(text.size()));
    for (auto _ : state) {
        CKV_WideString w = bytes.UTF8Decode();
        benchmark::DoNotOptimize(w.GetData());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_UTF8Decode_ByteString)->Apply(Utf8Args);

// The peer: iconv from one coding to the other into a buffer allocated once (so it pays for
// no result string), reset before each text. utf8Bytes is what throughput counts.
void RunIconv(benchmark::State& state, const char* to, const char* from, char* in, size_t inBytes,
              size_t outBytes, size_t utf8Bytes)
{
    std::vector<char> out(outBytes);
    iconv_t cd = iconv_open(to, from);
    // iconv_open reports failure as -1 cast to iconv_t, not as null. Nothing is open then, so
    // returning without iconv_close is right.
    if (cd == iconv_t(-1)) {
        state.SkipWithError("no such iconv conversion");
        return;
    }
    for (auto _ : state) {
        // iconv advances the pointers and lowers the counts it is given, so each iteration needs
        // fresh ones to convert the whole text again.
        char* src = in;
        size_t srcLeft = inBytes;
        char* dst = out.data();
        size_t dstLeft = out.size();
        // With null buffers iconv only returns the descriptor to its initial state, so no text
        // depends on the one before.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.data());
    }
    iconv_close(cd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(utf8Bytes));
}

void BM_UTF8Decode_iconv(benchmark::State& state)
{
    std::string text = Utf8Text(size_t(state.range(0)), state.range(1));
    // A UTF-8 byte yields at most one wide character, so one wchar_t per byte plus one spare is
    // enough: 1024 bytes of text get room for 1025.
    RunIconv(state, "WCHAR_T", "UTF-8", &text[0], text.size(), (text.size() + 1) * sizeof(wchar_t),
             text.size());
}
BENCHMARK(BM_UTF8Decode_iconv)->Apply(Utf8Args);

void BM_UTF8Encode_WideString(benchmark::State& state)
{
    std::string text = Utf8Text(size_t(state.range(0)), state.range(1));
    CKV_WideString w = CKV_WideString::FromUTF8(text.data(), KV_STRSIZE(text.size()));
    for (auto _ : state) {
        CKV_ByteString b = w.UTF8Encode();
        benchmark::DoNotOptimize(b.GetData());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_UTF8Encode_WideString)->Apply(Utf8Args);

void BM_UTF8Encode_Chars(benchmark::State& state)
{
    std::string text = Utf8Text(size_t(state.range(0)), state.range(1));
    CKV_WideString w = CKV_WideString::FromUTF8(text.data(), KV_STRSIZE(text.size()));
    // Plain characters outside any CKV_WideString, so the free function is timed from a pointer
    // and a length.
    std::wstring chars(w.GetCStr(), size_t(w.GetLength()));
    for (auto _ : state) {
        CKV_ByteString b = KV_UTF8Encode(chars.data(), KV_STRSIZE(chars.size()));
        benchmark::DoNotOptimize(b.GetData());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_UTF8Encode_Chars)->Apply(Utf8Args);

void BM_UTF8Encode_iconv(benchmark::State& state)
{
    std::string text = Utf8Text(size_t(state.range(0)), state.range(1));
    CKV_WideString w = CKV_WideString::FromUTF8(text.data(), KV_STRSIZE(text.size()));
    std::wstring chars(w.GetCStr(), size_t(w.GetLength()));
    // iconv counts bytes, hence the cast and the sizeof. Encoding gives back the original text, so
    // its size plus 16 spare bytes holds the output.
    RunIconv(state, "UTF-8", "WCHAR_T", reinterpret_cast<char*>(&chars[0]), chars.size() * sizeof(wchar_t),
             text.size() + 16, text.size());
}
BENCHMARK(BM_UTF8Encode_iconv)->Apply(Utf8Args);

} // namespace

BENCHMARK_MAIN();
