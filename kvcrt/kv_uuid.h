#pragma once
// The UUID module: 90-character identifiers made either from random bytes or from a clock whose
// state is kept in a file (so that identifiers stay unique across runs) and a node value derived
// from the machine. One process-wide module; every generating and setting operation holds its
// recursive mutex.
#include "kv_basic.h"
#include "kv_basic_bstring.h"
#include "kv_basic_buffer.h"
#include "kvcrt_posix.h"

// Fields of a time-based identifier before packing.
struct KV_UUID
{
    KV_DWORD timeLow;
    KV_WORD timeMid;
    KV_WORD timeHiAndVersion;
    KV_WORD clockSeq; // variant bits included
    KV_BYTE node[32];
};

const int KV_UUID_RECORD_SIZE = 42;
const int KV_UUID_STATE_SIZE = 56;
const int KV_UUID_TEXT_SIZE = 90;

// The 42-byte record, multi-byte fields big-endian.
void IdPack(const KV_UUID* uuid, KV_BYTE out[KV_UUID_RECORD_SIZE]);
// The 90 characters (and a NUL): upper-case pairs of the 42 bytes with '-' after bytes 23 and
// 31, then the pairs of type and extra.
void IdToString(const KV_BYTE record[KV_UUID_RECORD_SIZE], KV_BYTE type, KV_BYTE extra,
                char out[KV_UUID_TEXT_SIZE + 1]);
// Two wrapping hashes of a 20-byte digest, a = a * 31 + byte and b = b * 131 + byte, each
// least significant byte first.
void KV_Uuid_ReduceDigest(const KV_BYTE digest[20], KV_BYTE out[8]);

class CKV_UuidModule
{
public:
    // Creates the module, makes it the process-wide one (destroying any earlier one) and reads
    // the device list.
    static bool Create();
    static void Use(CKV_UuidModule* module);
    static CKV_UuidModule* Get();
    static void Destroy();

    CKV_UuidModule();
    ~CKV_UuidModule();
    CKV_UuidModule(const CKV_UuidModule&) = delete;
    CKV_UuidModule& operator=(const CKV_UuidModule&) = delete;

    // The clock's source of the time of day (seconds, microseconds); gettimeofday unless
    // replaced, for example to replay a clock in tests.
    typedef void (*TimeSource)(KV_INT64* seconds, KV_INT64* microseconds);
    void SetTimeSource(TimeSource source);
    // The devices random bytes are read from ("/dev/urandom", else "/dev/random" without
    // blocking); null puts the default back. For tests of a source that gives nothing.
    void SetRandomDevices(const char* primary, const char* fallback);

    CKV_ByteString m_UserData;
    CKV_ByteString m_StatePath;
    KV_BYTE m_State[KV_UUID_STATE_SIZE];
    KV_INT32 m_StateSize;
    KV_BYTE m_Node[32];
    KV_INT32 m_NodeReady;
    KV_INT32 m_NodeKind; // 'H' from the hardware, 'F' random, -1 none
    KV_INT32 m_Counter;
    KV_INT32 m_StateLoaded;
    KV_UINT16 m_ClockSeq;
    KV_INT64 m_LastSeconds;
    KV_INT64 m_LastMicroseconds;
    CKV_BinaryBuf m_Devices; // "/dev/<name>" NUL-terminated each, then an empty string
    KV_MUTEX m_Mutex;
    TimeSource m_TimeSource;
    CKV_ByteString m_RandomDevice;
    CKV_ByteString m_RandomFallback;
};

extern CKV_UuidModule* g_pUuidModule;

void KvUuidSetUserData(const CKV_ByteStringC& text);
void KvUuidSetTsPath(const CKV_ByteStringC& path);
// Writes the bytes at the start of the state file (created owner-only when missing); 0, or -1
// when it cannot be opened or there is no module.
int KvUuidSetState(const CKV_ByteStringC& record);
// A random identifier when /dev/random or /dev/urandom exists (result 64), otherwise a
// time-based one (result its type byte); -1 on failure, with stateText emptied.
int KvUuidGenerate(KV_BYTE extra, CKV_ByteString& id, CKV_ByteString& stateText);
// User data + text of a random identifier of type 'B'; 66, or -1 without random bytes.
int KvUuidGenerateRandom(KV_BYTE extra, CKV_ByteString& id);
// A time-based identifier: 'H' or 'F' (node from the hardware or random), 'M' or 'N' when the
// clock state could not be saved, in which case stateText receives the 56-byte state record
// (else it is emptied); -1 on failure. The user data leads unless noUserData is nonzero.
int KvUuidGenerateTime(KV_BYTE extra, CKV_ByteString& id, CKV_ByteString& stateText, int noUserData);
