/*
 * Computes SHA-1, SHA-256, SHA-384 and SHA-512 digests, either in one call or as a Start, Update,
 * Finish sequence. Each Update goes through Absorb, which feeds complete blocks to a compression
 * function and keeps the remainder in the context; Finish goes through Pad, which closes the
 * message, and then writes the state words big-endian. The context's running byte total does
 * double duty: its remainder by the block size tells how much of the buffer is in use, and Pad
 * turns it into the message length. SHA-1 and SHA-256 choose between plain code and the x86 SHA
 * instructions on each compression call, while SHA-384 and SHA-512 share one plain 64-bit
 * implementation and differ in starting values and digest length.
 */
#include "kv_crypt_sha.h"

#include "kv_basic_number.h"

#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
// Left undefined on other targets, where the preprocessor reads it as 0 and each #if KV_SHA_X86
// drops the intrinsic code.
#define KV_SHA_X86 1
#endif

namespace {

// n must stay within 1 to 31: with 0 the right shift would be by 32, which is undefined for a
// 32-bit value. The same bound holds for Rotr32, and 1 to 63 for Rotr64.
inline KV_UINT32 Rotl32(KV_UINT32 x, int n)
{
    return (x << n) | (x >> (32 - n));
}

inline KV_UINT32 Rotr32(KV_UINT32 x, int n)
{
    return (x >> n) | (x << (32 - n));
}

inline KV_UINT64 Rotr64(KV_UINT64 x, int n)
{
    return (x >> n) | (x << (64 - n));
}

inline KV_UINT32 Load32BE(const KV_BYTE* p)
{
    // Built byte by byte, so p needs no alignment and the host's byte order does not matter: 12 34
    // 56 78 gives 0x12345678. The casts come before the shifts because a byte of 0x80 or more,
    // promoted to int and shifted by 24, would reach the sign bit.
    return KV_UINT32(p[0]) << 24 | KV_UINT32(p[1]) << 16 | KV_UINT32(p[2]) << 8 | p[3];
}

inline KV_UINT64 Load64BE(const KV_BYTE* p)
{
    return KV_UINT64(Load32BE(p)) << 32 | Load32BE(p + 4);
}

inline void Store32BE(KV_BYTE* p, KV_UINT32 v)
{
    p[0] = KV_BYTE(v >> 24);
    p[1] = KV_BYTE(v >> 16);
    p[2] = KV_BYTE(v >> 8);
    p[3] = KV_BYTE(v);
}

inline void Store64BE(KV_BYTE* p, KV_UINT64 v)
{
    Store32BE(p, KV_UINT32(v >> 32));
    Store32BE(p + 4, KV_UINT32(v));
}

// The rounds are spelled out with the variables renamed from round to round instead of
// shifted, and the message schedule kept as a rolling window of 16 words.
#define KV_SHA1_W(t)                                                                                         \
    (w[(t)&15] = Rotl32(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))
// One round changes only two variables: e becomes what the next round calls a, and b is rotated in
// place. wt must appear exactly once in the body, because KV_SHA1_W overwrites a window slot each
// time it is evaluated.
#define KV_SHA1_STEP(a, b, c, d, e, f, k, wt)                                                                \
    do {                                                                                                     \
        e += Rotl32(a, 5) + (f) + (k) + (wt);                                                                \
        b = Rotl32(b, 30);                                                                                   \
    } while (0)
// Picks the bit of c where b is 1 and the bit of d where b is 0, with one operation fewer than the
// textbook form.
#define KV_SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define KV_SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
// Bitwise majority: a result bit is 1 when at least two of the three inputs have it set.
#define KV_SHA1_F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
// After five rounds the renaming has gone full circle, so the next use can start again with a, b,
// c, d, e in their own roles. The macro relies on local variables of exactly those names, and on
// w, in the function that uses it.
#define KV_SHA1_FIVE(t, F, k, W)                                                                             \
    KV_SHA1_STEP(a, b, c, d, e, F(b, c, d), k, W(t));                                                        \
    KV_SHA1_STEP(e, a, b, c, d, F(a, b, c), k, W(t + 1));                                                    \
    KV_SHA1_STEP(d, e, a, b, c, F(e, a, b), k, W(t + 2));                                                    \
    KV_SHA1_STEP(c, d, e, a, b, F(d, e, a), k, W(t + 3));                                                    \
    KV_SHA1_STEP(b, c, d, e, a, F(c, d, e), k, W(t + 4))

void Sha1Blocks(KV_UINT32 state[5], const KV_BYTE* data, size_t blocks)
{
    for (; blocks; --blocks, data += 64) {
        KV_UINT32 w[16];
        for (int t = 0; t < 16; ++t)
            w[t] = Load32BE(data + 4 * t);
        KV_UINT32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
// Rounds 0 to 15 take the message words as loaded; the window is not advanced until round 16.
#define KV_SHA1_W0(t) w[t]
        KV_SHA1_FIVE(0, KV_SHA1_F1, 0x5A827999, KV_SHA1_W0);
        KV_SHA1_FIVE(5, KV_SHA1_F1, 0x5A827999, KV_SHA1_W0);
        KV_SHA1_FIVE(10, KV_SHA1_F1, 0x5A827999, KV_SHA1_W0);
        // This group of five is written out because it straddles the change: round 15 still reads
        // a loaded word, while rounds 16 to 19 compute theirs. Round 16 replaces w[0] using w[13],
        // w[8], w[2] and the old w[0], so the schedule rounds must run in ascending order.
        KV_SHA1_STEP(a, b, c, d, e, KV_SHA1_F1(b, c, d), 0x5A827999, w[15]);
        KV_SHA1_STEP(e, a, b, c, d, KV_SHA1_F1(a, b, c), 0x5A827999, KV_SHA1_W(16));
        KV_SHA1_STEP(d, e, a, b, c, KV_SHA1_F1(e, a, b), 0x5A827999, KV_SHA1_W(17));
        KV_SHA1_STEP(c, d, e, a, b, KV_SHA1_F1(d, e, a), 0x5A827999, KV_SHA1_W(18));
        KV_SHA1_STEP(b, c, d, e, a, KV_SHA1_F1(c, d, e), 0x5A827999, KV_SHA1_W(19));
        KV_SHA1_FIVE(20, KV_SHA1_F2, 0x6ED9EBA1, KV_SHA1_W);
        KV_SHA1_FIVE(25, KV_SHA1_F2, 0x6ED9EBA1, KV_SHA1_W);
        KV_SHA1_FIVE(30, KV_SHA1_F2, 0x6ED9EBA1, KV_SHA1_W);
        KV_SHA1_FIVE(35, KV_SHA1_F2, 0x6ED9EBA1, KV_SHA1_W);
        KV_SHA1_FIVE(40, KV_SHA1_F3, 0x8F1BBCDC, KV_SHA1_W);
        KV_SHA1_FIVE(45, KV_SHA1_F3, 0x8F1BBCDC, KV_SHA1_W);
        KV_SHA1_FIVE(50, KV_SHA1_F3, 0x8F1BBCDC, KV_SHA1_W);
        KV_SHA1_FIVE(55, KV_SHA1_F3, 0x8F1BBCDC, KV_SHA1_W);
        KV_SHA1_FIVE(60, KV_SHA1_F2, 0xCA62C1D6, KV_SHA1_W);
        KV_SHA1_FIVE(65, KV_SHA1_F2, 0xCA62C1D6, KV_SHA1_W);
        KV_SHA1_FIVE(70, KV_SHA1_F2, 0xCA62C1D6, KV_SHA1_W);
        KV_SHA1_FIVE(75, KV_SHA1_F2, 0xCA62C1D6, KV_SHA1_W);
#undef KV_SHA1_W0
        // Eighty rounds are sixteen full turns of the renaming, so each variable is back under its
        // own name and adds to its own state word. Adding the state from before the block is part
        // of the algorithm, not just bookkeeping.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

// Order and contiguity matter: the plain rounds index one constant at a time, while
// Sha256Ni::Group loads four neighbours at once from kSha256K + 4 * G.
const KV_UINT32 kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

#define KV_S256_S0(x) (Rotr32(x, 2) ^ Rotr32(x, 13) ^ Rotr32(x, 22))
#define KV_S256_S1(x) (Rotr32(x, 6) ^ Rotr32(x, 11) ^ Rotr32(x, 25))
#define KV_S256_G0(x) (Rotr32(x, 7) ^ Rotr32(x, 18) ^ ((x) >> 3))
#define KV_S256_G1(x) (Rotr32(x, 17) ^ Rotr32(x, 19) ^ ((x) >> 10))
// Advances the window by one word in place. The slot still holds the word from 16 rounds ago,
// which += keeps as one of the four terms; offsets 14, 9 and 1 reach the words 2, 7 and 15 rounds
// back.
#define KV_S256_W(t)                                                                                         \
    (w[(t)&15] += KV_S256_G1(w[((t) + 14) & 15]) + w[((t) + 9) & 15] + KV_S256_G0(w[((t) + 1) & 15]))
// Only d and h change, and the caller's renaming makes them the next round's e and a. wt is
// expanded once on purpose, since KV_S256_W modifies the window.
#define KV_S256_STEP(a, b, c, d, e, f, g, h, kt, wt)                                                         \
    do {                                                                                                     \
        KV_UINT32 t1 = h + KV_S256_S1(e) + ((g) ^ ((e) & ((f) ^ (g)))) + (kt) + (wt);                        \
        d += t1;                                                                                             \
        h = t1 + KV_S256_S0(a) + (((a) & (b)) | ((c) & ((a) | (b))));                                        \
    } while (0)
// t is a multiple of 16 and i the constant place in the window, so every index is constant.
#define KV_S256_EIGHT(t, i, W)                                                                               \
    KV_S256_STEP(a, b, c, d, e, f, g, h, kSha256K[t + i], W(i));                                             \
    KV_S256_STEP(h, a, b, c, d, e, f, g, kSha256K[t + i + 1], W(i + 1));                                     \
    KV_S256_STEP(g, h, a, b, c, d, e, f, kSha256K[t + i + 2], W(i + 2));                                     \
    KV_S256_STEP(f, g, h, a, b, c, d, e, kSha256K[t + i + 3], W(i + 3));                                     \
    KV_S256_STEP(e, f, g, h, a, b, c, d, kSha256K[t + i + 4], W(i + 4));                                     \
    KV_S256_STEP(d, e, f, g, h, a, b, c, kSha256K[t + i + 5], W(i + 5));                                     \
    KV_S256_STEP(c, d, e, f, g, h, a, b, kSha256K[t + i + 6], W(i + 6));                                     \
    KV_S256_STEP(b, c, d, e, f, g, h, a, kSha256K[t + i + 7], W(i + 7))

void Sha256Blocks(KV_UINT32 state[8], const KV_BYTE* data, size_t blocks)
{
    for (; blocks; --blocks, data += 64) {
        KV_UINT32 w[16];
        for (int t = 0; t < 16; ++t)
            w[t] = Load32BE(data + 4 * t);
        KV_UINT32 a = state[0], b = state[1], c = state[2], d = state[3];
        KV_UINT32 e = state[4], f = state[5], g = state[6], h = state[7];
#define KV_S256_W0(t) w[t]
        KV_S256_EIGHT(0, 0, KV_S256_W0);
        KV_S256_EIGHT(0, 8, KV_S256_W0);
#undef KV_S256_W0
        // Each pass replaces all 16 window words and uses them at once. With t = 16 and i = 8, for
        // example, the first step pairs constant 24 with slot 8, which has just become message
        // word 24.
        for (int t = 16; t < 64; t += 16) {
            KV_S256_EIGHT(t, 0, KV_S256_W);
            KV_S256_EIGHT(t, 8, KV_S256_W);
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#if KV_SHA_X86
// The processors' SHA extensions do a SHA-1 round quartet or two SHA-256 rounds per
// instruction: three to five times the plain code. Chosen at run time (cpuid).
#define KV_SHA_NI __attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline

// Working registers for one SHA-1 block. Words sit in reverse order, with A and the earliest
// message word of each quartet in the highest lane, as the SHA-1 instructions expect. m is a ring
// of four quartets, the same 16-word window as in the plain code.
struct Sha1Ni
{
    __m128i abcd, e0, e1, m[4];

    // Runs rounds 4G to 4G + 3 and moves the schedule along. A quartet for a later group is built
    // over three groups: the words for group 4 start in slot 0 with msg1 at G = 1, take the xor at
    // G = 2 and are finished by msg2 at G = 3. The bounds on G stop each stage once no later group
    // would use its result.
    template <int G> KV_SHA_NI void Group(const KV_BYTE* data, __m128i mask)
    {
        // The two E registers swap roles from group to group: one is consumed while the other
        // records the state that the following group needs.
        __m128i& cur = G % 2 ? e1 : e0;
        __m128i& next = G % 2 ? e0 : e1;
        if (G < 4)
            m[G] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * G)), mask);
        // The first group has E itself in the top lane, so a plain add is enough. Later groups
        // hold the earlier ABCD there instead, and sha1nexte derives E by rotating its A left by
        // 30 before adding it to the message words.
        cur = G == 0 ? _mm_add_epi32(cur, m[0]) : _mm_sha1nexte_epu32(cur, m[G % 4]);
        // Must be saved before the rounds below overwrite abcd, because E after four rounds comes
        // from A as it was before them.
        next = abcd;
        if (G >= 3 && G <= 18)
            m[(G + 1) % 4] = _mm_sha1msg2_epu32(m[(G + 1) % 4], m[G % 4]);
        // The last operand selects the round function and constant for each stretch of 20 rounds:
        // G = 7 covers rounds 28 to 31 and gives 7 / 5 = 1. It has to be a compile-time constant,
        // which is why G is a template parameter.
        abcd = _mm_sha1rnds4_epu32(abcd, cur, G / 5);
        if (G >= 1 && G <= 16)
            m[(G + 3) % 4] = _mm_sha1msg1_epu32(m[(G + 3) % 4], m[G % 4]);
        if (G >= 2 && G <= 17)
            m[(G + 2) % 4] = _mm_xor_si128(m[(G + 2) % 4], m[G % 4]);
    }

    // The comma fold runs the groups strictly from left to right, which the message ring and the
    // swapping E registers depend on.
    template <int... G>
    KV_SHA_NI void Block(const KV_BYTE* data, __m128i mask, std::integer_sequence<int, G...>)
    {
        (Group<G>(data, mask), ...);
    }
};

__attribute__((target("sha,sse4.1,ssse3"))) void Sha1BlocksNi(KV_UINT32 state[5], const KV_BYTE* data,
                                                              size_t blocks)
{
    // Reverses all 16 bytes, which both converts the big-endian words and puts the first one in
    // the highest lane.
    const __m128i mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    Sha1Ni s;
    s.abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    // The three lower lanes must be zero, since group 0 adds this whole register to the message
    // words. The final sha1nexte keeps them zero for the next block by passing through the lower
    // lanes of e0Save.
    s.e0 = _mm_set_epi32(int(state[4]), 0, 0, 0);
    s.e1 = _mm_setzero_si128();
    for (; blocks; --blocks, data += 64) {
        __m128i abcdSave = s.abcd, e0Save = s.e0;
        s.Block(data, mask, std::make_integer_sequence<int, 20>());
        // Group 19 is odd, so it left the ABCD from before the last four rounds in e0. This step
        // turns that into the final E and adds the block's starting E in one go.
        s.e0 = _mm_sha1nexte_epu32(s.e0, e0Save);
        s.abcd = _mm_add_epi32(s.abcd, abcdSave);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(s.abcd, 0x1B));
    state[4] = KV_UINT32(_mm_extract_epi32(s.e0, 3));
}

// Working registers for one SHA-256 block. The state is split as ABEF and CDGH, the layout of the
// round instruction, and m is a ring of four message quartets with the earliest word in the lowest
// lane.
struct Sha256Ni
{
    __m128i state0, state1, m[4];

    // Runs rounds 4G to 4G + 3. The words for a later group take two stages: those for group 4
    // start in slot 0 with msg1 at G = 1 and are completed by msg2 at G = 3.
    template <int G> KV_SHA_NI void Group(const KV_BYTE* data, __m128i mask)
    {
        if (G < 4)
            m[G] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * G)), mask);
        __m128i msg =
            _mm_add_epi32(m[G % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256K + 4 * G)));
        // Two rounds yield a new ABEF, while the old ABEF serves as the new CDGH. The result
        // therefore goes into state1 and the registers trade roles; the second call below trades
        // them back.
        state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
        if (G >= 3 && G <= 14) {
            // Collects the words seven places back, which msg2 does not add itself: at G = 3 this
            // is words 9 to 12, needed for words 16 to 19. It reads slot (G + 3) % 4 unmodified,
            // so it has to come before msg1 changes that slot at the end of the group.
            __m128i tmp = _mm_alignr_epi8(m[G % 4], m[(G + 3) % 4], 4);
            m[(G + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(m[(G + 1) % 4], tmp), m[G % 4]);
        }
        // The round instruction reads only the two low lanes, so the shuffle brings down the upper
        // two sums for the second pair of rounds.
        state0 = _mm_sha256rnds2_epu32(state0, state1, _mm_shuffle_epi32(msg, 0x0E));
        if (G >= 1 && G <= 12)
            m[(G + 3) % 4] = _mm_sha256msg1_epu32(m[(G + 3) % 4], m[G % 4]);
    }

