#include "kvfzip.h"

#include "cworkfolder.h"
#include "lzmaalonedecoder.h"
#include "packageformat.h"

#include <QDebug>
#include <QFile>
#include <QSet>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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
using Kind = CPackageResult::Kind;
using Status = CLzmaAloneDecoder::Status;

// Every read of the package goes through buffers of this size, whatever the package holds.
constexpr size_t kChunk = 1 << 20;
constexpr quint64 kProgressStep = 16ull << 20;
// The most a stream's size field can declare.
constexpr quint64 kMaxUnpacked = 0xFFFFFFFFull;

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

CPackageResult badPackage(int code, const QString& text)
{
    return CPackageResult(Kind::BadPackage, code, 0, text);
}

CPackageResult readFailed(int error, const QString& text)
{
    return CPackageResult(Kind::ReadFailed, CKV_Fzip::kUnzipCannotOpen, error, text);
}

CPackageResult writeFailed(int error, const QString& text)
{
    return CPackageResult(Kind::WriteFailed, CKV_Fzip::kUnzipCannotCreateFile, error,
                          text + QStringLiteral(": ") + qt_error_string(error));
}

CPackageResult noMemory()
{
    return CPackageResult(Kind::NoMemory, CKV_Fzip::kUnzipBadStream, ENOMEM,
                          QStringLiteral("no memory for unpacking the package"));
}

// How much of `left` bytes of a stream to hand the decoder next: a buffer's worth, or all of
// it when only a tail would stay behind.
size_t pieceOf(qint64 left)
{
    return size_t(left <= qint64(kChunk + CLzmaAloneDecoder::kTailBytes) ? left : qint64(kChunk));
}

// Logs a failure once, where it leaves the package layer.
CPackageResult logged(const CPackageResult& result)
{
    if (!result.isOk())
        qDebug().noquote() << result.text();
    return result;
}

