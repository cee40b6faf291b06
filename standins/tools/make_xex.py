#!/usr/bin/env python3
"""Writes a small console executable image (XEX2 layout, big-endian) for a game data folder.

The header carries the optional fields the runtime reads (entry point, image base, default stack size,
TLS info, execution info with the title id); the image bytes follow the header unpacked.
"""
import argparse
import struct
from pathlib import Path

MAGIC = b"XEX2"
KEY_ENTRY_POINT = 0x00010100
KEY_IMAGE_BASE_ADDRESS = 0x00010201
KEY_DEFAULT_STACK_SIZE = 0x00020200
KEY_TLS_INFO = 0x00020104
KEY_EXECUTION_INFO = 0x00040006
FIXED_HEADER_SIZE = 0x18


def image_bytes(size):
    """A recognisable, deterministic image: a tag, then a byte pattern."""
    tag = b"ZQ6 demo image\0\0"
    pattern = bytes((i * 7 + 3) & 0xFF for i in range(max(size - len(tag), 0)))
    return (tag + pattern)[:size]


def build(title_id, entry, image_base, stack_size, tls_slots, image_size):
    inline = [(KEY_ENTRY_POINT, entry), (KEY_IMAGE_BASE_ADDRESS, image_base), (KEY_DEFAULT_STACK_SIZE, stack_size)]
    keys = len(inline) + 2
    data_offset = FIXED_HEADER_SIZE + keys * 8
    tls_info = struct.pack(">4I", tls_slots, 0, 0, 0)
    # media id, version, base version, title id, platform, executable type, disc number, disc count
    execution_info = struct.pack(">4I4B4x", 0, 0x00000001, 0, title_id, 0, 0, 1, 1)
    tls_offset = data_offset
    execution_offset = tls_offset + len(tls_info)
    image_offset = (execution_offset + len(execution_info) + 0xF) & ~0xF
    pairs = inline + [(KEY_TLS_INFO, tls_offset), (KEY_EXECUTION_INFO, execution_offset)]
    header = MAGIC + struct.pack(">5I", 0, image_offset, 0, 0, len(pairs))
    header += b"".join(struct.pack(">2I", k, v) for k, v in pairs)
    header += tls_info + execution_info
    header += b"\0" * (image_offset - len(header))
    return header + image_bytes(image_size)


def number(text):
    return int(text, 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("output", type=Path)
    parser.add_argument("--title-id", type=number, required=True)
    parser.add_argument("--entry", type=number, required=True)
    parser.add_argument("--image-base", type=number, required=True)
    parser.add_argument("--stack-size", type=number, default=0x40000)
    parser.add_argument("--tls-slots", type=number, default=64)
    parser.add_argument("--image-size", type=number, default=0x1000)
    args = parser.parse_args()
    args.output.parent.mkdir(parents=True, exist_ok=True)
    args.output.write_bytes(build(args.title_id, args.entry, args.image_base, args.stack_size, args.tls_slots,
                                  args.image_size))


if __name__ == "__main__":
    main()
