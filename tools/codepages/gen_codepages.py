#!/usr/bin/env python3
"""Writes the code-page tables of the base library and the reference dumps its tests read.

Output:
  kvcrt/kv_codepage_cp<N>.cpp      the tables of one code page (header, both map directions)
  kvcrt/kv_codepage_tables.h       their declarations
  kvcrt/kv_codepage_names.cpp      the charset-name table (hash -> code page)
  tools/codepages/reference/       the converter's raw output per code page and the charset names,
                                   which the tests check the tables against

The mappings come from Python's codecs; DIFFERENCES brings them to the published Windows tables.
Usage: python3 tools/codepages/gen_codepages.py [--check]
  --check  writes nothing and fails when a file differs from what would be written.
Exit status: 0 done (or, with --check, up to date), 1 out of date, 2 wrong usage.
"""
import os
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
KVCRT = os.path.join(ROOT, "kvcrt")
REFERENCE = os.path.join(ROOT, "tools", "codepages", "reference")
COMMAND = "python3 tools/codepages/gen_codepages.py"

CODECS = {874: "cp874", 932: "cp932", 936: "gbk", 949: "cp949", 950: "cp950"}
CODECS.update({cp: "cp%d" % cp for cp in range(1250, 1259)})
CODEPAGES = sorted(CODECS)

# Lead bytes of the double-byte code pages as the published tables declare them. Rows without
# any character (932's 85, 86, EB, EC, EF, F0-F9; 949's C9, FE; 950's 81-A0, FA-FE) still
# take their trail byte, so such a pair decodes to one default character.
LEAD_BYTES = {
    932: [(0x81, 0x9F), (0xE0, 0xFC)],
    936: [(0x81, 0xFE)],
    949: [(0x81, 0xFE)],
    950: [(0x81, 0xFE)],
}

# Where Python's codecs differ from the published Windows tables. This is the one list of
# differences; apply_differences() applies every entry, nothing else changes the mappings.
DIFFERENCES = [
    # Python's gbk does not decode the single byte 0x80, which code page 936 maps to the euro sign.
    ("add", 936, 0x80, 0x20AC),
    # Python's cp932 decodes the single bytes 0x80, 0xA0 and 0xFD-0xFF (to U+0080 and
    # U+F8F0-U+F8F3); the published table leaves them undefined.
    ("drop_codes", 932, [(0x80, 0x80), (0xA0, 0xA0), (0xFD, 0xFF)]),
    # Python's cp932 maps the user-defined rows F040-F9FC to the private use area; the published
    # table leaves them undefined.
    ("drop_codes", 932, [(0xF040, 0xF9FC)]),
    # Python's cp950 fills the user-defined C6A1-C8FE with extension characters (kana, Cyrillic...);
    # the published table leaves them undefined.
    ("drop_codes", 950, [(0xC6A1, 0xC8FE)]),
    # Characters that code page 932 has twice, in the NEC-selected rows ED40-EEFC and in the IBM
    # rows FA40-FC4B (U+2170 is EEEF and FA40), encode to the IBM row; Python's cp932 picks ED/EE.
    ("prefer_codes", 932, (0xED40, 0xEEFC), (0xFA40, 0xFC4B)),
    # Python's encoders also map a few characters to codes that decode to another character
    # (best fit: cp932 U+00A2 -> 8191, which is U+FFE0; cp950 U+00A5 -> A244). The tables keep
    # only mappings that decode back to the same character.
    ("round_trip_only", None),
]

DEFAULT_CHAR = 63  # "?", both the default code and the default Unicode value
NO_MAPPING = 0xFEFF
TYPE_TABLE, TYPE_RUN, TYPE_NONE, TYPE_BASE_BYTE = 1, 2, 3, 4


def is_lead(cp, byte):
    return any(lo <= byte <= hi for lo, hi in LEAD_BYTES.get(cp, []))


