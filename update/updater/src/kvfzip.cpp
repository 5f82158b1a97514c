#include "kvfzip.h"

#include "cworkfolder.h"
#include "lzmadecoder.h"
#include "packageformat.h"

#include <QDebug>
#include <QFile>
#include <QSet>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using Fd = CWorkFolder::Fd;

// Every read of the package goes through buffers of this size, whatever the package holds.
constexpr size_t kChunk = 1 << 20;
constexpr quint64 kProgressStep = 16ull << 20;

bool readAt(int fd, char* data, size_t length, off_t offset)
{
    while (length > 0) {
        const ssize_t n = ::pread(fd, data, length, offset);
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

// 0 when every byte was written, else the errno of the refused write.
int writeAll(int fd, const uint8_t* data, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;
        data += n;
        length -= size_t(n);
    }
    return 0;
}

// Why the calling thread's last Unzip2 or Check failed. Only the calling thread sets it: the
// writer thread hands its errno over through EntryWriter::refusal().
struct FailureRecord
{
    CKV_Fzip::Failure kind = CKV_Fzip::Failure::None;
    int error = 0;
};
thread_local FailureRecord t_lastFailure;

// Starts an unpacking with no failure on record.
void clearFailure()
{
    t_lastFailure = FailureRecord();
}

// Records a refused create or write; its result is always kUnzipCannotCreateFile.
int writeFailed(int error)
{
    t_lastFailure = {CKV_Fzip::Failure::WriteFailed, error};
    return CKV_Fzip::kUnzipCannotCreateFile;
}

int outOfMemory()
{
    t_lastFailure = {CKV_Fzip::Failure::NoMemory, ENOMEM};
    return CKV_Fzip::kUnzipBadStream;
}

// Ends an unpacking: a failure not recorded where it happened is told by its code, which
// then blames the package (a refused name is 0 too) unless it could not be read.
int settle(int code)
{
    if (code == CKV_Fzip::kUnzipOk)
        clearFailure();
    else if (t_lastFailure.kind == CKV_Fzip::Failure::None)
        t_lastFailure.kind = code == CKV_Fzip::kUnzipCannotOpen ? CKV_Fzip::Failure::ReadFailed
                                                                : CKV_Fzip::Failure::BadPackage;
    return code;
}

// Reads a file from a fixed offset on, through one buffer of kChunk bytes.
class ChunkReader
{
public:
    ChunkReader(int fd, off_t offset, qint64 length) : m_fd(fd), m_offset(offset), m_left(length) {}
    // Fills exactly length bytes; false at the end of the range or on a read error.
    bool read(char* data, qint64 length)
    {
        while (length > 0) {
            if (m_pos == m_len && !refill())
                return false;
            const size_t n = size_t(std::min<qint64>(length, qint64(m_len - m_pos)));
            std::copy(m_buf.get() + m_pos, m_buf.get() + m_pos + n, data);
            m_pos += n;
            data += n;
            length -= qint64(n);
        }
        return true;
    }

private:
    bool refill()
    {
        if (m_left <= 0)
            return false;
        if (!m_buf)
            m_buf.reset(new char[kChunk]);
        const size_t n = size_t(std::min<qint64>(m_left, qint64(kChunk)));
        if (!readAt(m_fd, m_buf.get(), n, m_offset))
            return false;
        m_offset += off_t(n);
        m_left -= qint64(n);
        m_pos = 0;
        m_len = n;
        return true;
    }

    int m_fd;
    off_t m_offset;
    qint64 m_left;
    std::unique_ptr<char[]> m_buf;
    size_t m_pos = 0;
    size_t m_len = 0;
};

// Where the unpacked entries go: files and directories below a root directory, written by a
// second thread fed from a small ring of slots so that the writes overlap the decoding (the
// memory stays fixed whatever the package holds). Everything it created can be removed
// again. Without a root it only takes the data in (a check that writes nothing).
class EntryWriter
{
public:
    static constexpr int kSlots = 4;
    static constexpr size_t kSlotSize = 256 << 10;

    explicit EntryWriter(int rootFd) : m_root(rootFd) {}
    ~EntryWriter() { finish(); }
    EntryWriter(const EntryWriter&) = delete;
    EntryWriter& operator=(const EntryWriter&) = delete;

    // False only without memory for the slots. Without a thread the writes are made inline.
    bool start()
    {
        m_slots.reset(new (std::nothrow) uint8_t[kSlots * kSlotSize]);
        if (!m_slots)
            return false;
        if (m_root < 0)
            return true;
        // On a single core the second thread only adds switches between the two.
        cpu_set_t cpus;
        m_inline = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) < 2;
        if (!m_inline)
            startThread();
        return true;
    }

    // Like a one-level mkdir: a missing parent or an existing entry is not an error, a
    // symbolic link on the way is.
    bool makeDirectory(const QStringList& parts)
    {
        if (m_root < 0 || parts.isEmpty())
            return true;
        Fd parent;
        const CWorkFolder::Walk walk = CWorkFolder::openParent(m_root, parts, &parent);
        if (walk == CWorkFolder::Walk::Symlink)
            return refuse(ELOOP);
        if (walk == CWorkFolder::Walk::Ok &&
            ::mkdirat(parent.get(), QFile::encodeName(parts.last()).constData(), 0777) == 0)
            m_created.push_back({parts, true});
        return true;
    }

    // Opens the entry's file for writing, never through a link; false when it cannot be made.
    bool beginFile(const QStringList& parts)
    {
        if (m_root < 0)
            return true;
        Fd parent;
        const CWorkFolder::Walk walk = CWorkFolder::openParent(m_root, parts, &parent);
        if (walk != CWorkFolder::Walk::Ok)
            return refuse(walk == CWorkFolder::Walk::Symlink ? ELOOP : errnoOr(ENOENT));
        const QByteArray leaf = QFile::encodeName(parts.last());
        const QString key = parts.join(QLatin1Char('/'));
        Fd file(::openat(parent.get(), leaf.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0666));
        if (file.valid()) {
            m_created.push_back({parts, false});
            m_createdFiles.insert(key);
        } else if (errno == EEXIST) {
            // Truncating: a name listed twice must not keep bytes of its first copy, so
            // those must all be written before.
            drain();
            file.reset(::openat(parent.get(), leaf.constData(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
        }
        struct stat st;
        if (!file.valid() || ::fstat(file.get(), &st) != 0)
            return refuse(errnoOr(EIO));
        if (!S_ISREG(st.st_mode))
            return refuse(EEXIST);
        m_current = file.release();
        return true;
    }

    // The slot to decode into next; waits while every slot is still queued for writing.
    uint8_t* slot()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_queued < kSlots; });
        return m_slots.get() + size_t(m_head) * kSlotSize;
    }

    // Queues the first length bytes of the slot for the current file; lastOfFile closes the
    // file once they are written. False once any write has failed.
    bool submit(size_t length, bool lastOfFile)
    {
        if (m_root < 0)
            return true;
        const int fd = m_current;
        if (lastOfFile)
            m_current = -1;
        if (m_inline) {
            const int error = m_error ? 0 : writeAll(fd, m_slots.get(), length);
            if (lastOfFile)
                ::close(fd);
            if (error)
                m_error = error;
            return m_error == 0;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back({m_head, fd, length, lastOfFile});
        m_head = (m_head + 1) % kSlots;
        ++m_queued;
        m_changed.notify_all();
        return m_error == 0;
    }

    // The errno of the first create or write refused since the start (or the last rollback),
    // 0 when none was; final once finish() has returned.
    int refusal()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_error;
    }

    // Ends a file that got no bytes (or whose last slot went with lastOfFile).
    void endEmptyFile()
    {
        if (m_current >= 0)
            ::close(m_current);
        m_current = -1;
    }

    // Waits until every queued write is done.
    void drain()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_queued == 0; });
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
        endEmptyFile();
        return m_error == 0;
    }

    // Removes everything this unpacking created, newest first, and starts over.
    void rollback()
    {
        finish();
        for (auto it = m_created.rbegin(); it != m_created.rend(); ++it) {
            Fd parent;
            if (CWorkFolder::openParent(m_root, it->parts, &parent) == CWorkFolder::Walk::Ok)
                ::unlinkat(parent.get(), QFile::encodeName(it->parts.last()).constData(),
                           it->directory ? AT_REMOVEDIR : 0);
        }
        m_created.clear();
        m_createdFiles.clear();
        m_error = 0;
        m_stopping = false;
        if (m_root >= 0 && !m_inline)
            startThread();
    }

