// The element tree: queries, edits (also on parsed trees, whose storage is packed), clones.
#include "kv_counting_sysmgr.h"
#include "kv_xml_parser.h"
#include "kv_xml_testutil.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

typedef std::unique_ptr<CXML_Element, KVXML_TreeDeleter> TreePtr;

TreePtr Parse(const std::string& text)
{
    return TreePtr(CXML_Element::Parse(text.data(), text.size(), false, nullptr));
}

std::string Bytes(const CKV_ByteString& s)
{
    return std::string(s.GetCStr(), (size_t)s.GetLength());
}

const char kDoc[] = "<p:root xmlns=\"urn:default\" xmlns:p=\"urn:p\" a=\"1\" p:b=\"2.5\" c=\"-7x\">"
                    "<p:item n=\"0\"/>text<item n=\"1\"/><q:item n=\"2\"/><other/><item n=\"3\"/></p:root>";

TEST(ElementQuery, NamesAndNamespaces)
{
    TreePtr root = Parse(kDoc);
    ASSERT_NE(root, nullptr);
    struct
    {
        const char* name;
        std::string actual;
        const char* expected;
    } cases[] = {
        {"tag_unqualified", Bytes(root->GetTagName(false)), "root"},
        {"tag_qualified", Bytes(root->GetTagName(true)), "p:root"},
        {"namespace_qualified", Bytes(root->GetNamespace(true)), "p"},
        {"namespace_uri_of_prefix", Bytes(root->GetNamespace(false)), "urn:p"},
        {"default_namespace_from_parent", Bytes(root->GetElement(2)->GetNamespaceURI(CKV_ByteStringC())),
         "urn:default"},
        {"undeclared_prefix", Bytes(root->GetElement(3)->GetNamespace(false)), ""},
        {"unprefixed_tag_qualified", Bytes(root->GetElement(2)->GetTagName(true)), "item"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.name;

    CKV_ByteStringL tag;
    root->GetTagName(tag, true);
    EXPECT_EQ(std::string(tag.GetPtr(), (size_t)tag.GetLength()), "p:root");
    tag.Empty(root->GetAllocator());
}

TEST(ElementQuery, ChildrenByIndexAndName)
{
    TreePtr root = Parse(kDoc);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->CountChildren(), 6u);
    EXPECT_EQ(root->GetChildType(1), CXML_Element::Content);
    EXPECT_EQ(root->GetChildType(0), CXML_Element::Element);
    EXPECT_EQ(root->GetChildType(6), CXML_Element::Invalid);
    EXPECT_EQ(KVXML_Wide(root->GetContent(1)), L"text");
    EXPECT_TRUE(root->GetContent(0).IsEmpty());
    EXPECT_EQ(root->GetContentPtr(0), nullptr);
    EXPECT_EQ(root->GetElement(1), nullptr);
    EXPECT_EQ(root->GetElement(99), nullptr);

    EXPECT_EQ(root->CountElements(CKV_ByteStringC(), "item"), 4u);
    EXPECT_EQ(root->CountElements("p", "item"), 1u);
    EXPECT_EQ(root->CountElements("q", "item"), 1u);
    EXPECT_EQ(root->CountElements(CKV_ByteStringC(), "none"), 0u);
    CXML_Element* third = root->GetElement(CKV_ByteStringC(), "item", 2);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->GetAttrInteger("n"), 2);
    EXPECT_EQ(root->GetElement(CKV_ByteStringC(), "item", 4), nullptr);
    EXPECT_EQ(root->GetElement(CKV_ByteStringC(), "item", -1), nullptr);
    EXPECT_EQ(root->FindElement(third), 3u);
    EXPECT_EQ(root->FindElement(root.get()), (KV_DWORD)-1);
    EXPECT_EQ(third->GetParent(), root.get());
}

TEST(ElementQuery, Attributes)
{
    TreePtr root = Parse(kDoc);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->CountAttrs(), 5u);
    EXPECT_TRUE(root->HasAttr("b"));
    EXPECT_TRUE(root->HasAttr("p:b"));
    EXPECT_FALSE(root->HasAttr("q:b"));

    CKV_WideString value(L"unchanged");
    EXPECT_FALSE(root->GetAttrValue("missing", value));
    EXPECT_EQ(KVXML_Wide(value), L"unchanged");
    EXPECT_TRUE(root->GetAttrValue("p", "b", value));
    EXPECT_EQ(KVXML_Wide(value), L"2.5");

    int i = 99;
    EXPECT_TRUE(root->GetAttrInteger("c", i));
    EXPECT_EQ(i, -7);
    EXPECT_FALSE(root->GetAttrInteger("missing", i));
    EXPECT_EQ(i, -7);
    float f = 0;
    EXPECT_TRUE(root->GetAttrFloat("p:b", f));
    EXPECT_FLOAT_EQ(f, 2.5f);
    ASSERT_NE(root->GetAttrValuePtr("a"), nullptr);
    EXPECT_EQ(root->GetAttrValuePtr("zz"), nullptr);

    CKV_ByteString space("keep"), name("keep");
    CKV_WideString v(L"keep");
    root->GetAttrByIndex(4, space, name, v);
    EXPECT_EQ(Bytes(name), "c");
    EXPECT_EQ(Bytes(space), "");
    root->GetAttrByIndex(1, space, name, v);
    EXPECT_EQ(Bytes(space), "xmlns");
    EXPECT_EQ(Bytes(name), "p");
    EXPECT_EQ(KVXML_Wide(v), L"urn:p");
    root->GetAttrByIndex(5, space, name, v);
    root->GetAttrByIndex(-1, space, name, v);
    EXPECT_EQ(Bytes(name), "p");
}

