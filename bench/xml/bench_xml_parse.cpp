// Parse throughput (median of runs), time to free the result, and peak heap of our parser,
// pugixml (plain, and with every name, value and text converted to wide strings) and
// libxml2's tree parser (xmlReadMemory), on the same generated documents.
//
//   bench_xml_parse [runs=7] [megabytes=30] [parser name to run alone]
#include "kv_xml_parser.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <vector>

// Heap accounting for the peak: every malloc-family call of the process passes here.
extern "C" {
// glibc's own entry points. The replacements below must call these, since calling malloc from
// within malloc would recurse forever.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {
// Off except during the parse in PeakBytes, so building the documents and the timed runs leave the
// totals alone. The counters are plain variables without locking.
bool g_counting = false;
long long g_current = 0, g_peak = 0;

// Counts what the allocator really set aside, which can exceed the request. The size is read from
// the block itself, so a block must be counted off before it is freed.
inline void Count(void* p, long long sign)
{
    if (!g_counting || !p)
        return;
    g_current += sign * (long long)malloc_usable_size(p);
    if (g_current > g_peak)
        g_peak = g_current;
}
} // namespace

extern "C" {
void* malloc(size_t n)
{
    void* p = __libc_malloc(n);
    Count(p, 1);
    return p;
}
void* calloc(size_t a, size_t b)
{
    void* p = __libc_calloc(a, b);
    Count(p, 1);
    return p;
}
void* realloc(void* old, size_t n)
{
    // Taken off before the call, because the old block may be gone afterwards. A block that moves
    // is thus counted once, not as old and new together.
    Count(old, -1);
    void* p = __libc_realloc(old, n);
    Count(p ? p : old, 1);
    return p;
}
void free(void* p)
{
    Count(p, -1);
    __libc_free(p);
}
void* memalign(size_t a, size_t n)
{
    void* p = __libc_memalign(a, n);
    Count(p, 1);
    return p;
}
void* aligned_alloc(size_t a, size_t n)
{
    // Goes through the memalign above, which does the counting; counting here as well would double
    // it.
    return memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n)
{
    void* p = memalign(a, n);
    if (!p)
        return 12;
    *out = p;
    return 0;
}
}

