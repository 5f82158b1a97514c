/*
 * Implements the file object over a descriptor and a position that may lag behind it. Open sets
 * the descriptor, and the operations test it before use. ReadPos leaves the descriptor's own
 * offset alone and records where the position should be; Read and Write make that seek first,
 * while SetPosition discards it. KVCRT_FileAccess_Create and Release form a pair around the
 * caller's allocator.
 */
#include "kvcrt_posix_file.h"

#include "kv_basic_bstring.h"
#include "kv_basic_memmgr.h"
#include "kv_basic_utf8.h"
#include "kv_basic_wstring.h"

#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

void KVCRT_Posix_GetFileMode(KV_DWORD flags, int& openFlags, int& mode)
{
    // Tested first, so flags 3 still open read only and do not truncate.
    if (flags & KV_FILEMODE_READONLY) {
        openFlags = O_RDONLY;
        mode = 0;
    } else if (flags & KV_FILEMODE_TRUNCATE) {
        openFlags = O_RDWR | O_CREAT | O_TRUNC;
        // The process umask can remove bits from this mode, which applies only when the file is
        // created.
        mode = 0644;
    } else {
        openFlags = O_RDWR | O_CREAT;
        mode = 0644;
    }
}

bool CKVCRT_FileAccess_Posix::Open(const CKV_ByteStringC& path, KV_DWORD flags)
{
    // Opening over a live descriptor would lose it without closing it.
    if (m_fd >= 0)
        return false;
    // The view need not be terminated; a path with a NUL inside would name another file.
    if (path.IsEmpty() || memchr(path.GetPtr(), 0, (size_t)path.GetLength()))
        return false;
    CKV_ByteString terminated(path);
    // A copy of another length would name a different file, so it is refused.
    if (terminated.GetLength() != path.GetLength())
        return false;
    int openFlags, mode;
    KVCRT_Posix_GetFileMode(flags, openFlags, mode);
    m_fd = ::open(terminated.GetCStr(), openFlags | O_CLOEXEC, mode);
    return m_fd >= 0;
}

bool CKVCRT_FileAccess_Posix::Open(const CKV_WideStringC& path, KV_DWORD flags)
{
    CKV_ByteString utf8 = KV_UTF8Encode(path);
    return Open(CKV_ByteStringC(utf8), flags);
}

void CKVCRT_FileAccess_Posix::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Resetting both fields makes a second Close harmless, as when the destructor follows an
    // explicit one, and keeps an old position out of the next file opened.
    m_fd = -1;
    m_nPendingPosition = -1;
}

void CKVCRT_FileAccess_Posix::ApplyPendingPosition()
{
    // Callers check the descriptor first; -1 means that no seek is owed.
    if (m_nPendingPosition >= 0)
        lseek(m_fd, (off_t)m_nPendingPosition, SEEK_SET);
    m_nPendingPosition = -1;
}

void CKVCRT_FileAccess_Posix::Release(IKV_Allocator* pAllocator)
{
    // The object was built by placement new, so the destructor is called by hand, closing the
    // file, before the memory goes back. Pass the allocator used at creation.
    this->~CKVCRT_FileAccess_Posix();
    KV_AllocatorFree(pAllocator, this);
}

KV_FILESIZE CKVCRT_FileAccess_Posix::GetSize()
{
    struct stat st;
    if (m_fd < 0 || fstat(m_fd, &st) != 0)
        return 0;
    return (KV_FILESIZE)st.st_size;
}

KV_FILESIZE CKVCRT_FileAccess_Posix::GetPosition()
{
    if (m_fd < 0)
        return -1;
    // Answered from the recorded value, without making the seek.
    if (m_nPendingPosition >= 0)
        return m_nPendingPosition;
    return (KV_FILESIZE)lseek(m_fd, 0, SEEK_CUR);
}

KV_FILESIZE CKVCRT_FileAccess_Posix::SetPosition(KV_FILESIZE offset)
{
    if (m_fd < 0)
        return -1;
    // Dropped, or the next Read or Write would seek back to the older position.
    m_nPendingPosition = -1;
    return (KV_FILESIZE)lseek(m_fd, (off_t)offset, SEEK_SET);
}

KV_INT64 CKVCRT_FileAccess_Posix::Read(void* buffer, size_t size)
{
    if (m_fd < 0)
        return 0;
    // Must come before the read: after ReadPos got 10 bytes at offset 100, this read starts at
    // 110.
    ApplyPendingPosition();
    return (KV_INT64)::read(m_fd, buffer, size);
}

KV_INT64 CKVCRT_FileAccess_Posix::Write(const void* data, size_t size)
{
    if (m_fd < 0)
        return 0;
    ApplyPendingPosition();
    return (KV_INT64)::write(m_fd, data, size);
}

KV_INT64 CKVCRT_FileAccess_Posix::ReadPos(void* buffer, size_t size, KV_FILESIZE offset)
{
    if (m_fd < 0 || offset < 0)
        return 0;
    // One positioned read answers "is the offset below the size" too (0 bytes at or past the
    // end); the position then ends after the bytes read, as a seek and a read would leave it.
    ssize_t n = ::pread(m_fd, buffer, size, (off_t)offset);
    // At the end of the file or on an error, the earlier position stays in force.
    if (n > 0)
        m_nPendingPosition = offset + n;
    return (KV_INT64)n;
}

KV_INT64 CKVCRT_FileAccess_Posix::WritePos(const void* data, size_t size, KV_FILESIZE offset)
{
    // SetPosition moves the descriptor at once and clears the recorded position, so Write below
    // has no seek left to apply.
    if (m_fd < 0 || offset < 0 || SetPosition(offset) != offset)
        return 0;
    return Write(data, size);
}

bool CKVCRT_FileAccess_Posix::Flush()
{
    return m_fd >= 0 && fsync(m_fd) == 0;
}

bool CKVCRT_FileAccess_Posix::Truncate(KV_FILESIZE size)
{
    // The file position does not move; growing the file fills the new part with zeros.
    return m_fd >= 0 && size >= 0 && ftruncate(m_fd, (off_t)size) == 0;
}

CKVCRT_ScopedFd::~CKVCRT_ScopedFd()
{
    // A negative value, such as a failed open, is accepted and left alone.
    if (m_Fd >= 0)
        ::close(m_Fd);
}

IKVCRT_FileAccess* KVCRT_FileAccess_Create(IKV_Allocator* pAllocator)
{
    void* place = KV_AllocatorAlloc(pAllocator, sizeof(CKVCRT_FileAccess_Posix));
    // End its life with Release, not delete, because the memory belongs to the allocator.
    return place ? new (place) CKVCRT_FileAccess_Posix : nullptr;
}
