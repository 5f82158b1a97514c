#include "packageformat.h"

#include <algorithm>
#include <array>

namespace KVPackage {
namespace {

uint32_t readLE32(const char* p)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

void writeLE32(char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = char((v >> (8 * i)) & 0xFF);
}

using SliceTables = std::array<std::array<uint32_t, 256>, 8>;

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

bool parseStreamHeader(const char* data, qint64 length, StreamHeader* header)
{
    if (length < kStreamHeaderSize)
        return false;
    header->properties = uint8_t(data[0]);
    header->dictionarySize = readLE32(data + 1);
    header->unpackedSize = readLE32(data + 5);
    return true;
}

uint32_t fullWindow(const StreamHeader& header)
{
    return std::max<uint32_t>(header.unpackedSize, 4096);
}

uint32_t firstWindow(const StreamHeader& header)
{
    constexpr uint32_t kFirstWindowCap = 64u << 20;
    return std::min({std::max<uint32_t>(header.dictionarySize, 4096), fullWindow(header), kFirstWindowCap});
}

uint32_t nextWindow(const StreamHeader& header, uint32_t window, quint64 produced)
{
    const uint32_t full = fullWindow(header);
    if (produced <= window || window >= full)
        return 0;
    const quint64 wanted = std::max<quint64>(quint64(window) * 2, produced * 2);
    return uint32_t(std::min<quint64>(wanted, full));
}

void Crc32::update(const void* data, size_t length)
{
    const SliceTables& t = tables();
    const auto* p = static_cast<const unsigned char*>(data);
    uint32_t r = m_crc;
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
    m_crc = r;
}

namespace {
// Devices may hand out less than asked for before their end; only the end stops a read.
bool readFull(QIODevice* device, char* data, qint64 length)
{
    while (length > 0) {
        const qint64 n = device->read(data, length);
        if (n <= 0)
            return false;
        data += n;
        length -= n;
    }
    return true;
}
} // namespace

bool IndexReader::readCount(quint16* count)
{
    char b[2];
    if (!readFull(m_device, b, 2))
        return false;
    *count = quint16(uint8_t(b[0]) | uint8_t(b[1]) << 8);
    return true;
}

bool IndexReader::readEntry(IndexEntry* entry)
{
    char head[2];
    if (!readFull(m_device, head, 2))
        return false;
    const int n = uint8_t(head[0]);
    QByteArray raw(n, '\0');
    if (!readFull(m_device, raw.data(), n))
        return false;
    char size[4];
    if (!readFull(m_device, size, 4))
        return false;
    const int nul = raw.indexOf('\0');
    entry->rawName = raw;
    entry->name = QString::fromUtf8(raw.constData(), nul < 0 ? n : nul);
    entry->name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    entry->size = readLE32(size);
    return true;
}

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

} // namespace KVPackage
