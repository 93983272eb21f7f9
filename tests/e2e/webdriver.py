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


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def private_environment(root, keep_bus=False):
    """Environment whose XDG folders all lie under `root`; with `keep_bus` the session bus (and the
    private Secret Service on it) stays reachable."""
    env = dict(os.environ)
    for name in ("XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "HOME"):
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


def wait_for_line(path, predicate, timeout=10):
    """The lines of `path` once one of them satisfies `predicate`; None after `timeout` seconds."""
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

    def __init__(self, binary, args=(), env=None, timeout=60):
        self.port = free_port()
        self.base = "http://127.0.0.1:%d" % self.port
        self.driver = subprocess.Popen(
            ["WebKitWebDriver", "--port=%d" % self.port],
            env=env,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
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

    def _request(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            raise WebDriverError(e.read().decode(errors="replace"))

    def execute(self, script, *args, timeout=30):
        path = "/session/%s/execute/sync" % self.id
        return self._request("POST", path, {"script": script, "args": list(args)}, timeout)["value"]

    def execute_async(self, script, *args, timeout=30):
        path = "/session/%s/execute/async" % self.id
        return self._request("POST", path, {"script": script, "args": list(args)}, timeout)["value"]

    def find_css(self, selector):
        path = "/session/%s/element" % self.id
        value = self._request("POST", path, {"using": "css selector", "value": selector})["value"]
        return next(iter(value.values()))

    def click(self, element):
        self._request("POST", "/session/%s/element/%s/click" % (self.id, element), {})

    def navigate(self, url, timeout=30):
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
        """Writes what the window's page shows now to `path` as PNG."""
        data = self._request("GET", "/session/%s/screenshot" % self.id)["value"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        return path

    def url(self):
        return self._request("GET", "/session/%s/url" % self.id)["value"]

    def wait_for(self, script, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            value = self.execute(script)
            if value:
                return value
            if time.monotonic() > deadline:
                raise WebDriverError("timed out waiting for: " + script)
            time.sleep(0.1)

    def skip_dashboard_tour(self, timeout=30):
        """A new account's dashboard starts its guided tour by itself; tests of other pages end it
        as a user would, with "Skip tour"."""
        self.wait_for("return !!document.querySelector('[data-tour-tooltip] .tour-tooltip__skip')", timeout)
        self.execute("document.querySelector('[data-tour-tooltip] .tour-tooltip__skip').click()")
        self.wait_for("return !document.querySelector('[data-tour-tooltip]')", timeout)

    def invoke(self, command, args=None, timeout=30):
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
