// The generated code-page tables against the converter they were generated from, over the whole
// code space: every single byte and every lead/trail pair decoded, every BMP character encoded.
// The converter's raw output is the reference dump under tools/codepages/reference/ (written by
// the generator from Python's codecs); the only exceptions allowed are the documented
// differences to the published Windows tables, stated here a second time on purpose.
#include "kv_codepage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

const KV_INT32 NONE = -1;

struct Mapping
{
    std::vector<KV_INT32> decode = std::vector<KV_INT32>(0x10000, NONE); // code -> Unicode
    std::vector<KV_INT32> encode = std::vector<KV_INT32>(0x10000, NONE); // Unicode -> code
};

std::string ReferenceDir()
{
    std::string file = __FILE__;
    return file.substr(0, file.rfind('/')) + "/../../tools/codepages/reference/";
}

// D lines give the decoding; every character decoded by exactly one code encodes to it unless an
// E line says otherwise.
bool LoadConverterOutput(KV_WORD cp, Mapping& raw)
{
    std::ifstream in(ReferenceDir() + "cp" + std::to_string(cp) + ".txt");
    if (!in)
        return false;
    std::vector<std::pair<KV_INT32, KV_INT32>> exceptions;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string kind, a, b;
        int count = 1;
        f >> kind >> a >> b;
        if (kind == "D") {
            f >> count;
            KV_INT32 code = std::stoi(a, nullptr, 16), unicode = std::stoi(b, nullptr, 16);
            for (int k = 0; k < count; k++)
                raw.decode[size_t(code + k)] = unicode + k;
        } else if (kind == "E") {
            exceptions.push_back({std::stoi(a, nullptr, 16), b == "-" ? NONE : std::stoi(b, nullptr, 16)});
        }
    }
    std::vector<int> decoders(0x10000, 0);
    for (KV_INT32 code = 0; code < 0x10000; code++) {
        KV_INT32 u = raw.decode[size_t(code)];
        if (u != NONE && ++decoders[size_t(u)] == 1)
            raw.encode[size_t(u)] = code;
    }
    for (KV_INT32 u = 0; u < 0x10000; u++)
        if (decoders[size_t(u)] > 1)
            raw.encode[size_t(u)] = NONE;
    for (const auto& e : exceptions)
        raw.encode[size_t(e.first)] = e.second;
    return true;
}

// The documented differences between the converter and the published tables.
Mapping PublishedTable(KV_WORD cp, const Mapping& raw)
{
    struct CodeRange
    {
        KV_WORD cp;
        KV_INT32 lo, hi;
    };
    // Codes the converter maps and the published tables leave undefined.
    const CodeRange undefined[] = {
        {932, 0x80, 0x80},     {932, 0xA0, 0xA0}, {932, 0xFD, 0xFF}, // U+0080, U+F8F0-U+F8F3
        {932, 0xF040, 0xF9FC},                                       // user-defined rows
        {950, 0xC6A1, 0xC8FE},                                       // user-defined, extensions
    };
    Mapping t = raw;
    for (const CodeRange& r : undefined)
        if (r.cp == cp)
            for (KV_INT32 code = r.lo; code <= r.hi; code++)
                t.decode[size_t(code)] = NONE;
    if (cp == 936) { // the euro sign, which the converter lacks
        t.decode[0x80] = 0x20AC;
        t.encode[0x20AC] = 0x80;
    }
    // Only mappings that decode back (no best fit), of codes still defined.
    for (KV_INT32 u = 0; u < 0x10000; u++) {
        KV_INT32 code = t.encode[size_t(u)];
        if (code != NONE && t.decode[size_t(code)] != u)
            t.encode[size_t(u)] = NONE;
    }
    if (cp == 932) { // characters in the NEC-selected and the IBM rows encode to the IBM row
        for (KV_INT32 code = 0xFA40; code <= 0xFC4B; code++) {
            KV_INT32 u = t.decode[size_t(code)];
            if (u != NONE && t.encode[size_t(u)] >= 0xED40 && t.encode[size_t(u)] <= 0xEEFC)
                t.encode[size_t(u)] = code;
        }
    }
    return t;
}

bool IsPublishedLeadByte(KV_WORD cp, KV_INT32 b)
{
    if (cp == 932)
        return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
    if (cp == 936 || cp == 949 || cp == 950)
        return b >= 0x81 && b <= 0xFE;
    return false;
}

// KV_DecodeString of one code with the stop flag set: the character, or NONE when it stopped.
KV_INT32 DecodeOne(KV_WORD cp, KV_INT32 code, KV_INT32 len)
{
    char bytes[2] = {char(code >> 8), char(code)};
    wchar_t out[2] = {L'#', L'#'};
    KV_INT32 in = len, count = 2;
    KV_INT32 result = KV_DecodeString(cp, len == 2 ? bytes : bytes + 1, &in, out, &count, true);
    if (result == 0 && in == 0 && count == 0)
        return NONE;
    return result == 1 && in == len && count == 1 ? KV_INT32(out[0]) : -2;
}

// KV_EncodeString of one character with the stop flag set: the code, or NONE when it stopped.
KV_INT32 EncodeOne(KV_WORD cp, KV_INT32 unicode)
{
    wchar_t in[1] = {wchar_t(unicode)};
    unsigned char out[3] = {'#', '#', '#'};
    KV_INT32 count = 1, bytes = 3;
    KV_INT32 result = KV_EncodeString(cp, in, &count, reinterpret_cast<char*>(out), &bytes, true);
    if (result == 0 && count == 0 && bytes == 0)
        return NONE;
    if (result != 1 || count != 1 || out[2] != '#')
        return -2;
    return bytes == 1 ? out[0] : bytes == 2 ? (out[0] << 8) | out[1] : -2;
}

