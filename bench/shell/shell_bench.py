"""Idle memory and start-up time of the real program, started as a user starts it.

    shell_bench.py memory  <program> [--runs N]   PSS of the program and its web processes, idle
    shell_bench.py startup <program> [--runs N]   process start -> window mapped -> first paint
    shell_bench.py growth  <program> [--minutes M] [--every S]   memory of one idle run over time
    shell_bench.py floor   <program> --floor <floor program> [--baseline <earlier build>] [--runs N]
        the program beside the floor of its stack (bench/floor) in one run: warm start-up (the
        first usable screen as the X server shows it, see screen_watch.py), idle memory of each
        alone and the bridge round trip of a small call, each as value, floor value and ratio
        (and the same for an earlier build, to see what a change did)

Run it on a display (xvfb-run -a -s "-screen 0 1600x1000x24 -noreset"), ideally inside
dbus-run-session. Each run starts the program with private XDG folders (kept across the runs of
one invocation, so every run after the first is warm), waits for the start-up milestones the
program logs ("startup.window_mapped", "startup.first_paint") and ends it.
"""

import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
from webdriver import Session, private_environment  # noqa: E402

from screen_watch import ScreenWatch  # noqa: E402

MILESTONE = re.compile(r"startup\.(\w+) after_ms=(-?\d+) at_unix_ms=(\d+)")


def environment():
    env = private_environment(tempfile.mkdtemp(prefix="olvarn-bench-"))
    if "DBUS_SESSION_BUS_ADDRESS" in os.environ:
        env["DBUS_SESSION_BUS_ADDRESS"] = os.environ["DBUS_SESSION_BUS_ADDRESS"]
    return env


