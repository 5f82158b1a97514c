/*
 * Builds, lists, checks, unpacks and signs packages made of a fixed header, one LZMA stream
 * holding all file contents end to end, and an index of names and sizes. When packing, collect
 * fixes the order of entries, and PackageWriter must first write the stream and then finish with
 * the index and the real header, both from that same list. Reading starts with openPackage, whose
 * header gives the stream length and so the place of the index; full decoding is left to CKV_Fzip.
 * Keys and signatures travel as base64 text. Helpers either fill an error string or print through
 * fail, and the public functions turn both into an exit status.
 */
#include "packagetool.h"

#include "kvfzip.h"
#include "lzmaencoder.h"
#include "packageformat.h"
#include "packagesignature.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>
#include <QTemporaryDir>

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace kvpack {
namespace {

constexpr qint64 kChunk = 1 << 20;
// Below this size a package is done before a progress line would help.
constexpr quint64 kProgressThreshold = 64ull << 20;

// Returns kFailed so that a command can print and leave in one statement; helpers returning bool
// call it for the message alone.
int fail(const QString& text)
{
    std::fprintf(stderr, "kvpack: %s\n", qPrintable(text));
    return kFailed;
}

// One line on stderr that follows a long job: rewritten in place on a terminal, one line per
// tenth otherwise.
class ProgressLine
{
public:
    // Whether to show anything is settled once from the size. The terminal test looks at
    // descriptor 2 because the line goes to stderr.
    explicit ProgressLine(quint64 size) : m_active(size >= kProgressThreshold), m_tty(isatty(2)) {}
    // The terminal form never ends its line, so the newline is added here, but only if something
    // was drawn.
    ~ProgressLine()
    {
        if (m_active && m_tty && m_last >= 0)
            std::fputc('\n', stderr);
    }
    void report(const char* what, quint64 done, quint64 total)
    {
        if (!m_active || total == 0)
            return;
        const int percent = int(done * 100 / total);
        // Compares pointers, not text, so callers must pass string literals. A new phase resets
        // the last figure and is shown at once, even at the same percentage.
        if (what != m_what)
            m_last = -1;
        // Off a terminal, a line appears when the tens digit changes: after 10%, 11 to 19 are
        // skipped and 20 is printed. The test for m_last >= 0 is needed because -1 / 10 is 0 in
        // C++, which would swallow the first report below 10%.
        if (percent == m_last || (!m_tty && percent / 10 == m_last / 10 && m_last >= 0))
            return;
        m_what = what;
        m_last = percent;
        // The name is padded to eight columns so that each redraw after "\r" covers the one before
        // it.
        std::fprintf(stderr, m_tty ? "\r%-8s %3d%%" : "%s %d%%\n", what, percent);
        std::fflush(stderr);
    }

private:
    bool m_active;
    bool m_tty;
    const char* m_what = nullptr;
    int m_last = -1;
};

// One future index entry. The size is 32 bits wide like the index field and stays 0 for a
// directory.
struct Item
{
    QByteArray name; // as stored in the index, directories with a trailing "/"
    QString path;    // on disk
    quint32 size = 0;
    bool directory = false;
};

// Every entry below root, each level sorted by its UTF-8 name so that the same tree always
// gives the same package; a directory comes just before what it holds.
bool collect(const QString& root, const QString& rel, std::vector<Item>* items, quint64* total,
             QString* error)
{
    QDir dir(rel.isEmpty() ? root : root + '/' + rel);
    QFileInfoList infos = dir.entryInfoList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::NoSort);
    // Comparing bytes keeps the order independent of the locale: "B" (0x42) sorts before "a"
    // (0x61). The order must be fixed because entryInfoList was asked for unsorted results.
    std::sort(infos.begin(), infos.end(), [](const QFileInfo& a, const QFileInfo& b) {
        return a.fileName().toUtf8() < b.fileName().toUtf8();
    });
    for (const QFileInfo& info : infos) {
        const QString name = rel.isEmpty() ? info.fileName() : rel + '/' + info.fileName();
        // Must come before the isDir and isFile tests, which follow links: a link to a directory
        // would otherwise be walked as if it were part of the tree.
        if (info.isSymLink()) {
            *error = QStringLiteral("%1: symbolic links cannot be packaged").arg(info.filePath());
            return false;
        }
        Item item;
        item.path = info.filePath();
        item.directory = info.isDir();
        item.name = name.toUtf8() + (item.directory ? "/" : "");
        // The index reads "\" as a directory separator, so such a name would not come back.
        if (info.fileName().contains('\\')) {
            *error = QStringLiteral("%1: a backslash in a name cannot be packaged").arg(info.filePath());
            return false;
        }
        // The limit applies to the whole relative path in UTF-8 bytes, including a directory's
        // trailing "/", so a directory path itself may have at most 254 bytes.
        if (item.name.size() > 255) {
            *error = QStringLiteral("%1: name longer than 255 bytes").arg(QString::fromUtf8(item.name));
            return false;
        }
        // Turns away FIFOs, sockets and devices, which the System filter lists along with regular
        // files.
        if (!item.directory && !info.isFile()) {
            *error = QStringLiteral("%1: not a regular file").arg(info.filePath());
            return false;
        }
        if (!item.directory) {
            if (info.size() > 0xFFFFFFFFll) {
                *error = QStringLiteral("%1: larger than 4 GiB - 1").arg(info.filePath());
                return false;
            }
            item.size = quint32(info.size());
            *total += item.size;
        }
        items->push_back(item);
        // The index stores its count in 16 bits. The test follows the push, so 65535 entries pass
        // and the next one fails.
        if (items->size() > 65535) {
            *error = QStringLiteral("more than 65535 entries");
            return false;
        }
        // The directory was pushed before this call, which gives the parent-first order that
        // lintIndex demands.
        if (item.directory && !collect(root, name, items, total, error))
            return false;
    }
    return true;
}

// Writes a package body in one pass: a placeholder header, the LZMA-alone stream of every
// file in index order, the index; then the header with the body's CRC.
class PackageWriter
{
public:
    // Reserves the header's space with zeros, since the CRC and the stream length are known only
    // at the end; finish seeks back to fill them in.
    explicit PackageWriter(QSaveFile* file) : m_file(file)
    {
        m_ok = file->write(QByteArray(KVPackage::kHeaderSize, '\0')) == KVPackage::kHeaderSize;
    }
    quint64 streamLength() const { return m_streamLength; }

    // Encodes all files through one encoder as a single stream. Its length counts the stream
    // header as well as the compressed data, but not the index.
    bool writeStream(const std::vector<Item>& items, quint64 total, CLzmaEncoder* encoder, QString* error)
    {
        // The stream carries no end marker, so the total announced here is what ends decoding;
        // encodeFile has to deliver exactly that many bytes across all files.
        const QByteArray head =
            KVPackage::composeStreamHeader(encoder->properties(), encoder->dictionarySize(), total);
        m_streamLength = quint64(head.size());
        body(head.constData(), size_t(head.size()));
        // A false result on a failed write stops the encoder, which then reports failure itself;
        // encoderFailed tells the two causes apart by m_ok.
        auto sink = [this](const uint8_t* data, size_t n) {
            m_streamLength += n;
            return body(data, n);
        };
        ProgressLine progress(total);
        std::unique_ptr<char[]> buf(new char[kChunk]);
        quint64 done = 0;
        for (const Item& item : items) {
            if (!item.directory &&
                !encodeFile(item, encoder, sink, buf.get(), &done, total, &progress, error))
                return false;
        }
        // The stream is finished just once, after the last file. Until then the encoder may still
        // hold back data from earlier files.
        if (!encoder->encode(nullptr, 0, true, sink))
            return encoderFailed(error);
        // The input total is limited by create, but data that does not compress can come out
        // slightly larger than it went in, and the header field has 32 bits.
        if (m_streamLength > 0xFFFFFFFFull) {
            *error = QStringLiteral("compressed stream larger than 4 GiB - 1");
            return false;
        }
        return true;
    }

    bool finish(const std::vector<Item>& items, QString* error)
    {
        QVector<QPair<QByteArray, uint32_t>> entries;
        // Entries hold no offsets, so their order must be that of the stream: with sizes 5, 0 and
        // 7, the third file's data starts at byte 5.
        for (const Item& item : items)
            entries.append({item.name, item.size});
        const QByteArray index = KVPackage::composeIndex(entries);
        body(index.constData(), size_t(index.size()));
        KVPackage::Header header;
        header.magic = KVPackage::kMagic;
        // Taken after the index has gone through body, so the CRC covers the stream header, the
        // stream and the index, but not the package header.
        header.crc = m_crc.value();
        header.streamLength = uint32_t(m_streamLength);
        // An error left empty on failure tells create to report the file's own error string
        // instead.
        error->clear();
        // commit must come last, as it moves the file to its final name. Any earlier failure
        // short-circuits past it, and QSaveFile then drops its temporary file and leaves an old
        // package untouched.
        return m_ok && m_file->seek(0) &&
               m_file->write(KVPackage::composeHeader(header)) == KVPackage::kHeaderSize && m_file->commit();
    }

private:
    // Everything after the package header goes through here so that the CRC and the file agree.
    // Once a write fails, m_ok stays false and nothing more is written.
    bool body(const void* data, size_t n)
    {
        m_crc.update(data, n);
        m_ok = m_ok && m_file->write(static_cast<const char*>(data), qint64(n)) == qint64(n);
        return m_ok;
    }

    bool encoderFailed(QString* error) const
    {
        *error = m_ok ? QStringLiteral("LZMA encoder failed")
                      : QStringLiteral("%1: cannot write").arg(m_file->fileName());
        return false;
    }

    template <typename Sink>
    bool encodeFile(const Item& item, CLzmaEncoder* encoder, Sink& sink, char* buf, quint64* done,
                    quint64 total, ProgressLine* progress, QString* error)
    {
        QFile in(item.path);
        if (!in.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("%1: cannot open: %2").arg(item.path, in.errorString());
            return false;
        }
        quint64 read = 0;
        for (;;) {
            const qint64 n = in.read(buf, kChunk);
            if (n < 0) {
                *error = QStringLiteral("%1: cannot read").arg(item.path);
                return false;
            }
            read += quint64(n);
            // Stops as soon as the file proves longer than collect saw, before the surplus reaches
            // the encoder. With a recorded size of 10 and a first read of 12, nothing is encoded
            // and the size check below fails.
            if (n == 0 || read > item.size)
                break;
            if (!encoder->encode(reinterpret_cast<const uint8_t*>(buf), size_t(n), false, sink))
                return encoderFailed(error);
            *done += quint64(n);
            progress->report("pack", *done, total);
        }
        // Catches shrinking as well as growth. The stream header already announces a total based
        // on the old size, so a difference would shift the data of all later files.
        if (read != item.size) {
            *error = QStringLiteral("%1: changed size while being packed").arg(item.path);
            return false;
        }
        return true;
    }

    QSaveFile* m_file;
    KVPackage::Crc32 m_crc;
    quint64 m_streamLength = 0;
    bool m_ok = true;
};

// Codes without a case of their own share the decoding message; the callers print the number
// beside it, so they can still be told apart.
QString unzipReason(int code)
{
    switch (code) {
    case CKV_Fzip::kUnzipCannotCreateFile:
        return QStringLiteral("a packaged file cannot be created, or an entry name was refused");
    case CKV_Fzip::kUnzipBadHeader:
        return QStringLiteral("not a package (short header, wrong magic, or stream longer than the file)");
    case CKV_Fzip::kUnzipBadCrc:
        return QStringLiteral("CRC mismatch");
    case CKV_Fzip::kUnzipCannotOpen:
        return QStringLiteral("cannot open or read the package");
    default:
        return QStringLiteral("stream cannot be decoded, ends before its index does, or reaches back further "
                              "than the decoder's 64 MiB");
    }
}

// An open package as openPackage leaves it; body counts the bytes behind the package header, which
// are stream and index together.
struct Opened
{
    QFile file;
    KVPackage::Header header;
    qint64 body = 0;
};

// Opens a package and reads its header; false with the reason printed.
bool openPackage(const QString& path, Opened* p)
{
    p->file.setFileName(path);
    if (!p->file.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("%1: cannot open: %2").arg(path, p->file.errorString()));
        return false;
    }
    char head[KVPackage::kHeaderSize];
    const qint64 n = p->file.read(head, sizeof head);
    if (n < KVPackage::kHeaderSize) {
        fail(QStringLiteral("%1: shorter than the 28-byte header").arg(path));
        return false;
    }
    if (!KVPackage::parseHeader(head, n, &p->header)) {
        fail(QStringLiteral("%1: wrong magic (not an update package)").arg(path));
        return false;
    }
    p->body = p->file.size() - KVPackage::kHeaderSize;
    // Keeps the later seek to the index within the file. A stream that fills the whole body passes
    // here and fails when the index count is read.
    if (qint64(p->header.streamLength) > p->body) {
        fail(QStringLiteral("%1: stream length %2 exceeds the body of %3 bytes")
                 .arg(path)
                 .arg(p->header.streamLength)
                 .arg(p->body));
        return false;
    }
    return true;
}