    template <int... G>
    KV_SHA_NI void Block(const KV_BYTE* data, __m128i mask, std::integer_sequence<int, G...>)
    {
        (Group<G>(data, mask), ...);
    }
};

__attribute__((target("sha,sse4.1,ssse3"))) void Sha256BlocksNi(KV_UINT32 state[8], const KV_BYTE* data,
                                                                size_t blocks)
{
    // Swaps the bytes within each 32-bit word but leaves the words in order, unlike the SHA-1
    // mask.
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    // From the lowest lane up, tmp becomes B A D C and efgh becomes H G F E. The alignr and blend
    // below then join matching halves into F E B A and H G D C.
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
    __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
    Sha256Ni s;
    s.state0 = _mm_alignr_epi8(tmp, efgh, 8);    // ABEF
    s.state1 = _mm_blend_epi16(efgh, tmp, 0xF0); // CDGH
    for (; blocks; --blocks, data += 64) {
        __m128i abefSave = s.state0, cdghSave = s.state1;
        s.Block(data, mask, std::make_integer_sequence<int, 16>());
        s.state0 = _mm_add_epi32(s.state0, abefSave);
        s.state1 = _mm_add_epi32(s.state1, cdghSave);
    }
    // Undoes the split: tmp is now A B E F and dchg is G H C D from the lowest lane up, so the
    // blend yields A to D and the alignr E to H.
    tmp = _mm_shuffle_epi32(s.state0, 0x1B);
    __m128i dchg = _mm_shuffle_epi32(s.state1, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(tmp, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, tmp, 8));
}

