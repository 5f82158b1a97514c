// The element tree: queries, edits (also on parsed trees, whose storage is packed), clones.
#include "kv_counting_sysmgr.h"
#include "kv_xml_parser.h"
#include "kv_xml_testutil.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// A unique_ptr runs its deleter only on a non-null pointer, so a TreePtr holding a failed parse or
// clone may simply go out of scope.
typedef std::unique_ptr<CXML_Element, KVXML_TreeDeleter> TreePtr;

// The false and the null pointer mean that edge spaces are not kept and that the parsed size is
// not wanted. The result may be null, so callers assert on it before they touch the tree.
TreePtr Parse(const std::string& text)
{
    return TreePtr(CXML_Element::Parse(text.data(), text.size(), false, nullptr));
}

// Copies by length rather than up to the first NUL, and into a string of its own, so the result
// outlives the temporary that calls such as Bytes(root->GetTagName(true)) pass in.
std::string Bytes(const CKV_ByteString& s)
{
    return std::string(s.GetCStr(), (size_t)s.GetLength());
}

// The tests below rely on these positions. Attributes: 0 xmlns, 1 xmlns:p, 2 a, 3 p:b, 4 c.
// Children: 0 p:item, 1 the text, 2 item with n="1", 3 q:item, 4 other, 5 item with n="3". The
// prefix q is left undeclared on purpose, and the value of c ends in a letter to show where number
// reading stops.
const char kDoc[] = "<p:root xmlns=\"urn:default\" xmlns:p=\"urn:p\" a=\"1\" p:b=\"2.5\" c=\"-7x\">"
                    "<p:item n=\"0\"/>text<item n=\"1\"/><q:item n=\"2\"/><other/><item n=\"3\"/></p:root>";

TEST(ElementQuery, NamesAndNamespaces)
{
    TreePtr root = Parse(kDoc);
    ASSERT_NE(root, nullptr);
    // The actual values are computed while the table is being built, so every query has run before
    // the first comparison. That is why root must be checked for null above and not inside the
    // loop.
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
    // The string is emptied by hand with the allocator the element reports, so this has to happen
    // while root is still alive.
    tag.Empty(root->GetAllocator());
}

TEST(ElementQuery, ChildrenByIndexAndName)
{
    TreePtr root = Parse(kDoc);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->CountChildren(), 6u);
    EXPECT_EQ(root->GetChildType(1), CXML_Element::Content);
    EXPECT_EQ(root->GetChildType(0), CXML_Element::Element);
    // There are six children, so 6 is the first index past the end. It gives a type of its own
    // instead of failing.
    EXPECT_EQ(root->GetChildType(6), CXML_Element::Invalid);
    EXPECT_EQ(KVXML_Wide(root->GetContent(1)), L"text");
    // Asking a child for the wrong kind is allowed: the text of an element is empty or null, and
    // the element at a text's index is null, just as for an index out of range.
    EXPECT_TRUE(root->GetContent(0).IsEmpty());
    EXPECT_EQ(root->GetContentPtr(0), nullptr);
    EXPECT_EQ(root->GetElement(1), nullptr);
    EXPECT_EQ(root->GetElement(99), nullptr);

    // An empty namespace matches any prefix, so the items at 0, 2, 3 and 5 all count. A given
    // prefix narrows this to the children written with it, even for q, which has no declaration.
    EXPECT_EQ(root->CountElements(CKV_ByteStringC(), "item"), 4u);
    EXPECT_EQ(root->CountElements("p", "item"), 1u);
    EXPECT_EQ(root->CountElements("q", "item"), 1u);
    EXPECT_EQ(root->CountElements(CKV_ByteStringC(), "none"), 0u);
    // The index counts matches, not children. The matches are children 0, 2, 3 and 5, so match 2
    // is child 3, the q:item with n="2", and FindElement below gives 3 for it.
    CXML_Element* third = root->GetElement(CKV_ByteStringC(), "item", 2);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->GetAttrInteger("n"), 2);
    EXPECT_EQ(root->GetElement(CKV_ByteStringC(), "item", 4), nullptr);
    EXPECT_EQ(root->GetElement(CKV_ByteStringC(), "item", -1), nullptr);
    EXPECT_EQ(root->FindElement(third), 3u);
    // An element is not its own child. Not found is reported as -1 cast to the unsigned type, so a
    // caller must compare with that value and cannot test for a negative result.
    EXPECT_EQ(root->FindElement(root.get()), (KV_DWORD)-1);
    EXPECT_EQ(third->GetParent(), root.get());
}

