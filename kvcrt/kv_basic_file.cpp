/*
 * Opens, reads, writes, copies, moves and lists files and folders through POSIX calls and a
 * platform file object. OpenPlatformFile makes such an object, which is then either handed out as
 * an opaque handle or owned by a CKV_CRTFileStream, which adds a reference count, a mutex and an
 * optional range. An object is released with the allocator it was created with, so a handle must
 * be closed with the allocator used to open it. Path objects keep a wide path and open a new
 * stream from it on request. The whole-file and folder functions bypass the platform objects and
 * call the system directly, turning wide paths into bytes first.
 */
#include "kv_basic_file.h"

#include "kv_basic_memmgr.h"
#include "kv_basic_utf8.h"

#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A handle is the object's own address under an opaque type, so nothing is looked up and a null
// object becomes a null handle. Callers test for null before calling through the result.
IKVCRT_FileAccess* FromHandle(KV_HFILE hFile)
{
    return reinterpret_cast<IKVCRT_FileAccess*>(hFile);
}

template <class PathView>
IKVCRT_FileAccess* OpenPlatformFile(const PathView& path, KV_DWORD flags, IKV_Allocator* pAllocator)
{
    IKVCRT_FileAccess* pFile = KVCRT_FileAccess_Create(pAllocator);
    // The object exists before its file is opened, so a failed open has to release it here. When
    // creation itself failed, the null pointer simply falls through to the return.
    if (pFile && !pFile->Open(path, flags)) {
        pFile->Release(pAllocator);
        return nullptr;
    }
    return pFile;
}

template <class PathView>
IKV_FileStream* CreateStream(const PathView& path, KV_DWORD flags, IKV_Allocator* pAllocator)
{
    IKVCRT_FileAccess* pFile = OpenPlatformFile(path, flags, pAllocator);
    if (!pFile)
        return nullptr;
    IKV_FileStream* pStream = new (pAllocator) CKV_CRTFileStream(pFile, pAllocator);
    // The stream owns the platform file only once it has been constructed. Without a stream nobody
    // else would release the file, so it is done here.
    if (!pStream)
        pFile->Release(pAllocator);
    return pStream;
}

bool IsRegular(const struct stat& st)
{
    return S_ISREG(st.st_mode);
}

// An inode number is unique only within its device, so both are compared. Two different paths that
// reach one file, through a hard link or a symbolic link, compare equal.
bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opened without waiting (a FIFO's open waits for the other end; O_NONBLOCK changes nothing for
// a regular file's reads and writes) and kept only when it is a regular file.
int OpenRegularFile(const char* path, int flags, struct stat& st)
{
    // The mode 0644 matters only when O_CREAT makes the file, and the process umask is applied to
    // it. O_CLOEXEC keeps the descriptor out of programs started by exec.
    int fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    // The check uses the open descriptor, not the path, so it describes the very file that will be
    // read or written. The caller may use st only when a descriptor is returned.
    if (fd >= 0 && (fstat(fd, &st) != 0 || !IsRegular(st))) {
        close(fd);
        return -1;
    }
    return fd;
}

// Copies from the current offset of one descriptor to that of the other until the source ends. On
// failure the target keeps what was written so far, and KV_File_Copy removes it. A source of 68000
// bytes takes reads of 32768, 32768 and 2464 bytes, then one of 0 that ends the loop.
bool CopyContents(int from, int to)
{
    const size_t kBufferSize = 32768;
    void* buffer = KVMEM_DefaultAlloc(kBufferSize, KVMEM_NONLEAVE);
    if (!buffer)
        return false;
    bool ok = true;
    for (;;) {
        ssize_t n = read(from, buffer, kBufferSize);
        // Zero is the normal end and leaves ok true; a negative count is a read error.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        // A write that takes fewer bytes than asked, as on a full disk, counts as a failure and is
        // not continued.
        if (write(to, buffer, (size_t)n) != n) {
            ok = false;
            break;
        }
    }
    KVMEM_DefaultFree(buffer, 0);
    return ok;
}

// A positioned read or write carried on from where a short call stopped; false when a call
// makes no progress (the end of the file) or fails, and then the block was not transferred.
template <class Byte, class Call> bool WholeBlock(Byte* p, size_t size, KV_FILESIZE offset, Call call)
{
    while (size > 0) {
        // For 10000 bytes at offset 500, a call that moves 4096 is followed by one for 5904 bytes
        // at offset 4596.
        KV_INT64 n = call(p, size, offset);
        // Bytes moved by earlier calls are not undone, so after a failed write part of the block
        // may already be in the file.
        if (n <= 0)
            return false;
        p += n;
        offset += n;
        size -= (size_t)n;
    }
    return true;
}

// The result is a temporary. Callers take GetCStr() inside the same full expression, which keeps
// the string alive until the system call has returned; a pointer stored for later would dangle.
CKV_ByteString Utf8Path(const wchar_t* path)
{
    return KV_UTF8Encode(path, -1);
}

} // namespace