// Consulted on each compression call rather than once, so a change applies even in the middle of a
// message. That works because both implementations take and leave the state in the same plain word
// order.
bool g_PortableOnly = false;

// The processor is queried once and the answer kept in a static; only the override is looked at
// afresh.
bool HasShaExtensions()
{
    // Asked of the processor directly: older clang does not know "sha" as a feature name.
    static const bool has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        // Leaf 7, subleaf 0 reports the SHA extensions in bit 29 of EBX. The call returns 0 when
        // the processor lacks that leaf, and the registers are then not consulted.
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || !(b & (1u << 29)))
            return false;
        // The SHA bit alone is not enough, because the block functions also use SSE4.1
        // instructions such as the blend and the lane extract.
        return __builtin_cpu_supports("sse4.1") != 0;
    }();
    return has && !g_PortableOnly;
}
#endif

// Absorb and Pad call this with any number of blocks, so the choice is made once per run of blocks
// rather than once per block.
void Sha1Compress(KV_UINT32 state[5], const KV_BYTE* data, size_t blocks)
{
#if KV_SHA_X86
    if (HasShaExtensions())
        return Sha1BlocksNi(state, data, blocks);
#endif
    Sha1Blocks(state, data, blocks);
}

void Sha256Compress(KV_UINT32 state[8], const KV_BYTE* data, size_t blocks)
{
#if KV_SHA_X86
    if (HasShaExtensions())
        return Sha256BlocksNi(state, data, blocks);
#endif
    Sha256Blocks(state, data, blocks);
}