TEST(ElementQuery, Attributes)
{
    TreePtr root = Parse(kDoc);
    ASSERT_NE(root, nullptr);
    // Namespace declarations are kept as ordinary attributes, so xmlns and xmlns:p count beside a,
    // p:b and c.
    EXPECT_EQ(root->CountAttrs(), 5u);
    // A name without a prefix finds an attribute with any prefix, so "b" finds p:b. A name with a
    // prefix has to match it, so "q:b" finds nothing.
    EXPECT_TRUE(root->HasAttr("b"));
    EXPECT_TRUE(root->HasAttr("p:b"));
    EXPECT_FALSE(root->HasAttr("q:b"));

    // Starts with a known text to show that a failed lookup leaves the output as it was, rather
    // than clearing it.
    CKV_WideString value(L"unchanged");
    EXPECT_FALSE(root->GetAttrValue("missing", value));
    EXPECT_EQ(KVXML_Wide(value), L"unchanged");
    EXPECT_TRUE(root->GetAttrValue("p", "b", value));
    EXPECT_EQ(KVXML_Wide(value), L"2.5");

    // Reading "-7x" stops at the x and gives -7, which still counts as success. The lookup of a
    // missing name then leaves -7 in place, neither 0 nor the 99 it began with.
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
    // Attribute 4 is c, which has no prefix, so the space must be overwritten with an empty string
    // and not keep its earlier text.
    root->GetAttrByIndex(4, space, name, v);
    EXPECT_EQ(Bytes(name), "c");
    EXPECT_EQ(Bytes(space), "");
    root->GetAttrByIndex(1, space, name, v);
    EXPECT_EQ(Bytes(space), "xmlns");
    EXPECT_EQ(Bytes(name), "p");
    EXPECT_EQ(KVXML_Wide(v), L"urn:p");
    // 5 is one past the last attribute and -1 lies before the first. Both calls leave the outputs
    // alone, so the name is still the "p" of attribute 1.
    root->GetAttrByIndex(5, space, name, v);
    root->GetAttrByIndex(-1, space, name, v);
    EXPECT_EQ(Bytes(name), "p");
}

