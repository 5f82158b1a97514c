// Operation sequences on a memory stream and on a cached reader, each checked against a plain
// byte-vector model after every step.
//
// Input: byte 0 picks the set-up (bits 0-1: consecutive, block mode, or consecutive over a
// buffer of the target's own; bit 2: EstimateSize with a 4 KiB step first). Then each
// operation is one byte (low nibble: the operation) followed by its arguments, read as
// little-endian 16-bit values where needed. Offsets reach 256 KiB, sizes 4 KiB.
//
// Memory stream operations: write at an offset, append, read at an offset, sequential read,
// set a range, clear it, attach a buffer, detach the buffer. Cached reader operations: rebuild
// the reader (chunk size 4096 or 1000, 1 to 4 chunks) over a copy of the stream's current
// bytes, read at an offset, sequential read, pre-cache, let the source grow, cut the source
// to a prefix (after a cut, reads past the new end may fail or give the earlier bytes back). After every step
// the sizes, positions and end-of-stream flags must agree with the model, and every byte read must be the
// model's.
#include "kv_basic_filecache.h"
#include "kv_basic_memmgr.h"
#include "kv_basic_memstream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define CHECK(cond)                                                                                          \
    do {                                                                                                     \
        if (!(cond))                                                                                         \
            abort();                                                                                         \
    } while (0)

namespace {

class Input
{
public:
    Input(const uint8_t* data, size_t size) : m_p(data), m_end(data + size) {}
    bool Empty() const { return m_p >= m_end; }
    uint8_t Byte() { return m_p < m_end ? *m_p++ : 0; }
    uint32_t U16() { return Byte() | (uint32_t)Byte() << 8; }

private:
    const uint8_t* m_p;
    const uint8_t* m_end;
};

// What the memory stream must hold and answer.
struct StreamModel
{
    std::string bytes;
    uint64_t position = 0;
    bool range = false;
    uint64_t rangeOffset = 0, rangeSize = 0;

    int64_t Size() const { return (int64_t)(range ? rangeSize : bytes.size()); }
    int64_t Position() const { return (int64_t)(range ? position - rangeOffset : position); }

    bool Write(int64_t offset, const std::string& data)
    {
        if (data.empty() || offset < 0)
            return false;
        uint64_t start = (uint64_t)offset;
        if (range) {
            // A write through a window must fit inside it.
            if (data.size() > rangeSize || start > rangeSize - data.size())
                return false;
            start += rangeOffset;
        }
        if (start > bytes.size())
            bytes.resize(start, '\0');
        if (start + data.size() > bytes.size())
            bytes.resize(start + data.size());
        bytes.replace(start, data.size(), data);
        position = start + data.size();
        return true;
    }
    bool Read(int64_t offset, size_t size, std::string& out)
    {
        if (size == 0 || offset < 0)
            return false;
        uint64_t start = (uint64_t)offset;
        if (range) {
            if (size > rangeSize || start > rangeSize - size)
                return false;
            start += rangeOffset;
        }
        if (size > bytes.size() || start > bytes.size() - size)
            return false;
        out = bytes.substr(start, size);
        position = start + size;
        return true;
    }
    size_t ReadNext(size_t size, std::string& out)
    {
        if (position >= bytes.size())
            return 0;
        uint64_t left = bytes.size() - position;
        if (range) {
            uint64_t end = rangeOffset + rangeSize;
            if (position < rangeOffset || position >= end)
                return 0;
            left = std::min(left, end - position);
        }
        size = (size_t)std::min((uint64_t)size, left);
        return Read(Position(), size, out) ? size : 0;
    }
    bool SetRange(int64_t offset, int64_t size)
    {
        if (offset < 0 || size < 0 || (uint64_t)(offset + size) > bytes.size())
            return false;
        range = true;
        rangeOffset = (uint64_t)offset;
        rangeSize = (uint64_t)size;
        position = rangeOffset;
        return true;
    }
};

void CheckStream(IKV_MemoryStream* s, const StreamModel& m)
{
    CHECK(s->GetSize() == m.Size());
    CHECK(s->GetPosition() == m.Position());
    CHECK(s->IsEOF() == (m.Position() >= m.Size()));
}

std::string Data(Input& in, size_t size)
{
    std::string d(size, '\0');
    for (size_t i = 0; i < size; i++)
        d[i] = (char)(in.Byte() ^ (uint8_t)(i * 31));
    return d;
}

struct CachedReader
{
    // What the source holds now, also after it was cut or grown under the reader.
    std::string snapshot;
    int64_t position = 0;
    std::vector<KV_BYTE> chunks;
    CKV_CachedFileRead* reader = nullptr;
    IKV_MemoryStream* source = nullptr; // owned by the reader

