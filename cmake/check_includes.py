#!/usr/bin/env python3
"""Refuses a quoted include that reaches out of its own native folder by a relative path.

The floors are held by include roots (each folder sees only itself and what it may reach), but a quoted
include is first looked up beside the including file, so "../overlay/menu_rules.h" from native/kernel/
would find the file on the disk whatever the roots say. An include may name a file beside it or below it
inside its own folder; anything else must go through the include roots.

Usage: check_includes.py FOLDER STAMP FILE...  (FOLDER: the native folder, e.g. .../native/kernel)
Writes STAMP when every file passes; prints each offending line and exits 1 otherwise.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def offences(folder, path):
    here = os.path.dirname(path)
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = os.path.normpath(os.path.join(here, m.group(1)))
            # A name that does not resolve beside the file goes to the include roots, which hold the floors.
            if not os.path.exists(target):
                continue
            if os.path.commonpath([folder, target]) != folder:
                yield f"{path}:{number}: #include \"{m.group(1)}\" leaves native/{os.path.basename(folder)} " \
                      f"by a relative path; include it by its root name, from a folder that may reach it"


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    folder = os.path.normpath(argv[1])
    stamp = argv[2]
    found = [o for path in argv[3:] for o in offences(folder, path)]
    for o in found:
        print(o, file=sys.stderr)
    if found:
        return 1
    with open(stamp, "w") as f:
        f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
