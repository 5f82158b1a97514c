#pragma once
// Test helpers for files: a private temporary directory removed with everything under it, and
// small whole-file reads and writes through the C library (independent of the code under test).
#include <string>

class IKV_FileStream;

class CKV_TestDir
{
public:
    CKV_TestDir();
    ~CKV_TestDir();
    CKV_TestDir(const CKV_TestDir&) = delete;
    CKV_TestDir& operator=(const CKV_TestDir&) = delete;

    const std::string& Path() const { return m_Path; }
    std::string File(const std::string& name) const { return m_Path + "/" + name; }
    bool Write(const std::string& name, const std::string& bytes) const;
    std::string Read(const std::string& name) const;
    bool Exists(const std::string& name) const;

private:
    std::string m_Path;
};

// Bytes 0, 1, 2, ... (mod 251, so that no block repeats at a power-of-two distance).
std::string KV_TestPattern(size_t size, unsigned seed = 0);

// Appends from several threads at once: each of `threads` threads appends `pieces` records of
// 64 bytes through WriteBlock(data, size). True when the stream then holds every record once,
// each whole.
bool KV_TestConcurrentAppends(IKV_FileStream* pStream, int threads, int pieces);

// Writes through the range (10, 5) of a stream holding KV_TestPattern(100): writes inside the
// window land there, appends and writes that would leave it are refused, and no byte outside
// it changes. Empty when all holds, else what went wrong.
std::string KV_TestWritesThroughARange(IKV_FileStream* pStream);

class IKV_FileRead;

// What ReadBlock (buffer, offset, size) answers on a stream holding KV_TestPattern(100): true
// only when the whole block was read (and then the bytes and the position are checked).
// Empty when all holds, else what went wrong.
std::string KV_TestWholeBlockReads(IKV_FileRead* pStream);

struct IKV_Allocator;

// An allocator table over malloc that knows every block it handed out: a free or realloc of
// a pointer it did not make counts as foreign (and is not passed on), so a test can tell that
// an object freed itself into the allocator it was made with.
class CKV_TrackingAllocator
{
public:
    CKV_TrackingAllocator();
    ~CKV_TrackingAllocator();
    CKV_TrackingAllocator(const CKV_TrackingAllocator&) = delete;
    CKV_TrackingAllocator& operator=(const CKV_TrackingAllocator&) = delete;

    IKV_Allocator* Allocator();
    int Live() const;
    int Allocations() const;
    int ForeignFrees() const;

private:
    struct Impl;
    Impl* m_pImpl;
};