def try_decode(codec, data):
    try:
        return data.decode(codec)
    except UnicodeDecodeError:
        return None


def converter_maps(cp):
    """The codec's own output: code -> Unicode for every single byte and every pair after a byte
    that does not decode alone; Unicode -> code for every BMP character but the surrogates."""
    codec = CODECS[cp]
    dec = {}
    for b in range(256):
        s = try_decode(codec, bytes([b]))
        if s is not None:
            if len(s) == 1:
                dec[b] = ord(s)
            continue
        for t in range(256):
            s = try_decode(codec, bytes([b, t]))
            if s is not None and len(s) == 1:
                dec[b * 256 + t] = ord(s)
    enc = {}
    for u in range(0x10000):
        if 0xD800 <= u <= 0xDFFF:
            continue
        try:
            data = chr(u).encode(codec)
        except UnicodeEncodeError:
            continue
        if len(data) <= 2:
            enc[u] = int.from_bytes(data, "big")
    return dec, enc


def apply_differences(cp, dec, enc):
    dec, enc = dict(dec), dict(enc)
    for entry in DIFFERENCES:
        kind, page = entry[0], entry[1]
        if kind == "add" and page == cp:
            dec[entry[2]] = entry[3]
            enc[entry[3]] = entry[2]
        elif kind == "drop_codes" and page == cp:
            for lo, hi in entry[2]:
                for code in [c for c in dec if lo <= c <= hi]:
                    del dec[code]
        elif kind == "prefer_codes" and page == cp:
            (alo, ahi), (blo, bhi) = entry[2], entry[3]
            preferred = {u: c for c, u in dec.items() if blo <= c <= bhi}
            for u, c in list(enc.items()):
                if alo <= c <= ahi and u in preferred:
                    enc[u] = preferred[u]
        elif kind == "round_trip_only":
            enc = {u: c for u, c in enc.items() if dec.get(c) == u}
    assert all(dec[c] == u for u, c in enc.items())
    return dec, enc


def choose_ranges(values, header, leading_gap_free, gaps_free):
    """Splits values (a list, None = no mapping) into ranges of the four types with the fewest
    bytes: header per range plus its data. Returns [(first, last, type, data bytes)]."""
    segs = []  # (start, end exclusive, kind) with kind None (holes) or "run" (consecutive values)
    i, n = 0, len(values)
    while i < n:
        j = i + 1
        if values[i] is None:
            while j < n and values[j] is None:
                j += 1
            segs.append((i, j, None))
        else:
            while j < n and values[j] is not None and values[j] == values[j - 1] + 1:
                j += 1
            segs.append((i, j, "run"))
        i = j
    inf = float("inf")
    best = [0] + [inf] * len(segs)
    back = [None] * (len(segs) + 1)
    table_start = (inf, 0)  # min over i of best[i] - 2 * start_i, with its i
    for k, (s, e, kind) in enumerate(segs):
        cand = best[k] - 2 * s
        if cand < table_start[0]:
            table_start = (cand, k)
        options = []
        if kind is None:
            free = gaps_free or (leading_gap_free and k == 0)
            options.append((best[k] + (0 if free else header), k, None if free else TYPE_NONE))
        else:
            options.append((best[k] + header + 2, k, TYPE_RUN))
            lo, hi = inf, -inf
            for i in range(k, -1, -1):
                si, ei, ki = segs[i]
                if ki is None:
                    break
                lo, hi = min(lo, values[si], values[ei - 1]), max(hi, values[si], values[ei - 1])
                if hi - lo > 255:
                    break
                options.append((best[i] + header + 2 + (e - si), i, TYPE_BASE_BYTE))
        options.append((table_start[0] + header + 2 * e, table_start[1], TYPE_TABLE))
        best[k + 1], start, rtype = min(options, key=lambda o: o[0])
        back[k + 1] = (start, rtype)
    ranges = []
    k = len(segs)
    while k > 0:
        start, rtype = back[k]
        first, last = segs[start][0], segs[k - 1][1] - 1
        if rtype is not None:
            ranges.append((first, last, rtype, range_data(values[first : last + 1], rtype)))
        k = start
    ranges.reverse()
    return ranges