bool readStreamHeader(Opened* p, KVPackage::StreamHeader* sh)
{
    char head[KVPackage::kStreamHeaderSize];
    // The length test comes first because with a stream under 13 bytes the read would run on into
    // the index and take its bytes for stream parameters. The file position is moved, so callers
    // seek again before reading the index.
    if (p->header.streamLength < uint32_t(KVPackage::kStreamHeaderSize) ||
        !p->file.seek(KVPackage::kHeaderSize) || p->file.read(head, sizeof head) != qint64(sizeof head)) {
        fail(QStringLiteral("%1: compressed stream shorter than its 13-byte header").arg(p->file.fileName()));
        return false;
    }
    KVPackage::parseStreamHeader(head, sizeof head, sh);
    return true;
}

// Reads no more than 4096 bytes. An empty result can also come from an empty file, so callers have
// to look at *error to see whether opening failed.
QByteArray readSmallFile(const QString& path, QString* error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: cannot open: %2").arg(path, f.errorString());
        return QByteArray();
    }
    return f.read(4096).trimmed();
}

// Writes data into path whole or not at all: into a new file beside it first, which then takes
// the name (replacing a regular file when mayReplace, never when not); a failure removes it.
bool writeFileWhole(const QString& path, const QByteArray& data, mode_t mode, bool mayReplace, QString* error)
{
    // The temporary file sits in the target's directory because rename and link work only within
    // one file system. mkstemp replaces the X's in place, so temp holds the real name afterwards.
    QByteArray temp = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        *error =
            QStringLiteral("%1: cannot create: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // The mode is set before any content is written, and fsync comes before the final name
    // appears, so that name does not point at data still waiting to reach the disk. A short write
    // counts as a failure.
    bool ok = ::fchmod(fd, mode) == 0 && ::write(fd, data.constData(), size_t(data.size())) == data.size() &&
              ::fsync(fd) == 0;
    // Saved at once because close and unlink may change errno.
    int reason = errno;
    ok = ::close(fd) == 0 && ok;
    const QByteArray target = QFile::encodeName(path);
    if (ok) {
        // link fails if the target already exists, so a file that appeared since the caller's own
        // check is still not overwritten; rename would replace it silently.
        ok = mayReplace ? ::rename(temp.constData(), target.constData()) == 0
                        : ::link(temp.constData(), target.constData()) == 0;
        reason = errno;
    }
    // After a successful rename the temporary name is gone. After link the file has two names, and
    // this removes the extra one.
    if (!ok || !mayReplace)
        ::unlink(temp.constData());
    if (!ok)
        *error =
            QStringLiteral("%1: cannot write: %2").arg(path, QString::fromLocal8Bit(std::strerror(reason)));
    return ok;
}

// A private key file is a header line that says what it holds, then the seed in base64. A public
// key file is the one base64 line the updater's key setting takes, as it stands, so a file
// without the header is never taken for a private key.
constexpr char kPrivateKeyHeader[] = "# kvpack Ed25519 private key: keep it secret";

enum class KeyKind
{
    Private,
    Public
};

// The first line alone decides the kind, and a public key's content is not checked here. A private
// file with just its header gives an empty key, because value() returns an empty item past the
// end; publicKeyOf then rejects it.
bool readKeyFile(const QString& path, KeyKind* kind, QByteArray* key, QString* error)
{
    const QByteArray text = readSmallFile(path, error);
    // Success is judged by the string, so *error must be empty when this is called.
    if (!error->isEmpty())
        return false;
    const QList<QByteArray> lines = text.split('\n');
    const QByteArray first = lines.value(0).trimmed();
    *kind = first == kPrivateKeyHeader ? KeyKind::Private : KeyKind::Public;
    *key = (*kind == KeyKind::Private ? lines.value(1) : first).trimmed();
    return true;
}

// The public key (base64) that belongs to a private key's seed (base64); empty when it is none.
QByteArray publicKeyOf(const QByteArray& seedBase64)
{
    // fromBase64 skips characters it does not know instead of failing, so the 32-byte length check
    // is what rejects damaged text.
    const QByteArray seed = QByteArray::fromBase64(seedBase64);
    if (seed.size() != 32)
        return QByteArray();
    EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.constData()), 32);
    unsigned char pub[32];
    size_t length = sizeof pub;
    // A null pkey ends the test before it is used, and EVP_PKEY_free accepts null, so both
    // outcomes share one path.
    const bool ok = pkey && EVP_PKEY_get_raw_public_key(pkey, pub, &length) == 1 && length == sizeof pub;
    EVP_PKEY_free(pkey);
    return ok ? QByteArray(reinterpret_cast<const char*>(pub), 32).toBase64() : QByteArray();
}