private:
    static int errnoOr(int fallback) { return errno ? errno : fallback; }

    // Records a create refused on the decoding side (the thread records its writes itself).
    bool refuse(int error)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_error)
            m_error = error;
        return false;
    }

    void startThread()
    {
        try {
            m_thread = std::thread(&EntryWriter::run, this);
        } catch (const std::system_error&) {
            m_inline = true;
        }
    }

    struct Job
    {
        int slot;
        int fd;
        size_t length;
        bool close;
    };
    struct Created
    {
        QStringList parts;
        bool directory;
    };

    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return !m_jobs.empty() || m_stopping; });
            if (m_jobs.empty())
                return;
            const Job job = m_jobs.front();
            m_jobs.pop_front();
            const bool failed = m_error != 0;
            lock.unlock();
            // After a failure the rest is only drained, so the decoding side never waits forever.
            // errno is this thread's own: the refusal goes back through m_error.
            const int error =
                failed ? 0 : writeAll(job.fd, m_slots.get() + size_t(job.slot) * kSlotSize, job.length);
            if (job.close)
                ::close(job.fd);
            lock.lock();
            if (error && !m_error)
                m_error = error;
            --m_queued;
            m_changed.notify_all();
        }
    }

    const int m_root;
    std::unique_ptr<uint8_t[]> m_slots;
    std::deque<Job> m_jobs;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_head = 0;   // slot the decoder fills next
    int m_queued = 0; // slots handed over and not yet written
    int m_current = -1;
    bool m_stopping = false;
    int m_error = 0; // errno of the first refused create or write; guarded by m_mutex
    bool m_inline = false;
    std::vector<Created> m_created;
    QSet<QString> m_createdFiles;
};

