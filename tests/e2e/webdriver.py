"""A small W3C WebDriver client (standard library only) for driving the program's real window
through WebKitWebDriver, plus helpers to give each run private XDG folders."""

import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request


# How long any wait of the window tests may last: the bound of a loaded 2-core machine, where the
# program, WebKit's web process and the stand-ins share the cores with a parallel build. Every
# wait follows the event it waits for and returns as soon as it happens; only a fault meets this.
WAIT_S = 120

# A transparent pixel in the page's corner, redrawn every 50 ms until STOP_DRAWING (see screenshot).
KEEP_DRAWING = """
if (window.__olvarnKeepDrawing) return;
const dot = document.createElement('div');
dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;background:transparent;z-index:2147483647';
document.documentElement.appendChild(dot);
let on = false;
const timer = setInterval(() => { on = !on; dot.style.background = on ? 'rgba(0,0,0,0.004)' : 'transparent'; }, 50);
window.__olvarnKeepDrawing = () => { clearInterval(timer); dot.remove(); };
"""
STOP_DRAWING = """
if (window.__olvarnKeepDrawing) { window.__olvarnKeepDrawing(); delete window.__olvarnKeepDrawing; }
"""


def wait_until(predicate, what="condition"):
    """The first true value of `predicate`, polled every 0.1 s; AssertionError after WAIT_S."""
    deadline = time.monotonic() + WAIT_S
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %d s waiting for %s" % (WAIT_S, what))
        time.sleep(0.1)


