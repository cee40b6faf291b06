#!/usr/bin/env python3
"""The switch-table check finds the names the sources read, and judges small READMEs as it should."""
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import check_switch_table as check  # noqa: E402

# (what the source shows, its text, the switch names found, the run-time prefixes found)
SOURCES = [
    ("a switch reading", 'bool on = zq6os::SwitchSet("ZQ6_A");', {"ZQ6_A"}, []),
    ("getenv", 'const char* v = std::getenv("ZQ6_B");', {"ZQ6_B"}, []),
    ("a table of names", 'const char* kNames[] = {"ZQ6_C", "ZQ6_D"};', {"ZQ6_C", "ZQ6_D"}, []),
    ("a name set for a child", 'options.env.emplace_back("ZQ6_E", path);', {"ZQ6_E"}, []),
    ("adjacent literals joined", 'SwitchText("ZQ6_" "F");', {"ZQ6_F"}, []),
    ("comments", '// SwitchSet("ZQ6_G")\n/* "ZQ6_H" */ int x;', set(), []),
    ("a message naming a switch", 'std::perror("ZQ6_I: open");', set(), []),
    ("a quote in a character literal", "char q = '\"'; SwitchSet(\"ZQ6_J\");", {"ZQ6_J"}, []),
    ("a quote in a character literal before a comment", "char q = '\"'; /* \"ZQ6_K\" */", set(), []),
    ("a digit separator", "int n = 1'000; SwitchSet(\"ZQ6_L\"); char c = 'x';", {"ZQ6_L"}, []),
    ("a raw string", 'auto s = R"(ZQ6_M)";', {"ZQ6_M"}, []),
    ("a raw string holding quotes", 'auto s = R"x(a)" "ZQ6_N")x";', set(), []),
    ("an escaped quote", 'auto s = "a\\"ZQ6_O\\"b";', set(), []),
    ("a prefixed literal", 'auto s = u8"ZQ6_P";', {"ZQ6_P"}, []),
    ("not a name", 'auto s = "ZQ6_lower"; auto t = "XZQ6_Q";', set(), []),
    ("a name completed at run time", 'SwitchText((std::string("ZQ6_SKIP_") + kind).c_str());', set(),
     ["ZQ6_SKIP_"]),
    ("a bare prefix", 'std::string name = "ZQ6_";', set(), ["ZQ6_"]),
]


def table(*rows):
    lines = ["# zq6", "", "## Environment switches", "", "| Switch | What it does | Default |", "|---|---|---|"]
    return "\n".join(lines + list(rows) + ["", "## Layout", "", "`ZQ6_LATER` is no row of the table.", ""])


ROW_A = "| `ZQ6_A` | Turns A on. | off |"
ROW_B = "| `ZQ6_B` | A `x|y` value (a bar inside code). | `x` |"

# (what the README shows, its text, texts every problem line must hold, one each, in order)
READMES = [
    ("the table is true", table(ROW_A, ROW_B), []),
    ("a switch missing", table(ROW_A), ["ZQ6_B (read in a.cpp) is missing"]),
    ("a switch no longer read", table(ROW_A, ROW_B, "| `ZQ6_Z` | Gone. | off |"), ["ZQ6_Z is no longer read"]),
    ("a switch twice", table(ROW_A, ROW_B, ROW_A), ["ZQ6_A is listed twice"]),
    ("a row without its default", table(ROW_A, "| `ZQ6_B` | B. | |"), ["a row needs three cells"]),
    ("no section", "# zq6\n\n| `ZQ6_A` | A. | off |\n| `ZQ6_B` | B. | off |\n",
     ['no section "## Environment switches"', "ZQ6_A (read in a.cpp, sub/b.h) is missing",
      "ZQ6_B (read in a.cpp) is missing"]),
    ("a section without a table", "## Environment switches\n\n`ZQ6_A` and `ZQ6_B` in prose.\n",
     ["holds no table", "ZQ6_A (read in a.cpp, sub/b.h) is missing", "ZQ6_B (read in a.cpp) is missing"]),
]


def main():
    failures = []
    for what, text, names, prefixes in SOURCES:
        literals = check.string_literals(text)
        found = {s for s in literals if check.NAME.fullmatch(s)}
        starts = [s for s in literals if not check.NAME.fullmatch(s) and check.PREFIX.fullmatch(s)]
        if found != names or starts != prefixes:
            failures.append(f"{what}: names {sorted(found)}, prefixes {starts} from {literals}")

    with tempfile.TemporaryDirectory() as tmp:
        native = Path(tmp) / "native"
        (native / "sub").mkdir(parents=True)
        (native / "a.cpp").write_text('bool a = SwitchSet("ZQ6_A");\nconst char* b = SwitchText("ZQ6_B");\n')
        (native / "sub" / "b.h").write_text('// the same switch read again elsewhere\nSwitchOn("ZQ6_A");\n')
        (native / "gen.py").write_text('print("ZQ6_NOT_CPP")\n')
        (native / "CMakeLists.txt").write_text('set(X "ZQ6_NOT_CPP")\n')
        names, prefixes = check.names_read(native)
        if names != {"ZQ6_A": ["a.cpp", "sub/b.h"], "ZQ6_B": ["a.cpp"]} or prefixes:
            failures.append(f"the fixture folder: {names}, {prefixes}")
        for what, text, expected in READMES:
            problems = check.check(text, native)
            if len(problems) != len(expected) or any(e not in p for e, p in zip(expected, problems)):
                failures.append(f"{what}: {problems}")

        # The command: status 0 and silence for a true table, 1 and the problems otherwise.
        readme = Path(tmp) / "README.md"
        for text, status, said in [(table(ROW_A, ROW_B), 0, ""), (table(ROW_A), 1, "ZQ6_B (read in a.cpp)")]:
            readme.write_text(text)
            run = subprocess.run([sys.executable, str(HERE / "check_switch_table.py"), str(readme), str(native)],
                                 capture_output=True, text=True)
            if run.returncode != status or said not in run.stdout or (status == 0 and run.stdout):
                failures.append(f"the command: status {run.returncode}, {run.stdout!r} {run.stderr!r}")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
