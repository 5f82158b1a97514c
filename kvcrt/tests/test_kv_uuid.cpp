/*
 * Tests the identifier generator: the packed record and its text, random and time-based
 * identifiers, the saved clock state, and what happens when random bytes or the module are
 * missing. The fixture creates the global module and a fresh directory for each test; a test then
 * sets the state path, and where exact times matter it swaps in a clock that counts its readings.
 * Identifiers are checked by cutting fields out of their text, and state files by rebuilding the
 * 56-byte record with its SHA-1. The module must exist before its clock or devices can be set.
 */
#include "kv_crypt_sha.h"
#include "kv_uuid.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The number of 100-nanosecond ticks between the start of UUID time in the Gregorian calendar and
// the Unix epoch; adding it turns Unix time into a UUID timestamp.
const KV_UINT64 kGregorianOffset = 0x01B21DD213814000ull;

// A clock the test moves by hand: it stands still for a given number of readings, then steps
// one microsecond.
struct TestClock
{
    // The members are static because the module takes Read as a plain function, which has no
    // object to keep them in.
    static KV_INT64 seconds, microseconds;
    static int frozenReads, reads;
    static void Read(KV_INT64* s, KV_INT64* us)
    {
        // The reading is counted before the comparison: with frozenReads at 12, readings 1 to 12
        // give the set time and reading 13 and later ones give one microsecond more. The clock
        // steps once and then stands still again.
        if (++reads > frozenReads)
            *s = seconds, *us = microseconds + 1;
        else
            *s = seconds, *us = microseconds;
    }
    static void Set(KV_INT64 s, KV_INT64 us, int frozen)
    {
        seconds = s;
        microseconds = us;
        frozenReads = frozen;
        reads = 0;
    }
};
KV_INT64 TestClock::seconds = 0, TestClock::microseconds = 0;
int TestClock::frozenReads = 0, TestClock::reads = 0;

std::string S(const CKV_ByteString& s)
{
    return std::string(s.GetCStr(), size_t(s.GetLength()));
}

KV_UINT64 Hex(const std::string& s)
{
    return std::strtoull(s.c_str(), nullptr, 16);
}

// The 60-bit timestamp of a time-based identifier's text.
KV_UINT64 TimestampOf(const std::string& id)
{
    // The text holds the low 32 bits first, then the middle 16, then the version digit and the
    // high 12. The mask drops the version: "0123456789AB1CDE" gives 0xCDE89AB01234567.
    return (Hex(id.substr(12, 4)) & 0x0FFF) << 48 | Hex(id.substr(8, 4)) << 32 | Hex(id.substr(0, 8));
}

KV_UINT64 Timestamp(KV_INT64 s, KV_INT64 us, int counter)
{
    // A microsecond has ten ticks of 100 nanoseconds, and the counter fills them. 1700000000 s,
    // 123456 us and counter 3 give 17000000001234563 before the offset. A counter of 10 would
    // equal counter 0 of the next microsecond, hence the limit of ten.
    return KV_UINT64(s) * 10000000u + KV_UINT64(us) * 10u + KV_UINT64(counter) + kGregorianOffset;
}

std::string StateRecord(KV_UINT64 clockSeq, KV_INT64 s, KV_INT64 us, KV_INT64 counter, bool goodDigest)
{
    KV_BYTE r[56] = {};
    KV_UINT64 fields[4] = {clockSeq, KV_UINT64(s), KV_UINT64(us), KV_UINT64(counter)};
    // The fields are copied in the machine's own byte order, so the test must run on the same kind
    // of machine as the code that writes the file.
    memcpy(r, fields, 32);
    CRYPT_SHA1Generate(r, 32, r + 32);
    if (!goodDigest)
        r[40] ^= 1;
    return std::string(reinterpret_cast<char*>(r), 56);
}

CKV_ByteStringC View(const std::string& s)
{
    // The length is passed along because a record contains zero bytes. A temporary record given to
    // this function lives until the end of the calling statement, which is long enough for
    // KvUuidSetState.
    return CKV_ByteStringC(s.data(), KV_STRSIZE(s.size()));
}