def range_data(vals, rtype):
    if rtype == TYPE_NONE:
        return b""
    if rtype == TYPE_RUN:
        return vals[0].to_bytes(2, "little")
    if rtype == TYPE_BASE_BYTE:
        base = min(vals)
        return base.to_bytes(2, "little") + bytes(v - base for v in vals)
    return b"".join((NO_MAPPING if v is None else v).to_bytes(2, "little") for v in vals)


class DataPool:
    """The data bytes of one direction; identical blocks are stored once."""

    def __init__(self):
        self.data = bytearray()
        self.offsets = {}

    def add(self, block):
        if not block:
            return 0
        if block not in self.offsets:
            self.offsets[block] = len(self.data)
            self.data += block
        offset = self.offsets[block]
        assert offset <= 0xFFFF, "data offsets are 16-bit"
        return offset


def build_tables(cp, dec, enc):
    index1, index2, cu = [], [], DataPool()
    for b in range(256):
        if not is_lead(cp, b):
            index1.append(dec.get(b, NO_MAPPING) << 16)
            continue
        trails = [dec.get(b * 256 + t) for t in range(256)]
        ranges = choose_ranges(trails, 4, leading_gap_free=True, gaps_free=False)
        if not ranges:  # a lead byte with no character at all still consumes its trail
            ranges = [(0, 255, TYPE_NONE, b"")]
        index1.append((len(index2) << 16) | len(ranges))
        for first, _last, rtype, data in ranges:
            index2.append(first | (rtype << 8) | (cu.add(data) << 16))
    max_unicode = max(dec.values())
    uvals = [enc.get(u) for u in range(max_unicode + 1)]
    uc = DataPool()
    ucranges = [
        (first, last, rtype, uc.add(data))
        for first, last, rtype, data in choose_ranges(uvals, 8, leading_gap_free=True, gaps_free=True)
    ]
    double = cp in LEAD_BYTES
    header = {
        "codepage": cp,
        "min_bytes": 1,
        "max_bytes": 2 if double else 1,
        "type": 2 if double else 1,
        "lead": 1 if double else 0,
        "min_code": 0,
        "max_code": max(dec),
        "def_code": DEFAULT_CHAR,
        "min_unicode": 0,
        "max_unicode": max_unicode,
        "def_unicode": DEFAULT_CHAR,
    }
    return header, index1, index2, bytes(cu.data), ucranges, bytes(uc.data)


def c_list(values, fmt, per_line):
    lines = []
    for i in range(0, len(values), per_line):
        lines.append("    " + ", ".join(fmt % v for v in values[i : i + per_line]) + ",")
    return "\n".join(lines)


def banner(what, source=None):
    if source is None:
        source = "Python %d.%d's codecs" % sys.version_info[:2]
    return "// %s\n// Generated by tools/codepages/gen_codepages.py from %s; do not edit.\n// Regenerate with: %s\n" % (
        what, source, COMMAND)