bool readPrivateKey(const QString& path, QByteArray* seed, QString* error)
{
    KeyKind kind;
    if (!readKeyFile(path, &kind, seed, error))
        return false;
    // Deriving the public key doubles as the check that the seed is usable. On failure *seed may
    // already be filled, so callers must go by the result.
    if (kind == KeyKind::Private && !publicKeyOf(*seed).isEmpty())
        return true;
    *error = kind == KeyKind::Private ? QStringLiteral("%1: the private key in it is damaged").arg(path)
                                      : QStringLiteral("%1: not a private key file (sign takes the PRIV that "
                                                       "kvpack keygen wrote, not the public key)")
                                            .arg(path);
    return false;
}

// Refuses only a file with the private key header, which catches PRIV given in place of PUB;
// whether the text is a valid key shows when it is used.
bool readPublicKey(const QString& path, QByteArray* key, QString* error)
{
    KeyKind kind;
    if (!readKeyFile(path, &kind, key, error))
        return false;
    if (kind != KeyKind::Private)
        return true;
    *error = QStringLiteral("%1: a private key file where the public key is wanted").arg(path);
    return false;
}

// The signature file next to a package: the base64 signature on its first line, then the
// module and version it was made for ("module: ...", "version: ...").
struct SignatureFile
{
    QByteArray signature;
    QString module;
    QString version;
};