// The SHA-512 round constants, read from their published hexadecimal form.
const char* const kSha512KText[80] = {
    "428a2f98d728ae22", "7137449123ef65cd", "b5c0fbcfec4d3b2f", "e9b5dba58189dbbc", "3956c25bf348b538",
    "59f111f1b605d019", "923f82a4af194f9b", "ab1c5ed5da6d8118", "d807aa98a3030242", "12835b0145706fbe",
    "243185be4ee4b28c", "550c7dc3d5ffb4e2", "72be5d74f27b896f", "80deb1fe3b1696b1", "9bdc06a725c71235",
    "c19bf174cf692694", "e49b69c19ef14ad2", "efbe4786384f25e3", "0fc19dc68b8cd5b5", "240ca1cc77ac9c65",
    "2de92c6f592b0275", "4a7484aa6ea6e483", "5cb0a9dcbd41fbd4", "76f988da831153b5", "983e5152ee66dfab",
    "a831c66d2db43210", "b00327c898fb213f", "bf597fc7beef0ee4", "c6e00bf33da88fc2", "d5a79147930aa725",
    "06ca6351e003826f", "142929670a0e6e70", "27b70a8546d22ffc", "2e1b21385c26c926", "4d2c6dfc5ac42aed",
    "53380d139d95b3df", "650a73548baf63de", "766a0abb3c77b2a8", "81c2c92e47edaee6", "92722c851482353b",
    "a2bfe8a14cf10364", "a81a664bbc423001", "c24b8b70d0f89791", "c76c51a30654be30", "d192e819d6ef5218",
    "d69906245565a910", "f40e35855771202a", "106aa07032bbd1b8", "19a4c116b8d2d0c8", "1e376c085141ab53",
    "2748774cdf8eeb99", "34b0bcb5e19b48a8", "391c0cb3c5c95a63", "4ed8aa4ae3418acb", "5b9cca4f7763e373",
    "682e6ff3d6b2b8a3", "748f82ee5defb2fc", "78a5636f43172f60", "84c87814a1f0ab72", "8cc702081a6439ec",
    "90befffa23631e28", "a4506cebde82bde9", "bef9a3f7b2c67915", "c67178f2e372532b", "ca273eceea26619c",
    "d186b8c721c0c207", "eada7dd6cde0eb1e", "f57d4f7fee6ed178", "06f067aa72176fba", "0a637dc5a2c898a6",
    "113f9804bef90dae", "1b710b35131c471b", "28db77f523047d84", "32caab7b40c72493", "3c9ebe0a15c9bebc",
    "431d67c49c100d4c", "4cc5d4becb3e42b6", "597f299cfc657e2a", "5fcb6fab3ad6faec", "6c44198c4a475817"};