def codepage_source(cp, tables):
    header, index1, index2, cudata, ucranges, ucdata = tables
    p = "g_CP%d" % cp
    out = [banner("Code page %d: map header, byte-to-Unicode and Unicode-to-byte maps." % cp)]
    out.append('#include "kv_codepage_tables.h"\n\n// clang-format off\n')
    h = header
    out.append(
        "const KV_CODEPAGE_HEADER %s_MapHeader = {%d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d};\n\n"
        % (p, h["codepage"], h["min_bytes"], h["max_bytes"], h["type"], h["lead"], h["min_code"],
           h["max_code"], h["def_code"], h["min_unicode"], h["max_unicode"], h["def_unicode"])
    )
    out.append("const KV_DWORD %s_CUMapIndex1[256] = {\n%s\n};\n\n" % (p, c_list(index1, "0x%08X", 8)))
    if index2:
        out.append("const KV_DWORD %s_CUMapIndex2[%d] = {\n%s\n};\n\n" % (p, len(index2), c_list(index2, "0x%08X", 8)))
    if cudata:
        out.append("const KV_BYTE %s_CUData[%d] = {\n%s\n};\n\n" % (p, len(cudata), c_list(list(cudata), "%d", 24)))
    out.append(
        "const KV_CHARCODE2UNICODE_MAP %s_CUMap = {%s_CUMapIndex1, %s, %s};\n\n"
        % (p, p, p + "_CUMapIndex2" if index2 else "nullptr", p + "_CUData" if cudata else "nullptr")
    )
    rows = ["{0x%04X, 0x%04X, %d, %d}" % r for r in ucranges]
    out.append("const KV_UCRANGE %s_UCMapIndex[%d] = {\n%s\n};\n\n" % (p, len(rows), c_list(rows, "%s", 4)))
    out.append("const KV_BYTE %s_UCData[%d] = {\n%s\n};\n\n" % (p, len(ucdata), c_list(list(ucdata), "%d", 24)))
    out.append("const KV_UNICODE2CHARCODE_MAP %s_UCMap = {%d, %s_UCMapIndex, %s_UCData};\n" % (p, len(rows), p, p))
    out.append("\n// clang-format on\n")
    return "".join(out)


def tables_header(all_tables):
    out = ["#pragma once\n", banner("Declarations of the generated code-page tables (kv_codepage_cp*.cpp).")]
    out.append('#include "kv_codepage.h"\n\n')
    out.append("// clang-format off\n")
    out.append("// X(code page) for every code page with tables, in ascending order.\n")
    out.append("#define KV_CODEPAGE_TABLES(X) " + " ".join("X(%d)" % cp for cp in CODEPAGES) + "\n\n")
    for cp in CODEPAGES:
        _, _, index2, cudata, ucranges, ucdata = all_tables[cp]
        p = "g_CP%d" % cp
        out.append("extern const KV_CODEPAGE_HEADER %s_MapHeader;\n" % p)
        out.append("extern const KV_DWORD %s_CUMapIndex1[256];\n" % p)
        if index2:
            out.append("extern const KV_DWORD %s_CUMapIndex2[%d];\n" % (p, len(index2)))
        if cudata:
            out.append("extern const KV_BYTE %s_CUData[%d];\n" % (p, len(cudata)))
        out.append("extern const KV_CHARCODE2UNICODE_MAP %s_CUMap;\n" % p)
        out.append("extern const KV_UCRANGE %s_UCMapIndex[%d];\n" % (p, len(ucranges)))
        out.append("extern const KV_BYTE %s_UCData[%d];\n" % (p, len(ucdata)))
        out.append("extern const KV_UNICODE2CHARCODE_MAP %s_UCMap;\n" % p)
    out.append("\n")
    objects = []
    for cp in CODEPAGES:
        _, _, index2, cudata, _, _ = all_tables[cp]
        names = ["MapHeader", "CUMapIndex1"] + (["CUMapIndex2"] if index2 else []) + (["CUData"] if cudata else [])
        names += ["CUMap", "UCMapIndex", "UCData", "UCMap"]
        objects += ["X(g_CP%d_%s)" % (cp, n) for n in names]
    out.append("// X(object) for every table object above, to measure them.\n")
    out.append("#define KV_CODEPAGE_TABLE_OBJECTS(X) \\\n    " + " \\\n    ".join(
        " ".join(objects[i : i + 4]) for i in range(0, len(objects), 4)) + "\n\n")
    out.append("extern const KV_CPHASH g_KVCPHashTable[%d];\n" % len(charset_hashes()))
    out.append("// clang-format on\n")
    return "".join(out)