    ~CachedReader()
    {
        if (reader)
            reader->Release();
    }
    void Rebuild(const std::string& bytes, uint8_t shape)
    {
        if (reader)
            reader->Release();
        snapshot = bytes;
        position = 0;
        KV_UINT32 chunkSize = (shape & 4) ? 1000 : 4096;
        KV_INT32 count = 1 + (shape & 3);
        chunks.assign((size_t)chunkSize * (size_t)count, 0);
        reader = CKV_CachedFileRead::Create();
        CHECK(reader && reader->Init(chunkSize, count, chunks.data(), nullptr));
        source = KV_CreateMemoryStream(!(shape & 8));
        CHECK(source);
        if (!bytes.empty())
            CHECK(source->WriteBlock(bytes.data(), 0, bytes.size()));
        CHECK(reader->AttachFile(source, true));
    }
    void Check()
    {
        CHECK(reader->GetSize() == (int64_t)snapshot.size());
        CHECK(reader->GetPosition() == position);
        CHECK(reader->IsEOF() == (position >= (int64_t)snapshot.size()));
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in(data, size);
    uint8_t setup = in.Byte();
    std::vector<KV_BYTE> callerBuffer(64, 'c');
    IKV_MemoryStream* s = nullptr;
    StreamModel model;
    switch (setup & 3) {
    case 2:
        s = KV_CreateMemoryStream(callerBuffer.data(), callerBuffer.size(), false);
        model.bytes.assign(64, 'c');
        break;
    case 1:
        s = KV_CreateMemoryStream(false);
        break;
    default:
        s = KV_CreateMemoryStream(true);
        break;
    }
    CHECK(s);
    if (setup & 4)
        s->EstimateSize(0, 4096);
    CachedReader cached;
    cached.Rebuild(model.bytes, setup >> 4);

    std::string got, expected;
    std::vector<char> buf(4096);
    for (int steps = 0; !in.Empty() && steps < 2000; steps++) {
        uint8_t op = in.Byte();
        switch (op & 15) {
        case 0: { // write at an offset (256 KiB reach, sometimes negative)
            int64_t offset = (int64_t)(in.U16() << 2) - ((op & 16) ? 70000 : 0);
            std::string d = Data(in, in.U16() % 4097);
            CHECK(s->WriteBlock(d.data(), offset, d.size()) == model.Write(offset, d));
            break;
        }
        case 1: { // append at the stream's size
            std::string d = Data(in, in.Byte() + 1);
            CHECK(s->WriteBlock(d.data(), d.size()) == model.Write(model.Size(), d));
            break;
        }
        case 2: { // read at an offset
            int64_t offset = (int64_t)in.U16() * ((op & 16) ? 4 : 1) - ((op & 32) ? 3 : 0);
            size_t n = in.U16() % 4097;
            bool ok = s->ReadBlock(buf.data(), offset, n);
            CHECK(ok == model.Read(offset, n, expected));
            if (ok)
                CHECK(memcmp(buf.data(), expected.data(), n) == 0);
            break;
        }
        case 3: { // sequential read
            size_t n = in.U16() % 4097;
            size_t r = s->ReadBlock(buf.data(), n);
            CHECK(r == model.ReadNext(n, expected));
            if (r)
                CHECK(memcmp(buf.data(), expected.data(), r) == 0);
            break;
        }
        case 4: { // set a range
            int64_t offset = (int64_t)in.U16() - ((op & 16) ? 100 : 0);
            int64_t length = (int64_t)in.U16() - ((op & 32) ? 100 : 0);
            CHECK(s->SetRange(offset, length) == model.SetRange(offset, length));
            break;
        }
        case 5:
            s->ClearRange();
            model.range = false;
            break;
        case 6: { // attach a buffer of our own, owned by the stream
            size_t n = in.Byte() + 1;
            KV_BYTE* b = (KV_BYTE*)KVMEM_DefaultAlloc(n, 0);
            CHECK(b);
            memset(b, 'a', n);
            bool consecutive = s->IsConsecutive();
            bool attached = s->AttachBuffer(b, n, true);
            CHECK(attached == consecutive);
            if (attached) {
                model = StreamModel();
                model.bytes.assign(n, 'a');
            } else {
                KVMEM_DefaultFree(b, 0);
            }
            break;
        }
        case 7: { // detach the buffer (consecutive mode): the stream becomes empty block mode
            if (!s->IsConsecutive())
                break;
            KV_BYTE* b = s->GetBuffer();
            s->DetachBuffer();
            if (b && b != callerBuffer.data())
                KVMEM_DefaultFree(b, 0);
            model = StreamModel();
            CHECK(!s->IsConsecutive());
            break;
        }
        case 8: // cached reader over the current bytes
            cached.Rebuild(model.bytes, in.Byte());
            break;
        case 9: { // cached read at an offset
            int64_t offset = (int64_t)in.U16() * ((op & 16) ? 4 : 1) - ((op & 32) ? 1 : 0);
            size_t n = in.U16() % 4097;
            bool ok = cached.reader->ReadBlock(buf.data(), offset, n);
            bool inside = n > 0 && offset >= 0 && offset + (int64_t)n <= (int64_t)cached.snapshot.size();
            CHECK(ok == inside);
            if (ok) {
                CHECK(memcmp(buf.data(), cached.snapshot.data() + offset, n) == 0);
                cached.position = offset + (int64_t)n;
            }
            break;
        }
        case 10: { // cached sequential read
            size_t n = in.U16() % 4097;
            size_t r = cached.reader->ReadBlock(buf.data(), n);
            size_t left = (size_t)std::max<int64_t>(0, (int64_t)cached.snapshot.size() - cached.position);
            CHECK(r == std::min(n, left));
            if (r) {
                CHECK(memcmp(buf.data(), cached.snapshot.data() + cached.position, r) == 0);
                cached.position += (int64_t)r;
            }
            break;
        }
        case 11: { // pre-cache
            int64_t offset = (int64_t)in.U16() * 4 - ((op & 16) ? 1 : 0);
            KV_INT32 count = (KV_INT32)(in.Byte() % 8) - 1;
            bool ok = cached.reader->PreCache(offset, count);
            bool chunked = cached.reader->GetCache()->pChunks != nullptr;
            CHECK(ok == (chunked && offset >= 0 && count > 0 && offset < (int64_t)cached.snapshot.size()));
            break;
        }
        case 12: { // the reader's source grows under it (appended bytes)
            std::string d = Data(in, in.U16() % 4097);
            if (!d.empty()) {
                CHECK(cached.source->WriteBlock(d.data(), d.size()));
                cached.snapshot += d;
            }
            break;
        }
        case 13: { // the reader's source is cut to a prefix under it (consecutive sources)
            size_t keep = in.U16();
            if (!cached.source->IsConsecutive() || keep >= cached.snapshot.size())
                break;
            KV_BYTE* b = (KV_BYTE*)KVMEM_DefaultAlloc(keep + 1, 0);
            CHECK(b);
            memcpy(b, cached.snapshot.data(), keep);
            CHECK(cached.source->AttachBuffer(b, keep, true));
            cached.snapshot.resize(keep);
            break;
        }
        default:
            break;
        }
        CheckStream(s, model);
        cached.Check();
    }
    // Everything the stream holds, read back whole.
    if (!model.bytes.empty()) {
        s->ClearRange();
        got.assign(model.bytes.size(), '\0');
        CHECK(s->ReadBlock(&got[0], 0, got.size()));
        CHECK(got == model.bytes);
    }
    s->Release();
    return 0;
}
