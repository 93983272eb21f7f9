"""Listening benchmark in the program's real window: the CPU a listening session costs while both
channels capture from the private audio daemon and the scripted speech-to-text peer answers with a
steady flow of words, as in a conversation.

The program, its web process and its network process are read from /proc/<pid>/stat (user plus
system time) at the start and the end of a fixed window; each is printed as % of one core beside
the goals (native at most 3 %, the whole program at most 8 %). The machine's load average is
printed with it, so figures from a loaded machine can be told apart. Each run then splits the
native and web processes' share by thread group (the threads' names), with their wake-ups a second. Each run also prints its
figures per 10 s slice, with the written memory (private dirty pages) of the three processes: after
about 25 s the transcript fills its view and follows the newest line by scrolling, a dearer regime
than the first seconds, so runs shorter than a minute read low; a long run shows whether memory
grows beyond what the transcript holds. With LISTENING_BENCH_PERF set
to a file name, `perf record -g` samples the program during the window of the first run
(LISTENING_BENCH_PERF_ROLE=web or network samples that process instead).

Usage (inside a private Secret Service, see tests/credentials/with_keyring.sh):
    listening_bench.py <e2e host binary> <program binary> <stand-in server binary> [seconds] [runs]
"""

import os
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "shell"))
import road_e2e  # noqa: E402
from shell_bench import memory_kib  # noqa: E402
from road_e2e import Road, soniox  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
WORD_EVERY_S = 0.4  # a partial word about every 400 ms, the pace of speech
WORDS_PER_TURN = 8
SLICE_S = 10.0  # each run also prints its figures per slice of this length


def read_stat(path):
    """(command name, parent pid, user + system seconds) from a process's or thread's stat file,
    or None when it is gone."""
    try:
        with open(path) as f:
            stat = f.read()
    except OSError:
        return None
    name = stat[stat.find("(") + 1:stat.rfind(")")]
    fields = stat[stat.rfind(")") + 2:].split()
    return name, int(fields[1]), (int(fields[11]) + int(fields[12])) / TICKS


def stat_of(pid):
    """(command name, parent pid, user + system seconds) of a process, or None when it is gone."""
    return read_stat("/proc/%d/stat" % pid)


def children_of(parent):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            s = stat_of(int(entry))
            if s and s[1] == parent:
                found.append(int(entry))
    return found


def processes(driver_pid):
    """The program (the driver's child) and its WebKit helpers, by role."""
    programs = [p for p in children_of(driver_pid) if stat_of(p)[0].startswith("olvarn")]
    if len(programs) != 1:
        raise AssertionError("expected one program under the driver, found %s" % programs)
    roles = {"native": programs[0]}
    todo = children_of(programs[0])
    while todo:
        pid = todo.pop()
        s = stat_of(pid)
        if s is None:
            continue
        if s[0].startswith("WebKitWebProces"):
            roles["web"] = pid
        elif s[0].startswith("WebKitNetworkPr"):
            roles["network"] = pid
        todo.extend(children_of(pid))
    if "web" not in roles:
        raise AssertionError("no web process under the program")
    return roles


def cpu_seconds(roles):
    out = {}
    for role, pid in roles.items():
        s = stat_of(pid)
        if s is None:
            raise AssertionError("the %s process ended during the measurement" % role)
        out[role] = s[2]
    return out


