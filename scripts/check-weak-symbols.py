#!/usr/bin/env python3
"""Fail when the library defines a weak symbol of its own.

Looks at every object file compiled from src/ in a build directory
(CMakeFiles/korvane22_obj.dir/src/...). The compiler marks weak what C++
may define in several translation units (inline functions, template
instantiations, vtables, guard variables, the personality reference); it
always places those in a COMDAT group. A weak definition outside any
COMDAT group was asked for in the source (__attribute__((weak))) and is
reported. Objects left over from sources that no longer exist are not part
of the library and are skipped.

Usage: check-weak-symbols.py BUILD_DIR
"""

import os
import re
import subprocess
import sys

GROUP_MEMBER = re.compile(r"^\s*\[\s*(\d+)\]\s+\S+")
SYMBOL = re.compile(r"^\s*\d+:\s+[0-9a-fA-F]+\s+\d+\s+(\w+)\s+(\w+)\s+(\w+)\s+(\w+)\s+(\S+)")


def readelf(args, path):
    return subprocess.run(["readelf", "-W"] + args + [path], check=True, capture_output=True,
                          text=True).stdout


def comdat_sections(path):
    members = set()
    in_group = False
    for line in readelf(["-g"], path).splitlines():
        if line.startswith("COMDAT group section"):
            in_group = True
            continue
        if line.startswith("group section"):  # a group that is not COMDAT
            in_group = False
            continue
        m = GROUP_MEMBER.match(line)
        if m and in_group:
            members.add(int(m.group(1)))
    return members


def own_weak_symbols(path):
    comdat = comdat_sections(path)
    found = []
    for line in readelf(["-s"], path).splitlines():
        m = SYMBOL.match(line)
        if not m:
            continue
        _type, bind, _vis, ndx, name = m.groups()
        if bind != "WEAK" or not ndx.isdigit():
            continue
        if int(ndx) not in comdat:
            found.append(name)
    return found


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = os.path.join(sys.argv[1], "CMakeFiles", "korvane22_obj.dir", "src")
    sources = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    if not os.path.isdir(root):
        print("no library objects under %s" % root, file=sys.stderr)
        return 2
    bad = []
    count = 0
    for dirpath, _dirs, files in os.walk(root):
        for f in sorted(files):
            if not f.endswith(".o"):
                continue
            path = os.path.join(dirpath, f)
            source = os.path.join(sources, os.path.relpath(path, root)[:-len(".o")])
            if not os.path.exists(source):
                continue
            count += 1
            for name in own_weak_symbols(path):
                bad.append("%s: %s" % (os.path.relpath(path, root), name))
    if count == 0:
        print("no library objects under %s" % root, file=sys.stderr)
        return 2
    if bad:
        print("weak definitions in the library:", file=sys.stderr)
        for b in bad:
            print("  " + b, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
