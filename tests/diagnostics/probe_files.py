#!/usr/bin/env python3
"""Reads the call probe's five files after a run of the demo's D3D scene and checks them against the
record layouts, the override list and the demo's own lines. Shares nothing with the recorder.

probe_files.py PREFIX OVERRIDES_TXT GAME_OUTPUT FIRST COUNT
Prints one line per fault and exits 1 when there is any.
"""
import re
import struct
import sys
from collections import defaultdict

EVENT = struct.Struct("<IHBB6II6II")  # seq, fn, kind, thread, args, value, deref, frame
DUMP = struct.Struct("<IBBH64s")
CAPTURE = struct.Struct("<III")
ENTER, LEAVE, FRAME = 0, 1, 2
DRAW_VERTICES, DRAW_INDEXED_VERTICES = 0x823C7A08, 0x823C7DF0
MANY_CALLS = 0x823B0058
# One hooked function of each of the 25 call kinds, a second sampler state, both shader creations, the
# draw-state commit, and the first and last probe rows (generated wrappers): the scene calls each.
CALLED = [0x823CA620, 0x823CBF70, 0x823CA638, 0x823C3C68, 0x823C3D90, 0x823BFE20, 0x823BFFC8, 0x823BD238,
          0x823BCBD8, 0x823BD358, 0x823BD580, 0x823BF2F0, 0x823C0718, 0x823C0A80, 0x823C2770, 0x823C1EA8,
          0x823CF950, 0x823C7A08, 0x823C7DF0, 0x823C74D8, 0x823C6FB8, 0x823C7458, 0x823C3D30, 0x823C3E40,
          0x823BCA80, 0x823BF3E0, 0x823CBE80, 0x823CBD70, 0x823D4CC8, 0x823B0010, 0x82539D48]
NOT_READ = 0xFFFFFFFF

faults = []


def fault(text):
    if len(faults) < 40:
        faults.append(text)


def pointer_like(word):
    return word & 3 == 0 and (word + 0x10000) % (1 << 32) >= 0x20000


def probe_rows(overrides):
    rows = []
    for line in open(overrides):
        fields = line.split()
        if len(fields) == 3 and not line.startswith("#") and fields[1] in ("probe", "d3d"):
            rows.append(int(fields[0][4:], 16))
    return rows


def packets(words):
    """Whole PM4 packets (header, payload) that fill the words exactly, or None."""
    out, p = [], 0
    while p < len(words):
        header = words[p]
        kind = header >> 30
        size = {0: ((header >> 16) & 0x3FFF) + 2, 1: 3, 2: 1, 3: ((header >> 16) & 0x3FFF) + 2}[kind]
        if p + size > len(words):
            return None
        out.append((header, words[p + 1:p + size]))
        p += size
    return out