TEST(ElementEdit, ParsedAttributesCanBeChanged)
{
    // Set up outside the inner block, so that the tree is destroyed first and the count after the
    // block sees whatever it failed to give back. The tests below follow the same pattern.
    CKV_ScopedCountingMgr mem;
    {
        TreePtr root = Parse("<r a=\"1\" x:b=\"2\" c=\"3\"/>");
        ASSERT_NE(root, nullptr);
        // Without a prefix this finds x:b and changes its value in place; the prefix and the
        // position stay. The names d and e are new and go to the end, and removing a moves the
        // others up, which gives the order x:b, c, d, e.
        root->SetAttrValue("b", CKV_WideStringC(L"two"));
        root->SetAttrValue("d", 42);
        root->SetAttrValue("e", -0.5f);
        root->RemoveAttr("a");
        EXPECT_EQ(KVXML_TreeText(root.get()), "r[x:b=\"two\" c=\"3\" d=\"42\" e=\"-0.5\"]");
        root->RemoveAttr("nothing");
        // An empty value is still a value: the attribute stays in the list and is not removed.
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
        // The form with one argument splits the name at its colon into prefix and local name. The
        // form with two arguments takes them apart already, and an empty first one drops the
        // prefix.
        root->SetTag("q:s");
        EXPECT_EQ(Bytes(root->GetTagName(true)), "q:s");
        root->SetTag(CKV_ByteStringC(), "plain");
        EXPECT_EQ(Bytes(root->GetTagName(true)), "plain");
        // A name set from a view of the element's own name.
        root->SetTag(CKV_ByteStringC(root->m_TagName.GetPtr(), 3));
        EXPECT_EQ(Bytes(root->GetTagName(true)), "pla");
        // The child list holds two slots per child with the pointer in the second, so slot 1
        // belongs to child 0. The slot has no type of its own, and the cast is right because child
        // 0 of c is known to be text.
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
        // The parent takes over the elements added to it: nothing here deletes them, and the count
        // at the end must still be zero.
        r->AddChildElement(new CXML_Element("a"));
        r->AddChildContent(CKV_WideStringC(L"t"));
        r->AddChildElement(nullptr);
        r->InsertChildElement(0, new CXML_Element("first"));
        // Index 5 lies past the end. The places before it are filled with gaps, printed as _, so
        // that the text lands at exactly 5. Gaps count as children and stay when an earlier child
        // is removed.
        r->InsertChildContent(5, CKV_WideStringC(L"far"));
        EXPECT_EQ(KVXML_TreeText(r.get()), "r{first a \"t\" _ _ \"far\"}");
        EXPECT_EQ(r->GetElement(0)->GetParent(), r.get());
        r->RemoveChild(1);
        EXPECT_EQ(KVXML_TreeText(r.get()), "r{first \"t\" _ _ \"far\"}");
        // An index out of range is ignored, so the call below still finds the five remaining
        // places.
        r->RemoveChild(17);
        r->RemoveChildren();
        EXPECT_EQ(KVXML_TreeText(r.get()), "r");
        r->SetAttrValue("a", CKV_WideStringC(L"1"));
        r->AddChildElement(new CXML_Element("c"));
        // Empty clears the name and the attributes as well as the children, so the tree prints as
        // nothing at all, where RemoveChildren above left "r". The element itself remains valid.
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
        // A lambda that captures nothing converts to a plain function pointer, so each row can
        // carry its own edit.
        void (*edit)(CXML_Element* r);
        const char* expected;
    };
    // The tree parsed for each row has the children a, "t" and b at 0 to 2. Inserting at 4
    // therefore leaves one gap at 3, and inserting at 1 pushes "t" and b back by one.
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
        // A manager for each row, so a leak is reported under the name of the edit that caused it
        // and cannot spill into the next row.
        CKV_ScopedCountingMgr mem;
        {
            TreePtr root = Parse("<r x=\"1\"><a/>t<b/></r>");
            ASSERT_NE(root, nullptr);
            c.edit(root.get());
            EXPECT_EQ(KVXML_TreeText(root.get()), c.expected) << c.name;
            // Text and gaps give a null element and have no parent to check. After the row that
            // empties the element the count is 0 and the loop does not run.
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
        // The children so far are c, the tail, d and the CDATA text at 0 to 3, so inserting at 6
        // leaves gaps at 4 and 5. The clone closes them up: its last text follows the CDATA text
        // directly.
        root->InsertChildContent(6, CKV_WideStringC(L"after gap"));
        TreePtr clone(root->Clone(nullptr));
        ASSERT_NE(clone, nullptr);
        EXPECT_EQ(KVXML_TreeText(clone.get()),
                  "p:r[a=\"1\" x:a=\"2\"]{c[k=\"v\"]{\"t\"} \"tail\" d \"cdata\" \"after gap\"}");
        EXPECT_EQ(clone->GetElement(0)->GetParent(), clone.get());
        // The clone is independent of the original.
        root.reset();
        // The original is gone by now, so a clone that still pointed into its storage would show
        // here.
        clone->SetAttrValue("a", CKV_WideStringC(L"changed"));
        EXPECT_EQ(KVXML_Wide(clone->GetAttrValue("a")), L"changed");

        CKV_GrowOnlyPool pool(0x10000);
        CXML_Element* pooled = clone->Clone(&pool);
        ASSERT_NE(pooled, nullptr);
        EXPECT_EQ(pooled->GetAllocator(), &pool);
        EXPECT_EQ(KVXML_TreeText(pooled), KVXML_TreeText(clone.get()));
        // Deleted by hand before the block ends, because the pool that holds its pieces is
        // destroyed there.
        delete pooled;
    }
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
}

