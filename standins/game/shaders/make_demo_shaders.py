#!/usr/bin/env python3
"""Writes the demo game's D3D shader containers from their one description (shaders.json).

  make_demo_shaders.py --description shaders.json --header demo_shaders.h --gen-dir <game>/gen

The header holds the containers' bytes for the demo module; the gen folder gets, for each shader,
<name>.fxc (the container) and <name>.glsl (the GLSL standing in for its translation), which the shader
pipeline turns into shaders.pak. Both come from the same bytes, so the pack's keys match the module's.
A shader with "pack": false is left out of gen/ (the game has it, the pack does not). A shader whose
pack entry needs a flags word ("pack_flags") or a dependent vertex-fetch mask ("dependent_mask") gets
<name>.entry beside them, lines "flags <value>" and "dependent_mask <value>".

A container, big-endian:
  +0   10 2A 11, kind (1 vertex, 0 pixel)    +4  data-area offset D    +8  data-area size S
  +24  offset I of the shader-information block                   +28 8 bytes of zero
  I:   +0 microcode offset M in the data area, +4 microcode size G in bytes,
       +0x18 count E of declaration words, +0x1C count F of vertex elements,
       +0x24 the E declaration words, then the F element words
       (instruction index | usage << 12 | usage index << 16)
  D:   M bytes of zero, then the G bytes of microcode (big-endian words)
"""
import argparse
import json
import pathlib
import struct
import sys

MAGIC = bytes([0x10, 0x2A, 0x11])
INFO_OFFSET = 36          # the information block follows the header
MICROCODE_OFFSET = 16     # within the data area
SELECTS = {"x": 0, "y": 1, "z": 2, "w": 3, "0": 4, "1": 5}
EXEC_OPCODES = {1, 2, 3, 4, 5, 6, 13, 14}
VERTEX_FETCH_OPCODE = 0
TEXTURE_FETCH_OPCODE = 1


class DescriptionError(Exception):
    pass


def word(text):
    return int(text, 0) if isinstance(text, str) else int(text)


def swizzle(text):
    if len(text) != 4 or any(c not in SELECTS for c in text):
        raise DescriptionError(f"swizzle {text!r} is not four of {''.join(SELECTS)}")
    return sum(SELECTS[c] << (3 * i) for i, c in enumerate(text))


def clause(cf):
    """(opcode, address, count, sequence) of one control-flow instruction."""
    opcode = cf.get("opcode", 0)
    if opcode == 0:
        return 0, 0, 0, 0
    address, count = cf["address"], cf["count"]
    if not (0 <= address < 4096 and 0 <= count <= 7):
        raise DescriptionError(f"clause {cf} out of range")
    sequence = sum(1 << (2 * j) for j in cf.get("fetches", []))
    return opcode, address, count, sequence


def control_flow_pair(a, b):
    op_a, addr_a, count_a, seq_a = clause(a)
    op_b, addr_b, count_b, seq_b = clause(b)
    w0 = addr_a | count_a << 12 | seq_a << 16
    w1 = op_a << 12 | addr_b << 16 | count_b << 28
    w2 = seq_b | op_b << 28
    return [w0 & 0xFFFFFFFF, w1 & 0xFFFFFFFF, w2 & 0xFFFFFFFF]