// Handle functions

KV_HFILE KV_File_Open(const CKV_ByteStringC& path, KV_DWORD flags, IKV_Allocator* pAllocator)
{
    return reinterpret_cast<KV_HFILE>(OpenPlatformFile(path, flags, pAllocator));
}

KV_HFILE KV_File_Open(const CKV_WideStringC& path, KV_DWORD flags, IKV_Allocator* pAllocator)
{
    return reinterpret_cast<KV_HFILE>(OpenPlatformFile(path, flags, pAllocator));
}

void KV_File_Close(KV_HFILE hFile, IKV_Allocator* pAllocator)
{
    if (!hFile)
        return;
    // Closing needs a live object, so it precedes Release. The handle must not be used afterwards.
    FromHandle(hFile)->Close();
    FromHandle(hFile)->Release(pAllocator);
}

KV_FILESIZE KV_File_GetSize(KV_HFILE hFile)
{
    return hFile ? FromHandle(hFile)->GetSize() : 0;
}

KV_FILESIZE KV_File_GetPosition(KV_HFILE hFile)
{
    // A null handle gives -1 here because 0 is a valid position. The read and write functions give
    // 0 instead, meaning that no bytes were moved.
    return hFile ? FromHandle(hFile)->GetPosition() : -1;
}

KV_FILESIZE KV_File_SetPosition(KV_HFILE hFile, KV_FILESIZE offset)
{
    return hFile ? FromHandle(hFile)->SetPosition(offset) : -1;
}

KV_INT64 KV_File_Read(KV_HFILE hFile, void* buffer, size_t size)
{
    return hFile ? FromHandle(hFile)->Read(buffer, size) : 0;
}

KV_INT64 KV_File_ReadPos(KV_HFILE hFile, void* buffer, size_t size, KV_FILESIZE offset)
{
    return hFile ? FromHandle(hFile)->ReadPos(buffer, size, offset) : 0;
}

KV_INT64 KV_File_Write(KV_HFILE hFile, const void* data, size_t size)
{
    return hFile ? FromHandle(hFile)->Write(data, size) : 0;
}

KV_INT64 KV_File_WritePos(KV_HFILE hFile, const void* data, size_t size, KV_FILESIZE offset)
{
    return hFile ? FromHandle(hFile)->WritePos(data, size, offset) : 0;
}

bool KV_File_Flush(KV_HFILE hFile)
{
    return hFile && FromHandle(hFile)->Flush();
}

bool KV_File_Truncate(KV_HFILE hFile, KV_FILESIZE size)
{
    return hFile && FromHandle(hFile)->Truncate(size);
}

// CKV_CRTFileStream

