#include "kv_uuid.h"

#include "kv_crypt_sha.h"
#include "kvcrt_posix_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/hdreg.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <unistd.h>

CKV_UuidModule* g_pUuidModule = nullptr;

namespace {

const KV_UINT64 kGregorianOffset = 0x01B21DD213814000ull; // 100 ns units from 1582-10-15 to 1970
const int kMaxCounter = 9;                                // ten identifiers per microsecond
const int kReadRetries = 17;

void DefaultTime(KV_INT64* seconds, KV_INT64* microseconds)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    *seconds = tv.tv_sec;
    *microseconds = tv.tv_usec;
}

const char kRandomDevice[] = "/dev/urandom";
const char kRandomFallback[] = "/dev/random";

// count blocks of size bytes from /dev/urandom (or /dev/random without blocking). A read that
// gives nothing is retried up to 17 times in a row; then that block stays incomplete. The
// bytes read, or -1 when no device opens.
int ReadRandom(const CKV_UuidModule* m, void* buffer, int size, int count)
{
    int fd = open(m->m_RandomDevice.GetCStr(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fd = open(m->m_RandomFallback.GetCStr(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    CKVCRT_ScopedFd guard(fd);
    KV_BYTE* p = static_cast<KV_BYTE*>(buffer);
    memset(p, 0, size_t(size) * size_t(count));
    int total = 0;
    for (int block = 0; block < count; ++block, p += size) {
        int got = 0, failures = 0;
        while (got < size && failures <= kReadRetries) {
            ssize_t n = read(fd, p + got, size_t(size - got));
            if (n <= 0) {
                ++failures;
                continue;
            }
            failures = 0;
            got += int(n);
        }
        total += got;
    }
    return total;
}

// A device that opens but gives no byte at all is no source: its zeros would make every
// identifier alike.
bool RandomBytes(const CKV_UuidModule* m, void* buffer, int size)
{
    return ReadRandom(m, buffer, size, 1) > 0;
}

void Put64LE(KV_BYTE* p, KV_UINT64 v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = KV_BYTE(v >> (8 * i));
}

KV_UINT64 Get64LE(const KV_BYTE* p)
{
    KV_UINT64 v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

void BuildState(CKV_UuidModule* m)
{
    memset(m->m_State, 0, sizeof m->m_State);
    Put64LE(m->m_State, m->m_ClockSeq);
    Put64LE(m->m_State + 8, KV_UINT64(m->m_LastSeconds));
    Put64LE(m->m_State + 16, KV_UINT64(m->m_LastMicroseconds));
    Put64LE(m->m_State + 24, KV_UINT64(KV_INT64(m->m_Counter)));
    CRYPT_SHA1Generate(m->m_State, 32, m->m_State + 32);
    m->m_StateSize = KV_UUID_STATE_SIZE;
}

// Takes clock sequence, last time and counter from a stored record whose digest matches.
bool LoadState(CKV_UuidModule* m, const KV_BYTE* record)
{
    KV_BYTE digest[20];
    CRYPT_SHA1Generate(record, 32, digest);
    if (memcmp(digest, record + 32, 20) != 0)
        return false;
    m->m_ClockSeq = KV_UINT16(Get64LE(record) & 0x3FFF);
    m->m_LastSeconds = KV_INT64(Get64LE(record + 8));
    m->m_LastMicroseconds = KV_INT64(Get64LE(record + 16));
    // The digest guards against damage, not against a crafted file: a counter outside the ten
    // steps of a microsecond would reach into its neighbours' timestamps. The last step makes
    // the next identifier wait for the clock instead.
    KV_UINT64 counter = Get64LE(record + 24);
    m->m_Counter = counter <= KV_UINT64(kMaxCounter) ? KV_INT32(counter) : kMaxCounter;
    m->m_StateLoaded = 1;
    return true;
}

int OpenStateFile(const CKV_ByteString& path)
{
    if (path.IsEmpty())
        return -1;
    // Owner-only: the state tells others when this user made identifiers.
    return open(path.GetCStr(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

int CompareTime(KV_INT64 s1, KV_INT64 us1, KV_INT64 s2, KV_INT64 us2)
{
    if (s1 != s2)
        return s1 < s2 ? -1 : 1;
    return us1 < us2 ? -1 : us1 > us2 ? 1 : 0;
}

struct Stamp
{
    KV_UINT64 timestamp;
    bool saved;
};

bool GetClockStamp(CKV_UuidModule* m, Stamp& stamp)
{
    CKVCRT_ScopedFd file(OpenStateFile(m->m_StatePath));
    if (file.get() >= 0) {
        KV_BYTE record[KV_UUID_STATE_SIZE];
        if (pread(file.get(), record, sizeof record, 0) == KV_UUID_STATE_SIZE)
            LoadState(m, record); // a record with a wrong digest is ignored
    } else if (!m->m_StateLoaded) {
        return false;
    }
    if (m->m_LastSeconds == 0 && m->m_LastMicroseconds == 0) {
        KV_BYTE seq[2];
        if (!RandomBytes(m, seq, 2))
            return false;
        m->m_ClockSeq = KV_UINT16((seq[0] | seq[1] << 8) & 0x3FFF);
        m->m_TimeSource(&m->m_LastSeconds, &m->m_LastMicroseconds);
        m->m_LastSeconds -= 1;
    }
    for (;;) {
        KV_INT64 sec, usec;
        m->m_TimeSource(&sec, &usec);
        int order = CompareTime(sec, usec, m->m_LastSeconds, m->m_LastMicroseconds);
        if (order < 0)
            m->m_ClockSeq = KV_UINT16((m->m_ClockSeq + 1) & 0x3FFF);
        if (order != 0) {
            m->m_Counter = 0;
            m->m_LastSeconds = sec;
            m->m_LastMicroseconds = usec;
            break;
        }
        // Ten per microsecond: the counter fills the ten 100 ns steps of one microsecond, so
        // an eleventh would take the next microsecond's first timestamp. Wait for the clock.
        if (m->m_Counter < kMaxCounter) {
            ++m->m_Counter;
            break;
        }
    }
    BuildState(m);
    m->m_StateLoaded = 1;
    stamp.saved =
        file.get() >= 0 && pwrite(file.get(), m->m_State, KV_UUID_STATE_SIZE, 0) == KV_UUID_STATE_SIZE;
    stamp.timestamp = KV_UINT64(m->m_LastSeconds) * 10000000u + KV_UINT64(m->m_LastMicroseconds) * 10u +
                      KV_UINT64(m->m_Counter) + kGregorianOffset;
    return true;
}

// SHA-1 over the hardware addresses of the network interfaces (all-zero ones skipped).
bool HashHardwareAddresses(KV_BYTE digest[20])
{
    CKVCRT_ScopedFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0)
        return false;
    char records[1024];
    struct ifconf conf;
    conf.ifc_len = sizeof records;
    conf.ifc_buf = records;
    if (ioctl(sock.get(), SIOCGIFCONF, &conf) < 0)
        return false;
    CRYPT_sha1_context ctx;
    CRYPT_SHA1Start(&ctx);
    int found = 0;
    int n = conf.ifc_len / int(sizeof(struct ifreq));
    for (int i = 0; i < n; ++i) {
        struct ifreq req;
        memcpy(&req, records + i * sizeof(struct ifreq), sizeof req);
        if (ioctl(sock.get(), SIOCGIFHWADDR, &req) < 0)
            continue;
        static const KV_BYTE kZero[6] = {};
        const KV_BYTE* mac = reinterpret_cast<const KV_BYTE*>(req.ifr_hwaddr.sa_data);
        if (memcmp(mac, kZero, 6) == 0)
            continue;
        CRYPT_SHA1Update(&ctx, mac, 6);
        ++found;
    }
    CRYPT_SHA1Finish(&ctx, digest);
    return found > 0;
}

// SHA-1 over the 512-byte identities of the drives in the device list.
bool HashDriveIdentities(const CKV_UuidModule* m, KV_BYTE digest[20])
{
    CRYPT_sha1_context ctx;
    CRYPT_SHA1Start(&ctx);
    int found = 0;
    const char* dev = reinterpret_cast<const char*>(m->m_Devices.GetBuffer());
    const char* end = dev + m->m_Devices.GetSize();
    for (; dev && dev < end && *dev; dev += strlen(dev) + 1) {
        CKVCRT_ScopedFd fd(open(dev, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        KV_BYTE identity[512];
        if (fd.get() >= 0 && ioctl(fd.get(), HDIO_GET_IDENTITY, identity) == 0) {
            CRYPT_SHA1Update(&ctx, identity, sizeof identity);
            ++found;
        }
    }
    CRYPT_SHA1Finish(&ctx, digest);
    return found > 0;
}

bool EnsureNode(CKV_UuidModule* m)
{
    if (m->m_NodeReady)
        return m->m_NodeKind != -1;
    KV_BYTE digest[20];
    if (HashHardwareAddresses(digest) || HashDriveIdentities(m, digest)) {
        KV_Uuid_ReduceDigest(digest, m->m_Node);
        m->m_NodeKind = 'H';
        if (!RandomBytes(m, m->m_Node + 8, 6))
            m->m_NodeKind = -1;
    } else {
        m->m_NodeKind = RandomBytes(m, m->m_Node, 14) ? 'F' : -1;
    }
    // Without random bytes nothing is kept, so that a later call tries again.
    m->m_NodeReady = m->m_NodeKind != -1;
    return m->m_NodeReady;
}

// The system's load and memory figures, the process and user identities, the host name and
// the current state record, hashed and reduced to 8 bytes.
bool SystemInfoHash(const CKV_UuidModule* m, KV_BYTE out[8])
{
    KV_BYTE block[448] = {};
    struct sysinfo info;
    if (sysinfo(&info) != 0)
        return false;
    static_assert(sizeof info <= 112, "the block keeps 112 bytes for the system information");
    memcpy(block, &info, sizeof info);
    KV_INT32 ids[5] = {KV_INT32(getpid()), KV_INT32(getppid()), KV_INT32(syscall(SYS_gettid)),
                       KV_INT32(getuid()), KV_INT32(getgid())};
    memcpy(block + 112, ids, sizeof ids);
    gethostname(reinterpret_cast<char*>(block + 132), 255);
    memcpy(block + 388, m->m_State, KV_UUID_STATE_SIZE);
    KV_BYTE digest[20];
    CRYPT_SHA1Generate(block, sizeof block, digest);
    KV_Uuid_ReduceDigest(digest, out);
    return true;
}

bool SystemInfoOrRandom(const CKV_UuidModule* m, KV_BYTE out[8])
{
    return SystemInfoHash(m, out) || RandomBytes(m, out, 8);
}

void ReadDeviceList(CKV_BinaryBuf& devices)
{
    devices.Clear();
    FILE* f = fopen("/proc/partitions", "re");
    if (f) {
        char line[256];
        while (fgets(line, sizeof line, f)) {
            unsigned major, minor;
            unsigned long long blocks;
            char name[128];
            if (sscanf(line, "%u %u %llu %127s", &major, &minor, &blocks, name) != 4)
                continue; // the header and blank lines
            devices.AppendBlock("/dev/", 5);
            devices.AppendBlock(name, KV_STRSIZE(strlen(name)) + 1);
        }
        fclose(f);
    }
    devices.AppendByte(0);
}

CKV_ByteString Prefixed(const CKV_ByteString& userData, const char* text)
{
    return userData + text;
}

} // namespace

void KV_Uuid_ReduceDigest(const KV_BYTE digest[20], KV_BYTE out[8])
{
    KV_DWORD a = 0, b = 0;
    for (int i = 0; i < 20; ++i) {
        a = a * 31 + digest[i];
        b = b * 131 + digest[i];
    }
    for (int i = 0; i < 4; ++i) {
        out[i] = KV_BYTE(a >> (8 * i));
        out[4 + i] = KV_BYTE(b >> (8 * i));
    }
}

void IdPack(const KV_UUID* uuid, KV_BYTE out[KV_UUID_RECORD_SIZE])
{
    out[0] = KV_BYTE(uuid->timeLow >> 24);
    out[1] = KV_BYTE(uuid->timeLow >> 16);
    out[2] = KV_BYTE(uuid->timeLow >> 8);
    out[3] = KV_BYTE(uuid->timeLow);
    out[4] = KV_BYTE(uuid->timeMid >> 8);
    out[5] = KV_BYTE(uuid->timeMid);
    out[6] = KV_BYTE(uuid->timeHiAndVersion >> 8);
    out[7] = KV_BYTE(uuid->timeHiAndVersion);
    out[8] = KV_BYTE(uuid->clockSeq >> 8);
    out[9] = KV_BYTE(uuid->clockSeq);
    memcpy(out + 10, uuid->node, 32);
}

void IdToString(const KV_BYTE record[KV_UUID_RECORD_SIZE], KV_BYTE type, KV_BYTE extra,
                char out[KV_UUID_TEXT_SIZE + 1])
{
    static const char kHex[] = "0123456789ABCDEF";
    char* p = out;
    auto pair = [&p](KV_BYTE b) {
        *p++ = kHex[b >> 4];
        *p++ = kHex[b & 15];
    };
    for (int i = 0; i < KV_UUID_RECORD_SIZE; ++i) {
        pair(record[i]);
        if (i == 23 || i == 31)
            *p++ = '-';
    }
    pair(type);
    pair(extra);
    *p = 0;
}

CKV_UuidModule::CKV_UuidModule()
    : m_State(), m_StateSize(KV_UUID_STATE_SIZE), m_Node(), m_NodeReady(0), m_NodeKind(-1), m_Counter(0),
      m_StateLoaded(0), m_ClockSeq(0), m_LastSeconds(0), m_LastMicroseconds(0), m_TimeSource(DefaultTime),
      m_RandomDevice(kRandomDevice), m_RandomFallback(kRandomFallback)
{
    KV_Mutex_Initialize(&m_Mutex);
}

CKV_UuidModule::~CKV_UuidModule()
{
    KV_Mutex_Destroy(&m_Mutex);
}

void CKV_UuidModule::SetTimeSource(TimeSource source)
{
    CKV_CSLock lock(&m_Mutex);
    m_TimeSource = source ? source : DefaultTime;
}

void CKV_UuidModule::SetRandomDevices(const char* primary, const char* fallback)
{
    CKV_CSLock lock(&m_Mutex);
    m_RandomDevice = primary ? primary : kRandomDevice;
    m_RandomFallback = fallback ? fallback : kRandomFallback;
}

bool CKV_UuidModule::Create()
{
    CKV_UuidModule* module = new CKV_UuidModule;
    ReadDeviceList(module->m_Devices);
    Destroy();
    Use(module);
    return true;
}

void CKV_UuidModule::Use(CKV_UuidModule* module)
{
    g_pUuidModule = module;
}

CKV_UuidModule* CKV_UuidModule::Get()
{
    return g_pUuidModule;
}

void CKV_UuidModule::Destroy()
{
    delete g_pUuidModule;
    g_pUuidModule = nullptr;
}

void KvUuidSetUserData(const CKV_ByteStringC& text)
{
    if (!g_pUuidModule)
        return;
    CKV_CSLock lock(&g_pUuidModule->m_Mutex);
    g_pUuidModule->m_UserData = text;
}

void KvUuidSetTsPath(const CKV_ByteStringC& path)
{
    if (!g_pUuidModule)
        return;
    CKV_CSLock lock(&g_pUuidModule->m_Mutex);
    g_pUuidModule->m_StatePath = path;
}

int KvUuidSetState(const CKV_ByteStringC& record)
{
    if (!g_pUuidModule)
        return -1;
    CKV_CSLock lock(&g_pUuidModule->m_Mutex);
    CKVCRT_ScopedFd file(OpenStateFile(g_pUuidModule->m_StatePath));
    if (file.get() < 0)
        return -1;
    if (record.GetLength() > 0 && pwrite(file.get(), record.GetPtr(), size_t(record.GetLength()), 0) < 0)
        return -1;
    return 0;
}

int KvUuidGenerateRandom(KV_BYTE extra, CKV_ByteString& id)
{
    CKV_UuidModule* m = g_pUuidModule;
    if (!m)
        return -1;
    CKV_CSLock lock(&m->m_Mutex);
    KV_BYTE record[KV_UUID_RECORD_SIZE];
    if (!RandomBytes(m, record, 34) || !SystemInfoOrRandom(m, record + 34))
        return -1;
    record[6] = KV_BYTE((record[6] & 0x0F) | 0x40);
    record[8] = KV_BYTE((record[8] & 0x3F) | 0x80);
    char text[KV_UUID_TEXT_SIZE + 1];
    IdToString(record, 'B', extra, text);
    id = Prefixed(m->m_UserData, text);
    return 'B';
}

int KvUuidGenerateTime(KV_BYTE extra, CKV_ByteString& id, CKV_ByteString& stateText, int noUserData)
{
    CKV_UuidModule* m = g_pUuidModule;
    if (!m)
        return -1;
    CKV_CSLock lock(&m->m_Mutex);
    if (!EnsureNode(m) || !SystemInfoOrRandom(m, m->m_Node + 14) || !RandomBytes(m, m->m_Node + 22, 10))
        return -1;
    Stamp stamp;
    if (!GetClockStamp(m, stamp))
        return -1;
    KV_UUID uuid;
    uuid.timeLow = KV_DWORD(stamp.timestamp);
    uuid.timeMid = KV_WORD(stamp.timestamp >> 32);
    uuid.timeHiAndVersion = KV_WORD(((stamp.timestamp >> 48) & 0x0FFF) + 0x1000);
    uuid.clockSeq = KV_WORD(m->m_ClockSeq | 0x8000);
    memcpy(uuid.node, m->m_Node, 32);
    KV_BYTE record[KV_UUID_RECORD_SIZE];
    IdPack(&uuid, record);
    KV_BYTE type = KV_BYTE(m->m_NodeKind);
    if (!stamp.saved)
        type = type == 'H' ? 'M' : 'N';
    char text[KV_UUID_TEXT_SIZE + 1];
    IdToString(record, type, extra, text);
    id = noUserData ? CKV_ByteString(text) : Prefixed(m->m_UserData, text);
    if (stamp.saved)
        stateText.Empty();
    else
        stateText = CKV_ByteString(m->m_State, KV_UUID_STATE_SIZE);
    return type;
}

int KvUuidGenerate(KV_BYTE extra, CKV_ByteString& id, CKV_ByteString& stateText)
{
    int result;
    if (access("/dev/random", F_OK) == 0 || access("/dev/urandom", F_OK) == 0)
        result = KvUuidGenerateRandom(extra, id) < 0 ? -1 : 64;
    else
        result = KvUuidGenerateTime(extra, id, stateText, 0);
    if (result < 0)
        stateText.Empty();
    return result;
}