// Binary form of the text table, filled completely by the constructor so that the rounds never
// parse text.
struct Sha512Constants
{
    KV_UINT64 k[80];
    Sha512Constants()
    {
        for (int t = 0; t < 80; ++t)
            k[t] = KV_ato64i(kSha512KText[t]);
    }
};

// The table is built on the first SHA-384 or SHA-512 compression, so programs that use neither do
// not pay for the conversion.
const KV_UINT64* Sha512K()
{
    static const Sha512Constants constants; // thread-safe one-time initialisation
    return constants.k;
}

#define KV_S512_S0(x) (Rotr64(x, 28) ^ Rotr64(x, 34) ^ Rotr64(x, 39))
#define KV_S512_S1(x) (Rotr64(x, 14) ^ Rotr64(x, 18) ^ Rotr64(x, 41))
#define KV_S512_G0(x) (Rotr64(x, 1) ^ Rotr64(x, 8) ^ ((x) >> 7))
#define KV_S512_G1(x) (Rotr64(x, 19) ^ Rotr64(x, 61) ^ ((x) >> 6))
// Same in-place window step as KV_S256_W, on 64-bit words and with the SHA-512 rotations. It too
// must be evaluated once per round, in ascending order.
#define KV_S512_W(i)                                                                                         \
    (w[(i)&15] += KV_S512_G1(w[((i) + 14) & 15]) + w[((i) + 9) & 15] + KV_S512_G0(w[((i) + 1) & 15]))
