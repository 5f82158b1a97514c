// Header, CRC and index reading of an update package, on any bytes.
#include "packageformat.h"

#include <QBuffer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {
void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    KVPackage::Header header;
    if (!KVPackage::parseHeader(bytes, qint64(size), &header))
        return 0;
    const size_t body = size - KVPackage::kHeaderSize;
    KVPackage::Crc32 crc;
    crc.update(data + KVPackage::kHeaderSize, body);
    check(crc.value() == KVPackage::crc32Portable(0, data + KVPackage::kHeaderSize, body),
          "the CRC's fast path differs from its portable one");

    KVPackage::StreamHeader stream;
    if (KVPackage::parseStreamHeader(bytes + KVPackage::kHeaderSize,
                                     qint64(std::min<size_t>(header.streamLength, body)), &stream)) {
        // No window is ever wider than the whole stream needs, nor than the decoder's bound.
        const uint32_t full = std::min(std::max<uint32_t>(stream.unpackedSize, 4096), KVPackage::kMaxWindow);
        const uint32_t first = KVPackage::firstWindow(stream);
        check(first >= 4096 && first <= full, "first window");
        // Widening always grows, stays within the stream's need and twice what was produced.
        const quint64 produced = quint64(first) + body * 64;
        const uint32_t next = KVPackage::nextWindow(stream, first, produced);
        check(next == 0 || (next > first && next <= full &&
                            quint64(next) <= std::max<quint64>(quint64(first) * 2, produced * 2)),
              "next window");
        check(KVPackage::nextWindow(stream, first, first) == 0, "widening without need");
    }

    // Where the header puts the index, or right after the header when it points past the end.
    const size_t start = header.streamLength <= body ? KVPackage::kHeaderSize + header.streamLength
                                                     : size_t(KVPackage::kHeaderSize);
    QByteArray index = QByteArray::fromRawData(bytes + start, int(size - start));
    QBuffer device(&index);
    device.open(QIODevice::ReadOnly);
    KVPackage::IndexReader reader(&device);
    quint16 count = 0;
    if (!reader.readCount(&count))
        return 0;
    for (int i = 0; i < count; ++i) {
        KVPackage::IndexEntry entry;
        if (!reader.readEntry(&entry))
            break;
        check(entry.rawName.size() <= 255, "name longer than its length byte");
        check(!entry.name.contains(QLatin1Char('\\')), "backslash left in a name");
        QStringList parts;
        if (!KVPackage::splitEntryName(entry.name, &parts))
            continue;
        for (const QString& part : parts) {
            check(!part.isEmpty() && part != QLatin1String(".") && part != QLatin1String(".."),
                  "bad component");
            check(!part.contains(QLatin1Char('/')) && !part.contains(QChar(0)),
                  "separator or NUL in a component");
        }
    }
    return 0;
}