def start_window_manager(env):
    """Starts openbox on the display of `env` and returns its process once it manages the screen
    (the root window names its supporting window)."""
    wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def managing():
        root = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env, capture_output=True, text=True, timeout=WAIT_S)
        if "window id" in root.stdout:
            return True
        if wm.poll() is not None:
            raise AssertionError("openbox ended before it managed the screen")
        return False

    wait_until(managing, "the window manager")
    return wm


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def private_environment(root, keep_bus=False):
    """Environment whose XDG folders all lie under `root`; with `keep_bus` the session bus (and the
    private Secret Service on it) stays reachable."""
    env = dict(os.environ)
    for name in ("XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "HOME"):
        path = os.path.join(root, name.lower())
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[name] = path
    if not keep_bus:
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    install_recording_handler(env)
    return env


def install_recording_handler(env):
    """Makes a script of ours the desktop's default handler for web links, mail and folders, so
    that what the program asks the system to open lands in `opened.txt` under the data folder."""
    data, config = env["XDG_DATA_HOME"], env["XDG_CONFIG_HOME"]
    record = os.path.join(data, "opened.txt")
    script = os.path.join(data, "record-open.sh")
    with open(script, "w") as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % record)
    os.chmod(script, 0o755)
    apps = os.path.join(data, "applications")
    os.makedirs(apps, exist_ok=True)
    types = ["x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto", "inode/directory"]
    with open(os.path.join(apps, "olvarn-test-opener.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%u\nMimeType=%s;\n"
                % (script, ";".join(types)))
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n")
        for t in types:
            f.write("%s=olvarn-test-opener.desktop\n" % t)
    env["OLVARN_TEST_OPENED"] = record


def open_as_a_browser(env, link, opener, desktop=None):
    """Hands `link` to the desktop the way a browser does: `opener` ("xdg-open" or "gio open") run
    with XDG_CURRENT_DESKTOP set to `desktop` (unset for none), once the running program has made
    itself the handler of its scheme in the private folders of `env`. Returns the finished opener."""
    entry = os.path.join(env["XDG_DATA_HOME"], "applications", "com.vyr.app.desktop")
    defaults = os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list")

    def registered():
        try:
            with open(entry, encoding="utf-8") as e, open(defaults, encoding="utf-8") as d:
                return "X-Olvarn-Registered=true" in e.read() and "x-scheme-handler/com.vyr.app=com.vyr.app.desktop;" in d.read()
        except FileNotFoundError:
            return False

    wait_until(registered, "the program's own desktop entry and default")
    run_env = dict(env)
    run_env.pop("XDG_CURRENT_DESKTOP", None)
    if desktop:
        run_env["XDG_CURRENT_DESKTOP"] = desktop
    return subprocess.run(opener.split() + [link], env=run_env, capture_output=True, text=True, timeout=WAIT_S)


def wait_for_line(path, predicate, timeout=WAIT_S):
    """The lines of `path` once one of them satisfies `predicate`; None after `timeout` seconds (a
    short `timeout` checks that no such line comes)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path, encoding="utf-8") as f:
                lines = f.read().splitlines()
            if any(predicate(line) for line in lines):
                return lines
        except FileNotFoundError:
            pass
        time.sleep(0.1)
    return None


class WebDriverError(Exception):
    pass


class Session:
    """One WebDriver session against a program started by WebKitWebDriver."""

    def __init__(self, binary, args=(), env=None, timeout=WAIT_S):
        self.port = free_port()
        self.base = "http://127.0.0.1:%d" % self.port
        # The driver and the program it starts write their diagnostics here. A pipe nobody reads
        # would fill within an hour of logging and stop the program at its next line.
        self.diagnostics = tempfile.TemporaryFile()
        self.driver = subprocess.Popen(
            ["WebKitWebDriver", "--port=%d" % self.port],
            env=env,
            stdout=subprocess.DEVNULL,
            stderr=self.diagnostics,
        )
        deadline = time.monotonic() + timeout
        while True:
            try:
                self._request("GET", "/status", timeout=2)
                break
            except (urllib.error.URLError, ConnectionError, OSError):
                if time.monotonic() > deadline or self.driver.poll() is not None:
                    raise WebDriverError("WebKitWebDriver did not start")
                time.sleep(0.1)
        caps = {
            "capabilities": {
                "alwaysMatch": {
                    "webkitgtk:browserOptions": {"binary": binary, "args": list(args)},
                }
            }
        }
        reply = self._request("POST", "/session", caps, timeout=timeout)
        self.id = reply["value"]["sessionId"]
        # Finding an element waits for it to appear, within the one bound.
        self._request("POST", "/session/%s/timeouts" % self.id, {"implicit": WAIT_S * 1000})

    def _request(self, method, path, body=None, timeout=WAIT_S):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            raise WebDriverError(e.read().decode(errors="replace"))

    def execute(self, script, *args, timeout=WAIT_S):
        path = "/session/%s/execute/sync" % self.id
        return self._request("POST", path, {"script": script, "args": list(args)}, timeout)["value"]

    def execute_async(self, script, *args, timeout=WAIT_S):
        path = "/session/%s/execute/async" % self.id
        return self._request("POST", path, {"script": script, "args": list(args)}, timeout)["value"]

    def find_css(self, selector):
        path = "/session/%s/element" % self.id
        value = self._request("POST", path, {"using": "css selector", "value": selector})["value"]
        return next(iter(value.values()))

    def click(self, element):
        self._request("POST", "/session/%s/element/%s/click" % (self.id, element), {})

    def navigate(self, url, timeout=WAIT_S):
        self._request("POST", "/session/%s/url" % self.id, {"url": url}, timeout)

    def send_keys(self, element, text):
        """Types text into an element as the keyboard would."""
        self._request("POST", "/session/%s/element/%s/value" % (self.id, element), {"text": text})

    def press_keys(self, *keys):
        """Presses and releases each key in turn through the keyboard input source."""
        actions = []
        for key in keys:
            actions += [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]
        body = {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]}
        self._request("POST", "/session/%s/actions" % self.id, body)

    def press_chord(self, *keys):
        """Holds the keys down in order and releases them in reverse, as one key combination."""
        actions = [{"type": "keyDown", "value": k} for k in keys] + [{"type": "keyUp", "value": k} for k in reversed(keys)]
        body = {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]}
        self._request("POST", "/session/%s/actions" % self.id, body)

    def pointer_actions(self, steps):
        """Plays the steps (pointerMove, pointerDown, pointerUp...) through one mouse input source."""
        body = {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": steps}]}
        self._request("POST", "/session/%s/actions" % self.id, body)

    def screenshot(self, path):
        """Writes what the window's page shows now to `path` as PNG.

        The driver answers with the web view's next drawn frame, and a page with nothing changing
        draws none: the request would wait out its timeout. So while it waits, the page redraws one
        transparent pixel in its corner every 50 ms, which changes nothing that shows."""
        self.execute(KEEP_DRAWING)
        try:
            data = self._request("GET", "/session/%s/screenshot" % self.id)["value"]
        finally:
            self.execute(STOP_DRAWING)
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        return path

    def url(self):
        return self._request("GET", "/session/%s/url" % self.id)["value"]

    def wait_for(self, script):
        """The first true value of `script` in the page, polled every 0.1 s (across a page being replaced);
        WebDriverError after WAIT_S."""
        deadline = time.monotonic() + WAIT_S
        while True:
            try:
                value = self.execute(script)
            except WebDriverError as e:
                # A navigation that ends while the script runs unloads the document it ran in; the
                # condition is asked again of the page that replaced it.
                if "no such frame" not in str(e) or time.monotonic() > deadline:
                    raise
                value = None
            if value:
                return value
            if time.monotonic() > deadline:
                raise WebDriverError("timed out waiting for: " + script)
            time.sleep(0.1)

    def click_button(self, label, within="document"):
        """Clicks the first enabled button whose accessible name or text is `label` (within the
        element the script `within` names) as soon as there is one."""
        self.wait_for(
            "const b = [...%s.querySelectorAll('button')].find(b => (b.getAttribute('aria-label') || b.textContent) === %s && !b.disabled);"
            "if (!b) return false; b.click(); return true;" % (within, json.dumps(label)))

    def skip_dashboard_tour(self):
        """A new account's dashboard starts its guided tour by itself; tests of other pages end it
        as a user would, with "Skip tour"."""
        self.wait_for("return !!document.querySelector('[data-tour-tooltip] .tour-tooltip__skip')")
        self.execute("document.querySelector('[data-tour-tooltip] .tour-tooltip__skip').click()")
        self.wait_for("return !document.querySelector('[data-tour-tooltip]')")

    def invoke(self, command, args=None, timeout=WAIT_S):
        """Calls a command through the page's bridge; returns {"ok": bool, "value": ...}."""
        script = (
            "const done = arguments[arguments.length - 1];"
            "window.__OLVARN_IPC__.invoke(arguments[0], arguments[1] === null ? undefined : arguments[1])"
            ".then(v => done({ok: true, value: v}), e => done({ok: false, value: e}));"
        )
        return self.execute_async(script, command, args, timeout=timeout)

    def quit_program(self):
        """Closes the main window, which ends the program (it keeps running when only the automation
        session ends). The driver may lose the page before it answers."""
        try:
            self.execute("window.__OLVARN_IPC__.invoke('plugin:window|close').catch(() => {})", timeout=10)
        except WebDriverError:
            pass

    def close(self):
        try:
            self._request("DELETE", "/session/%s" % self.id, timeout=10)
        except Exception:
            pass
        self.driver.terminate()
        try:
            self.driver.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.driver.kill()
        self.diagnostics.close()


class StandIn:
    """The stand-in server process of the window tests (tests/e2e/stand_in_main.cpp): started at
    once (with its mode's `args`), it announces its origin and CA file; `environment` gives a
    private environment whose program talks to it; `ask` sends a mode's command line and reads its
    reply; `stop` ends it."""

    def __init__(self, binary, *args):
        self.process = subprocess.Popen([binary, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.announced = json.loads(self.process.stdout.readline())
        self.origin = self.announced["origin"]
        self.ca = self.announced["ca"]

    def environment(self, root, keep_bus=True):
        env = private_environment(root, keep_bus=keep_bus)
        env["OLVARN_E2E_SERVER_ORIGIN"] = self.origin
        env["OLVARN_EXTRA_CA_FILE"] = self.ca
        return env

    def ask(self, **command):
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=20)