// One package, checked and unpacked in steps: the header, the body's CRC, the index (every
// entry read and judged before anything is written), then the stream decoded straight into
// the entries' files.
class Unpacker
{
public:
    Unpacker(int fd, const CKV_Fzip::Progress& progress) : m_fd(fd), m_progress(progress) {}

    // Everything that can be judged without writing; kUnzipOk when the package may be unpacked.
    int check()
    {
        int code = readHeader();
        if (code == CKV_Fzip::kUnzipOk)
            code = checkCrc();
        if (code == CKV_Fzip::kUnzipOk)
            code = checkLayout();
        if (code == CKV_Fzip::kUnzipOk)
            code = checkIndex();
        return code;
    }

    int entryCount() const { return m_count; }

    // Decodes into the writer, widening the window when the data reach further back than
    // the declared dictionary, up to the bound; a failure removes what was written.
    int unpack(EntryWriter& writer)
    {
        if (!writer.start())
            return outOfMemory();
        uint32_t window = KVPackage::firstWindow(m_stream);
        for (;;) {
            quint64 produced = 0;
            const int code = decodePass(writer, window, &produced);
            const bool written = writer.finish();
            if (code == CKV_Fzip::kUnzipOk && written)
                return code;
            const int refusal = writer.refusal();
            writer.rollback();
            // The last slot's write may fail after the decoding went well.
            if (code == CKV_Fzip::kUnzipOk || (code == CKV_Fzip::kUnzipCannotCreateFile && refusal)) {
                qDebug() << "the unpacked files cannot be written:" << qt_error_string(refusal);
                return writeFailed(refusal);
            }
            const uint32_t wider = code == kRetry ? KVPackage::nextWindow(m_stream, window, produced) : 0;
            if (!wider) {
                if (code == kRetry)
                    qDebug() << "package stream is corrupt or reaches back further than" << window << "bytes";
                return code == kRetry ? CKV_Fzip::kUnzipBadStream : code;
            }
            window = wider;
        }
    }

private:
    static constexpr int kRetry = 100; // a data error that a wider window may cure

