"""Window tests of the program's real window under Xvfb with openbox: the two window modes, the
overlay controls, click-through, Alt+Tab hints, global shortcuts pressed with XTest, shortcut
editing with its rollback, screenshots, the clipboard, the focus behaviour and web-view recovery.

Usage: window_e2e.py <e2e host binary> <key holder binary>
"""

import base64
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(__file__))
from webdriver import Session, private_environment, start_window_manager, wait_for_line, wait_until  # noqa: E402

HOST = HOLDER = None
HELPER = os.path.join(os.path.dirname(__file__), "desktop_helper.py")
SCREEN = (1600, 1000)
SEEN_BY_CAPTURES = "Screen-capture programs can see the overlay on this desktop."


def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=20)


def wait(predicate, what="condition"):
    return wait_until(predicate, what)


def geometry(window, frame=True):
    """(x, y, width, height) of a window's outer frame (or, without `frame`, of its own area) on
    the root window."""
    out = run("xwininfo", "-id", window, *(["-frame"] if frame else [])).stdout
    num = lambda label: int(re.search(label + r":\s+(-?\d+)", out).group(1))
    return (num("Absolute upper-left X"), num("Absolute upper-left Y"), num("Width"), num("Height"))


def viewable(window):
    return "IsViewable" in run("xwininfo", "-id", window).stdout


def wm_state(window):
    return run("xprop", "-id", window, "_NET_WM_STATE").stdout


def descendants(pid):
    """The processes below `pid` (children, their children, ...)."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def web_processes(driver_pid):
    """Our program's web processes (the driver started the program; the program starts them)."""
    pids = []
    for pid in descendants(driver_pid):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if b"WebKitWebProcess" in f.read():
                    pids.append(pid)
        except OSError:
            pass
    return pids


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    return width, height, depth, colour


