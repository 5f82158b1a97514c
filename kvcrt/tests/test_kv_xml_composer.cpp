// The composer: output format, escaping, the file writer, and parse-compose-parse.
#include "kv_counting_sysmgr.h"
#include "kv_xml_composer.h"
#include "kv_xml_testutil.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

// Tests hold only the root of a tree. Elements given to AddChildElement are not freed separately.
typedef std::unique_ptr<CXML_Element, KVXML_TreeDeleter> TreePtr;

std::string Composed(CXML_Element* e, KV_INT32 bRaw = 0)
{
    // The default of 0 for bRaw means that text is escaped; only raw_text_unescaped asks for the
    // other form.
    CKV_ByteString out = e->OutputStream(bRaw);
    return std::string(out.GetCStr(), (size_t)out.GetLength());
}

CKV_WideStringC W(const wchar_t* s)
{
    return CKV_WideStringC(s);
}

struct ComposeCase
{
    const char* name;
    // The tree is built when its test runs, not when the table is set up. The caller owns the
    // returned element.
    std::function<CXML_Element*()> build;
    KV_INT32 raw;
    std::string expected;
};

// Text made here gets the content rules: spaces at either end, tabs and line breaks become
// references, so a parser that trims text still gives them back. With bCDATA set, the text is
// written without any escaping.
CXML_Element* WithText(const wchar_t* text, KV_INT32 bCDATA = 0)
{
    CXML_Element* e = new CXML_Element("e");
    e->AddChildContent(W(text), bCDATA);
    return e;
}

const ComposeCase kComposeCases[] = {
    {"empty_element", [] { return new CXML_Element("e"); }, 0, "<e/>\r\n"},
    {"prefixed_element", [] { return new CXML_Element("p", "e"); }, 0, "<p:e/>\r\n"},
    {"qualified_tag_split", [] { return new CXML_Element("p:e"); }, 0, "<p:e/>\r\n"},
    {"attribute_escapes_three",
     [] {
         // In attribute values only the quote, the less-than sign and the ampersand are escaped.
         // Element text also escapes the greater-than sign and the apostrophe, as markup_chars and
         // controls_and_gt show.
         CXML_Element* e = new CXML_Element("e");
         e->SetAttrValue("a", W(L"a\"b<c&d>e"));
         return e;
     },
     0, "<e a=\"a&quot;b&lt;c&amp;d>e\"/>\r\n"},
    {"attribute_keeps_breaks_and_utf8",
     [] {
         // A line break stays as it is in an attribute, while in element text it becomes a
         // reference. U+00E9 turns into the two bytes C3 A9.
         CXML_Element* e = new CXML_Element("e");
         e->SetAttrValue("x:a", W(L"1\n2'\u00E9"));
         e->SetAttrValue("b", 7);
         e->SetAttrValue("c", 1.5f);
         return e;
     },
     0, "<e x:a=\"1\n2'\xC3\xA9\" b=\"7\" c=\"1.5\"/>\r\n"},
    {"edge_spaces_escaped", [] { return WithText(L" a b "); }, 0, "<e>&#x20;a b&#x20;</e>\r\n"},
    {"single_space", [] { return WithText(L" "); }, 0, "<e>&#x20;</e>\r\n"},
    {"controls_and_gt", [] { return WithText(L"a\n\t>"); }, 0, "<e>a&#x0A;&#x09;&gt;</e>\r\n"},
    {"markup_chars", [] { return WithText(L"<&'\""); }, 0, "<e>&lt;&amp;&apos;&quot;</e>\r\n"},
    {"latin1_as_utf8", [] { return WithText(L"\u00E9\u0080"); }, 0, "<e>\xC3\xA9\xC2\x80</e>\r\n"},
    {"astral_as_utf8", [] { return WithText(L"\U0001F600"); }, 0, "<e>\xF0\x9F\x98\x80</e>\r\n"},
    {"raw_text_unescaped", [] { return WithText(L"<&"); }, 1, "<e><&</e>\r\n"},
    {"cdata_written_as_is", [] { return WithText(L"a]]>b", 1); }, 0, "<e><![CDATA[a]]>b]]></e>\r\n"},
    {"child_then_text",
     [] {
         // Every element ends with a line break of its own, even inside a parent, but none follows
         // a start tag. The text therefore begins on the line after the child.
         CXML_Element* r = new CXML_Element("r");
         r->SetAttrValue("a", W(L"1"));
         r->AddChildElement(new CXML_Element("c"));
         r->AddChildContent(W(L"x"));
         return r;
     },
     0, "<r a=\"1\"><c/>\r\nx</r>\r\n"},
    {"gaps_write_nothing",
     [] {
         CXML_Element* r = new CXML_Element("r");
         // Inserting at index 2 of an empty element leaves positions 0 and 1 without content, and
         // the composer must pass over them.
         r->InsertChildContent(2, W(L"x"));
         return r;
     },
     0, "<r>x</r>\r\n"},
    {"reference_beyond_utf8_kept",
     [] {
         // The value lies above 0x7FFFFFFF, the most that even the old six-byte form of UTF-8
         // could hold, so a numeric reference is the only way to write it. The cast is needed
         // because wchar_t can be signed.
         const wchar_t text[] = {(wchar_t)0x80000001, 0};
         return WithText(text);
     },
     0, "<e>&#x80000001;</e>\r\n"},
    {"attribute_name_needing_colon",
     [] {
         CXML_Element* e = new CXML_Element("e");
         // The map is filled directly, with the prefix and the local name given apart. A digit
         // cannot begin an XML name and an empty name is none at all, so the composer puts a colon
         // in front: "1a" becomes ":1a" and prefix "1" with "b" becomes ":1:b".
         e->m_AttrMap.SetAt(CKV_ByteStringC(), "1a", W(L"v"));
         e->m_AttrMap.SetAt(CKV_ByteStringC(), CKV_ByteStringC(), W(L"w"));
         e->m_AttrMap.SetAt("1", "b", W(L"x"));
         return e;
     },
     0, "<e :1a=\"v\" :=\"w\" :1:b=\"x\"/>\r\n"},
};

