#!/usr/bin/env python3
"""The folders of src/ draw the library graph.

Each library folder is listed in the top-level CMakeLists.txt, lowest layer first. A source file in
one folder may include the headers of its own folder and of the folders whose libraries its own
libraries link (directly, or through the public links of those). A header of a folder later in the
build order, of a folder that sits inside one later in the build order (the drawing then shows an
arrow back up to that one), or of a library that is not linked, is an arrow the drawing does not
show: this check names each one and fails.

    python3 tests/layout/library_graph.py <source root>
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def build_order(root: pathlib.Path) -> list[str]:
    text = (root / "CMakeLists.txt").read_text()
    match = re.search(r"foreach\(dir ([^)]*)\)\s*\n\s*if\(EXISTS \$\{CMAKE_SOURCE_DIR\}/src/\$\{dir\}", text)
    if not match:
        raise SystemExit("the top-level CMakeLists.txt no longer lists the library folders in one foreach")
    return match.group(1).split()


def cmake_calls(text: str, name: str) -> list[list[str]]:
    """The arguments of every call of `name` in a CMake file (comments dropped)."""
    text = re.sub(r"#[^\n]*", "", text)
    calls = []
    for m in re.finditer(r"\b" + re.escape(name) + r"\s*\(", text):
        depth, at = 1, m.end()
        while depth and at < len(text):
            depth += {"(": 1, ")": -1}.get(text[at], 0)
            at += 1
        calls.append(text[m.end():at - 1].split())
    return calls


def libraries(root: pathlib.Path, folders: list[str]):
    """folder -> its libraries; library -> (public links, private links)."""
    owned: dict[str, list[str]] = {}
    links: dict[str, tuple[set[str], set[str]]] = {}
    for folder in folders:
        path = root / "src" / folder / "CMakeLists.txt"
        if not path.exists():
            continue
        text = path.read_text()
        owned[folder] = []
        for args in cmake_calls(text, "olvarn_library"):
            name, public, private, mode = args[0], set(), set(), None
            for a in args[1:]:
                if a in ("SOURCES", "DEPS", "PRIVATE_DEPS"):
                    mode = a
                elif mode == "DEPS":
                    public.add(a)
                elif mode == "PRIVATE_DEPS":
                    private.add(a)
            owned[folder].append(name)
            links[name] = (public, private)
        for args in cmake_calls(text, "target_link_libraries"):
            if not args or args[0] not in links:
                continue
            mode = "PUBLIC"
            for a in args[1:]:
                if a in ("PUBLIC", "PRIVATE", "INTERFACE"):
                    mode = a
                else:
                    (links[args[0]][1] if mode == "PRIVATE" else links[args[0]][0]).add(a)
    return owned, links


def reachable(library: str, links) -> set[str]:
    """The libraries whose headers `library` may include: itself, what it links, and the public
    links of those, transitively."""
    public, private = links.get(library, (set(), set()))
    seen, todo = {library}, list(public | private)
    while todo:
        lib = todo.pop()
        if lib in seen:
            continue
        seen.add(lib)
        todo.extend(links.get(lib, (set(), set()))[0])
    return seen


def owner(header: str, folders: list[str]) -> str | None:
    best = None
    for folder in folders:
        if header.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def enclosing(folder: str, folders: list[str]) -> str | None:
    """The outermost library folder that holds `folder`, when that is another one."""
    for other in folders:
        if other != folder and folder.startswith(other + "/"):
            return other
    return None


def check(root: pathlib.Path) -> list[str]:
    order = build_order(root)
    owned, links = libraries(root, order)
    folders = [f for f in order if f in owned]
    position = {f: i for i, f in enumerate(folders)}
    faults = []
    for folder in folders:
        base = root / "src" / folder
        allowed = set().union(*(reachable(lib, links) for lib in owned[folder]))
        for path in sorted(base.rglob("*")):
            if path.suffix not in (".hpp", ".cpp", ".h", ".in"):
                continue
            rel = path.relative_to(root / "src").as_posix()
            if owner(rel, folders) != folder:
                continue  # a file of a nested library folder is checked with that folder
            for header in INCLUDE.findall(path.read_text(errors="replace")):
                target = owner(header, folders)
                if target is None or target == folder:
                    continue
                if position[target] > position[folder]:
                    faults.append(f"src/{rel} includes {header}: src/{target}/ comes later in the build order than src/{folder}/")
                elif (outer := enclosing(target, folders)) and not folder.startswith(outer + "/") \
                        and position[outer] > position[folder]:
                    faults.append(f"src/{rel} includes {header}: src/{target}/ sits inside src/{outer}/, which comes later in the build order than src/{folder}/, so the folders draw an arrow back up")
                elif not allowed & set(owned[target]):
                    faults.append(f"src/{rel} includes {header}, but {', '.join(owned[folder])} links none of {', '.join(owned[target])}")
    return faults


if __name__ == "__main__":
    faults = check(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "."))
    for fault in faults:
        print(fault)
    if faults:
        print(f"library graph: {len(faults)} arrow(s) the folders do not draw")
        sys.exit(1)
    print("library graph: every include follows a link, lowest layer first")
