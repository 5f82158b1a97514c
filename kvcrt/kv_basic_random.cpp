/*
 * Fills words with pseudo-random or system random values and builds GUIDs from them. A generator
 * state goes through Start, then Generate as often as needed, then Close; Generate changes the
 * state without a lock, so threads must not share one unguarded. KV_Random_GenerateBase supplies
 * the seed for KV_Random_GenerateMT, while KV_GUID_CreateV4 asks SystemRandom first.
 */
#include "kv_basic_random.h"

#include "kv_basic_memmgr.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

const int kN = 848;
const int kM = 456;
const KV_DWORD kMatrix = 0x9908B0DF;
const KV_DWORD kUpper = 0x80000000;
const KV_DWORD kLower = 0x7FFFFFFF;
const int kStateWords = kN + 2;

KV_DWORD Twist(KV_DWORD current, KV_DWORD next, KV_DWORD far)
{
    KV_DWORD y = (current & kUpper) | (next & kLower);
    return far ^ (y >> 1) ^ ((y & 1) ? kMatrix : 0);
}

// Works in place and in rising order: up to k = 391 the far word is an old one at k + 456, from
// 392 on a new one at k - 392. The last word wraps round to mt[0]. Another order would change the
// outputs.
void Regenerate(KV_DWORD* mt)
{
    int k = 0;
    for (; k < kN - kM; ++k)
        mt[k] = Twist(mt[k], mt[k + 1], mt[k + kM]);
    for (; k < kN - 1; ++k)
        mt[k] = Twist(mt[k], mt[k + 1], mt[k + kM - kN]);
    mt[kN - 1] = Twist(mt[kN - 1], mt[0], mt[kM - 1]);
}

// Reads exactly size bytes from the kernel's random source; false if it cannot.
bool SystemRandom(void* buffer, size_t size)
{
    KV_BYTE* p = static_cast<KV_BYTE*>(buffer);
    while (size) {
        // A call may deliver fewer bytes than asked, so p and size move on by what came. The
        // fallback below then fills just the rest.
        ssize_t n = getrandom(p, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        p += n;
        size -= size_t(n);
    }
    if (size == 0)
        return true;
    // Kernels without getrandom: the device gives the same bytes.
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    while (size) {
        ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        p += n;
        size -= size_t(n);
    }
    close(fd);
    return size == 0;
}

} // namespace

void* KV_Random_MT_Start(KV_DWORD seed)
{
    KV_DWORD* state =
        static_cast<KV_DWORD*>(KVMEM_DefaultAlloc(kStateWords * sizeof(KV_DWORD), KVMEM_NONLEAVE));
    if (!state)
        return nullptr;
    KV_DWORD* mt = state + 2;
    mt[0] = seed;
    for (KV_DWORD i = 1; i < KV_DWORD(kN); ++i)
        mt[i] = i + 1812433253u * (mt[i - 1] ^ (mt[i - 1] >> 30));
    // An index of kN makes the first Generate call run Regenerate, so the seed words are never
    // output directly.
    state[0] = kN;
    state[1] = 1;
    return state;
}

KV_DWORD KV_Random_MT_Generate(void* pState)
{
    KV_DWORD* state = static_cast<KV_DWORD*>(pState);
    if (!state || !state[1])
        return 0;
    KV_DWORD* mt = state + 2;
    if (state[0] >= KV_DWORD(kN)) {
        Regenerate(mt);
        state[0] = 0;
    }
    KV_DWORD y = mt[state[0]++];
    // Tempering changes just the returned copy; mt keeps the raw word for the next Regenerate.
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680;
    y ^= (y << 15) & 0xEFC60000;
    y ^= y >> 18;
    return y;
}

void KV_Random_MT_Close(void* state)
{
    if (state)
        KVMEM_DefaultFree(state, 0);
}

void KV_Random_GenerateBase(KV_DWORD* values, KV_INT32 count)
{
    struct timeval first, now;
    gettimeofday(&first, nullptr);
    // Waits for the clock to move, so that a call right after this one starts from a later time.
    do {
        gettimeofday(&now, nullptr);
    } while (now.tv_usec == first.tv_usec && now.tv_sec == first.tv_sec);
    srand(unsigned((KV_DWORD(first.tv_sec) << 16) | (KV_DWORD(first.tv_usec) & 0xFFFF)));
    for (KV_INT32 i = 0; i < count; ++i) {
        // A statement of its own fixes the order of the two rand() calls, which would be
        // unspecified within one expression.
        KV_DWORD high = KV_DWORD(rand());
        values[i] = (high << 16) | (KV_DWORD(rand()) & 0xFFFF);
    }
}

void KV_Random_GenerateMT(KV_DWORD* values, KV_INT32 count)
{
    KV_DWORD seed = 0;
    KV_Random_GenerateBase(&seed, 1);
    void* state = KV_Random_MT_Start(seed);
    if (!state)
        return;
    for (KV_INT32 i = 0; i < count; ++i)
        values[i] = KV_Random_MT_Generate(state);
    KV_Random_MT_Close(state);
}

bool KV_Random_GenerateCrypto(KV_DWORD* values, KV_INT32 count)
{
    // Also keeps a negative count from turning into a huge size_t.
    if (count <= 0)
        return true;
    return SystemRandom(values, size_t(count) * sizeof(KV_DWORD));
}

void KV_GUID_CreateV4(KV_GUID* guid)
{
    KV_DWORD words[4];
    // Should the system source ever fail, the time-seeded generator still gives a GUID of the
    // right shape rather than none.
    if (!KV_Random_GenerateCrypto(words, 4))
        KV_Random_GenerateMT(words, 4);
    for (int i = 0; i < 4; ++i) {
        // Shifting stores the low byte first on any machine: 0x0A0B0C0D becomes 0D 0C 0B 0A.
        for (int b = 0; b < 4; ++b)
            guid->bytes[4 * i + b] = KV_BYTE(words[i] >> (8 * b));
    }
    // The masks keep the random low bits: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF in byte 8.
    guid->bytes[6] = KV_BYTE((guid->bytes[6] & 0x0F) | 0x40);
    guid->bytes[8] = KV_BYTE((guid->bytes[8] & 0x3F) | 0x80);
}

void KV_GUID_ToString(const KV_GUID* guid, CKV_ByteString& text, bool separated)
{
    static const char kHex[] = "0123456789ABCDEF";
    // Holds 32 digits and 4 dashes exactly; the length is passed along, so there is no terminator.
    char buf[36];
    int n = 0;
    for (int i = 0; i < 16; ++i) {
        buf[n++] = kHex[guid->bytes[i] >> 4];
        buf[n++] = kHex[guid->bytes[i] & 15];
        if (separated && (i == 3 || i == 5 || i == 7 || i == 9))
            buf[n++] = '-';
    }
    text = CKV_ByteString(buf, n);
}
