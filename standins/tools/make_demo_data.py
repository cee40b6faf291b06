#!/usr/bin/env python3
"""Writes the demo game's data files beside its default.xex, as a game's disc folder holds them.

The demo's file scenarios read them through "game:", "d:" and "\\Device\\Cdrom0" and check every byte:
- Data/MiXeD.bin (1000 bytes, byte i = i % 251) and Data/Sub/Deep.txt: names and folders in mixed case;
- Data/Case/Same.bin and Data/Case/SAME.bin: two names that differ only in case, with other contents;
- Media/intro.wmv: the intro video a start-up aid may hide;
- Data/Big.bin (4 MiB): word k (big-endian, 32 bits) at byte 4k is k;
- Empty/: an empty folder;
- Data/escape.bin: a symlink to a file outside the data folder (<data>_outside/secret.txt), which no
  guest path may reach.

usage: make_demo_data.py <data folder> <stamp file>
"""
import os
import struct
import sys


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    root, stamp = sys.argv[1], sys.argv[2]
    outside = root.rstrip("/") + "_outside"
    write(os.path.join(root, "Data", "MiXeD.bin"), bytes(i % 251 for i in range(1000)))
    write(os.path.join(root, "Data", "Sub", "Deep.txt"), b"deep in the data folder\n")
    write(os.path.join(root, "Data", "Case", "Same.bin"), b"lower-case twin\n")
    write(os.path.join(root, "Data", "Case", "SAME.bin"), b"UPPER-CASE TWIN, LONGER\n")
    write(os.path.join(root, "Media", "intro.wmv"), b"intro video of the demo\n")
    write(os.path.join(root, "Data", "Big.bin"), b"".join(struct.pack(">I", k) for k in range(1 << 20)))
    os.makedirs(os.path.join(root, "Empty"), exist_ok=True)
    write(os.path.join(outside, "secret.txt"), b"outside the data folder\n")
    link = os.path.join(root, "Data", "escape.bin")
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(os.path.relpath(os.path.join(outside, "secret.txt"), os.path.dirname(link)), link)
    write(stamp, b"")


if __name__ == "__main__":
    main()