#define KV_S512_W0(i) w[i]
#define KV_S512_STEP(a, b, c, d, e, f, g, h, kt, wt)                                                         \
    do {                                                                                                     \
        KV_UINT64 t1 = h + KV_S512_S1(e) + ((g) ^ ((e) & ((f) ^ (g)))) + (kt) + (wt);                        \
        d += t1;                                                                                             \
        h = t1 + KV_S512_S0(a) + (((a) & (b)) | ((c) & ((a) | (b))));                                        \
    } while (0)
// Besides a to h and w, this expects a local k pointing to the round constants, which Sha512Blocks
// takes from Sha512K. Eight rounds bring the renamed variables back to their starting roles.
#define KV_S512_EIGHT(t, i, W)                                                                               \
    KV_S512_STEP(a, b, c, d, e, f, g, h, k[t + i], W(i));                                                    \
    KV_S512_STEP(h, a, b, c, d, e, f, g, k[t + i + 1], W(i + 1));                                            \
    KV_S512_STEP(g, h, a, b, c, d, e, f, k[t + i + 2], W(i + 2));                                            \
    KV_S512_STEP(f, g, h, a, b, c, d, e, k[t + i + 3], W(i + 3));                                            \
    KV_S512_STEP(e, f, g, h, a, b, c, d, k[t + i + 4], W(i + 4));                                            \
    KV_S512_STEP(d, e, f, g, h, a, b, c, k[t + i + 5], W(i + 5));                                            \
    KV_S512_STEP(c, d, e, f, g, h, a, b, k[t + i + 6], W(i + 6));                                            \
    KV_S512_STEP(b, c, d, e, f, g, h, a, k[t + i + 7], W(i + 7))