std::string ReadFile(const std::string& path)
{
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    // A file that cannot be opened reads as empty, so callers check the size before they look into
    // the record.
    if (!f)
        return out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

class UuidModule : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(CKV_UuidModule::Create());
        std::string tmpl = ::testing::TempDir() + "kv_uuid_XXXXXX";
        // mkdtemp writes the real name over the six X characters, so it needs the string's own
        // buffer, and tmpl holds the created path afterwards.
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        m_Dir = tmpl;
        m_StatePath = m_Dir + "/clock.state";
    }
    void TearDown() override
    {
        CKV_UuidModule::Destroy();
        // The file has to go before the directory, since rmdir removes only empty ones. When the
        // test wrote no state, unlink just fails and nothing is lost.
        unlink(m_StatePath.c_str());
        rmdir(m_Dir.c_str());
    }
    void UseTestClock() { CKV_UuidModule::Get()->SetTimeSource(TestClock::Read); }

    std::string m_Dir, m_StatePath;
};

} // namespace

TEST(UuidLayout, PackAndText)
{
    KV_UUID uuid;
    uuid.timeLow = 0x01234567;
    uuid.timeMid = 0x89AB;
    uuid.timeHiAndVersion = 0x1CDE;
    uuid.clockSeq = 0x8F01;
    for (int i = 0; i < 32; ++i)
        uuid.node[i] = KV_BYTE(0xA0 + i);
    // 4 + 2 + 2 + 2 bytes of fields and 32 of node make 42. The fields are stored with the high
    // byte first, so record[0] is 0x01 and record[3] is 0x67.
    KV_BYTE record[42];
    IdPack(&uuid, record);
    EXPECT_EQ(record[0], 0x01);
    EXPECT_EQ(record[3], 0x67);
    EXPECT_EQ(record[4], 0x89);
    EXPECT_EQ(record[7], 0xDE);
    EXPECT_EQ(record[9], 0x01);
    EXPECT_EQ(record[10], 0xA0);
    EXPECT_EQ(record[41], 0xBF);
    // 84 digits for the record, two hyphens, four digits for the type and the caller's byte, and
    // the terminator make 91. 'H' appears as 48.
    char text[91];
    IdToString(record, 'H', 0x7f, text);
    EXPECT_EQ(std::string(text), "0123456789AB1CDE8F01A0A1A2A3A4A5A6A7A8A9AAABACAD-AEAFB0B1B2B3B4B5-"
                                 "B6B7B8B9BABBBCBDBEBF487F");
    EXPECT_EQ(strlen(text), 90u);
}

TEST(UuidLayout, DigestReduction)
{
    KV_BYTE digest[20], out[8];
    CRYPT_SHA1Generate(reinterpret_cast<const KV_BYTE*>("abc"), 3, digest);
    KV_Uuid_ReduceDigest(digest, out);
    const KV_BYTE expect[8] = {0x9B, 0x55, 0x80, 0xA3, 0x23, 0xCC, 0x46, 0x28};
    EXPECT_EQ(memcmp(out, expect, 8), 0);
}

TEST_F(UuidModule, RandomIdentifierLayout)
{
    KvUuidSetUserData("user:");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        CKV_ByteString id;
        // The return value is the type letter: 66 is 'B', the same byte that the text shows as 42.
        ASSERT_EQ(KvUuidGenerateRandom(0x2A, id), 66);
        std::string s = S(id);
        ASSERT_EQ(s.size(), 5u + 90u) << s;
        EXPECT_EQ(s.substr(0, 5), "user:");
        std::string t = s.substr(5);
        EXPECT_EQ(t[48], '-');
        EXPECT_EQ(t[65], '-');
        EXPECT_EQ(t.substr(86), "422A") << "type 'B' and the caller's byte";
        EXPECT_EQ(t[12], '4') << "byte 6";
        // The variant bits 10 lead this byte, so its first digit can only be 8, 9, A or B.
        EXPECT_NE(std::string("89AB").find(t[16]), std::string::npos) << "byte 8";
        EXPECT_EQ(t.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << "upper case";
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 100u);
    CKV_ByteString id, state("x");
    // This test sets no state path, yet the call succeeds, with 64 instead of the 66 above. The
    // user data still goes in front: 5 + 90 characters.
    EXPECT_EQ(KvUuidGenerate(1, id, state), 64);
    EXPECT_EQ(S(id).size(), 95u);
}

