// Telling a document's encoding from its start, and converting it to UTF-8.
#include "kv_codepage.h"
#include "kv_xml_encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// With complete set, the bytes are the whole document and the answer is final. Otherwise more may
// follow, and the answer may be that it is still undecided.
KV_INT32 Detect(const std::string& bytes, bool complete = true)
{
    return KVXML_DetectEncoding((const KV_BYTE*)bytes.data(), bytes.size(), complete);
}

TEST(XmlEncoding, DetectTable)
{
    // A plain literal ends at its first NUL when it becomes a string, so the two rows with a
    // UTF-16 mark hold little more than the mark, which is enough to decide. The rows without a
    // mark depend on their NUL bytes and give the length explicitly.
    struct Row
    {
        const char* name;
        std::string bytes;
        KV_INT32 encoding;
    } rows[] = {
        {"no declaration", "<r/>", KVXML_ENCODING_UTF8},
        {"declaration without encoding", "<?xml version=\"1.0\"?><r/>", KVXML_ENCODING_UTF8},
        {"utf-8 declared", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>", KVXML_ENCODING_UTF8},
        {"latin-1 declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", KVXML_ENCODING_LATIN1},
        {"spaces around the equals sign", "<?xml version='1.0' encoding = 'latin1' ?>",
         KVXML_ENCODING_LATIN1},
        {"us-ascii declared", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>", KVXML_ENCODING_ASCII},
        {"windows-1250 declared", "<?xml version=\"1.0\" encoding=\"windows-1250\"?>", 1250},
        {"big5 declared", "<?xml version=\"1.0\" encoding=\"Big5\"?>", 950},
        {"code page without a table", "<?xml version=\"1.0\" encoding=\"ISO-8859-7\"?>",
         KVXML_ENCODING_UNSUPPORTED},
        {"unknown name", "<?xml version=\"1.0\" encoding=\"no-such\"?>", KVXML_ENCODING_UNSUPPORTED},
        {"utf-16 declared in bytes", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>",
         KVXML_ENCODING_UNSUPPORTED},
        {"utf-8 mark wins", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"latin1\"?>", KVXML_ENCODING_UTF8},
        {"utf-16le mark", "\xFF\xFE<\0", KV_CODEPAGE_UTF16LE},
        {"utf-16be mark", "\xFE\xFF\0<", KV_CODEPAGE_UTF16BE},
        {"utf-16le without mark", std::string("<\0?\0x\0", 6), KV_CODEPAGE_UTF16LE},
        {"utf-16be without mark", std::string("\0<\0?\0x", 6), KV_CODEPAGE_UTF16BE},
        {"another processing instruction", "<?xml-model encoding=\"latin1\"?>", KVXML_ENCODING_UTF8},
        {"encoding only as part of a word", "<?xml version=\"1.0\" xencoding=\"latin1\"?>",
         KVXML_ENCODING_UTF8},
        {"unterminated declaration", "<?xml version=\"1.0\" encoding=\"latin1\"", KVXML_ENCODING_UTF8},
    };
    for (const Row& r : rows)
        EXPECT_EQ(Detect(r.bytes), r.encoding) << r.name;
}

// A start that could still become a declaration or a mark is undecided until its end is seen;
// once decided, the answer is the one for the whole document.
TEST(XmlEncoding, EveryStartIsUndecidedOrTheWholeAnswer)
{
    const std::string docs[] = {
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r/>",
        "<?xml version=\"1.0\"?><r/>",
        "\xEF\xBB\xBF<r/>",
        std::string("<\0?\0x\0m\0l\0", 10),
        "<r/>",
    };
    for (const std::string& doc : docs) {
        const KV_INT32 whole = Detect(doc);
        // Every shorter start is tried, from the empty one up to one byte less than the whole, as
        // if the rest had yet to arrive.
        for (size_t n = 0; n < doc.size(); n++) {
            KV_INT32 got = Detect(doc.substr(0, n), false);
            EXPECT_TRUE(got == KVXML_ENCODING_UNDECIDED || got == whole) << n << " bytes of " << doc;
        }
        // If the whole document were itself undecided, the check in the loop would hold without
        // saying anything.
        EXPECT_NE(whole, KVXML_ENCODING_UNDECIDED);
    }
}

std::string Convert(KV_INT32 encoding, const std::string& bytes)
{
    CXML_ScratchBuf<KV_BYTE> out;
    // A failed conversion becomes a text that no row expects, so it shows up as an ordinary
    // mismatch with the row's name.
    if (!KVXML_ConvertToUTF8(encoding, (const KV_BYTE*)bytes.data(), bytes.size(), out))
        return "(failed)";
    return std::string((const char*)out.m_pData, out.m_nSize);
}

TEST(XmlEncoding, ConvertAndCountBackTable)
{
    // Some literals are split because a hex escape takes in every hex digit that follows: "\xFAa"
    // would be read as one escape, not as a byte and the letter a.
    struct Row
    {
        const char* name;
        KV_INT32 encoding;
        std::string bytes;
        std::string utf8;
        // Both count bytes of the source, not of the UTF-8. In the shift_jis row the first
        // character is 93 FA, so 2 bytes, though it becomes three in UTF-8; with the letter a the
        // total is 3. In the last row the lone 93 has no second byte, so it is neither converted
        // nor counted and the total stays 1.
        size_t firstCharBytes, allCharsBytes;
    } rows[] = {
        {"latin-1", KVXML_ENCODING_LATIN1, "a\xE9\xFF", "a\xC3\xA9\xC3\xBF", 1, 3},
        {"us-ascii", KVXML_ENCODING_ASCII, "a\x80", "a\xEF\xBF\xBD", 1, 2},
        {"windows-1252", 1252, "\x80\x9C", "\xE2\x82\xAC\xC5\x93", 1, 2},
        {"shift_jis", 932,
         "\x93\xFA"
         "a",
         "\xE6\x97\xA5"
         "a",
         2, 3},
        {"utf-16le with a pair", KV_CODEPAGE_UTF16LE,
         std::string("\x3D\xD8\x00\xDE"
                     "a\0",
                     6),
         "\xF0\x9F\x98\x80"
         "a",
         4, 6},
        {"utf-16be", KV_CODEPAGE_UTF16BE, std::string("\0a\0b", 4), "ab", 2, 4},
        {"incomplete character at the end", 932, "a\x93", "a", 1, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(Convert(r.encoding, r.bytes), r.utf8);
        const KV_BYTE* p = (const KV_BYTE*)r.bytes.data();
        // Asks for one character, and below for 1000, more than any row holds, so that the count
        // has to stop at the end of the input.
        EXPECT_EQ(KVXML_SourceBytes(r.encoding, p, r.bytes.size(), 1), r.firstCharBytes);
        EXPECT_EQ(KVXML_SourceBytes(r.encoding, p, r.bytes.size(), 1000), r.allCharsBytes);
    }
}

} // namespace
