#!/usr/bin/env python3
"""The include check of the native folders passes plain includes and refuses every way round the floors.

Each case is one include line in a file of a small tree laid out as native/ is (native/kernel holding the
file, native/os below it, native/overlay above it); the check runs on native/kernel alone.
"""
import subprocess
import sys
import tempfile
from pathlib import Path

CHECK = Path(sys.argv[1])

# (what, the include line, refused, words the refusal names)
CASES = [
    ("a root name of a lower folder", '#include "os/zq6os.h"', False, None),
    ("a root name in angle brackets", "#include <os/zq6os.h>", False, None),
    ("a system header", "#include <vector>", False, None),
    ("a file beside it", '#include "hooks_file.h"', False, None),
    ("a file below it", '#include "detail/tables.h"', False, None),
    ("a root name out of reach (the roots refuse it)", '#include "overlay/fps_meter.h"', False, None),
    ("up out of the folder beside the file", '#include "../overlay/fps_meter.h"', True,
     '"../overlay/fps_meter.h"'),
    ("up through a root's link", '#include "os/../overlay/fps_meter.h"', True, '"os/../overlay/fps_meter.h"'),
    ("up through a root's link in angle brackets", "#include <os/../overlay/fps_meter.h>", True,
     "<os/../overlay/fps_meter.h>"),
    ("up and back into its own folder", '#include "detail/../hooks_file.h"', True, '"detail/../hooks_file.h"'),
    ("spaces around the hash", "  #  include <../overlay/fps_meter.h>", True, "<../overlay/fps_meter.h>"),
    ("the next header of that name", "#include_next <os/../overlay/fps_meter.h>", True,
     "<os/../overlay/fps_meter.h>"),
]


def tree(root):
    for name in ["kernel/hooks_file.h", "kernel/detail/tables.h", "os/zq6os.h", "overlay/fps_meter.h"]:
        path = root / "native" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("#pragma once\n")


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        tree(root)
        folder = root / "native" / "kernel"
        source = folder / "hooks_sync.cpp"
        stamp = root / "includes.ok"
        for what, line, refused, named in CASES:
            source.write_text(f"// {what}\n{line}\nint value = 1;\n")
            stamp.unlink(missing_ok=True)
            run = subprocess.run([sys.executable, str(CHECK), str(folder), str(stamp), str(source)],
                                 capture_output=True, text=True)
            if refused:
                if run.returncode != 1 or stamp.exists():
                    failures.append(f"{what}: {line} passed (exit {run.returncode})")
                elif f"{source}:2: #include {named}" not in run.stderr:
                    failures.append(f"{what}: the refusal does not name line 2 and {named}:\n{run.stderr}")
            elif run.returncode != 0 or not stamp.exists():
                failures.append(f"{what}: {line} was refused (exit {run.returncode}):\n{run.stderr}")
    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"{len(CASES) - len(failures)} of {len(CASES)} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
