"""Another application in front of the program's window, for window tests that need ours to lose
the focus while it stays on top: openbox as the window manager and a full-screen window of
desktop_helper.py ("Below"), activated through xdotool.

Usage (inside a unittest.TestCase whose program runs on env's display):
    from other_app import put_another_app_in_front, xdotool
    below = put_another_app_in_front(self, env, os.path.join(root, "clicks"))
    ...
    xdotool(env, "windowactivate", "--sync", below)
"""

import os
import subprocess
import sys

from webdriver import start_window_manager, wait_until


def xdotool(env, *args):
    """Runs xdotool on env's display; returns what it printed."""
    return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=30).stdout


def stop_later(test, process):
    """Ends a helper program when the test ends, killing it when it does not stop on its own."""
    def stop():
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)
    test.addCleanup(stop)


def put_another_app_in_front(test, env, clicks):
    """Starts openbox and the other program, whose clicks are written to the file `clicks`, and
    activates its window; both end when `test` ends. Returns the other window's id."""
    wm = start_window_manager(env)
    stop_later(test, wm)
    helper = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "desktop_helper.py"), "below", clicks],
                              env=env)
    stop_later(test, helper)
    below = wait_until(lambda: xdotool(env, "search", "--name", "^Below$").split(), "the other program's window")[0]
    xdotool(env, "windowactivate", "--sync", below)
    return below