bool readSignatureFile(const QString& path, SignatureFile* out, QString* error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: cannot open: %2").arg(path, f.errorString());
        return false;
    }
    const QList<QByteArray> lines = f.read(8192).split('\n');
    out->signature = lines.value(0).trimmed();
    // The numbers 8 and 9 are the lengths of the prefixes "module: " and "version: ". Unlike the
    // signature, these values are not trimmed, so trailing spaces count. A missing line leaves its
    // field empty and a repeated one overwrites the earlier value.
    for (const QByteArray& line : lines.mid(1)) {
        if (line.startsWith("module: "))
            out->module = QString::fromUtf8(line.mid(8));
        else if (line.startsWith("version: "))
            out->version = QString::fromUtf8(line.mid(9));
    }
    return true;
}

// The index must parse to its end, name nothing outside the target, and create every
// directory before the files inside it, as the updater's empty unpack folder needs.
bool lintIndex(Opened* p, quint16* count, quint64* needed)
{
    const QString package = p->file.fileName();
    // The index starts right behind the stream, at header size plus stream length.
    if (!p->file.seek(KVPackage::kHeaderSize + qint64(p->header.streamLength))) {
        fail(QStringLiteral("%1: cannot read the index").arg(package));
        return false;
    }
    KVPackage::IndexReader reader(&p->file);
    if (!reader.readCount(count)) {
        fail(QStringLiteral("%1: index missing").arg(package));
        return false;
    }
    // Directory paths seen so far, joined without a trailing slash so that they compare equal to
    // the parent path built below.
    QSet<QString> dirs;
    for (int i = 0; i < *count; ++i) {
        KVPackage::IndexEntry entry;
        QStringList parts;
        QString problem;
        // The order of these tests matters: parts is filled by splitEntryName and used by the
        // tests after it. For "a/b/c.txt" the last test looks for "a/b" among the directories
        // already seen; directories need their parent first in the same way, and top-level entries
        // need none.
        if (!reader.readEntry(&entry))
            problem = QStringLiteral("index ends inside entry %1").arg(i);
        else if (!KVPackage::splitEntryName(entry.name, &parts))
            problem = QStringLiteral("entry %1 \"%2\" leaves the target directory").arg(i).arg(entry.name);
        else if (!entry.isDirectory() && (parts.isEmpty() || entry.name.endsWith('/')))
            problem = QStringLiteral("entry %1 \"%2\" is not a usable file name").arg(i).arg(entry.name);
        else if (parts.size() > 1 && !dirs.contains(parts.mid(0, parts.size() - 1).join('/')))
            problem = QStringLiteral("entry %1 \"%2\" comes before its directory").arg(i).arg(entry.name);
        if (!problem.isEmpty()) {
            fail(package + QStringLiteral(": ") + problem);
            return false;
        }
        if (entry.isDirectory())
            dirs.insert(parts.join('/'));
        *needed += entry.size;
    }
    return true;
}