def table_bytes(tables):
    _, index1, index2, cudata, ucranges, ucdata = tables
    return 36 + 24 + 24 + 4 * (len(index1) + len(index2)) + len(cudata) + 8 * len(ucranges) + len(ucdata)


def runs(mapping):
    """(key, value, count) runs where key and value both go up by one."""
    out = []
    for k in sorted(mapping):
        v = mapping[k]
        if out and out[-1][0] + out[-1][2] == k and out[-1][1] + out[-1][2] == v:
            out[-1][2] += 1
        else:
            out.append([k, v, 1])
    return out


def reference_dump(cp, dec, enc):
    decoders = {}
    for code in sorted(dec):
        decoders.setdefault(dec[code], []).append(code)
    inverse = {u: codes[0] for u, codes in decoders.items() if len(codes) == 1}
    out = [
        "# Raw output of Python %d.%d's codec \"%s\" for code page %d, before the documented differences.\n"
        % (sys.version_info[0], sys.version_info[1], CODECS[cp], cp),
        "# Written by %s. Values are hexadecimal.\n" % COMMAND,
        "# D code unicode [count]: code+k decodes to unicode+k for k < count (default 1).\n",
        "# Every character decoded by exactly one code encodes to it, except as an E line says:\n",
        "# E unicode code: the character encodes to that code; E unicode -: it does not encode.\n",
    ]
    for code, u, count in runs(dec):
        out.append("D %X %X %d\n" % (code, u, count) if count > 1 else "D %X %X\n" % (code, u))
    for u in sorted(set(enc) | set(inverse)):
        if enc.get(u) != inverse.get(u):
            out.append("E %X %s\n" % (u, "%X" % enc[u] if u in enc else "-"))
    return "".join(out)


