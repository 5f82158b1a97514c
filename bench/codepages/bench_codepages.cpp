// Decode and encode throughput of the code-page tables against glibc iconv on the same text, in
// one run, for 1252, 932, 936 and 949: varied text (characters drawn at random across all that
// the code page maps) and, as a second row, a paragraph of Western, Japanese, Chinese or Korean
// repeated. Rounds are interleaved (ours and iconv's alternate, their order flipping each round)
// and each figure is the median of the rounds. No speed goal: the updater converts no code page.
// Also reports the tables' size in the binary.
// Usage: bench_codepages [rounds (default 7)] [text size in KiB (default 1024)]
#include "kv_codepage.h"
#include "kv_codepage_tables.h"

#include <iconv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.h"

namespace {

// Measures two independent converters on identical input and prints a Markdown table of their
// speeds. Each sample becomes two cases, one random text and one repeated paragraph, and each case
// holds its text both as wide characters and as code-page bytes, so either direction can be timed
// from ready input. main first times the one-time table setup, then builds the texts, has iconv
// confirm them in both directions, and only then runs the timed rounds. The two cases of a sample
// share one pair of iconv descriptors, so they must stay next to each other in the list until the
// descriptors are closed.
struct Sample
{
    // Selects our converter and also seeds the random text, so each code page gets its own text
    // and the same one in each run.
    KV_DWORD cp;
    const char* iconvName;
    const char* what;
    // Has to encode completely in cp: a single character that does not makes main stop with an
    // error before anything is timed.
    const wchar_t* paragraph;
};

// main keeps pointers to these entries in its cases, which is sound because the array lives for
// the whole program.
const Sample kSamples[] = {
    {
        1252,
        "CP1252",
        "Western",
        L"The caf\u00e9 on the Stra\u00dfe served cr\u00e8me br\u00fbl\u00e9e for 4,50 \u20ac \u2013 "
        L"\u201cna\u00efve\u201d "
        L"pricing, said the ma\u00eetre d\u2019h\u00f4tel. \u00a1Qu\u00e9 bien! Se\u00f1or M\u00fcller "
        L"ordered "
        L"sm\u00f6rg\u00e5sbord and a pi\u00f1a colada\u2026 The r\u00e9sum\u00e9 was 12 pages long.\n",
    },
    {
        932,
        "CP932",
        "Japanese",
        L"\u65e5\u672c\u8a9e\u306e\u6587\u7ae0\u3092\u5909\u63db\u3057\u307e\u3059\u3002\u3053\u308c\u306f"
        L"\u30c6\u30b9\u30c8\u3067\u3059\u3001\u30ab\u30bf\u30ab\u30ca\u3082\u6f22\u5b57\u3082\u3072\u3089"
        L"\u304c\u306a\u3082\u542b\u307f\u307e\u3059\u3002\u6771\u4eac\u90fd\u306e\u5929\u6c17\u306f\u6674"
        L"\u308c\u3001\u6c17\u6e29\u306f\uff12\uff15\u5ea6\u3067\u3057\u305f\u3002 Version 3.1 \uff08\u65b0"
        L"\u7248\uff09\n",
    },
    {
        936,
        "CP936",
        "Chinese",
        L"\u8fd9\u662f\u4e00\u6bb5\u7528\u4e8e\u6d4b\u8bd5\u7684\u4e2d\u6587\u6587\u672c\uff0c\u5305\u542b"
        L"\u5e38\u7528\u6c49\u5b57\u548c\u6807\u70b9\u7b26\u53f7\u3002\u4eca\u5929\u5317\u4eac\u7684\u5929"
        L"\u6c14\u5f88\u597d\uff0c\u6e29\u5ea6\u662f\u4e8c\u5341\u4e94\u5ea6\u3002\u8f6f\u4ef6\u66f4\u65b0"
        L"\u5df2\u7ecf\u4e0b\u8f7d\u5b8c\u6210\uff0c\u8bf7\u91cd\u65b0\u542f\u52a8\u7a0b\u5e8f\u3002 2026\n",
    },
    {
        949,
        "CP949",
        "Korean",
        L"\uc774\uac83\uc740 \ud55c\uad6d\uc5b4 \ubb38\uc7a5\uc744 \ubcc0\ud658\ud558\ub294 \uc2dc\ud5d8"
        L"\uc785\ub2c8\ub2e4. \uc624\ub298 \uc11c\uc6b8\uc758 \ub0a0\uc528\ub294 \ub9d1\uace0 \uae30\uc628"
        L"\uc740 25\ub3c4\uc785\ub2c8\ub2e4. \uc18c\ud504\ud2b8\uc6e8\uc5b4 \uc5c5\ub370\uc774\ud2b8\uac00 "
        L"\uc644\ub8cc\ub418\uc5c8\uc2b5\ub2c8\ub2e4. \u6f22\u5b57\ub3c4 \uc788\uc2b5\ub2c8\ub2e4.\n",
    },
};

using Clock = std::chrono::steady_clock;

// Seconds elapsed from the given moment until now. The steady clock does not jump when the system
// time is adjusted, so a difference cannot come out negative.
double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// One text in two forms that must stay in step: wide is the input for encoding and the expected
// result of decoding, bytes the reverse. Append extends both or neither.
struct Texts
{
    std::wstring wide;
    std::string bytes;
};

// Appends the characters in the code page to the texts; false when they do not encode.
bool Append(const Sample& s, const std::wstring& p, Texts& t)
{
    // Both values go in and come back changed: count enters as the characters offered and is then
    // checked as the characters consumed, bytes enters as the room and returns as the length
    // written. Four bytes a character is ample, since these code pages need at most two; a piece
    // of 4096 characters gets 16384.
    KV_INT32 count = KV_INT32(p.size()), bytes = 4 * count;
    std::string out(size_t(bytes), '\0');
    if (KV_EncodeString(s.cp, p.data(), &count, &out[0], &bytes, true) != 1 || count != KV_INT32(p.size()))
        return false;
    // Reached only after the whole piece has encoded, so a failure leaves both forms as they were.
    t.wide += p;
    t.bytes.append(out.data(), size_t(bytes));
    return true;
}

// The paragraph repeated to about `size` bytes in the code page.
bool MakeParagraphText(const Sample& s, size_t size, Texts& t)
{
    // The size is tested before each append, so the text ends on a whole paragraph and passes the
    // target by less than one paragraph.
    while (t.bytes.size() < size)
        if (!Append(s, s.paragraph, t))
            return false;
    return true;
}

// Converts one complete buffer and returns the bytes written, or size_t(-1) when iconv meets input
// it cannot convert or runs out of room. Sizes are in bytes on both sides, also for wide text, so
// callers multiply by sizeof(wchar_t).
size_t IconvRun(iconv_t cd, const char* in, size_t inSize, char* out, size_t outSize)
{
    // With null buffers iconv only returns to its initial state. The descriptors are reused for
    // thousands of calls, and a failed or unfinished one must not influence the next.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // iconv takes a non-const pointer because it advances it; the input bytes themselves are not
    // written.
    char* pin = const_cast<char*>(in);
    char* pout = out;
    size_t inLeft = inSize, outLeft = outSize;
    if (iconv(cd, &pin, &inLeft, &pout, &outLeft) == size_t(-1))
        return size_t(-1);
    // iconv counts the remaining room down: with 8 bytes of room and 6 left, 2 were written.
    return outSize - outLeft;
}

// Every character from U+0020 that the code page maps both ways, with iconv giving the same
// bytes: what a text in that code page may hold.
std::vector<wchar_t> MappedChars(KV_DWORD cp, iconv_t fromWide)
{
    std::vector<wchar_t> chars;
    // Relies on wchar_t being wider than 16 bits, as it is on Linux; in a 16-bit type c would wrap
    // to 0 after 0xFFFF and the loop would not end.
    for (wchar_t c = 0x20; c <= 0xFFFF; c++) {
        // Leaves out DEL, a control character like those below 0x20, and the surrogates, which are
        // not characters on their own.
        if (c == 0x7F || (c >= 0xD800 && c <= 0xDFFF))
            continue;
        char ours[8], theirs[8];
        KV_INT32 count = 1, bytes = sizeof(ours);
        if (KV_EncodeString(cp, &c, &count, ours, &bytes, true) != 1 || count != 1 || bytes == 0)
            continue;
        // Decoding back drops characters that encode to a mere substitute: if a character is
        // written as the byte of a similar letter, that letter comes back and differs from c.
        wchar_t back = 0;
        KV_INT32 in = bytes, out = 1;
        if (KV_DecodeString(cp, ours, &in, &back, &out, true) != 1 || out != 1 || back != c)
            continue;
        size_t n = IconvRun(fromWide, reinterpret_cast<const char*>(&c), sizeof(c), theirs, sizeof(theirs));
        // A failed IconvRun gives size_t(-1), which cannot equal the small positive length in
        // bytes, so memcmp never sees it as a size.
        if (n == size_t(bytes) && memcmp(ours, theirs, n) == 0)
            chars.push_back(c);
    }
    return chars;
}

// Characters drawn uniformly from all the code page maps (a fixed seed), to about `size` bytes:
// no branch of either converter is favoured, as none is in real text of many sources.
bool MakeVariedText(const Sample& s, iconv_t fromWide, size_t size, Texts& t)
{
    const std::vector<wchar_t> chars = MappedChars(s.cp, fromWide);
    // Must come before the distribution is built: with no characters, chars.size() - 1 would wrap
    // to the largest size_t and the picks would index far outside the vector.
    if (chars.empty())
        return false;
    std::mt19937 rng(s.cp);
    std::uniform_int_distribution<size_t> pick(0, chars.size() - 1);
    while (t.bytes.size() < size) {
        // Encoding in pieces of 4096 characters keeps the scratch buffers in Append small. In code
        // page 1252, with one byte a character, 1 MiB takes exactly 256 pieces; with two-byte
        // characters the text can pass the target by less than one piece.
        std::wstring piece(4096, L' ');
        for (wchar_t& c : piece)
            c = chars[pick(rng)];
        if (!Append(s, piece, t))
            return false;
    }
    return true;
}

// One row of the result table. It owns its texts but merely borrows the sample and the iconv
// descriptors, which its neighbour from the same sample uses too.
struct Case
{
    const Sample* sample;
    const char* text;
    Texts texts;
    iconv_t toWide, fromWide;
    size_t characters; // distinct characters the text is drawn from (0: a paragraph)
};

// Seconds taken by each conversion of one case, one entry per round. The list of these runs
// parallel to the list of cases and shares its index.
struct Measure
{
    std::vector<double> oursDecode, iconvDecode, oursEncode, iconvEncode;
};

} // namespace

