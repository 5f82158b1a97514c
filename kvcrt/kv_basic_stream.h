#pragma once
// Stream interfaces of the base library. Operations are declared in slot order; a base's
// slots come first. Implementations release themselves through Release(), so the
// destructors are protected and not virtual (they add no slot).
#include "kv_basic.h"

// Sequential reading.
class IKV_StreamRead
{
public:
    virtual void Release() = 0;
    virtual bool IsEOF() = 0;
    virtual KV_FILESIZE GetPosition() = 0;
    // Number of bytes read.
    virtual size_t ReadBlock(void* buffer, size_t size) = 0;

protected:
    ~IKV_StreamRead() = default;
};

// Random-access reading of a file of known size, optionally limited to a range.
class IKV_FileRead : public IKV_StreamRead
{
public:
    void Release() override = 0;
    bool IsEOF() override { return false; }
    KV_FILESIZE GetPosition() override { return 0; }
    size_t ReadBlock(void* buffer, size_t size) override
    {
        (void)buffer;
        (void)size;
        return 0;
    }
    virtual KV_FILESIZE GetSize() = 0;
    virtual bool SetRange(KV_FILESIZE offset, KV_FILESIZE size)
    {
        (void)offset;
        (void)size;
        return false;
    }
    virtual void ClearRange() {}
    // The whole block or nothing: true only when all `size` bytes at `offset` (counted from the
    // range's start when a range is set) were read into `buffer`, and then the position is
    // offset + size. False for a null buffer, size 0, a negative offset, a block that reaches
    // past the end (of the range, or of the source as it is now) and a failed read; the bytes
    // in `buffer` are then not to be used.
    virtual bool ReadBlock(void* buffer, KV_FILESIZE offset, size_t size) = 0;

protected:
    ~IKV_FileRead() = default;
};

// Sequential writing.
class IKV_StreamWrite
{
public:
    virtual void Release() = 0;
    virtual bool WriteBlock(const void* data, size_t size) = 0;

protected:
    ~IKV_StreamWrite() = default;
};

// Writing at offsets; a plain WriteBlock appends at the current size. True when the whole
// block was written. Through a range, a block must lie inside it: a range is never grown, so
// an append through one is refused.
class IKV_FileWrite : public IKV_StreamWrite
{
public:
    void Release() override = 0;
    bool WriteBlock(const void* data, size_t size) override { return WriteBlock(data, GetSize(), size); }
    virtual KV_FILESIZE GetSize() = 0;
    virtual bool Flush() = 0;
    virtual bool WriteBlock(const void* data, KV_FILESIZE offset, size_t size) = 0;

protected:
    ~IKV_FileWrite() = default;
};

// A stream that reads and writes. The read side is the primary base; a pointer to the
// IKV_FileWrite part reaches the same object, because the operations declared here
// override those of both bases.
class IKV_FileStream : public IKV_FileRead, public IKV_FileWrite
{
public:
    void Release() override = 0;
    bool IsEOF() override = 0;
    KV_FILESIZE GetPosition() override = 0;
    size_t ReadBlock(void* buffer, size_t size) override = 0;
    KV_FILESIZE GetSize() override = 0;
    bool SetRange(KV_FILESIZE offset, KV_FILESIZE size) override = 0;
    void ClearRange() override = 0;
    bool ReadBlock(void* buffer, KV_FILESIZE offset, size_t size) override = 0;
    virtual IKV_FileStream* Retain() = 0;
    bool WriteBlock(const void* data, KV_FILESIZE offset, size_t size) override = 0;
    bool WriteBlock(const void* data, size_t size) override { return WriteBlock(data, GetSize(), size); }
    bool Flush() override = 0;

protected:
    ~IKV_FileStream() = default;
};
