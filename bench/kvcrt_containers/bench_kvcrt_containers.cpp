// Containers of the base library against their standard counterparts: string maps with one
// million short keys (insert, then look every key up) and byte-buffer appends.
#include "kv_basic_buffer.h"
#include "kv_basic_map.h"

#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Builds the keys once and reuses them while n stays the same, so the benchmarks share one set. A
// call with another n rebuilds the vector and invalidates references to the old keys.
const std::vector<std::string>& Keys(size_t n)
{
    static std::vector<std::string> keys;
    if (keys.size() != n) {
        keys.clear();
        keys.reserve(n);
        // Spreads the numbers so that keys do not arrive in sorted order: 0 gives key0 and 1 gives
        // key54435579. The modulus is prime and does not divide the multiplier, so keys stay
        // distinct for any n below it. None is longer than 11 characters.
        for (size_t i = 0; i < n; i++)
            keys.push_back("key" + std::to_string(i * 2654435761u % 100000007u));
    }
    return keys;
}

// Hands over the known length, so it need not be counted from the characters. Callers pass keys
// that outlive the call.
CKV_ByteStringC View(const std::string& s)
{
    return CKV_ByteStringC(s.data(), (KV_STRSIZE)s.size());
}

// Adding 1 keeps the first value from being a null pointer. The pointers only serve as distinct
// values and must not be dereferenced.
void* Value(size_t i)
{
    return reinterpret_cast<void*>(i + 1);
}

// insert