    int readHeader()
    {
        struct stat st;
        char head[KVPackage::kHeaderSize];
        if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            qDebug() << "the package is not a readable file";
            return CKV_Fzip::kUnzipCannotOpen;
        }
        m_body = qint64(st.st_size) - KVPackage::kHeaderSize;
        if (m_body < 0 || !readAt(m_fd, head, sizeof head, 0) ||
            !KVPackage::parseHeader(head, sizeof head, &m_header)) {
            qDebug() << "not an update package (short header or wrong magic)";
            return CKV_Fzip::kUnzipBadHeader;
        }
        return CKV_Fzip::kUnzipOk;
    }

    int checkCrc()
    {
        ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        std::unique_ptr<char[]> buf(new char[kChunk]);
        KVPackage::Crc32 crc;
        qint64 done = 0;
        while (done < m_body) {
            const size_t n = size_t(std::min<qint64>(qint64(kChunk), m_body - done));
            if (!readAt(m_fd, buf.get(), n, off_t(KVPackage::kHeaderSize + done))) {
                qDebug() << "cannot read the package";
                return CKV_Fzip::kUnzipCannotOpen;
            }
            crc.update(buf.get(), n);
            done += qint64(n);
            if (m_progress && (quint64(done) % kProgressStep == 0 || done == m_body))
                m_progress(CKV_Fzip::Phase::Check, quint64(done), quint64(m_body));
        }
        if (crc.value() != m_header.crc) {
            qDebug() << "package CRC mismatch";
            return CKV_Fzip::kUnzipBadCrc;
        }
        return CKV_Fzip::kUnzipOk;
    }

    int checkLayout()
    {
        // More stream than the body holds: the header itself is wrong, like one cut short.
        if (qint64(m_header.streamLength) > m_body) {
            qDebug() << "package stream length exceeds its body" << m_header.streamLength << m_body;
            return CKV_Fzip::kUnzipBadHeader;
        }
        char head[KVPackage::kStreamHeaderSize];
        if (m_header.streamLength < uint32_t(KVPackage::kStreamHeaderSize) ||
            !readAt(m_fd, head, sizeof head, KVPackage::kHeaderSize) ||
            !KVPackage::parseStreamHeader(head, sizeof head, &m_stream)) {
            qDebug() << "compressed stream shorter than its 13-byte header";
            return CKV_Fzip::kUnzipBadStream;
        }
        return CKV_Fzip::kUnzipOk;
    }

    KVPackage::IndexReader indexReader(ChunkReader* reader) const
    {
        return KVPackage::IndexReader(
            [reader](char* data, qint64 length) { return reader->read(data, length); });
    }
    ChunkReader indexBytes() const
    {
        const qint64 start = KVPackage::kHeaderSize + qint64(m_header.streamLength);
        return ChunkReader(m_fd, off_t(start), m_body - qint64(m_header.streamLength));
    }

    // Judges one entry's name: its components, or the result that refuses the package.
    static int entryParts(const KVPackage::IndexEntry& entry, QStringList* parts)
    {
        if (!KVPackage::splitEntryName(entry.name, parts)) {
            qDebug() << "package entry name refused:" << entry.name;
            return CKV_Fzip::kUnzipCannotCreateFile;
        }
        if (!entry.isDirectory() && (parts->isEmpty() || entry.name.endsWith(QLatin1Char('/')))) {
            qDebug() << "package entry is no usable file name:" << entry.name;
            return CKV_Fzip::kUnzipCannotCreateFile;
        }
        return CKV_Fzip::kUnzipOk;
    }

    int checkIndex()
    {
        ChunkReader bytes = indexBytes();
        KVPackage::IndexReader reader = indexReader(&bytes);
        quint16 count = 0;
        // No room for even the entry count: the body ends with the stream, so the package is
        // corrupt rather than empty.
        if (!reader.readCount(&count)) {
            qDebug() << "package index missing";
            return CKV_Fzip::kUnzipBadStream;
        }
        for (int i = 0; i < count; ++i) {
            KVPackage::IndexEntry entry;
            QStringList parts;
            if (!reader.readEntry(&entry)) {
                qDebug() << "package index truncated at entry" << i;
                return CKV_Fzip::kUnzipBadStream;
            }
            const int code = entryParts(entry, &parts);
            if (code != CKV_Fzip::kUnzipOk)
                return code;
            m_needed += entry.size;
        }
        if (m_stream.unpackedSize != KVPackage::kUnknownSize && m_needed > m_stream.unpackedSize) {
            qDebug() << "package index lists" << m_needed << "bytes, its stream holds"
                     << m_stream.unpackedSize;
            return CKV_Fzip::kUnzipBadStream;
        }
        m_count = count;
        return CKV_Fzip::kUnzipOk;
    }

    // The stream's compressed bytes after its 13-byte header, fed to the decoder in pieces.
    struct Input
    {
        ChunkReader reader;
        qint64 left;
        std::unique_ptr<uint8_t[]> buf{new uint8_t[kChunk]};
        size_t pos = 0;
        size_t len = 0;
        bool end() const { return left == 0; }
        bool refill()
        {
            const size_t n = size_t(std::min<qint64>(left, qint64(kChunk)));
            if (!reader.read(reinterpret_cast<char*>(buf.get()), qint64(n)))
                return false;
            left -= qint64(n);
            pos = 0;
            len = n;
            return true;
        }
    };

    int decodePass(EntryWriter& writer, uint32_t window, quint64* produced)
    {
        CLzmaDecoder decoder;
        if (!decoder.init(m_stream.properties, window)) {
            qDebug() << "LZMA properties not supported:" << m_stream.properties;
            return CKV_Fzip::kUnzipBadStream;
        }
        const qint64 raw = qint64(m_header.streamLength) - KVPackage::kStreamHeaderSize;
        Input in{ChunkReader(m_fd, KVPackage::kHeaderSize + KVPackage::kStreamHeaderSize, raw), raw};
        ChunkReader bytes = indexBytes();
        KVPackage::IndexReader reader = indexReader(&bytes);
        quint16 count = 0;
        reader.readCount(&count);
        quint64 reported = 0;
        for (int i = 0; i < count; ++i) {
            KVPackage::IndexEntry entry;
            QStringList parts;
            if (!reader.readEntry(&entry) || entryParts(entry, &parts) != CKV_Fzip::kUnzipOk)
                return CKV_Fzip::kUnzipBadStream; // the index changed under us
            if (entry.isDirectory()) {
                if (!writer.makeDirectory(parts)) {
                    qDebug() << "package entry leads through a symbolic link:" << entry.name;
                    return CKV_Fzip::kUnzipCannotCreateFile;
                }
                continue;
            }
            if (!writer.beginFile(parts)) {
                qDebug() << "cannot create packaged file" << entry.name;
                return CKV_Fzip::kUnzipCannotCreateFile;
            }
            const int code = decodeEntry(decoder, in, writer, entry.size, produced);
            if (code != CKV_Fzip::kUnzipOk) {
                if (code == CKV_Fzip::kUnzipCannotCreateFile)
                    qDebug() << "cannot write packaged file" << entry.name;
                return code;
            }
            if (m_progress && (*produced - reported >= kProgressStep || i + 1 == count)) {
                reported = *produced;
                m_progress(CKV_Fzip::Phase::Unpack, *produced, m_needed);
            }
        }
        return CKV_Fzip::kUnzipOk;
    }

    // Decodes exactly size bytes of the stream into the current file.
    int decodeEntry(CLzmaDecoder& decoder, Input& in, EntryWriter& writer, quint64 size, quint64* produced)
    {
        if (size == 0) {
            writer.endEmptyFile();
            return CKV_Fzip::kUnzipOk;
        }
        while (size > 0) {
            uint8_t* out = writer.slot();
            const size_t room = size_t(std::min<quint64>(EntryWriter::kSlotSize, size));
            size_t filled = 0;
            while (filled < room) {
                if (in.pos == in.len && !in.end() && !in.refill()) {
                    qDebug() << "cannot read the package";
                    return CKV_Fzip::kUnzipCannotOpen;
                }
                size_t used = 0;
                size_t made = 0;
                const CLzmaDecoder::Status st = decoder.decode(in.buf.get() + in.pos, in.len - in.pos, &used,
                                                               out + filled, room - filled, &made, in.end());
                in.pos += used;
                filled += made;
                *produced += made;
                if (st == CLzmaDecoder::DataError)
                    return kRetry;
                if (filled < room && (st == CLzmaDecoder::StreamEnd || st == CLzmaDecoder::Failed ||
                                      (st == CLzmaDecoder::Stalled && in.end() && in.pos == in.len))) {
                    qDebug() << "package stream ends after" << *produced << "bytes, before its index does";
                    return CKV_Fzip::kUnzipBadStream;
                }
            }
            size -= room;
            if (!writer.submit(filled, size == 0))
                return CKV_Fzip::kUnzipCannotCreateFile;
        }
        return CKV_Fzip::kUnzipOk;
    }

    const int m_fd;
    const CKV_Fzip::Progress& m_progress;
    KVPackage::Header m_header;
    KVPackage::StreamHeader m_stream;
    qint64 m_body = 0;
    quint64 m_needed = 0;
    int m_count = 0;
};

