#!/usr/bin/env python3
"""No table, wrapper, replacement, trampoline or guest-ABI callback is exported from the executable."""
import re
import subprocess
import sys

BOUNDARY = re.compile(r"^(zq6h_\w+|__wrap___imp__\w+|__imp__sub_[0-9A-F]{8}|__imp__xstart|sub_[0-9A-F]{8}|xstart|"
                      r"zq6_(resolve_indirect|guest_tick_count|global_lock|global_unlock|global_try_lock|"
                      r"mmio_load|mmio_store|log|spin_hint))$")


def symbols(exe, option):
    out = subprocess.run(["readelf", option, "-W", exe], capture_output=True, text=True, check=True).stdout
    found = []
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[0].endswith(":") and fields[6] != "UND":
            found.append(fields[7].split("@")[0])
    return found


def main():
    exe = sys.argv[1]
    present = [s for s in symbols(exe, "--syms") if BOUNDARY.match(s)]
    if "zq6h_imports" not in present or "__imp__xstart" not in present:
        print("FAIL: the executable does not hold the boundary tables (or is stripped)")
        return 1
    exported = [s for s in symbols(exe, "--dyn-syms") if BOUNDARY.match(s)]
    for symbol in exported:
        print("FAIL: exported:", symbol)
    return 1 if exported else 0


if __name__ == "__main__":
    sys.exit(main())
