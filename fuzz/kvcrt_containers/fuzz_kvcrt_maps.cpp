// Drives the maps with operation sequences decoded from the input and compares every answer
// with a standard container: CKV_CMapByteStringToPtr (with its index beyond 32 entries and
// its entry reuse), CKV_MapByteStringToPtr and CKV_CMapDWordToDWord. Keys are short byte
// strings cut from the input, so equal keys, empty keys, keys of 11 and 12 bytes and keys
// sharing a hash code all occur.
#include "kv_basic_map.h"

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

// Uses abort rather than assert, so the checks stay active when NDEBUG is defined. The do/while
// makes each use one statement, which can stand under an if without braces.
#define CHECK(cond)                                                                                          \
    do {                                                                                                     \
        if (!(cond))                                                                                         \
            abort();                                                                                         \
    } while (0)

namespace {

// The compact map's entries in order, as a plain list: what SetAt/AddValue/RemoveKey must do.
struct CompactModel
{
    struct Entry
    {
        bool live;
        std::string key;
        void* value;
    };
    // Slots in insertion order. A removed entry stays as a dead slot, so the size counts live and
    // dead ones and an index stays valid until the list is cleared.
    std::vector<Entry> entries;

    // Gives the first live match. AddValue can store a key twice, and then the earlier slot hides
    // the later one.
    int Find(const std::string& key) const
    {
        for (size_t i = 0; i < entries.size(); i++)
            if (entries[i].live && entries[i].key == key)
                return (int)i;
        return -1;
    }
    // Replaces the first live match, else reuses the first dead slot, else appends. With slots a,
    // b, c and b removed, setting d fills slot 1 and the size stays 3.
    void SetAt(const std::string& key, void* value)
    {
        int i = Find(key);
        if (i >= 0) {
            entries[i].value = value;
            return;
        }
        for (Entry& e : entries)
            if (!e.live) {
                e = {true, key, value};
                return;
            }
        entries.push_back({true, key, value});
    }
    // Kills only the first live match, so a duplicate in a later slot becomes the one Find
    // returns.
    bool Remove(const std::string& key)
    {
        int i = Find(key);
        if (i < 0)
            return false;
        entries[i].live = false;
        return true;
    }
    int Count() const
    {
        int n = 0;
        for (const Entry& e : entries)
            n += e.live;
        return n;
    }
};

// The length goes along because keys cut from the input may contain zero bytes.
CKV_ByteStringC View(const std::string& s)
{
    return CKV_ByteStringC(s.data(), (KV_STRSIZE)s.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CKV_CMapByteStringToPtr compact;
    CompactModel model;
    CKV_MapByteStringToPtr chained(3);
    std::map<std::string, void*> chainedModel;
    CKV_CMapDWordToDWord sorted;
    std::map<KV_DWORD, KV_DWORD> sortedModel;

    size_t pos = 0;
    // Starting at 1 keeps stored pointers non-null, and a new number per operation makes a stale
    // value show up. The pointers are only compared, never followed.
    uintptr_t counter = 1;
    while (pos < size) {
        KV_BYTE op = data[pos++];
        // For example, 0x2B takes two key bytes, cuts the key to its first byte because bit 3 is
        // set, and runs operation 3, a removal.
        size_t len = op >> 4; // 0..15 key bytes
        if (len > size - pos)
            len = size - pos;
        std::string key(reinterpret_cast<const char*>(data + pos), len);
        pos += len;
        // Repeating a few keys often makes hits, replacements and reuse likely.
        if (op & 8)
            key = key.substr(0, 1);
        void* value = reinterpret_cast<void*>(counter++);
        switch (op & 7) {
        case 0:
        case 1:
            CHECK(compact.SetAt(View(key), value));
            model.SetAt(key, value);
            CHECK(chained.SetAt(View(key), value));
            chainedModel[key] = value;
            break;
        case 2:
            // No search for an equal key here: a second live entry is expected. The chained map is
            // left out, as its model holds one value per key.
            CHECK(compact.AddValue(View(key), value));
            model.entries.push_back({true, key, value});
            break;
        case 3:
            CHECK(compact.RemoveKey(View(key)) == model.Remove(key));
            CHECK(chained.RemoveKey(View(key)) == (chainedModel.erase(key) == 1));
            break;
        case 4: {
            KV_DWORD k = 0, v = (KV_DWORD)counter;
            // An empty key gives 0 and "AB" gives 65 * 131 + 66 = 8581. The cast keeps bytes from
            // 0x80 up from being sign-extended.
            for (char c : key)
                k = k * 131 + (KV_BYTE)c;
            CHECK(sorted.SetAt(k, v));
            sortedModel[k] = v;
            KV_DWORD found = 0;
            CHECK(sorted.Lookup(k, found) && found == v);
            break;
        }
        case 5:
            // Clearing needs the exact key "R", so it stays rare and the maps get a chance to
            // grow.
            if (key.size() == 1 && key[0] == 'R') {
                compact.RemoveAll();
                model.entries.clear();
                chained.RemoveAll();
                chainedModel.clear();
            }
            break;
        default: {
            void* got = nullptr;
            int i = model.Find(key);
            CHECK(compact.Lookup(View(key), got) == (i >= 0));
            if (i >= 0)
                CHECK(got == model.entries[i].value);
            auto it = chainedModel.find(key);
            CHECK(chained.Lookup(View(key), got) == (it != chainedModel.end()));
            if (it != chainedModel.end())
                CHECK(got == it->second);
            break;
        }
        }
    }

    CHECK(compact.GetCount() == model.Count());
    // Dead slots count here, unlike in GetCount, so this shows whether slots were reused as the
    // model expects.
    CHECK(compact.GetEntryCount() == (KV_INT32)model.entries.size());
    KV_POSITION p = compact.GetStartPosition();
    // The walk must give live entries in slot order, duplicates included, and end right after the
    // last one.
    for (const CompactModel::Entry& e : model.entries) {
        if (!e.live)
            continue;
        CHECK(p != nullptr);
        CKV_ByteString k;
        void* v = nullptr;
        compact.GetNextAssoc(p, k, v);
        CHECK(std::string(k.GetCStr(), (size_t)k.GetLength()) == e.key && v == e.value);
    }
    CHECK(p == nullptr);

    CHECK(chained.GetCount() == (KV_INT32)chainedModel.size());
    std::map<std::string, void*> walked;
    p = chained.GetStartPosition();
    while (p) {
        CKV_ByteString k;
        void* v = nullptr;
        chained.GetNextAssoc(p, k, v);
        // The emplace fails if the walk gives a key twice. Order is not checked for this map, only
        // the set of pairs.
        CHECK(walked.emplace(std::string(k.GetCStr(), (size_t)k.GetLength()), v).second);
    }
    CHECK(walked == chainedModel);

    p = sorted.GetStartPosition();
    // std::map iterates in ascending key order, so this also proves that the sorted map walks its
    // keys that way.
    for (auto& kv : sortedModel) {
        CHECK(p != nullptr);
        KV_DWORD k = 0, v = 0;
        sorted.GetNextAssoc(p, k, v);
        CHECK(k == kv.first && v == kv.second);
    }
    CHECK(p == nullptr);
    return 0;
}