CKV_CRTFileStream::CKV_CRTFileStream(IKVCRT_FileAccess* pFile, IKV_Allocator* pAllocator)
    : m_pAllocator(pAllocator), m_pFile(pFile), m_nRefCount(1), m_bUseRange(0), m_nRangeOffset(0),
      m_nRangeSize(0)
{
    // The count starts at 1 on behalf of the creator, so a single Release() without any Retain()
    // destroys the stream. The range fields mean nothing until SetRange() turns m_bUseRange on.
    KV_Mutex_Initialize(&m_Mutex);
}

// Being private, this is reached only through Release(), which has unlocked the mutex by then.
CKV_CRTFileStream::~CKV_CRTFileStream()
{
    m_pFile->Release(m_pAllocator);
    KV_Mutex_Destroy(&m_Mutex);
}

IKV_FileStream* CKV_CRTFileStream::Retain()
{
    CKV_CSLock lock(&m_Mutex);
    m_nRefCount++;
    return this;
}

void CKV_CRTFileStream::Release()
{
    {
        // The inner scope ends the lock before the destructor destroys the mutex. Whoever brings
        // the count to 0 held the last reference, so no other thread may still be using the
        // stream.
        CKV_CSLock lock(&m_Mutex);
        if (--m_nRefCount > 0)
            return;
    }
    // The member is gone once the destructor has run, but the allocator is still needed to free
    // the memory, so it is copied first.
    IKV_Allocator* pAllocator = m_pAllocator;
    this->~CKV_CRTFileStream();
    KV_AllocatorFree(pAllocator, this);
}

KV_FILESIZE CKV_CRTFileStream::GetSize()
{
    CKV_CSLock lock(&m_Mutex);
    // The range size is fixed when the range is set and does not follow later growth of the file.
    return m_bUseRange ? m_nRangeSize : m_pFile->GetSize();
}

KV_FILESIZE CKV_CRTFileStream::GetPosition()
{
    CKV_CSLock lock(&m_Mutex);
    KV_FILESIZE position = m_pFile->GetPosition();
    // With a range starting at 100, file position 150 is reported as 50.
    return m_bUseRange ? position - m_nRangeOffset : position;
}

bool CKV_CRTFileStream::IsEOF()
{
    // Both calls below lock the same mutex again, which works because it is recursive. The outer
    // lock keeps other users of the stream from moving the position between the two.
    CKV_CSLock lock(&m_Mutex);
    return GetPosition() >= GetSize();
}

bool CKV_CRTFileStream::SetRange(KV_FILESIZE offset, KV_FILESIZE size)
{
    CKV_CSLock lock(&m_Mutex);
    // Comparing size with what remains after offset avoids the sum offset + size, which could
    // overflow. In a file of 1000 bytes, offset 900 allows size 100 but not 101, and offset 1001
    // fails even with size 0, as 0 is more than -1.
    if (offset < 0 || size < 0 || size > m_pFile->GetSize() - offset)
        return false;
    m_nRangeOffset = offset;
    m_nRangeSize = size;
    m_bUseRange = 1;
    // Sequential reads then start at the first byte of the window.
    m_pFile->SetPosition(offset);
    return true;
}

void CKV_CRTFileStream::ClearRange()
{
    CKV_CSLock lock(&m_Mutex);
    // The file position stays where it is but is now counted from the start of the file: 50 in a
    // window starting at 100 becomes 150.
    m_bUseRange = 0;
}

size_t CKV_CRTFileStream::ReadBlock(void* buffer, size_t size)
{
    CKV_CSLock lock(&m_Mutex);
    if (m_bUseRange) {
        KV_UINT64 end = (KV_UINT64)(m_nRangeOffset + m_nRangeSize);
        KV_UINT64 position = (KV_UINT64)m_pFile->GetPosition();
        // The comparison keeps the unsigned subtraction from wrapping when the position is at or
        // past the end. For a window of 50 bytes at 100 and position 130, 20 bytes are left, so a
        // request for 64 is cut to 20.
        KV_UINT64 left = position < end ? end - position : 0;
        if (size > left)
            size = (size_t)left;
        if (size == 0)
            return 0;
    }
    KV_INT64 n = m_pFile->Read(buffer, size);
    // A negative result cannot be expressed in the return type, so an error looks the same to the
    // caller as the end of the data.
    return n > 0 ? (size_t)n : 0;
}

