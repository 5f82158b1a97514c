#include "kv_file_testutil.h"

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

} // namespace

CKV_TestDir::CKV_TestDir()
{
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvfile-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()))
        m_Path = buf.data();
}

CKV_TestDir::~CKV_TestDir()
{
    if (!m_Path.empty())
        nftw(m_Path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool CKV_TestDir::Write(const std::string& name, const std::string& bytes) const
{
    FILE* f = fopen(File(name).c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

std::string CKV_TestDir::Read(const std::string& name) const
{
    std::string out;
    FILE* f = fopen(File(name).c_str(), "rb");
    if (!f)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

bool CKV_TestDir::Exists(const std::string& name) const
{
    struct stat st;
    return lstat(File(name).c_str(), &st) == 0;
}

std::string KV_TestPattern(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i++)
        s[i] = (char)((i + seed) % 251);
    return s;
}
