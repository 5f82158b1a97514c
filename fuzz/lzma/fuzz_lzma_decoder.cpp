// The updater's LZMA decoder beside liblzma's on any bytes: both must produce the same bytes
// and end the same way (end marker, data error, or out of input), however the input and the
// output room are cut into pieces.
//   byte 0: properties (lc, lp, pb); byte 1: window (4 KiB << n); bytes 2-3: input and output
//   piece sizes; the rest: the raw stream.
#include "lzmacompare.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kMaxOutput = 1 << 20; // enough for any input the fuzzer makes

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const uint8_t properties = data[0];
    const uint32_t window = 4096u << (data[1] % 8);
    const size_t inStep = data[2] % 64 + 1;
    const size_t outStep = size_t(data[3]) * 17 + 1;
    const unsigned lc = properties % 9, lp = (properties / 9) % 5, pb = properties / 45;
    CLzmaDecoder probe;
    const bool supported = pb <= 4 && lc + lp <= 4;
    if (probe.init(properties, window) != supported)
        std::abort();
    if (!supported)
        return 0;
    const lzmacompare::Outcome a = lzmacompare::reference(data + 4, size - 4, properties, window, kMaxOutput);
    const lzmacompare::Outcome b =
        lzmacompare::own(data + 4, size - 4, properties, window, inStep, outStep, kMaxOutput);
    if (!a.started || !b.started)
        std::abort();
    // Both stop at kMaxOutput the same way only if they agree up to there.
    const size_t n = std::min(a.bytes.size(), b.bytes.size());
    if (n && std::memcmp(a.bytes.data(), b.bytes.data(), n) != 0)
        std::abort();
    if (a.bytes.size() < kMaxOutput && (a.bytes.size() != b.bytes.size() || a.end != b.end))
        std::abort();
    return 0;
}
