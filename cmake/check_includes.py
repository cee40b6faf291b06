#!/usr/bin/env python3
"""Refuses an include that could reach out of its own native folder round the include roots.

The floors are held by include roots (each folder sees only itself and what it may reach), but the roots
hold only for names they resolve:
- a quoted include is first looked up beside the including file, so "../overlay/menu_rules.h" from
  native/kernel/ would find the file on the disk whatever the roots say;
- a ".." part climbs out of a root's own link to a folder ("os/../overlay/fps_meter.h" through the link to
  native/os lands in native/overlay), quoted or in angle brackets alike.
So no include path may hold a ".." part, and a quoted one may name a file beside it or below it inside its
own folder only; anything else must go through the include roots by its root name.

Usage: check_includes.py FOLDER STAMP FILE...  (FOLDER: the native folder, e.g. .../native/kernel)
Writes STAMP when every file passes; prints each offending line and exits 1 otherwise.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include(?:_next)?\s*(?:"([^"]+)"|<([^>]+)>)')


def offences(folder, path):
    here = os.path.dirname(path)
    where = f"native/{os.path.basename(folder)}"
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            quoted, name = (True, m.group(1)) if m.group(1) is not None else (False, m.group(2))
            shown = f'"{name}"' if quoted else f"<{name}>"
            if ".." in name.split("/"):
                yield f"{path}:{number}: #include {shown} climbs with a \"..\" part, which can leave {where} " \
                      f"round the include roots; include it by its root name, from a folder that may reach it"
                continue
            if not quoted:
                continue
            target = os.path.normpath(os.path.join(here, name))
            # A name that does not resolve beside the file goes to the include roots, which hold the floors.
            if not os.path.exists(target):
                continue
            if os.path.commonpath([folder, target]) != folder:
                yield f"{path}:{number}: #include {shown} leaves {where} by a relative path; include it by its " \
                      f"root name, from a folder that may reach it"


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
