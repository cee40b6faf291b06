#!/usr/bin/env python3
"""Generates the module boundary from the checked-in name lists.

Reads lists/kernel_imports.txt, lists/overrides.txt and lists/landed.txt, checks them (counts, byte
order, uniqueness, the slots other code relies on) and writes into the output folder:
  zq6_lists.h              counts, digests, contract identity, slot numbers and the two lists as X-macros;
                           shared by the host, the SDK stand-in and the game module
  import_trace.gen         one ZQ6_PASSTHROUGH(slot, Name) line per pass-through wrapper
  zq6host_stubs.gen        one ZQ6_PENDING_IMPORT(slot, Name) / ZQ6_PENDING_OVERRIDE(slot, name) line per
                           host function that has not landed yet
  zq6host_trampolines.S    one trampoline per override slot
  d3d_probe.gen            the call probe's table in probe-index order: ZQ6_PROBE_WRAPPER(index, ADDR)
                           for a function the generated probe wrapper stands in for, ZQ6_PROBE_HOOKED(index,
                           ADDR) for one with a hand-written D3D hook
Any mismatch prints the reason and exits with status 1, which fails the build.
"""
import argparse
import re
import sys
from pathlib import Path

IMPORT_COUNT = 179
OVERRIDE_COUNT = 916

# Slots that code elsewhere names by number; a list edit that moves one of them must fail here.
PINNED_IMPORTS = {
    "DbgBreakPoint": 0, "ExCreateThread": 2, "NtClose": 69, "NtCreateFile": 71, "NtReadFile": 81,
    "VdEnableRingBufferRPtrWriteBack": 111, "VdInitializeRingBuffer": 116,
    "VdSetGraphicsInterruptCallback": 125, "VdSwap": 128, "XAudioGetVoiceCategoryVolume": 129,
    "XAudioGetVoiceCategoryVolumeChangeMask": 130, "XAudioRegisterRenderDriverClient": 131,
    "XAudioSubmitRenderDriverFrame": 132, "XAudioUnregisterRenderDriverClient": 133,
    "XamContentCreateEnumerator": 148, "XamContentCreateEx": 149, "XamInputGetCapabilities": 156,
    "XamInputGetState": 157, "sprintf": 178,
}
IMPORT_KINDS = {"passthrough": 116, "host": 63}
HOST_OWNERS = {
    "kernel/hooks_threads": 13, "kernel/hooks_memory": 5, "kernel/hooks_sync": 13,
    "kernel/hooks_objects": 14, "kernel/hooks_file": 5, "gpu/hooks_gpu": 3, "platform/hooks_input": 2,
    "platform/hooks_video": 1, "platform/hooks_audio": 5, "rt/hooks_misc": 2,
}
PINNED_OVERRIDES = {"sub_821D75F8": 0, "sub_823C6B50": 544, "sub_826A85E8": 914, "xstart": 915}
OVERRIDE_KINDS = {"probe": 865, "d3d": 47, "hook": 3, "entry": 1}
# The probe wrappers are generated for their owner as a whole, the D3D hooks are written by theirs: a row
# of either kind under another owner would get a fallback beside its generated wrapper, or lose its hook.
KIND_OWNERS = {"probe": "diagnostics/d3d_probe", "d3d": "diagnostics/d3d_hooks"}
# The call probe numbers the probe and D3D-hook slots in address order; these rows are fixed by it.
PROBE_ROWS = {
    0: 0x823B0010, 1: 0x823B0058, 2: 0x823B0110, 3: 0x823B0140, 906: 0x823DFE08, 907: 0x823DFF78,
    908: 0x823DFFE0, 909: 0x82539990, 910: 0x82539B68, 911: 0x82539D48,
}
D3D_HOOK_ROWS = {
    240: 0x823BCA80, 242: 0x823BCBD8, 250: 0x823BD238, 251: 0x823BD358, 255: 0x823BD580,
    436: 0x823BF2F0, 438: 0x823BF3E0, 440: 0x823BF478, 442: 0x823BF568, 444: 0x823BF600,
    446: 0x823BF658, 448: 0x823BF6F0, 450: 0x823BF768, 451: 0x823BF7C8, 452: 0x823BF810,
    453: 0x823BF870, 454: 0x823BF8B0, 456: 0x823BF930, 458: 0x823BF9B0, 460: 0x823BFA20,
    462: 0x823BFA70, 464: 0x823BFAC0, 466: 0x823BFB10, 468: 0x823BFB68, 470: 0x823BFBC0,
    478: 0x823BFE20, 480: 0x823BFFC8, 491: 0x823C0718, 492: 0x823C0A80, 498: 0x823C1EA8,
    506: 0x823C2770, 513: 0x823C3C68, 514: 0x823C3D30, 516: 0x823C3D90, 517: 0x823C3E40,
    550: 0x823C6FB8, 551: 0x823C7458, 554: 0x823C74D8, 555: 0x823C7A08, 556: 0x823C7DF0,
    598: 0x823CA620, 599: 0x823CA638, 637: 0x823CBD70, 638: 0x823CBE80, 639: 0x823CBF70,
    704: 0x823CF950, 778: 0x823D4CC8,
}
IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*$")
GAME_FUNCTION = re.compile(r"sub_[0-9A-F]{8}$")