class ComposeTable : public ::testing::TestWithParam<ComposeCase>
{
};

TEST_P(ComposeTable, WritesExpectedBytes)
{
    const ComposeCase& c = GetParam();
    TreePtr e(c.build());
    EXPECT_EQ(Composed(e.get(), c.raw), c.expected);
    // The allocator-owned form gives the same bytes.
    CKV_ByteStringL out;
    e->OutputStream(out, c.raw);
    // The pointer may be null when nothing was written, and std::string must not be built from a
    // null pointer.
    EXPECT_EQ(std::string(out.GetPtr() ? out.GetPtr() : "", (size_t)out.GetLength()), c.expected);
    // This string is freed through the element's allocator, so it has to be emptied while the
    // element still exists.
    out.Empty(e->GetAllocator());
}

INSTANTIATE_TEST_SUITE_P(Cases, ComposeTable, ::testing::ValuesIn(kComposeCases),
                         [](const ::testing::TestParamInfo<ComposeCase>& info) { return info.param.name; });

TEST(ComposeFile, WriterGetsTextBeforeEachChildAndTheRest)
{
    TreePtr r(new CXML_Element("r"));
    r->AddChildElement(new CXML_Element("a"));
    r->AddChildContent(W(L"t"));
    r->AddChildElement(new CXML_Element("b"));
    CKV_TestDir dir;
    CKVXML_TestFileWrite* file = CKVXML_TestFileWrite::Create(dir.File("out.xml"));
    ASSERT_NE(file, nullptr);
    r->OutputStream(file, 0);
    // "<r>" before a, "<a/>\r\nt" before b, the rest at the end.
    EXPECT_EQ(file->m_WriteSizes, (std::vector<size_t>{3, 7, 12}));
    file->Release();
    EXPECT_EQ(dir.Read("out.xml"), Composed(r.get()));
    EXPECT_EQ(dir.Read("out.xml"), "<r><a/>\r\nt<b/>\r\n</r>\r\n");
}

