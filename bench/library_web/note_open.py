"""Time to open a 1 MB note in the program's real window: in Preview, in TeleVyr's script stage and
in the rich editor pane.

Each sample opens the big note from the folder tree (with a small note open before it) and times,
from the click: the first frame that shows the note's top (its first heading laid out on screen),
and the frame once the whole note is rendered (its last heading is in the page and the view is no
longer busy). The file's reading is part of both, as it is of every open. Reported per view:
median and 95th percentile, the first open after a page load on its own, beside the 200 ms goal
for the first screen.

Usage (under Xvfb, from the repository root, after building olvarn_e2e_host and olvarn_e2e_server;
the samples per view default to 9):
    python3 bench/library_web/note_open.py build/tests/e2e/olvarn_e2e_host build/tests/e2e/olvarn_e2e_server [samples]
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
from webdriver import Session, private_environment  # noqa: E402

SAMPLES = 9
GOAL_MS = 200

# Clicks the big note's tree item and follows the frames: `first` once the first heading is laid
# out within the view, `full` once the last heading is in it and nothing in it is busy. A frame's
# time is taken after its rendering work (layout included), in a task queued from its callback.
MEASURE = """
const done = arguments[arguments.length - 1];
const [tree, view, firstText, lastText] = arguments;
const frame = () => new Promise(r => requestAnimationFrame(() => setTimeout(() => r(performance.now()), 0)));
const root = () => document.querySelector(view);
const shown = () => {
  const el = root();
  const h = el?.querySelector('h2');
  if (!h || h.textContent !== firstText) return false;
  const box = h.getBoundingClientRect(), area = el.getBoundingClientRect();
  return box.height > 0 && box.top < Math.min(innerHeight, area.bottom);
};
const whole = () => {
  const el = root();
  if (!el || el.matches('[aria-busy=true]') || el.querySelector('[aria-busy=true]')) return false;
  const hs = el.querySelectorAll('h2');
  return hs.length > 0 && hs[hs.length - 1].textContent === lastText;
};
(async () => {
  await frame();
  const t0 = performance.now();
  document.querySelector(tree).click();
  let first = null;
  for (;;) {
    const t = await frame();
    if (first === null && shown()) first = t - t0;
    if (first !== null && whole()) return done({first, full: t - t0});
    if (t - t0 > 120000) return done({error: 'the note never finished rendering'});
  }
})().catch(e => done({error: String(e)}));
"""


def note_text():
    """About 1 MB of ordinary Markdown: headings, paragraphs, both kinds of lists, code and quotes."""
    paragraph = ("We went through the quarterly numbers, the **pricing** change and the hiring plan; "
                 "everyone agreed to revisit the *renewals* in Europe next week, with `forecast.xlsx` "
                 "updated by Friday.")
    parts = []
    size = 0
    n = 0
    while size < 1_000_000:
        n += 1
        section = (
            "# Meeting %d\n\n%s\n\n## Actions\n\n- point one for %d\n- point two, with a longer line that wraps on a narrow window\n"
            "- [ ] follow up\n\n%s %s\n\n1. first step\n2. second step\n\n"
            "```python\ndef total(items):\n    return sum(i.price for i in items)\n```\n\n"
            "> Noted by the chair.\n\n%s\n\n" % (n, paragraph, n, paragraph, paragraph, paragraph)
        )
        parts.append(section)
        size += len(section.encode())
    return "".join(parts), n


def stats(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2], ordered[min(len(ordered) - 1, int(len(ordered) * 0.95))]


class Bench:
    def __init__(self, host, server_binary):
        self.server = subprocess.Popen([server_binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        announced = json.loads(self.server.stdout.readline())
        self.root = tempfile.mkdtemp(prefix="olvarn-open-")
        env = private_environment(self.root)
        env["OLVARN_E2E_SERVER_ORIGIN"] = announced["origin"]
        env["OLVARN_EXTRA_CA_FILE"] = announced["ca"]
        self.session = Session(host, args=["--automation"], env=env)
        self.session._request("POST", "/session/%s/timeouts" % self.session.id, {"script": 600_000})

    def close(self):
        self.session.quit_program()
        self.session.close()
        self.server.stdin.close()
        self.server.wait(timeout=20)
        shutil.rmtree(self.root, ignore_errors=True)

    def reload(self, hash_):
        s = self.session
        s.execute("location.reload()")
        s.wait_for("return document.readyState === 'complete' && !!document.querySelector('#root *')")
        # Without a keyring the session can't be checked: go on offline, as a user would.
        s.wait_for("return [...document.querySelectorAll('button')].some(b => b.textContent === 'Use TeleVyr offline')"
                   " || !!document.querySelector('.library-page')")
        s.execute("[...document.querySelectorAll('button')].find(b => b.textContent === 'Use TeleVyr offline')?.click()")
        s.wait_for("return window.location.hash.startsWith('#/notes')")
        s.execute("window.location.hash = arguments[0]", hash_)

    def measure(self, name, view, first, last):
        s = self.session
        item = "[role=treeitem][data-path=%s]"
        big, small = item % json.dumps("Big.md"), item % json.dumps("Small.md")
        s.wait_for("return !!document.querySelector(%s)" % json.dumps(small))
        firsts, fulls = [], []
        for _ in range(SAMPLES):
            s.execute("document.querySelector(arguments[0]).click()", small)
            s.wait_for("return [...document.querySelectorAll(%s)].some(e => e.textContent.includes('Small note'))"
                       % json.dumps(view + " h2"))
            result = s.execute_async(MEASURE, big, view, first, last, timeout=600)
            if "error" in result:
                raise RuntimeError("%s: %s" % (name, result["error"]))
            firsts.append(result["first"])
            fulls.append(result["full"])
        opened = (firsts[0], fulls[0])
        first_median, first_p95 = stats(firsts[1:])
        full_median, full_p95 = stats(fulls[1:])
        print("%-13s first screen median %6.0f ms, p95 %6.0f ms (goal %d ms); fully rendered median %6.0f ms, p95 %6.0f ms; "
              "first open after a load: %.0f ms / %.0f ms (%d samples)"
              % (name, first_median, first_p95, GOAL_MS, full_median, full_p95, opened[0], opened[1], SAMPLES - 1))
        sys.stdout.flush()


def main(host, server_binary, samples=None):
    global SAMPLES
    SAMPLES = int(samples or SAMPLES)
    text, sections = note_text()
    first, last = "Meeting 1", "Meeting %d" % sections
    small = "# Small note\n\nA few lines.\n"
    print("Note: %d bytes, %d sections" % (len(text.encode()), sections))
    bench = Bench(host, server_binary)
    s = bench.session
    try:
        s.wait_for("return document.readyState === 'complete' && window.__OLVARN_DESKTOP__ === true")
        folders = s.invoke("library_folders")["value"]
        for kind in ("notes", "scripts"):
            folder = folders[kind]["path"]
            os.makedirs(folder, exist_ok=True)
            for name, content in (("Big.md", text), ("Small.md", small)):
                with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
                    f.write(content)

        # Preview: the source editor is what it replaces, and the Preview toggle stays on from note to note.
        s.execute("localStorage.setItem('vyr.noteMode.page', 'source')")
        bench.reload("#/notes?file=Small.md")
        s.wait_for("return !!document.querySelector('textarea[aria-label=\"Note text\"]')")
        s.execute("[...document.querySelectorAll('.library-editor__head button')].find(b => b.textContent === 'Preview').click()")
        bench.measure("Preview", ".library-editor .markdown", first, last)

        s.execute("localStorage.setItem('vyr.noteMode.page', 'rich')")
        bench.reload("#/notes?file=Small.md")
        bench.measure("Rich editor", ".rich-editor__text", first, last)

        bench.reload("#/session/%s" % uuid.uuid4())
        bench.measure("Script stage", ".teleprompter__main", first, last)
    finally:
        bench.close()


if __name__ == "__main__":
    main(*sys.argv[1:4])