// Room for `needed` bytes on the file system of the directory dirFd, checked before anything
// is written there. A file system that cannot say is not held against the package.
CPackageResult spaceFor(int dirFd, quint64 needed)
{
    struct statvfs vfs
    {
    };
    if (dirFd < 0 || ::fstatvfs(dirFd, &vfs) != 0)
        return CPackageResult::ok();
    const quint64 available = quint64(vfs.f_bavail) * quint64(vfs.f_frsize);
    if (needed <= available)
        return CPackageResult::ok();
    return CPackageResult::noSpace(CKV_Fzip::kUnzipCannotCreateFile, needed, qint64(available));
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
// the entries' files, and on to its end, which must be where its header puts it.
class Unpacker
{
public:
    Unpacker(int fd, const CKV_Fzip::Progress& progress, const std::atomic<bool>* cancel = nullptr)
        : m_fd(fd), m_progress(progress), m_cancel(cancel)
    {
    }

    // Everything that can be judged without writing; Ok when the package may be unpacked.
    CPackageResult check()
    {
        CPackageResult result = readHeader();
        if (result.isOk())
            result = checkCrc();
        if (result.isOk())
            result = checkLayout();
        if (result.isOk())
            result = checkIndex();
        return result;
    }

    int entryCount() const { return m_count; }
    quint64 needed() const { return m_needed; }

    // Decodes into the writer; a failure removes what was written. A conforming encoder
    // never reaches back further than the dictionary it declared, so the decoder starts with
    // that history (which keeps the memory low) and only a stream that reaches further back
    // is decoded again with a wider one, up to the bound.
    CPackageResult unpack(EntryWriter& writer)
    {
        if (!writer.start())
            return noMemory();
        uint32_t window = KVPackage::firstWindow(m_stream);
        for (;;) {
            quint64 produced = 0;
            m_tooNarrow = false;
            CPackageResult result = decodePass(writer, window, &produced);
            const bool written = writer.finish();
            if (result.isOk() && written)
                return result;
            const int refusal = writer.refusal();
            writer.rollback();
            if (result.kind() == Kind::WriteFailed)
                return result;
            // The last slot's write may fail after the decoding went well.
            if (refusal && result.isOk())
                return writeFailed(refusal, QStringLiteral("the unpacked files cannot be written"));
            const uint32_t wider = m_tooNarrow ? KVPackage::nextWindow(m_stream, window, produced) : 0;
            if (!wider)
                return result;
            window = wider;
        }
    }

private:
    bool cancelled() const { return m_cancel && m_cancel->load(); }
    // Every kProgressStep bytes, also inside one large file, and once at the index's end.
    void reportUnpacked(quint64 produced, bool last)
    {
        if (!m_progress || (!last && produced - m_reported < kProgressStep))
            return;
        m_reported = produced;
        m_progress(CKV_Fzip::Phase::Unpack, std::min(produced, m_needed), m_needed);
    }
    static CPackageResult stopped()
    {
        return CPackageResult(Kind::Cancelled, CKV_Fzip::kUnzipCancelled, 0,
                              QStringLiteral("the unpacking was cancelled"));
    }

    CPackageResult readHeader()
    {
        struct stat st;
        char head[KVPackage::kHeaderSize];
        if (::fstat(m_fd, &st) != 0)
            return readFailed(errno, QStringLiteral("the package cannot be read"));
        if (!S_ISREG(st.st_mode))
            return readFailed(EINVAL, QStringLiteral("the package is not a regular file"));
        m_body = qint64(st.st_size) - KVPackage::kHeaderSize;
        if (m_body < 0 || !readAt(m_fd, head, sizeof head, 0) ||
            !KVPackage::parseHeader(head, sizeof head, &m_header))
            return badPackage(CKV_Fzip::kUnzipBadHeader,
                              QStringLiteral("not an update package (short header or wrong magic)"));
        return CPackageResult::ok();
    }

    CPackageResult checkCrc()
    {
        ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        std::unique_ptr<char[]> buf(new (std::nothrow) char[kChunk]);
        if (!buf)
            return noMemory();
        KVPackage::Crc32 crc;
        qint64 done = 0;
        while (done < m_body) {
            if (cancelled())
                return stopped();
            const size_t n = size_t(std::min<qint64>(qint64(kChunk), m_body - done));
            if (!readAt(m_fd, buf.get(), n, off_t(KVPackage::kHeaderSize + done)))
                return readFailed(errno, QStringLiteral("cannot read the package"));
            crc.update(buf.get(), n);
            done += qint64(n);
            if (m_progress && (quint64(done) % kProgressStep == 0 || done == m_body))
                m_progress(CKV_Fzip::Phase::Check, quint64(done), quint64(m_body));
        }
        if (crc.value() != m_header.crc)
            return badPackage(CKV_Fzip::kUnzipBadCrc, QStringLiteral("package CRC mismatch"));
        return CPackageResult::ok();
    }

    CPackageResult checkLayout()
    {
        // More stream than the body holds: the header itself is wrong, like one cut short.
        if (qint64(m_header.streamLength) > m_body)
            return badPackage(CKV_Fzip::kUnzipBadHeader,
                              QStringLiteral("package stream length %1 exceeds its body %2")
                                  .arg(m_header.streamLength)
                                  .arg(m_body));
        char head[KVPackage::kStreamHeaderSize];
        if (m_header.streamLength < uint32_t(KVPackage::kStreamHeaderSize) ||
            !readAt(m_fd, head, sizeof head, KVPackage::kHeaderSize) ||
            !KVPackage::parseStreamHeader(head, sizeof head, &m_stream))
            return badPackage(CKV_Fzip::kUnzipBadStream,
                              QStringLiteral("compressed stream shorter than its 13-byte header"));
        return CPackageResult::ok();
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

    // Judges one entry's name: Ok with its components, or the result that refuses the package.
    static CPackageResult entryParts(const KVPackage::IndexEntry& entry, QStringList* parts)
    {
        if (!KVPackage::splitEntryName(entry.name, parts))
            return badPackage(CKV_Fzip::kUnzipCannotCreateFile,
                              QStringLiteral("package entry name refused: ") + entry.name);
        if (!entry.isDirectory() && (parts->isEmpty() || entry.name.endsWith(QLatin1Char('/'))))
            return badPackage(CKV_Fzip::kUnzipCannotCreateFile,
                              QStringLiteral("package entry is no usable file name: ") + entry.name);
        return CPackageResult::ok();
    }

    CPackageResult checkIndex()
    {
        ChunkReader bytes = indexBytes();
        KVPackage::IndexReader reader = indexReader(&bytes);
        quint16 count = 0;
        // No room for even the entry count: the body ends with the stream, so the package is
        // corrupt rather than empty.
        if (!reader.readCount(&count))
            return badPackage(CKV_Fzip::kUnzipBadStream, QStringLiteral("package index missing"));
        for (int i = 0; i < count; ++i) {
            KVPackage::IndexEntry entry;
            QStringList parts;
            if (!reader.readEntry(&entry))
                return badPackage(CKV_Fzip::kUnzipBadStream,
                                  QStringLiteral("package index truncated at entry %1").arg(i));
            const CPackageResult judged = entryParts(entry, &parts);
            if (!judged.isOk())
                return judged;
            m_needed += entry.size;
        }
        if (m_stream.unpackedSize != KVPackage::kUnknownSize && m_needed > m_stream.unpackedSize)
            return badPackage(CKV_Fzip::kUnzipBadStream,
                              QStringLiteral("package index lists %1 bytes, its stream holds %2")
                                  .arg(m_needed)
                                  .arg(m_stream.unpackedSize));
        m_count = count;
        return CPackageResult::ok();
    }

    // The stream's compressed bytes after its 13-byte header, fed to the decoder in pieces;
    // the last piece takes the stream's tail with it.
    struct Input
    {
        ChunkReader reader;
        qint64 left;
        std::unique_ptr<uint8_t[]> buf{new uint8_t[kChunk + CLzmaAloneDecoder::kTailBytes]};
        size_t pos = 0;
        size_t len = 0;
        bool end() const { return left == 0; }
        bool refill()
        {
            const size_t n = pieceOf(left);
            if (!reader.read(reinterpret_cast<char*>(buf.get()), qint64(n)))
                return false;
            left -= qint64(n);
            pos = 0;
            len = n;
            return true;
        }
    };

    // Runs the decoder once over the input into out[0, room): Ok, or why it cannot go on.
    // *ended is set when the stream has ended.
    CPackageResult step(CLzmaAloneDecoder& decoder, Input& in, uint8_t* out, size_t room, size_t* made,
                        quint64* produced, uint32_t window, bool* ended)
    {
        if (in.pos == in.len && !in.end() && !in.refill())
            return readFailed(errno, QStringLiteral("cannot read the package"));
        size_t used = 0;
        const Status status =
            decoder.decode(in.buf.get() + in.pos, in.len - in.pos, &used, out, room, made, in.end());
        in.pos += used;
        *produced += *made;
        *ended = status == Status::StreamEnd;
        switch (status) {
        case Status::Progress:
        case Status::StreamEnd:
            return CPackageResult::ok();
        case Status::Stalled: // there is always room here, so the input has ended
            return badPackage(CKV_Fzip::kUnzipBadStream,
                              QStringLiteral("package stream is cut short after %1 bytes").arg(*produced));
        case Status::DataError:
            m_tooNarrow = true;
            return badPackage(CKV_Fzip::kUnzipBadStream,
                              QStringLiteral("package stream is corrupt, ends against its header or reaches "
                                             "back further than %1 bytes (after %2 bytes)")
                                  .arg(window)
                                  .arg(*produced));
        case Status::NoMemory:
            return noMemory();
        case Status::MemoryLimit:
        case Status::Unsupported:
            break;
        }
        return badPackage(CKV_Fzip::kUnzipBadStream,
                          QStringLiteral("LZMA stream not supported (properties %1, history %2 bytes)")
                              .arg(m_stream.properties)
                              .arg(window));
    }

    CPackageResult decodePass(EntryWriter& writer, uint32_t window, quint64* produced)
    {
        CLzmaAloneDecoder decoder;
        const Status started = decoder.start(m_stream.properties, m_stream.unpackedSize, window);
        if (started == Status::NoMemory)
            return noMemory();
        if (started != Status::Progress)
            return badPackage(CKV_Fzip::kUnzipBadStream,
                              QStringLiteral("LZMA properties not supported: %1").arg(m_stream.properties));
        const qint64 raw = qint64(m_header.streamLength) - KVPackage::kStreamHeaderSize;
        Input in{ChunkReader(m_fd, KVPackage::kHeaderSize + KVPackage::kStreamHeaderSize, raw), raw};
        ChunkReader bytes = indexBytes();
        KVPackage::IndexReader reader = indexReader(&bytes);
        quint16 count = 0;
        reader.readCount(&count);
        // The check is over: the unpacking starts from 0 of the index's total.
        m_reported = 0;
        if (m_progress)
            m_progress(CKV_Fzip::Phase::Unpack, 0, m_needed);
        bool ended = false;
        for (int i = 0; i < count; ++i) {
            KVPackage::IndexEntry entry;
            QStringList parts;
            if (!reader.readEntry(&entry) || !entryParts(entry, &parts).isOk())
                return badPackage(CKV_Fzip::kUnzipBadStream, QStringLiteral("the package index changed"));
            if (entry.isDirectory()) {
                if (!writer.makeDirectory(parts))
                    return writeFailed(
                        ELOOP, QStringLiteral("package entry leads through a symbolic link: ") + entry.name);
                continue;
            }
            if (!writer.beginFile(parts))
                return writeFailed(writer.refusal(),
                                   QStringLiteral("cannot create packaged file ") + entry.name);
            const CPackageResult result =
                decodeEntry(decoder, in, writer, entry.size, produced, window, &ended);
            if (!result.isOk())
                return result.kind() == Kind::WriteFailed
                           ? writeFailed(writer.refusal(),
                                         QStringLiteral("cannot write packaged file ") + entry.name)
                           : result;
            if (i + 1 == count)
                reportUnpacked(*produced, true);
        }
        return ended ? CPackageResult::ok() : decodeRest(decoder, in, produced, window);
    }

    // Decodes exactly size bytes of the stream into the current file.
    CPackageResult decodeEntry(CLzmaAloneDecoder& decoder, Input& in, EntryWriter& writer, quint64 size,
                               quint64* produced, uint32_t window, bool* ended)
    {
        if (size == 0) {
            writer.endEmptyFile();
            return CPackageResult::ok();
        }
        while (size > 0) {
            if (cancelled())
                return stopped();
            uint8_t* out = writer.slot();
            const size_t room = size_t(std::min<quint64>(EntryWriter::kSlotSize, size));
            size_t filled = 0;
            while (filled < room) {
                size_t made = 0;
                const CPackageResult result =
                    step(decoder, in, out + filled, room - filled, &made, produced, window, ended);
                if (!result.isOk())
                    return result;
                filled += made;
                if (*ended && filled < room)
                    return badPackage(
                        CKV_Fzip::kUnzipBadStream,
                        QStringLiteral("package stream ends after %1 bytes, before its index does")
                            .arg(*produced));
            }
            size -= room;
            if (!writer.submit(filled, size == 0))
                return CPackageResult(Kind::WriteFailed, CKV_Fzip::kUnzipCannotCreateFile, 0, QString());
            reportUnpacked(*produced, false);
        }
        return CPackageResult::ok();
    }

    // The index is served: the stream must still end where its header says, so what it holds
    // beyond the index is decoded (and dropped) up to that end.
    CPackageResult decodeRest(CLzmaAloneDecoder& decoder, Input& in, quint64* produced, uint32_t window)
    {
        std::unique_ptr<uint8_t[]> sink(new (std::nothrow) uint8_t[kChunk]);
        if (!sink)
            return noMemory();
        bool ended = false;
        while (!ended) {
            if (cancelled())
                return stopped();
            size_t made = 0;
            const CPackageResult result =
                step(decoder, in, sink.get(), kChunk, &made, produced, window, &ended);
            if (!result.isOk())
                return result;
            if (*produced - m_needed > kMaxUnpacked)
                return badPackage(
                    CKV_Fzip::kUnzipBadStream,
                    QStringLiteral("package stream runs on 4 GiB beyond its index without an end"));
        }
        return CPackageResult::ok();
    }

    const int m_fd;
    const CKV_Fzip::Progress& m_progress;
    const std::atomic<bool>* const m_cancel;
    KVPackage::Header m_header;
    KVPackage::StreamHeader m_stream;
    qint64 m_body = 0;
    quint64 m_needed = 0;
    int m_count = 0;
    quint64 m_reported = 0;   // unpacked bytes at the last progress report
    bool m_tooNarrow = false; // the last pass ended on a data error, which a wider history may cure
};

// Checks the package, then the room for its files, then unpacks it into the directory.
CPackageResult unpackInto(Unpacker& unpacker, int targetDirFd)
{
    const CPackageResult space = spaceFor(targetDirFd, unpacker.needed());
    if (!space.isOk())
        return space;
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
    std::unique_ptr<uint8_t[]> inBuf(new (std::nothrow) uint8_t[kChunk + CLzmaAloneDecoder::kTailBytes]);
    std::unique_ptr<uint8_t[]> outBuf(new (std::nothrow) uint8_t[kChunk]);
    if (!inBuf || !outBuf)
        return false;
    for (;;) {
        CLzmaAloneDecoder decoder;
        if (decoder.start(header.properties, header.unpackedSize, window) != Status::Progress ||
            ::ftruncate(out, 0) != 0 || ::lseek(out, 0, SEEK_SET) != 0)
            return false;
        ChunkReader reader(in, KVPackage::kStreamHeaderSize,
                           qint64(st.st_size) - KVPackage::kStreamHeaderSize);
        qint64 left = qint64(st.st_size) - KVPackage::kStreamHeaderSize;
        quint64 produced = 0;
        size_t pos = 0, len = 0;
        Status status = Status::Progress;
        while (produced < header.unpackedSize && status == Status::Progress) {
            if (pos == len && left > 0) {
                len = pieceOf(left);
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
        }
        const uint32_t wider =
            status == Status::DataError ? KVPackage::nextWindow(header, window, produced) : 0;
        // A stream that stops making sense keeps what was decoded before that point.
        const bool refused =
            status == Status::Unsupported || status == Status::NoMemory || status == Status::MemoryLimit;
        if (!wider)
            return produced > 0 || !refused;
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
    // The package polynomial goes through the package CRC; any other through its own table.
    if (polynomial == kPolynomial) {
        KVPackage::Crc32 crc;
        crc.update(data, length);
        return crc.value();
    }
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
    CLzmaAloneDecoder probe;
    if (!readAt(in.get(), head, sizeof head, 0) ||
        !KVPackage::parseStreamHeader(head, sizeof head, &header) ||
        probe.start(header.properties, header.unpackedSize, CLzmaAloneDecoder::kMinWindow) !=
            Status::Progress) {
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
    return Unpack(packagePath, targetDir).code();
}

int CKV_Fzip::Unzip2(const QString& packagePath, const QString& targetDir, const Progress& progress)
{
    return Unpack(packagePath, targetDir, progress).code();
}

int CKV_Fzip::Unzip2(int packageFd, int targetDirFd, const Progress& progress)
{
    return Unpack(packageFd, targetDirFd, progress).code();
}

int CKV_Fzip::Check(const QString& packagePath, const Progress& progress)
{
    return Verify(packagePath, progress).code();
}

CPackageResult CKV_Fzip::Unpack(int packageFd, int targetDirFd, const Progress& progress)
{
    return Unpack(packageFd, targetDirFd, progress, nullptr);
}

CPackageResult CKV_Fzip::Unpack(int packageFd, int targetDirFd, const Progress& progress,
                                const std::atomic<bool>* cancel)
{
    if (packageFd < 0)
        return logged(readFailed(EBADF, QStringLiteral("no package to unpack")));
    if (targetDirFd < 0)
        return logged(writeFailed(EBADF, QStringLiteral("no directory to unpack into")));
    Unpacker unpacker(packageFd, progress, cancel);
    const CPackageResult checked = unpacker.check();
    return logged(checked.isOk() ? unpackInto(unpacker, targetDirFd) : checked);
}

CPackageResult CKV_Fzip::Unpack(const QString& packagePath, const QString& targetDir,
                                const Progress& progress)
{
    Fd package(::open(QFile::encodeName(packagePath).constData(), O_RDONLY | O_CLOEXEC));
    if (!package.valid())
        return logged(readFailed(errno, QStringLiteral("cannot open the package ") + packagePath));
    qDebug() << "package header size:" << kHeaderSize;
    Unpacker unpacker(package.get(), progress);
    const CPackageResult checked = unpacker.check();
    if (!checked.isOk())
        return logged(checked);
    // The target is made (one level) only when there is something to put in it; the stream
    // must decode to its end all the same.
    if (unpacker.entryCount() == 0) {
        EntryWriter discard(-1);
        return logged(unpacker.unpack(discard));
    }
    const QByteArray target = QFile::encodeName(targetDir);
    if (::mkdir(target.constData(), 0777) != 0 && errno != EEXIST)
        return logged(writeFailed(errno, QStringLiteral("cannot create the target directory ") + targetDir));
    Fd root(::open(target.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid())
        return logged(writeFailed(errno, QStringLiteral("cannot open the target directory ") + targetDir));
    return logged(unpackInto(unpacker, root.get()));
}

CPackageResult CKV_Fzip::Verify(const QString& packagePath, const Progress& progress)
{
    Fd package(::open(QFile::encodeName(packagePath).constData(), O_RDONLY | O_CLOEXEC));
    if (!package.valid())
        return logged(readFailed(errno, QStringLiteral("cannot open the package ") + packagePath));
    Unpacker unpacker(package.get(), progress);
    const CPackageResult checked = unpacker.check();
    if (!checked.isOk())
        return logged(checked);
    EntryWriter discard(-1);
    return logged(unpacker.unpack(discard));
}