class WholeCodeSpace : public ::testing::TestWithParam<KV_WORD>
{
};

TEST_P(WholeCodeSpace, MatchesTheConverter)
{
    const KV_WORD cp = GetParam();
    Mapping raw;
    ASSERT_TRUE(LoadConverterOutput(cp, raw)) << "reference dump missing in " << ReferenceDir();
    const Mapping expected = PublishedTable(cp, raw);
    IKV_CodePage* page = IKV_CodePage::Create(cp);
    ASSERT_NE(page, nullptr);
    const KV_INT32 def = KV_INT32(page->GetDefUnicode());
    int failures = 0;
    auto check = [&](const char* what, KV_INT32 input, KV_INT32 got, KV_INT32 want) {
        if (got != want && ++failures <= 20)
            ADD_FAILURE() << what << " " << std::hex << input << ": got " << got << ", want " << want;
    };

    for (KV_INT32 lead = 0; lead < 0x100; lead++) {
        check("lead byte", lead, page->IsLeadByte(KV_BYTE(lead)), IsPublishedLeadByte(cp, lead));
        if (!IsPublishedLeadByte(cp, lead)) {
            KV_INT32 want = expected.decode[size_t(lead)];
            check("GetUnicode", lead, KV_INT32(page->GetUnicode(KV_DWORD(lead))),
                  want == NONE ? 0xFEFF : want);
            check("decode", lead, DecodeOne(cp, lead, 1), want);
            for (KV_INT32 trail = 0; lead > 0 && trail < 0x100; trail++) // no pair after a single byte
                check("pair after a single byte", lead * 256 + trail, raw.decode[size_t(lead * 256 + trail)],
                      NONE);
            continue;
        }
        check("GetUnicode of a lead byte", lead, KV_INT32(page->GetUnicode(KV_DWORD(lead))), 0xFEFF);
        for (KV_INT32 trail = 0; trail < 0x100; trail++) {
            const KV_INT32 code = lead * 256 + trail;
            const KV_INT32 want = expected.decode[size_t(code)];
            check("GetUnicode", code, KV_INT32(page->GetUnicode(KV_DWORD(code))),
                  want == NONE ? 0xFEFF : want);
            check("decode", code, DecodeOne(cp, code, 2), want);
        }
    }
    for (KV_INT32 u = 0; u < 0x10000; u++) {
        const KV_INT32 want = expected.encode[size_t(u)];
        check("encode", u, EncodeOne(cp, u), want);
        check("IsValidUnicode", u, page->IsValidUnicode(KV_DWORD(u)), want != NONE);
        if (want != NONE)
            check("GetCharcode", u, KV_INT32(page->GetCharcode(KV_DWORD(u))), want);
    }
    // The same through whole buffers (the paths for long input), unmappable input becoming the
    // default character: every single byte and every pair in one buffer, every BMP character in
    // another.
    std::string allBytes;
    std::wstring wantChars;
    for (KV_INT32 lead = 0; lead < 0x100; lead++) {
        for (KV_INT32 trail = 0; trail < (IsPublishedLeadByte(cp, lead) ? 0x100 : 1); trail++) {
            const bool pair = IsPublishedLeadByte(cp, lead);
            const KV_INT32 want = expected.decode[size_t(pair ? lead * 256 + trail : lead)];
            allBytes += char(lead);
            if (pair)
                allBytes += char(trail);
            wantChars += wchar_t(want == NONE ? def : want);
        }
    }
    std::wstring chars(allBytes.size(), L'#');
    KV_INT32 in = KV_INT32(allBytes.size()), produced = KV_INT32(chars.size());
    EXPECT_EQ(KV_DecodeString(cp, allBytes.data(), &in, &chars[0], &produced, false), 1);
    EXPECT_EQ(in, KV_INT32(allBytes.size()));
    EXPECT_TRUE(std::wstring(chars.data(), size_t(produced)) == wantChars) << "whole-buffer decode differs";

    std::wstring allChars;
    std::string wantBytes;
    for (KV_INT32 u = 0; u < 0x10000; u++) {
        const KV_INT32 want = expected.encode[size_t(u)];
        const KV_INT32 code = want == NONE ? KV_INT32(page->GetDefCharcode()) : want;
        allChars += wchar_t(u);
        if (code >= 256)
            wantBytes += char(code >> 8);
        wantBytes += char(code);
    }
    std::string bytesOut(2 * allChars.size(), '#');
    KV_INT32 count = KV_INT32(allChars.size()), written = KV_INT32(bytesOut.size());
    EXPECT_EQ(KV_EncodeString(cp, allChars.data(), &count, &bytesOut[0], &written, false), 1);
    EXPECT_EQ(count, 0x10000);
    EXPECT_TRUE(std::string(bytesOut.data(), size_t(written)) == wantBytes) << "whole-buffer encode differs";

    // With the stop flag off an unmappable character becomes the default one.
    wchar_t unmappable[1] = {wchar_t(0xD800)};
    char out[2];
    count = 1;
    KV_INT32 bytes = 2;
    EXPECT_EQ(KV_EncodeString(cp, unmappable, &count, out, &bytes, false), 1);
    EXPECT_EQ(bytes, 1);
    EXPECT_EQ(out[0], char(def));
    page->Release();
    EXPECT_EQ(failures, 0);
}

std::string Name(const ::testing::TestParamInfo<KV_WORD>& info)
{
    return "cp" + std::to_string(info.param);
}

INSTANTIATE_TEST_SUITE_P(CodePages, WholeCodeSpace,
                         ::testing::Values(874, 932, 936, 949, 950, 1250, 1251, 1252, 1253, 1254, 1255, 1256,
                                           1257, 1258),
                         Name);

} // namespace
