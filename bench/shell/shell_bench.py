"""Idle memory and start-up time of the real program, started as a user starts it.

    shell_bench.py memory  <program> [--runs N]   PSS of the program and its web processes, idle
    shell_bench.py startup <program> [--runs N]   process start -> window mapped -> first paint
    shell_bench.py growth  <program> [--minutes M] [--every S]   memory of one idle run over time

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
from webdriver import private_environment  # noqa: E402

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


def start(program, env, timeout=60):
    """Starts the program; returns (process, spawn time in Unix ms, milestones) once it painted."""
    log_path = os.path.join(env["XDG_DATA_HOME"], "com.vyr.app", "logs", "vyr.log")
    if os.path.exists(log_path):
        os.remove(log_path)
    spawned = time.time() * 1000
    proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + timeout
    while True:
        found = milestones(log_path)
        if "first_paint" in found and "window_mapped" in found:
            return proc, spawned, found
        if proc.poll() is not None or time.monotonic() > deadline:
            stop(proc)
            raise SystemExit("the program did not reach its first paint (exit %s, saw %s)" % (proc.poll(), found))
        time.sleep(0.005)


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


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
            parts = [(name_of(p),) + memory_kib(p) for p in descendants(proc.pid)]
        finally:
            stop(proc)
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=["memory", "startup", "growth"])
    parser.add_argument("program")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle", type=float, default=3.0, help="idle seconds before measuring memory")
    parser.add_argument("--minutes", type=float, default=60.0, help="how long growth watches the idle program")
    parser.add_argument("--every", type=float, default=60.0, help="seconds between growth samples")
    args = parser.parse_args()
    if args.what == "memory":
        memory(args.program, args.runs, args.settle)
    elif args.what == "growth":
        growth(args.program, args.minutes, args.every, args.settle)
    else:
        startup(args.program, args.runs)


if __name__ == "__main__":
    main()