void Sha512Blocks(KV_UINT64 state[8], const KV_BYTE* data, size_t blocks)
{
    const KV_UINT64* k = Sha512K();
    for (; blocks; --blocks, data += 128) {
        KV_UINT64 w[16];
        for (int t = 0; t < 16; ++t)
            w[t] = Load64BE(data + 8 * t);
        KV_UINT64 a = state[0], b = state[1], c = state[2], d = state[3];
        KV_UINT64 e = state[4], f = state[5], g = state[6], h = state[7];
        KV_S512_EIGHT(0, 0, KV_S512_W0);
        KV_S512_EIGHT(0, 8, KV_S512_W0);
        // Four passes over the window give rounds 16 to 79, 80 in all with the 16 above, against
        // 64 for SHA-256.
        for (int t = 16; t < 80; t += 16) {
            KV_S512_EIGHT(t, 0, KV_S512_W);
            KV_S512_EIGHT(t, 8, KV_S512_W);
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

// Buffering shared by the four digests: whole blocks go straight to the compression function.
template <size_t BlockSize, typename Context, typename Blocks>
void Absorb(Context* ctx, const KV_BYTE* data, size_t size, Blocks blocks)
{
    // An empty update may come with a null pointer, which memcpy must never see.
    if (size == 0)
        return;
    // Must be taken before total grows, because it describes the bytes already buffered. With
    // 64-byte blocks, 60 bytes held and 70 arriving, 4 complete the buffer, 64 are compressed
    // straight from data and 2 are kept; the new total of 130 again leaves 2.
    size_t used = size_t(ctx->total % BlockSize);
    ctx->total += size;
    if (used) {
        size_t take = KV_MIN(size, BlockSize - used);
        memcpy(ctx->buffer + used, data, take);
        data += take;
        size -= take;
        // The block is still open, so nothing is compressed yet; total already counts these bytes
        // and the next call continues behind them.
        if (used + take < BlockSize)
            return;
        blocks(ctx->state, ctx->buffer, 1);
    }
    if (size >= BlockSize) {
        blocks(ctx->state, data, size / BlockSize);
        data += size / BlockSize * BlockSize;
        size %= BlockSize;
    }
    // The buffer is empty at this point, so the tail goes to its start. It is always shorter than
    // a block, which leaves Pad room for its marker byte.
    if (size)
        memcpy(ctx->buffer, data, size);
}

// 0x80, zeros, then the bit length big-endian in the last LengthBytes bytes of a block.
template <size_t BlockSize, size_t LengthBytes, typename Context, typename Blocks>
void Pad(Context* ctx, Blocks blocks)
{
    // Counts message bytes only: padding is written directly to the buffer and never added to
    // total.
    KV_UINT64 bits = ctx->total * 8;
    size_t used = size_t(ctx->total % BlockSize);
    ctx->buffer[used++] = 0x80;
    // The marker has been counted, so this asks whether the length field still fits. With 64-byte
    // blocks and an 8-byte length, a 55-byte message gives used = 56 and fits in one block, while
    // 56 bytes give 57 and need a second.
    if (used > BlockSize - LengthBytes) {
        memset(ctx->buffer + used, 0, BlockSize - used);
        blocks(ctx->state, ctx->buffer, 1);
        used = 0;
    }
    // Also clears the upper half of the 16-byte length field used with 128-byte blocks, since only
    // the last 8 bytes are written below.
    memset(ctx->buffer + used, 0, BlockSize - used);
    // Messages here stay below 2^64 bits: the high half of a 128-bit length is zero.
    Store64BE(ctx->buffer + BlockSize - 8, bits);
    blocks(ctx->state, ctx->buffer, 1);
}

const char* const kSha384InitText[8] = {"cbbb9d5dc1059ed8", "629a292a367cd507", "9159015a3070dd17",
                                        "152fecd8f70e5939", "67332667ffc00b31", "8eb44a8768581511",
                                        "db0c2e0d64f98fa7", "47b5481dbefa4fa4"};
const char* const kSha512InitText[8] = {"6a09e667f3bcc908", "bb67ae8584caa73b", "3c6ef372fe94f82b",
                                        "a54ff53a5f1d36f1", "510e527fade682d1", "9b05688c2b3e6c1f",
                                        "1f83d9abfb41bd6b", "5be0cd19137e2179"};

// The buffer is left as it is: with total at 0, none of its bytes count as message data.
void Sha512Init(CRYPT_sha512_context* ctx, const char* const init[8])
{
    ctx->total = 0;
    for (int i = 0; i < 8; ++i)
        ctx->state[i] = KV_ato64i(init[i]);
}

// words sets how much of the state is output: 6 gives the 48 bytes of SHA-384, 8 the 64 bytes of
// SHA-512. Padding has altered the state by then, so the context needs a new Start before it can
// hash another message.
void Sha512Output(CRYPT_sha512_context* ctx, KV_BYTE* digest, int words)
{
    Pad<128, 16>(ctx, Sha512Blocks);
    for (int i = 0; i < words; ++i)
        Store64BE(digest + 8 * i, ctx->state[i]);
}

} // namespace

// Passing true forces the plain SHA-1 and SHA-256 code; false leaves the choice to the processor
// check. SHA-384 and SHA-512 are unaffected, and without x86 support the call does nothing.
void CRYPT_SHA_UsePortable(bool portable)
{
#if KV_SHA_X86
    g_PortableOnly = portable;
#else
    (void)portable;
#endif
}

void CRYPT_SHA1Start(CRYPT_sha1_context* ctx)
{
    static const KV_UINT32 init[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    ctx->total = 0;
    memcpy(ctx->state, init, sizeof init);
}

// Data may arrive in pieces of any size, and the digest depends only on their concatenation. A
// size of 0 changes nothing.
void CRYPT_SHA1Update(CRYPT_sha1_context* ctx, const KV_BYTE* data, size_t size)
{
    Absorb<64>(ctx, data, size, Sha1Compress);
}

void CRYPT_SHA1Finish(CRYPT_sha1_context* ctx, KV_BYTE digest[20])
{
    Pad<64, 8>(ctx, Sha1Compress);
    for (int i = 0; i < 5; ++i)
        Store32BE(digest + 4 * i, ctx->state[i]);
}

// For size 0 the update returns at once and the digest comes from a single block of padding, so
// data may then be null.
void CRYPT_SHA1Generate(const KV_BYTE* data, size_t size, KV_BYTE digest[20])
{
    CRYPT_sha1_context ctx;
    CRYPT_SHA1Start(&ctx);
    CRYPT_SHA1Update(&ctx, data, size);
    CRYPT_SHA1Finish(&ctx, digest);
}

void CRYPT_SHA256Start(CRYPT_sha256_context* ctx)
{
    static const KV_UINT32 init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    ctx->total = 0;
    memcpy(ctx->state, init, sizeof init);
}

void CRYPT_SHA256Update(CRYPT_sha256_context* ctx, const KV_BYTE* data, size_t size)
{
    Absorb<64>(ctx, data, size, Sha256Compress);
}

// Writes all eight state words, 32 bytes, and leaves the context spent until the next Start.
void CRYPT_SHA256Finish(CRYPT_sha256_context* ctx, KV_BYTE digest[32])
{
    Pad<64, 8>(ctx, Sha256Compress);
    for (int i = 0; i < 8; ++i)
        Store32BE(digest + 4 * i, ctx->state[i]);
}

void CRYPT_SHA256Generate(const KV_BYTE* data, size_t size, KV_BYTE digest[32])
{
    CRYPT_sha256_context ctx;
    CRYPT_SHA256Start(&ctx);
    CRYPT_SHA256Update(&ctx, data, size);
    CRYPT_SHA256Finish(&ctx, digest);
}

// Starts from different values than SHA-512, so a SHA-384 digest is not simply the first 48 bytes
// of the SHA-512 digest of the same data.
void CRYPT_SHA384Start(CRYPT_sha384_context* ctx)
{
    Sha512Init(ctx, kSha384InitText);
}

void CRYPT_SHA384Update(CRYPT_sha384_context* ctx, const KV_BYTE* data, size_t size)
{
    Absorb<128>(ctx, data, size, Sha512Blocks);
}

void CRYPT_SHA384Finish(CRYPT_sha384_context* ctx, KV_BYTE digest[48])
{
    Sha512Output(ctx, digest, 6);
}

void CRYPT_SHA384Generate(const KV_BYTE* data, size_t size, KV_BYTE digest[48])
{
    CRYPT_sha384_context ctx;
    CRYPT_SHA384Start(&ctx);
    CRYPT_SHA384Update(&ctx, data, size);
    CRYPT_SHA384Finish(&ctx, digest);
}

void CRYPT_SHA512Start(CRYPT_sha512_context* ctx)
{
    Sha512Init(ctx, kSha512InitText);
}

// Absorbing is identical for both digests, and their contexts are accepted by each other's
// functions without a cast. Only Start and Finish must come from the same pair.
void CRYPT_SHA512Update(CRYPT_sha512_context* ctx, const KV_BYTE* data, size_t size)
{
    CRYPT_SHA384Update(ctx, data, size);
}

void CRYPT_SHA512Finish(CRYPT_sha512_context* ctx, KV_BYTE digest[64])
{
    Sha512Output(ctx, digest, 8);
}

void CRYPT_SHA512Generate(const KV_BYTE* data, size_t size, KV_BYTE digest[64])
{
    CRYPT_sha512_context ctx;
    CRYPT_SHA512Start(&ctx);
    CRYPT_SHA512Update(&ctx, data, size);
    CRYPT_SHA512Finish(&ctx, digest);
}