TEST_F(UuidModule, TimeBasedNeedsAStateFile)
{
    CKV_ByteString id, state;
    // This has to run before the path is set, because it shows that a time-based identifier needs
    // somewhere to get its clock state from.
    EXPECT_EQ(KvUuidGenerateTime(0, id, state, 0), -1) << "no state path, no state loaded";
    KvUuidSetTsPath(m_StatePath.c_str());
    int type = KvUuidGenerateTime(0x11, id, state, 0);
    // Both letters mean that the state was saved. UnsavedStateIsHandedBack shows their unsaved
    // partners: 'M' for 'H' and 'N' for 'F'.
    ASSERT_TRUE(type == 'H' || type == 'F') << type;
    EXPECT_TRUE(state.IsEmpty()) << "saved, so nothing is handed back";
    std::string s = S(id);
    ASSERT_EQ(s.size(), 90u);
    EXPECT_EQ(s[12], '1') << "version 1";
    EXPECT_NE(std::string("89AB").find(s[16]), std::string::npos) << "variant";
    char typeText[3];
    snprintf(typeText, sizeof typeText, "%02X", type);
    EXPECT_EQ(s.substr(86), std::string(typeText) + "11");

    struct stat st;
    ASSERT_EQ(stat(m_StatePath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "owner-only state file";
    std::string record = ReadFile(m_StatePath);
    ASSERT_EQ(record.size(), 56u);
    KV_BYTE digest[20];
    CRYPT_SHA1Generate(reinterpret_cast<const KV_BYTE*>(record.data()), 32, digest);
    EXPECT_EQ(memcmp(digest, record.data() + 32, 20), 0);
    EXPECT_EQ(record.substr(52), std::string(4, '\0'));
}

TEST_F(UuidModule, TenPerMicrosecondThenTheClockMustMove)
{
    KvUuidSetTsPath(m_StatePath.c_str());
    UseTestClock();
    const KV_INT64 sec = 1700000000, usec = 123456;
    // One reading sets up the first last time, then one per identifier: eleven identifiers see
    // the same microsecond, and the eleventh's second reading sees the next one.
    TestClock::Set(sec, usec, 12);
    // After the first reading, these ten take readings 2 to 11. All see the same microsecond, so
    // only the counter, 0 to 9, keeps their timestamps apart.
    for (int counter = 0; counter < 10; ++counter) {
        CKV_ByteString id, state;
        ASSERT_GT(KvUuidGenerateTime(0, id, state, 1), 0);
        EXPECT_EQ(TimestampOf(S(id)), Timestamp(sec, usec, counter)) << "counter " << counter;
    }
    EXPECT_EQ(TestClock::reads, 11);
    CKV_ByteString id, state;
    // Reading 12 still shows the used-up microsecond, so the generator reads again; reading 13
    // shows the next one and the counter starts at 0.
    ASSERT_GT(KvUuidGenerateTime(0, id, state, 1), 0);
    EXPECT_EQ(TestClock::reads, 13) << "the eleventh read the clock again";
    EXPECT_EQ(TimestampOf(S(id)), Timestamp(sec, usec + 1, 0));
}

TEST_F(UuidModule, ValidStateFileIsContinued)
{
    KvUuidSetTsPath(m_StatePath.c_str());
    // The path must be set first, as this call writes the record to that file. 0 means success.
    ASSERT_EQ(KvUuidSetState(View(StateRecord(0x1234, 1700000000, 500, 3, true))), 0);
    std::string written = ReadFile(m_StatePath);
    ASSERT_EQ(written.size(), 56u);
    UseTestClock();
    // The clock stands at the very microsecond of the stored record, so the identifier can only
    // differ by its counter, which goes from 3 to 4.
    TestClock::Set(1700000000, 500, 100);
    CKV_ByteString id, state;
    ASSERT_GT(KvUuidGenerateTime(0, id, state, 1), 0);
    std::string s = S(id);
    // The variant sets the top bit: 0x1234 becomes 0x9234.
    EXPECT_EQ(s.substr(16, 4), "9234") << "the stored clock sequence with the variant";
    EXPECT_EQ(TimestampOf(s), Timestamp(1700000000, 500, 4)) << "the stored counter goes on";
    // The file now holds the new state: clock sequence, seconds, microseconds and counter as
    // 8 bytes each, then the digest of those 32 bytes and four zero bytes.
    EXPECT_EQ(ReadFile(m_StatePath), StateRecord(0x1234, 1700000000, 500, 4, true));

    // A clock that went back: the clock sequence moves on.
    ASSERT_EQ(KvUuidSetState(View(StateRecord(0x1234, 1700000000, 900, 0, true))), 0);
    // The clock still says 500 while the record says 900. Times already used could come up again,
    // so the sequence goes from 0x1234 to 0x1235. It also shows that a newly set record replaces
    // the state in memory.
    ASSERT_GT(KvUuidGenerateTime(0, id, state, 1), 0);
    EXPECT_EQ(S(id).substr(16, 4), "9235");
}

TEST_F(UuidModule, StoredCounterOutsideAMicrosecondWaitsForTheClock)
{
    KvUuidSetTsPath(m_StatePath.c_str());
    UseTestClock();
    // None of these lies in 0 to 9. The last one is 2 to the power of 40, whose low 32 bits are
    // zero, so a counter cut down to 32 bits would wrongly look valid.
    for (KV_INT64 counter : {KV_INT64(-3), KV_INT64(10), KV_INT64(1) << 40}) {
        SCOPED_TRACE(counter);
        ASSERT_EQ(KvUuidSetState(View(StateRecord(0x0042, 1700000000, 77, counter, true))), 0);
        // Only the first reading shows the stored microsecond 77, so the generator gets past it
        // with the second reading, 78.
        TestClock::Set(1700000000, 77, 1);
        CKV_ByteString id, state;
        ASSERT_GT(KvUuidGenerateTime(0, id, state, 1), 0);
        EXPECT_EQ(TimestampOf(S(id)), Timestamp(1700000000, 78, 0)) << "the next microsecond, counter 0";
    }
}

TEST_F(UuidModule, StateFileWithWrongDigestIsIgnoredAndRewritten)
{
    KvUuidSetTsPath(m_StatePath.c_str());
    // Setting the record succeeds despite the wrong digest; it is the next identifier that must
    // ignore it. Its time is later than the test clock's, so any use of it would show.
    ASSERT_EQ(KvUuidSetState(View(StateRecord(0x1234, 1800000000, 7, 5, false))), 0);
    UseTestClock();
    TestClock::Set(1700000000, 42, 100);
    CKV_ByteString id, state;
    ASSERT_GT(KvUuidGenerateTime(0, id, state, 1), 0);
    EXPECT_EQ(TimestampOf(S(id)), Timestamp(1700000000, 42, 0)) << "the bad record's time was not used";
    std::string record = ReadFile(m_StatePath);
    ASSERT_EQ(record.size(), 56u);
    KV_UINT64 fields[4];
    memcpy(fields, record.data(), 32);
    EXPECT_EQ(fields[1], 1700000000u) << "rewritten with the new last time";
    EXPECT_EQ(fields[2], 42u);
    EXPECT_EQ(fields[3], 0u);
    KV_BYTE digest[20];
    CRYPT_SHA1Generate(reinterpret_cast<const KV_BYTE*>(record.data()), 32, digest);
    EXPECT_EQ(memcmp(digest, record.data() + 32, 20), 0);
}

TEST_F(UuidModule, UnsavedStateIsHandedBack)
{
    KvUuidSetUserData("u-");
    KvUuidSetTsPath(m_StatePath.c_str());
    CKV_ByteString id, state;
    // This first call must succeed: it leaves a clock state in memory, without which the call
    // after the path change would have nothing to go on from.
    int saved = KvUuidGenerateTime(0, id, state, 0);
    ASSERT_TRUE(saved == 'H' || saved == 'F');
    EXPECT_EQ(S(id).substr(0, 2), "u-");
    // The state file goes away (a directory that does not exist): the clock goes on from
    // memory and the caller gets the record to keep.
    KvUuidSetTsPath((m_Dir + "/missing/clock.state").c_str());
    int unsaved = KvUuidGenerateTime(0, id, state, 0);
    EXPECT_EQ(unsaved, saved == 'H' ? 'M' : 'N');
    ASSERT_EQ(state.GetLength(), 56);
    KV_BYTE digest[20];
    CRYPT_SHA1Generate(state.GetPtr(), 32, digest);
    EXPECT_EQ(memcmp(digest, state.GetPtr() + 32, 20), 0);
    EXPECT_EQ(KvUuidSetState(state), -1) << "the file cannot be opened";
}

TEST_F(UuidModule, NodeKeptAndItsLastBytesFreshPerIdentifier)
{
    KvUuidSetTsPath(m_StatePath.c_str());
    CKV_ByteString id1, id2, state;
    ASSERT_GT(KvUuidGenerateTime(0, id1, state, 1), 0);
    ASSERT_GT(KvUuidGenerateTime(0, id2, state, 1), 0);
    std::string a = S(id1), b = S(id2);
    // Record bytes 10 to 23 (node bytes 0 to 13) are the text's characters 20 to 47; record
    // bytes 32 to 41 (node bytes 22 to 31, fresh random bytes) are characters 66 to 85.
    EXPECT_EQ(a.substr(20, 28), b.substr(20, 28)) << "the node is computed once";
    // Ten fresh random bytes agree by chance once in 2 to the power of 80, so equality means they
    // were reused.
    EXPECT_NE(a.substr(66, 20), b.substr(66, 20));
    EXPECT_EQ(a.substr(16, 4), b.substr(16, 4)) << "the same clock sequence";
}

TEST_F(UuidModule, ASourceThatGivesNoBytesMakesNoIdentifier)
{
    // The device opens but every read gives nothing: an identifier of zeros would be one that
    // every such call makes alike.
    KvUuidSetTsPath(m_StatePath.c_str());
    // Opening /dev/null works and reading it gives end of file at once, which differs from a
    // device that cannot be opened, tested further down.
    CKV_UuidModule::Get()->SetRandomDevices("/dev/null", (m_Dir + "/no-such-device").c_str());
    CKV_ByteString id("before"), state("before");
    EXPECT_EQ(KvUuidGenerateRandom(1, id), -1);
    EXPECT_EQ(KvUuidGenerateTime(1, id, state, 0), -1) << "no node and no clock sequence";
    EXPECT_EQ(KvUuidGenerate(1, id, state), -1);
    EXPECT_TRUE(state.IsEmpty());

    CKV_UuidModule::Get()->SetRandomDevices((m_Dir + "/none").c_str(), (m_Dir + "/none").c_str());
    EXPECT_EQ(KvUuidGenerateRandom(1, id), -1) << "no device opens";

    // Null for both puts the built-in devices back, and the same module works again without being
    // created anew.
    CKV_UuidModule::Get()->SetRandomDevices(nullptr, nullptr);
    EXPECT_EQ(KvUuidGenerateRandom(1, id), 66);
    int type = KvUuidGenerateTime(1, id, state, 0);
    EXPECT_TRUE(type == 'H' || type == 'F') << type;
}

TEST(UuidModuleLifetime, NoModuleNoIdentifiers)
{
    // No fixture runs here, so there may be no module to destroy; the call just makes sure that
    // the next ones find none.
    CKV_UuidModule::Destroy();
    CKV_ByteString id, state("x");
    EXPECT_EQ(KvUuidGenerateRandom(0, id), -1);
    EXPECT_EQ(KvUuidGenerateTime(0, id, state, 0), -1);
    EXPECT_EQ(KvUuidSetState("abc"), -1);
    ASSERT_TRUE(CKV_UuidModule::Create());
    EXPECT_NE(CKV_UuidModule::Get(), nullptr);
    const KV_BYTE* devices = CKV_UuidModule::Get()->m_Devices.GetBuffer();
    ASSERT_NE(devices, nullptr);
    // Every entry is "/dev/" + a name; the list ends with an empty string.
    const char* p = reinterpret_cast<const char*>(devices);
    // Each step skips one name and its terminator, and an empty name ends the walk. The list
    // belongs to the module, so it has to be read before Destroy.
    while (*p) {
        EXPECT_EQ(std::string(p).substr(0, 5), "/dev/");
        p += strlen(p) + 1;
    }
    CKV_UuidModule::Destroy();
    EXPECT_EQ(CKV_UuidModule::Get(), nullptr);
}