// The error string links the steps: each runs only while it is empty, so their return values can
// be ignored. An empty module or version is taken from the .sig file; a given one must be what the
// signature was made for.
bool checkSignature(const QString& package, const QString& publicKeyFile, const QString& module,
                    const QString& version)
{
    QString error;
    QByteArray key;
    readPublicKey(publicKeyFile, &key, &error);
    SignatureFile sig;
    if (error.isEmpty())
        readSignatureFile(package + ".sig", &sig, &error);
    if (error.isEmpty())
        CPackageSignature::verifyFile(package, module.isEmpty() ? sig.module : module,
                                      version.isEmpty() ? sig.version : version, sig.signature, key, &error);
    if (!error.isEmpty())
        fail(error);
    return error.isEmpty();
}

} // namespace

int create(const QString& dir, const QString& out, int preset)
{
    const QFileInfo root(dir);
    if (!root.isDir())
        return fail(QStringLiteral("%1: not a directory").arg(dir));
    // Both paths are resolved through symbolic links before comparing, and OUT by its directory
    // because OUT itself may not exist yet. The added slashes keep "/x/tree2" from counting as
    // inside "/x/tree".
    const QString rootPath = root.canonicalFilePath();
    const QString outAbs = QFileInfo(QFileInfo(out).absolutePath()).canonicalFilePath() + '/';
    if (outAbs.startsWith(rootPath + '/'))
        return fail(QStringLiteral("%1: the package must not be written inside the tree it packs").arg(out));

    std::vector<Item> items;
    quint64 total = 0;
    QString error;
    if (!collect(rootPath, QString(), &items, &total, &error))
        return fail(error);
    // collect limits each file, not their sum: two files of 3 GiB pass there and are refused here.
    if (total > 0xFFFFFFFFull)
        return fail(QStringLiteral("%1: more than 4 GiB - 1 of file data").arg(dir));

    // The new package replaces a regular file only; a device, a FIFO, a directory or a symbolic
    // link named as OUT is left as it is.
    struct stat st
    {
    };
    // lstat looks at a link itself, not at its target. When it fails, usually because OUT does not
    // exist yet, packing goes on.
    if (::lstat(QFile::encodeName(out).constData(), &st) == 0 && !S_ISREG(st.st_mode))
        return fail(QStringLiteral("%1: exists and is not a regular file; not replacing it").arg(out));

    CLzmaEncoder encoder;
    if (!encoder.init(uint32_t(preset)))
        return fail(QStringLiteral("LZMA preset %1 not available").arg(preset));
    // Data goes to a temporary file until finish commits it, so each return before that leaves an
    // existing OUT as it was.
    QSaveFile file(out);
    if (!file.open(QIODevice::WriteOnly))
        return fail(QStringLiteral("%1: cannot create: %2").arg(out, file.errorString()));
    PackageWriter writer(&file);
    if (!writer.writeStream(items, total, &encoder, &error) || !writer.finish(items, &error))
        return fail(error.isEmpty() ? QStringLiteral("%1: cannot write: %2").arg(out, file.errorString())
                                    : error);
    std::printf("%s: %zu entries, %llu bytes in %llu bytes of stream\n", qPrintable(out), items.size(),
                static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(writer.streamLength()));
    return kOk;
}

