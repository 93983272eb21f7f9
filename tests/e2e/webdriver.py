"""A small W3C WebDriver client (standard library only) for driving the program's real window
through WebKitWebDriver, plus helpers to give each run private XDG folders."""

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


def private_environment(root):
    """Environment whose XDG folders all lie under `root`."""
    env = dict(os.environ)
    for name in ("XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "HOME"):
        path = os.path.join(root, name.lower())
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[name] = path
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    return env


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

    def invoke(self, command, args=None, timeout=30):
        """Calls a command through the page's bridge; returns {"ok": bool, "value": ...}."""
        script = (
            "const done = arguments[arguments.length - 1];"
            "window.__OLVARN_IPC__.invoke(arguments[0], arguments[1] === null ? undefined : arguments[1])"
            ".then(v => done({ok: true, value: v}), e => done({ok: false, value: e}));"
        )
        return self.execute_async(script, command, args, timeout=timeout)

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