# The names behind the charset-name table: registered charset names and the aliases people
# pass, for every code page a caller may name. Python's codec names are not used: the table
# answers with Windows code page numbers.
CHARSET_NAMES = [
    (37, ["ibm037", "cp037", "ebcdic-cp-us"]),
    (437, ["ibm437", "cp437", "437", "cspc8codepage437"]),
    (500, ["ibm500", "cp500"]),
    (708, ["asmo-708"]),
    (720, ["dos-720"]),
    (737, ["ibm737", "cp737"]),
    (775, ["ibm775", "cp775"]),
    (850, ["ibm850", "cp850", "850"]),
    (852, ["ibm852", "cp852"]),
    (855, ["ibm855", "cp855"]),
    (857, ["ibm857", "cp857"]),
    (858, ["ibm00858", "cp858"]),
    (860, ["ibm860", "cp860"]),
    (861, ["ibm861", "cp861"]),
    (862, ["dos-862", "ibm862", "cp862"]),
    (863, ["ibm863", "cp863"]),
    (864, ["ibm864", "cp864"]),
    (865, ["ibm865", "cp865"]),
    (866, ["cp866", "ibm866"]),
    (869, ["ibm869", "cp869"]),
    (870, ["ibm870"]),
    (874, ["windows-874", "cp874", "tis-620", "iso-8859-11", "dos-874"]),
    (875, ["cp875"]),
    (932, ["shift_jis", "shift-jis", "sjis", "ms_kanji", "csshiftjis", "cp932", "windows-31j"]),
    (936, ["gbk", "gb2312", "cp936", "x-gbk", "csgb2312", "gb_2312-80", "windows-936"]),
    (949, ["ks_c_5601-1987", "ks_c_5601", "ksc_5601", "korean", "cp949", "uhc", "windows-949"]),
    (950, ["big5", "cn-big5", "x-x-big5", "csbig5", "cp950", "windows-950"]),
    (1026, ["ibm1026"]),
    (1047, ["ibm01047"]),
] + [(cp, ["ibm0%d" % cp]) for cp in range(1140, 1150)] + [
    (1200, ["utf-16", "utf-16le", "unicode", "ucs-2", "iso-10646-ucs-2"]),
    (1201, ["utf-16be", "unicodefffe"]),
] + [(cp, ["windows-%d" % cp, "cp%d" % cp]) for cp in range(1250, 1259)] + [
    (1361, ["johab"]),
    (10000, ["macintosh", "mac", "x-mac-roman", "macroman", "csmacintosh"]),
    (10001, ["x-mac-japanese"]),
    (10002, ["x-mac-chinesetrad"]),
    (10003, ["x-mac-korean"]),
    (10004, ["x-mac-arabic"]),
    (10005, ["x-mac-hebrew"]),
    (10006, ["x-mac-greek"]),
    (10007, ["x-mac-cyrillic"]),
    (10008, ["x-mac-chinesesimp"]),
    (10010, ["x-mac-romanian"]),
    (10017, ["x-mac-ukrainian"]),
    (10021, ["x-mac-thai"]),
    (10029, ["x-mac-ce"]),
    (10079, ["x-mac-icelandic"]),
    (10081, ["x-mac-turkish"]),
    (12000, ["utf-32", "utf-32le"]),
    (12001, ["utf-32be"]),
    (20000, ["x-chinese-cns"]),
    (20002, ["x-chinese-eten"]),
    (20127, ["us-ascii", "ascii", "us", "ansi_x3.4-1968", "iso646-us", "cp367", "csascii"]),
    (20273, ["ibm273"]),
    (20277, ["ibm277"]),
    (20278, ["ibm278"]),
    (20280, ["ibm280"]),
    (20284, ["ibm284"]),
    (20285, ["ibm285"]),
    (20290, ["ibm290"]),
    (20297, ["ibm297"]),
    (20420, ["ibm420"]),
    (20423, ["ibm423"]),
    (20424, ["ibm424"]),
    (20833, ["x-ebcdic-koreanextended"]),
    (20838, ["ibm-thai"]),
    (20866, ["koi8-r", "koi8", "cskoi8r", "koi"]),
    (20871, ["ibm871"]),
    (20880, ["ibm880"]),
    (20905, ["ibm905"]),
    (20924, ["ibm00924"]),
    (21866, ["koi8-u", "koi8-ru"]),
    (28591, ["iso-8859-1", "latin1", "l1", "iso_8859-1", "iso8859-1", "cp819", "ibm819", "csisolatin1"]),
    (28592, ["iso-8859-2", "latin2", "l2", "iso_8859-2", "iso8859-2", "csisolatin2"]),
    (28593, ["iso-8859-3", "latin3", "l3", "iso_8859-3"]),
    (28594, ["iso-8859-4", "latin4", "l4", "iso_8859-4"]),
    (28595, ["iso-8859-5", "cyrillic", "iso_8859-5"]),
    (28596, ["iso-8859-6", "arabic", "iso_8859-6", "ecma-114"]),
    (28597, ["iso-8859-7", "greek", "greek8", "iso_8859-7"]),
    (28598, ["iso-8859-8", "hebrew", "iso_8859-8", "visual"]),
    (28599, ["iso-8859-9", "latin5", "l5", "iso_8859-9", "csisolatin5"]),
    (28603, ["iso-8859-13", "latin7"]),
    (28605, ["iso-8859-15", "latin-9", "latin9", "l9", "iso_8859-15", "csisolatin9"]),
    (38598, ["iso-8859-8-i", "logical"]),
    (50221, ["iso-2022-jp", "csiso2022jp"]),
    (50222, ["iso-2022-jp-1"]),
    (50225, ["iso-2022-kr", "csiso2022kr"]),
    (51932, ["euc-jp", "x-euc-jp", "x-euc", "cseucpkdfmtjapanese"]),
    (51936, ["euc-cn", "x-euc-cn"]),
    (51949, ["euc-kr", "cseuckr"]),
    (52936, ["hz-gb-2312"]),
    (54936, ["gb18030"]),
] + [(57002 + i, ["x-iscii-" + s]) for i, s in enumerate("de be ta te as or ka ma gu pa".split())] + [
    (65000, ["utf-7", "unicode-1-1-utf-7", "csunicode11utf7", "x-unicode20utf7"]),
    (65001, ["utf-8", "utf8", "unicode-1-1-utf-8", "unicode-2-0-utf-8", "x-unicode20utf8"]),
]