// Reads only the headers and the index, without the CRC, the entry name checks or any decoding, so
// it can also show a package that verify refuses.
int list(const QString& package)
{
    Opened p;
    if (!openPackage(package, &p))
        return kFailed;
    KVPackage::StreamHeader sh;
    if (!readStreamHeader(&p, &sh))
        return kFailed;
    std::printf("package:    %s\nstream:     %u bytes, properties 0x%02x, dictionary %u, unpacked %u\n",
                qPrintable(package), p.header.streamLength, sh.properties, sh.dictionarySize,
                sh.unpackedSize);
    if (!p.file.seek(KVPackage::kHeaderSize + qint64(p.header.streamLength)))
        return fail(QStringLiteral("%1: cannot read the index").arg(package));
    KVPackage::IndexReader reader(&p.file);
    quint16 count = 0;
    if (!reader.readCount(&count))
        return fail(QStringLiteral("%1: index missing").arg(package));
    std::printf("entries:    %u\n", count);
    for (int i = 0; i < count; ++i) {
        KVPackage::IndexEntry entry;
        if (!reader.readEntry(&entry))
            return fail(QStringLiteral("%1: index ends inside entry %2").arg(package).arg(i));
        std::printf("%10u  %s%s\n", entry.size, qPrintable(entry.name),
                    entry.rawName.contains('\0') ? "  (name cut at NUL)" : "");
    }
    return kOk;
}

