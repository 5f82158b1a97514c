/*
 * Checks a Mersenne Twister with 848 state words, the functions that fill buffers with random
 * words, and GUID creation. The generator has fixed expected outputs, and its state is also read
 * directly as an array of words. The fillers seeded from the clock cannot be predicted, so the
 * tests read the time before and after the call and look for a seed in between that reproduces the
 * words. GUIDs are checked for text form, for version and variant digits, and for being distinct
 * within one process and across forked ones.
 */
#include "kv_basic_random.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kv_random_mt848_reference.inc"

TEST(RandomMT, MatchesTheIndependentReference)
{
    for (int s = 0; s < 4; ++s) {
        SCOPED_TRACE(testing::Message() << "seed " << kMt848Seeds[s]);
        void* state = KV_Random_MT_Start(kMt848Seeds[s]);
        ASSERT_NE(state, nullptr);
        // 2000 outputs use up the 848 words twice and go on into a third set, so regeneration from
        // an already regenerated state is compared as well.
        for (int i = 0; i < 2000; ++i)
            ASSERT_EQ(KV_Random_MT_Generate(state), kMt848Reference[s][i]) << "output " << i;
        KV_Random_MT_Close(state);
    }
}

TEST(RandomMT, StateLayoutAndRegeneration)
{
    void* state = KV_Random_MT_Start(5489);
    // The opaque state is a run of 32-bit words: the index of the next output, the seeded mark,
    // then the 848 state words from words[2] on. A change to that layout breaks this test.
    const KV_DWORD* words = static_cast<const KV_DWORD*>(state);
    EXPECT_EQ(words[0], 848u) << "index: nothing generated yet";
    EXPECT_EQ(words[1], 1u) << "seeded";
    EXPECT_EQ(words[2], 5489u) << "state word 0 is the seed";
    // The seeding rule for state word 1, modulo 2^32. The shift gives 0 for this small seed, so
    // the word is 1812433253 * 5489 + 1.
    EXPECT_EQ(words[3], 1u + 1812433253u * (5489u ^ (5489u >> 30)));

    KV_DWORD before[848];
    memcpy(before, words + 2, sizeof before);
    KV_Random_MT_Generate(state);
    EXPECT_EQ(words[0], 1u) << "the first output regenerated the words";
    EXPECT_NE(memcmp(before, words + 2, sizeof before), 0);
    memcpy(before, words + 2, sizeof before);
    // 847 more outputs bring the index from 1 to 848. Outputs only read the state words, which is
    // why the copy still matches.
    for (int i = 1; i < 848; ++i)
        KV_Random_MT_Generate(state);
    EXPECT_EQ(words[0], 848u);
    EXPECT_EQ(memcmp(before, words + 2, sizeof before), 0) << "outputs 2 to 848 regenerate nothing";
    KV_Random_MT_Generate(state);
    EXPECT_EQ(words[0], 1u) << "the 849th output regenerates again";
    EXPECT_NE(memcmp(before, words + 2, sizeof before), 0);
    KV_Random_MT_Close(state);
    KV_Random_MT_Close(nullptr);
}

TEST(RandomMT, UnseededStateGivesZero)
{
    // 850 words are the index, the seeded mark and the 848 state words. With the mark at 0 the
    // generator returns 0, as it does for null. The array is on the stack, so it is not passed to
    // Close.
    KV_DWORD unseeded[850] = {};
    EXPECT_EQ(KV_Random_MT_Generate(unseeded), 0u);
    EXPECT_EQ(KV_Random_MT_Generate(nullptr), 0u);
}

TEST(RandomFill, BaseAndMtFillEveryWord)
{
    KV_DWORD base[64] = {}, mt[64] = {};
    KV_Random_GenerateBase(base, 64);
    KV_Random_GenerateMT(mt, 64);
    // Words left at their initial zero would fall together in the set, so a mostly unfilled buffer
    // fails. The limit of 60 leaves room for a chance repeat.
    std::set<KV_DWORD> distinctBase(base, base + 64), distinctMt(mt, mt + 64);
    EXPECT_GT(distinctBase.size(), 60u);
    EXPECT_GT(distinctMt.size(), 60u);
}