def main():
    prefix, overrides, output_path, first, count = sys.argv[1:6]
    first, frames = int(first), int(count)
    window = range(first, first + frames)
    rows = probe_rows(overrides)
    output = open(output_path, errors="replace").read()

    device, commands_first, commands_last = (int(v, 16) for v in re.search(
        r"demo: d3d device ([0-9A-F]{8}) commands ([0-9A-F]{8})\.\.([0-9A-F]{8})", output).groups())
    marker, marker_word = (int(v, 16) for v in re.search(
        r"demo: d3d marker ([0-9A-F]{8}) word ([0-9A-F]{8})", output).groups())
    demo_calls = {int(a, 16): int(n) for a, n in re.findall(r"demo: calls ([0-9A-F]{8}) (\d+)", output)}

    # .functions: the probe and D3D-hook rows of the override list.
    expected = "".join(f"{i} {a:08X}\n" for i, a in enumerate(rows))
    if len(rows) != 912 or open(prefix + ".functions").read() != expected:
        fault(".functions differs from the override list's probe rows")

    # .events
    data = open(prefix + ".events", "rb").read()
    if len(data) % 64:
        fault(f".events holds {len(data)} bytes, not whole events")
    events = [EVENT.unpack_from(data, k) for k in range(0, len(data) - len(data) % 64, 64)]
    frames_seen = 0
    stacks = defaultdict(list)
    threads = set()
    enters = defaultdict(int)
    leaves = defaultdict(int)
    for position, e in enumerate(events):
        seq, fn, kind, thread, args, value, deref, frame = e[0], e[1], e[2], e[3], e[4:10], e[10], e[11:17], e[17]
        if seq != position:
            fault(f"event {position} has seq {seq}")
        for a, d in zip(args, deref):
            if a == marker and d != marker_word:
                fault(f"event {seq}: deref of the marker is {d:08X}")
            if not pointer_like(a) and d != NOT_READ:
                fault(f"event {seq}: deref of {a:08X} is {d:08X}")
        if kind == FRAME:
            frames_seen += 1
            if fn != 0xFFFF or value != frames_seen or args[0] != frames_seen or frame != frames_seen:
                fault(f"frame event {seq}: fn {fn:X} value {value} args[0] {args[0]}, frame {frames_seen} expected")
            if not commands_first <= args[1] <= commands_last or args[3] != 64:
                fault(f"frame event {seq}: swap words {args[1]:08X} {args[3]} are not the swap packet's room")
            continue
        threads.add(thread)
        if fn >= 912 or kind not in (ENTER, LEAVE):
            fault(f"event {seq}: function {fn} kind {kind}")
            continue
        if kind == ENTER:
            enters[fn] += 1
            stacks[thread].append((fn, args))
        else:
            leaves[fn] += 1
            if not stacks[thread] or stacks[thread][-1] != (fn, args):
                fault(f"event {seq}: leave of {fn} on thread {thread} pairs with no enter")
            else:
                stacks[thread].pop()
    for thread, stack in stacks.items():
        if stack:
            fault(f"thread {thread}: {len(stack)} enters never left")
    if len(threads) < 2:
        fault(f"records of {len(threads)} thread(s)")
    many = rows.index(MANY_CALLS)
    if (enters[many], leaves[many]) != (1500, 1500):
        fault(f"the function called 2000 times: {enters[many]} enters, {leaves[many]} leaves recorded")

    # .dumps: only for events of the window's frames, never of the device.
    data = open(prefix + ".dumps", "rb").read()
    if len(data) % 72:
        fault(f".dumps holds {len(data)} bytes")
    dumps = 0
    for k in range(0, len(data) - len(data) % 72, 72):
        seq, kind, argi, zero, body = DUMP.unpack_from(data, k)
        dumps += 1
        if seq >= len(events) or argi > 5 or zero:
            fault(f"dump of event {seq}, argument {argi}")
            continue
        e = events[seq]
        word = e[4 + argi]
        if e[2] != kind or e[17] not in window or word == device or not pointer_like(word):
            fault(f"dump of event {seq} (frame {e[17]}) argument {argi} = {word:08X}")
        if word == marker and struct.unpack(">I", body[:4])[0] != marker_word:
            fault(f"the marker's dump starts with {body[:4].hex()}")
    if not dumps:
        fault("no pointer dump")

    # .pm4: blocks of leaves in the window, each whole packets; a draw's block holds its draw packet.
    data = open(prefix + ".pm4", "rb").read()
    p, blocks, draws = 0, 0, 0
    while p < len(data):
        if p + 12 > len(data):
            fault(".pm4 ends inside a block header")
            break
        seq, start, n = CAPTURE.unpack_from(data, p)
        words = list(struct.unpack(f">{n}I", data[p + 12:p + 12 + 4 * n]))
        p += 12 + 4 * n
        blocks += 1
        if seq >= len(events) or events[seq][2] != LEAVE or events[seq][17] not in window:
            fault(f"PM4 block of event {seq}, not a leave in the window")
            continue
        if not commands_first <= start <= commands_last + 4:
            fault(f"PM4 block of event {seq} starts at {start:08X}")
        decoded = packets(words)
        if decoded is None:
            fault(f"PM4 block of event {seq}: {n} words are not whole packets")
            continue
        e = events[seq]
        address = rows[e[1]]
        if address in (DRAW_VERTICES, DRAW_INDEXED_VERTICES):
            primitive = e[4 + 1]
            count = e[4 + 3] if address == DRAW_VERTICES else e[4 + 4]
            # A long indexed draw is split into several draw packets: their counts add up.
            found = [d for h, d in decoded if h >> 30 == 3 and (h >> 8) & 0x7F == 0x22 and len(d) >= 2
                     and d[1] & 0x3F == primitive]
            if sum(d[1] >> 16 for d in found) != count:
                fault(f"draw {address:08X} of event {seq}: no draw packet of primitive {primitive}, count {count}")
            draws += 1
    if not blocks or not draws:
        fault(f".pm4: {blocks} blocks, {draws} of draws")

    missing = [f"{a:08X}" for a in CALLED if a not in demo_calls]
    if missing:
        fault("the scene called none of " + " ".join(missing))

    # .counts: the demo's own counts, the frames and the window.
    counts = open(prefix + ".counts").read().splitlines()
    expected = [f"{rows.index(a)} {a:08X} {n}" for a, n in sorted(demo_calls.items(), key=lambda kv: rows.index(kv[0]))]
    expected += [f"frames {frames_seen}", f"window {first} {frames}"]
    if counts != expected:
        fault(".counts differs from the demo's counts: " + " | ".join(set(counts) ^ set(expected)))

    for text in faults:
        print("FAULT:", text)
    print(f"{len(events)} events, {frames_seen} frames, {dumps} dumps, {blocks} PM4 blocks, threads {sorted(threads)}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
