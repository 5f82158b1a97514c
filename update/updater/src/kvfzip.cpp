#include "kvfzip.h"

#include "lzmadecoder.h"
#include "packageformat.h"

#include <QDebug>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace {

// Every copy goes through buffers of this size, whatever the package holds.
constexpr qint64 kChunk = 1 << 20;

class UniqueFd
{
public:
    explicit UniqueFd(int fd = -1) : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// The unpack area holds the temporary files and is the target directory of the updater's
// own run, so a symbolic link planted there must not redirect our writes.
bool openNoFollow(QFile* file, const QString& path, int flags, QIODevice::OpenMode mode)
{
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    if (!file->open(fd, mode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

bool writeAll(int fd, const char* data, qint64 length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, size_t(length));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= n;
    }
    return true;
}

bool pwriteAll(int fd, const uint8_t* data, size_t length, off_t offset)
{
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, data, length, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= size_t(n);
        offset += n;
    }
    return true;
}

// Writes the decoder's output from offset 0 of fd on a thread of its own, so that copying it
// into the page cache overlaps the decoding instead of adding to it. A small ring of fixed
// slots bounds the memory whatever the stream's size. The thread lives from start() to
// finish() (the destructor finishes too), so it never outlives the decoding pass.
class StreamWriter
{
public:
    static constexpr int kSlots = 4;
    static constexpr size_t kSlotSize = 256 << 10;

    explicit StreamWriter(int fd) : m_fd(fd) {}
    ~StreamWriter() { finish(); }
    StreamWriter(const StreamWriter&) = delete;
    StreamWriter& operator=(const StreamWriter&) = delete;

    // False only without memory for the slots. Without a thread the writes are made inline.
    bool start()
    {
        m_slots.reset(new (std::nothrow) uint8_t[kSlots * kSlotSize]);
        if (!m_slots)
            return false;
        try {
            m_thread = std::thread(&StreamWriter::run, this);
        } catch (const std::system_error&) {
            m_inline = true;
        }
        return true;
    }

    // The slot to fill next; waits while every slot is still queued for writing.
    uint8_t* slot()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_queued < kSlots; });
        return m_slots.get() + size_t(m_head) * kSlotSize;
    }

    // Queues the first length bytes of the slot from slot(). False once any write has failed.
    bool submit(size_t length)
    {
        if (m_inline) {
            if (!m_failed && !pwriteAll(m_fd, m_slots.get() + size_t(m_head) * kSlotSize, length, m_offset))
                m_failed = true;
            m_offset += off_t(length);
            return !m_failed;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lengths[m_head] = length;
        m_head = (m_head + 1) % kSlots;
        ++m_queued;
        m_changed.notify_all();
        return !m_failed;
    }

    // Waits for every queued write and ends the thread. True when everything was written.
    bool finish()
    {
        if (m_thread.joinable()) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_stopping = true;
            }
            m_changed.notify_all();
            m_thread.join();
        }
        return !m_failed;
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return m_queued > 0 || m_stopping; });
            if (m_queued == 0)
                return;
            const uint8_t* data = m_slots.get() + size_t(m_tail) * kSlotSize;
            const size_t length = m_lengths[m_tail];
            const bool failed = m_failed;
            lock.unlock();
            // After a failure the rest is only drained, so the decoding side never waits forever.
            const bool ok = failed || pwriteAll(m_fd, data, length, m_offset);
            m_offset += off_t(length);
            lock.lock();
            if (!ok)
                m_failed = true;
            m_tail = (m_tail + 1) % kSlots;
            --m_queued;
            m_changed.notify_all();
        }
    }

    const int m_fd;
    std::unique_ptr<uint8_t[]> m_slots;
    size_t m_lengths[kSlots] = {};
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_head = 0;   // slot the decoder fills
    int m_tail = 0;   // next slot the thread writes
    int m_queued = 0; // slots handed over and not yet written
    bool m_stopping = false;
    bool m_failed = false;
    bool m_inline = false;
    off_t m_offset = 0; // touched by one side only: the thread, or the decoder when inline
};