def vertex_fetch(f, last_slot):
    mini = bool(f.get("mini", False))
    slot = last_slot if mini else f["slot"]
    if slot is None:
        raise DescriptionError("a mini vertex fetch needs a full one before it")
    offset = f["offset"] & 0x7FFFFF
    w0 = VERTEX_FETCH_OPCODE | f["dest"] << 12 | (slot // 3) << 20 | (slot % 3) << 25
    w1 = (swizzle(f["swizzle"]) | int(f.get("signed", False)) << 12 | int(f.get("integer", False)) << 13
          | f["format"] << 16 | int(mini) << 30)
    w2 = f["stride"] | offset << 8
    return [w0, w1, w2], slot


def texture_fetch(f):
    if not 0 <= f["slot"] < 32:
        raise DescriptionError(f"texture fetch constant {f['slot']} out of range")
    w0 = TEXTURE_FETCH_OPCODE | f["dest"] << 12 | f["slot"] << 20
    w1 = swizzle(f["swizzle"])
    return [w0, w1, 0]


def microcode(shader):
    words = []
    for pair in shader["control_flow"]:
        words += control_flow_pair(*pair)
    first = len(shader["control_flow"])
    fetch_at = set()
    last_slot = None
    for i, ins in enumerate(shader["instructions"]):
        if "vertex_fetch" in ins:
            three, last_slot = vertex_fetch(ins["vertex_fetch"], last_slot)
            fetch_at.add(first + i)
        elif "texture_fetch" in ins:
            three = texture_fetch(ins["texture_fetch"])
        elif "alu" in ins:
            three = [word(w) for w in ins["alu"]]
        else:
            raise DescriptionError(f"instruction {ins} is neither a fetch nor ALU")
        if len(three) != 3:
            raise DescriptionError(f"instruction {ins} is not three words")
        words += three
    for e in shader["elements"]:
        if e["instruction"] not in fetch_at:
            raise DescriptionError(f"{shader['name']}: element {e} names no vertex fetch")
    return words


def container(shader):
    vertex = shader["stage"] == "vertex"
    if shader["stage"] not in ("vertex", "pixel"):
        raise DescriptionError(f"{shader['name']}: stage {shader['stage']!r}")
    code = microcode(shader)
    declarations = [word(w) for w in shader["declarations"]]
    elements = [e["instruction"] | e["usage"] << 12 | e["usage_index"] << 16 for e in shader["elements"]]
    if not vertex and elements:
        raise DescriptionError(f"{shader['name']}: a pixel shader has no vertex elements")
    info = struct.pack(">II16xII4x", MICROCODE_OFFSET, 4 * len(code), len(declarations), len(elements))
    info += struct.pack(f">{len(declarations) + len(elements)}I", *declarations, *elements)
    data_offset = (INFO_OFFSET + len(info) + 15) // 16 * 16
    data = bytes(MICROCODE_OFFSET) + struct.pack(f">{len(code)}I", *code)
    header = MAGIC + bytes([1 if vertex else 0]) + struct.pack(">II12xI8x", data_offset, len(data), INFO_OFFSET)
    assert len(header) == INFO_OFFSET
    body = header + info
    return body + bytes(data_offset - len(body)) + data


def write_if_changed(path, data):
    path = pathlib.Path(path)
    if path.exists() and path.read_bytes() == data:
        return
    path.write_bytes(data)


def header_text(shaders):
    lines = [
        "// Generated by standins/game/shaders/make_demo_shaders.py from shaders.json: do not edit.",
        "#pragma once",
        "",
        "#include <cstdint>",
        "",
        "namespace demo::shaders {",
        "",
        "struct Container {",
        "  const char* name;",
        "  bool vertex;",
        "  const uint8_t* bytes;  // big-endian, as the game holds it",
        "  uint32_t size;",
        "};",
        "",
    ]
    for name, _, data, _ in shaders:
        lines.append(f"inline constexpr uint8_t k_{name}[] = {{")
        for i in range(0, len(data), 16):
            lines.append("    " + ", ".join(f"0x{b:02X}" for b in data[i:i + 16]) + ",")
        lines.append("};")
    lines.append("")
    lines.append("// The containers whose translations are in shaders.pak, then those the pack lacks.")
    for array, packed in (("kContainers", True), ("kUnpackedContainers", False)):
        lines.append(f"inline constexpr Container {array}[] = {{")
        for name, vertex, data, in_pack in shaders:
            if in_pack == packed:
                lines.append(f'    {{"{name}", {"true" if vertex else "false"}, k_{name}, {len(data)}}},')
        lines.append("};")
    lines += ["", "}  // namespace demo::shaders", ""]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--description", required=True, type=pathlib.Path)
    parser.add_argument("--header", required=True, type=pathlib.Path)
    parser.add_argument("--gen-dir", required=True, type=pathlib.Path)
    args = parser.parse_args()
    try:
        description = json.loads(args.description.read_text())
        shaders = []
        for s in description["shaders"]:
            if not s["name"].isidentifier():
                raise DescriptionError(f"{s['name']!r} is not a plain name")
            shaders.append((s["name"], s["stage"] == "vertex", container(s), bool(s.get("pack", True))))
        args.gen_dir.mkdir(parents=True, exist_ok=True)
        wanted = set()
        for s, (name, _, data, _) in zip(description["shaders"], shaders):
            if not s.get("pack", True):
                continue
            glsl = (args.description.parent / s["glsl"]).read_bytes()
            write_if_changed(args.gen_dir / f"{name}.fxc", data)
            write_if_changed(args.gen_dir / f"{name}.glsl", glsl)
            wanted |= {f"{name}.fxc", f"{name}.glsl"}
            flags, mask = word(s.get("pack_flags", 0)), word(s.get("dependent_mask", 0))
            if not (0 <= flags <= 0xFFFFFFFF and 0 <= mask <= 0xFF):
                raise DescriptionError(f"{name}: pack flags {flags:#x} or dependent mask {mask:#x} out of range")
            if flags or mask:
                write_if_changed(args.gen_dir / f"{name}.entry", f"flags {flags:#x}\ndependent_mask {mask:#x}\n".encode())
                wanted.add(f"{name}.entry")
        for stale in args.gen_dir.iterdir():
            if stale.name not in wanted and stale.is_file():
                stale.unlink()
        args.header.parent.mkdir(parents=True, exist_ok=True)
        write_if_changed(args.header, header_text(shaders).encode())
        # The header is the build's sign that gen/ is complete: always touch it.
        args.header.touch()
    except (DescriptionError, KeyError, OSError, ValueError) as e:
        print(f"make_demo_shaders: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