def thread_groups(pid):
    """User + system seconds and voluntary context switches (wake-ups) of a process's threads,
    summed by thread name (a worker pool's threads share one)."""
    groups = {}
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return groups
    for tid in tasks:
        stat = read_stat("/proc/%d/task/%s/stat" % (pid, tid))
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                switches = next((int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches")), 0)
        except OSError:
            continue
        if stat is None:
            continue
        name, _, seconds = stat
        cpu, wakes = groups.get(name, (0.0, 0))
        groups[name] = (cpu + seconds, wakes + switches)
    return groups


def group_shares(before, after, elapsed):
    """Each thread group's % of one core and wake-ups a second over the window, dearest first."""
    rows = []
    for name, (cpu, wakes) in after.items():
        cpu0, wakes0 = before.get(name, (0.0, 0))
        rows.append((100.0 * (cpu - cpu0) / elapsed, (wakes - wakes0) / elapsed, name))
    return sorted(rows, reverse=True)


def one_run(seconds):
    road = Road()
    try:
        road.listening_with_transcript()
        roles = processes(road.session.driver.pid)
        time.sleep(2.0)  # the start of listening settles
        profile = None
        if os.environ.get("LISTENING_BENCH_PERF") and not getattr(one_run, "profiled", False):
            one_run.profiled = True
            profile = subprocess.Popen(["perf", "record", "-g", "-q", "-o", os.environ["LISTENING_BENCH_PERF"],
                                        "-p", str(roles[os.environ.get("LISTENING_BENCH_PERF_ROLE", "native")])], stdout=subprocess.DEVNULL)
        groups_before = {role: thread_groups(roles[role]) for role in ("native", "web")}
        before, started = cpu_seconds(roles), time.monotonic()
        load_before = os.getloadavg()[0]
        words, side, said, next_word = [], "them", 0, started
        slice_from, slice_start = before, started
        while time.monotonic() - started < seconds:
            if time.monotonic() - slice_start >= SLICE_S:  # the trend within the run: growth shows here
                now, at = cpu_seconds(roles), time.monotonic()
                written = sum(memory_kib(pid)[2] for pid in roles.values()) / 1024
                print("  %3.0f s: native %.2f %%, web %.2f %%, written memory %.1f MB" % (
                    at - started, 100.0 * (now["native"] - slice_from["native"]) / (at - slice_start),
                    100.0 * (now["web"] - slice_from["web"]) / (at - slice_start), written), flush=True)
                slice_from, slice_start = now, at
            for i, player in enumerate(road.players):
                if player.poll() is not None:  # keep sound flowing on both channels
                    device = "speakers" if i == 0 else "mic_feed"
                    road.players[i] = road.pulse.speak(device, "Let me think about the numbers for a moment.")
            start_ms = said * 400
            words.append((" w%d" % said, start_ms, start_ms + 300))
            final = len(words) == WORDS_PER_TURN
            road.server.say(side, soniox(words, final=final, end=final))
            said += 1
            if final:
                words, side = [], ("you" if side == "them" else "them")
            next_word += WORD_EVERY_S
            time.sleep(max(0.0, next_word - time.monotonic()))
        after, elapsed = cpu_seconds(roles), time.monotonic() - started
        groups = {role: group_shares(groups_before[role], thread_groups(roles[role]), elapsed)
                  for role in ("native", "web")}
        if profile:
            profile.send_signal(signal.SIGINT)
            profile.wait(timeout=60)
        load = (load_before + os.getloadavg()[0]) / 2
        share = {role: 100.0 * (after[role] - before[role]) / elapsed for role in roles}
        share["whole"] = sum(share.values())
        return share, load, said, groups
    finally:
        for player in getattr(road, "players", []):
            if player.poll() is None:
                player.terminate()
        road.close()


def main(seconds, runs):
    results = []
    for run in range(runs):
        share, load, said, groups = one_run(seconds)
        results.append(share)
        print("run %d: native %.2f %%, web %.2f %%, network %.2f %%, whole %.2f %% of one core over %.0f s"
              " (%d words; load average %.2f)"
              % (run + 1, share["native"], share["web"], share.get("network", 0.0), share["whole"], seconds, said,
                 load), flush=True)
        for role in ("native", "web"):  # where each process's share goes, by thread group
            print("  %s threads: %s" % (role, ", ".join("%s %.2f %% %.0f/s" % (name, cpu, wakes)
                                                        for cpu, wakes, name in groups[role][:6])), flush=True)
    median = {role: statistics.median(r.get(role, 0.0) for r in results) for role in ("native", "web", "network",
                                                                                       "whole")}
    print("listening CPU, median of %d runs: native %.2f %% (goal <= 3 %%), web %.2f %%, network %.2f %%,"
          " whole %.2f %% (goal <= 8 %%)"
          % (runs, median["native"], median["web"], median["network"], median["whole"]))


if __name__ == "__main__":
    road_e2e.HOST, road_e2e.PROGRAM, road_e2e.SERVER = sys.argv[1], sys.argv[2], sys.argv[3]
    main(float(sys.argv[4]) if len(sys.argv) > 4 else 60.0, int(sys.argv[5]) if len(sys.argv) > 5 else 5)