bool CKV_CRTFileStream::ReadBlock(void* buffer, KV_FILESIZE offset, size_t size)
{
    CKV_CSLock lock(&m_Mutex);
    if (m_bUseRange) {
        // A block that crosses the end of the window is refused, not shortened as in the
        // sequential read. The unsigned comparison comes first so that size is known to fit before
        // it is cast. In a window of 50 bytes, offset 40 allows 10 bytes but not 11.
        if (offset < 0 || size > (KV_UINT64)m_nRangeSize || (KV_FILESIZE)size > m_nRangeSize - offset)
            return false;
        offset += m_nRangeOffset;
    }
    if (!buffer || size == 0 || offset < 0)
        return false;
    // The whole block or false: a read that ends early (at the end of the file) or fails (-1)
    // leaves no bytes that a caller could take for the block.
    return WholeBlock(static_cast<KV_BYTE*>(buffer), size, offset,
                      [this](KV_BYTE* p, size_t n, KV_FILESIZE at) { return m_pFile->ReadPos(p, n, at); });
}

bool CKV_CRTFileStream::WriteBlock(const void* data, size_t size)
{
    CKV_CSLock lock(&m_Mutex);
    // Reading the size and writing there under one lock is what keeps appends apart. With a range
    // set, GetSize() is the end of the window, so the overload below refuses the append.
    return WriteBlock(data, GetSize(), size);
}

bool CKV_CRTFileStream::WriteBlock(const void* data, KV_FILESIZE offset, size_t size)
{
    CKV_CSLock lock(&m_Mutex);
    // A negative offset names no byte of the stream; with a range it would write before it.
    if (!data || size == 0 || offset < 0)
        return false;
    if (m_bUseRange) {
        // A window is not grown: past its end lie bytes of the file that belong to no write
        // through it, and an append there would be overwritten by the next one.
        if ((KV_UINT64)size > (KV_UINT64)m_nRangeSize || offset > m_nRangeSize - (KV_FILESIZE)size)
            return false;
        offset += m_nRangeOffset;
    }
    return WholeBlock(
        static_cast<const KV_BYTE*>(data), size, offset,
        [this](const KV_BYTE* p, size_t n, KV_FILESIZE at) { return m_pFile->WritePos(p, n, at); });
}

bool CKV_CRTFileStream::Flush()
{
    CKV_CSLock lock(&m_Mutex);
    return m_pFile->Flush();
}

// Factories

IKV_FileStream* KV_CreateFileStream(const char* path, KV_DWORD flags, IKV_Allocator* pAllocator)
{
    return path ? CreateStream(CKV_ByteStringC(path), flags, pAllocator) : nullptr;
}

IKV_FileStream* KV_CreateFileStream(const wchar_t* path, KV_DWORD flags, IKV_Allocator* pAllocator)
{
    return path ? CreateStream(CKV_WideStringC(path), flags, pAllocator) : nullptr;
}

IKV_FileRead* KV_CreateFileRead(const char* path, IKV_Allocator* pAllocator)
{
    // The caller gets the whole stream object through its reading interface, with the same
    // reference count and mutex.
    return KV_CreateFileStream(path, KV_FILEMODE_READONLY, pAllocator);
}

IKV_FileRead* KV_CreateFileRead(const wchar_t* path, IKV_Allocator* pAllocator)
{
    return KV_CreateFileStream(path, KV_FILEMODE_READONLY, pAllocator);
}

IKV_FileWrite* KV_CreateFileWrite(const char* path, IKV_Allocator* pAllocator)
{
    return static_cast<IKV_FileWrite*>(KV_CreateFileStream(path, KV_FILEMODE_TRUNCATE, pAllocator));
}

