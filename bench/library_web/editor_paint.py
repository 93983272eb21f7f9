"""Keystroke-to-paint time of the note editors on a 1 MB note, in the program's real window.

Each sample types one character at the end of the note through the browser's editing command (as a
key press does). Reported per editor mode, median and 95th percentile: the time to the frame that
shows the keystroke (input handling, the React update and layout), and the time to the next frame
once all the work the keystroke started has run (the rich editor converts to Markdown after its
frame). A bare element of the same content shows what the engine itself needs.

Usage (under Xvfb, from the repository root, after building olvarn_e2e_host and olvarn_e2e_server):
    python3 bench/library_web/editor_paint.py build/tests/e2e/olvarn_e2e_host build/tests/e2e/olvarn_e2e_server
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
from webdriver import Session, private_environment  # noqa: E402

SAMPLES = 60

MEASURE = """
const done = arguments[arguments.length - 1];
const [selector, samples] = arguments;
const field = document.querySelector(selector);
const frame = () => new Promise(r => requestAnimationFrame(() => r(performance.now())));
const firstFrame = [], settled = [];
(async () => {
  field.focus();
  for (let i = 0; i < samples; i++) {
    if (field instanceof HTMLTextAreaElement) field.setSelectionRange(field.value.length, field.value.length);
    else { const s = getSelection(); s.selectAllChildren(field); s.collapseToEnd(); }
    await frame();
    await new Promise(r => setTimeout(r, 0));
    const t0 = performance.now();
    document.execCommand('insertText', false, 'x');
    firstFrame.push((await frame()) - t0);
    await new Promise(r => setTimeout(r, 0));
    settled.push((await frame()) - t0);
  }
  const stats = (a) => { a.sort((x, y) => x - y); return [a[Math.floor(a.length / 2)], a[Math.floor(a.length * 0.95)]]; };
  const [median, p95] = stats(firstFrame);
  const [settledMedian, settledP95] = stats(settled);
  done({median, p95, settledMedian, settledP95});
})().catch(e => done({error: String(e)}));
"""


def note_text(limit=1_000_000):
    paragraph = ("We went through the quarterly numbers, the **pricing** change and the hiring plan; "
                 "everyone agreed to revisit the *renewals* in Europe next week.\n\n")
    lines = []
    size = 0
    n = 0
    while size < limit:
        n += 1
        chunk = ("## Meeting %d\n\n- point one\n- point two\n\n" % n) + paragraph * 4
        lines.append(chunk)
        size += len(chunk.encode())
    return "".join(lines)[:limit]


def main(host, server_binary):
    server = subprocess.Popen([server_binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    announced = json.loads(server.stdout.readline())
    root = tempfile.mkdtemp(prefix="olvarn-paint-")
    env = private_environment(root)
    env["OLVARN_E2E_SERVER_ORIGIN"] = announced["origin"]
    env["OLVARN_EXTRA_CA_FILE"] = announced["ca"]
    session = Session(host, args=["--automation"], env=env)
    session._request("POST", "/session/%s/timeouts" % session.id, {"script": 600_000})
    try:
        session.wait_for("return document.readyState === 'complete' && window.__OLVARN_DESKTOP__ === true")
        notes = session.invoke("library_folders")["value"]["notes"]["path"]
        os.makedirs(notes, exist_ok=True)
        with open(os.path.join(notes, "Big.md"), "w", encoding="utf-8") as f:
            f.write(note_text())
        for mode, selector in (("source", 'textarea[aria-label="Note text"]'), ("rich", '[role=textbox][aria-label="Note text"]')):
            session.execute("localStorage.setItem('vyr.noteMode.page', arguments[0])", mode)
            session.execute("location.reload()")
            session.wait_for("return document.readyState === 'complete' && !!document.querySelector('#root *')")
            # Without a keyring the session can't be checked: go on offline, as a user would.
            session.wait_for("return [...document.querySelectorAll('button')].some(b => b.textContent === 'Use TeleVyr offline')"
                             " || !!document.querySelector('.library-page')", timeout=60)
            session.execute("[...document.querySelectorAll('button')].find(b => b.textContent === 'Use TeleVyr offline')?.click()")
            session.wait_for("return window.location.hash.startsWith('#/notes')")
            session.execute("window.location.hash = '#/notes?file=Big.md'")
            session.wait_for("return !!document.querySelector(%s)" % json.dumps(selector), timeout=120)
            session.wait_for("const e = document.querySelector(%s); return (e.value ?? e.textContent).length > 500000"
                             % json.dumps(selector), timeout=120)
            result = session.execute_async(MEASURE, selector, SAMPLES, timeout=600)
            if "error" in result:
                raise RuntimeError(result["error"])
            print("%-6s editor, 1 MB note: keystroke to its frame median %.1f ms, p95 %.1f ms; "
                  "to the next frame after all work median %.1f ms, p95 %.1f ms (%d samples)"
                  % (mode, result["median"], result["p95"], result["settledMedian"], result["settledP95"], SAMPLES))
            # The same content in a bare element of the same kind, with none of the page's code on
            # input: what the engine itself needs for the edit and the paint.
            session.execute("""
              const from = document.querySelector(arguments[0]);
              const bare = from.cloneNode(true);
              bare.id = 'bare-editor';
              if (from instanceof HTMLTextAreaElement) bare.value = from.value;
              from.replaceWith(bare);
            """, selector)
            result = session.execute_async(MEASURE, "#bare-editor", SAMPLES, timeout=600)
            print("%-6s bare element of the same content: keystroke to its frame median %.1f ms, p95 %.1f ms"
                  % (mode, result["median"], result["p95"]))
    finally:
        session.quit_program()
        session.close()
        server.stdin.close()
        server.wait(timeout=20)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
