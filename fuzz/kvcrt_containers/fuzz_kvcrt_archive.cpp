// The input is an archive whose items name their own types: each item is a type byte
// (modulo 7) followed by the item as CKV_ArchiveSaver writes it. Checked: the loader never
// moves past its data, a failed read moves nothing and changes no target, and every value
// read equals the bytes it came from. The same input then feeds the bit reader with widths
// taken from the input itself.
#include "kv_basic_buffer.h"

#include <cstdlib>
#include <cstring>

#define CHECK(cond)                                                                                          \
    do {                                                                                                     \
        if (!(cond))                                                                                         \
            abort();                                                                                         \
    } while (0)

namespace {

template <class T> void CheckFixed(CKV_ArchiveLoader& loader, const KV_BYTE* data, KV_DWORD start, T sentinel)
{
    T value = sentinel;
    loader >> value;
    if (loader.GetPosition() == start) {
        CHECK(memcmp(&value, &sentinel, sizeof(T)) == 0);
        return;
    }
    CHECK(loader.GetPosition() == start + sizeof(T));
    CHECK(memcmp(&value, data + start, sizeof(T)) == 0);
}

void FuzzArchive(const KV_BYTE* data, size_t size)
{
    CKV_ArchiveLoader loader(data, (KV_DWORD)size);
    while (!loader.IsEOF()) {
        KV_BYTE type = 0;
        loader >> type;
        KV_DWORD start = loader.GetPosition();
        switch (type % 7) {
        case 0:
            CheckFixed<KV_BYTE>(loader, data, start, 0xA5);
            break;
        case 1:
            CheckFixed<int>(loader, data, start, 0x5A5A5A5A);
            break;
        case 2:
            CheckFixed<float>(loader, data, start, 1.5f);
            break;
        case 3:
            CheckFixed<long long>(loader, data, start, 42);
            break;
        case 4: {
            CKV_ByteString s("unchanged");
            loader >> s;
            KV_DWORD used = loader.GetPosition() - start;
            if (used == 0) {
                CHECK(size - start < 4 && s == "unchanged");
            } else if (used == 4) {
                // The length field was read: the string is emptied whether or not the text fits.
                CHECK(s.IsEmpty());
            } else {
                CHECK(used == 4 + (KV_DWORD)s.GetLength());
                CHECK(memcmp(s.GetCStr(), data + start + 4, (size_t)s.GetLength()) == 0);
            }
            break;
        }
        case 5: {
            CKV_WideString w(L"unchanged");
            loader >> w;
            KV_DWORD used = loader.GetPosition() - start;
            if (used > 4) {
                const KV_BYTE* units = data + start + 4;
                CHECK((KV_DWORD)w.GetLength() * 2 <= used - 4);
                for (KV_STRSIZE i = 0; i < w.GetLength(); i++)
                    CHECK((KV_DWORD)w.GetAt(i) == (KV_DWORD)(units[2 * i] | units[2 * i + 1] << 8));
            } else {
                CHECK(used == 0 || used == 4);
            }
            break;
        }
        default: {
            KV_BYTE raw[16];
            KV_DWORD n = type % 16;
            if (loader.Read(raw, n))
                CHECK(memcmp(raw, data + start, n) == 0);
            else
                CHECK(loader.GetPosition() == start && start + n > size);
            break;
        }
        }
        CHECK(loader.GetPosition() <= size);
    }
}

void FuzzBits(const KV_BYTE* data, size_t size)
{
    CKV_BitStream bits;
    bits.Init(data, (KV_DWORD)size);
    for (size_t i = 0; !bits.IsEOF() && i < size * 8 + 1; i++) {
        KV_DWORD n = data[i % size] % 40;
        KV_DWORD pos = bits.GetPos();
        KV_DWORD v = bits.GetBits(n);
        if (bits.GetPos() == pos) {
            CHECK(v == 0);
            CHECK(n == 0 || n > 32 || pos + n > size * 8);
            bits.SkipBits(1);
            continue;
        }
        CHECK(bits.GetPos() == pos + n);
        CHECK(n == 32 || v < (1u << n));
        // The value is the n bits from pos, most significant first.
        KV_DWORD expected = 0;
        for (KV_DWORD b = pos; b < pos + n; b++)
            expected = expected << 1 | ((data[b / 8] >> (7 - b % 8)) & 1);
        CHECK(v == expected);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzArchive(data, size);
    if (size)
        FuzzBits(data, size);
    return 0;
}
