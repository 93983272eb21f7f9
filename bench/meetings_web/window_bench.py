"""The meetings pages in the program's real window against the stand-in server holding 1,000 saved
meetings: the Meetings page's first paint (the route change until the frame after every row is in
the page) and the opening of a one-hour meeting (1,200 turns, until the frame after its transcript).
Each figure includes the request through the program's tunnel to the stand-in on 127.0.0.1.

Usage (on a display, inside a private Secret Service; the target does both):
    sh tests/credentials/with_keyring.sh python3 bench/meetings_web/window_bench.py \\
        <e2e host binary> <stand-in server binary> [--runs N]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
from webdriver import Session, private_environment  # noqa: E402

HOUR = "0a1b2c3d-4e5f-4a6b-8c7d-00000000270f"

# Goes to `hash` and answers the milliseconds until the frame after `count` elements match `selector`.
MEASURE = """
  const [hash, selector, count, done] = [arguments[0], arguments[1], arguments[2], arguments[arguments.length - 1]];
  const check = () => document.querySelectorAll(selector).length === count;
  const t0 = performance.now();
  window.location.hash = hash;
  // Polled from a mutation observer, so the moment the rows are in the page is seen at once.
  const observer = new MutationObserver(() => {
    if (!check()) return;
    observer.disconnect();
    const inPage = performance.now() - t0;
    requestAnimationFrame(() => done([inPage, performance.now() - t0]));
  });
  observer.observe(document.body, {childList: true, subtree: true});
  setTimeout(() => { observer.disconnect(); done([-1, -1]); }, 60000);
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("server")
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()

    server = subprocess.Popen([args.server, "--bench-meetings"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    announced = json.loads(server.stdout.readline())
    env = private_environment(tempfile.mkdtemp(prefix="olvarn-bench-meetings-"), keep_bus=True)
    env["OLVARN_E2E_SERVER_ORIGIN"] = announced["origin"]
    env["OLVARN_EXTRA_CA_FILE"] = announced["ca"]
    s = Session(args.host, args=["--automation"], env=env)
    try:
        s.wait_for("return window.location.hash === '#/welcome' && !!document.querySelector('input[name=\"email\"]')")
        s.send_keys(s.find_css('input[name="email"]'), "ada@example.com")
        s.send_keys(s.find_css('input[name="password"]'), "correct horse")
        s.click(s.find_css('button[type="submit"]'))
        s.wait_for("return window.location.hash === '#/dashboard'")

        def measure(hash_path, selector, count):
            times = []
            for _ in range(args.runs):
                s.execute("window.location.hash = '#/dashboard'")
                s.wait_for("return !!document.querySelector('main.dashboard')")
                ms = s.execute_async(MEASURE, hash_path, selector, count, timeout=90)
                if ms[0] < 0:
                    raise RuntimeError("the page never finished: " + hash_path)
                times.append(ms)
            return times

        lists = measure("#/meetings", "tr[data-meeting]", 1000)
        hour = measure("#/meetings/" + HOUR, "p[data-turn]", 1200)
        print("Meetings pages in the real window (%d runs)" % args.runs)
        for name, times in (("first paint, 1,000 meetings", lists), ("one-hour meeting (1,200 turns)", hour)):
            in_page = [t[0] for t in times]
            painted = [t[1] for t in times]
            print("  %-32s in the page: median %7.1f ms (min %7.1f)   next frame: median %7.1f ms (min %7.1f, max %7.1f)"
                  % (name, statistics.median(in_page), min(in_page), statistics.median(painted), min(painted), max(painted)))
    finally:
        s.quit_program()
        s.close()
        server.stdin.close()
        server.wait(timeout=20)


if __name__ == "__main__":
    main()