namespace {

std::string SmallElements(size_t target)
{
    // Mixes characters of one, two and three UTF-8 bytes. The euro sign and 42 are separate
    // literals because a hex escape would otherwise swallow the digits after it.
    static const char* words[] = {"alpha",
                                  "beta",
                                  "gamma",
                                  "delta",
                                  "caf\xC3\xA9",
                                  "\xE2\x82\xAC"
                                  "42",
                                  "na\xC3\xAFve",
                                  "\xE6\x97\xA5\xE6\x9C\xAC"};
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<catalog version=\"2\">\n";
    doc.reserve(target + 256);
    unsigned n = 0;
    // Words repeat every 8 items and kinds every 17: item 18 gets gamma and k1. The document
    // passes the target by less than one item, which the reserve above allows for.
    while (doc.size() < target) {
        const char* w = words[n % 8];
        doc += "  <item id=\"";
        doc += std::to_string(n);
        doc += "\" name=\"";
        doc += w;
        doc += " &amp; co\" kind=\"k";
        doc += std::to_string(n % 17);
        doc += "\"><v>";
        doc += w;
        doc += " &lt;";
        doc += std::to_string(n);
        doc += "&gt;</v><flag/></item>\n";
        n++;
    }
    doc += "</catalog>\n";
    return doc;
}

// Few elements with at least 64 KiB of text each, the opposite of SmallElements. The repeated
// sentence holds an entity and multi-byte characters, so the text can't be passed over as plain
// ASCII.
std::string LongTexts(size_t target)
{
    std::string para;
    while (para.size() < 64 * 1024)
        para += "Lorem ipsum dolor sit amet, consectetur adipiscing elit; caf\xC3\xA9 \xE2\x82\xAC &amp; "
                "more text. ";
    std::string doc = "<doc>\n";
    doc.reserve(target + para.size() + 64);
    unsigned n = 0;
    while (doc.size() < target) {
        doc += "<p n=\"" + std::to_string(n++) + "\">";
        doc += para;
        doc += "</p>\n";
    }
    doc += "</doc>\n";
    return doc;
}

// Every parse adds to this, so its result counts as used and the work can't be optimized away.
// main also turns it into the exit code.
size_t g_sink = 0;

// Each parser keeps its result alive until Release, so that parsing and freeing are timed
// apart and the peak counts the whole tree.
struct Ours
{
    CXML_Element* root = nullptr;
    void Parse(const std::string& doc)
    {
        // A failed parse leaves root null, which adds nothing to the sink and is harmless to
        // delete in Release.
        root = CXML_Element::Parse(doc.data(), doc.size(), false, nullptr);
        g_sink += root ? root->CountChildren() : 0;
    }
    void Release()
    {
        delete root;
        root = nullptr;
    }
};

struct OursPool
{
    CKV_GrowOnlyPool* pool = nullptr;
    void Parse(const std::string& doc)
    {
        // Created inside Parse, so setting up the pool is part of the parse time and its memory
        // part of the peak.
        pool = new CKV_GrowOnlyPool(8 << 20);
        CXML_Element* root = CXML_Element::Parse(doc.data(), doc.size(), false, nullptr, pool);
        g_sink += root ? root->CountChildren() : 0;
    }
    // The pool goes at once; nothing is freed block by block.
    void Release()
    {
        delete pool;
        pool = nullptr;
    }
};

struct Pugi
{
    pugi::xml_document* d = nullptr;
    void Parse(const std::string& doc)
    {
        d = new pugi::xml_document;
        // load_buffer leaves the caller's text alone and parses a copy of its own, so that copy is
        // part of the time and the peak.
        d->load_buffer(doc.data(), doc.size());
        g_sink += d->first_child() ? 1 : 0;
    }
    void Release()
    {
        delete d;
        d = nullptr;
    }
};

// Walks siblings in a loop and children by recursion, so the stack grows with nesting depth, not
// with the number of elements. Node types other than elements and plain text are passed over.
void Widen(pugi::xml_node node, std::vector<std::wstring>& out)
{
    for (pugi::xml_node n = node; n; n = n.next_sibling()) {
        if (n.type() == pugi::node_element) {
            out.push_back(pugi::as_wide(n.name()));
            for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
                out.push_back(pugi::as_wide(a.name()));
                out.push_back(pugi::as_wide(a.value()));
            }
            Widen(n.first_child(), out);
        } else if (n.type() == pugi::node_pcdata) {
            out.push_back(pugi::as_wide(n.value()));
        }
    }
}

struct PugiWide
{
    pugi::xml_document* d = nullptr;
    std::vector<std::wstring>* wide = nullptr;
    void Parse(const std::string& doc)
    {
        d = new pugi::xml_document;
        d->load_buffer(doc.data(), doc.size());
        wide = new std::vector<std::wstring>;
        // The conversion runs within Parse, so it counts as parse time, and the peak covers the
        // narrow tree and the wide strings together.
        Widen(d->first_child(), *wide);
        g_sink += wide->size();
    }
    void Release()
    {
        delete wide;
        delete d;
        wide = nullptr;
        d = nullptr;
    }
};

struct Libxml2
{
    xmlDocPtr d = nullptr;
    void Parse(const std::string& doc)
    {
        // XML_PARSE_HUGE lifts libxml2's built-in limits on text size and depth; XML_PARSE_NONET
        // forbids network access. The length parameter is an int, hence the cast.
        d = xmlReadMemory(doc.data(), (int)doc.size(), "bench.xml", nullptr,
                          XML_PARSE_NONET | XML_PARSE_HUGE);
        g_sink += d ? 1 : 0;
    }
    void Release()
    {
        xmlFreeDoc(d);
        d = nullptr;
    }
};

struct Timing
{
    double parse;
    double release;
};

