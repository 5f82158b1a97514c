#!/usr/bin/env python3
"""Makes the benchmarks' update tree from this machine's real files: the 120 largest headers
of /usr/include, then shared libraries of /usr/lib/x86_64-linux-gnu, largest first, until
about 1 GiB, and a Setup.xml.   make_tree.py OUTDIR"""
import os
import shutil
import sys


def files(base, keep):
    found = []
    for d, _, names in os.walk(base):
        for f in names:
            p = os.path.join(d, f)
            if keep(f) and os.path.isfile(p) and not os.path.islink(p):
                found.append((os.path.getsize(p), p))
    return sorted(found, reverse=True)


def main():
    root = sys.argv[1]
    limit = 1 << 30
    headers = files("/usr/include", lambda f: f.endswith(".h"))[:120]
    total = 0
    for size, path in headers:
        dst = os.path.join(root, "include", os.path.relpath(path, "/usr/include").replace("/", "_"))
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copyfile(path, dst)
        total += size
    seen = set()
    for size, path in files("/usr/lib/x86_64-linux-gnu", lambda f: ".so" in f):
        name = os.path.basename(path)
        if name in seen or total + size > limit:
            continue
        seen.add(name)
        dst = os.path.join(root, "lib", name)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copyfile(path, dst)
        total += size
        if total > limit * 0.995:
            break
    with open(os.path.join(root, "Setup.xml"), "w") as f:
        f.write('<setup><file name="lib" parameter="" iscommon="false"/></setup>\n')
    print(f"{len(headers) + len(seen)} files, {total} bytes")


main()
