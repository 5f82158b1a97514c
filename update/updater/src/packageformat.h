#pragma once
// Layout of an update package file, shared by the unpacker and the release tool:
// the 28-byte header, the body's CRC-32 and the file index that follows the LZMA stream.
#include <QByteArray>
#include <QIODevice>
#include <QStringList>

#include <cstdint>

namespace KVPackage {

constexpr uint32_t kMagic = 0x19780625u;
constexpr uint32_t kPolynomial = 0x19780625u;
constexpr int kHeaderSize = 28;
constexpr int kStreamHeaderSize = 13; // LZMA-alone: properties, dictionary, 64-bit size

struct Header
{
    uint32_t magic = 0;
    uint32_t crc = 0;
    uint32_t streamLength = 0; // L: bytes of LZMA stream at offset 28
};

// False when fewer than 28 bytes are given or the magic differs.
bool parseHeader(const char* data, qint64 length, Header* header);
QByteArray composeHeader(const Header& header);

struct StreamHeader
{
    uint8_t properties = 0;
    uint32_t dictionarySize = 0;
    uint32_t unpackedSize = 0; // only the low 32 bits of the 64-bit field count
};
bool parseStreamHeader(const char* data, qint64 length, StreamHeader* header);

// Any distance up to the unpacked size is valid in these streams, but a conforming encoder
// never reaches back further than the dictionary it declared. Decoders start with that
// window, capped so that declared sizes alone never reserve much memory, and widen it only
// when the data reach further back than it: nextWindow gives the window for another try
// after a data error at `produced` bytes, or 0 when a wider one cannot help (the window
// already covered everything produced). The window never exceeds twice what the data
// produced, nor what the whole unpacked stream needs.
uint32_t firstWindow(const StreamHeader& header);
uint32_t nextWindow(const StreamHeader& header, uint32_t window, quint64 produced);
uint32_t fullWindow(const StreamHeader& header);

// Incremental form of the package CRC (MSB first, polynomial 0x19780625, init 0, no final
// XOR); eight bytes per step, same result as CKV_Fzip::RunCRC32.
class Crc32
{
public:
    void update(const void* data, size_t length);
    uint32_t value() const { return m_crc; }

private:
    uint32_t m_crc = 0;
};

struct IndexEntry
{
    QByteArray rawName; // the n name bytes as stored
    QString name;       // up to the first NUL, UTF-8, "\" turned into "/"
    uint32_t size = 0;
    bool isDirectory() const { return size == 0 && name.endsWith(QLatin1Char('/')); }
};

// Reads the index entry by entry from a device positioned at its start.
class IndexReader
{
public:
    explicit IndexReader(QIODevice* device) : m_device(device) {}
    // False when the device ends before the 2-byte count.
    bool readCount(quint16* count);
    // False when the device ends inside the entry.
    bool readEntry(IndexEntry* entry);

private:
    QIODevice* m_device;
};

// Splits an entry name into its path components below the target directory, dropping empty
// and "." components (so "/a//b" is "a/b"). False for a name with a ".." component.
bool splitEntryName(const QString& name, QStringList* components);

} // namespace KVPackage