int main(int argc, char** argv)
{
    // Fewer than five rounds are raised to five, so an argument of 3, or one that is not a number,
    // gives 5.
    const int rounds = argc > 1 ? std::max(5, atoi(argv[1])) : 7;
    const size_t size = (argc > 2 ? size_t(std::max(1, atoi(argv[2]))) : 1024) * 1024;

    size_t tableBytes = sizeof(g_KVCodePageMgr) + sizeof(g_KVCPHashTable);
#define KV_ADD_SIZE(object) tableBytes += sizeof(object);
    // Expands KV_ADD_SIZE once for each object the list names, so the total follows the list.
    // sizeof counts the object itself and not what a pointer in it refers to.
    KV_CODEPAGE_TABLE_OBJECTS(KV_ADD_SIZE)
#undef KV_ADD_SIZE
    printf(
        "Tables of all fourteen code pages (and the charset-name table): %zu bytes = %.1f KiB (goal <= 768 "
        "KiB)\n\n",
        tableBytes, tableBytes / 1024.0);

    // The first conversion through a code page expands its direct lookup tables once.
    for (const Sample& s : kSamples) {
        // This loop has to stay ahead of any other conversion through these code pages.
        // MappedChars below converts too, and would otherwise do the expansion first and leave
        // nothing to measure here.
        Clock::time_point t0 = Clock::now();
        wchar_t ch = L'a';
        char bytes[4];
        KV_INT32 count = 1, written = 4, in = 2, out = 4;
        wchar_t chars[4];
        KV_EncodeString(s.cp, &ch, &count, bytes, &written, false);
        KV_DecodeString(s.cp, "ab", &in, chars, &out, false);
        printf("First conversion through %u (builds its direct tables): %.2f ms\n", unsigned(s.cp),
               Seconds(t0) * 1000);
    }
    printf("\n");

    std::vector<Case> cases;
    for (const Sample& sample : kSamples) {
        // iconv_open takes the target encoding first and the source second.
        iconv_t toWide = iconv_open("WCHAR_T", sample.iconvName),
                fromWide = iconv_open(sample.iconvName, "WCHAR_T");
        if (toWide == iconv_t(-1) || fromWide == iconv_t(-1)) {
            fprintf(stderr, "iconv has no %s\n", sample.iconvName);
            return 1;
        }
        // The character set is computed here just for its size, which becomes the row's label;
        // MakeVariedText computes it again for itself. Neither is inside a timed section.
        Case varied{&sample, "varied", {}, toWide, fromWide, MappedChars(sample.cp, fromWide).size()};
        Case paragraph{&sample, sample.what, {}, toWide, fromWide, 0};
        if (!MakeVariedText(sample, fromWide, size, varied.texts) ||
            !MakeParagraphText(sample, size, paragraph.texts)) {
            fprintf(stderr, "%s: the sample text does not encode\n", sample.iconvName);
            return 1;
        }
        // Moving avoids copying the large texts. The order matters: varied goes to the even index
        // and the paragraph to the odd one, and the closing loop at the end depends on it.
        cases.push_back(std::move(varied));
        cases.push_back(std::move(paragraph));
    }
    const size_t n = cases.size();
    for (const Case& c : cases) {
        // Both sides must produce the same text, or the comparison means nothing.
        const Texts& t = c.texts;
        // Both buffers have exactly the expected size, so a longer result fails in iconv for lack
        // of room and a shorter one shows up in the returned count.
        std::vector<wchar_t> wide(t.wide.size());
        std::string bytes(t.bytes.size(), '\0');
        size_t w = IconvRun(c.toWide, t.bytes.data(), t.bytes.size(), reinterpret_cast<char*>(wide.data()),
                            wide.size() * sizeof(wchar_t));
        size_t b = IconvRun(c.fromWide, reinterpret_cast<const char*>(t.wide.data()),
                            t.wide.size() * sizeof(wchar_t), &bytes[0], bytes.size());
        if (w != t.wide.size() * sizeof(wchar_t) || std::wstring(wide.data(), wide.size()) != t.wide ||
            b != t.bytes.size() || bytes != t.bytes) {
            fprintf(stderr, "%s (%s): iconv and the tables disagree on the text\n", c.sample->iconvName,
                    c.text);
            return 1;
        }
    }

    std::vector<Measure> m(n);
    std::vector<wchar_t> wideOut(size + 16);
    std::string byteOut(2 * size + 16, '\0');
    for (int r = 0; r < rounds; r++) {
        for (size_t i = 0; i < n; i++) {
            const Texts& t = cases[i].texts;
            const KV_DWORD cp = cases[i].sample->cp;
            const iconv_t toWide = cases[i].toWide, fromWide = cases[i].fromWide;
            // Each of the four closures reads the clock inside itself, directly around the
            // conversion. The in and out counts are set up afresh in each of ours, because the
            // converter changes them.
            auto oursDecode = [&] {
                Clock::time_point t0 = Clock::now();
                KV_INT32 in = KV_INT32(t.bytes.size()), out = KV_INT32(wideOut.size());
                KV_DecodeString(cp, t.bytes.data(), &in, wideOut.data(), &out, false);
                m[i].oursDecode.push_back(Seconds(t0));
            };
            auto iconvDecode = [&] {
                Clock::time_point t0 = Clock::now();
                IconvRun(toWide, t.bytes.data(), t.bytes.size(), reinterpret_cast<char*>(wideOut.data()),
                         wideOut.size() * sizeof(wchar_t));
                m[i].iconvDecode.push_back(Seconds(t0));
            };
            auto oursEncode = [&] {
                Clock::time_point t0 = Clock::now();
                KV_INT32 in = KV_INT32(t.wide.size()), out = KV_INT32(byteOut.size());
                KV_EncodeString(cp, t.wide.data(), &in, &byteOut[0], &out, false);
                m[i].oursEncode.push_back(Seconds(t0));
            };
            auto iconvEncode = [&] {
                Clock::time_point t0 = Clock::now();
                IconvRun(fromWide, reinterpret_cast<const char*>(t.wide.data()),
                         t.wide.size() * sizeof(wchar_t), &byteOut[0], byteOut.size());
                m[i].iconvEncode.push_back(Seconds(t0));
            };
            // Decode and encode stay in this order, but within each pair the side that runs first
            // changes every round, so neither always inherits the caches the other has warmed.
            if (r % 2 == 0) {
                oursDecode(), iconvDecode(), oursEncode(), iconvEncode();
            } else {
                iconvDecode(), oursDecode(), iconvEncode(), oursEncode();
            }
        }
    }

    printf("Medians of %d interleaved rounds, MB/s of code-page bytes (%.1f MiB of text each):\n\n", rounds,
           size / 1048576.0);
    printf("| Text | Code page | Decode: ours | iconv | ratio | Encode: ours | iconv | ratio |\n");
    printf("|---|---|---|---|---|---|---|---|\n");
    for (size_t i = 0; i < n; i++) {
        const Case& c = cases[i];
        // Encoding is also rated by its code-page bytes rather than by its wide input, so both
        // directions use the same unit. A text of 1048576 bytes is 1.048576 MB, and converting it
        // in 1 ms gives 1049 MB/s.
        const double mb = c.texts.bytes.size() / 1e6;
        const double od = mb / Median(m[i].oursDecode), id = mb / Median(m[i].iconvDecode);
        const double oe = mb / Median(m[i].oursEncode), ie = mb / Median(m[i].iconvEncode);
        std::string text = c.characters ? "varied (" + std::to_string(c.characters) + " characters)"
                                        : std::string(c.text) + " paragraph repeated";
        // Ratios divide our speed by iconv's, so a value above 1 means ours is faster: 900 against
        // 600 MB/s prints 1.50x.
        printf("| %s | %u | %.0f | %.0f | %.2fx | %.0f | %.0f | %.2fx |\n", text.c_str(),
               unsigned(c.sample->cp), od, id, od / id, oe, ie, oe / ie);
    }
    // Steps by two because each neighbouring pair of cases shares its descriptors; visiting every
    // case would close each of them twice.
    for (size_t i = 0; i < n; i += 2) {
        iconv_close(cases[i].toWide);
        iconv_close(cases[i].fromWide);
    }
    return 0;
}
