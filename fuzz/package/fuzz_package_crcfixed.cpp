// Whole unpacking of packages whose magic and CRC are made right before each run, so that
// mutations get past the CRC into the stream and the index. A successful unpacking must hold
// what liblzma's own decoding of the same stream gives, file by file in index order; a failed
// one must leave nothing in the target.
#include "kvfzip.h"
#include "lzmacompare.h"
#include "packageformat.h"

#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHash>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

QString g_root;

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// The package with the magic and the CRC of its body written into its header.
QByteArray fixedUp(const uint8_t* data, size_t size)
{
    QByteArray package(reinterpret_cast<const char*>(data), int(size));
    KVPackage::Header header;
    KVPackage::parseHeader(package.constData(), package.size(), &header);
    header.magic = KVPackage::kMagic;
    header.streamLength = uint32_t(uint8_t(package[16])) | uint32_t(uint8_t(package[17])) << 8 |
                          uint32_t(uint8_t(package[18])) << 16 | uint32_t(uint8_t(package[19])) << 24;
    KVPackage::Crc32 crc;
    crc.update(package.constData() + KVPackage::kHeaderSize, size_t(package.size() - KVPackage::kHeaderSize));
    header.crc = crc.value();
    const QByteArray head = KVPackage::composeHeader(header);
    // Only the fields the header holds change; the bytes it does not read stay as they were.
    for (int offset : {0, 8, 16})
        package.replace(offset, 4, head.mid(offset, 4));
    return package;
}

// What each file of the index should hold after the unpacking: for a name listed twice, its
// last copy. Compared with the files in the target.
void compareWithReference(const QByteArray& package, const QString& area)
{
    KVPackage::Header header;
    check(KVPackage::parseHeader(package.constData(), package.size(), &header),
          "header of an unpacked package");
    const auto* stream = reinterpret_cast<const uint8_t*>(package.constData()) + KVPackage::kHeaderSize;
    QByteArray index = package.mid(KVPackage::kHeaderSize + int(header.streamLength));
    QBuffer device(&index);
    device.open(QIODevice::ReadOnly);
    KVPackage::IndexReader reader(&device);
    quint16 count = 0;
    check(reader.readCount(&count), "index of an unpacked package");
    QHash<QString, QPair<quint64, quint32>> files; // path: offset in the stream, size
    quint64 offset = 0;
    for (int i = 0; i < count; ++i) {
        KVPackage::IndexEntry entry;
        QStringList parts;
        check(reader.readEntry(&entry) && KVPackage::splitEntryName(entry.name, &parts), "index entry");
        if (!entry.isDirectory())
            files.insert(parts.join(QLatin1Char('/')), {offset, entry.size});
        offset += entry.size;
    }
    const lzmacompare::Outcome reference = lzmacompare::reference(stream, header.streamLength);
    check(reference.end == lzmacompare::End::Complete,
          "unpacked a stream liblzma does not decode to its end");
    check(reference.bytes.size() >= offset, "unpacked more than liblzma decodes");
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        QFile file(area + it.key());
        check(file.open(QIODevice::ReadOnly), "packaged file missing");
        const QByteArray expected(reinterpret_cast<const char*>(reference.bytes.data()) + it.value().first,
                                  int(it.value().second));
        check(file.readAll() == expected, "packaged file differs from liblzma's decoding");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qInstallMessageHandler(quiet);
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fuzz-crcfixed-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        std::abort();
    g_root = QString::fromStdString(tmpl);
    std::atexit([] { QDir(g_root).removeRecursively(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < size_t(KVPackage::kHeaderSize) || size > (4u << 20))
        return 0;
    const QByteArray package = fixedUp(data, size);
    const QString area = g_root + "/target/";
    QDir(area).removeRecursively();
    QDir().mkpath(area);
    const QString path = g_root + "/input.pkg";
    {
        QFile f(path);
        check(f.open(QIODevice::WriteOnly | QIODevice::Truncate), "scratch package");
        f.write(package);
    }
    const int code = CKV_Fzip::Unzip2(path, area);
    check(code >= -4 && code <= 1, "result code");
    check(code != CKV_Fzip::kUnzipBadCrc, "CRC refused after it was fixed");
    if (code == CKV_Fzip::kUnzipOk)
        compareWithReference(package, area);
    else
        check(QDir(area).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty(),
              "a failed unpacking left files behind");
    return 0;
}
