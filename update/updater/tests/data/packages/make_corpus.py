#!/usr/bin/env python3
"""Rebuilds the package corpus in this folder: python3 make_corpus.py PATH/TO/kvpack

The hand-made files use Python's lzma module (liblzma underneath); the good_kvpack_*
files are made by the release tool from small trees. README.md says what each must give.
"""
import lzma
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
POLY = 0x19780625


def crc32(data):
    r = 0
    for b in data:
        r ^= b << 24
        for _ in range(8):
            r = ((r << 1) ^ POLY) & 0xFFFFFFFF if r & 0x80000000 else (r << 1) & 0xFFFFFFFF
    return r


def payload(n):
    """The first n bytes of "line 0000\\n", "line 0001\\n", ... (the tests rebuild it)."""
    out = bytearray()
    i = 0
    while len(out) < n:
        out += b"line %04d\n" % (i % 10000)
        i += 1
    return bytes(out[:n])


def stream(data, declared=None, dict_size=1 << 20):
    """LZMA-alone stream: header with the given size, raw LZMA1 data (with end marker)."""
    raw = lzma.compress(data, format=lzma.FORMAT_RAW,
                        filters=[{"id": lzma.FILTER_LZMA1, "dict_size": dict_size, "lc": 3, "lp": 0, "pb": 2}])
    size = len(data) if declared is None else declared
    return struct.pack("<BIQ", 0x5D, dict_size, size) + raw


def index(entries):
    out = struct.pack("<H", len(entries))
    for name, size in entries:
        out += struct.pack("<BB", len(name), 0) + name + struct.pack("<I", size)
    return out


def package(body_stream, body_index, magic=0x19780625, crc=None, length=None):
    body = body_stream + body_index
    header = struct.pack("<IIIIIQ", magic, 0, crc32(body) if crc is None else crc, 0,
                         len(body_stream) if length is None else length, 0)
    return header + body


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def main():
    kvpack = sys.argv[1] if len(sys.argv) > 1 else None
    p = payload(125)
    good = package(stream(p), index([(b"bin\\", 0), (b"bin\\tool", 5), (b"Setup.xml", 120)]))
    write("good_backslash_dirs.pkg", good)
    write("good_empty_index.pkg", package(stream(b""), index([])))
    write("good_both_separators.pkg",
          package(stream(payload(30)), index([(b"d1\\", 0), (b"d1/d2/", 0), (b"d1\\d2\\f.txt", 20), (b"d1/g.txt", 10)])))
    write("good_long_name.pkg", package(stream(payload(7)), index([(b"n" * 255, 7)])))
    write("good_nul_name.pkg", package(stream(payload(9)), index([(b"keep.txt\x00junk", 9)])))
    write("good_absolute_name.pkg", package(stream(payload(4)), index([(b"/abs.txt", 4)])))
    xz_alone = lzma.compress(payload(50), format=lzma.FORMAT_ALONE)
    write("good_unknown_size.pkg", package(xz_alone, index([(b"x.txt", 50)])))
    # Names the unpacker once used for its own files in the target folder.
    write("good_temporary_names.pkg",
          package(stream(payload(30)), index([(b"infile_tmp", 10), (b"fileover_tmp", 10), (b"outfile_tmp", 10)])))

    write("bad_short_header.pkg", good[:20])
    write("bad_wrong_magic.pkg", package(stream(p), index([(b"a", 125)]), magic=0x19780626))
    flipped = bytearray(good)
    flipped[40] ^= 0x10
    write("bad_flipped_bit.pkg", bytes(flipped))
    write("bad_empty_stream.pkg", bytes([0x25, 0x06, 0x78, 0x19]) + bytes(24))
    write("bad_stream_shorter_than_header.pkg", package(stream(p)[:10], b""))
    full = stream(payload(5000))
    write("bad_truncated_stream.pkg", package(full[:len(full) // 2], index([(b"big.txt", 5000)])))
    write("bad_index_longer_than_stream.pkg",
          package(stream(payload(100)), index([(b"first.txt", 60), (b"second.txt", 400)])))
    write("bad_stream_beyond_body.pkg",
          package(stream(p), index([(b"a", 125)]), length=len(stream(p)) + 1000))
    write("bad_truncated_index.pkg", package(stream(p), index([(b"a", 5), (b"b", 5), (b"c", 5)])[:-9]))
    write("bad_dotdot_first.pkg", package(stream(p), index([(b"..\\evil.txt", 5)])))
    write("bad_dotdot_later.pkg",
          package(stream(p), index([(b"ok.txt", 5), (b"sub/../../evil.txt", 5)])))
    write("bad_file_without_dir.pkg", package(stream(p), index([(b"nodir/file.txt", 5)])))

    if kvpack:
        with tempfile.TemporaryDirectory() as tree:
            os.makedirs(os.path.join(tree, "bin"))
            os.makedirs(os.path.join(tree, "docs", "en"))
            with open(os.path.join(tree, "bin", "tool"), "wb") as f:
                f.write(payload(5))
            with open(os.path.join(tree, "Setup.xml"), "wb") as f:
                f.write(b'<setup><file name="bin/tool" parameter="-q" iscommon="true"/></setup>\n')
            with open(os.path.join(tree, "docs", "en", "readme.txt"), "wb") as f:
                f.write(payload(20000))
            subprocess.run([kvpack, "create", tree, os.path.join(HERE, "good_kvpack_tree.pkg")], check=True)
        with tempfile.TemporaryDirectory() as tree:
            subprocess.run([kvpack, "create", tree, os.path.join(HERE, "good_kvpack_empty.pkg")], check=True)


if __name__ == "__main__":
    main()