IKV_FileWrite* KV_CreateFileWrite(const wchar_t* path, IKV_Allocator* pAllocator)
{
    return static_cast<IKV_FileWrite*>(KV_CreateFileStream(path, KV_FILEMODE_TRUNCATE, pAllocator));
}

// CKV_CRTFileAccess

bool CKV_CRTFileAccess::Init(const CKV_WideStringC& path, IKV_Allocator* pAllocator)
{
    m_Path = path;
    // The allocator and the count are set before the result is known, because
    // KV_CreateDefaultFileAccess drops a failed object with Release(), which needs both. A second
    // Init() would reset the count and forget references already handed out.
    m_pAllocator = pAllocator;
    m_nRefCount = 1;
    // The assignment returns no status to test, so a copy whose length differs from the source's
    // is taken as a failure.
    return m_Path.GetLength() == path.GetLength();
}

IKV_FileAccess* CKV_CRTFileAccess::Retain()
{
    m_nRefCount++;
    return this;
}

void CKV_CRTFileAccess::Release()
{
    if (--m_nRefCount > 0)
        return;
    IKV_Allocator* pAllocator = m_pAllocator;
    this->~CKV_CRTFileAccess();
    KV_AllocatorFree(pAllocator, this);
}

void CKV_CRTFileAccess::GetPath(CKV_WideString& path)
{
    path = m_Path;
}

IKV_FileStream* CKV_CRTFileAccess::CreateFileStream(KV_DWORD flags)
{
    // Every call opens the file anew, so streams made from one path object have separate
    // positions. They do not hold a reference to the path object.
    return KV_CreateFileStream(m_Path.GetCStr(), flags, m_pAllocator);
}

IKV_FileAccess* KV_CreateDefaultFileAccess(const CKV_WideStringC& path, IKV_Allocator* pAllocator)
{
    if (path.IsEmpty())
        return nullptr;
    CKV_CRTFileAccess* pAccess = new (pAllocator) CKV_CRTFileAccess;
    if (!pAccess)
        return nullptr;
    if (!pAccess->Init(path, pAllocator)) {
        pAccess->Release();
        return nullptr;
    }
    return pAccess;
}

// Folders

KV_HFOLDER KV_OpenFolder(const char* path)
{
    return path ? (KV_HFOLDER)opendir(path) : nullptr;
}

KV_HFOLDER KV_OpenFolder(const wchar_t* path)
{
    return path ? KV_OpenFolder(CKV_ByteString::FromUnicode(path).GetCStr()) : nullptr;
}