int unzipOpened(int packageFd, int targetDirFd, const CKV_Fzip::Progress& progress)
{
    Unpacker unpacker(packageFd, progress);
    const int code = unpacker.check();
    if (code != CKV_Fzip::kUnzipOk)
        return code;
    EntryWriter writer(targetDirFd);
    return unpacker.unpack(writer);
}

// UnzipFileToFile's decoding: whatever the stream yields up to its declared size.
bool decodeAloneFile(int in, int out)
{
    char head[KVPackage::kStreamHeaderSize];
    KVPackage::StreamHeader header;
    struct stat st;
    if (::fstat(in, &st) != 0 || !readAt(in, head, sizeof head, 0) ||
        !KVPackage::parseStreamHeader(head, sizeof head, &header))
        return false;
    uint32_t window = KVPackage::firstWindow(header);
    std::unique_ptr<uint8_t[]> inBuf(new uint8_t[kChunk]);
    std::unique_ptr<uint8_t[]> outBuf(new uint8_t[kChunk]);
    for (;;) {
        CLzmaDecoder decoder;
        if (!decoder.init(header.properties, window) || ::ftruncate(out, 0) != 0 ||
            ::lseek(out, 0, SEEK_SET) != 0)
            return false;
        ChunkReader reader(in, KVPackage::kStreamHeaderSize,
                           qint64(st.st_size) - KVPackage::kStreamHeaderSize);
        qint64 left = qint64(st.st_size) - KVPackage::kStreamHeaderSize;
        quint64 produced = 0;
        size_t pos = 0, len = 0;
        CLzmaDecoder::Status status = CLzmaDecoder::Progress;
        while (produced < header.unpackedSize) {
            if (pos == len && left > 0) {
                len = size_t(std::min<qint64>(left, qint64(kChunk)));
                if (!reader.read(reinterpret_cast<char*>(inBuf.get()), qint64(len)))
                    return false;
                left -= qint64(len);
                pos = 0;
            }
            size_t used = 0, made = 0;
            const size_t room = size_t(std::min<quint64>(kChunk, header.unpackedSize - produced));
            status =
                decoder.decode(inBuf.get() + pos, len - pos, &used, outBuf.get(), room, &made, left == 0);
            pos += used;
            produced += made;
            if (writeAll(out, outBuf.get(), made) != 0)
                return false;
            if (status != CLzmaDecoder::Progress)
                break;
        }
        const uint32_t wider =
            status == CLzmaDecoder::DataError ? KVPackage::nextWindow(header, window, produced) : 0;
        // A stream that stops making sense keeps what was decoded before that point.
        if (!wider)
            return status != CLzmaDecoder::Failed || produced > 0;
        window = wider;
    }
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
    Fd in(::open(QFile::encodeName(inPath).constData(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!in.valid() || ::fstat(in.get(), &st) != 0 || st.st_size < KVPackage::kStreamHeaderSize) {
        qDebug() << "cannot open the compressed stream, or it is shorter than its 13-byte header" << inPath;
        return 0;
    }
    char head[KVPackage::kStreamHeaderSize];
    KVPackage::StreamHeader header;
    CLzmaDecoder probe;
    if (!readAt(in.get(), head, sizeof head, 0) ||
        !KVPackage::parseStreamHeader(head, sizeof head, &header) ||
        !probe.init(header.properties, CLzmaDecoder::kMinWindow)) {
        qDebug() << "LZMA properties not supported in" << inPath;
        return 0;
    }
    Fd out(::open(QFile::encodeName(outPath).constData(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out.valid() || !decodeAloneFile(in.get(), out.get())) {
        qDebug() << "cannot write the unpacked stream" << outPath;
        return 0;
    }
    return 1;
}

int CKV_Fzip::Unzip2(const QString& packagePath, const QString& targetDir)
{
    return Unzip2(packagePath, targetDir, Progress());
}

int CKV_Fzip::Unzip2(int packageFd, int targetDirFd, const Progress& progress)
{
    clearFailure();
    if (packageFd < 0) {
        t_lastFailure.error = EBADF;
        return settle(kUnzipCannotOpen);
    }
    if (targetDirFd < 0)
        return writeFailed(EBADF);
    return settle(unzipOpened(packageFd, targetDirFd, progress));
}

int CKV_Fzip::Unzip2(const QString& packagePath, const QString& targetDir, const Progress& progress)
{
    clearFailure();
    Fd package(::open(QFile::encodeName(packagePath).constData(), O_RDONLY | O_CLOEXEC));
    if (!package.valid()) {
        t_lastFailure.error = errno;
        qDebug() << "cannot open the package" << packagePath;
        return settle(kUnzipCannotOpen);
    }
    qDebug() << "package header size:" << kHeaderSize;
    Unpacker unpacker(package.get(), progress);
    const int code = unpacker.check();
    if (code != kUnzipOk)
        return settle(code);
    // The target is made (one level) only when there is something to put in it.
    if (unpacker.entryCount() == 0)
        return settle(kUnzipOk);
    const QByteArray target = QFile::encodeName(targetDir);
    if (::mkdir(target.constData(), 0777) != 0 && errno != EEXIST)
        return writeFailed(errno);
    Fd root(::open(target.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) {
        const int error = errno;
        qDebug() << "cannot open the target directory" << targetDir;
        return writeFailed(error);
    }
    EntryWriter writer(root.get());
    return settle(unpacker.unpack(writer));
}

int CKV_Fzip::Check(const QString& packagePath, const Progress& progress)
{
    clearFailure();
    Fd package(::open(QFile::encodeName(packagePath).constData(), O_RDONLY | O_CLOEXEC));
    if (!package.valid()) {
        t_lastFailure.error = errno;
        return settle(kUnzipCannotOpen);
    }
    Unpacker unpacker(package.get(), progress);
    const int code = unpacker.check();
    if (code != kUnzipOk)
        return settle(code);
    EntryWriter discard(-1);
    return settle(unpacker.unpack(discard));
}

CKV_Fzip::Failure CKV_Fzip::LastFailure()
{
    return t_lastFailure.kind;
}

int CKV_Fzip::LastFailureErrno()
{
    return t_lastFailure.error;
}