TEST(ComposeMemory, FailedAllocationsLeaveOutPiecesAndLeakNothing)
{
    // The manager is declared outside the inner block so that the tree is gone before the live
    // blocks are counted.
    CKV_ScopedCountingMgr mem;
    std::string full;
    int64_t attempts;
    {
        TreePtr r(new CXML_Element("r"));
        r->SetAttrValue("a", W(L"value"));
        r->AddChildContent(W(L"text"));
        // Resetting after the tree is built leaves only the composer's own allocations in the
        // count.
        mem.sys().ResetCounters();
        full = Composed(r.get());
        attempts = mem.sys().Attempts();
        // The undisturbed run gave the number of attempts, so this fails each of them in turn, one
        // per run. The output may lack pieces but must never be longer than the full text.
        for (int64_t n = 1; n <= attempts; n++) {
            mem.sys().FailNth(n);
            std::string partial = Composed(r.get());
            mem.sys().StopFailing();
            EXPECT_LE(partial.size(), full.size()) << "allocation " << n << " failed";
        }
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

// Documents of the three kinds the updater reads, parsed, written and parsed again.
struct RoundTripCase
{
    const char* name;
    std::string doc;
    bool saveSpaces;
};

// The order matters for the first row: ServerReplyReadsAsTheUpdaterExpects takes it by index 0.
const RoundTripCase kRoundTrips[] = {
    {"server_reply",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
     "<addons majorUpdate=\"false\">\n"
     "  <addon name=\"Pagelet\" title=\"Kelvra Reader\" version=\"9.7.1.29511\" size=\"74231120B\"\n"
     "         description=\"Fixes &amp; improvements &#x2014; caf\xC3\xA9\" "
     "url=\"http://127.0.0.1/p.pkg?a=1&amp;b=2\"\n"
     "         regkey=\"R\" level=\"1\" result=\"true\" module_type=\"app\" plugin=\"false\" "
     "update_mode=\"1\"\n"
     "         isInternalService=\"FALSE\" OstrelStandard=\"\" forcedUpgrade=\"TRUE\"/>\n"
     "  text between modules\n"
     "  <addon name=\"OCR_Engine\" version=\"2.0\" result=\"TRUE\" x:name=\"shadow\"/>\n"
     "  <!-- retired: <addon name=\"old\"/> -->\n"
     "</addons>\n",
     false},
    {"updater_info",
     "<updater_info>\r\n"
     "\t<update name=\"Pagelet\" version=\"1.0\">\r\n"
     "\t\t<file path=\"/opt/kelvra/bin/reader\"/>\r\n"
     "\t\t<file path=\"/opt/kelvra/lib/libk\xE2\x82\xAC.so\"/>\r\n"
     "\t</update>\r\n"
     "\t<update name=\"Patch\" version=\"2.0\"><file path='a&apos;b'/></update>\r\n"
     "</updater_info>\r\n",
     false},
    {"setup_xml",
     "<setup>\n"
     "  <file name=\"setup.sh\" parameter=\"-q --target &quot;/opt&quot;\" iscommon=\"TRUE\"/>\n"
     "  <other name=\"x\"/>\n"
     "  <file name=\"data/\xE6\x97\xA5\xE6\x9C\xAC.bin\" iscommon=\"false\"><![CDATA[skipped]]></file>\n"
     "  <file name=\"lead &#x20;space\">  inner text  <b>bold</b> after </file>\n"
     "</setup>",
     false},
    {"setup_xml_spaces_kept",
     "<setup>\n  <file name=\"a\">  inner\ttext  <b>bold</b> after </file>\n</setup>", true},
};

class RoundTripTable : public ::testing::TestWithParam<RoundTripCase>
{
};

TEST_P(RoundTripTable, ParseComposeParseKeepsTheTree)
{
    const RoundTripCase& c = GetParam();
    TreePtr first(CXML_Element::Parse(c.doc.data(), c.doc.size(), c.saveSpaces, nullptr));
    ASSERT_NE(first, nullptr);
    // This text is not compared with the source document, because the composer uses its own quotes
    // and line ends: path='a&apos;b' comes out as path="a'b". What must survive is the tree.
    std::string text = Composed(first.get());
    TreePtr second(CXML_Element::Parse(text.data(), text.size(), c.saveSpaces, nullptr));
    ASSERT_NE(second, nullptr) << text;
    EXPECT_EQ(KVXML_TreeTextMerged(second.get()), KVXML_TreeTextMerged(first.get())) << text;
    // Writing again gives the same bytes.
    EXPECT_EQ(Composed(second.get()), text);
}

INSTANTIATE_TEST_SUITE_P(Documents, RoundTripTable, ::testing::ValuesIn(kRoundTrips),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

TEST(RoundTrip, ServerReplyReadsAsTheUpdaterExpects)
{
    const std::string& doc = kRoundTrips[0].doc;
    TreePtr root(CXML_Element::Parse(doc.data(), doc.size(), false, nullptr));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->GetTagName(), "addons");
    // The two addon elements and the text between them. Neither the comment nor the white space
    // between elements counts as a child.
    ASSERT_EQ(root->CountChildren(), 3u);
    CXML_Element* first = root->GetElement(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(KVXML_Wide(first->GetAttrValue("description")), L"Fixes & improvements \u2014 caf\u00E9");
    EXPECT_EQ(KVXML_Wide(first->GetAttrValue("url")), L"http://127.0.0.1/p.pkg?a=1&b=2");
    EXPECT_EQ(root->GetChildType(1), CXML_Element::Content);
    // The line break and indent around the text are gone because the document was parsed with
    // saveSpaces off.
    EXPECT_EQ(KVXML_Wide(root->GetContent(1)), L"text between modules");
    // Indexes count text and elements together, so the second addon is at 2, not 1.
    CXML_Element* second = root->GetElement(2);
    ASSERT_NE(second, nullptr);
    // A prefixed attribute after a plain one of the same local name is kept apart; the
    // plain name finds the first of them.
    EXPECT_EQ(second->CountAttrs(), 4u);
    EXPECT_EQ(KVXML_Wide(second->GetAttrValue("name")), L"OCR_Engine");
    EXPECT_EQ(KVXML_Wide(second->GetAttrValue("x:name")), L"shadow");
}

} // namespace
