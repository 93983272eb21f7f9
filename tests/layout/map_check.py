#!/usr/bin/env python3
"""docs/ARCHITECTURE.md's Layout table stays true of the tree.

- The table is one table: no blank line inside it, and every row has the header's cells.
- Every library folder of src/ (a folder whose CMakeLists.txt makes a library) has its row, and
  every library a row names exists.
- Every front door a row names (the last cell's file names) exists in the row's folder.

    python3 tests/layout/map_check.py <source root>
"""
import pathlib
import re
import sys

TICKED = re.compile(r"`([^`]+)`")
FILE_NAME = re.compile(r"^[\w./-]+\.(?:hpp|cpp|h|ts|tsx|mjs|js|py|css|json|md)$")


def cells(line: str) -> list[str]:
    inner = line.strip()
    if not (inner.startswith("|") and inner.endswith("|")):
        return []
    # A cell's text may hold `a | b` inside backticks; split only outside them.
    out, cell, ticked = [], "", False
    for ch in inner[1:-1]:
        if ch == "`":
            ticked = not ticked
        if ch == "|" and not ticked:
            out.append(cell.strip())
            cell = ""
        else:
            cell += ch
    out.append(cell.strip())
    return out


def layout_rows(text: str) -> tuple[list[str], list[tuple[int, list[str]]], list[str]]:
    lines = text.splitlines()
    start = lines.index("## Layout")
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
    faults, header, rows = [], [], []
    table_lines = [i for i in range(start + 1, end) if lines[i].lstrip().startswith("|")]
    if not table_lines:
        return [], [], ["the Layout section holds no table"]
    for i in range(table_lines[0], table_lines[-1] + 1):
        if not lines[i].lstrip().startswith("|"):
            faults.append(f"line {i + 1}: the Layout table is broken by a line that is not a row "
                          "(Markdown ends the table there, and the rows after it are not drawn)")
    header = cells(lines[table_lines[0]])
    for i in table_lines[2:]:
        row = cells(lines[i])
        if len(row) != len(header):
            faults.append(f"line {i + 1}: {len(row)} cells where the header has {len(header)}")
        rows.append((i + 1, row))
    return header, rows, faults


def library_folders(root: pathlib.Path) -> dict[str, list[str]]:
    found = {}
    for cmake in sorted((root / "src").rglob("CMakeLists.txt")):
        text = re.sub(r"#[^\n]*", "", cmake.read_text())
        names = re.findall(r"\bolvarn_library\s*\(\s*(\w+)", text)
        if names:
            found[cmake.parent.relative_to(root).as_posix() + "/"] = names
    return found


def check(root: pathlib.Path) -> list[str]:
    header, rows, faults = layout_rows((root / "docs" / "ARCHITECTURE.md").read_text())
    libraries = library_folders(root)
    known_libraries = {name for names in libraries.values() for name in names}
    rowed_folders, rowed_libraries = set(), set()
    for line, row in rows:
        if len(row) < 4:
            continue
        folders = [f for f in TICKED.findall(row[0])]
        for folder in folders:
            if not (root / folder).is_dir():
                faults.append(f"line {line}: the folder {folder} does not exist")
            rowed_folders.add(folder)
        for name in TICKED.findall(row[1]):
            rowed_libraries.add(name)
            if name.startswith("olvarn_") and name not in known_libraries and not _test_target(root, name):
                faults.append(f"line {line}: no library or target is named {name}")
        doors = [t for t in TICKED.findall(row[-1]) if FILE_NAME.match(t)]
        for door in doors:
            if not any((root / folder / door).exists() for folder in folders):
                faults.append(f"line {line}: the front door {door} is not in {', '.join(folders)}")
    for folder, names in libraries.items():
        if folder not in rowed_folders:
            faults.append(f"the library folder {folder} ({', '.join(names)}) has no row")
        for name in names:
            if name not in rowed_libraries:
                faults.append(f"the library {name} of {folder} is named in no row")
    return faults


def _test_target(root: pathlib.Path, name: str) -> bool:
    """Whether a target of the tests or tools is made under `name` (rows name those too)."""
    for cmake in list((root / "tests").rglob("CMakeLists.txt")) + list((root / "tools").rglob("CMakeLists.txt")):
        if re.search(r"\b(?:add_library|add_executable|olvarn_library)\s*\(\s*" + re.escape(name) + r"\b",
                     cmake.read_text()):
            return True
    return False


if __name__ == "__main__":
    faults = check(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "."))
    for fault in faults:
        print(fault)
    if faults:
        print(f"map check: {len(faults)} place(s) where docs/ARCHITECTURE.md is not true of the tree")
        sys.exit(1)
    print("map check: every row has its cells, every library folder its row, every front door exists")