enum class Copy
{
    Done,
    ShortInput,
    WriteError
};

// Copies length bytes from inFd at *offset to the end of outFd: in the kernel where it can,
// else through the caller's fixed buffer of kChunk bytes.
Copy copyOut(int inFd, qint64* offset, int outFd, qint64 length, char* buf)
{
    bool inKernel = true;
    while (length > 0) {
        if (inKernel) {
            loff_t off = *offset;
            const ssize_t n =
                ::copy_file_range(inFd, &off, outFd, nullptr, size_t(std::min(length, 1ll << 30)), 0);
            if (n > 0) {
                *offset = off;
                length -= n;
                continue;
            }
            if (n == 0)
                return Copy::ShortInput;
            if (errno == EINTR)
                continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM)
                return Copy::WriteError;
            inKernel = false;
        }
        const ssize_t n = ::pread(inFd, buf, size_t(std::min(kChunk, length)), *offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Copy::ShortInput;
        if (!writeAll(outFd, buf, n))
            return Copy::WriteError;
        *offset += n;
        length -= n;
    }
    return Copy::Done;
}

bool isSymlinkAt(int dirFd, const QByteArray& name)
{
    struct stat st;
    return ::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

enum class Walk
{
    Ok,
    Missing,
    Symlink
};

// Opens the directory that holds the last of the components, going down from rootFd one
// component at a time and never through a symbolic link.
Walk openParent(int rootFd, const QStringList& components, UniqueFd* parent)
{
    UniqueFd fd(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    if (!fd.valid())
        return Walk::Missing;
    for (int i = 0; i + 1 < components.size(); ++i) {
        const QByteArray name = QFile::encodeName(components.at(i));
        const int next =
            ::openat(fd.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return isSymlinkAt(fd.get(), name) ? Walk::Symlink : Walk::Missing;
        fd.reset(next);
    }
    parent->reset(fd.release());
    return Walk::Ok;
}

// Decodes the LZMA-alone stream in `in` (positioned after its 13-byte header) into `out`,
// stopping after `unpacked` bytes, at the end marker or where the data end.
enum class Decode
{
    Done,
    DataError,
    WriteError
};
Decode decodeInto(CLzmaDecoder& decoder, QFile& in, QFile& out, quint64 unpacked, quint64* producedOut,
                  const CKV_Fzip::Progress& progress)
{
    std::unique_ptr<uint8_t[]> inBuf(new uint8_t[kChunk]);
    // The file was just created or emptied: the writer fills it from its start.
    StreamWriter writer(out.handle());
    if (!writer.start())
        return Decode::WriteError;
    uint8_t* outBuf = writer.slot();
    size_t filled = 0;
    size_t inPos = 0;
    size_t inLen = 0;
    bool inEnd = false;
    quint64& produced = *producedOut;
    produced = 0;
    const qint64 inTotal = in.size();
    qint64 lastReport = 0;
    Decode result = Decode::Done;
    while (produced < unpacked) {
        if (inPos == inLen && !inEnd) {
            const qint64 n = in.read(reinterpret_cast<char*>(inBuf.get()), kChunk);
            inLen = n > 0 ? size_t(n) : 0;
            inPos = 0;
            inEnd = n <= 0 || in.atEnd();
            if (progress && in.pos() - lastReport >= 16 * kChunk) {
                lastReport = in.pos();
                progress(CKV_Fzip::Phase::Decode, quint64(in.pos()), quint64(inTotal));
            }
        }
        size_t used = 0;
        size_t made = 0;
        const size_t room = size_t(std::min<quint64>(StreamWriter::kSlotSize - filled, unpacked - produced));
        const CLzmaDecoder::Status st =
            decoder.decode(inBuf.get() + inPos, inLen - inPos, &used, outBuf + filled, room, &made, inEnd);
        inPos += used;
        filled += made;
        produced += made;
        if (filled == StreamWriter::kSlotSize) {
            if (!writer.submit(filled)) {
                filled = 0;
                result = Decode::WriteError;
                break;
            }
            outBuf = writer.slot();
            filled = 0;
        }
        if (st == CLzmaDecoder::StreamEnd || st == CLzmaDecoder::Failed)
            break;
        if (st == CLzmaDecoder::DataError) {
            result = Decode::DataError;
            break;
        }
        if (st == CLzmaDecoder::Stalled && inEnd && inPos == inLen)
            break;
    }
    // What was decoded before a data error stays in the file, as the caller relies on.
    if (filled)
        writer.submit(filled);
    if (!writer.finish())
        return Decode::WriteError;
    if (result != Decode::Done)
        return result;
    if (progress)
        progress(CKV_Fzip::Phase::Decode, quint64(inTotal), quint64(inTotal));
    return out.flush() ? Decode::Done : Decode::WriteError;
}

int decodeFile(const QString& inPath, const QString& outPath, const CKV_Fzip::Progress& progress)
{
    QFile in(inPath);
    if (!in.open(QIODevice::ReadOnly)) {
        qDebug() << "cannot open the compressed stream" << inPath;
        return 0;
    }
    char head[KVPackage::kStreamHeaderSize];
    KVPackage::StreamHeader header;
    if (in.read(head, sizeof head) != qint64(sizeof head) ||
        !KVPackage::parseStreamHeader(head, sizeof head, &header)) {
        qDebug() << "compressed stream shorter than its 13-byte header";
        return 0;
    }

    const uint32_t unpacked = header.unpackedSize;
    uint32_t window = KVPackage::firstWindow(header);
    auto decoder = std::make_unique<CLzmaDecoder>();
    if (!decoder->init(header.properties, window)) {
        qDebug() << "LZMA properties not supported:" << header.properties;
        return 0;
    }
    QFile out;
    if (!openNoFollow(&out, outPath, O_WRONLY | O_CREAT | O_TRUNC, QIODevice::WriteOnly)) {
        qDebug() << "cannot create the unpacked stream" << outPath;
        return 0;
    }
    quint64 produced = 0;
    Decode result = decodeInto(*decoder, in, out, unpacked, &produced, progress);
    while (result == Decode::DataError) {
        const uint32_t wider = KVPackage::nextWindow(header, window, produced);
        if (!wider)
            break;
        decoder = std::make_unique<CLzmaDecoder>();
        // Without memory for the wider window, what the narrower one decoded stays.
        if (!decoder->init(header.properties, wider) || !in.seek(KVPackage::kStreamHeaderSize) ||
            !out.resize(0) || !out.seek(0))
            break;
        window = wider;
        result = decodeInto(*decoder, in, out, unpacked, &produced, progress);
    }
    if (result == Decode::WriteError) {
        qDebug() << "cannot write the unpacked stream" << outPath;
        return 0;
    }
    // A stream that stops making sense leaves what was decoded before that point; the
    // index check afterwards decides whether that is enough.
    return 1;
}

QString unpackArea()
{
    return QDir::tempPath() + QStringLiteral("/KelvraPagelet/uncompress/");
}

} // namespace

void CKV_Fzip::BuildTable64(unsigned long polynomial, unsigned long* table)
{
    for (unsigned long i = 0; i < 256; ++i) {
        unsigned long r = 0;
        unsigned long c = i << 24;
        for (int k = 0; k < 8; ++k) {
            if ((r ^ c) & 0x80000000UL)
                r = ((r << 1) & 0xFFFFFFFFUL) ^ polynomial;
            else
                r = (r << 1) & 0xFFFFFFFFUL;
            c = (c << 1) & 0xFFFFFFFFUL;
        }
        table[i] = r;
    }
}

unsigned long CKV_Fzip::RunCRC32(const unsigned char* data, unsigned long length, unsigned long polynomial)
{
    unsigned long table[256];
    BuildTable64(polynomial, table);
    unsigned long r = 0;
    for (unsigned long i = 0; i < length; ++i)
        r = ((r << 8) & 0xFFFFFFFFUL) ^ table[((r >> 24) ^ data[i]) & 0xFF];
    return r;
}

int CKV_Fzip::UnzipFileToFile(const QString& inPath, const QString& outPath)
{
    return decodeFile(inPath, outPath, Progress());
}

int CKV_Fzip::Unzip2(const QString& packagePath, const QString& targetDir)
{
    return Unzip2(packagePath, targetDir, Progress());
}

int CKV_Fzip::Unzip2(const QString& packagePath, const QString& targetDir, const Progress& progress)
{
    QFile package(packagePath);
    if (!package.open(QIODevice::ReadOnly)) {
        qDebug() << "cannot open the package" << packagePath;
        return kUnzipCannotOpen;
    }
    qDebug() << "package header size:" << kHeaderSize;
    char head[KVPackage::kHeaderSize];
    KVPackage::Header header;
    if (package.read(head, sizeof head) != qint64(sizeof head) ||
        !KVPackage::parseHeader(head, sizeof head, &header)) {
        qDebug() << "not an update package (short header or wrong magic)" << packagePath;
        return kUnzipBadHeader;
    }

    const QString area = unpackArea();
    const QString inStreamPath = area + QStringLiteral("infile_tmp");
    const QString outStreamPath = area + QStringLiteral("outfile_tmp");
    const QString indexPath = area + QStringLiteral("fileover_tmp");

    // One pass over the body: checksum it and split it into the stream and the index files.
    // A temporary file that cannot be written only decides the result once the CRC is known.
    const qint64 bodyLength = package.size() - KVPackage::kHeaderSize;
    const qint64 streamLength = header.streamLength;
    QFile inStream;
    QFile index;
    bool tempOk = openNoFollow(&inStream, inStreamPath, O_WRONLY | O_CREAT | O_TRUNC, QIODevice::WriteOnly);
    tempOk = openNoFollow(&index, indexPath, O_RDWR | O_CREAT | O_TRUNC, QIODevice::ReadWrite) && tempOk;
    KVPackage::Crc32 crc;
    std::unique_ptr<char[]> buf(new char[kChunk]);
    qint64 done = 0;
    while (done < bodyLength) {
        const qint64 n = package.read(buf.get(), std::min(kChunk, bodyLength - done));
        if (n <= 0) {
            qDebug() << "cannot read the package" << packagePath;
            return kUnzipCannotOpen;
        }
        crc.update(buf.get(), size_t(n));
        const qint64 toStream = std::max<qint64>(0, std::min(n, streamLength - done));
        if (tempOk && toStream > 0 && inStream.write(buf.get(), toStream) != toStream)
            tempOk = false;
        if (tempOk && n > toStream && index.write(buf.get() + toStream, n - toStream) != n - toStream)
            tempOk = false;
        done += n;
        if (progress && (done % (16 * kChunk) == 0 || done == bodyLength))
            progress(Phase::Check, quint64(done), quint64(bodyLength));
    }
    package.close();
    // A package rejected as a whole leaves no temporary files: they were only written
    // alongside the check.
    const auto dropSplit = [&] {
        inStream.close();
        index.close();
        QFile::remove(inStreamPath);
        QFile::remove(indexPath);
    };
    if (crc.value() != header.crc) {
        qDebug() << "package CRC mismatch" << packagePath;
        dropSplit();
        return kUnzipBadCrc;
    }
    // The header announces more stream than the body holds: the header itself is wrong, like
    // one cut short, so this gets the bad-header result.
    if (streamLength > bodyLength) {
        qDebug() << "package stream length exceeds its body" << streamLength << bodyLength;
        dropSplit();
        return kUnzipBadHeader;
    }
    if (!tempOk || !inStream.flush() || !index.flush()) {
        qDebug() << "cannot write the temporary files in" << area;
        return kUnzipBadStream;
    }
    inStream.close();
    if (decodeFile(inStreamPath, outStreamPath, progress) == 0)
        return kUnzipBadStream;

    QFile outStream;
    if (!index.seek(0) || !openNoFollow(&outStream, outStreamPath, O_RDONLY, QIODevice::ReadOnly)) {
        qDebug() << "cannot reopen the temporary files in" << area;
        return kUnzipBadStream;
    }
    KVPackage::IndexReader reader(&index);
    quint16 count = 0;
    // No room for even the entry count: the body ends with the stream, so the package is
    // corrupt rather than empty.
    if (!reader.readCount(&count)) {
        qDebug() << "package index missing";
        return kUnzipBadStream;
    }

    QString path = targetDir;
    if (!path.endsWith(QLatin1Char('\\')) && !path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    const quint64 streamTotal = quint64(outStream.size());
    qint64 streamPos = 0;
    UniqueFd root;
    for (int i = 0; i < count; ++i) {
        if (!QDir(path).exists())
            QDir().mkdir(path);
        if (!root.valid())
            root.reset(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

        KVPackage::IndexEntry entry;
        // An index cut short is as corrupt as a stream cut short.
        if (!reader.readEntry(&entry)) {
            qDebug() << "package index truncated at entry" << i;
            return kUnzipBadStream;
        }
        QStringList parts;
        if (!KVPackage::splitEntryName(entry.name, &parts)) {
            qDebug() << "package entry name refused:" << entry.name;
            return kUnzipCannotCreateFile;
        }

        if (entry.isDirectory()) {
            if (parts.isEmpty() || !root.valid())
                continue;
            UniqueFd parent;
            const Walk walk = openParent(root.get(), parts, &parent);
            if (walk == Walk::Symlink) {
                qDebug() << "package entry leads through a symbolic link:" << entry.name;
                return kUnzipCannotCreateFile;
            }
            // Like a one-level mkdir: a missing parent or an existing entry is not an error.
            if (walk == Walk::Ok)
                ::mkdirat(parent.get(), QFile::encodeName(parts.last()).constData(), 0777);
            continue;
        }

        UniqueFd parent;
        if (parts.isEmpty() || entry.name.endsWith(QLatin1Char('/')) || !root.valid() ||
            openParent(root.get(), parts, &parent) != Walk::Ok) {
            qDebug() << "cannot create packaged file" << path + entry.name;
            return kUnzipCannotCreateFile;
        }
        const QByteArray leaf = QFile::encodeName(parts.last());
        // Truncating: a name listed twice must not keep bytes of its first copy.
        UniqueFd file(::openat(parent.get(), leaf.constData(),
                               O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        struct stat st;
        if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            qDebug() << "cannot create packaged file" << path + entry.name;
            return kUnzipCannotCreateFile;
        }
        const Copy copied = copyOut(outStream.handle(), &streamPos, file.get(), entry.size, buf.get());
        if (copied != Copy::Done) {
            // The index wants more than the stream holds (the package is corrupt), or the file
            // cannot be written: either way a partial file must not look like a complete one.
            file.reset();
            ::unlinkat(parent.get(), leaf.constData(), 0);
            if (copied == Copy::ShortInput) {
                qDebug() << "package stream ends inside" << entry.name;
                return kUnzipBadStream;
            }
            qDebug() << "cannot write packaged file" << path + entry.name;
            return kUnzipCannotCreateFile;
        }
        if (progress)
            progress(Phase::Files, quint64(streamPos), streamTotal);
    }
    index.close();
    outStream.close();
    QFile::remove(inStreamPath);
    QFile::remove(outStreamPath);
    QFile::remove(indexPath);
    return kUnzipOk;
}
