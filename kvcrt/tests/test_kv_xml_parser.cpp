// The parser: scanning rules, failure cases, block reading and nesting limits.
#include "kv_counting_sysmgr.h"
#include "kv_xml_parser.h"
#include "kv_xml_testutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <pthread.h>
#include <string>
#include <vector>

namespace {

typedef std::unique_ptr<CXML_Element, KVXML_TreeDeleter> TreePtr;

// The input goes in with its length, so it may contain NUL bytes, as the UTF-16 documents do. Null
// means that there was no usable document.
TreePtr ParseText(const std::string& text, bool bSaveSpaces = false, KV_FILESIZE* pParsed = nullptr)
{
    return TreePtr(CXML_Element::Parse(text.data(), text.size(), bSaveSpaces, pParsed));
}

// The text in UTF-16, with or without a byte order mark.
std::string Utf16(const std::u16string& text, bool bigEndian, bool bom)
{
    // The mark is added as a code unit, so the loop writes it in the chosen byte order like the
    // rest: FF FE for little endian, FE FF for big endian.
    std::u16string units = bom ? u"\uFEFF" + text : text;
    std::string bytes;
    for (char16_t u : units) {
        // U+20AC, for example, splits into 20 and AC and is written as 20 AC in big endian and AC
        // 20 in little endian. A character beyond U+FFFF is already two units here and needs no
        // special case.
        char hi = (char)(u >> 8), lo = (char)(u & 0xFF);
        bytes += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return bytes;
}

const char16_t kUtf16Doc[] =
    u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><r a=\"\u00E9\">\u20AC\U0001F600</r>";

struct ParseCase
{
    const char* name;
    std::string input;
    bool saveSpaces;
    const char* expected;
};

// Some results need working out. In "&#6a5;" the letter is skipped and 65 is A. In "&#X41;" the
// capital X is skipped likewise, so 41 is read as decimal and gives a closing parenthesis. An
// unknown reference becomes a NUL character, which is cut off at the end of a text unless spaces
// are kept.
const ParseCase kParseCases[] = {
    {"attributes_both_quotes", "<a x=\"1\" y='2'>hi</a>", false, "a[x=\"1\" y=\"2\"]{\"hi\"}"},
    {"declaration_and_comment", "<?xml version=\"1.0\"?>\n<!-- c -->\n<r/>", false, "r"},
    // Documents are decoded by their encoding declaration or byte order mark.
    {"encoding_latin1",
     "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r t=\"\xE9\">Mise \xE0 jour \xE9t\xE9</r>", false,
     "r[t=\"\\u{E9}\"]{\"Mise \\u{E0} jour \\u{E9}t\\u{E9}\"}"},
    {"encoding_latin1_lower_case_single_quotes", "<?xml version='1.0' encoding='latin1'?><r>\xC3\xA9</r>",
     false, "r{\"\\u{C3}\\u{A9}\"}"},
    {"encoding_windows_1252", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><r>\x80 \x93q\x94</r>", false,
     "r{\"\\u{20AC} \\u{201C}q\\u{201D}\"}"},
    {"encoding_shift_jis", "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><r a=\"\x93\xFA\x96\x7B\"/>", false,
     "r[a=\"\\u{65E5}\\u{672C}\"]"},
    {"encoding_us_ascii_marks_high_bytes", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><r>a\xE9</r>", false,
     "r{\"a\\u{FFFD}\"}"},
    {"encoding_utf8_declared", "<?xml version=\"1.0\" encoding=\"utf-8\"?><r>\xC3\xA9</r>", false,
     "r{\"\\u{E9}\"}"},
    {"encoding_utf8_bom_wins", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>\xC3\xA9</r>",
     false, "r{\"\\u{E9}\"}"},
    {"encoding_utf16le_bom", Utf16(kUtf16Doc, false, true), false,
     "r[a=\"\\u{E9}\"]{\"\\u{20AC}\\u{1F600}\"}"},
    {"encoding_utf16be_bom", Utf16(kUtf16Doc, true, true), false,
     "r[a=\"\\u{E9}\"]{\"\\u{20AC}\\u{1F600}\"}"},
    {"encoding_utf16le_without_bom", Utf16(kUtf16Doc, false, false), false,
     "r[a=\"\\u{E9}\"]{\"\\u{20AC}\\u{1F600}\"}"},
    {"encoding_unknown_gives_null", "<?xml version=\"1.0\" encoding=\"EBCDIC-XY\"?><r>a</r>", false, "null"},
    {"encoding_without_table_gives_null", "<?xml version=\"1.0\" encoding=\"ISO-8859-5\"?><r>a</r>", false,
     "null"},
    {"encoding_utf16_declared_on_bytes_gives_null", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><r>a</r>",
     false, "null"},
    {"encoding_only_in_the_declaration", "<?xml-stylesheet encoding=\"latin1\"?><r>\xC3\xA9</r>", false,
     "r{\"\\u{E9}\"}"},
    {"indentation_gives_no_text", "<r>\n  <c/>\n  <c/>\n</r>", false, "r{c c}"},
    {"indentation_kept_with_spaces", "<r>\n  <c/>\n  <c/>\n</r>", true, "r{\"\\u{A}  \" c c}"},
    {"entity_trimmed", "<r> a &amp; b </r>", false, "r{\"a & b\"}"},
    {"entity_spaces_kept", "<r> a &amp; b </r>", true, "r{\" a & b \"}"},
    {"numeric_and_unknown_refs", "<r>&#65;&foo;&#x42;</r>", false, "r{\"A\\u{0}B\"}"},
    {"trailing_nul_trimmed", "<r>AB&foo;</r>", false, "r{\"AB\"}"},
    {"trailing_nul_kept_with_spaces", "<r>AB&foo;</r>", true, "r{\"AB\\u{0}\"}"},
    {"five_entities", "<r>&gt;&lt;&amp;&apos;&quot;</r>", false, "r{\"><&'\\\"\"}"},
    // Comments, CDATA sections and processing instructions keep the text around them: one text
    // run goes on through them, the CDATA text taken as it stands.
    {"comment_joins_text_around", "<r>text<!-- c -->more</r>", false, "r{\"textmore\"}"},
    {"cdata_joins_text_around", "<r>x<![CDATA[y]]>z</r>", false, "r{\"xyz\"}"},
    {"text_around_comment_and_cdata", "<r>keep<!-- c -->more<![CDATA[cdata text]]>tail</r>", false,
     "r{\"keepmorecdata texttail\"}"},
    {"spaces_inside_text_around_comment_kept", "<r>a <!-- c --> b</r>", false, "r{\"a  b\"}"},
    {"pi_keeps_text_run", "<r>a <?p x?> b</r>", false, "r{\"a  b\"}"},
    {"space_after_markup_before_text_trimmed", "<r><!-- c -->\n  t<?p?> u</r>", false, "r{\"t u\"}"},
    {"space_after_markup_before_text_kept_with_spaces", "<r>\n<!-- c -->\n  t</r>", true,
     "r{\"\\u{A}\\u{A}  t\"}"},
    {"cdata_taken_literally", "<r><![CDATA[<a>&amp;]]]]></r>", false, "r{\"<a>&amp;]]\"}"},
    {"cdata_decodes_utf8_then_child", "<r>\xC3\xA9<![CDATA[\xE2\x82\xAC]]><c/></r>", false,
     "r{\"\\u{E9}\\u{20AC}\" c}"},
    {"cdata_unterminated_keeps_its_text", "<r><![CDATA[ab]", false, "r{\"ab]\"}"},
    {"cdata_alone_in_child", "<r><c><![CDATA[x]]></c>y</r>", false, "r{c{\"x\"} \"y\"}"},
    {"other_declaration_to_gt", "<r>a<!ELEMENT x>b</r>", false, "r{\"ab\"}"},
    {"mismatched_end_closes", "<r><a></b></r>", false, "r{a}"},
    {"missing_end_tags", "<r><c>text", false, "r{c{\"text\"}}"},
    {"unquoted_value_is_empty", "<r a=1>", false, "null"},
    {"name_without_value", "<r a>", false, "r"},
    {"empty_value", "<r a=>", false, "r[a=\"\"]"},
    {"unquoted_then_name", "<r a=b/>", false, "r[a=\"\"]"},
    {"prefixed_then_plain_merge", "<r x:a=\"1\" a=\"2\"/>", false, "r[x:a=\"2\"]"},
    {"plain_then_prefixed_apart", "<r a=\"1\" x:a=\"2\"/>", false, "r[a=\"1\" x:a=\"2\"]"},
    {"duplicate_later_wins", "<r a=\"1\" b=\"2\" a=\"3\"/>", false, "r[a=\"3\" b=\"2\"]"},
    {"last_prefix_wins", "<a:b:c/>", false, "b:c"},
    {"digit_first_tag", "<1x/>", false, "1x"},
    {"prefixed_element", "<p:r xmlns:p=\"urn:x\" p:a=\"1\"/>", false, "p:r[xmlns:p=\"urn:x\" p:a=\"1\"]"},
    {"ref_without_semicolon_swallows", "<r a=\"&lt b\"/>", false, "r[a=\"\\u{0}\"]"},
    {"ref_runs_to_semicolon", "<r a=\"&ltb;c\"/>", false, "r[a=\"\\u{0}c\"]"},
    {"decimal_ref_ignores_junk", "<r>&#6a5;</r>", false, "r{\"A\"}"},
    {"capital_x_is_decimal", "<r>&#X41;</r>", false, "r{\")\"}"},
    {"hex_ref_any_case", "<r>&#x4a;&#x4A;</r>", false, "r{\"JJ\"}"},
    {"astral_ref", "<r>&#x1F600;</r>", false, "r{\"\\u{1F600}\"}"},
    {"utf8_in_value", "<r a=\"\xE2\x82\xAC\"/>", false, "r[a=\"\\u{20AC}\"]"},
    {"value_keeps_lt_and_newline", "<r a=\"<\n>\"/>", false, "r[a=\"<\\u{A}>\"]"},
    {"undecodable_dropped",
     "<r>a\x80"
     "b</r>",
     false, "r{\"ab\"}"},
    {"overlong_nul_is_replacement", "<r>\xC0\x80</r>", false, "r{\"\\u{FFFD}\"}"},
    {"malformed_child_dropped", "<r><c x=1>t</c></r>", false, "r{\">t\"}"},
    {"empty_child_name_dropped", "<r>a< b</r>", false, "r{\"a\" \"b\"}"},
    {"crlf_trimmed", "<r>a\r\n</r>", false, "r{\"a\"}"},
    {"root_unterminated_attrs", "<r a='1'", false, "r[a=\"1\"]"},
    {"root_unterminated_content", "<r>abc", false, "r{\"abc\"}"},
    {"lt_at_end", "<r>abc<", false, "r{\"abc\"}"},
    {"leading_junk_skipped", "junk <r/>", false, "r"},
    // A document type declaration before the root is skipped whole, internal subset included.
    {"doctype_plain", "<!DOCTYPE r><r/>", false, "r"},
    {"doctype_public",
     "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><policy/></busconfig>",
     false, "busconfig{policy}"},
    {"doctype_system_then_comment_in_root",
     "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
     "<fontconfig>\n  <!-- c -->\n  <match/>\n</fontconfig>",
     false, "fontconfig{match}"},
    {"doctype_internal_subset",
     "<!DOCTYPE r [\n  <!ENTITY e \"a>b]\">\n  <!-- ] > -->\n  <?p ]>?>\n  <!ATTLIST r x CDATA 'q]>'>\n]>\n"
     "<r>t</r>",
     false, "r{\"t\"}"},
    {"doctype_quoted_gt", "<!DOCTYPE r SYSTEM 'a>b'><r/>", false, "r"},
    {"doctype_unterminated", "<!DOCTYPE r [ <r/>", false, "null"},
    {"empty_buffer", "", false, "null"},
    {"no_markup", "no markup here", false, "null"},
    {"end_tag_first", "</r>", false, "null"},
    {"lone_lt", "<", false, "null"},
    {"bad_byte_after_root_attrs", "<r a=\"1\" ?>", false, "null"},
    {"empty_tag_name", "<=r/>", false, "null"},
    // A terminator is found wherever it starts, also right after a partial match.
    {"comment_ending_in_three_dashes", "<!-- a ---><r/>", false, "r"},
    {"pi_ending_in_two_question_marks",
     "<?p a?"
     "?><r>x<?q b?"
     "?>y</r>",
     false, "r{\"xy\"}"},
    {"cdata_ending_in_three_brackets", "<r><c><![CDATA[['<Super>Home']]]></c><k/></r>", false,
     "r{c{\"['<Super>Home']\"} k}"},
    {"end_tag_name_not_compared", "<r><a>x</zzz>y</r>", false, "r{a{\"x\"} \"y\"}"},
    // Every attribute value and every text run decodes UTF-8 on its own: a sequence left
    // unfinished in one is dropped, never completed by the bytes of the next.
    {"child_value_sequence_ends_with_value", "<r><c a=\"\xC3\"/>\xA9</r>", false, "r{c[a=\"\"]}"},
    {"value_sequence_ends_with_value", "<r a=\"\xC3\" b=\"\xA9\"/>", false, "r[a=\"\" b=\"\"]"},
    {"text_sequence_ends_before_child", "<r>\xC3<c a=\"\xA9\"/></r>", false, "r{c[a=\"\"]}"},
    {"child_text_sequence_ends_with_child", "<r><c>\xC3</c>\xA9</r>", false, "r{c}"},
    {"comment_ends_text_sequence", "<r>\xC3<!-- c -->\xA9</r>", false, "r"},
    {"pi_keeps_text_sequence", "<r>\xC3<?p?>\xA9</r>", false, "r{\"\\u{E9}\"}"},
};

class ParseTable : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(ParseTable, GivesExpectedTree)
{
    const ParseCase& c = GetParam();
    TreePtr root = ParseText(c.input, c.saveSpaces);
    EXPECT_EQ(KVXML_TreeText(root.get()), c.expected);
}

// The row name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ParseTable, ::testing::ValuesIn(kParseCases),
                         [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// Serves a memory buffer in blocks of a fixed size, to split every construct.
class ChunkReader : public IKV_BufferRead
{
public:
    // Keeps a reference to the data, not a copy, so the string must outlive the reader.
    ChunkReader(const std::string& data, size_t chunk) : m_Data(data), m_Chunk(chunk) {}
    ~ChunkReader() = default;
    // Counts the calls and frees nothing, because the readers live on the stack and the tests
    // check that the parser leaves a caller's reader alone.
    void Release() override { m_Released++; }
    int m_Released = 0;
    // True as soon as the current block reaches the end of the data, not after a further read has
    // failed. Before the first read the block is empty, so this holds only for empty data.
    bool IsEOF() override { return m_Offset + m_Size >= m_Data.size(); }
    KV_FILESIZE GetPosition() override { return (KV_FILESIZE)(m_Offset + m_Size); }
    size_t ReadBlock(void*, size_t) override { return 0; }
    // Moves on by the size of the block before, which is 0 at the start and after a restart, so
    // the first call stays at offset 0. Five bytes in blocks of 2 give the offsets 0, 2 and 4 with
    // sizes 2, 2 and 1, and then false.
    bool ReadNextBlock(bool bRestart) override
    {
        if (bRestart) {
            m_Offset = 0;
            m_Size = 0;
        }
        m_Offset += m_Size;
        if (m_Offset >= m_Data.size())
            return false;
        m_Size = std::min(m_Chunk, m_Data.size() - m_Offset);
        return true;
    }
    const KV_BYTE* GetBlockBuffer() override { return (const KV_BYTE*)m_Data.data() + m_Offset; }
    size_t GetBlockSize() override { return m_Size; }
    KV_FILESIZE GetBlockOffset() override { return (KV_FILESIZE)m_Offset; }

private:
    const std::string& m_Data;
    size_t m_Chunk;
    size_t m_Offset = 0;
    size_t m_Size = 0;
};

// The tree's short copies take a different path for each size class; every size up to
// past the largest inline one must copy exactly its bytes and touch nothing beside them.
TEST(CopyBytes, EverySizeCopiesExactlyItsBytes)
{
    KV_BYTE src[64];
    // The step of 7 makes all 64 bytes different, so a copy from the wrong place shows, and none
    // of them equals the 0xEE used as filler.
    for (int i = 0; i < 64; i++)
        src[i] = (KV_BYTE)(i * 7 + 1);
    for (size_t n = 0; n <= 40; n++) {
        KV_BYTE dst[64];
        memset(dst, 0xEE, sizeof(dst));
        // The target starts at 8 and the longest copy ends at 48, so there are untouched bytes on
        // both sides to catch a write out of bounds. The source starts at 3, an odd address
        // relative to the target.
        KVXML_CopyBytes(dst + 8, src + 3, n);
        for (size_t i = 0; i < sizeof(dst); i++) {
            KV_BYTE expected = (i >= 8 && i < 8 + n) ? src[3 + i - 8] : 0xEE;
            ASSERT_EQ(dst[i], expected) << "size " << n << ", byte " << i;
        }
    }
}

TEST(ParseBlocks, EveryCaseParsesAlikeInSmallBlocks)
{
    for (const ParseCase& c : kParseCases) {
        // Blocks of one byte put a boundary between any two bytes. The larger sizes leave some
        // constructs whole and cut others, so both ways through the parser meet in one document.
        for (size_t chunk : {1, 2, 3, 5, 7}) {
            ChunkReader reader(c.input, chunk);
            // The two start with different values, so sizes that were never filled in cannot pass
            // as equal.
            KV_FILESIZE parsedBlocks = -1, parsedMemory = -2;
            TreePtr fromBlocks(CXML_Element::Parse(&reader, c.saveSpaces, &parsedBlocks));
            TreePtr fromMemory = ParseText(c.input, c.saveSpaces, &parsedMemory);
            EXPECT_EQ(KVXML_TreeText(fromBlocks.get()), KVXML_TreeText(fromMemory.get()))
                << c.name << " in blocks of " << chunk;
            // A caller's reader stays the caller's.
            EXPECT_EQ(reader.m_Released, 0);
            // The sizes are compared only when there is a tree; for input that gives none, no size
            // is expected.
            if (fromMemory) {
                EXPECT_EQ(parsedBlocks, parsedMemory) << c.name << " in blocks of " << chunk;
            }
        }
    }
}

// The decoder state belongs to one value or text run whatever the block boundaries: each
// case read in blocks of every size that splits it, and from a file whose 32 KiB boundary
// falls inside it.
TEST(ParseBlocks, DecoderStateStaysInItsRun)
{
    // The names refer to rows of kParseCases, which supply the input and the expected tree. The
    // assertion in the loop catches a row that was renamed there.
    const char* kCases[] = {"child_value_sequence_ends_with_value", "value_sequence_ends_with_value",
                            "text_sequence_ends_before_child",      "child_text_sequence_ends_with_child",
                            "comment_ends_text_sequence",           "pi_keeps_text_sequence"};
    CKV_TestDir dir;
    for (const char* name : kCases) {
        const ParseCase* c = nullptr;
        for (const ParseCase& each : kParseCases)
            c = strcmp(each.name, name) == 0 ? &each : c;
        ASSERT_NE(c, nullptr) << name;
        // The last size is that of the whole input, which is then read in one piece as a check on
        // the others.
        for (size_t chunk = 1; chunk <= c->input.size(); chunk++) {
            ChunkReader reader(c->input, chunk);
            TreePtr root(CXML_Element::Parse(&reader, c->saveSpaces));
            EXPECT_EQ(KVXML_TreeText(root.get()), c->expected) << name << " in blocks of " << chunk;
        }
        // The same document behind leading filler, so that the file's first block ends at
        // every byte of it.
        for (size_t at = 0; at <= c->input.size(); at++) {
            // With BUFSIZE minus at spaces in front, the first block ends after exactly that many
            // bytes of the document. At 0 the document starts with the second block, and at its
            // full size it fits into the first.
            std::string doc = std::string(KVXML_DATASTREAM_BUFSIZE - at, ' ') + c->input;
            ASSERT_TRUE(dir.Write("doc.xml", doc));
            CKVXML_TestFileRead* file = CKVXML_TestFileRead::Open(dir.File("doc.xml"));
            ASSERT_NE(file, nullptr);
            TreePtr root(CXML_Element::Parse(file, c->saveSpaces));
            EXPECT_EQ(KVXML_TreeText(root.get()), c->expected) << name << " split after " << at;
            // The parser does not release a reader it was given, so the test does, once for every
            // file it opens.
            file->Release();
        }
    }
}

TEST(ParseSize, StopsAfterRootEndTag)
{
    struct
    {
        const char* name;
        std::string input;
        KV_FILESIZE expected;
    } cases[] = {
        {"mismatched_end_then_more", "<r><a/></x>followed by anything", 11},
        {"empty_root_with_spaces", "  <r/>  ", 6},
        {"root_to_end_of_document", "<r>abc", 6},
        {"end_tag_with_spaces", "<r></r  >tail", 9},
        // Counted in the document's own bytes, also when it was converted to be parsed.
        {"latin1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>\xE9\xE9</r>tail", 52},
        {"shift_jis", "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><r>\x93\xFA</r>tail", 51},
        {"utf16le", Utf16(u"<r>\u00E9\U0001F600</r>tail", false, true), 2 * 11},
    };
    // In the latin1 row the declaration takes 43 bytes and "<r>", two letters and "</r>" take 9,
    // so 52; counted in UTF-8 it would be 54. The UTF-16 row has the mark, 3 units, 1, a pair of 2
    // and 4, so 11 units of two bytes.
    for (const auto& c : cases) {
        KV_FILESIZE parsed = -1;
        TreePtr root = ParseText(c.input, false, &parsed);
        EXPECT_NE(root, nullptr) << c.name;
        EXPECT_EQ(parsed, c.expected) << c.name;
    }
}

TEST(ParseSize, NoSizePointerNeeded)
{
    TreePtr root = ParseText("<r/>");
    EXPECT_EQ(KVXML_TreeText(root.get()), "r");
}

// A document of constructs placed so that a 32 KiB block boundary falls at every byte of
// each of them.
std::string StraddlingDocument(const std::string& construct, size_t splitAt, size_t boundary)
{
    std::string head = "<r><p v=\"";
    std::string tail = "\"/>";
    // Head and tail take 12 bytes, so for a boundary at 32768 and a split after 5 the filler is
    // 32751 long, and the boundary falls after the fifth byte of the construct. The sum of split,
    // head and tail must not exceed the boundary, since an unsigned difference would wrap round.
    size_t fill = boundary - splitAt - head.size() - tail.size();
    return head + std::string(fill, 'x') + tail + construct + "</r>";
}

TEST(ParseFile, ConstructsAcrossBlockBoundariesParseAsFromMemory)
{
    // The last entry closes the root itself, so the "</r>" that is added after it already lies
    // behind the document's end.
    const char* constructs[] = {
        "<q:child a:b=\"v&amp;w\" c='\xE2\x82\xAC'>t\xF0\x9F\x98\x80xt</q:child>",
        "<!-- a comment -->after",
        "<![CDATA[ignored]]>kept",
        "<?pi some data?>run",
        "text&#x1F600;&quot;&#65;more",
        "<e/>  <e />\r\n<e></e>",
        "</r   >",
    };
    CKV_TestDir dir;
    ASSERT_FALSE(dir.Path().empty());
    for (const char* construct : constructs) {
        std::string c = construct;
        for (size_t split = 0; split <= c.size(); split++) {
            std::string doc = StraddlingDocument(c, split, KVXML_DATASTREAM_BUFSIZE);
            ASSERT_TRUE(dir.Write("doc.xml", doc));
            CKVXML_TestFileRead* file = CKVXML_TestFileRead::Open(dir.File("doc.xml"));
            ASSERT_NE(file, nullptr);
            KV_FILESIZE parsedFile = -1, parsedMemory = -2;
            TreePtr fromFile(CXML_Element::Parse(file, false, &parsedFile));
            TreePtr fromMemory = ParseText(doc, false, &parsedMemory);
            // Two missing trees would print alike, so the comparison below means something only if
            // the one from memory exists.
            ASSERT_NE(fromMemory, nullptr);
            EXPECT_EQ(KVXML_TreeText(fromFile.get()), KVXML_TreeText(fromMemory.get()))
                << construct << " split after " << split;
            EXPECT_EQ(parsedFile, parsedMemory) << construct << " split after " << split;
            // Only a root closed entirely before the boundary leaves the second block unread.
            bool closedEarly = c[0] == '<' && c[1] == '/' && split == c.size();
            EXPECT_EQ(file->m_ReadSizes.size(), closedEarly ? 1u : 2u)
                << construct << " split after " << split;
            file->Release();
        }
    }
}

TEST(ParseFile, HundredThousandBytesInFourBlocks)
{
    std::string doc = "<r>";
    int i = 0;
    // Stops 40 bytes early to leave room. An item with a four-digit number takes 24 bytes, so the
    // text ends below 99984, and the end tag still fits before the padding that makes up the exact
    // size.
    while (doc.size() < 100000 - 40)
        doc += "<item n=\"" + std::to_string(i++) + "\">v</item>\n";
    doc += "</r>";
    doc += std::string(100000 - doc.size(), ' ');
    ASSERT_EQ(doc.size(), 100000u);
    CKV_TestDir dir;
    ASSERT_TRUE(dir.Write("big.xml", doc));
    CKVXML_TestFileRead* file = CKVXML_TestFileRead::Open(dir.File("big.xml"));
    ASSERT_NE(file, nullptr);
    TreePtr fromFile(CXML_Element::Parse(file, false, nullptr));
    TreePtr fromMemory = ParseText(doc);
    // Three blocks of 32768 are 98304 bytes, which leaves 1696. The root's end tag comes after
    // byte 98304, so the fourth block has to be read before the tree is complete.
    EXPECT_EQ(file->m_ReadSizes, (std::vector<size_t>{32768, 32768, 32768, 1696}));
    EXPECT_EQ(file->m_ReadOffsets, (std::vector<KV_FILESIZE>{0, 32768, 65536, 98304}));
    EXPECT_EQ(KVXML_TreeText(fromFile.get()), KVXML_TreeText(fromMemory.get()));
    // The line breaks between the items give no text children, so the count is that of the items.
    EXPECT_EQ(fromMemory->CountChildren(), (KV_DWORD)i);
    file->Release();
}

// A file whose second block cannot be read: the document ends with the first block.
class FailingSecondBlock : public IKV_FileRead
{
public:
    explicit FailingSecondBlock(const std::string& data) : m_Data(data) {}
    ~FailingSecondBlock() = default;
    // Does nothing, since the object lives on the test's stack and is not to be freed by a
    // release.
    void Release() override {}
    KV_FILESIZE GetSize() override { return (KV_FILESIZE)m_Data.size(); }
    bool ReadBlock(void* buffer, KV_FILESIZE offset, size_t size) override
    {
        m_Reads++;
        // Whatever does not start at 0 fails, so the first block is the only one that can be read.
        // The data must be at least one block long, because the copy below takes the full size
        // asked for.
        if (offset > 0)
            return false;
        memcpy(buffer, m_Data.data(), size);
        return true;
    }
    using IKV_FileRead::ReadBlock;
    // Counts the failed reads as well, so a second try at the lost block would show as a third
    // read.
    int m_Reads = 0;

private:
    const std::string& m_Data;
};

TEST(ParseFile, UnreadableBlockEndsTheDocument)
{
    std::string doc = "<r>";
    while (doc.size() < 40000)
        doc += "<e a=\"value\">text</e>";
    doc += "</r>";
    FailingSecondBlock file(doc);
    KV_FILESIZE parsed = -1, parsedPrefix = -2;
    TreePtr fromFile(CXML_Element::Parse(&file, false, &parsed));
    // The same bytes the file could deliver, given as a complete document from memory. Both are
    // cut off inside the root, so the parser has to close the open elements by itself in either
    // case.
    TreePtr fromPrefix = ParseText(doc.substr(0, KVXML_DATASTREAM_BUFSIZE), false, &parsedPrefix);
    ASSERT_NE(fromFile, nullptr);
    EXPECT_EQ(KVXML_TreeText(fromFile.get()), KVXML_TreeText(fromPrefix.get()));
    // The root never ends, so everything that was delivered counts as parsed: exactly one block.
    EXPECT_EQ(parsed, (KV_FILESIZE)KVXML_DATASTREAM_BUFSIZE);
    EXPECT_EQ(parsedPrefix, (KV_FILESIZE)KVXML_DATASTREAM_BUFSIZE);
    // The failed read is not tried again.
    EXPECT_EQ(file.m_Reads, 2);
}

// A file in another encoding, longer than a block, reads as its UTF-8 form does.
TEST(ParseFile, Latin1FileOfManyBlocksParsesAsItsUTF8Form)
{
    // The UTF-8 text needs no declaration, since UTF-8 is what is assumed without one. The
    // declaration leaves no trace in the tree, so the two texts can be compared directly.
    std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<modules>", utf8 = "<modules>";
    for (int i = 0; i < 5000; i++) {
        latin1 += "<m n=\"" + std::to_string(i) + "\">\xE9t\xE9 \xE0</m>";
        utf8 += "<m n=\"" + std::to_string(i) + "\">\xC3\xA9t\xC3\xA9 \xC3\xA0</m>";
    }
    latin1 += "</modules>";
    utf8 += "</modules>";
    // Makes sure that the file takes more than two blocks, so that conversion has to go on across
    // block boundaries.
    ASSERT_GT(latin1.size(), 2u * KVXML_DATASTREAM_BUFSIZE);
    CKV_TestDir dir;
    ASSERT_TRUE(dir.Write("latin1.xml", latin1));
    CKVXML_TestFileRead* file = CKVXML_TestFileRead::Open(dir.File("latin1.xml"));
    ASSERT_NE(file, nullptr);
    KV_FILESIZE parsed = -1;
    TreePtr fromFile(CXML_Element::Parse(file, false, &parsed));
    ASSERT_NE(fromFile, nullptr);
    EXPECT_EQ(KVXML_TreeText(fromFile.get()), KVXML_TreeText(ParseText(utf8).get()));
    // The size is counted in bytes of the file. The converted form is longer, as each accented
    // letter takes two bytes there, so a count taken from it would not match.
    EXPECT_EQ(parsed, (KV_FILESIZE)latin1.size());
    file->Release();
}

TEST(ParseFile, EmptyFileGivesNull)
{
    CKV_TestDir dir;
    ASSERT_TRUE(dir.Write("empty.xml", ""));
    CKVXML_TestFileRead* file = CKVXML_TestFileRead::Open(dir.File("empty.xml"));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(CXML_Element::Parse(file, false, nullptr), nullptr);
    // Parse is overloaded for several kinds of pointers, and the cast selects the one for files.
    EXPECT_EQ(CXML_Element::Parse((IKV_FileRead*)nullptr, false, nullptr), nullptr);
    file->Release();
}

TEST(BlockReaders, MemoryReaderIsOneBlock)
{
    // The array has a fifth byte, the closing NUL, which the length of 4 leaves out.
    const KV_BYTE data[] = "<r/>";
    CXML_DataBufAcc* acc = CXML_DataBufAcc::Create(data, 4, nullptr);
    ASSERT_NE(acc, nullptr);
    // Before the first read there is no current block, so the end is not reached yet. The first
    // read makes all 4 bytes the current block, the next finds nothing more, and a restart offers
    // the same block again.
    EXPECT_FALSE(acc->IsEOF());
    EXPECT_TRUE(acc->ReadNextBlock(false));
    EXPECT_TRUE(acc->IsEOF());
    EXPECT_EQ(acc->GetBlockSize(), 4u);
    EXPECT_EQ(acc->GetBlockOffset(), 0);
    EXPECT_EQ(acc->GetPosition(), 4);
    EXPECT_FALSE(acc->ReadNextBlock(false));
    EXPECT_TRUE(acc->ReadNextBlock(true));
    char buf[4];
    EXPECT_EQ(acc->ReadBlock(buf, sizeof(buf)), 0u);
    acc->Release();
}

// Tags with many attributes are searched through an index; the matching rule must stay
// that of CXML_AttrMap::SetAt. A plain model of the rule gives the expected attributes.
TEST(ParseAttributes, ManyAttributesFollowTheMatchingRule)
{
    struct Attr
    {
        std::string prefix, local, value;
    };
    // The empty prefix is listed twice, so about half of the attributes have none. Those are the
    // interesting ones, because they may match an earlier attribute with any prefix.
    const char* prefixes[] = {"", "x", "y", ""};
    std::vector<Attr> model;
    std::string doc = "<r";
    unsigned seed = 12345;
    for (int i = 0; i < 400; i++) {
        // A fixed start value gives the same document on every run. The arithmetic is unsigned, so
        // overflow is defined and simply wraps.
        seed = seed * 1103515245u + 12345u;
        Attr a{prefixes[(seed >> 8) % 4], "a" + std::to_string((seed >> 12) % 60), std::to_string(i)};
        doc += " " + (a.prefix.empty() ? "" : a.prefix + ":") + a.local + "=\"" + a.value + "\"";
        bool matched = false;
        for (Attr& m : model) {
            // The first attribute with the same local name matches if the new one has no prefix or
            // the same prefix. So x:a5 followed by a5 keeps one entry, still called x:a5, with the
            // new value, while a5 followed by x:a5 gives two.
            if (m.local == a.local && (a.prefix.empty() || m.prefix == a.prefix)) {
                m.value = a.value;
                matched = true;
                // Several entries can match a name without a prefix, for instance x:a5 and y:a5.
                // Only the earliest is changed, so the order of the list is part of the rule.
                break;
            }
        }
        if (!matched)
            model.push_back(a);
    }
    doc += "/>";
    std::string expected = "r[";
    for (size_t i = 0; i < model.size(); i++) {
        if (i)
            expected += " ";
        expected += (model[i].prefix.empty() ? "" : model[i].prefix + ":") + model[i].local + "=\"" +
                    model[i].value + "\"";
    }
    expected += "]";
    TreePtr root = ParseText(doc);
    EXPECT_EQ(KVXML_TreeText(root.get()), expected);
    EXPECT_GT(model.size(), 16u);
}

// Nesting: deep documents give a defined result on a small stack.
std::string Nested(size_t depth)
{
    std::string doc;
    // An opening tag of 3 bytes and a closing tag of 4 make 7 per level, with one byte more for
    // the text. Reserving it keeps the million-deep document from growing step by step.
    doc.reserve(depth * 7 + 2);
    for (size_t i = 0; i < depth; i++)
        doc += "<a>";
    doc += "x";
    for (size_t i = 0; i < depth; i++)
        doc += "</a>";
    return doc;
}

// Follows the first child in a loop instead of recursing, so it needs no stack of its own. The
// innermost element holds the text x, for which GetElement gives null, and there the count ends.
size_t TreeDepth(const CXML_Element* e)
{
    size_t depth = 0;
    while (e) {
        depth++;
        e = e->CountChildren() ? e->GetElement(0) : nullptr;
    }
    return depth;
}

TEST(ParseDepth, LimitIsInclusive)
{
    TreePtr atLimit = ParseText(Nested(KVXML_MAX_DEPTH));
    ASSERT_NE(atLimit, nullptr);
    EXPECT_EQ(TreeDepth(atLimit.get()), (size_t)KVXML_MAX_DEPTH);
    // One level too many gives no tree at all, not one cut off at the limit.
    EXPECT_EQ(ParseText(Nested(KVXML_MAX_DEPTH + 1)), nullptr);
}

struct DeepParseJob
{
    std::string doc;
    // Starts as true, so the deep document passes only if the thread has run and cleared it.
    bool parsed = true;
};

void* ParseDeepOnThread(void* arg)
{
    DeepParseJob* job = (DeepParseJob*)arg;
    CXML_Element* root = CXML_Element::Parse(job->doc.data(), job->doc.size(), false, nullptr);
    job->parsed = root != nullptr;
    if (root) {
        // Everything that walks the tree recursively fits on the same small stack.
        CXML_Element* clone = root->Clone(nullptr);
        CKV_ByteString text = clone->OutputStream(0);
        // Overwrites the result of the parse: a tree counts as parsed only if its clone could also
        // be written out as a non-empty text.
        job->parsed = text.GetLength() > 0;
        delete clone;
    }
    // Deleting a null pointer does nothing, so this line serves the failed parse as well.
    delete root;
    return nullptr;
}

TEST(ParseDepth, MillionDeepOnSmallStackGivesNull)
{
    DeepParseJob job;
    job.doc = Nested(1000000);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, ParseDeepOnThread, &job), 0);
    // The job lives in this function and the thread writes to it, so its result may be read, and
    // the document replaced, only after the join.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_FALSE(job.parsed);

    // Just inside the limit also parses, and is freed, on the small stack.
    job.doc = Nested(KVXML_MAX_DEPTH);
    // The attributes were destroyed after the first thread, so they are set up anew, stack size
    // included. The job is used again and holds false by now, so the true expected below must come
    // from this run.
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    ASSERT_EQ(pthread_create(&thread, &attr, ParseDeepOnThread, &job), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(job.parsed);
}

TEST(ParseMemory, NothingLeaksAndFailedAllocationsFailCleanly)
{
    const std::string doc = "<?xml version=\"1.0\"?><p:r xmlns:p=\"u\" a=\"1\" b='&amp;'>"
                            "<m name=\"x\" v=\"1.0\">text &#x20AC;</m><m/><!-- c --><n>t</n></p:r>";
    CKV_ScopedCountingMgr mem;
    int64_t attempts;
    {
        TreePtr root = ParseText(doc);
        ASSERT_NE(root, nullptr);
        // Read right after the parse, so that it covers the parse and none of what the test does
        // later.
        attempts = mem.sys().Attempts();
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
    ASSERT_GT(attempts, 0);
    // Failing each allocation in turn gives a smaller tree or none, and leaks nothing.
    for (int64_t n = 1; n <= attempts; n++) {
        mem.sys().ResetCounters();
        mem.sys().FailNth(n);
        {
            // Which parts are missing is not checked, only that a partial tree can still be walked
            // and freed. It goes at the end of this block, before the count.
            TreePtr root = ParseText(doc);
            (void)KVXML_TreeText(root.get());
        }
        mem.sys().StopFailing();
        EXPECT_EQ(mem.sys().LiveBlocks(), 0) << "allocation " << n << " failed";
    }
}

namespace {

template <typename T> bool Aligned(const T* p)
{
    // An address is aligned if it is a multiple of what the type asks for. A null pointer passes
    // too, so missing strings and empty lists need no case of their own.
    return (uintptr_t)p % alignof(T) == 0;
}

// Every object of a tree, and every wide string, at an address its type allows; the first
// misplaced one is named.
std::string FirstMisaligned(const CXML_Element* e)
{
    if (!Aligned(e))
        return "element " + std::string(e->m_TagName.GetPtr(), (size_t)e->m_TagName.GetLength());
    if (e->m_AttrMap.m_pMap && !Aligned(e->m_AttrMap.m_pMap))
        return "attribute list";
    for (int i = 0; i < e->m_AttrMap.GetSize(); i++) {
        const CXML_AttrItem& item = e->m_AttrMap.GetAt(i);
        if (!Aligned(&item) || !Aligned(item.m_Value.GetPtr()))
            return "attribute " + std::to_string(i);
    }
    if (!Aligned(e->m_Children.GetData()))
        return "child list";
    for (KV_DWORD i = 0; i < e->CountChildren(); i++) {
        // Each child takes two slots with the pointer in the second, so child 2, for example, is
        // in slot 5. The pointer has no type, so the child's type is asked for before it is cast;
        // a gap matches neither branch and is passed over.
        const void* child = e->m_Children.GetAt((KV_INT32)i * 2 + 1);
        if (e->GetChildType(i) == CXML_Element::Content) {
            const CXML_Content* content = static_cast<const CXML_Content*>(child);
            if (!Aligned(content) || !Aligned(content->m_Content.GetPtr()))
                return "content " + std::to_string(i);
        } else if (e->GetChildType(i) == CXML_Element::Element) {
            // The name comes back unchanged through all levels, so the report tells which object
            // deep in the tree is misplaced. An empty result means that the whole subtree is
            // aligned.
            std::string inner = FirstMisaligned(static_cast<const CXML_Element*>(child));
            if (!inner.empty())
                return inner;
        }
    }
    return "";
}

} // namespace

// A grow-only pool aligns its blocks to 4 bytes only; the tree asks it for whole multiples
// of its objects' alignment, so names, values and texts of any length leave every object
// aligned (the sanitizer build checks every access besides).
TEST(ParseAllocator, PoolObjectsAreAligned)
{
    // Names, values and texts of one to four characters lie between the objects, so anything
    // placed straight behind one of them would often miss its alignment.
    const std::string doc = "<r a=\"1\" bb=\"22\" ccc=\"333\"><c x=\"\xC3\xA9\">t</c>ab<dd/>abc<e y=\"1\"/>"
                            "<f z=\"22\">abcd</f><ggg/></r>";
    CKV_GrowOnlyPool pool(4096);
    CXML_Element* root = CXML_Element::Parse(doc.data(), doc.size(), false, nullptr, &pool);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(KVXML_TreeText(root),
              "r[a=\"1\" bb=\"22\" ccc=\"333\"]{c[x=\"\\u{E9}\"]{\"t\"} \"ab\" dd \"abc\" e[y=\"1\"] "
              "f[z=\"22\"]{\"abcd\"} ggg}");
    EXPECT_EQ(FirstMisaligned(root), "");
    // Pieces made later, on their own, from the same pool.
    root->SetTag("rr");
    // An odd number of characters again, now in a value with storage of its own, so the clone made
    // next from the same pool starts behind uneven pieces.
    root->GetElement(0)->SetAttrValue("x", CKV_WideStringC(L"odd"));
    CXML_Element* clone = root->Clone(&pool);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(KVXML_TreeText(clone), KVXML_TreeText(root));
    EXPECT_EQ(FirstMisaligned(clone), "");
    EXPECT_EQ(FirstMisaligned(root), "");
    // Both trees are deleted before the test ends, since the pool that holds them is destroyed
    // there.
    delete clone;
    delete root;
}

TEST(ParseAllocator, PoolBuildsTheSameTree)
{
    const std::string doc = "<r a=\"1\" b=\"2\" c=\"3\"><m x=\"1\"/><m x=\"2\">t</m>tail<m/></r>";
    CKV_ScopedCountingMgr mem;
    {
        CKV_GrowOnlyPool pool(4096);
        TreePtr plain = ParseText(doc);
        CXML_Element* pooled = CXML_Element::Parse(doc.data(), doc.size(), false, nullptr, &pool);
        ASSERT_NE(pooled, nullptr);
        EXPECT_EQ(KVXML_TreeText(pooled), KVXML_TreeText(plain.get()));
        EXPECT_EQ(pooled->GetAllocator(), &pool);
        // Everything of the tree came from the pool: one trunk, nothing else left behind.
        int64_t liveWithTree = mem.sys().LiveBlocks();
        delete pooled;
        // Deleting the tree returns nothing from the pool, so the count must not move. Once the
        // plain tree is gone too, the one block left is the pool's trunk, and it goes with the
        // pool at the end of this block.
        EXPECT_EQ(mem.sys().LiveBlocks(), liveWithTree);
        plain.reset();
        EXPECT_EQ(mem.sys().LiveBlocks(), 1);
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

} // namespace
