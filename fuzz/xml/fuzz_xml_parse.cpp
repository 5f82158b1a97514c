// Parse from memory; the tree must survive a write and a second parse, a clone, reading the
// same bytes in small blocks, and building it from a grow-only pool.
#include "kv_xml_composer.h"
#include "kv_xml_parser.h"
#include "kv_xml_testutil.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Serves a memory buffer as consecutive blocks of at most chunk bytes, so that tokens get split
// across block edges. No block is current until the first ReadNextBlock. The bytes stay the
// caller's and must outlive the reader.
class ChunkReader : public IKV_BufferRead
{
public:
    ChunkReader(const KV_BYTE* data, size_t size, size_t chunk) : m_Data(data), m_Total(size), m_Chunk(chunk)
    {
    }
    ~ChunkReader() = default;
    void Release() override {}
    // True as soon as the last block is current, even while its bytes are still unread.
    bool IsEOF() override { return m_Offset + m_Size >= m_Total; }
    KV_FILESIZE GetPosition() override { return (KV_FILESIZE)(m_Offset + m_Size); }
    size_t ReadBlock(void*, size_t) override { return 0; }
    bool ReadNextBlock(bool) override
    {
        // m_Size is 0 on the first call, so the first block starts at offset 0. With 30 bytes and
        // a chunk of 7 the blocks start at 0, 7, 14, 21 and 28, the last one holding 2 bytes.
        m_Offset += m_Size;
        if (m_Offset >= m_Total)
            return false;
        m_Size = std::min(m_Chunk, m_Total - m_Offset);
        return true;
    }
    const KV_BYTE* GetBlockBuffer() override { return m_Data + m_Offset; }
    size_t GetBlockSize() override { return m_Size; }
    KV_FILESIZE GetBlockOffset() override { return (KV_FILESIZE)m_Offset; }

private:
    const KV_BYTE* m_Data;
    size_t m_Total;
    size_t m_Chunk;
    size_t m_Offset = 0;
    size_t m_Size = 0;
};

void Fail(const char* what, const std::string& a, const std::string& b)
{
    fprintf(stderr, "%s\n  first:  %s\n  second: %s\n", what, a.c_str(), b.c_str());
    abort();
}

void Check(const uint8_t* data, size_t size, bool bSaveSpaces)
{
    KV_FILESIZE parsed = -1;
    CXML_Element* root = CXML_Element::Parse(data, size, bSaveSpaces, &parsed);
    std::string tree = KVXML_TreeText(root);

    // The block size follows from the input length and lies between 1 and 13; 30 bytes give blocks
    // of 5.
    ChunkReader reader(data, size, size % 13 + 1);
    KV_FILESIZE parsedBlocks = -1;
    CXML_Element* fromBlocks = CXML_Element::Parse(&reader, bSaveSpaces, &parsedBlocks);
    // Runs before the null test on root, so a refused input is compared as well.
    if (KVXML_TreeText(fromBlocks) != tree)
        Fail("block reading differs", tree, KVXML_TreeText(fromBlocks));
    delete fromBlocks;
    if (!root)
        return;
    // parsed starts at -1, so a successful parse that never reports its size fails here too.
    if (parsed < 0 || (size_t)parsed > size || parsed != parsedBlocks)
        Fail("parsed size out of range", std::to_string(parsed), std::to_string(parsedBlocks));

    {
        // The same tree from a grow-only pool.
        CKV_GrowOnlyPool pool(4096);
        CXML_Element* pooled = CXML_Element::Parse(data, size, bSaveSpaces, nullptr, &pool);
        if (KVXML_TreeText(pooled) != tree)
            Fail("pooled tree differs", tree, KVXML_TreeText(pooled));
        // Must come before the closing brace, where the pool that the tree was built from is
        // destroyed.
        delete pooled;
    }

    CXML_Element* clone = root->Clone(nullptr);
    if (KVXML_TreeText(clone) != tree)
        Fail("clone differs", tree, KVXML_TreeText(clone));
    delete clone;

    CKV_ByteString text = root->OutputStream(0);
    CXML_Element* again = CXML_Element::Parse(text.GetCStr(), (size_t)text.GetLength(), bSaveSpaces, nullptr);
    // The merged form is compared because root may hold neighbouring texts that the written form
    // has joined.
    if (KVXML_TreeTextMerged(again) != KVXML_TreeTextMerged(root))
        Fail("parse-compose-parse differs", KVXML_TreeTextMerged(root), KVXML_TreeTextMerged(again));
    // Written text has neighbouring texts joined, so from the second write on the text is fixed.
    CKV_ByteString text2 = again->OutputStream(0);
    CXML_Element* third =
        CXML_Element::Parse(text2.GetCStr(), (size_t)text2.GetLength(), bSaveSpaces, nullptr);
    if (KVXML_TreeText(third) != KVXML_TreeText(again))
        Fail("third parse differs", KVXML_TreeText(again), KVXML_TreeText(third));
    CKV_ByteString text3 = third->OutputStream(0);
    if (!(text3 == text2))
        Fail("third write differs", text2.GetCStr(), text3.GetCStr());
    delete third;
    delete again;
    delete root;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Inputs above 1 MiB are skipped, since each one is parsed and written several times per mode.
    if (size > (1 << 20))
        return 0;
    Check(data, size, false);
    Check(data, size, true);
    return 0;
}
