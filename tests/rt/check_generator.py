#!/usr/bin/env python3
"""The boundary generator accepts the checked-in lists and refuses every broken variant of them."""
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

RT = Path(sys.argv[1])
LISTS = ["kernel_imports.txt", "overrides.txt", "landed.txt"]


def rows(text):
    return [line for line in text.splitlines() if line and not line.startswith("#")]


def swap_adjacent(text, index):
    lines = rows(text)
    lines[index], lines[index + 1] = lines[index + 1], lines[index]
    return "\n".join(lines) + "\n"


def replace_row(text, index, new):
    lines = rows(text)
    lines[index] = new
    return "\n".join(lines) + "\n"


def drop_row(text, index):
    lines = rows(text)
    del lines[index]
    return "\n".join(lines) + "\n"


def set_kind(text, index, kind):
    fields = rows(text)[index].split()
    return replace_row(text, index, " ".join([fields[0], kind] + fields[2:]))


# (what is broken, list file, change, text the error names)
BROKEN = [
    ("two imports swapped", "kernel_imports.txt", lambda t: swap_adjacent(t, 10), "does not sort before"),
    ("an import missing", "kernel_imports.txt", lambda t: drop_row(t, 40), "179 expected"),
    ("an import twice", "kernel_imports.txt",
     lambda t: replace_row(t, 1, rows(t)[0]), "does not sort before"),
    ("a pinned slot renamed", "kernel_imports.txt",
     lambda t: replace_row(t, 71, "NtCreateFileX host kernel/hooks_file"), "NtCreateFile must be in slot 71"),
    ("a pass-through made a host function", "kernel_imports.txt",
     lambda t: replace_row(t, 1, "DbgPrint host kernel/hooks_file"), "kernel import kinds"),
    ("a host function moved to another owner", "kernel_imports.txt",
     lambda t: replace_row(t, 2, "ExCreateThread host kernel/hooks_sync"), "host implementation owners"),
    ("a line with a field missing", "kernel_imports.txt",
     lambda t: replace_row(t, 0, "DbgBreakPoint passthrough"), "expected 3 fields"),
    ("an override missing", "overrides.txt", lambda t: drop_row(t, 915), "916 expected"),
    ("a lower-case address", "overrides.txt",
     lambda t: replace_row(t, 1, "sub_823b0010 probe diagnostics/d3d_probe"), "upper-case guest address"),
    ("an unaligned address", "overrides.txt",
     lambda t: replace_row(t, 1, "sub_823B0012 probe diagnostics/d3d_probe"), "aligned"),
    ("two overrides swapped", "overrides.txt", lambda t: swap_adjacent(t, 300), "does not sort before"),
    ("a D3D hook made a probe wrapper and back elsewhere", "overrides.txt",
     lambda t: set_kind(set_kind(t, 241, "probe"), 242, "d3d"), "disagrees with the D3D hooks"),
    ("the spin hook moved", "overrides.txt",
     lambda t: set_kind(set_kind(t, 544, "probe"), 545, "hook"), "the single hooks must be"),
    ("a probe wrapper given to another owner", "overrides.txt",
     lambda t: replace_row(t, 1, "sub_823B0010 probe diagnostics/d3d_hooks"), "belongs to diagnostics/d3d_probe"),
    ("a D3D hook given to the probe", "overrides.txt",
     lambda t: replace_row(t, 241, "sub_823BCA80 d3d diagnostics/d3d_probe"), "belongs to diagnostics/d3d_hooks"),
    ("an unknown landed name", "landed.txt", lambda t: t + "NtCreateFiles\n", "neither a host function"),
    ("a pass-through wrapper landed", "landed.txt", lambda t: t + "DbgPrint\n", "neither a host function"),
]


def generate(lists, out):
    return subprocess.run([sys.executable, str(RT / "gen_boundary.py"), "--lists", str(lists), "--out", str(out)],
                          capture_output=True, text=True)


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)

        def case_dir(name, file=None, change=None):
            lists = tmp / name
            lists.mkdir()
            for list_name in LISTS:
                text = (RT / "lists" / list_name).read_text()
                if list_name == file:
                    text = change(text)
                (lists / list_name).write_text(text)
            return lists

        good = generate(case_dir("good"), tmp / "good-out")
        if good.returncode != 0:
            failures.append(f"the checked-in lists are refused: {good.stderr}")
        else:
            # The probe table: every probe and D3D-hook row once, numbered from 0 in address order.
            table = [line for line in (tmp / "good-out" / "d3d_probe.gen").read_text().splitlines()
                     if line.startswith("ZQ6_PROBE_")]
            wrappers = [line for line in table if line.startswith("ZQ6_PROBE_WRAPPER(")]
            if (len(table), len(wrappers)) != (912, 865) or table[0] != "ZQ6_PROBE_WRAPPER(0, 823B0010)" \
                    or table[911] != "ZQ6_PROBE_WRAPPER(911, 82539D48)" \
                    or "ZQ6_PROBE_HOOKED(778, 823D4CC8)" not in table or any("823C6B50" in t for t in table):
                failures.append(f"probe table: {len(table)} rows, {len(wrappers)} wrappers, first {table[:1]}")
        for i, (what, file, change, reason) in enumerate(BROKEN):
            result = generate(case_dir(f"case{i}", file, change), tmp / f"out{i}")
            if result.returncode != 1 or reason not in result.stderr:
                failures.append(f"{what}: status {result.returncode}, {result.stderr.strip()!r}")

        # Each owner names the file that defines its rows.
        native = RT.parent
        named = subprocess.run([sys.executable, str(RT / "gen_boundary.py"), "--lists", str(RT / "lists"),
                                "--out", str(tmp / "named-out"), "--native", str(native)], capture_output=True, text=True)
        if named.returncode != 0:
            failures.append(f"an owner of the checked-in lists names no file: {named.stderr.strip()!r}")
        moved = case_dir("moved", "overrides.txt", lambda t: t.replace("hook rt/hooks_misc", "hook rt/hooks_spin"))
        unnamed = subprocess.run([sys.executable, str(RT / "gen_boundary.py"), "--lists", str(moved),
                                  "--out", str(tmp / "moved-out"), "--native", str(native)],
                                 capture_output=True, text=True)
        if unnamed.returncode != 1 or "names no file" not in unnamed.stderr:
            failures.append(f"an owner naming no file: status {unnamed.returncode}, {unnamed.stderr.strip()!r}")

        # Landing a whole owner removes exactly its fallbacks.
        landed = generate(case_dir("landed", "landed.txt", lambda t: "kernel/hooks_sync\nsub_823C6B50\n"),
                          tmp / "landed-out")
        stubs = (tmp / "landed-out" / "zq6host_stubs.gen").read_text() if landed.returncode == 0 else ""
        lines = stubs.splitlines()
        pending_imports = sum(line.startswith("ZQ6_PENDING_IMPORT(") for line in lines)
        pending_overrides = sum(line.startswith("ZQ6_PENDING_OVERRIDE(") for line in lines)
        if (pending_imports, pending_overrides) != (63 - 13, 915) or "KfAcquireSpinLock)" in stubs \
                or "sub_823C6B50)" in stubs:
            failures.append(f"landing: {pending_imports} imports and {pending_overrides} overrides still pending")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