namespace {

// The words the fillers give for a seed: rand() seeded with (seconds << 16) | (microseconds &
// 0xFFFF), two calls per word; for the Mersenne Twister filler the first such word seeds a
// fresh generator.
void BaseWordsFor(KV_DWORD seed, KV_DWORD* out, int count)
{
    srand(seed);
    for (int i = 0; i < count; ++i) {
        // The first rand() is stored on its own line because the order of two calls within one
        // expression is not fixed, and swapping them would give another word.
        KV_DWORD high = KV_DWORD(rand());
        out[i] = (high << 16) | (KV_DWORD(rand()) & 0xFFFF);
    }
}

KV_INT64 Micros(const struct timeval& tv)
{
    return KV_INT64(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Every time of day between two readings, as the fillers' seed.
template <typename Match>
bool SomeSeedBetween(const struct timeval& from, const struct timeval& to, Match match)
{
    // Counting in microseconds lets the search cross from one second to the next. Both ends are
    // included, since the filler may read the clock in the same microsecond as the test.
    for (KV_INT64 t = Micros(from); t <= Micros(to); ++t) {
        // Microseconds run up to 999999 but only their low 16 bits enter the seed, so 0 and 65536
        // within one second give the same one.
        KV_DWORD seed = (KV_DWORD(t / 1000000) << 16) | (KV_DWORD(t % 1000000) & 0xFFFF);
        if (match(seed))
            return true;
    }
    return false;
}

} // namespace

TEST(RandomFill, BaseIsSeededFromTheTimeOfDay)
{
    struct timeval before, after;
    KV_DWORD values[6];
    gettimeofday(&before, nullptr);
    KV_Random_GenerateBase(values, 6);
    gettimeofday(&after, nullptr);
    EXPECT_TRUE(SomeSeedBetween(before, after, [&values](KV_DWORD seed) {
        KV_DWORD expect[6];
        BaseWordsFor(seed, expect, 6);
        return memcmp(expect, values, sizeof values) == 0;
    }));
}

TEST(RandomFill, MtIsSeededByOneBaseWord)
{
    struct timeval before, after;
    KV_DWORD values[6];
    gettimeofday(&before, nullptr);
    KV_Random_GenerateMT(values, 6);
    gettimeofday(&after, nullptr);
    EXPECT_TRUE(SomeSeedBetween(before, after, [&values](KV_DWORD seed) {
        KV_DWORD mtSeed;
        // One word uses up two rand() calls. It seeds the generator, whose outputs are then
        // compared with the filled values.
        BaseWordsFor(seed, &mtSeed, 1);
        void* state = KV_Random_MT_Start(mtSeed);
        bool same = true;
        for (int i = 0; i < 6; ++i)
            same = same && KV_Random_MT_Generate(state) == values[i];
        // Closed before returning on both outcomes, because the search may start a generator for
        // many seeds.
        KV_Random_MT_Close(state);
        return same;
    }));
}

TEST(RandomFill, CryptoFillsTheBuffer)
{
    // A caller asking for secret words must never get the buffer back as it was.
    KV_DWORD words[256];
    memset(words, 0, sizeof words);
    ASSERT_TRUE(KV_Random_GenerateCrypto(words, 256));
    std::set<KV_DWORD> distinct(words, words + 256);
    // Repeats among 256 random 32-bit words are very unlikely, while a buffer left partly zero
    // soon drops below this limit.
    EXPECT_GT(distinct.size(), 250u);
    EXPECT_TRUE(KV_Random_GenerateCrypto(words, 0));
}

TEST(Guid, TextForms)
{
    KV_GUID zero = {};
    CKV_ByteString text;
    KV_GUID_ToString(&zero, text, true);
    EXPECT_EQ(std::string(text.GetCStr()), "00000000-0000-0000-0000-000000000000");
    KV_GUID_ToString(&zero, text, false);
    EXPECT_EQ(std::string(text.GetCStr()), "00000000000000000000000000000000");
    KV_GUID g;
    // Gives 16 different bytes: i = 0 is 0x0A, i = 1 is 0x1B and i = 6 is 0x6A. A swapped or
    // reordered byte would therefore show in the text.
    for (int i = 0; i < 16; ++i)
        g.bytes[i] = KV_BYTE(0x10 * i + 0x0A + (i % 6));
    KV_GUID_ToString(&g, text, true);
    EXPECT_EQ(std::string(text.GetCStr()), "0A1B2C3D-4E5F-6A7B-8C9D-AEBFCADBECFD")
        << "stored order, upper case";
}

TEST(Guid, VersionAndVariant)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        KV_GUID g;
        KV_GUID_CreateV4(&g);
        CKV_ByteString text;
        KV_GUID_ToString(&g, text, true);
        std::string s = text.GetCStr();
        ASSERT_EQ(s.size(), 36u);
        // The 36 characters are 32 digits and 4 hyphens. Index 14 starts the third group and holds
        // the version. Index 19 starts the fourth, where the top bits 10 of the variant allow only
        // 8, 9, A or B.
        EXPECT_EQ(s[14], '4') << s;
        EXPECT_NE(std::string("89AB").find(s[19]), std::string::npos) << s;
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Guid, UniqueAcrossProcessesStartedTogether)
{
    // Children made at the same moment: a time-seeded source would hand several the same GUID.
    const int kChildren = 16;
    int pipes[kChildren][2];
    for (int i = 0; i < kChildren; ++i) {
        ASSERT_EQ(pipe(pipes[i]), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            KV_GUID g;
            KV_GUID_CreateV4(&g);
            // Sixteen bytes fit in an empty pipe, so the child can finish before the parent starts
            // reading.
            ssize_t written = write(pipes[i][1], g.bytes, 16);
            // _exit skips the exit handlers and buffered output inherited from the parent, which
            // would otherwise run or be written a second time.
            _exit(written == 16 ? 0 : 1);
        }
        // With the parent's write end closed, a child that dies early makes the read below return
        // 0 instead of blocking.
        close(pipes[i][1]);
    }
    std::set<std::string> guids;
    for (int i = 0; i < kChildren; ++i) {
        char buf[16];
        EXPECT_EQ(read(pipes[i][0], buf, 16), 16);
        close(pipes[i][0]);
        guids.insert(std::string(buf, 16));
    }
    // Collects the children until wait reports that none are left, so no finished process lingers
    // into later tests.
    while (wait(nullptr) > 0) {
    }
    EXPECT_EQ(guids.size(), size_t(kChildren));
}