TEST(ElementEdit, ParsedAttributesCanBeChanged)
{
    CKV_ScopedCountingMgr mem;
    {
        TreePtr root = Parse("<r a=\"1\" x:b=\"2\" c=\"3\"/>");
        ASSERT_NE(root, nullptr);
        root->SetAttrValue("b", CKV_WideStringC(L"two"));
        root->SetAttrValue("d", 42);
        root->SetAttrValue("e", -0.5f);
        root->RemoveAttr("a");
        EXPECT_EQ(KVXML_TreeText(root.get()), "r[x:b=\"two\" c=\"3\" d=\"42\" e=\"-0.5\"]");
        root->RemoveAttr("nothing");
        root->SetAttrValue("x:b", CKV_WideStringC(L""));
        EXPECT_EQ(KVXML_TreeText(root.get()), "r[x:b=\"\" c=\"3\" d=\"42\" e=\"-0.5\"]");
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

TEST(ElementEdit, ParsedNamesAndTextCanBeChanged)
{
    CKV_ScopedCountingMgr mem;
    {
        TreePtr root = Parse("<p:r><c>old</c></p:r>");
        ASSERT_NE(root, nullptr);
        root->SetTag("q:s");
        EXPECT_EQ(Bytes(root->GetTagName(true)), "q:s");
        root->SetTag(CKV_ByteStringC(), "plain");
        EXPECT_EQ(Bytes(root->GetTagName(true)), "plain");
        // A name set from a view of the element's own name.
        root->SetTag(CKV_ByteStringC(root->m_TagName.GetPtr(), 3));
        EXPECT_EQ(Bytes(root->GetTagName(true)), "pla");
        CXML_Content* text = (CXML_Content*)root->GetElement(0)->m_Children.GetAt(1);
        text->Set(0, CKV_WideStringC(L"new text"), root->GetAllocator());
        EXPECT_EQ(KVXML_TreeText(root.get()), "pla{c{\"new text\"}}");
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

TEST(ElementEdit, ChildrenInsertRemoveEmpty)
{
    CKV_ScopedCountingMgr mem;
    {
        TreePtr r(new CXML_Element("r"));
        r->AddChildElement(new CXML_Element("a"));
        r->AddChildContent(CKV_WideStringC(L"t"));
        r->AddChildElement(nullptr);
        r->InsertChildElement(0, new CXML_Element("first"));
        r->InsertChildContent(5, CKV_WideStringC(L"far"));
        EXPECT_EQ(KVXML_TreeText(r.get()), "r{first a \"t\" _ _ \"far\"}");
        EXPECT_EQ(r->GetElement(0)->GetParent(), r.get());
        r->RemoveChild(1);
        EXPECT_EQ(KVXML_TreeText(r.get()), "r{first \"t\" _ _ \"far\"}");
        r->RemoveChild(17);
        r->RemoveChildren();
        EXPECT_EQ(KVXML_TreeText(r.get()), "r");
        r->SetAttrValue("a", CKV_WideStringC(L"1"));
        r->AddChildElement(new CXML_Element("c"));
        r->Empty();
        EXPECT_EQ(KVXML_TreeText(r.get()), "");
        EXPECT_EQ(r->CountChildren(), 0u);
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

// A parsed element's child list is sized exactly once; every kind of change must still work
// on it, keep the parents right and free everything.
TEST(ElementEdit, ParsedChildListsCanBeChanged)
{
    struct Case
    {
        const char* name;
        void (*edit)(CXML_Element* r);
        const char* expected;
    };
    const Case cases[] = {
        {"append element", [](CXML_Element* r) { r->AddChildElement(new CXML_Element("n")); },
         "r[x=\"1\"]{a \"t\" b n}"},
        {"append content", [](CXML_Element* r) { r->AddChildContent(CKV_WideStringC(L"u")); },
         "r[x=\"1\"]{a \"t\" b \"u\"}"},
        {"insert element", [](CXML_Element* r) { r->InsertChildElement(1, new CXML_Element("n")); },
         "r[x=\"1\"]{a n \"t\" b}"},
        {"insert content past the end",
         [](CXML_Element* r) { r->InsertChildContent(4, CKV_WideStringC(L"u")); },
         "r[x=\"1\"]{a \"t\" b _ \"u\"}"},
        {"remove one, then append",
         [](CXML_Element* r) {
             r->RemoveChild(0);
             r->AddChildElement(new CXML_Element("n"));
         },
         "r[x=\"1\"]{\"t\" b n}"},
        {"remove all, then append",
         [](CXML_Element* r) {
             r->RemoveChildren();
             r->AddChildElement(new CXML_Element("n"));
         },
         "r[x=\"1\"]{n}"},
        {"empty", [](CXML_Element* r) { r->Empty(); }, ""},
    };
    for (const Case& c : cases) {
        CKV_ScopedCountingMgr mem;
        {
            TreePtr root = Parse("<r x=\"1\"><a/>t<b/></r>");
            ASSERT_NE(root, nullptr);
            c.edit(root.get());
            EXPECT_EQ(KVXML_TreeText(root.get()), c.expected) << c.name;
            for (KV_DWORD i = 0; i < root->CountChildren(); i++) {
                CXML_Element* child = root->GetElement(i);
                if (child) {
                    EXPECT_EQ(child->GetParent(), root.get()) << c.name;
                }
            }
        }
        EXPECT_EQ(mem.sys().LiveBlocks(), 0) << c.name;
    }
}

TEST(ElementClone, CopiesEverythingButCdataFlagsAndGaps)
{
    CKV_ScopedCountingMgr mem;
    {
        TreePtr root = Parse("<p:r a=\"1\" x:a=\"2\"><c k=\"v\">t</c>tail<d/></p:r>");
        ASSERT_NE(root, nullptr);
        root->AddChildContent(CKV_WideStringC(L"cdata"), 1);
        root->InsertChildContent(6, CKV_WideStringC(L"after gap"));
        TreePtr clone(root->Clone(nullptr));
        ASSERT_NE(clone, nullptr);
        EXPECT_EQ(KVXML_TreeText(clone.get()),
                  "p:r[a=\"1\" x:a=\"2\"]{c[k=\"v\"]{\"t\"} \"tail\" d \"cdata\" \"after gap\"}");
        EXPECT_EQ(clone->GetElement(0)->GetParent(), clone.get());
        // The clone is independent of the original.
        root.reset();
        clone->SetAttrValue("a", CKV_WideStringC(L"changed"));
        EXPECT_EQ(KVXML_Wide(clone->GetAttrValue("a")), L"changed");

        CKVXML_AlignedPool pool;
        CXML_Element* pooled = clone->Clone(pool.Allocator());
        ASSERT_NE(pooled, nullptr);
        EXPECT_EQ(pooled->GetAllocator(), pool.Allocator());
        EXPECT_EQ(KVXML_TreeText(pooled), KVXML_TreeText(clone.get()));
        CXML_Element::Destroy(pooled);
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

TEST(ElementSplit, QualifiedNames)
{
    struct
    {
        const char* name;
        const char* input;
        const char* space;
        const char* local;
    } cases[] = {
        {"prefixed", "p:name", "p", "name"},
        {"first_colon_splits", "a:b:c", "a", "b:c"},
        {"plain_keeps_prefix_as_passed", "name", "old", "name"},
        {"empty_changes_nothing", "", "old", "old"},
        {"leading_colon", ":x", "", "x"},
    };
    for (const auto& c : cases) {
        CKV_ByteStringC space("old"), local("old");
        KV_XML_SplitQualifiedName(c.input, space, local);
        EXPECT_EQ(std::string(space.GetCStr() ? space.GetCStr() : "", (size_t)space.GetLength()), c.space)
            << c.name;
        EXPECT_EQ(std::string(local.GetCStr() ? local.GetCStr() : "", (size_t)local.GetLength()), c.local)
            << c.name;
    }
}

TEST(ElementMemory, EditsFailCleanlyWhenAllocationsFail)
{
    CKV_ScopedCountingMgr mem;
    auto exercise = [] {
        TreePtr root = Parse("<r a=\"1\" b=\"2\"><c/>t</r>");
        if (!root)
            return;
        root->SetAttrValue("a", CKV_WideStringC(L"x"));
        root->SetAttrValue("z", CKV_WideStringC(L"y"));
        root->SetTag("p:n");
        root->AddChildElement(CXML_Element::Create("d", nullptr));
        root->AddChildContent(CKV_WideStringC(L"more"));
        root->InsertChildElement(9, CXML_Element::Create("e", nullptr));
        TreePtr clone(root->Clone(nullptr));
        (void)KVXML_TreeText(clone.get());
    };
    mem.sys().ResetCounters();
    exercise();
    int64_t attempts = mem.sys().Attempts();
    ASSERT_EQ(mem.sys().LiveBlocks(), 0);
    for (int64_t n = 1; n <= attempts; n++) {
        mem.sys().ResetCounters();
        mem.sys().FailNth(n);
        exercise();
        mem.sys().StopFailing();
        EXPECT_EQ(mem.sys().LiveBlocks(), 0) << "allocation " << n << " failed";
    }
}

} // namespace
