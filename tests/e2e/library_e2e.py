"""The library and the teleprompter in the program's real window: a note is created, edited,
renamed and deleted on the Notes page and each step is seen in the folder on disk; an edit made by
another program while the page autosaves shows the conflict and Keep mine wins it; a note whose
file another program deletes while the user types keeps every typed word, and opening another note
asks first (Keep editing, Save again, Discard changes) while the note stays open; a script scrolls
in TeleVyr while generated speech plays into the virtual microphone of a private PulseAudio daemon
and holds while it is silent; in the TeleVyr workspace the window's opacity keys, Keep on top, the
menu's window section and the side panel's column splitter drive the real window and layout, Hide
panels takes the panel area out, and with another application in front the unfocused hint floats
over the panels unless the window is 500 pixels wide or less.

Usage (under Xvfb):
    library_e2e.py <e2e host binary> <stand-in server binary>
"""

import json
import os
import shutil
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(__file__))
from other_app import put_another_app_in_front  # noqa: E402
from pulse import PulseDaemon  # noqa: E402
from webdriver import WAIT_S, Session, StandIn  # noqa: E402

HOST = SERVER = None

SCRIPT_TEXT = "# Quarterly update\n\n" + "\n\n".join(
    "Paragraph %d. Good morning everyone and thank you for joining today. I want to walk you through "
    "our quarterly results, the new pricing model and the hiring plan for next year." % n
    for n in range(1, 25)
)