def milestones(log_path):
    found = {}
    try:
        with open(log_path, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = MILESTONE.search(line)
                if m:
                    found[m.group(1)] = int(m.group(3))
    except FileNotFoundError:
        pass
    return found


def start(program, env, args=(), timeout=60, watch=None):
    """Starts the program; returns (process, spawn time in Unix ms, milestones) once it painted.
    The milestones are read from what the program writes: the program logs them (its log also
    goes to standard error) and the floor prints them. With a `watch` (screen_watch.py) the
    screen is sampled meanwhile."""
    output = os.path.join(env["HOME"], "milestones.txt")
    with open(output, "wb") as sink:
        spawned = time.time() * 1000
        proc = subprocess.Popen([program, *args], env=env, stdin=subprocess.DEVNULL, stdout=sink, stderr=sink)
    deadline = time.monotonic() + timeout
    while True:
        found = milestones(output)
        if "first_paint" in found and "window_mapped" in found:
            return proc, spawned, found
        if proc.poll() is not None or time.monotonic() > deadline:
            stop(proc)
            raise SystemExit("%s did not reach its first paint (exit %s, saw %s)" % (program, proc.poll(), found))
        if watch:
            watch.record()
        time.sleep(0.002)


def stop(proc, helpers=()):
    """Ends the program, then waits (10 s at most) until its helper processes are gone too, so
    that the next run starts alone."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    deadline = time.monotonic() + 10
    while any(alive(p) for p in helpers if p != proc.pid) and time.monotonic() < deadline:
        time.sleep(0.01)


def alive(pid):
    """Whether the process runs (a zombie waiting for its parent does not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rfind(")") + 2:][:1] != "Z"


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rfind(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def memory_kib(pid):
    """(PSS, USS, dirty) in KiB: the proportional share, the pages no other process maps, and of
    those the written ones (heaps, stacks, relocated library data). PSS and USS both move with
    the other processes that map the same libraries (another WebKit program on the machine makes
    its pages shared); the written pages are this process's own whatever else runs."""
    pss = uss = dirty = 0
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith(("Private_Clean:", "Private_Dirty:")):
                    uss += int(line.split()[1])
                    if line.startswith("Private_Dirty:"):
                        dirty = int(line.split()[1])
    except OSError:
        pass
    return pss, uss, dirty


def name_of(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return "?"


def memory(program, runs, settle):
    env = environment()
    totals, privates, written = [], [], []
    for run in range(runs):
        proc, _, _ = start(program, env)
        try:
            time.sleep(settle)  # idle: the page has painted and settled
            helpers = descendants(proc.pid)
            parts = [(name_of(p),) + memory_kib(p) for p in helpers]
        finally:
            stop(proc, helpers)
        totals.append(sum(p for _, p, _, _ in parts))
        privates.append(sum(u for _, _, u, _ in parts))
        written.append(sum(d for _, _, _, d in parts))
        detail = ", ".join("%s %.1f/%.1f/%.1f" % (n, p / 1024, u / 1024, d / 1024) for n, p, u, d in parts if p)
        print("run %d: PSS %.1f MB, USS %.1f MB, dirty %.1f MB (PSS/USS/dirty: %s)"
              % (run + 1, totals[-1] / 1024, privates[-1] / 1024, written[-1] / 1024, detail))
    print("memory: median PSS %.1f MB (goal <= 150 MB), USS %.1f MB, dirty %.1f MB, over %d runs"
          % (statistics.median(totals) / 1024, statistics.median(privates) / 1024, statistics.median(written) / 1024, runs))


def growth(program, minutes, every, settle):
    """Memory of one idle run over time: growth is the written pages' change from the first
    sample to the last (PSS moves with what else runs on the machine)."""
    env = environment()
    proc, _, _ = start(program, env)
    samples = []
    try:
        time.sleep(settle)
        began = time.monotonic()
        while True:
            parts = [memory_kib(p) for p in descendants(proc.pid)]
            at = time.monotonic() - began
            samples.append((at, sum(p for p, _, _ in parts), sum(d for _, _, d in parts)))
            print("%5.0f s: PSS %.1f MB, dirty %.1f MB" % (at, samples[-1][1] / 1024, samples[-1][2] / 1024), flush=True)
            if at >= minutes * 60:
                break
            time.sleep(min(every, max(0.0, minutes * 60 - at)))
    finally:
        stop(proc)
    first, last = samples[0], samples[-1]
    print("growth: dirty %+.1f MB, PSS %+.1f MB over %.0f idle minutes (goal: none)"
          % ((last[2] - first[2]) / 1024, (last[1] - first[1]) / 1024, (last[0] - first[0]) / 60))


def startup(program, runs):
    env = environment()
    mapped, painted = [], []
    for run in range(runs + 1):
        proc, spawned, found = start(program, env)
        stop(proc)
        if run == 0:
            continue  # the cold run fills the caches
        mapped.append(found["window_mapped"] - spawned)
        painted.append(found["first_paint"] - spawned)
        print("run %d: window mapped %.0f ms, first paint %.0f ms" % (run, mapped[-1], painted[-1]))
    print("startup: median window mapped %.0f ms, first paint %.0f ms over %d warm runs (goal <= 300 ms)"
          % (statistics.median(mapped), statistics.median(painted), runs))


# The paired figures and their goals, as ratios to the floor program measured in the same run.
# The first screen is read from the X server: the first sample of the screen that shows what the
# window settles on (the welcome page signed out, the dashboard or last route signed in; the
# floor's one page), so that a loader, or a blank frame, drawn before it does not count.
PAIRED = [
    ("first_screen", "launch -> first usable screen on the X server (ms)", 1.15, "%.0f"),
    ("shown", "  launch -> first change of the screen (ms)", None, "%.0f"),
    ("blank", "  first change -> first usable screen (ms)", None, "%.0f"),
    ("empty", "  of which an empty window after content (ms)", None, "%.0f"),
    ("first_paint", "launch -> the page's first paint, warm (ms)", None, "%.0f"),
    ("window_mapped", "launch -> window mapped, warm (ms)", 1.05, "%.0f"),
    ("pss", "idle PSS, all processes, alone (MB)", 1.10, "%.1f"),
    ("pss_ui", "  of which the UI process (MB)", None, "%.1f"),
    ("pss_web", "  of which the web process (MB)", None, "%.1f"),
    ("pss_network", "  of which the network process (MB)", None, "%.1f"),
    ("dirty", "idle written pages, all processes (MB)", None, "%.1f"),
    ("round_trip", "bridge round trip, small call (ms)", 1.15, "%.4f"),
    ("channel", "  the channel alone, unread message (ms)", None, "%.4f"),
]


def kind_of(pid, main_pid):
    """Which of the program's processes `pid` is: ui, web, network or other."""
    if pid == main_pid:
        return "ui"
    name = name_of(pid)
    if name.startswith("WebKitWebProces"):
        return "web"
    if name.startswith("WebKitNetworkPr"):
        return "network"
    return "other"


def paired_launches(subjects, runs, settle, out):
    """Warm launches of each subject in turn (the order swapped every run), each alone: the
    start-up milestones from the spawn, then the idle memory of all its processes. The first
    launch of each fills the caches and is not counted."""
    watch = ScreenWatch()
    for run in range(runs + 1):
        order = list(subjects.items())
        order = order[run % len(order):] + order[:run % len(order)]  # each subject leads in turn
        for name, (binary, env) in order:
            watch.clear()
            before = watch.sample()
            proc, spawned, found = start(binary, env, watch=watch)
            helpers = []
            try:
                # The screen is sampled until the program has settled; then what it shows is the
                # first usable screen, looked for in the samples.
                settled_at = time.monotonic() + settle
                while time.monotonic() < settled_at:
                    watch.record()
                    time.sleep(0.002)
                settled = watch.sample()
                helpers = descendants(proc.pid)
                parts = [(kind_of(p, proc.pid),) + memory_kib(p) for p in helpers]
            finally:
                stop(proc, helpers)
            if run == 0:
                continue
            shown, drawn = watch.milestones(before, settled)
            if shown is None or drawn is None:
                raise SystemExit("the %s's window never showed on the screen" % name)
            figures = out[name]
            figures["first_screen"].append(drawn - spawned)
            figures["shown"].append(shown - spawned)
            figures["blank"].append(drawn - shown)
            figures["empty"].append(watch.blank_after_content(drawn))
            figures["window_mapped"].append(found["window_mapped"] - spawned)
            figures["first_paint"].append(found["first_paint"] - spawned)
            figures["pss"].append(sum(p for _, p, _, _ in parts) / 1024)
            figures["dirty"].append(sum(d for _, _, _, d in parts) / 1024)
            for kind in ("ui", "web", "network"):
                figures["pss_" + kind].append(sum(p for k, p, _, _ in parts if k == kind) / 1024)
            print("run %d %-8s: first screen %4.0f ms (first change %4.0f, empty after content %3.0f), window mapped %4.0f ms, first paint %4.0f ms, PSS %.1f MB (ui %.1f, web %.1f, network %.1f)"
                  % (run, name, figures["first_screen"][-1], figures["shown"][-1], figures["empty"][-1], figures["window_mapped"][-1], figures["first_paint"][-1], figures["pss"][-1],
                     figures["pss_ui"][-1], figures["pss_web"][-1], figures["pss_network"][-1]), flush=True)


# Batches of sequential calls, timed in the page (its clock has whole milliseconds, so each sample
# is the mean of 100 calls): the small call through the page's bridge where the page has one (the
# program), else the message the bridge would post for it, answered unread (the floor); beside it,
# in both, a message the native side answers without reading it, the channel's own round trip.
ROUND_TRIPS = """
  const done = arguments[arguments.length - 1];
  const batches = arguments[0];
  const ipc = window.__OLVARN_IPC__;
  const post = window.webkit.messageHandlers.olvarnIpc;
  const call = ipc ? () => ipc.invoke('get_log_dir', {})
                   : () => post.postMessage(JSON.stringify([1, 'get_log_dir', '{}', null, []]));
  const times = [], channel = [];
  const batch = async (fn, into) => {
    const t = performance.now();
    for (let i = 0; i < 100; i++) await fn();
    into.push((performance.now() - t) / 100);
  };
  (async () => {
    for (let i = 0; i < 50; i++) await call();
    for (let b = 0; b < batches; b++) {
      await batch(call, times);
      await batch(() => post.postMessage(0), channel);
    }
    done({times, channel});
  })().catch(e => done({error: String(e)}));
"""
# The page has loaded and, where it mounts into a root element (the program), mounted.
READY = ("const root = document.getElementById('root');"
         "return document.readyState === 'complete' && (!root || root.childElementCount > 0)")


def paired_round_trips(subjects, batches, rounds, out):
    """Each program in turn under WebKitWebDriver, alone on the display (a window that another
    covers draws no frames, and its page is throttled), idle but for the batches; `rounds` turns
    each, so that both see the same machine."""
    for _ in range(rounds):
        for name, (binary, env) in subjects.items():
            session = Session(binary, args=["--automation"], env=env)
            try:
                session.wait_for(READY)
                time.sleep(1)  # idle
                got = session.execute_async(ROUND_TRIPS, max(1, batches // rounds), timeout=300)
            finally:
                if name != "floor":
                    session.quit_program()
                session.close()
            if "error" in got:
                raise SystemExit("the round trips of the %s failed: %s" % (name, got["error"]))
            out[name]["round_trip"] += got["times"]
            out[name]["channel"] += got["channel"]


def floor(program, floor_program, runs, settle, batches, rounds, baseline=None):
    """The program (and, when given, a baseline build of it: the same figures before a change)
    beside the floor program, all in one run; each figure's ratio is to the floor's."""
    subjects = {"program": (program, environment())}
    if baseline:
        subjects["baseline"] = (baseline, environment())
    subjects["floor"] = (floor_program, environment())
    out = {name: {key: [] for key, *_ in PAIRED} for name in subjects}
    paired_launches(subjects, runs, settle, out)
    paired_round_trips(subjects, batches, rounds, out)
    measured = [name for name in subjects if name != "floor"]
    head = "%d warm launches (medians; ratio: median of each run's), %d batches of 100 calls (means)" % (runs, batches)
    print("\n%s\n%-44s" % (head, "") + "".join("%10s" % n for n in subjects) + "".join("%9s" % ("ratio" if n == "program" else n[:4] + " r") for n in measured) + "  goal")
    met = []
    for key, label, goal, form in PAIRED:
        batched = key in ("round_trip", "channel")
        average = statistics.fmean if batched else statistics.median
        values = {name: average(out[name][key]) for name in subjects}
        if batched:
            ratios = {name: values[name] / values["floor"] if values["floor"] else float("nan") for name in measured}
        else:
            # The machine's load moves between runs more than the figures differ: each launch is
            # set against the floor's launch of the same run, and the ratio is the median of those.
            ratios = {name: statistics.median(v / f if f else float("nan") for v, f in zip(out[name][key], out["floor"][key]))
                      for name in measured}
        verdict = ""
        if goal is not None:
            verdict = "<= %.2f %s" % (goal, "met" if ratios["program"] <= goal else "NOT met")
            met.append(ratios["program"] <= goal)
        print("%-44s" % label + "".join("%10s" % (form % values[n]) for n in subjects)
              + "".join("%9.3f" % ratios[n] for n in measured) + "  " + verdict)
    print("floor: %d of %d goals met by the program (load average %.2f)" % (sum(met), len(met), os.getloadavg()[0]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=["memory", "startup", "growth", "floor"])
    parser.add_argument("program")
    parser.add_argument("--floor", help="the floor program (bench/floor), for `floor`")
    parser.add_argument("--baseline", help="for `floor`: an earlier build of the program, measured beside it")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle", type=float, default=3.0, help="idle seconds before measuring memory")
    parser.add_argument("--minutes", type=float, default=60.0, help="how long growth watches the idle program")
    parser.add_argument("--every", type=float, default=60.0, help="seconds between growth samples")
    parser.add_argument("--batches", type=int, default=40, help="batches of 100 round trips, for `floor`")
    parser.add_argument("--rounds", type=int, default=2, help="turns the two programs take at the batches")
    args = parser.parse_args()
    if args.what == "memory":
        memory(args.program, args.runs, args.settle)
    elif args.what == "growth":
        growth(args.program, args.minutes, args.every, args.settle)
    elif args.what == "floor":
        if not args.floor:
            parser.error("floor needs --floor <floor program>")
        floor(args.program, args.floor, args.runs, args.settle, args.batches, args.rounds, args.baseline)
    else:
        startup(args.program, args.runs)


if __name__ == "__main__":
    main()
