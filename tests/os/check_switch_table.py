#!/usr/bin/env python3
"""The README's table of environment switches lists exactly the switches the host reads.

A switch is a string literal that is a whole ZQ6_ name in the C++ sources under native/: the names the
switch readings (os/switches.h), the trace files and the other readers take, those in tables of names,
and those set for the children zq6 starts. Adjacent literals are joined, as the compiler joins them;
comments are left out. A literal that is only the beginning of a name ("ZQ6_SKIP_INTRO_", to be
completed at run time) cannot be listed and is refused: spell each switch out.

The table is the markdown table under the README's heading "## Environment switches": one row per
switch, its name in backticks in the first cell, then what it does and its default, neither empty.

Usage: check_switch_table.py README NATIVE_FOLDER
Prints every switch missing from the table, every row naming a switch no longer read, and every
malformed row; exits 1 when there is any, 0 otherwise.
"""
import re
import sys
from pathlib import Path

SOURCE_SUFFIXES = {".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".inc", ".ipp"}
NAME = re.compile(r"ZQ6_[A-Z0-9_]*[A-Z0-9]")
PREFIX = re.compile(r"ZQ6_(?:[A-Z0-9_]*_)?")
HEADING = "## Environment switches"
TABLE_NAME = re.compile(r"`(ZQ6_[A-Za-z0-9_]*)`")


RAW_OPEN = re.compile(r'(?:u8|u|U|L)?R"([^ ()\\\t\v\f\n]{0,16})\(')
PLAIN_OPEN = re.compile(r'(?:u8|u|U|L)?"')
CHAR_OPEN = re.compile(r"(?:u8|u|U|L)?'")
IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
NUMBER = re.compile(r"\.?[0-9](?:[eEpP][+-]|'[0-9A-Za-z_]|[0-9A-Za-z_.])*")


def quoted_end(text, j, quote):
    """The index of the quote that closes a literal whose text starts at j (the line's end if none)."""
    n = len(text)
    while j < n and text[j] != quote and text[j] != "\n":
        j += 2 if text[j] == "\\" else 1
    return min(j, n)


def string_literals(text):
    """The string literals of C++ source text, adjacent ones joined, in order; comments skipped.

    The text is read token by token (comments, literals, identifiers, numbers, the rest one character at a
    time), so a quote inside a comment, a character literal or a number's digit separator starts nothing.
    Escapes are kept as written: a switch name has none."""
    literals = []
    joined = None  # the literal being joined, until a token other than a literal comes
    i, n = 0, len(text)

    def token_ends():
        nonlocal joined
        if joined is not None:
            literals.append(joined)
            joined = None

    while i < n:
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
            continue
        if text[i].isspace():
            i += 1
            continue
        raw = RAW_OPEN.match(text, i)
        if raw:
            close = ")" + raw.group(1) + '"'
            end = text.find(close, raw.end())
            end = n if end < 0 else end
            joined = (joined or "") + text[raw.end():end]
            i = end + len(close)
            continue
        plain = PLAIN_OPEN.match(text, i)
        if plain:
            end = quoted_end(text, plain.end(), '"')
            joined = (joined or "") + text[plain.end():end]
            i = end + 1
            continue
        token_ends()
        char = CHAR_OPEN.match(text, i)
        if char:
            i = quoted_end(text, char.end(), "'") + 1
            continue
        word = IDENTIFIER.match(text, i) or NUMBER.match(text, i)
        i = word.end() if word else i + 1
    token_ends()
    return literals


def names_read(native):
    """({switch name: [files]}, [(file, literal)] of the names left to be completed at run time)."""
    names, prefixes = {}, []
    for path in sorted(Path(native).rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        relative = str(path.relative_to(native))
        for literal in string_literals(path.read_text(encoding="utf-8", errors="replace")):
            if NAME.fullmatch(literal):
                names.setdefault(literal, [])
                if relative not in names[literal]:
                    names[literal].append(relative)
            elif PREFIX.fullmatch(literal):
                prefixes.append((relative, literal))
    return names, prefixes


def split_row(line):
    """The cells of a markdown table row; a bar inside backticks or escaped stays in its cell."""
    cells, cell, code, i = [], "", False, 0
    body = line.strip()
    body = body[1:] if body.startswith("|") else body
    while i < len(body):
        c = body[i]
        if c == "\\" and i + 1 < len(body):
            cell += body[i:i + 2]
            i += 2
            continue
        if c == "`":
            code = not code
        if c == "|" and not code:
            cells.append(cell.strip())
            cell = ""
        else:
            cell += c
        i += 1
    if cell.strip():
        cells.append(cell.strip())
    return cells


def table_rows(readme_text):
    """([(line number, [names], cells)] of the switch table, [problems of its form])."""
    lines = readme_text.splitlines()
    try:
        start = next(k for k, line in enumerate(lines) if line.strip() == HEADING)
    except StopIteration:
        return [], [f'no section "{HEADING}"']
    rows, problems = [], []
    for k in range(start + 1, len(lines)):
        line = lines[k]
        if line.startswith("## ") or line.startswith("# "):
            break
        if not line.lstrip().startswith("|"):
            continue
        cells = split_row(line)
        if all(re.fullmatch(r":?-+:?", cell) for cell in cells):
            continue  # the separator row
        found = TABLE_NAME.findall(cells[0]) if cells else []
        if not found:
            continue  # the heading row
        if len(cells) != 3 or not cells[1] or not cells[2]:
            problems.append(f"README line {k + 1}: a row needs three cells (switch, what it does, default): "
                            f"{line.strip()}")
        rows.append((k + 1, found, cells))
    if not rows:
        problems.append(f'the section "{HEADING}" holds no table of switches')
    return rows, problems


def check(readme_text, native):
    """Every problem, one line each; none when the table is true."""
    names, prefixes = names_read(native)
    rows, problems = table_rows(readme_text)
    listed = {}
    for line, found, _ in rows:
        for name in found:
            if name in listed:
                problems.append(f"README line {line}: {name} is listed twice (also on line {listed[name]})")
            else:
                listed[name] = line
    for file, literal in prefixes:
        problems.append(f'{file}: "{literal}" is the beginning of a switch name: spell out each switch read')
    for name in sorted(set(names) - set(listed)):
        problems.append(f"{name} (read in {', '.join(names[name])}) is missing from the README's switch table")
    for name in sorted(set(listed) - set(names)):
        problems.append(f"README line {listed[name]}: {name} is no longer read in native/")
    return problems


def main(argv):
    if len(argv) != 3:
        print("usage: check_switch_table.py README NATIVE_FOLDER", file=sys.stderr)
        return 2
    problems = check(Path(argv[1]).read_text(encoding="utf-8"), Path(argv[2]))
    for problem in problems:
        print(problem)
    if problems:
        print(f"check_switch_table: {len(problems)} problem(s) with the table under \"{HEADING}\"")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
