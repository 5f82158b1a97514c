#pragma once
// Files through the base library: handle functions over the platform layer, the shared file
// stream and its factories, the path object, folder listing and whole-file operations.
#include "kv_basic.h"
#include "kv_basic_bstring.h"
#include "kv_basic_stream.h"
#include "kv_basic_wstring.h"
#include "kvcrt_posix.h"
#include "kvcrt_posix_file.h"

// Handle functions. A handle is the platform object returned by KV_File_Open.
struct _KV_HFILE;
typedef _KV_HFILE* KV_HFILE;

// Null when the file cannot be opened (or no object allocated).
KV_HFILE KV_File_Open(const CKV_ByteStringC& path, KV_DWORD flags, IKV_Allocator* pAllocator);
KV_HFILE KV_File_Open(const CKV_WideStringC& path, KV_DWORD flags, IKV_Allocator* pAllocator);
void KV_File_Close(KV_HFILE hFile, IKV_Allocator* pAllocator);
KV_FILESIZE KV_File_GetSize(KV_HFILE hFile);
KV_FILESIZE KV_File_GetPosition(KV_HFILE hFile);
KV_FILESIZE KV_File_SetPosition(KV_HFILE hFile, KV_FILESIZE offset);
KV_INT64 KV_File_Read(KV_HFILE hFile, void* buffer, size_t size);
KV_INT64 KV_File_ReadPos(KV_HFILE hFile, void* buffer, size_t size, KV_FILESIZE offset);
KV_INT64 KV_File_Write(KV_HFILE hFile, const void* data, size_t size);
KV_INT64 KV_File_WritePos(KV_HFILE hFile, const void* data, size_t size, KV_FILESIZE offset);
bool KV_File_Flush(KV_HFILE hFile);
bool KV_File_Truncate(KV_HFILE hFile, KV_FILESIZE size);

// A platform file shared between threads: every operation holds the stream's recursive mutex.
// An optional range makes a window of the file look like the whole stream.
class CKV_CRTFileStream final : public IKV_FileStream
{
public:
    // Takes over the platform object.
    CKV_CRTFileStream(IKVCRT_FileAccess* pFile, IKV_Allocator* pAllocator);

    IKV_FileStream* Retain() override;
    void Release() override;
    KV_FILESIZE GetSize() override;
    KV_FILESIZE GetPosition() override;
    bool IsEOF() override;
    // False (the stream unchanged) for negative values or a window beyond the file.
    bool SetRange(KV_FILESIZE offset, KV_FILESIZE size) override;
    void ClearRange() override;
    // Up to size bytes from the position (within the range); the count read.
    size_t ReadBlock(void* buffer, size_t size) override;
    // The whole block or false (see IKV_FileRead).
    bool ReadBlock(void* buffer, KV_FILESIZE offset, size_t size) override;
    // True when all of the data was written at offset (inside the range, when one is set);
    // false for a negative offset.
    bool WriteBlock(const void* data, KV_FILESIZE offset, size_t size) override;
    // Appends at the size, under the mutex: appends from several threads never overlap.
    bool WriteBlock(const void* data, size_t size) override;
    bool Flush() override;

private:
    ~CKV_CRTFileStream();

    KV_MUTEX m_Mutex;
    IKV_Allocator* m_pAllocator;
    IKVCRT_FileAccess* m_pFile;
    KV_INT32 m_nRefCount;
    KV_INT32 m_bUseRange;
    KV_FILESIZE m_nRangeOffset;
    KV_FILESIZE m_nRangeSize;
};

