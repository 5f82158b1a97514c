#include "packageformat.h"

#include <algorithm>
#include <array>

// Carry-less multiplication for the CRC, compiled for its own functions only and chosen at run
// time, so the rest of the build needs no instruction-set flags.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KV_CRC_CLMUL 1
#include <immintrin.h>
#else
#define KV_CRC_CLMUL 0
#endif

namespace KVPackage {
namespace {

uint32_t readLE32(const char* p)
{
    // Plain char may be signed; going through unsigned char keeps a byte such as 0x80 from being
    // sign-extended over the higher bytes.
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

void writeLE32(char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = char((v >> (8 * i)) & 0xFF);
}

using SliceTables = std::array<std::array<uint32_t, 256>, 8>;

// t[0] is the usual byte-at-a-time table for a register shifted left, top bit first. The other
// seven let Crc32::update take eight bytes per step.
SliceTables makeTables()
{
    SliceTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 24;
        for (int k = 0; k < 8; ++k)
            r = (r & 0x80000000u) ? (r << 1) ^ kPolynomial : (r << 1);
        t[0][i] = r;
    }
    // t[k][i]: the register after byte i followed by k zero bytes.
    for (int k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i)
            t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
    return t;
}

const SliceTables& tables()
{
    static const SliceTables t = makeTables();
    return t;
}

} // namespace

// Only the fields at offsets 0, 8 and 16 are read; the bytes between and after them are ignored,
// and composeHeader leaves them zero. *header is untouched on failure.
bool parseHeader(const char* data, qint64 length, Header* header)
{
    if (length < kHeaderSize)
        return false;
    Header h;
    h.magic = readLE32(data);
    h.crc = readLE32(data + 8);
    h.streamLength = readLE32(data + 16);
    if (h.magic != kMagic)
        return false;
    *header = h;
    return true;
}

QByteArray composeHeader(const Header& header)
{
    QByteArray out(kHeaderSize, '\0');
    writeLE32(out.data(), header.magic);
    writeLE32(out.data() + 8, header.crc);
    writeLE32(out.data() + 16, header.streamLength);
    return out;
}

// The upper half of the 64-bit size, bytes 9 to 12, is not looked at, so an all-ones size arrives
// as kUnknownSize.
bool parseStreamHeader(const char* data, qint64 length, StreamHeader* header)
{
    if (length < kStreamHeaderSize)
        return false;
    header->properties = uint8_t(data[0]);
    header->dictionarySize = readLE32(data + 1);
    header->unpackedSize = readLE32(data + 5);
    return true;
}

QByteArray composeStreamHeader(uint8_t properties, uint32_t dictionarySize, quint64 unpackedSize)
{
    QByteArray out(kStreamHeaderSize, '\0');
    out[0] = char(properties);
    writeLE32(out.data() + 1, dictionarySize);
    writeLE32(out.data() + 5, uint32_t(unpackedSize));
    writeLE32(out.data() + 9, uint32_t(unpackedSize >> 32));
    return out;
}

namespace {
// Any distance up to the unpacked size is valid, so that is all a window ever needs.
uint32_t fullWindow(const StreamHeader& header)
{
    // An unknown size is the largest uint32_t, so it needs no case of its own: the minimum brings
    // it down to kMaxWindow.
    return std::min(std::max<uint32_t>(header.unpackedSize, 4096), kMaxWindow);
}
} // namespace

uint32_t firstWindow(const StreamHeader& header)
{
    // A declared 1 MiB with 10000 unpacked bytes gives 10000; a declared 0 gives 4096, the
    // smallest dictionary the decoder takes.
    return std::min(std::max<uint32_t>(header.dictionarySize, 4096), fullWindow(header));
}

uint32_t nextWindow(const StreamHeader& header, uint32_t window, quint64 produced)
{
    const uint32_t full = fullWindow(header);
    if (produced <= window || window >= full)
        return 0;
    // With window 4096, 10000 bytes produced and 1 MiB unpacked, the next window is 20000. The
    // result exceeds the old window, since that was below full, so retries come to an end. The
    // doubling is done in 64 bits to avoid wrapping.
    const quint64 wanted = std::max<quint64>(quint64(window) * 2, produced * 2);
    return uint32_t(std::min<quint64>(wanted, full));
}

uint32_t crc32Portable(uint32_t crc, const void* data, size_t length)
{
    const SliceTables& t = tables();
    const auto* p = static_cast<const unsigned char*>(data);
    uint32_t r = crc;
    while (length >= 8) {
        const uint32_t a = r ^ (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
        const uint32_t b = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
        r = t[7][a >> 24] ^ t[6][(a >> 16) & 0xFF] ^ t[5][(a >> 8) & 0xFF] ^ t[4][a & 0xFF] ^ t[3][b >> 24] ^
            t[2][(b >> 16) & 0xFF] ^ t[1][(b >> 8) & 0xFF] ^ t[0][b & 0xFF];
        p += 8;
        length -= 8;
    }
    while (length--)
        r = (r << 8) ^ t[0][(r >> 24) ^ *p++];
    return r;
}

#if KV_CRC_CLMUL
namespace {

// The CRC is M * x^32 mod P for the message M read as a polynomial, first byte's top bit
// highest. Carry-less multiplication folds M 128 bits at a time: a register A followed by D
// more bits counts as A * x^D, and A_hi * (x^(D+64) mod P) ^ A_lo * (x^D mod P) is a 96-bit
// value congruent to it, added into the piece D bits on. Registers hold their 16 bytes
// byte-swapped, so bit 127 is the first byte's top bit. The constants come from P itself.
uint32_t xPowerModP(unsigned n)
{
    uint32_t r = 1;
    while (n--)
        r = (r & 0x80000000u) ? (r << 1) ^ kPolynomial : (r << 1);
    return r;
}

constexpr uint64_t kFullPolynomial = uint64_t(1) << 32 | kPolynomial; // P with its x^32 term

// floor(x^64 / P) by long division: 33 bits.
uint64_t barrettQuotient()
{
    uint64_t remainder = 0;
    uint64_t quotient = 0;
    for (int bit = 64; bit >= 0; --bit) {
        remainder = remainder << 1 | (bit == 64 ? 1 : 0);
        quotient <<= 1;
        if (remainder >> 32) {
            remainder ^= kFullPolynomial;
            quotient |= 1;
        }
    }
    return quotient;
}

struct FoldConstants
{
    uint64_t block[2] = {}; // x^512, x^576 mod P: a register moved one 64-byte block on
    uint64_t piece[2] = {}; // x^128, x^192 mod P: a register moved one 16-byte piece on
    // x^96 and x^64 mod P: the last register times x^32, brought down to 64 bits.
    uint64_t x96 = 0;
    uint64_t x64 = 0;
    uint64_t mu = 0; // floor(x^64 / P)
};

const FoldConstants& foldConstants()
{
    static const FoldConstants c = [] {
        FoldConstants k;
        k.block[0] = xPowerModP(512);
        k.block[1] = xPowerModP(576);
        k.piece[0] = xPowerModP(128);
        k.piece[1] = xPowerModP(192);
        k.x96 = xPowerModP(96);
        k.x64 = xPowerModP(64);
        k.mu = barrettQuotient();
        return k;
    }();
    return c;
}

#define KV_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

KV_CLMUL_TARGET __m128i loadBigEndian(const unsigned char* p)
{
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

// acc moved on by the distance k's constants stand for, added into next.
KV_CLMUL_TARGET __m128i fold(__m128i acc, __m128i k, __m128i next)
{
    const __m128i low = _mm_clmulepi64_si128(acc, k, 0x00);
    const __m128i high = _mm_clmulepi64_si128(acc, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

// The register r (the message so far, modulo P) times x^32 modulo P: the CRC.
KV_CLMUL_TARGET uint32_t reduce(__m128i r, const FoldConstants& c)
{
    // r_hi * x^96 + r_lo * x^32: 96 bits.
    const __m128i t96 = _mm_xor_si128(_mm_clmulepi64_si128(r, _mm_set_epi64x(0, int64_t(c.x96)), 0x01),
                                      _mm_slli_si128(_mm_move_epi64(r), 4));
    // Its top 32 bits times x^64 mod P, plus its low 64 bits: 64 bits.
    const __m128i t64 = _mm_xor_si128(_mm_clmulepi64_si128(t96, _mm_set_epi64x(0, int64_t(c.x64)), 0x01),
                                      _mm_move_epi64(t96));
    // Barrett: the quotient t64 / P is exactly (t64_hi * mu) / x^32, the remainder t64 - q * P.
    const __m128i q = _mm_srli_epi64(
        _mm_clmulepi64_si128(_mm_srli_epi64(t64, 32), _mm_set_epi64x(0, int64_t(c.mu)), 0x00), 32);
    const __m128i qp = _mm_clmulepi64_si128(q, _mm_set_epi64x(0, int64_t(kFullPolynomial)), 0x00);
    return uint32_t(_mm_cvtsi128_si32(_mm_xor_si128(t64, qp)));
}

// The CRC after the whole 16-byte pieces of p (length at least 64); the caller adds the rest.
KV_CLMUL_TARGET uint32_t clmulCrc(uint32_t crc, const unsigned char* p, size_t length)
{
    const FoldConstants& c = foldConstants();
    // The register so far is added into the message's first 32 bits.
    __m128i a0 = _mm_xor_si128(loadBigEndian(p), _mm_set_epi32(int(crc), 0, 0, 0));
    __m128i a1 = loadBigEndian(p + 16);
    __m128i a2 = loadBigEndian(p + 32);
    __m128i a3 = loadBigEndian(p + 48);
    p += 64;
    length -= 64;
    const __m128i block = _mm_set_epi64x(int64_t(c.block[1]), int64_t(c.block[0]));
    for (; length >= 64; p += 64, length -= 64) {
        a0 = fold(a0, block, loadBigEndian(p));
        a1 = fold(a1, block, loadBigEndian(p + 16));
        a2 = fold(a2, block, loadBigEndian(p + 32));
        a3 = fold(a3, block, loadBigEndian(p + 48));
    }
    const __m128i piece = _mm_set_epi64x(int64_t(c.piece[1]), int64_t(c.piece[0]));
    __m128i r = fold(fold(fold(a0, piece, a1), piece, a2), piece, a3);
    for (; length >= 16; p += 16, length -= 16)
        r = fold(r, piece, loadBigEndian(p));
    return reduce(r, c);
}

bool cpuHasClmul()
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    }();
    return has;
}

} // namespace
#endif

bool crc32Accelerated()
{
#if KV_CRC_CLMUL
    return cpuHasClmul();
#else
    return false;
#endif
}

void Crc32::update(const void* data, size_t length)
{
    const auto* p = static_cast<const unsigned char*>(data);
#if KV_CRC_CLMUL
    if (length >= 64 && cpuHasClmul()) {
        const size_t whole = length & ~size_t(15);
        m_crc = clmulCrc(m_crc, p, whole);
        p += whole;
        length -= whole;
    }
#endif
    m_crc = crc32Portable(m_crc, p, length);
}

IndexReader::IndexReader(QIODevice* device)
    : m_source([device](char* data, qint64 length) {
          // Devices may hand out less than asked for before their end; only the end stops.
          while (length > 0) {
              // Zero and negative results both count as the end, so the device must be one that
              // blocks or already has its data. The reader keeps only the pointer: the device has
              // to outlive it.
              const qint64 n = device->read(data, length);
              if (n <= 0)
                  return false;
              data += n;
              length -= n;
          }
          return true;
      })
{
}

bool IndexReader::readCount(quint16* count)
{
    char b[2];
    if (!m_source(b, 2))
        return false;
    *count = quint16(uint8_t(b[0]) | uint8_t(b[1]) << 8);
    return true;
}

// An entry is a length byte, a second byte that is read and ignored, the name, and a 4-byte size.
// *entry is written only after all reads succeed, but a failed read may already have used up
// source bytes.
bool IndexReader::readEntry(IndexEntry* entry)
{
    char head[2];
    if (!m_source(head, 2))
        return false;
    const int n = uint8_t(head[0]);
    QByteArray raw(n, '\0');
    if (n > 0 && !m_source(raw.data(), n))
        return false;
    char size[4];
    if (!m_source(size, 4))
        return false;
    const int nul = raw.indexOf('\0');
    entry->rawName = raw;
    entry->name = QString::fromUtf8(raw.constData(), nul < 0 ? n : nul);
    // Has to happen before splitEntryName sees the name, because that splits at "/" only.
    entry->name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    entry->size = readLE32(size);
    return true;
}

// Dropping empty parts also takes off a leading "/", so an absolute name lands below the target.
// Only a part that is exactly ".." is refused; "..a" passes. A name such as "/" or "." succeeds
// with no components, and *components is left alone on failure.
bool splitEntryName(const QString& name, QStringList* components)
{
    QStringList parts;
    for (const QString& part : name.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String(".."))
            return false;
        if (part != QLatin1String("."))
            parts << part;
    }
    *components = parts;
    return true;
}

// Writes what IndexReader reads: a 16-bit count, then per entry the length byte, a zero byte, the
// name and the size. The length byte holds at most 255, and the count at most 65535.
QByteArray composeIndex(const QVector<QPair<QByteArray, uint32_t>>& entries)
{
    QByteArray out;
    char word[4];
    out.append(char(entries.size() & 0xFF)).append(char((entries.size() >> 8) & 0xFF));
    for (const auto& entry : entries) {
        out.append(char(uint8_t(entry.first.size()))).append('\0').append(entry.first.left(255));
        writeLE32(word, entry.second);
        out.append(word, 4);
    }
    return out;
}

} // namespace KVPackage
