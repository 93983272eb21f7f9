"""Window benchmark: warm launch to the first paint of the dashboard, and the bridge round trip
page -> native -> page of a small synchronous command, in the program's real window against the
stand-in server. Goals: warm launch to dashboard at most 300 ms, round trip at most 0.12 ms on
average (the mean over every call; p50 and p95 of the batches beside it), with the web view's own
round trip beside it as the floor the bridge cannot go below.

Usage (inside a private Secret Service, see tests/credentials/with_keyring.sh):
    window_bench.py <e2e host binary> <program binary> <stand-in server binary> [launches] [batches]
(launches 0 measures only the round trip.)
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
from webdriver import Session, private_environment, wait_for_line  # noqa: E402

DASHBOARD = "return location.hash === '#/dashboard' && !!document.querySelector('main.dashboard h1')"
# The page's clock is coarse (whole milliseconds), so each sample is a batch of 100 sequential calls.
# Beside the command, the same batches time the web view's own floor: a message the shell answers
# at once without reading it, the page -> native -> page trip with none of the bridge's work.
ROUND_TRIPS = """
  const done = arguments[arguments.length - 1];
  const batches = arguments[0];
  const ipc = window.__OLVARN_IPC__;
  const post = window.webkit.messageHandlers.olvarnIpc;
  const times = [], floor = [];
  const batch = async (call, into) => {
    const t = performance.now();
    for (let i = 0; i < 100; i++) await call();
    into.push((performance.now() - t) / 100);
  };
  (async () => {
    for (let i = 0; i < 50; i++) await ipc.invoke('get_log_dir', {});
    for (let b = 0; b < batches; b++) {
      await batch(() => ipc.invoke('get_log_dir', {}), times);
      await batch(() => post.postMessage(0), floor);
    }
    done({times, floor});
  })().catch(e => done({error: String(e)}));
"""
# Milliseconds from the page's navigation start to the first frame that shows the dashboard.
PAGE_TO_DASHBOARD = """
  const done = arguments[arguments.length - 1];
  const look = () => (location.hash === '#/dashboard' && document.querySelector('main.dashboard h1'))
    ? done(performance.now()) : requestAnimationFrame(look);
  look();
"""


def wait_for_exit(env, timeout=30):
    """Waits until the previous copy of the program has let go of its single-instance socket."""
    socket_path = os.path.join(env["XDG_RUNTIME_DIR"], "com.vyr.app", "instance.sock")
    deadline = time.monotonic() + timeout
    while os.path.exists(socket_path):
        if time.monotonic() > deadline:
            raise RuntimeError("the program did not exit after its session closed")
        time.sleep(0.05)


def main():
    host, program, server_binary = sys.argv[1:4]
    launches = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    batches = int(sys.argv[5]) if len(sys.argv) > 5 else 40
    server = subprocess.Popen([server_binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    announced = json.loads(server.stdout.readline())
    env = private_environment(tempfile.mkdtemp(prefix="olvarn-bench-"), keep_bus=True)
    env["OLVARN_E2E_SERVER_ORIGIN"] = announced["origin"]
    env["OLVARN_EXTRA_CA_FILE"] = announced["ca"]
    try:
        # Sign in once; later launches find the session in the credential store.
        session = Session(host, args=["--automation"], env=env)
        session.wait_for("return location.hash === '#/welcome'")
        session.invoke("auth_request", {"path": "/sign-in/social", "method": "POST", "body": {"provider": "google"}})
        wait_for_line(env["OLVARN_TEST_OPENED"], lambda l: "/api/desktop/authorize" in l)
        subprocess.run([program, "com.vyr.app://auth/callback?flow=flow-1&code=browser-code"], env=env, timeout=30, check=True)
        session.wait_for(DASHBOARD)
        times = session.execute_async(ROUND_TRIPS, batches, timeout=120)
        session.quit_program()
        session.close()
        wait_for_exit(env)

        launch_ms = []
        page_ms = []
        for _ in range(launches):
            started = time.monotonic()
            session = Session(host, args=["--automation"], env=env)
            page_ms.append(session.execute_async(PAGE_TO_DASHBOARD, timeout=60))
            launch_ms.append((time.monotonic() - started) * 1000)
            session.quit_program()
            session.close()
            wait_for_exit(env)
    finally:
        server.stdin.close()
        server.wait(timeout=20)

    if "error" in times:
        raise SystemExit("the round trips failed: %s" % times["error"])
    floor = sorted(times["floor"])
    times = sorted(times["times"])
    report = {}
    if launch_ms:
        report["warm_launch_to_dashboard_ms"] = {"median": round(statistics.median(launch_ms), 1),
                                                 "all": [round(t, 1) for t in launch_ms], "goal": 300,
                                                 "note": "includes the driver starting the program under automation"}
        report["page_start_to_dashboard_ms"] = {"median": round(statistics.median(page_ms), 1),
                                                "all": [round(t, 1) for t in page_ms]}
    # Every batch holds the same number of calls, so the mean of the batches is the mean per call.
    report["bridge_round_trip_ms"] = {"mean": round(statistics.fmean(times), 4),
                                      "p50": round(times[len(times) // 2], 4),
                                      "p95": round(times[min(len(times) - 1, int(len(times) * 0.95))], 4),
                                      "batches_of_100": len(times), "goal_mean": 0.12,
                                      "load_average": round(os.getloadavg()[0], 2)}
    report["web_view_floor_ms"] = {"mean": round(statistics.fmean(floor), 4), "p50": round(floor[len(floor) // 2], 4),
                                   "note": "a message answered at once, unread: the web view's own round trip"}
    print(json.dumps(report, indent=2))


if __name__ == "__main__":
    main()