def name_hash(name):
    """h = h * 31 + byte over the bytes as signed chars, A-Z folded to lower case."""
    h = 0
    for b in name.encode("ascii"):
        if 0x41 <= b <= 0x5A:
            b += 0x20
        if b >= 0x80:
            b -= 0x100
        h = (h * 31 + b) & 0xFFFFFFFF
    return h


def charset_hashes():
    table = {}
    for cp, names in CHARSET_NAMES:
        for name in names:
            h = name_hash(name)
            assert table.get(h, (cp,))[0] == cp, "names %s and %s share a hash" % (name, table[h][1])
            table[h] = (cp, name)
    return table


def names_source():
    table = charset_hashes()
    rows = ["    {0x%08X, %d, 0}, // %s" % (h, table[h][0], table[h][1]) for h in sorted(table)]
    cps = len(set(cp for cp, _ in CHARSET_NAMES))
    return (
        banner("Charset names: %d name hashes for %d code pages, sorted by hash." % (len(rows), cps),
               "its list of charset names")
        + '#include "kv_codepage_tables.h"\n\n// clang-format off\n'
        + "const KV_CPHASH g_KVCPHashTable[%d] = {\n%s\n};\n// clang-format on\n" % (len(rows), "\n".join(rows))
    )


def names_dump():
    out = ["# Charset names of the name table and their code pages, written by %s.\n" % COMMAND]
    for cp, names in CHARSET_NAMES:
        out += ["%s %d\n" % (name, cp) for name in names]
    return "".join(out)


def parse_arguments(args):
    """True for --check, False for none; None (after the usage on stderr) for anything else,
    so that a mistyped option never rewrites the tables."""
    if args in ([], ["--check"]):
        return bool(args)
    if args in (["-h"], ["--help"]):
        print(__doc__.split("\n\n", 2)[-1].strip())
        sys.exit(0)
    sys.stderr.write("gen_codepages.py: unknown argument(s): %s\n%s\n" % (
        " ".join(args), __doc__[__doc__.index("Usage:"):].strip()))
    return None


def main():
    check = parse_arguments(sys.argv[1:])
    if check is None:
        return 2
    files = {}
    all_tables = {}
    for cp in CODEPAGES:
        raw_dec, raw_enc = converter_maps(cp)
        dec, enc = apply_differences(cp, raw_dec, raw_enc)
        all_tables[cp] = build_tables(cp, dec, enc)
        files[os.path.join(KVCRT, "kv_codepage_cp%d.cpp" % cp)] = codepage_source(cp, all_tables[cp])
        files[os.path.join(REFERENCE, "cp%d.txt" % cp)] = reference_dump(cp, raw_dec, raw_enc)
    files[os.path.join(KVCRT, "kv_codepage_tables.h")] = tables_header(all_tables)
    files[os.path.join(KVCRT, "kv_codepage_names.cpp")] = names_source()
    files[os.path.join(REFERENCE, "charset_names.txt")] = names_dump()
    stale = []
    for path, text in sorted(files.items()):
        old = open(path, encoding="utf-8").read() if os.path.exists(path) else None
        if old == text:
            continue
        stale.append(os.path.relpath(path, ROOT))
        if not check:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
    for cp in CODEPAGES:
        print("cp%-5d %7d bytes" % (cp, table_bytes(all_tables[cp])))
    print("total   %7d bytes; %d names for %d code pages" % (
        sum(table_bytes(t) for t in all_tables.values()), len(charset_hashes()),
        len(set(cp for cp, _ in CHARSET_NAMES))))
    if check and stale:
        print("out of date: " + ", ".join(stale))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