// Each child of pElement: its tag for an element, "#" for text.
std::string ChildLabels(const CXML_Element* pElement)
{
    std::string labels;
    for (KV_DWORD i = 0; i < pElement->CountChildren(); i++) {
        // Whatever is not an element gets "#", so a gap would look like text. The tree cloned
        // below has no gaps.
        const CXML_Element* child = pElement->GetElement(i);
        labels += child ? Bytes(child->GetTagName(true)) : std::string("#");
    }
    return labels;
}

TEST(ElementClone, FailedAllocationLeavesOutOnlyThePartItWasFor)
{
    // A clone is still made when its attributes or a child cannot be: the attributes come
    // all or not at all, and the children that are copied keep their order and their parent.
    CKV_ScopedCountingMgr mem;
    {
        TreePtr root = Parse("<r a=\"1\" b=\"2\"><c k=\"v\"/>t<d/></r>");
        ASSERT_NE(root, nullptr);
        const std::string whole = KVXML_TreeText(root.get());
        // The text of the whole tree is taken before the counters are reset, so the attempts
        // counted are those of the clone alone.
        mem.sys().ResetCounters();
        TreePtr(root->Clone(nullptr)).reset(); // counts the allocations of one clone
        const int64_t attempts = mem.sys().Attempts();
        int partial = 0;
        // Counting starts at 1, so each allocation of the clone fails in exactly one round.
        for (int64_t n = 1; n <= attempts; n++) {
            mem.sys().ResetCounters();
            mem.sys().FailNth(n);
            TreePtr clone(root->Clone(nullptr));
            // Switched off before the checks, so that whatever they allocate themselves is not
            // made to fail.
            mem.sys().StopFailing();
            // No clone at all is an allowed outcome. The checks below are about the clones that
            // were made.
            if (!clone)
                continue;
            partial += KVXML_TreeText(clone.get()) != whole;
            EXPECT_EQ(Bytes(clone->GetTagName(true)), "r") << "allocation " << n << " failed";
            // Either both attributes are there or none. Looking up b, the second one, shows that
            // the copy went through to the end of the list.
            if (clone->CountAttrs() != 0) {
                EXPECT_EQ(clone->CountAttrs(), 2u) << "allocation " << n << " failed";
                EXPECT_EQ(KVXML_Wide(clone->GetAttrValue("b")), L"2") << "allocation " << n << " failed";
            }
            const std::string labels = ChildLabels(clone.get());
            // These are the eight ways to leave children out of "c#d" while keeping their order.
            // Anything else, such as "dc" or a child twice, fails.
            EXPECT_TRUE(labels == "c#d" || labels == "c#" || labels == "cd" || labels == "#d" ||
                        labels == "c" || labels == "#" || labels == "d" || labels.empty())
                << "allocation " << n << " failed: children " << labels;
            for (KV_DWORD i = 0; i < clone->CountChildren(); i++) {
                if (clone->GetElement(i)) {
                    EXPECT_EQ(clone->GetElement(i)->GetParent(), clone.get())
                        << "allocation " << n << " failed";
                }
            }
        }
        // Without this the test would also pass if each failure gave no clone, and then the checks
        // on partial ones would never have run.
        EXPECT_GT(partial, 0) << "no failed allocation left a clone with a part missing";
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
        // Both outputs start as "old", so an output left alone can be told from one that was
        // cleared. "name" keeps the passed prefix and sets only the local part, ":x" sets the
        // prefix to empty, and "" changes neither.
        CKV_ByteStringC space("old"), local("old");
        KV_XML_SplitQualifiedName(c.input, space, local);
        // The pointer of an empty string may be null, and a std::string must not be built from a
        // null pointer, so "" stands in for it.
        EXPECT_EQ(std::string(space.GetCStr() ? space.GetCStr() : "", (size_t)space.GetLength()), c.space)
            << c.name;
        EXPECT_EQ(std::string(local.GetCStr() ? local.GetCStr() : "", (size_t)local.GetLength()), c.local)
            << c.name;
    }
}

