// Gives the UUID module arbitrary bytes as its clock state file, then makes a time-based
// identifier. Whatever the file holds (short, long, a wrong digest, a crafted record with a
// right one), the identifier is made, has its 90 characters, and the file then holds a valid
// record. The clock starts at a fixed time and moves one microsecond per reading, so a run is
// repeatable and an identifier never waits for ever.
#include "kv_crypt_sha.h"
#include "kv_uuid.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

void Check(bool ok)
{
    if (!ok)
        abort();
}

KV_INT64 g_Microseconds = 0;

void SteppingClock(KV_INT64* seconds, KV_INT64* microseconds)
{
    ++g_Microseconds;
    *seconds = 1700000000 + g_Microseconds / 1000000;
    *microseconds = g_Microseconds % 1000000;
}

// A new file for each input, removed afterwards.
std::string NewStateFile(const uint8_t* data, size_t size)
{
    const char* tmp = getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_ids_XXXXXX";
    int fd = mkstemp(&path[0]);
    Check(fd >= 0);
    Check(size == 0 || write(fd, data, size) == ssize_t(size));
    close(fd);
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    const std::string path = NewStateFile(data, size);

    // A fresh module each time: nothing carries over from the previous input.
    CKV_UuidModule::Create();
    g_Microseconds = 0;
    CKV_UuidModule::Get()->SetTimeSource(SteppingClock);
    KvUuidSetTsPath(path.c_str());
    CKV_ByteString id, state;
    int type = KvUuidGenerateTime(0x5A, id, state, 1);
    Check(type == 'H' || type == 'F');
    Check(id.GetLength() == KV_UUID_TEXT_SIZE && state.IsEmpty());
    const char* text = id.GetCStr();
    Check(text[48] == '-' && text[65] == '-' && text[12] == '1' && strcmp(text + 88, "5A") == 0);

    KV_BYTE record[KV_UUID_STATE_SIZE + 1];
    FILE* f = fopen(path.c_str(), "rb");
    Check(f != nullptr);
    size_t n = fread(record, 1, sizeof record, f);
    fclose(f);
    Check(n >= KV_UUID_STATE_SIZE);
    KV_BYTE digest[20];
    CRYPT_SHA1Generate(record, 32, digest);
    Check(memcmp(digest, record + 32, 20) == 0);
    CKV_UuidModule::Destroy();
    unlink(path.c_str());
    return 0;
}