class LibraryJourney(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = StandIn(SERVER)
        cls.pulse = PulseDaemon()
        cls.root = tempfile.mkdtemp(prefix="olvarn-library-")
        cls.env = cls.server.environment(cls.root, keep_bus=False)
        cls.env["PULSE_SERVER"] = cls.pulse.server
        cls.session = Session(HOST, args=["--automation"], env=cls.env)
        cls.session.wait_for("return document.readyState === 'complete' && window.__OLVARN_DESKTOP__ === true")
        folders = cls.session.invoke("library_folders")
        assert folders["ok"], folders
        cls.notes = folders["value"]["notes"]["path"]
        cls.scripts = folders["value"]["scripts"]["path"]
        assert cls.notes.startswith(cls.root), cls.notes

    @classmethod
    def tearDownClass(cls):
        cls.session.quit_program()
        cls.session.close()
        cls.pulse.close()
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    # ---- helpers ---------------------------------------------------------------------------

    def go(self, hash_):
        self.session.execute("window.location.hash = arguments[0]", hash_)

    def button(self, label, within="document"):
        """Clicks the first enabled button whose accessible name or text is `label`."""
        self.session.click_button(label, within)

    def wait_text(self, selector, text):
        self.session.wait_for(
            "return [...document.querySelectorAll(%s)].some(e => e.textContent === %s)" % (json.dumps(selector), json.dumps(text)))

    def type_into(self, selector, text):
        self.session.send_keys(self.session.find_css(selector), text)

    def wait_file(self, path, predicate):
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline:
            try:
                with open(path, encoding="utf-8") as f:
                    content = f.read()
                if predicate(content):
                    return content
            except FileNotFoundError:
                if predicate(None):
                    return None
            time.sleep(0.1)
        self.fail("the file %s never reached the expected state" % path)

    def controls(self):
        """The native window's [pinned, opacity]."""
        reply = self.session.invoke("get_window_controls")
        self.assertTrue(reply["ok"], reply)
        return reply["value"]

    def wait_controls(self, expected):
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline:
            if self.controls() == expected:
                return
            time.sleep(0.1)
        self.assertEqual(self.controls(), expected)

    def set_window_size(self, width, height):
        self.assertEqual(self.session.invoke("plugin:window|set_size", {"value": {"width": width, "height": height}}),
                         {"ok": True, "value": None})
        self.session.wait_for("return window.innerWidth === %d && window.innerHeight === %d" % (width, height))

    # ---- the journey -----------------------------------------------------------------------

    def test_1_note_lifecycle_on_disk(self):
        s = self.session
        # Without a keyring the session can't be checked: the user goes on offline, to the notes.
        self.button("Use TeleVyr offline")
        s.wait_for("return window.location.hash === '#/notes'")
        self.wait_text("h1", "Manual notes")
        self.wait_text(".empty-state__title", "No notes yet")
        self.wait_text(".library-folder__path", self.notes)

        # Create.
        self.button("New note")
        s.wait_for("return !!document.querySelector('[role=dialog] input[name=name]')")
        self.type_into("[role=dialog] input[name=name]", "Acme call")
        self.button("Create note")
        self.wait_text(".status-line", "Note Acme call created.")
        note = os.path.join(self.notes, "Acme call.md")
        self.assertEqual(self.wait_file(note, lambda c: c is not None), "")

        # Edit: autosave writes the text once typing stops.
        s.wait_for("return !!document.querySelector('textarea[aria-label=\"Note text\"]')")
        self.type_into('textarea[aria-label="Note text"]', "Agenda for the call")
        self.wait_text(".save-status__text", "Saved")
        self.assertEqual(self.wait_file(note, lambda c: c == "Agenda for the call"), "Agenda for the call")

        # Another program edits the file while the page is about to autosave: the page shows the
        # conflict, writes nothing, and Keep mine puts the page's text in the file.
        self.type_into('textarea[aria-label="Note text"]', " and prices")
        with open(note, "w", encoding="utf-8") as f:
            f.write("Changed in another editor, longer than before")
        self.wait_text(".save-status__text", "This file changed on disk.")
        with open(note, encoding="utf-8") as f:
            self.assertEqual(f.read(), "Changed in another editor, longer than before")
        self.button("Keep mine")
        self.wait_text(".save-status__text", "Saved")
        self.wait_file(note, lambda c: c == "Agenda for the call and prices")

        # Rename through the item menu.
        self.button("Note options")
        s.execute("[...document.querySelectorAll('[role=menuitem]')].find(b => b.textContent === 'Rename').click()")
        s.wait_for("return document.querySelector('[role=dialog] input[name=name]')?.value === 'Acme call'")
        s.execute("""
          const field = document.querySelector('[role=dialog] input[name=name]');
          Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, '');
          field.dispatchEvent(new Event('input', {bubbles: true}));
        """)
        self.type_into("[role=dialog] input[name=name]", "Beta call")
        self.button("Rename", within="document.querySelector('[role=dialog]')")
        self.wait_text(".status-line", "Renamed.")
        renamed = os.path.join(self.notes, "Beta call.md")
        self.assertEqual(self.wait_file(renamed, lambda c: c is not None), "Agenda for the call and prices")
        self.assertFalse(os.path.exists(note))
        self.assertIn("file=Beta+call.md", s.execute("return window.location.hash").replace("%20", "+"))

        # Delete: the note goes to the trash.
        self.button("Note options")
        s.execute("[...document.querySelectorAll('[role=menuitem]')].find(b => b.textContent === 'Delete').click()")
        self.wait_text("[role=alertdialog] p", "“Beta call” will move to the Trash. You can restore it from there.")
        self.button("Delete", within="document.querySelector('[role=alertdialog]')")
        self.wait_text(".status-line", "Note moved to the Trash.")
        self.wait_file(renamed, lambda c: c is None)
        trash = os.path.join(self.env["XDG_DATA_HOME"], "Trash", "files")
        self.assertIn("Beta call.md", os.listdir(trash))
        self.wait_text(".library-editor h2", "No note open")

    def test_1b_text_typed_while_the_file_goes_away_is_kept(self):
        s = self.session
        self.go("#/notes")
        self.wait_text("h1", "Manual notes")
        draft = os.path.join(self.notes, "Draft.md")
        for name, text in (("Draft.md", "Draft"), ("Other.md", "Other")):
            with open(os.path.join(self.notes, name), "w", encoding="utf-8") as f:
                f.write(text)
        # The listing is read again whenever the window gains focus.
        s.execute("window.dispatchEvent(new Event('focus'))")
        tree_item = "document.querySelector('[role=treeitem][data-path=%s]')"
        s.wait_for("return !!%s && !!%s" % (tree_item % json.dumps("Draft.md"), tree_item % json.dumps("Other.md")))
        s.execute("%s.click()" % (tree_item % json.dumps("Draft.md")))
        field = 'textarea[aria-label="Note text"]'
        s.wait_for("return document.querySelector(%s)?.value === 'Draft'" % json.dumps(field))
        self.type_into(field, ", agenda")
        self.wait_text(".save-status__text", "Saved")
        self.wait_file(draft, lambda c: c == "Draft, agenda")

        # The file is deleted by another program while the user goes on typing: the save fails.
        os.remove(draft)
        self.type_into(field, " and the words typed after")
        s.wait_for("return document.querySelector('.save-status__text')?.textContent.startsWith('Not saved. ')")

        # Opening another note asks first; Keep editing stays with every typed word.
        s.execute("%s.click()" % (tree_item % json.dumps("Other.md")))
        s.wait_for("return document.querySelector('[role=alertdialog]')?.getAttribute('aria-label') === %s"
                   % json.dumps("Your changes to “Draft” aren't saved"))
        self.button("Keep editing", within="document.querySelector('[role=alertdialog]')")
        s.wait_for("return !document.querySelector('[role=alertdialog]')")
        self.assertEqual(s.execute("return document.querySelector(%s).value" % json.dumps(field)),
                         "Draft, agenda and the words typed after")
        self.wait_text(".library-editor h2", "Draft")

        # The window is focused again and the listing no longer holds the file: the note stays open,
        # and listed, marked unsaved.
        s.execute("window.dispatchEvent(new Event('focus'))")
        s.wait_for("return %s?.textContent === 'Draft Unsaved'" % (tree_item % json.dumps("Draft.md")))
        self.assertEqual(s.execute("return document.querySelector(%s).value" % json.dumps(field)),
                         "Draft, agenda and the words typed after")

        # Asked again, Save again fails (the folder writes no file that is gone) and says why, keeping
        # the text; only Discard changes lets it go.
        s.execute("%s.click()" % (tree_item % json.dumps("Other.md")))
        self.button("Save again", within="document.querySelector('[role=alertdialog]')")
        self.wait_text("[role=alertdialog] [role=alert]", "Not saved. It's no longer in the folder. Refresh the list and retry.")
        self.assertFalse(os.path.exists(draft))
        self.button("Discard changes", within="document.querySelector('[role=alertdialog]')")
        s.wait_for("return document.querySelector(%s)?.value === 'Other'" % json.dumps(field))
        self.wait_text(".library-editor h2", "Other")

    def test_2_script_follows_the_voice_level(self):
        s = self.session
        os.makedirs(self.scripts, exist_ok=True)
        with open(os.path.join(self.scripts, "Quarterly update.md"), "w", encoding="utf-8") as f:
            f.write(SCRIPT_TEXT)

        self.go("#/session/%s" % uuid.uuid4())
        s.wait_for("return !!document.querySelector('[aria-label=\"TeleVyr workspace\"]')")
        s.wait_for("return !!document.querySelector('[role=treeitem][data-path=\"Quarterly update.md\"]')")
        s.execute("document.querySelector('[role=treeitem][data-path=\"Quarterly update.md\"]').click()")
        s.wait_for("return !!document.querySelector('.teleprompter__reader .md-heading')")
        self.button("Follow my voice")
        s.wait_for("return [...document.querySelectorAll('button')].some(b => b.textContent === 'Follow my voice' && b.getAttribute('aria-pressed') === 'true')")
        self.button("Play")
        reader = "document.querySelector('.teleprompter__reader')"
        s.wait_for("return %s.dataset.mode === 'level'" % reader)

        # Silence: the text waits for the speaker.
        self.wait_text(".teleprompter-bar__note", "Waiting for you to speak")
        still = s.execute("return %s.scrollTop" % reader)
        time.sleep(2)
        self.assertLessEqual(abs(s.execute("return %s.scrollTop" % reader) - still), 2)

        # Speech into the virtual microphone: the text moves.
        player = self.pulse.speak("mic_feed", "Good morning everyone and thank you for joining today. " * 3,
                                  "-v", "en-us", "-s", "150")
        try:
            s.wait_for("return %s.scrollTop > %d" % (reader, still + 20))
        finally:
            player.wait(timeout=60)
        self.assertEqual(s.execute("return %s.dataset.playing" % reader), "true")
        self.button("Pause")

    def test_3_workspace_window_controls(self):
        s = self.session
        region = "document.querySelector('[aria-label=\"TeleVyr workspace\"]')"
        if s.execute("return window.location.hash").find("#/session/") != 0:
            self.go("#/session/%s" % uuid.uuid4())
        s.wait_for("return !!%s" % region)
        s.wait_for("return !!document.querySelector('[role=separator][aria-label=\"Resize notes panel\"]')")
        # The window's controls are read once the overlay mode is on.
        s.wait_for("return [...document.querySelectorAll('button')].some(b => b.textContent === 'Keep on top' && !b.disabled)")
        pinned, opacity = self.controls()
        self.assertTrue(pinned)
        s.execute("document.activeElement?.blur(); %s.focus?.()" % region)

        # Ctrl+Shift+Minus inside the window lowers the real window's opacity by 5, and the page
        # shows it at once.
        s.press_chord("\ue009", "\ue008", "-")
        self.wait_controls([True, opacity - 5])
        s.wait_for("return %s.style.opacity === '%s'" % (region, (opacity - 5) / 100))
        s.press_chord("\ue009", "\ue008", "=")
        self.wait_controls([True, opacity])

        # Keep on top in the bar unpins the real window and pins it again.
        self.button("Keep on top")
        self.wait_controls([False, opacity])
        self.button("Keep on top")
        self.wait_controls([True, opacity])

        # The menu's window section: the screen-share row, and the opacity stepper on the real window.
        self.button("More options")
        menu = "document.querySelector('[role=dialog][aria-label=TeleVyr]')"
        s.wait_for("return !!%s?.querySelector('[aria-label=Window] [role=group][aria-label=Opacity]')" % menu)
        s.wait_for("return ['Hidden from screen share', 'Visible in screen share', 'Capture exclusion unavailable']"
                   ".includes(%s.querySelector('[data-testid=share-row]').textContent)" % menu)
        self.button("Decrease opacity", within=menu)
        self.wait_controls([True, opacity - 5])
        s.wait_for("return %s.querySelector('[role=group][aria-label=Opacity] span').textContent === '%d%%'" % (menu, opacity - 5))
        self.button("Increase opacity", within=menu)
        self.wait_controls([True, opacity])
        s.press_keys("\ue00c")  # Escape
        s.wait_for("return !%s" % menu)

        # The side panel's column splitter: keys step its width, a drag sets it from the pointer.
        splitter = "document.querySelector('[role=separator][aria-label=\"Resize notes panel\"]')"
        side = "document.querySelector('.televyr__side').getBoundingClientRect().width"
        before = s.execute("return %s" % side)
        s.execute("%s.focus()" % splitter)
        s.press_keys("\ue012", "\ue012")  # ArrowLeft twice
        s.wait_for("return %s.getAttribute('aria-valuenow') === '38'" % splitter)
        self.assertGreater(s.execute("return %s" % side), before + 10)
        x, y, left, width = s.execute(
            "const r = %s.getBoundingClientRect(); const v = %s.parentElement.getBoundingClientRect();"
            " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2), v.left, v.width]" % (splitter, splitter))
        target = int(left + width * 0.5)
        steps = [{"type": "pointerMove", "origin": "viewport", "x": x, "y": y}, {"type": "pointerDown", "button": 0},
                 {"type": "pointerMove", "origin": "viewport", "x": target, "y": y, "duration": 200},
                 {"type": "pointerUp", "button": 0}]
        s.pointer_actions(steps)
        s.wait_for("return Math.abs(Number(%s.getAttribute('aria-valuenow')) - 50) <= 1" % splitter)
        self.assertAlmostEqual(s.execute("return %s" % side) / width, 0.5, delta=0.05)

        # Hide panels first plays the closing animation on the panel area, which takes no input
        # meanwhile, then takes the area out of the window; Show panels brings it back.
        area = "document.querySelector('.overlay-panels')"
        closing = s.execute_async(
            "const done = arguments[arguments.length - 1];"
            "[...document.querySelectorAll('button')].find(b => b.textContent === 'Hide panels').click();"
            # React applies a click's update in a microtask of the same task, well before the
            # animation's timer can end it.
            "Promise.resolve().then(() => Promise.resolve()).then(() => { const a = %s;"
            " done([a.className.includes('overlay-panels--closing'), a.inert, getComputedStyle(a).display,"
            " a.getAnimations().map(x => x.animationName)]); });" % area)
        self.assertEqual(closing, [True, True, "flex", ["overlay-panels-out"]])
        s.wait_for("return getComputedStyle(%s).display === 'none' && !document.querySelector('[data-testid=resize-grip]')" % area)
        self.button("Show panels")
        s.wait_for("return getComputedStyle(%s).display !== 'none' && %s.getBoundingClientRect().height > 100" % (area, area))

        # Another application in front: the unfocused hint floats over the top of the panels, the
        # teleprompter below it unmoved; at 500 pixels wide or less the hint goes and the view tabs
        # show only their icons.
        self.set_window_size(900, 600)
        put_another_app_in_front(self, self.env, os.path.join(self.root, "clicks"))
        s.wait_for("return document.querySelector('[data-testid=focus-state]').textContent === 'Unfocused'")
        hint = "document.querySelector('.overlay-panels .floating-hint')"
        shown = "return !!%s && getComputedStyle(%s).display !== 'none' && %s.getBoundingClientRect().width > 0" % (hint, hint, hint)
        s.wait_for(shown)
        self.assertIn("to focus Olvarn · Clicks pass through until then", s.execute("return %s.textContent" % hint))
        self.assertEqual(s.execute("return getComputedStyle(%s).position" % hint), "absolute")
        labels = "[...document.querySelectorAll('[role=tablist][aria-label=Views] .tab__label')].map(l => l.getBoundingClientRect().width > 1)"
        self.assertEqual(s.execute("return %s" % labels), [True, True])
        narrow = "%s.classList.contains('overlay--no-floating-hint')" % region
        for width, hidden in [(500, True), (501, False), (480, True)]:
            self.set_window_size(width, 600)
            s.wait_for("return %s === %s" % (narrow, json.dumps(hidden)))
            s.wait_for("return getComputedStyle(%s).display %s 'none'" % (hint, "===" if hidden else "!=="))
            self.assertEqual(s.execute("return %s" % labels), [False, False])
        self.set_window_size(900, 600)
        s.wait_for(shown)


if __name__ == "__main__":
    HOST, SERVER = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