int verify(const QString& package, const QString& publicKeyFile, const QString& module,
           const QString& version)
{
    Opened p;
    KVPackage::StreamHeader sh;
    // The checks that read little come first and name the exact entry or length at fault; the full
    // pass over the stream follows, and the signature comes last.
    if (!openPackage(package, &p) || !readStreamHeader(&p, &sh))
        return kFailed;
    quint16 count = 0;
    quint64 needed = 0;
    if (!lintIndex(&p, &count, &needed))
        return kFailed;
    // A stream of undeclared size cannot be compared. Otherwise files of 600 and 500 bytes are
    // refused against a stream of 1000, while a stream longer than the index needs passes this
    // test.
    if (sh.unpackedSize != KVPackage::kUnknownSize && needed > sh.unpackedSize)
        return fail(QStringLiteral("%1: index lists %2 bytes but the stream holds %3")
                        .arg(package)
                        .arg(needed)
                        .arg(sh.unpackedSize));

    // The decision is the updater's own: the same checks and the same decoding.
    ProgressLine progress(quint64(p.body));
    const int code = CKV_Fzip::Check(package, [&](CKV_Fzip::Phase phase, quint64 done, quint64 total) {
        progress.report(phase == CKV_Fzip::Phase::Check ? "crc" : "decode", done, total);
    });
    if (code != CKV_Fzip::kUnzipOk)
        return fail(QStringLiteral("%1: %2 (code %3)").arg(package, unzipReason(code)).arg(code));
    if (!publicKeyFile.isEmpty() && !checkSignature(package, publicKeyFile, module, version))
        return kFailed;
    std::printf("%s: OK (%u entries, %llu bytes%s)\n", qPrintable(package), count,
                static_cast<unsigned long long>(needed), publicKeyFile.isEmpty() ? "" : ", signature good");
    return kOk;
}

