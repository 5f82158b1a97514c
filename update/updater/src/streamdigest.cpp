/*
 * Keeps one running OpenSSL SHA-512 context tied to a file by its device, inode and covered byte
 * count. follow() binds the context to a descriptor, update() then feeds it appended bytes, and
 * finish() works on a copy of the context, so the running state can go on afterwards. follow() and
 * finish() both read the file through hashRange(). A failure in follow() or update() ends in
 * reset(), after which update() refuses data until follow() has succeeded again.
 */
#include "streamdigest.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <openssl/evp.h>

namespace {

constexpr size_t kPiece = 1 << 20;

// Limited to regular files, because the size checks here need a meaningful st_size.
bool identify(int fd, struct stat* st)
{
    return ::fstat(fd, st) == 0 && S_ISREG(st->st_mode);
}

} // namespace

CStreamDigest::CStreamDigest() : m_ctx(EVP_MD_CTX_new())
{
    reset();
}

CStreamDigest::~CStreamDigest()
{
    EVP_MD_CTX_free(m_ctx);
}

CStreamDigest::CStreamDigest(const CStreamDigest& other)
    : m_ctx(EVP_MD_CTX_new()), m_covered(other.m_covered), m_device(other.m_device), m_inode(other.m_inode),
      m_bound(other.m_bound)
{
    // If the state cannot be copied, the copy covers nothing, so its finish() reads the whole file
    // instead of continuing from a wrong state.
    if (!m_ctx || EVP_MD_CTX_copy_ex(m_ctx, other.m_ctx) != 1)
        reset();
}

CStreamDigest& CStreamDigest::operator=(const CStreamDigest& other)
{
    if (this == &other)
        return *this;
    m_covered = other.m_covered;
    m_device = other.m_device;
    m_inode = other.m_inode;
    m_bound = other.m_bound;
    if (!m_ctx || EVP_MD_CTX_copy_ex(m_ctx, other.m_ctx) != 1)
        reset();
    return *this;
}

// A context that cannot be initialised is freed and left null, which the other methods test before
// they use it.
void CStreamDigest::reset()
{
    m_covered = 0;
    m_bound = false;
    if (m_ctx && EVP_DigestInit_ex(m_ctx, EVP_sha512(), nullptr) != 1) {
        EVP_MD_CTX_free(m_ctx);
        m_ctx = nullptr;
    }
}

// The size must match exactly: with 100 bytes covered and 120 in the file this is false, and
// follow() hashes again from byte 0.
bool CStreamDigest::covers(int fd) const
{
    struct stat st;
    return m_ctx && m_bound && identify(fd, &st) && st.st_dev == m_device && st.st_ino == m_inode &&
           qint64(st.st_size) == m_covered;
}

bool CStreamDigest::follow(int fd)
{
    if (covers(fd))
        return true;
    reset();
    struct stat st;
    if (!m_ctx || !identify(fd, &st) || !hashRange(m_ctx, fd, 0, qint64(st.st_size), nullptr, Progress())) {
        reset();
        return false;
    }
    // The binding is recorded only after the whole range was hashed, so a failed read never leaves
    // a half-fed context marked as bound.
    m_covered = qint64(st.st_size);
    m_device = st.st_dev;
    m_inode = st.st_ino;
    m_bound = true;
    return true;
}

bool CStreamDigest::update(const char* data, qint64 length)
{
    if (!m_ctx || !m_bound || length < 0 || EVP_DigestUpdate(m_ctx, data, size_t(length)) != 1) {
        reset();
        return false;
    }
    m_covered += length;
    return true;
}

bool CStreamDigest::finish(int fd, QByteArray* sha512, const std::atomic<bool>* cancel,
                           const Progress& progress) const
{
    struct stat st;
    if (!identify(fd, &st))
        return false;
    const qint64 size = qint64(st.st_size);
    // A longer file is accepted here, unlike in covers(). With 3 MiB covered of a 5 MiB file only
    // the last 2 MiB are read; a file shorter than the covered count is read from 0.
    const bool same = m_ctx && m_bound && st.st_dev == m_device && st.st_ino == m_inode && size >= m_covered;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx)
        return false;
    const bool started = same ? EVP_MD_CTX_copy_ex(ctx.get(), m_ctx) == 1
                              : EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) == 1;
    const qint64 from = same ? m_covered : 0;
    if (!started || !hashRange(ctx.get(), fd, from, size, cancel, progress))
        return false;
    unsigned char digest[64];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length != sizeof digest)
        return false;
    *sha512 = QByteArray(reinterpret_cast<const char*>(digest), int(length));
    return true;
}

bool CStreamDigest::hashRange(EVP_MD_CTX* ctx, int fd, qint64 from, qint64 to,
                              const std::atomic<bool>* cancel, const Progress& progress)
{
    // An empty file or a fully covered one needs no read, and progress is then not called.
    if (from >= to)
        return true;
    ::posix_fadvise(fd, off_t(from), 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<char[]> buf(new (std::nothrow) char[kPiece]);
    if (!buf)
        return false;
    for (qint64 offset = from; offset < to;) {
        if (cancel && cancel->load())
            return false;
        // pread() leaves the descriptor's own position alone. A range of 2.5 MiB is read as 1, 1
        // and 0.5 MiB if no read comes back short; a short read just moves offset on by less.
        const ssize_t n =
            ::pread(fd, buf.get(), size_t(qMin<qint64>(qint64(kPiece), to - offset)), off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false; // a read error, or the file ended short of the size it had
        if (EVP_DigestUpdate(ctx, buf.get(), size_t(n)) != 1)
            return false;
        offset += n;
        if (progress)
            progress(offset, to);
    }
    return true;
}
