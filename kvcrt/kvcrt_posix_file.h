#pragma once
// The platform file layer: one open file behind a small interface, and its POSIX form over a
// file descriptor. Not locked: callers serialise use (the file stream holds its own mutex).
#include "kv_basic.h"

class CKV_ByteStringC;
class CKV_WideStringC;

// Open flags: bit 0 (1) read only, and it wins over bit 1; bit 1 (2) create or truncate;
// neither: read-write, create when missing, keep the contents.
#define KV_FILEMODE_READONLY 1
#define KV_FILEMODE_TRUNCATE 2

class IKVCRT_FileAccess
{
public:
    virtual ~IKVCRT_FileAccess() = default;
    virtual bool Open(const CKV_ByteStringC& path, KV_DWORD flags) = 0;
    virtual bool Open(const CKV_WideStringC& path, KV_DWORD flags) = 0;
    virtual void Close() = 0;
    // Destroys the object and frees it into the allocator (null: the default manager).
    virtual void Release(IKV_Allocator* pAllocator) = 0;
    virtual KV_FILESIZE GetSize() = 0;
    virtual KV_FILESIZE GetPosition() = 0;
    virtual KV_FILESIZE SetPosition(KV_FILESIZE offset) = 0;
    // Byte counts of one platform call; -1 on failure.
    virtual KV_INT64 Read(void* buffer, size_t size) = 0;
    virtual KV_INT64 Write(const void* data, size_t size) = 0;
    virtual KV_INT64 ReadPos(void* buffer, size_t size, KV_FILESIZE offset) = 0;
    virtual KV_INT64 WritePos(const void* data, size_t size, KV_FILESIZE offset) = 0;
    virtual bool Flush() = 0;
    virtual bool Truncate(KV_FILESIZE size) = 0;
};

// POSIX open flags and creation mode for the flags above.
void KVCRT_Posix_GetFileMode(KV_DWORD flags, int& openFlags, int& mode);

class CKVCRT_FileAccess_Posix final : public IKVCRT_FileAccess
{
public:
    CKVCRT_FileAccess_Posix() = default;
    ~CKVCRT_FileAccess_Posix() override { Close(); }
    CKVCRT_FileAccess_Posix(const CKVCRT_FileAccess_Posix&) = delete;
    CKVCRT_FileAccess_Posix& operator=(const CKVCRT_FileAccess_Posix&) = delete;

    // False when already open. Descriptors are close-on-exec: programs this process starts
    // (installers) must not inherit its files.
    bool Open(const CKV_ByteStringC& path, KV_DWORD flags) override;
    // The path is converted to UTF-8.
    bool Open(const CKV_WideStringC& path, KV_DWORD flags) override;
    void Close() override;
    void Release(IKV_Allocator* pAllocator) override;
    // 0 when closed.
    KV_FILESIZE GetSize() override;
    // -1 when closed.
    KV_FILESIZE GetPosition() override;
    // The new offset; -1 when closed or on failure.
    KV_FILESIZE SetPosition(KV_FILESIZE offset) override;
    KV_INT64 Read(void* buffer, size_t size) override;
    KV_INT64 Write(const void* data, size_t size) override;
    // 0 at or past the end of the file; the position ends after the bytes read.
    KV_INT64 ReadPos(void* buffer, size_t size, KV_FILESIZE offset) override;
    KV_INT64 WritePos(const void* data, size_t size, KV_FILESIZE offset) override;
    bool Flush() override;
    bool Truncate(KV_FILESIZE size) override;

    int GetDescriptor() const { return m_fd; }

private:
    // A positioned read moves the file position only on paper: the seek is made when
    // something next depends on the descriptor's position, so random reads cost one call.
    void ApplyPendingPosition();

    int m_fd = -1;
    KV_FILESIZE m_nPendingPosition = -1;
};

// A new closed platform object allocated through the allocator; null when out of memory.
IKVCRT_FileAccess* KVCRT_FileAccess_Create(IKV_Allocator* pAllocator);

// A descriptor closed when the scope ends.
class CKVCRT_ScopedFd
{
public:
    explicit CKVCRT_ScopedFd(int fd) : m_Fd(fd) {}
    ~CKVCRT_ScopedFd();
    CKVCRT_ScopedFd(const CKVCRT_ScopedFd&) = delete;
    CKVCRT_ScopedFd& operator=(const CKVCRT_ScopedFd&) = delete;
    int get() const { return m_Fd; }

private:
    int m_Fd;
};
