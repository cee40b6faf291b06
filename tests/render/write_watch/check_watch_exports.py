#!/usr/bin/env python3
"""The executable exports read, pread, pread64, mprotect and fread, and no other symbol of its own.

Besides these five, an executable's dynamic symbol table holds only what the linker must share with
the shared libraries it links (names they define or use, such as inline functions of the C++ library):
every other exported name would let a library bind to an unrelated definition of the program, as
linking with -rdynamic does."""
import re
import subprocess
import sys

INTERPOSERS = {"read", "pread", "pread64", "mprotect", "fread"}
LINKER_MARKS = {"_end", "_edata", "__bss_start", "_IO_stdin_used", "__data_start", "data_start"}


def dynamic_symbols(path):
    """(defined, all) names of a file's dynamic symbol table."""
    out = subprocess.run(["readelf", "--dyn-syms", "-W", path], capture_output=True, text=True,
                         check=True).stdout
    defined, every = set(), set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 8 or not fields[0].endswith(":"):
            continue
        name = fields[7].split("@")[0]
        every.add(name)
        if fields[6] != "UND":
            defined.add(name)
    return defined, every


def needed_libraries(exe):
    out = subprocess.run(["ldd", exe], capture_output=True, text=True, check=True).stdout
    return re.findall(r"=>\s+(/\S+)", out)


def main():
    exe = sys.argv[1]
    exported, _ = dynamic_symbols(exe)
    failures = [f"not exported: {name}" for name in sorted(INTERPOSERS - exported)]
    known = set()
    for library in needed_libraries(exe):
        known |= dynamic_symbols(library)[1]
    own = sorted(exported - INTERPOSERS - LINKER_MARKS - known)
    failures += [f"exported, unknown to every library: {name}" for name in own]
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