TEST(ElementMemory, EditsFailCleanlyWhenAllocationsFail)
{
    CKV_ScopedCountingMgr mem;
    // Makes no claims about the results, since any step may find its allocation refused; the
    // caller checks that nothing stays allocated.
    auto exercise = [] {
        TreePtr root = Parse("<r a=\"1\" b=\"2\"><c/>t</r>");
        if (!root)
            return;
        root->SetAttrValue("a", CKV_WideStringC(L"x"));
        root->SetAttrValue("z", CKV_WideStringC(L"y"));
        root->SetTag("p:n");
        // The result of Create goes in unchecked, so adding and inserting must cope with a null
        // child too.
        root->AddChildElement(CXML_Element::Create("d", nullptr));
        root->AddChildContent(CKV_WideStringC(L"more"));
        root->InsertChildElement(9, CXML_Element::Create("e", nullptr));
        TreePtr clone(root->Clone(nullptr));
        (void)KVXML_TreeText(clone.get());
    };
    mem.sys().ResetCounters();
    // The first run has no failures and only counts the attempts. It must already leave nothing
    // behind, or every count in the loop would be off; hence the assertion that ends the test.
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

namespace {

// An allocator of its own over a counting table, beside the (counting) default manager.
class CountingAllocator
{
public:
    // The manager is created from the table of m_Sys, so m_Sys has to be declared, and thereby
    // built, before m_pMgr. The manager's own storage is excluded from the count, which lets the
    // tests expect exactly zero while this object is still alive.
    CountingAllocator() : m_pMgr(KVMEM_CreateKelvraMgr(m_Sys.Table())) { m_Sys.Exclude(m_pMgr); }
    ~CountingAllocator() { KVMEM_DestroyKelvraMgr(m_pMgr); }
    // The pointer leads into the manager, so it is good only as long as this object exists.
    IKV_Allocator* Allocator() { return &m_pMgr->m_DefAllocator.table; }
    CKV_CountingSysMgr& sys() { return m_Sys; }

private:
    CKV_CountingSysMgr m_Sys;
    _KVMEM_KelvraMgr* m_pMgr;
};

enum class TreeSource
{
    DefaultManager,
    CountingAllocator,
    GrowOnlyPool,
};

// A parsed tree with every kind of piece: packed names and attributes, inline text, and
// (after the edits) attributes, names, text and child elements of their own.
CXML_Element* ParseAndEdit(IKV_Allocator* pAllocator)
{
    const std::string doc = "<p:r a=\"1\" b=\"22\"><c x=\"333\">text</c>tail<d/></p:r>";
    CXML_Element* root = CXML_Element::Parse(doc.data(), doc.size(), false, nullptr, pAllocator);
    if (!root)
        return nullptr;
    root->SetAttrValue("e", CKV_WideStringC(L"55555"));
    // The name of c was packed by the parser. Renaming gives it one of its own, so the tree then
    // mixes both kinds of storage.
    root->GetElement(0)->SetTag("renamed");
    root->GetElement(0)->AddChildContent(CKV_WideStringC(L"more"));
    // Made with the tree's own allocator, so the child's block and its name are counted in the
    // same place as the rest of the tree.
    root->AddChildElement(CXML_Element::Create("added", pAllocator));
    return root;
}

} // namespace

// delete of any tree, and Destroy alike, frees every piece through the allocator it came
// from, and only there.
TEST(ElementDelete, EveryPieceGoesBackToItsOwnAllocator)
{
    const struct
    {
        const char* name;
        TreeSource source;
        bool viaDestroy;
    } cases[] = {
        {"default manager, delete", TreeSource::DefaultManager, false},
        {"default manager, Destroy", TreeSource::DefaultManager, true},
        {"counting allocator, delete", TreeSource::CountingAllocator, false},
        {"counting allocator, Destroy", TreeSource::CountingAllocator, true},
        {"grow-only pool, delete", TreeSource::GrowOnlyPool, false},
        {"grow-only pool, Destroy", TreeSource::GrowOnlyPool, true},
    };
    for (const auto& c : cases) {
        CKV_ScopedCountingMgr mem;
        CountingAllocator counting;
        {
            // Inside the inner block, so that its trunks are given back before the final count of
            // the default manager. It is made for every row, though just two rows use it.
            CKV_GrowOnlyPool pool(4096);
            IKV_Allocator* pAllocator = c.source == TreeSource::CountingAllocator ? counting.Allocator()
                                        : c.source == TreeSource::GrowOnlyPool    ? &pool
                                                                                  : nullptr;
            CXML_Element* root = ParseAndEdit(pAllocator);
            ASSERT_NE(root, nullptr) << c.name;
            // A pool cannot grow a list in place, so there only the new name takes.
            const char* expected = c.source == TreeSource::GrowOnlyPool
                                       ? "p:r[a=\"1\" b=\"22\"]{renamed[x=\"333\"]{\"text\"} \"tail\" d}"
                                       : "p:r[a=\"1\" b=\"22\" e=\"55555\"]{renamed[x=\"333\"]{\"text\" "
                                         "\"more\"} \"tail\" d added}";
            EXPECT_EQ(KVXML_TreeText(root), expected) << c.name;
            // For a pool, what is live now is its trunks, and deleting the tree must not change
            // that. For the other sources the target is zero, which for the counting allocator
            // also shows that the tree left nothing in the default manager.
            int64_t poolTrunks = c.source == TreeSource::GrowOnlyPool ? mem.sys().LiveBlocks() : 0;
            if (c.source == TreeSource::CountingAllocator) {
                // Shows that the tree really took its storage from here; otherwise the zero
                // expected after the delete would prove nothing.
                EXPECT_GT(counting.sys().LiveBlocks(), 0) << c.name;
            }
            if (c.viaDestroy)
                CXML_Element::Destroy(root);
            else
                delete root;
            // The pool frees nothing block by block; its trunks stay until it goes.
            EXPECT_EQ(mem.sys().LiveBlocks(), poolTrunks) << c.name;
            EXPECT_EQ(counting.sys().LiveBlocks(), 0) << c.name;
        }
        EXPECT_EQ(mem.sys().LiveBlocks(), 0) << c.name;
        EXPECT_EQ(mem.sys().ForeignFrees(), 0) << c.name;
        EXPECT_EQ(counting.sys().ForeignFrees(), 0) << c.name;
    }
}

// An element made with plain new keeps its own block in the default manager while its
// pieces come from the allocator it was given; delete sorts them apart.
TEST(ElementDelete, PlainNewWithAnAllocator)
{
    CKV_ScopedCountingMgr mem;
    CountingAllocator counting;
    CXML_Element* root = new CXML_Element("p:r", counting.Allocator());
    ASSERT_NE(root, nullptr);
    root->SetAttrValue("a", CKV_WideStringC(L"1"));
    root->AddChildContent(CKV_WideStringC(L"text"));
    // Create places the child's own block in the given allocator, unlike the plain new above. So
    // the default manager still holds one block, the root, although the tree has two elements.
    root->AddChildElement(CXML_Element::Create("c", counting.Allocator()));
    EXPECT_EQ(KVXML_TreeText(root), "p:r[a=\"1\"]{\"text\" c}");
    EXPECT_EQ(mem.sys().LiveBlocks(), 1) << "the element's own block";
    delete root;
    EXPECT_EQ(mem.sys().LiveBlocks(), 0);
    EXPECT_EQ(counting.sys().LiveBlocks(), 0);
    EXPECT_EQ(mem.sys().ForeignFrees(), 0);
    EXPECT_EQ(counting.sys().ForeignFrees(), 0);
}
