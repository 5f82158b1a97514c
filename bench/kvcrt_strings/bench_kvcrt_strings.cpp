// Costs the strings promise: O(1) copies by sharing, exact growth of concatenation (so long
// text belongs in a text buffer), the formatter's two passes, and UTF-8 coding throughput.
#include "kv_basic_bstring.h"
#include "kv_basic_buffer.h"
#include "kv_basic_utf8.h"
#include "kv_basic_wstring.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void BM_ByteStringCopy(benchmark::State& state)
{
    std::string text(size_t(state.range(0)), 'x');
    CKV_ByteString source(text.c_str(), KV_STRSIZE(text.size()));
    for (auto _ : state) {
        CKV_ByteString copy(source);
        benchmark::DoNotOptimize(copy.GetData());
    }
}
BENCHMARK(BM_ByteStringCopy)->Arg(16)->Arg(4096)->Arg(1 << 20);

void BM_ByteStringAppendExact(benchmark::State& state)
{
    for (auto _ : state) {
        CKV_ByteString s;
        for (int64_t i = 0; i < state.range(0); ++i)
            s += "0123456789";
        benchmark::DoNotOptimize(s.GetData());
    }
}
BENCHMARK(BM_ByteStringAppendExact)->Arg(100)->Arg(1000)->Arg(10000);

void BM_TextBufAppendThenString(benchmark::State& state)
{
    for (auto _ : state) {
        CKV_ByteTextBuf buf;
        for (int64_t i = 0; i < state.range(0); ++i)
            buf << CKV_ByteStringC("0123456789", 10);
        CKV_ByteString s(buf.GetByteString());
        benchmark::DoNotOptimize(s.GetData());
    }
}
BENCHMARK(BM_TextBufAppendThenString)->Arg(100)->Arg(1000)->Arg(10000);

void BM_Format(benchmark::State& state)
{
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
        benchmark::DoNotOptimize(KV_FormatIntegerTo(buf, 123456789, 1));
        benchmark::DoNotOptimize(KV_ftoa(f, buf));
    }
}
BENCHMARK(BM_FormatIntegerAndFtoa);

std::string MixedUtf8(size_t bytes)
{
    const std::string unit = "ascii text \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 ";
    std::string out;
    while (out.size() < bytes)
        out += unit;
    return out;
}

void BM_UTF8Decode(benchmark::State& state)
{
    std::string text = MixedUtf8(size_t(state.range(0)));
    for (auto _ : state) {
        CKV_WideString w = CKV_WideString::FromUTF8(text.data(), KV_STRSIZE(text.size()));
        benchmark::DoNotOptimize(w.GetData());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_UTF8Decode)->Arg(1 << 10)->Arg(1 << 16);

void BM_UTF8Encode(benchmark::State& state)
{
    std::string text = MixedUtf8(size_t(state.range(0)));
    CKV_WideString w = CKV_WideString::FromUTF8(text.data(), KV_STRSIZE(text.size()));
    for (auto _ : state) {
        CKV_ByteString b = w.UTF8Encode();
        benchmark::DoNotOptimize(b.GetData());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_UTF8Encode)->Arg(1 << 10)->Arg(1 << 16);

} // namespace

BENCHMARK_MAIN();