bool IsDir(const CKV_ByteString& path)
{
    struct stat st;
    // stat follows symbolic links, so a link to a directory counts as one. A path that cannot be
    // examined gives false.
    return stat(path.GetCStr(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool KVCRT_EntryIsFolder(unsigned char entryType, const CKV_ByteStringC& folderPath,
                         const CKV_ByteStringC& name)
{
    // A symbolic link has a type of its own, so it is no folder here even when it leads to one.
    // Only an unknown type goes on to IsDir(), which does follow links.
    if (entryType != DT_UNKNOWN)
        return entryType == DT_DIR;
    CKV_ByteString path(folderPath);
    // A folder path that already ends in a slash is fine: "/tmp/" and "x" give "/tmp//x", which
    // names the same file.
    path += "/";
    path += name;
    return IsDir(path);
}

namespace {

const struct dirent* NextEntry(KV_HFOLDER hFolder, bool& isFolder, const CKV_ByteStringC& folderPath)
{
    if (!hFolder)
        return nullptr;
    // The entry belongs to the directory stream and the next readdir may overwrite it, so both
    // callers copy the name at once. At the end isFolder is left untouched.
    const struct dirent* pEntry = readdir((DIR*)hFolder);
    if (pEntry)
        isFolder = KVCRT_EntryIsFolder(pEntry->d_type, folderPath, pEntry->d_name);
    return pEntry;
}

} // namespace

bool KV_GetNextFile(KV_HFOLDER hFolder, CKV_ByteString& name, bool& isFolder,
                    const CKV_ByteStringC& folderPath)
{
    const struct dirent* pEntry = NextEntry(hFolder, isFolder, folderPath);
    if (!pEntry)
        return false;
    name = pEntry->d_name;
    return true;
}

bool KV_GetNextFile(KV_HFOLDER hFolder, CKV_WideString& name, bool& isFolder,
                    const CKV_ByteStringC& folderPath)
{
    const struct dirent* pEntry = NextEntry(hFolder, isFolder, folderPath);
    if (!pEntry)
        return false;
    name = CKV_WideString::FromLocal(pEntry->d_name);
    return true;
}

void KV_CloseFolder(KV_HFOLDER hFolder)
{
    if (hFolder)
        closedir((DIR*)hFolder);
}

wchar_t KV_GetFolderSeparator()
{
    return L'/';
}

bool KV_CreateFolder(const char* path)
{
    // The umask narrows the mode. A folder that already exists makes mkdir fail, so the result is
    // false then too.
    return path && mkdir(path, 0755) == 0;
}

bool KV_CreateFolder(const wchar_t* path)
{
    return path && KV_CreateFolder(CKV_ByteString::FromUnicode(path).GetCStr());
}

bool KV_IsFilePathExist(const wchar_t* path)
{
    struct stat st;
    return path && stat(CKV_ByteString::FromUnicode(path).GetCStr(), &st) == 0;
}

// Whole files

bool KV_File_Exist(const char* path)
{
    struct stat st;
    // Anything stat can reach counts, folders included; a symbolic link whose target is gone does
    // not.
    return path && stat(path, &st) == 0;
}

bool KV_File_Exist(const wchar_t* path)
{
    return path && KV_File_Exist(Utf8Path(path).GetCStr());
}

bool KV_File_Delete(const char* path)
{
    return path && remove(path) == 0;
}

bool KV_File_Delete(const wchar_t* path)
{
    return path && KV_File_Delete(Utf8Path(path).GetCStr());
}

bool KV_File_Move(const char* from, const char* to)
{
    // rename works only within one file system, and there is no fallback to copying.
    return from && to && rename(from, to) == 0;
}

bool KV_File_Move(const wchar_t* from, const wchar_t* to)
{
    return from && to && KV_File_Move(Utf8Path(from).GetCStr(), Utf8Path(to).GetCStr());
}

// Only regular files are copied (an empty one too): a FIFO, a device or a directory as source
// would wait, run on for ever or fail after the target was emptied, and as target it would
// wait or swallow the data. Both are checked before the target is emptied.
bool KV_File_Copy(const char* from, const char* to)
{
    if (!from || !to)
        return false;
    struct stat sourceStat, targetStat;
    CKVCRT_ScopedFd source(OpenRegularFile(from, O_RDONLY, sourceStat));
    if (source.get() < 0)
        return false;
    // O_TRUNC is left out because the target may turn out to be the source; emptying waits until
    // SameFile() has ruled that out. O_CREAT makes a missing target, which then passes as a new,
    // empty regular file.
    CKVCRT_ScopedFd target(OpenRegularFile(to, O_WRONLY | O_CREAT, targetStat));
    // Emptying a target that is the source would lose its contents.
    if (target.get() < 0 || SameFile(sourceStat, targetStat))
        return false;
    if (ftruncate(target.get(), 0) == 0 && CopyContents(source.get(), target.get()))
        return true;
    // The name can be removed while the descriptor is still open. Earlier returns skip this, so a
    // target that was refused keeps its contents.
    unlink(to);
    return false;
}

bool KV_File_Copy(const wchar_t* from, const wchar_t* to)
{
    return from && to && KV_File_Copy(Utf8Path(from).GetCStr(), Utf8Path(to).GetCStr());
}
