"""Closing the program's real window (Xvfb with openbox, Alt+F4) with a note's text not yet on disk:
a close pressed right after typing, long before the autosave, finds every typed word in the file,
also 50 ms after the last of 30 keys typed into a folder of 10,000 notes; a page that stops
answering is reloaded by the program with the text a failed save left, listed unsaved; "Save
again" in the close question saves and closes; a note whose save failed is asked about on every way out the page allows (the window's close, the
side navigation, another note) and stays listed, marked unsaved, after a route change that asks
no one, until "Discard changes and close" lets the window go.

Usage (on an X server of its own, see own_display.sh):
    unsaved_close_e2e.py <e2e host binary> <stand-in server binary>
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from webdriver import WAIT_S, Session, StandIn, start_window_manager, wait_for_line, wait_until  # noqa: E402

HOST = SERVER = None

FIELD = 'textarea[aria-label="Note text"]'
ROW = "document.querySelector('[role=treeitem][data-path=%s]')"


def xdotool(env, *args):
    return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=WAIT_S)


class UnsavedClose(unittest.TestCase):
    def setUp(self):
        self.server = StandIn(SERVER)
        self.root = tempfile.mkdtemp(prefix="olvarn-unsaved-")
        self.env = self.server.environment(self.root, keep_bus=False)
        self.wm = start_window_manager(self.env)
        self.session = Session(HOST, args=["--automation"], env=self.env)
        s = self.session
        s.wait_for("return document.readyState === 'complete' && window.__OLVARN_DESKTOP__ === true")
        folders = s.invoke("library_folders")
        self.assertTrue(folders["ok"], folders)
        self.notes = folders["value"]["notes"]["path"]
        # Without a keyring the session can't be checked: the user goes on offline, to the notes.
        self.button("Use TeleVyr offline")
        s.wait_for("return window.location.hash === '#/notes'")
        self.window = wait_until(lambda: self.windows()[0] if self.windows() else None, "the program's window")

    def tearDown(self):
        if self.windows():
            self.session.quit_program()
        self.session.close()
        self.wm.terminate()
        self.wm.wait(timeout=10)
        self.server.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def windows(self):
        return xdotool(self.env, "search", "--onlyvisible", "--name", "^Olvarn$").stdout.split()

    def button(self, label, within="document"):
        """Clicks the first enabled button whose accessible name or text is `label`."""
        self.session.click_button(label, within)

    def note_file(self, name, text):
        os.makedirs(self.notes, exist_ok=True)
        with open(os.path.join(self.notes, name), "w", encoding="utf-8") as f:
            f.write(text)

    def read(self, name):
        with open(os.path.join(self.notes, name), encoding="utf-8") as f:
            return f.read()

    def open_note(self, path, text):
        s = self.session
        # The listing is read again whenever the window gains focus.
        s.execute("window.dispatchEvent(new Event('focus'))")
        s.wait_for("return !!%s" % (ROW % json.dumps(path)))
        s.execute("%s.click()" % (ROW % json.dumps(path)))
        s.wait_for("return document.querySelector(%s)?.value === %s" % (json.dumps(FIELD), json.dumps(text)))

    def alt_f4(self):
        xdotool(self.env, "windowactivate", "--sync", self.window)
        xdotool(self.env, "key", "--clearmodifiers", "alt+F4")

    def asked(self, title, role="dialog"):
        self.session.wait_for("return [...document.querySelectorAll('[role=%s]')].some(d => d.getAttribute('aria-label') === %s"
                              " || d.querySelector('h2')?.textContent === %s)" % (role, json.dumps(title), json.dumps(title)))

    def field_text(self):
        return self.session.execute("return document.querySelector(%s).value" % json.dumps(FIELD))

    def test_a_close_right_after_typing_writes_every_word(self):
        self.note_file("Call.md", "Start")
        self.open_note("Call.md", "Start")
        s = self.session
        s.send_keys(s.find_css(FIELD), " and every word typed just before the close")
        # Pressed at once: the autosave would wait 800 ms for the typing to stop.
        self.alt_f4()
        wait_until(lambda: not self.windows(), "the window gone")
        self.assertEqual(self.read("Call.md"), "Start and every word typed just before the close")

    def test_a_close_50_ms_after_the_last_of_30_keys_in_a_folder_of_10000_notes_keeps_every_key(self):
        # The note at the top, the other 9,999 in a folder beside it (a listing is cut at 5,000
        # entries, a folder's own entries first), opened so that its rows are on the page.
        archive = os.path.join(self.notes, "Archive")
        os.makedirs(archive)
        for i in range(9_999):
            with open(os.path.join(archive, "Note %04d.md" % i), "w", encoding="utf-8") as f:
                f.write("# Note %d\n\nA few words from a call.\n" % i)
        self.note_file("Typed.md", "Start")
        self.open_note("Typed.md", "Start")
        s = self.session
        s.execute("%s.click()" % (ROW % json.dumps("Archive")))
        s.wait_for("return document.querySelectorAll('[role=treeitem]').length > 4_000")
        s.execute("const f = document.querySelector(%s); f.focus(); f.setSelectionRange(f.value.length, f.value.length)" % json.dumps(FIELD))
        keys = " quick brown fox jumps over it"
        self.assertEqual(len(keys), 30)
        xdotool(self.env, "windowactivate", "--sync", self.window)
        typed = xdotool(self.env, "type", "--delay", "80", keys)
        self.assertEqual(typed.returncode, 0, typed.stderr)
        # The close comes 50 ms after the last key, long before the autosave's 800 ms.
        time.sleep(0.05)
        xdotool(self.env, "key", "--clearmodifiers", "alt+F4")
        wait_until(lambda: not self.windows(), "the window gone")
        self.assertEqual(self.read("Typed.md"), "Start" + keys)

    def test_a_page_that_stops_answering_is_reloaded_with_the_text_its_failed_save_left(self):
        s = self.session
        self.note_file("Draft.md", "Draft")
        self.open_note("Draft.md", "Draft")
        # Another program deletes the file: the save of what is typed next fails.
        os.remove(os.path.join(self.notes, "Draft.md"))
        s.send_keys(s.find_css(FIELD), ", kept through the reload")
        s.wait_for("return document.querySelector('.save-status__text')?.textContent.startsWith('Not saved. ')")
        typed = "Draft, kept through the reload"
        # The page stops answering, and the user presses keys (ones that type nothing) at it: the
        # program reloads it as soon as the web process is free again.
        s.execute("window.__before_reload = true;"
                  "setTimeout(() => { const t = Date.now(); while (Date.now() - t < 20000); }, 50)")
        log = os.path.join(self.env["XDG_STATE_HOME"], "com.vyr.app", "logs", "vyr.log")
        deadline = time.monotonic() + WAIT_S
        while not wait_for_line(log, lambda line: "webview.process_failed kind=render-unresponsive action=reloaded" in line, timeout=0.5):
            self.assertLess(time.monotonic(), deadline, "the page reloaded by the program")
            xdotool(self.env, "key", "shift")
        s.wait_for("return document.readyState === 'complete' && window.__before_reload === undefined"
                   " && (!!document.querySelector('.library-page')"
                   " || [...document.querySelectorAll('button')].some(b => b.textContent === 'Use TeleVyr offline'))")
        # Without a keyring the session can't be checked again: the user goes on offline.
        s.execute("[...document.querySelectorAll('button')].find(b => b.textContent === 'Use TeleVyr offline')?.click()")
        s.wait_for("return !!document.querySelector('.library-page')")
        s.wait_for("return %s?.textContent === 'Draft Unsaved'" % (ROW % json.dumps("Draft.md")))
        s.execute("%s.click()" % (ROW % json.dumps("Draft.md")))
        s.wait_for("return document.querySelector(%s)?.value === %s" % (json.dumps(FIELD), json.dumps(typed)))

    def test_save_again_in_the_close_question_saves_and_closes(self):
        s = self.session
        self.note_file("Draft.md", "Draft")
        self.open_note("Draft.md", "Draft")
        s.send_keys(s.find_css(FIELD), ", agenda")
        s.wait_for("return document.querySelector('.save-status__text')?.textContent === 'Saved'")
        # Another program moves the file away for a while (its time and size stay): the save fails.
        path = os.path.join(self.notes, "Draft.md")
        away = os.path.join(self.root, "Draft.md.away")
        os.rename(path, away)
        s.send_keys(s.find_css(FIELD), " and more")
        s.wait_for("return document.querySelector('.save-status__text')?.textContent.startsWith('Not saved. ')")
        self.alt_f4()
        self.asked("Your changes aren't saved")
        os.rename(away, path)
        self.button("Save again", within="document.querySelector('[role=dialog]')")
        wait_until(lambda: not self.windows(), "the window gone")
        self.assertEqual(self.read("Draft.md"), "Draft, agenda and more")

    def test_a_note_whose_save_failed_is_asked_about_on_every_way_out(self):
        s = self.session
        self.note_file("Draft.md", "Draft")
        self.note_file("Other.md", "Other")
        self.open_note("Draft.md", "Draft")
        s.send_keys(s.find_css(FIELD), ", agenda")
        s.wait_for("return document.querySelector('.save-status__text')?.textContent === 'Saved'")
        # Another program deletes the file while the user goes on typing: the save fails.
        os.remove(os.path.join(self.notes, "Draft.md"))
        s.send_keys(s.find_css(FIELD), " and more")
        s.wait_for("return document.querySelector('.save-status__text')?.textContent.startsWith('Not saved. ')")
        typed = "Draft, agenda and more"

        # The window's close asks and the window stays.
        self.alt_f4()
        self.asked("Your changes aren't saved")
        self.assertTrue(self.windows())
        self.button("Keep editing", within="document.querySelector('[role=dialog]')")
        s.wait_for("return !document.querySelector('[role=dialog]')")
        self.assertEqual(self.field_text(), typed)

        # The side navigation and another note ask the way leaving the file asks.
        for leave in ("document.querySelector('nav a[href=\"#/scripts\"]').click()", "%s.click()" % (ROW % json.dumps("Other.md"))):
            s.execute(leave)
            self.asked("Your changes to “Draft” aren't saved", role="alertdialog")
            self.button("Keep editing", within="document.querySelector('[role=alertdialog]')")
            s.wait_for("return !document.querySelector('[role=alertdialog]')")
            self.assertEqual(s.execute("return window.location.hash"), "#/notes?file=Draft.md")
            self.assertEqual(self.field_text(), typed)

        # A route change that asks no one keeps the text in memory, listed and marked unsaved.
        s.execute("window.location.hash = '#/settings'")
        s.wait_for("return !document.querySelector(%s)" % json.dumps(FIELD))
        s.execute("window.location.hash = '#/notes'")
        s.wait_for("return %s?.textContent === 'Draft Unsaved'" % (ROW % json.dumps("Draft.md")))
        s.execute("%s.click()" % (ROW % json.dumps("Draft.md")))
        s.wait_for("return document.querySelector(%s)?.value === %s" % (json.dumps(FIELD), json.dumps(typed)))

        # Only the user's discard lets the window go.
        self.alt_f4()
        self.asked("Your changes aren't saved")
        # Clicked after the script returns: the page goes with the window.
        s.execute("const b = [...document.querySelectorAll('[role=dialog] button')].find(b => b.textContent === 'Discard changes and close');"
                  "setTimeout(() => b.click(), 50)")
        wait_until(lambda: not self.windows(), "the window gone")
        self.assertFalse(os.path.exists(os.path.join(self.notes, "Draft.md")))


if __name__ == "__main__":
    HOST, SERVER = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]])