// Builds a fresh P for each run, so no tree is carried over. The steady clock isn't moved by
// changes to the system time.
template <typename P> Timing TimeOnce(const std::string& doc)
{
    P p;
    auto t0 = std::chrono::steady_clock::now();
    p.Parse(doc);
    auto t1 = std::chrono::steady_clock::now();
    p.Release();
    auto t2 = std::chrono::steady_clock::now();
    return {std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count()};
}

// A parse of its own, apart from the timed ones, because asking for each block's size costs time.
// Counting stops before Release, as the peak is reached by then.
template <typename P> long long PeakBytes(const std::string& doc)
{
    P p;
    g_peak = g_current = 0;
    g_counting = true;
    p.Parse(doc);
    g_counting = false;
    long long peak = g_peak;
    p.Release();
    return peak;
}

// Plain function pointers to the template instances let one loop run types that share no base
// class.
struct Parser
{
    const char* name;
    Timing (*time)(const std::string&);
    long long (*peak)(const std::string&);
};

const Parser kParsers[] = {
    {"kvcrt", TimeOnce<Ours>, PeakBytes<Ours>},
    {"kvcrt+pool", TimeOnce<OursPool>, PeakBytes<OursPool>},
    {"pugixml", TimeOnce<Pugi>, PeakBytes<Pugi>},
    {"pugixml+as_wide", TimeOnce<PugiWide>, PeakBytes<PugiWide>},
    {"libxml2", TimeOnce<Libxml2>, PeakBytes<Libxml2>},
};

// Needs at least one value; RunDocument skips parsers without any. An even count takes the upper
// of the middle two: 4, 1, 3, 2 gives 3.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

const char* g_only = nullptr;

void RunDocument(const char* title, const std::string& doc, int runs)
{
    double mb = doc.size() / 1e6;
    printf("\n%s: %.1f MB, median of %d runs\n", title, mb, runs);
    printf("  %-18s %10s %12s %10s %12s\n", "parser", "parse MB/s", "kvcrt/this", "free ms", "peak MiB");
    const size_t n = KV_COUNTOF(kParsers);
    std::vector<double> parse[n], release[n];
    for (size_t k = 0; k < n; k++)
        kParsers[k].time(doc); // warm-up
    // Round-robin, so that load from elsewhere on the machine falls on every parser alike.
    for (int i = 0; i < runs; i++) {
        for (size_t k = 0; k < n; k++) {
            if (g_only && strcmp(g_only, kParsers[k].name) != 0)
                continue;
            Timing t = kParsers[k].time(doc);
            parse[k].push_back(t.parse);
            release[k].push_back(t.release);
        }
    }
    double ours = 0;
    for (size_t k = 0; k < n; k++) {
        if (parse[k].empty())
            continue;
        double s = Median(parse[k]);
        // The first parser with results becomes the reference, which is why kvcrt leads the table.
        // Times are divided, so 0.2 s against kvcrt's 0.1 s prints 2.00: kvcrt is twice as fast.
        // With a single parser chosen, the column shows 1.00.
        if (ours == 0)
            ours = s;
        long long peak = kParsers[k].peak(doc);
        printf("  %-18s %10.1f %12.2f %10.1f %12.1f\n", kParsers[k].name, mb / s, s / ours,
               Median(release[k]) * 1000, peak / 1048576.0);
    }
}

} // namespace

int main(int argc, char** argv)
{
    int runs = argc > 1 ? atoi(argv[1]) : 7;
    size_t megabytes = argc > 2 ? (size_t)atoi(argv[2]) : 30;
    // At least five runs, whatever was asked for, so that one outlier can't decide the median.
    runs = std::max(runs, 5);
    g_only = argc > 3 ? argv[3] : nullptr;
    // Sets up libxml2's global state ahead of time, so that its first parse isn't charged for it.
    xmlInitParser();
    RunDocument("many small elements", SmallElements(megabytes * 1000 * 1000), runs);
    RunDocument("long text runs", LongTexts(megabytes * 1000 * 1000), runs);
    xmlCleanupParser();
    return g_sink == 0;
}
