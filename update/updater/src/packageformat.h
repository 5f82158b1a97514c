#pragma once
// The update package format in one place, for the unpacker, the release tool and the tests:
// the 28-byte header, the LZMA-alone stream header, the body's CRC-32 and the file index (read
// and composed). The tests' encoder is in their support (packageencoder.h).
#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>
#include <functional>

namespace KVPackage {

constexpr uint32_t kMagic = 0x19780625u;
constexpr uint32_t kPolynomial = 0x19780625u;
constexpr int kHeaderSize = 28;
constexpr int kStreamHeaderSize = 13; // LZMA-alone: properties, dictionary, 64-bit size
// What the low 32 bits of the all-ones "size unknown" marker leave: the stream ends itself.
constexpr uint32_t kUnknownSize = 0xFFFFFFFFu;
// The most history a decoder keeps: a stream reaching further back is refused.
constexpr uint32_t kMaxWindow = 64u << 20;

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
QByteArray composeStreamHeader(uint8_t properties, uint32_t dictionarySize, quint64 unpackedSize);

// A conforming encoder never reaches back further than the dictionary it declared, so a
// decoder starts with that window (at most what the whole unpacked stream needs) and widens
// it only when the data reach further back: nextWindow gives the window for another try after
// a data error at `produced` bytes, or 0 when a wider one cannot help (it already covered
// everything produced, or it is at the bound kMaxWindow).
uint32_t firstWindow(const StreamHeader& header);
uint32_t nextWindow(const StreamHeader& header, uint32_t window, quint64 produced);

// Incremental form of the package CRC (MSB first, polynomial 0x19780625, init 0, no final
// XOR), same result as CKV_Fzip::RunCRC32 for any split of the data. Folds 64 bytes per step
// with carry-less multiplication where the CPU has it, otherwise crc32Portable.
class Crc32
{
public:
    void update(const void* data, size_t length);
    uint32_t value() const { return m_crc; }

private:
    uint32_t m_crc = 0;
};

// The portable path of Crc32: the register crc carried on over data, eight bytes per step
// through tables, on any CPU. Crc32's fast path must always agree with it.
uint32_t crc32Portable(uint32_t crc, const void* data, size_t length);
// True when Crc32 folds with carry-less multiplication on this CPU.
bool crc32Accelerated();

struct IndexEntry
{
    QByteArray rawName; // the n name bytes as stored
    QString name;       // up to the first NUL, UTF-8, "\" turned into "/"
    uint32_t size = 0;
    bool isDirectory() const { return size == 0 && name.endsWith(QLatin1Char('/')); }
};

// Reads the index entry by entry from a source of bytes positioned at its start. The source
// fills exactly the bytes asked for, or returns false at the end of the data.
class IndexReader
{
public:
    using Source = std::function<bool(char* data, qint64 length)>;
    explicit IndexReader(Source source) : m_source(std::move(source)) {}
    explicit IndexReader(QIODevice* device);
    // False when the source ends before the 2-byte count.
    bool readCount(quint16* count);
    // False when the source ends inside the entry.
    bool readEntry(IndexEntry* entry);

private:
    Source m_source;
};

// The index for entries given as stored names and sizes.
QByteArray composeIndex(const QVector<QPair<QByteArray, uint32_t>>& entries);

// Splits an entry name into its path components below the target directory, dropping empty
// and "." components (so "/a//b" is "a/b"). False for a name with a ".." component.
bool splitEntryName(const QString& name, QStringList* components);

} // namespace KVPackage
