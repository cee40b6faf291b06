#!/usr/bin/env python3
"""Writes a content package in the stand-in content manager's layout (described in
standins/sdk/include/rex/system/xam/content_manager.h).

make_package.py OUT --title HEX --type N --name TEXT [--file INNER=HOSTFILE]... [--fault KIND]
INNER is a path inside the pack with "/" between folders. --fault writes a broken package for tests.
"""
import argparse
import struct
import sys

HEADER = 0x380
ENTRY = 64
NO_PARENT = 0xFFFFFFFF
FAULTS = ("truncated", "badmagic", "huge", "tableoverrun", "dotdot", "slash", "absolute", "nul", "loop",
          "outofrange")


def entry(name, folder, parent, offset, size):
    raw = name if isinstance(name, bytes) else name.encode()
    return raw.ljust(40, b"\0")[:40] + bytes([1 if folder else 0, 0, 0, 0]) + struct.pack(">IQQ", parent, offset, size)


def build(title, ctype, name, files, fault=None):
    # Folders first, each before what it holds; then the files.
    folders, items = {}, []
    for inner, data in files:
        parts = inner.split("/")
        parent = NO_PARENT
        for i in range(len(parts) - 1):
            key = "/".join(parts[: i + 1])
            if key not in folders:
                folders[key] = len(items)
                items.append([parts[i], True, parent, b""])
            parent = folders[key]
        items.append([parts[-1], False, parent, data])
    if fault == "dotdot":
        base = len(items)
        items += [["..", True, NO_PARENT, b""], ["..", True, base, b""], ["..", True, base + 1, b""],
                  ["escape.txt", False, base + 2, b"escaped\n"]]
    elif fault == "slash":
        items.append(["a/b\\c.txt", False, NO_PARENT, b"x"])
    elif fault == "absolute":
        items.append(["/tmp/zq6-absolute.txt", False, NO_PARENT, b"x"])
    elif fault == "nul":
        items.append([b"a\0b.txt", False, NO_PARENT, b"x"])
    elif fault == "loop":
        base = len(items)
        items += [["a", True, base + 1, b""], ["b", True, base, b""]]
    body = HEADER
    data_at = body + 4 + ENTRY * len(items)
    table, blobs, offset = b"", b"", data_at
    for item_name, folder, parent, data in items:
        size = len(data)
        table += entry(item_name, folder, parent, 0 if folder else offset, size)
        blobs += data
        offset += len(data)
    count = len(items)
    if fault == "huge":
        table += entry("huge.bin", False, NO_PARENT, data_at, 1 << 40)
        count += 1
    if fault == "outofrange":
        table += entry("far.bin", False, NO_PARENT, 1 << 36, 16)  # past the padded end
        count += 1
    if fault in ("huge", "outofrange"):
        # the extra entry moved the data: rewrite the table with shifted offsets
        shift = ENTRY
        fixed = b""
        for i in range(count):
            e = bytearray(table[i * ENTRY:(i + 1) * ENTRY])
            if not e[40] & 1:
                off, = struct.unpack(">Q", e[48:56])
                struct.pack_into(">Q", e, 48, off + shift)
            fixed += bytes(e)
        table = fixed
    header = bytearray(HEADER)
    header[0:4] = b"con " if fault == "badmagic" else b"LIVE"
    units = name.encode("utf-16-be")[:256]
    header[0x100:0x100 + len(units)] = units
    struct.pack_into(">I", header, 0x344, ctype)
    struct.pack_into(">I", header, 0x360, title)
    struct.pack_into(">I", header, 0x370, body)
    declared = 0x7FFFFFFF if fault == "tableoverrun" else count
    out = bytes(header) + struct.pack(">I", declared) + table + blobs
    if fault == "truncated":
        out = out[: body + 4 + ENTRY // 2]
    # folder walks consider only files of at least 4096 bytes
    return out.ljust(4096, b"\0") if fault != "truncated" else out


def main(argv):
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("out")
    p.add_argument("--title", required=True)
    p.add_argument("--type", type=int, required=True)
    p.add_argument("--name", required=True)
    p.add_argument("--file", action="append", default=[])
    p.add_argument("--fault", choices=FAULTS)
    a = p.parse_args(argv)
    files = []
    for pair in a.file:
        inner, _, host = pair.partition("=")
        with open(host, "rb") as f:
            files.append((inner, f.read()))
    with open(a.out, "wb") as f:
        f.write(build(int(a.title, 16), a.type, a.name, files, a.fault))


if __name__ == "__main__":
    main(sys.argv[1:])