def png_rows(data):
    """The rows of an 8-bit RGB PNG without interlacing, each as bytes of red, green and blue."""
    width, height, depth, colour = png_size(data)
    assert (depth, colour, data[28]) == (8, 2, 0), "not an 8-bit RGB PNG without interlacing"
    at, packed = 8, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        if kind == b"IDAT":
            packed += data[at + 8:at + 8 + length]
        at += 12 + length
    raw = zlib.decompress(packed)
    stride = width * 3
    assert len(raw) == height * (stride + 1), "the picture's data has the wrong length"
    rows, prior = [], bytes(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if kind != 0:
            for i in range(stride):
                a = line[i - 3] if i >= 3 else 0
                b, c = prior[i], prior[i - 3] if i >= 3 else 0
                if kind == 1:
                    add = a
                elif kind == 2:
                    add = b
                elif kind == 3:
                    add = (a + b) // 2
                else:
                    p = a + b - c
                    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                    add = a if pa <= pb and pa <= pc else b if pb <= pc else c
                line[i] = (line[i] + add) & 0xFF
        prior = bytes(line)
        rows.append(prior)
    return rows


def off_colour(rows, rect, colour):
    """The bounding box (x, y, width, height) of the pixels of `rect` that are not `colour`; None
    when every pixel is."""
    x, y, width, height = rect
    pixel = bytes(colour)
    left = top = right = bottom = None
    for row in range(y, y + height):
        line = rows[row][x * 3:(x + width) * 3]
        if line == pixel * width:
            continue
        off = [i for i in range(width) if line[i * 3:i * 3 + 3] != pixel]
        left = min(left, off[0]) if left is not None else off[0]
        right = max(right, off[-1]) if right is not None else off[-1]
        top = row if top is None else top
        bottom = row
    return None if top is None else (x + left, top, right - left + 1, bottom - top + 1)


class Desktop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="olvarn-window-")
        cls.env = private_environment(cls.root)
        cls.wm = start_window_manager(cls.env)
        # Windows of other programs of ours that may share the display are not this test's window.
        cls.others = set(run("xdotool", "search", "--name", "^Olvarn$").stdout.split())
        cls.session = Session(HOST, args=["--automation"], env=cls.env)
        # The page puts the window in main mode once, when it mounts, and on a busy machine that comes
        # well after the document has loaded: an overlay asked for before it would be undone. The page
        # has mounted, and that command gone out ahead of any of ours, once it shows the answer of its
        # session check (with no server here: the check's error and its retry).
        cls.session.wait_for("return document.readyState === 'complete' && window.__OLVARN_DESKTOP__ === true"
                             " && [...document.querySelectorAll('button')].some(b => b.textContent === 'Try again')")
        cls.window = wait(lambda: cls.own_windows(), what="window")[0]
        cls.log = os.path.join(cls.env["XDG_STATE_HOME"], "com.vyr.app", "logs", "vyr.log")
        cls.config = os.path.join(cls.env["XDG_CONFIG_HOME"], "com.vyr.app")

    @classmethod
    def own_windows(cls):
        return [w for w in run("xdotool", "search", "--name", "^Olvarn$").stdout.split() if w not in cls.others]

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        cls.wm.terminate()
        cls.wm.wait(timeout=10)

    crashed = False

    def tearDown(self):
        if not self.crashed:
            self.invoke_ok("set_window_mode", {"mode": "main"})

    # --- helpers ---

    def invoke(self, command, args=None):
        return self.session.invoke(command, args)

    def invoke_ok(self, command, args=None):
        reply = self.invoke(command, args)
        self.assertTrue(reply["ok"], (command, reply))
        return reply["value"]

    def overlay(self, assistant=True):
        self.invoke_ok("set_window_mode", {"mode": "overlay", "assistant": assistant})
        try:
            wait(lambda: geometry(self.window)[2:] == (960, 600), what="overlay size")
        except AssertionError:
            raise AssertionError("the overlay is at %s, %s" % (geometry(self.window), wm_state(self.window)))
        self.activate(self.window)

    def activate(self, window):
        run("xdotool", "windowactivate", "--sync", window)
        wait(lambda: run("xdotool", "getactivewindow").stdout.strip() == window, what="window %s to be active" % window)

    def below(self):
        """Starts the red window under the overlay; returns (window id, record path, process)."""
        record = tempfile.mktemp(prefix="clicks-", dir=self.root)
        proc = subprocess.Popen([sys.executable, HELPER, "below", record], env=self.env)
        self.addCleanup(lambda: (proc.terminate(), proc.wait(timeout=10)))
        window = wait(lambda: run("xdotool", "search", "--name", "^Below$").stdout.split(), what="helper")[0]
        return window, record

    def listen(self, event):
        self.session.execute_async(
            """const done = arguments[arguments.length - 1];
               const ipc = window.__OLVARN_IPC__; window.__got = window.__got || {}; window.__got[arguments[0]] = [];
               const handler = ipc.transformCallback(m => window.__got[arguments[0]].push(m.payload));
               ipc.invoke('plugin:event|listen', {event: arguments[0], target: {kind: 'Any'}, handler})
                 .then(() => done(true), e => done(e));""", event)

    def received(self, event):
        return self.session.execute("return window.__got[arguments[0]]", event)

    def log_text(self):
        with open(self.log, encoding="utf-8") as f:
            return f.read()

    # --- tests ---

    def test_controls_refused_or_accepted_outside_a_session(self):
        cases = [
            ("get_window_controls", None, True, [False, 100]),
            ("set_window_pinned", {"pinned": True}, False, "Pinning is available in meeting overlay mode."),
            ("set_window_pinned", {"pinned": False}, True, None),
            ("set_window_opacity", {"opacity": 39}, False, "Opacity must be between 40% and 100%."),
            ("set_window_opacity", {"opacity": 101}, False, "Opacity must be between 40% and 100%."),
            ("set_window_opacity", {"opacity": 80}, False, "Opacity changes are available in meeting overlay mode."),
            ("set_window_opacity", {"opacity": 100}, True, None),
            ("move_pinned_window", {"dx": 5, "dy": 5}, True, None),
            ("set_capture_exclusion", {"hidden": True}, False, "Screen share protection applies during a session."),
            ("apply_capture_exclusion", None, False, "Capture exclusion applies during a session."),
            ("take_screenshot", None, False, "Screenshots are available during a session."),
            ("get_focus_shortcut_status", None, False, "Global focus shortcut is unavailable."),
            ("get_transcript_shortcut_status", None, True, "off"),
            ("get_screenshot_status", None, True, {"supported": True, "shortcut": "off"}),
            ("discard_screenshot", {"id": "shot-99"}, True, None),
        ]
        for command, args, ok, value in cases:
            with self.subTest(command=command, args=args):
                self.assertEqual(self.invoke(command, args), {"ok": ok, "value": value})

    def test_overlay_mode_and_back_to_main(self):
        self.overlay()
        x, y, width, height = geometry(self.window)
        self.assertEqual((x, y, width, height), (12, 12, 960, 600))  # 60 % of 1600 x 1000 at the 12 px margin
        state = wm_state(self.window)
        for hint in ("_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"):
            self.assertIn(hint, state)
        self.assertEqual(self.invoke_ok("get_window_controls"), [True, 95])
        # X11 keeps no window out of other programs' captures: the overlay says so.
        self.assertEqual(self.invoke("apply_capture_exclusion"), {"ok": False, "value": SEEN_BY_CAPTURES})
        self.assertIsNone(self.invoke_ok("get_focus_shortcut_status"))
        self.assertEqual(self.invoke_ok("get_transcript_shortcut_status"), "registered")
        self.assertIsNone(self.invoke_ok("set_window_opacity", {"opacity": 60}))
        self.assertIsNone(self.invoke_ok("set_window_pinned", {"pinned": False}))
        self.assertEqual(self.invoke_ok("get_window_controls"), [False, 60])
        self.assertIs(self.invoke_ok("set_capture_exclusion", {"hidden": False}), False)
        self.assertIs(self.invoke_ok("apply_capture_exclusion"), False)
        self.assertEqual(self.invoke("set_capture_exclusion", {"hidden": True}), {"ok": False, "value": SEEN_BY_CAPTURES})
        self.assertEqual(self.invoke("apply_capture_exclusion"), {"ok": False, "value": SEEN_BY_CAPTURES})

        self.invoke_ok("set_window_mode", {"mode": "main"})
        wait(lambda: "_NET_WM_STATE_MAXIMIZED_VERT" in wm_state(self.window), what="maximized")
        state = wm_state(self.window)
        self.assertNotIn("_NET_WM_STATE_SKIP_TASKBAR", state)
        self.assertNotIn("_NET_WM_STATE_ABOVE", state)
        self.assertEqual(self.invoke_ok("get_window_controls"), [False, 100])
        self.assertEqual(self.invoke("apply_capture_exclusion"),
                         {"ok": False, "value": "Capture exclusion applies during a session."})
        self.assertEqual(self.invoke_ok("get_transcript_shortcut_status"), "off")

    def test_a_maximize_the_window_manager_ignored_is_asked_again(self):
        # The window manager ignores a maximize of a window it sees as fixed-size, as when the
        # toolkit sends the resizable size hints only after the request; the request goes out again.
        # The toolkit's own idea of the state, which the toggle reads, can lag behind the property.
        wait(lambda: self.invoke_ok("plugin:window|is_maximized") is True, what="maximized")
        self.invoke_ok("plugin:window|internal_toggle_maximize")
        wait(lambda: "_NET_WM_STATE_MAXIMIZED_VERT" not in wm_state(self.window)
             and self.invoke_ok("plugin:window|is_maximized") is False, what="unmaximized")
        self.invoke_ok("e2e_window_resizable", {"on": False})
        wait(lambda: "program specified maximum size" in run("xprop", "-id", self.window, "WM_NORMAL_HINTS").stdout,
             what="the fixed size hints")
        self.invoke_ok("e2e_maximize")
        # Time for the window manager to refuse it while the window is still fixed-size; on a slower
        # machine it may see the request only after the next step and simply honour it.
        time.sleep(1.0)
        self.invoke_ok("e2e_window_resizable", {"on": True})
        wait(lambda: "_NET_WM_STATE_MAXIMIZED_VERT" in wm_state(self.window), what="maximized once resizable")

    def test_overlay_without_assistant_registers_only_its_shortcuts(self):
        self.overlay(assistant=False)
        self.assertEqual(self.invoke_ok("get_transcript_shortcut_status"), "off")
        self.assertEqual(self.invoke_ok("get_screenshot_status"), {"supported": True, "shortcut": "off"})
        self.assertIsNone(self.invoke_ok("get_focus_shortcut_status"))
        self.invoke_ok("set_window_mode", {"mode": "overlay"})  # assistant not given: true
        self.assertEqual(self.invoke_ok("get_screenshot_status"), {"supported": True, "shortcut": "registered"})

    def test_nudge_and_jump_move_the_focused_pinned_overlay(self):
        self.overlay()
        x, y, width, height = geometry(self.window)
        self.assertIsNone(self.invoke_ok("move_pinned_window", {"dx": 50, "dy": -3}))
        wait(lambda: geometry(self.window)[:2] == (x + 10, y - 3), what="nudge")
        self.assertIsNone(self.invoke_ok("jump_pinned_window", {"direction": "right", "animate": False}))
        wait(lambda: geometry(self.window)[:2] == (SCREEN[0] - width - 12, y - 3 if y - 3 >= 12 else 12) or
             geometry(self.window)[0] == SCREEN[0] - width - 12, what="jump right")
        self.assertIsNone(self.invoke_ok("jump_pinned_window", {"direction": "down"}))
        wait(lambda: geometry(self.window)[:2] == (SCREEN[0] - width - 12, SCREEN[1] - height - 12),
             what="animated jump down")

    def test_unfocused_overlay_lets_clicks_through(self):
        below, record = self.below()
        self.overlay()
        x, y, width, height = geometry(self.window)
        self.activate(below)
        run("xdotool", "mousemove", str(x + width // 2), str(y + height // 2), "click", "1")
        self.assertIsNotNone(wait_for_line(record, lambda l: l == "%d %d" % (x + width // 2, y + height // 2)),
                             "the click did not pass through the unfocused overlay")
        self.activate(self.window)
        run("xdotool", "mousemove", str(x + width // 2 + 5), str(y + height // 2), "click", "1")
        time.sleep(0.5)
        with open(record) as f:
            self.assertNotIn("%d %d" % (x + width // 2 + 5, y + height // 2), f.read().split("\n"))

    def test_action_shortcut_fires_once_while_held(self):
        self.overlay()
        self.listen("vyr:send-transcript")
        run("xdotool", "keydown", "ctrl+shift+l")
        time.sleep(1.2)  # long enough for the key to repeat
        run("xdotool", "keyup", "ctrl+shift+l")
        wait(lambda: self.received("vyr:send-transcript"), what="event")
        time.sleep(0.3)
        self.assertEqual(self.received("vyr:send-transcript"), [None])
        run("xdotool", "key", "ctrl+shift+l")
        wait(lambda: len(self.received("vyr:send-transcript")) == 2, what="second press")

    def test_focus_shortcut_parks_the_overlay_and_brings_it_back(self):
        below, _ = self.below()
        self.overlay()
        before = geometry(self.window)
        run("xdotool", "key", "ctrl+shift+space")
        # Beyond the right edge; the window manager keeps a sliver of a moved window on screen.
        wait(lambda: geometry(self.window)[0] + before[2] > SCREEN[0] + before[2] // 2, what="parked")
        self.assertIn("overlay.park status=parked", self.log_text())
        run("xdotool", "key", "ctrl+shift+space")
        wait(lambda: geometry(self.window) == before, what="back in place")

    def test_focus_shortcut_with_keep_visible_hands_the_focus_away(self):
        below, _ = self.below()
        self.assertEqual(self.invoke_ok("set_focus_behavior", {"behavior": "keepVisible"}), "keepVisible")
        self.addCleanup(self.invoke_ok, "set_focus_behavior", {"behavior": "hide"})
        self.overlay()
        before = geometry(self.window)
        self.listen("vyr:show-panels")
        run("xdotool", "key", "ctrl+shift+space")
        wait(lambda: run("xdotool", "getactivewindow").stdout.strip() == below, what="the focus on the other app")
        self.assertEqual(self.received("vyr:show-panels"), [None])
        self.assertEqual(geometry(self.window), before)  # stays in place, clicks passing through

    def test_screenshot_shortcut_emits_the_picture(self):
        self.overlay()
        self.listen("vyr:screenshot")
        run("xdotool", "key", "ctrl+shift+x")
        events = wait(lambda: self.received("vyr:screenshot"), what="the screenshot event")
        self.assertEqual(events[0]["kind"], "taken")
        self.assertEqual((events[0]["screenshot"]["width"], events[0]["screenshot"]["height"]), SCREEN)
        self.assertRegex(self.log_text(), r"screenshot\.capture status=ok trigger=shortcut")

    def test_focus_shortcut_during_a_screenshot_keeps_the_overlay_place(self):
        below, _ = self.below()
        self.overlay()
        before = geometry(self.window)
        self.listen("vyr:screenshot")
        parks = self.log_text().count("overlay.park status=")
        # The focus shortcut lands while the screenshot has the overlay off the screen.
        run("xdotool", "key", "--delay", "60", "ctrl+shift+x", "ctrl+shift+space")
        wait(lambda: self.received("vyr:screenshot"), what="the screenshot event")
        self.assertEqual(self.received("vyr:screenshot")[0]["kind"], "taken")
        wait(lambda: self.log_text().count("overlay.park status=") > parks, what="the focus shortcut's park")
        # Parked or back in place, never left where the screenshot had put it: one press of the
        # focus shortcut brings a parked overlay back to where it stood.
        parked = lambda: geometry(self.window)[0] + before[2] > SCREEN[0] + before[2] // 2
        settled = wait(lambda: geometry(self.window) == before or parked(), what="the overlay to settle")
        if geometry(self.window) != before:
            self.activate(below)
            run("xdotool", "key", "ctrl+shift+space")
        try:
            wait(lambda: geometry(self.window) == before, what="back in place")
        except AssertionError:
            raise AssertionError("the overlay stayed at %s, not %s" % (geometry(self.window), before))
        self.assertTrue(settled)

    def test_a_session_shortcut_that_another_client_holds_is_reported_as_taken(self):
        self.assertEqual(self.invoke_ok("get_taken_shortcuts"), [])
        holder = subprocess.Popen([HOLDER, "Ctrl+Shift+C"], env=self.env, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (holder.terminate(), holder.wait(timeout=10), holder.stdout.close()))
        self.assertEqual(holder.stdout.readline().strip(), "held")
        self.overlay()
        self.assertEqual(self.invoke_ok("get_taken_shortcuts"), ["copyAnswer"])
        self.assertEqual(self.invoke_ok("get_transcript_shortcut_status"), "registered")
        self.invoke_ok("set_window_mode", {"mode": "main"})
        self.assertEqual(self.invoke_ok("get_taken_shortcuts"), [])

    def test_editing_a_shortcut_that_another_client_holds_changes_nothing(self):
        holder = subprocess.Popen([HOLDER, "Ctrl+Alt+K"], env=self.env, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (holder.terminate(), holder.wait(timeout=10), holder.stdout.close()))
        self.assertEqual(holder.stdout.readline().strip(), "held")
        before = self.invoke_ok("get_global_shortcuts")
        self.assertEqual(self.invoke("set_global_shortcut", {"action": "followUp", "binding": "Ctrl+Alt+K"}),
                         {"ok": False, "value": "Ctrl+Alt+K is unavailable. Another app may be using it."})
        self.overlay()
        self.assertEqual(self.invoke("set_global_shortcut", {"action": "copyAnswer", "binding": "Ctrl+Alt+K"}),
                         {"ok": False, "value": "Ctrl+Alt+K is unavailable. Another app may be using it."})
        self.assertEqual(self.invoke_ok("get_global_shortcuts"), before)
        self.assertFalse(os.path.exists(os.path.join(self.config, "keybindings.json")))

    def test_editing_rules_and_a_failed_save_rolls_back(self):
        cases = [
            ({"action": "copyAnswer", "binding": "Shift+X"},
             "Use Ctrl, Alt, or Meta with a letter, arrow, comma, period, Space, or Enter."),
            ({"action": "nope", "binding": "Ctrl+F5"},
             "Use Ctrl, Alt, or Meta with a letter, arrow, comma, period, Space, or Enter."),
            ({"action": "copyAnswr", "binding": "Alt+Q"}, "Unknown shortcut action."),
            ({"action": "copyAnswer", "binding": "Shift+Ctrl+X"},
             "This shortcut is already assigned to another Olvarn action."),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                self.assertEqual(self.invoke("set_global_shortcut", args), {"ok": False, "value": text})
        self.overlay()
        self.assertIsNone(self.invoke_ok("set_global_shortcut", {"action": "copyAnswer", "binding": "Alt+J"}))
        path = os.path.join(self.config, "keybindings.json")
        with open(path) as f:
            self.assertIn('"copyAnswer":"Alt+J"', f.read())
        self.listen("vyr:copy-answer")
        run("xdotool", "key", "alt+j")
        wait(lambda: self.received("vyr:copy-answer") == [None], what="the new binding")
        # The settings folder becomes a plain file: the bindings cannot be written.
        aside = self.config + ".aside"
        os.rename(self.config, aside)
        open(self.config, "w").close()
        self.assertEqual(self.invoke("set_global_shortcut", {"action": "copyAnswer", "binding": "Alt+H"}),
                         {"ok": False, "value": "Could not save shortcuts."})
        self.assertEqual(self.invoke_ok("get_global_shortcuts")["copyAnswer"], "Alt+J")
        run("xdotool", "key", "alt+j")
        wait(lambda: len(self.received("vyr:copy-answer")) == 2, what="the old binding after the rollback")
        os.remove(self.config)
        os.rename(aside, self.config)
        self.assertIsNone(self.invoke_ok("reset_global_shortcuts"))
        self.assertEqual(self.invoke_ok("get_global_shortcuts")["copyAnswer"], "Ctrl+Shift+C")

    def test_screenshot_is_a_png_within_its_size_ladder_without_the_overlay(self):
        self.below()
        self.overlay()
        shot = self.invoke_ok("take_screenshot")
        self.assertRegex(shot["id"], r"^shot-\d+$")
        self.assertEqual((shot["width"], shot["height"]), SCREEN)  # no side above 1600: full size
        prefix = "data:image/png;base64,"
        self.assertTrue(shot["thumbnail"].startswith(prefix))
        self.assertEqual(png_size(base64.b64decode(shot["thumbnail"][len(prefix):])), (320, 200, 8, 2))
        self.assertRegex(self.log_text(), r"screenshot\.capture status=ok trigger=button width=1600 height=1000")
        self.assertEqual(self.invoke("apply_capture_exclusion"), {"ok": False, "value": SEEN_BY_CAPTURES})
        self.assertIsNone(self.invoke_ok("set_capture_exclusion", {"hidden": False}) or None)
        self.assertEqual(self.invoke("take_screenshot"), {"ok": False, "value":
                         "Screenshots need Olvarn hidden from screen capture, so Olvarn is never in them."})
        # Asking to hide it again answers what this desktop can do, and screenshots work again.
        self.assertEqual(self.invoke("set_capture_exclusion", {"hidden": True}), {"ok": False, "value": SEEN_BY_CAPTURES})
        self.assertRegex(self.invoke_ok("take_screenshot")["id"], r"^shot-\d+$")

    def test_own_screenshot_leaves_the_overlay_out_and_puts_it_back(self):
        # The red window fills the screen below the overlay; its client area must be red all over
        # in the picture, where the overlay stands as much as where a window moved off the screen
        # would be kept by the window manager.
        below, _ = self.below()
        bx, by, bw, bh = geometry(below, frame=False)
        area = (max(bx, 0), max(by, 0), min(bx + bw, SCREEN[0]) - max(bx, 0), min(by + bh, SCREEN[1]) - max(by, 0))
        for focused in (True, False):
            with self.subTest(focused=focused):
                self.overlay()
                if not focused:
                    self.activate(below)
                before = geometry(self.window)
                active = run("xdotool", "getactivewindow").stdout.strip()
                shot = self.invoke_ok("take_screenshot")
                rows = png_rows(base64.b64decode(self.invoke_ok("e2e_screenshot_png", {"id": shot["id"]})))
                self.assertEqual((len(rows), len(rows[0]) // 3), (SCREEN[1], SCREEN[0]))
                self.assertIsNone(off_colour(rows, area, (255, 0, 0)),
                                  "the box in the picture is not the window below; the overlay stood at %s" % (before,))
                # Back exactly as it was: place, size, on top, and the focus where it was.
                wait(lambda: geometry(self.window) == before and viewable(self.window), what="the overlay back")
                self.assertIn("_NET_WM_STATE_ABOVE", wm_state(self.window))
                self.assertEqual(self.invoke_ok("get_window_controls"), [True, 95])
                wait(lambda: run("xdotool", "getactivewindow").stdout.strip() == active, what="the focus as it was")
                wait(lambda: self.invoke_ok("plugin:window|is_focused") is focused, what="the program's focus state")
                time.sleep(0.5)  # no late focus change by the window manager
                self.assertEqual(run("xdotool", "getactivewindow").stdout.strip(), active)
                self.assertEqual(geometry(self.window), before)

    def copy_built(self, expression):
        """write_clipboard with a text the page builds (long texts stay out of the WebDriver wire)."""
        script = ("const done = arguments[arguments.length - 1];"
                  "window.__OLVARN_IPC__.invoke('write_clipboard', {text: " + expression + "})"
                  ".then(v => done({ok: true, value: v}), e => done({ok: false, value: e}));")
        return self.session.execute_async(script)

    def test_clipboard_holds_the_copied_text(self):
        cases = [("''", False, "There's nothing to copy."),
                 ("'x'.repeat(200001)", False, "That's too long to copy."),
                 ("'\\u{1F600}'.repeat(100001)", False, "That's too long to copy."),
                 ("'x'.repeat(200000)", True, None),
                 ("'\\u{1F600}'.repeat(100000)", True, None),
                 ("' '", True, None),
                 ("'the answer'", True, None),
                 # Pasting programs would get only "a": refused, and the clipboard keeps what it had.
                 ("'a\\u0000b'", False, "That text holds a null character, which can't be copied.")]
        for expression, ok, value in cases:
            with self.subTest(text=expression):
                self.assertEqual(self.copy_built(expression), {"ok": ok, "value": value})
        pasted = run(sys.executable, HELPER, "clipboard")
        self.assertEqual(pasted.stdout, "the answer")
        self.assertIn("clipboard.write status=ok chars=100000", self.log_text())

    def test_focus_behavior_is_kept_in_its_file(self):
        self.assertEqual(self.invoke_ok("get_focus_behavior"), "hide")
        self.assertEqual(self.invoke_ok("set_focus_behavior", {"behavior": "keepVisible"}), "keepVisible")
        with open(os.path.join(self.config, "focus-behavior.json")) as f:
            self.assertEqual(f.read(), '"keepVisible"')
        self.assertEqual(self.invoke_ok("get_focus_behavior"), "keepVisible")
        self.assertEqual(self.invoke_ok("set_focus_behavior", {"behavior": "hide"}), "hide")

    def test_zy_hung_web_process_is_reloaded(self):
        pids = web_processes(self.session.driver.pid)
        self.assertTrue(pids)
        self.__class__.crashed = True  # the driver may give the stopped page up
        for pid in pids:
            os.kill(pid, signal.SIGSTOP)
        try:
            self.activate(self.window)
            # Input that the stopped page cannot answer makes the web view report it unresponsive.
            wait(lambda: run("xdotool", "mousemove", "300", "300", "click", "1", "key", "a") and
                 "webview.process_failed kind=render-unresponsive action=reloaded" in self.log_text(),
                 what="the unresponsive page to be reloaded")
        finally:
            for pid in pids:
                os.kill(pid, signal.SIGCONT)
        self.assertEqual(self.own_windows(), [self.window])

    def test_zz_killed_web_process_is_recovered(self):
        pids = web_processes(self.session.driver.pid)
        self.assertTrue(pids)
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        # The driver ends its session when the page crashes; the program reloads it and runs on.
        wait(lambda: "webview.process_failed kind=render-exited action=reloaded" in self.log_text(), what="recovery")
        new_pids = wait(lambda: set(web_processes(self.session.driver.pid)) - set(pids),
                        what="a new web process")
        self.assertTrue(new_pids)
        self.__class__.crashed = True


if __name__ == "__main__":
    HOST, HOLDER = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
