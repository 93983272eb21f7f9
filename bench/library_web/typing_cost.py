"""A keystroke's cost in the note editors beside a bare text box on the same page, in the program's
real window, by the size of the notes folder and of the note.

For each folder (1, 1,000 and 10,000 notes) and each note size (1 KB and 1 MB) the Notes page is
loaded, the time until the folder tree shows is taken, the note is opened in each editor mode and
one character is typed at its end per sample through the browser's editing command (as a key press
does), timed from the key to the frame that shows it (input handling, the page's update and
layout), median and 95th percentile. Then a bare text area of the same text is put on the same page
beside the editor and timed the same way (and, for the rich editor, a bare editable copy of its
region, which shows what the engine needs for rich content). The goals: each editor within 1.5 times the bare text
box, flat across the folder and note sizes, and the tree of 10,000 notes shown within 1 s (the
tree's top, and the folder holding the notes opened, 5,000 rows at the listing's bound).

Usage (under Xvfb, from the repository root, after building olvarn_e2e_host and olvarn_e2e_server;
the samples per case default to 40):
    python3 bench/library_web/typing_cost.py build/tests/e2e/olvarn_e2e_host build/tests/e2e/olvarn_e2e_server [samples]
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
from editor_paint import MEASURE, note_text  # noqa: E402
from webdriver import Session, private_environment  # noqa: E402

SAMPLES = 40
FOLDERS = (1, 1_000, 10_000)
SIZES = (("1 KB", 1_000), ("1 MB", 1_000_000))
EDITORS = (("source", 'textarea[aria-label="Note text"]'), ("rich", '[role=textbox][aria-label="Note text"]'))
RATIO_GOAL = 1.5
TREE_GOAL_MS = 1000


# Opens the folder row and times, from the click, the frame that shows its rows.
OPEN_FOLDER = """
const done = arguments[arguments.length - 1];
const [path, rows] = arguments;
const t0 = performance.now();
document.querySelector('[role=treeitem][data-path="' + path + '"]').click();
const poll = () => document.querySelectorAll('[role=treeitem]').length >= rows
  ? setTimeout(() => done(performance.now() - t0), 0) : requestAnimationFrame(poll);
requestAnimationFrame(poll);
"""


def fill_folder(notes, count):
    """The folder holds `count` notes: Typed.md, the one typed in, at the top (a listing is cut at
    5,000 entries, in the order the disk gives them, a folder's own entries first) and the others
    in the folder Archive beside it."""
    shutil.rmtree(notes, ignore_errors=True)
    os.makedirs(os.path.join(notes, "Archive"))
    for i in range(count - 1):
        with open(os.path.join(notes, "Archive", "Note %05d.md" % i), "w", encoding="utf-8") as f:
            f.write("# Note %d\n\nA few words from a call.\n" % i)


def main(host, server_binary, samples):
    server = subprocess.Popen([server_binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    announced = json.loads(server.stdout.readline())
    root = tempfile.mkdtemp(prefix="olvarn-typing-")
    env = private_environment(root)
    env["OLVARN_E2E_SERVER_ORIGIN"] = announced["origin"]
    env["OLVARN_EXTRA_CA_FILE"] = announced["ca"]
    session = Session(host, args=["--automation"], env=env)
    session._request("POST", "/session/%s/timeouts" % session.id, {"script": 600_000})
    results = []
    try:
        session.wait_for("return document.readyState === 'complete' && window.__OLVARN_DESKTOP__ === true")
        notes = session.invoke("library_folders")["value"]["notes"]["path"]
        os.makedirs(notes, exist_ok=True)
        for count in FOLDERS:
            fill_folder(notes, count)
            for size_name, size in SIZES:
                text = note_text(size)
                with open(os.path.join(notes, "Typed.md"), "w", encoding="utf-8") as f:
                    f.write(text)
                row = {"notes": count, "size": size_name}
                for mode, selector in EDITORS:
                    session.execute("localStorage.setItem('vyr.noteMode.page', arguments[0]); location.reload()", mode)
                    session.wait_for("return document.readyState === 'complete' && !!document.querySelector('#root *')")
                    # Without a keyring the session can't be checked: go on offline, as a user would.
                    session.wait_for("return [...document.querySelectorAll('button')].some(b => b.textContent === 'Use TeleVyr offline')"
                                     " || !!document.querySelector('.library-page')")
                    session.execute("[...document.querySelectorAll('button')].find(b => b.textContent === 'Use TeleVyr offline')?.click()")
                    session.wait_for("return window.location.hash.startsWith('#/notes')")
                    session.execute("window.location.hash = '#/settings'")
                    session.wait_for("return !document.querySelector('.library-page')")
                    started = time.monotonic()
                    session.execute("window.location.hash = '#/notes?file=Typed.md'")
                    session.wait_for("return document.querySelectorAll('[role=treeitem]').length >= 2")
                    row.setdefault("tree", (time.monotonic() - started) * 1000)
                    if mode == "source":
                        # The folder's notes, up to the listing's bound of 5,000 entries.
                        row["archive"] = session.execute_async(OPEN_FOLDER, "Archive", 2 + min(count - 1, 4998))
                    session.wait_for("const e = document.querySelector(%s); return !!e && (e.value ?? e.textContent).length > %d"
                                     " && !e.closest('[aria-busy=true]') && e.getAttribute('aria-busy') !== 'true'"
                                     % (json.dumps(selector), size // 2))
                    result = session.execute_async(MEASURE, selector, samples, timeout=600)
                    if "error" in result:
                        raise RuntimeError(result["error"])
                    row[mode] = result["median"], result["p95"]
                    if mode == "rich":
                        # The same region as a bare editable element, with none of the page's code
                        # on input: what the engine itself needs for an edit of rich content.
                        session.execute("""
                          const from = document.querySelector(arguments[0]);
                          const bare = from.cloneNode(true);
                          bare.id = 'bare-region';
                          from.parentElement.append(bare);
                          from.style.display = 'none';
                        """, selector)
                        result = session.execute_async(MEASURE, "#bare-region", samples, timeout=600)
                        row["bare rich"] = result["median"], result["p95"]
                    if mode == "source":
                        # A bare text area of the same text on the same page, with none of the page's code on input.
                        session.execute("""
                          const from = document.querySelector(arguments[0]);
                          const bare = document.createElement('textarea');
                          bare.id = 'bare-box';
                          bare.className = from.className;
                          bare.value = from.value;
                          from.parentElement.append(bare);
                        """, selector)
                        result = session.execute_async(MEASURE, "#bare-box", samples, timeout=600)
                        row["bare"] = result["median"], result["p95"]
                        session.execute("document.querySelector('#bare-box').remove()")
                results.append(row)
                bare = row["bare"][0]
                print("%6d notes, %s note: tree %.0f ms, its folder of notes opened in %.0f ms; key to paint median/p95: bare text box %.1f/%.1f ms, "
                      "source editor %.1f/%.1f ms (%.2f x), rich editor %.1f/%.1f ms (%.2f x; a bare editable region of "
                      "the same content %.1f/%.1f ms)"
                      % (count, size_name, row["tree"], row["archive"], *row["bare"], *row["source"], row["source"][0] / max(bare, 1),
                         *row["rich"], row["rich"][0] / max(bare, 1), *row["bare rich"]), flush=True)
        print("goals: each editor within %.1f x the bare text box; the tree of 10,000 notes within %d ms" % (RATIO_GOAL, TREE_GOAL_MS))
    finally:
        session.quit_program()
        session.close()
        server.stdin.close()
        server.wait(timeout=20)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else SAMPLES)