class ListError(Exception):
    pass


def read_rows(path, columns):
    rows = []
    for number, line in enumerate(Path(path).read_text().splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        fields = line.split()
        if len(fields) != columns:
            raise ListError(f"{path}:{number}: expected {columns} fields, found {len(fields)}")
        rows.append(fields)
    return rows


def check_order(names, what):
    for i in range(1, len(names)):
        if names[i - 1].encode() >= names[i].encode():
            raise ListError(f"{what}: {names[i - 1]!r} (slot {i - 1}) does not sort before {names[i]!r}")


def check_counts(values, expected, what):
    for value, count in expected.items():
        found = values.count(value)
        if found != count:
            raise ListError(f"{what}: {count} entries of {value!r} expected, found {found}")
    unknown = set(values) - set(expected)
    if unknown:
        raise ListError(f"{what}: unknown {sorted(unknown)}")


def check_pinned(names, pinned, what):
    for name, slot in pinned.items():
        if slot >= len(names) or names[slot] != name:
            raise ListError(f"{what}: {name} must be in slot {slot}")


def check_imports(rows):
    if len(rows) != IMPORT_COUNT:
        raise ListError(f"kernel imports: {IMPORT_COUNT} expected, found {len(rows)}")
    names = [r[0] for r in rows]
    for name in names:
        if not IDENTIFIER.match(name):
            raise ListError(f"kernel imports: {name!r} is not a symbol name")
    check_order(names, "kernel imports")
    check_pinned(names, PINNED_IMPORTS, "kernel imports")
    check_counts([r[1] for r in rows], IMPORT_KINDS, "kernel import kinds")
    check_counts([r[2] for r in rows if r[1] == "host"], HOST_OWNERS, "host implementation owners")
    if any(r[2] != "sdk" for r in rows if r[1] == "passthrough"):
        raise ListError("kernel imports: a pass-through wrapper belongs to the SDK")


def guest_address(name):
    return int(name[4:], 16) if name != "xstart" else 0


def check_overrides(rows):
    if len(rows) != OVERRIDE_COUNT:
        raise ListError(f"overrides: {OVERRIDE_COUNT} expected, found {len(rows)}")
    names = [r[0] for r in rows]
    for name in names[:-1]:
        if not GAME_FUNCTION.match(name) or guest_address(name) % 4:
            raise ListError(f"overrides: {name!r} is not sub_ and an aligned upper-case guest address")
    check_order(names, "overrides")
    check_pinned(names, PINNED_OVERRIDES, "overrides")
    check_counts([r[1] for r in rows], OVERRIDE_KINDS, "override kinds")
    singles = {n for n, k, _ in rows if k in ("hook", "entry")}
    if singles != set(PINNED_OVERRIDES):
        raise ListError(f"overrides: the single hooks must be {sorted(PINNED_OVERRIDES)}, found {sorted(singles)}")
    probed = [(guest_address(n), k) for n, k, _ in rows if k in ("probe", "d3d")]
    for index, address in PROBE_ROWS.items():
        if probed[index][0] != address:
            raise ListError(f"overrides: probe row {index} must be {address:08X}")
    for index, (address, kind) in enumerate(probed):
        if (kind == "d3d") != (D3D_HOOK_ROWS.get(index) == address):
            raise ListError(f"overrides: probe row {index} ({address:08X}) disagrees with the D3D hooks")
    for name, kind, owner in rows:
        if kind in KIND_OWNERS and owner != KIND_OWNERS[kind]:
            raise ListError(f"overrides: {name} is a {kind} row and belongs to {KIND_OWNERS[kind]}, not {owner}")


def check_owner_files(native, imports, overrides):
    """Each owner names the file that defines its rows (native/<owner>.cpp); the SDK's rows are the SDK's."""
    owners = {r[2] for r in imports + overrides if r[2] != "sdk"}
    for owner in sorted(owners):
        if not (native / f"{owner}.cpp").is_file():
            raise ListError(f"owner {owner!r} names no file: native/{owner}.cpp does not exist")


def landed_set(entries, imports, overrides):
    known = {r[0] for r in imports if r[1] == "host"} | {r[0] for r in overrides}
    owners = {r[2] for r in imports if r[1] == "host"} | {r[2] for r in overrides}
    landed = set()
    for entry in entries:
        if entry in owners:
            landed |= {r[0] for r in imports + overrides if r[2] == entry}
        elif entry in known:
            landed.add(entry)
        else:
            raise ListError(f"landed: {entry!r} is neither a host function nor an owner")
    return landed


def fnv1a64(text):
    h = 0xCBF29CE484222325
    for byte in text.encode():
        h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def list_digest(names):
    return fnv1a64("".join(n + "\n" for n in names))


def x_macro(name, lines):
    body = " \\\n".join("  " + line for line in lines)
    return f"#define {name}(X) \\\n{body}\n"


def lists_header(imports, overrides):
    imports_hash = list_digest([r[0] for r in imports])
    overrides_hash = list_digest([r[0] for r in overrides])
    identity = fnv1a64(f"zq6-contract-v1:{imports_hash:016x}:{overrides_hash:016x}")
    import_enum = ",\n".join(f"  kImp_{r[0]} = {i}" for i, r in enumerate(imports))
    override_enum = ",\n".join(f"  kOvr_{r[0]} = {i}" for i, r in enumerate(overrides))
    return (
        "// Generated from native/rt/lists by gen_boundary.py: do not edit.\n"
        "// The two boundary lists shared by the host and the game module: both sides must agree on every\n"
        "// slot, which the module contract checks through the digests and the identity.\n"
        "#pragma once\n\n#include <cstdint>\n\nnamespace zq6lists {\n\n"
        f"inline constexpr uint32_t kImportCount = {len(imports)};\n"
        f"inline constexpr uint32_t kOverrideCount = {len(overrides)};\n"
        "// FNV-1a 64 over every name followed by a line feed, in slot order.\n"
        f"inline constexpr uint64_t kImportsHash = 0x{imports_hash:016X}ULL;\n"
        f"inline constexpr uint64_t kOverridesHash = 0x{overrides_hash:016X}ULL;\n"
        "// Identity of the contract this build speaks: executable and module must carry the same.\n"
        f"inline constexpr uint64_t kContractIdentity = 0x{identity:016X}ULL;\n\n"
        f"enum ImportSlot : uint32_t {{\n{import_enum}\n}};\n\n"
        f"enum OverrideSlot : uint32_t {{\n{override_enum}\n}};\n\n"
        "}  // namespace zq6lists\n\n"
        "// X(slot, Name, kind): kind is passthrough (a wrapper over the SDK export) or host.\n"
        + x_macro("ZQ6_IMPORT_LIST", [f"X({i}, {n}, {k})" for i, (n, k, _) in enumerate(imports)])
        + "\n// X(slot, name, guest address (0 for xstart), kind): kind is probe, d3d, hook or entry.\n"
        + x_macro("ZQ6_OVERRIDE_LIST",
                  [f"X({i}, {n}, 0x{guest_address(n):08X}, {k})" for i, (n, k, _) in enumerate(overrides)])
    )


def trampolines(overrides):
    out = ["// Generated from native/rt/lists by gen_boundary.py: do not edit.",
           "// Trampoline k jumps through zq6h_originals[k]: one load and one indirect jump, no frame, so the",
           "// game's function runs on its caller's stack and returns straight to it.",
           '\t.section .note.GNU-stack,"",@progbits', "\t.text"]
    for k, (name, _, _) in enumerate(overrides):
        symbol = f"__imp__{name}"
        out += [f"\t.globl {symbol}", f"\t.hidden {symbol}", f"\t.type {symbol},@function", "\t.p2align 4",
                f"{symbol}:", "\tendbr64", f"\tjmp *zq6h_originals+{8 * k}(%rip)", f"\t.size {symbol},.-{symbol}"]
    return "\n".join(out) + "\n"


def probe_table(overrides):
    """The probe and D3D-hook rows in slot order, which is address order: the probe index is the position."""
    probed = [(n, k) for n, k, _ in overrides if k in ("probe", "d3d")]
    return [f"ZQ6_PROBE_{'WRAPPER' if k == 'probe' else 'HOOKED'}({i}, {n[4:]})" for i, (n, k) in enumerate(probed)]


def generated_lines(header, lines):
    return f"// Generated from native/rt/lists by gen_boundary.py: do not edit.\n// {header}\n" + \
        "".join(line + "\n" for line in lines)


def write_if_changed(path, text):
    if not path.exists() or path.read_text() != text:
        path.write_text(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lists", required=True, type=Path, help="folder of the name lists")
    parser.add_argument("--out", required=True, type=Path, help="output folder")
    parser.add_argument("--native", type=Path, help="the native/ folder, whose files the owners name")
    args = parser.parse_args()
    try:
        imports = read_rows(args.lists / "kernel_imports.txt", 3)
        overrides = read_rows(args.lists / "overrides.txt", 3)
        landed_rows = read_rows(args.lists / "landed.txt", 1)
        check_imports(imports)
        check_overrides(overrides)
        if args.native:
            check_owner_files(args.native, imports, overrides)
        landed = landed_set([r[0] for r in landed_rows], imports, overrides)
    except (ListError, OSError) as error:
        print(f"gen_boundary: {error}", file=sys.stderr)
        return 1
    args.out.mkdir(parents=True, exist_ok=True)
    write_if_changed(args.out / "zq6_lists.h", lists_header(imports, overrides))
    write_if_changed(args.out / "import_trace.gen", generated_lines(
        "ZQ6_PASSTHROUGH(slot, Name): the pass-through wrappers.",
        [f"ZQ6_PASSTHROUGH({i}, {n})" for i, (n, k, _) in enumerate(imports) if k == "passthrough"]))
    pending = [f"ZQ6_PENDING_IMPORT({i}, {n})" for i, (n, k, _) in enumerate(imports)
               if k == "host" and n not in landed]
    pending += [f"ZQ6_PENDING_OVERRIDE({i}, {n})" for i, (n, _, _) in enumerate(overrides) if n not in landed]
    write_if_changed(args.out / "zq6host_stubs.gen", generated_lines(
        "Host functions that have not landed: ZQ6_PENDING_IMPORT(slot, Name), ZQ6_PENDING_OVERRIDE(slot, name).",
        pending))
    write_if_changed(args.out / "zq6host_trampolines.S", trampolines(overrides))
    write_if_changed(args.out / "d3d_probe.gen", generated_lines(
        "The call probe's functions by probe index: ZQ6_PROBE_WRAPPER(index, ADDR) for the generated probe "
        "wrappers, ZQ6_PROBE_HOOKED(index, ADDR) for the hand-written D3D hooks.",
        probe_table(overrides)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