void BM_Insert_StdUnorderedMap(benchmark::State& state)
{
    // Fetched before the timing loop, so building the keys is not measured.
    const auto& keys = Keys((size_t)state.range(0));
    for (auto _ : state) {
        // A new map for each iteration, so the time covers construction, growth while filling and
        // destruction as well as the inserts.
        std::unordered_map<std::string, void*> map;
        for (size_t i = 0; i < keys.size(); i++)
            map[keys[i]] = Value(i);
        // Makes the result count as used, so the compiler cannot discard the work that led to it.
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Insert_MapByteStringToPtr(benchmark::State& state)
{
    const auto& keys = Keys((size_t)state.range(0));
    for (auto _ : state) {
        // Same bucket count policy as a caller who knows the size (the default is 16).
        CKV_MapByteStringToPtr map(256);
        // The lowest bit is set to make the bucket count odd: 1,000,000 keys give 1,000,001
        // buckets. It is done before the first insert.
        map.InitHashTable((KV_DWORD)keys.size() | 1, true);
        for (size_t i = 0; i < keys.size(); i++)
            map[View(keys[i])] = Value(i);
        benchmark::DoNotOptimize(map.GetCount());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The same inserts without InitHashTable, which shows what a caller pays who does not give a size
// in advance.
void BM_Insert_MapByteStringToPtr_DefaultTable(benchmark::State& state)
{
    const auto& keys = Keys((size_t)state.range(0));
    for (auto _ : state) {
        CKV_MapByteStringToPtr map(256);
        for (size_t i = 0; i < keys.size(); i++)
            map[View(keys[i])] = Value(i);
        benchmark::DoNotOptimize(map.GetCount());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Insert_CMapByteStringToPtr(benchmark::State& state)
{
    const auto& keys = Keys((size_t)state.range(0));
    for (auto _ : state) {
        CKV_CMapByteStringToPtr map;
        for (size_t i = 0; i < keys.size(); i++)
            map.SetAt(View(keys[i]), Value(i));
        benchmark::DoNotOptimize(map.GetCount());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// lookup

void BM_Lookup_StdUnorderedMap(benchmark::State& state)
{
    const auto& keys = Keys((size_t)state.range(0));
    // Filled once outside the timing loop; the iterations only read it.
    std::unordered_map<std::string, void*> map;
    for (size_t i = 0; i < keys.size(); i++)
        map[keys[i]] = Value(i);
    for (auto _ : state) {
        // Counts the hits so that each lookup has a result that is used. All keys were inserted,
        // so every search is a successful one.
        size_t found = 0;
        for (const std::string& k : keys) {
            // A lookup by view, as the base library's maps are used: no key string is built.
            auto it = map.find(k);
            found += it != map.end();
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Lookup_MapByteStringToPtr(benchmark::State& state)
{
    const auto& keys = Keys((size_t)state.range(0));
    CKV_MapByteStringToPtr map(256);
    // Sized as in the insert benchmark, so the lookups run against the same table layout that was
    // measured there.
    map.InitHashTable((KV_DWORD)keys.size() | 1, true);
    for (size_t i = 0; i < keys.size(); i++)
        map[View(keys[i])] = Value(i);
    for (auto _ : state) {
        size_t found = 0;
        void* v;
        // Lookup's result is added up as 0 or 1, while v is overwritten by each hit and not read.
        for (const std::string& k : keys)
            found += map.Lookup(View(k), v);
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Lookup_CMapByteStringToPtr(benchmark::State& state)
{
    const auto& keys = Keys((size_t)state.range(0));
    CKV_CMapByteStringToPtr map;
    for (size_t i = 0; i < keys.size(); i++)
        map.SetAt(View(keys[i]), Value(i));
    for (auto _ : state) {
        size_t found = 0;
        void* v;
        for (const std::string& k : keys)
            found += map.Lookup(View(k), v);
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// appends

void BM_Append_StdVector(benchmark::State& state)
{
    // Each iteration appends 16 MiB in pieces of this size: a piece of 16 bytes means 1,048,576
    // appends.
    const size_t chunk = (size_t)state.range(0);
    std::string piece(chunk, 'x');
    for (auto _ : state) {
        // Starts empty and without reserve, so the cost of growing is part of the figure.
        std::vector<char> v;
        for (int i = 0; i < (1 << 24) / (int)chunk; i++)
            v.insert(v.end(), piece.begin(), piece.end());
        benchmark::DoNotOptimize(v.data());
    }
    // Dividing and multiplying back counts only whole pieces. A piece of 3 bytes would give
    // 16,777,215, while powers of two such as 16 and 256 give the full 16,777,216.
    state.SetBytesProcessed(state.iterations() * (int64_t)((1 << 24) / chunk * chunk));
}

void BM_Append_BinaryBuf(benchmark::State& state)
{
    const size_t chunk = (size_t)state.range(0);
    std::string piece(chunk, 'x');
    for (auto _ : state) {
        CKV_BinaryBuf buf;
        for (int i = 0; i < (1 << 24) / (int)chunk; i++) {
            // Single bytes go through AppendByte, which makes that case the counterpart of
            // push_back; longer pieces go through AppendBlock. The test runs on each append,
            // whatever the size.
            if (chunk == 1)
                buf.AppendByte('x');
            else
                buf.AppendBlock(piece.data(), (KV_STRSIZE)chunk);
        }
        benchmark::DoNotOptimize(buf.GetBuffer());
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)((1 << 24) / chunk * chunk));
}

void BM_Append_StdVectorPushBack(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<char> v;
        for (int i = 0; i < (1 << 24); i++)
            v.push_back('x');
        benchmark::DoNotOptimize(v.data());
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)(1 << 24));
}

} // namespace

// The tail of a registration chain, so it works only after BENCHMARK(...)->. It keeps the key
// count and the time unit the same for the map benchmarks that use it.
#define KV_MAP_SIZES Arg(1000000)->Unit(benchmark::kMillisecond)

BENCHMARK(BM_Insert_StdUnorderedMap)->KV_MAP_SIZES;
BENCHMARK(BM_Insert_MapByteStringToPtr)->KV_MAP_SIZES;
// Runs with 100,000 keys instead of a million, so compare its items per second with the others and
// not its milliseconds.
BENCHMARK(BM_Insert_MapByteStringToPtr_DefaultTable)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Insert_CMapByteStringToPtr)->KV_MAP_SIZES;
BENCHMARK(BM_Lookup_StdUnorderedMap)->KV_MAP_SIZES;
BENCHMARK(BM_Lookup_MapByteStringToPtr)->KV_MAP_SIZES;
BENCHMARK(BM_Lookup_CMapByteStringToPtr)->KV_MAP_SIZES;
BENCHMARK(BM_Append_StdVectorPushBack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Append_StdVector)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Append_BinaryBuf)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);

// Supplies main, which reads the library's command-line flags and runs the benchmarks registered
// above.
BENCHMARK_MAIN();