// Flags as for the platform layer (1 read only, 2 create or truncate, 0 read-write keeping the
// contents). Null when the file cannot be opened. Wide paths are converted to UTF-8.
IKV_FileStream* KV_CreateFileStream(const char* path, KV_DWORD flags, IKV_Allocator* pAllocator = nullptr);
IKV_FileStream* KV_CreateFileStream(const wchar_t* path, KV_DWORD flags, IKV_Allocator* pAllocator = nullptr);
IKV_FileRead* KV_CreateFileRead(const char* path, IKV_Allocator* pAllocator = nullptr);
IKV_FileRead* KV_CreateFileRead(const wchar_t* path, IKV_Allocator* pAllocator = nullptr);
// Creates or empties the file.
IKV_FileWrite* KV_CreateFileWrite(const char* path, IKV_Allocator* pAllocator = nullptr);
IKV_FileWrite* KV_CreateFileWrite(const wchar_t* path, IKV_Allocator* pAllocator = nullptr);

// A named file that makes streams on demand.
class IKV_FileAccess
{
public:
    virtual void Release() = 0;
    virtual IKV_FileAccess* Retain() = 0;
    virtual void GetPath(CKV_WideString& path) = 0;
    virtual IKV_FileStream* CreateFileStream(KV_DWORD flags) = 0;

protected:
    ~IKV_FileAccess() = default;
};

// Its reference count is changed without a lock: one owner thread at a time.
class CKV_CRTFileAccess final : public IKV_FileAccess
{
public:
    CKV_CRTFileAccess() = default;

    void Release() override;
    IKV_FileAccess* Retain() override;
    void GetPath(CKV_WideString& path) override;
    IKV_FileStream* CreateFileStream(KV_DWORD flags) override;
    virtual bool Init(const CKV_WideStringC& path, IKV_Allocator* pAllocator);

private:
    ~CKV_CRTFileAccess() = default;

    CKV_WideString m_Path;
    IKV_Allocator* m_pAllocator = nullptr;
    KV_INT32 m_nRefCount = 0;
};

// Null for an empty path.
IKV_FileAccess* KV_CreateDefaultFileAccess(const CKV_WideStringC& path, IKV_Allocator* pAllocator = nullptr);

// Folders. A folder handle lists one directory; null on failure. Wide paths go through the
// platform's multibyte encoding (not UTF-8).
typedef void* KV_HFOLDER;
KV_HFOLDER KV_OpenFolder(const char* path);
KV_HFOLDER KV_OpenFolder(const wchar_t* path);
// The next entry ("." and ".." included); false for a null handle or when none is left.
// isFolder comes from the entry's type, or from the status of folderPath/name where the file
// system does not tell the type.
bool KV_GetNextFile(KV_HFOLDER hFolder, CKV_ByteString& name, bool& isFolder,
                    const CKV_ByteStringC& folderPath);
bool KV_GetNextFile(KV_HFOLDER hFolder, CKV_WideString& name, bool& isFolder,
                    const CKV_ByteStringC& folderPath);
void KV_CloseFolder(KV_HFOLDER hFolder);
wchar_t KV_GetFolderSeparator();
// One directory, mode 0755; parents are not created.
bool KV_CreateFolder(const char* path);
bool KV_CreateFolder(const wchar_t* path);
bool KV_IsFilePathExist(const wchar_t* path);
bool IsDir(const CKV_ByteString& path);
// How KV_GetNextFile decides isFolder from a directory entry's type (DT_ value).
bool KVCRT_EntryIsFolder(unsigned char entryType, const CKV_ByteStringC& folderPath,
                         const CKV_ByteStringC& name);

// Whole files; wide paths are converted to UTF-8.
bool KV_File_Exist(const char* path);
bool KV_File_Exist(const wchar_t* path);
// Removes a file or an empty directory.
bool KV_File_Delete(const char* path);
bool KV_File_Delete(const wchar_t* path);
// Renames, replacing an existing target.
bool KV_File_Move(const char* from, const char* to);
bool KV_File_Move(const wchar_t* from, const wchar_t* to);
// True when every byte was copied. A copy that fails after the target was opened removes the
// (regular) target, so nothing half-copied looks complete; an empty source gives an empty
// target. A target that is the source itself is refused before anything is truncated.
bool KV_File_Copy(const char* from, const char* to);
bool KV_File_Copy(const wchar_t* from, const wchar_t* to);