int extract(const QString& package, const QString& dir)
{
    // Tested before mkpath, so a mistyped package name does not leave a new empty directory
    // behind.
    if (!QFileInfo(package).isFile())
        return fail(QStringLiteral("%1: no such package").arg(package));
    if (!QDir().mkpath(dir))
        return fail(QStringLiteral("%1: cannot create").arg(dir));
    ProgressLine progress(quint64(QFileInfo(package).size()));
    const int code = CKV_Fzip::Unzip2(package, dir, [&](CKV_Fzip::Phase phase, quint64 done, quint64 total) {
        progress.report(phase == CKV_Fzip::Phase::Check ? "crc" : "unpack", done, total);
    });
    if (code != CKV_Fzip::kUnzipOk)
        return fail(QStringLiteral("%1: %2 (code %3)").arg(package, unzipReason(code)).arg(code));
    return kOk;
}

int keygen(const QString& privateKeyFile, const QString& publicKeyFile)
{
    QByteArray priv, pub;
    QString error;
    // Gives a plain message before any key is made. writeFileWhole, called with mayReplace false,
    // enforces the same rule again at the moment of writing.
    if (QFileInfo::exists(privateKeyFile) || QFileInfo::exists(publicKeyFile))
        return fail(QStringLiteral("refusing to overwrite an existing key file"));
    if (!CPackageSignature::generateKeyPair(&priv, &pub, &error))
        return fail(error);
    if (!writeFileWhole(privateKeyFile, kPrivateKeyHeader + QByteArray("\n") + priv + '\n', 0600, false,
                        &error))
        return fail(error);
    // If the public file cannot be written, the private one just made is removed, so no half pair
    // remains and the same command can be repeated.
    if (!writeFileWhole(publicKeyFile, pub + '\n', 0644, false, &error)) {
        QFile::remove(privateKeyFile);
        return fail(error);
    }
    std::printf("%s\n", pub.constData());
    return kOk;
}

int sign(const QString& privateKeyFile, const QString& package, const QString& module, const QString& version,
         const QString& publicKeyFile)
{
    QString error;
    QByteArray seed, expected;
    if (!readPrivateKey(privateKeyFile, &seed, &error) ||
        (!publicKeyFile.isEmpty() && !readPublicKey(publicKeyFile, &expected, &error)))
        return fail(error);
    const QByteArray own = publicKeyOf(seed);
    // Compares base64 text, so the public key file must use the same spelling toBase64 produces.
    // Without a public key file expected stays empty and the test is skipped.
    if (!expected.isEmpty() && expected != own)
        return fail(QStringLiteral("%1 is not the private key of %2").arg(privateKeyFile, publicKeyFile));
    QByteArray signature;
    if (!CPackageSignature::signFile(package, module, version, seed, &signature, &error))
        return fail(error);
    // Checked as the updater will check it before anything is written.
    if (!CPackageSignature::verifyFile(package, module, version, signature, own, &error))
        return fail(QStringLiteral("the new signature does not verify: %1").arg(error));
    // This layout is what readSignatureFile parses: the signature on the first line, then the two
    // prefixed lines. Changing either side means changing the other.
    const QByteArray text =
        signature + "\nmodule: " + module.toUtf8() + "\nversion: " + version.toUtf8() + "\n";
    // Replacing is allowed here, unlike for keys, so signing a package again renews its .sig file.
    if (!writeFileWhole(package + ".sig", text, 0644, true, &error))
        return fail(error);
    return kOk;
}

} // namespace kvpack
