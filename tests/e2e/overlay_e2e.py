"""The session overlay's chat and controls in the program's real window, against the stand-in
server's scripted assistant: a signed-in user starts a session, attaches a text file to a chat
message (the server receives its text), is told to shorten a message over the limit, chats until
the conversation memory summarises the older exchanges (the next question carries the memory),
meets the used-up answers limit (which offers Plan and usage), opens the session controls, changes the focus shortcut's
behaviour, opens the logs, sees the tooltips, moves between the views with the keyboard and brings
collapsed panels back with the view shortcuts, resizes the window with the grip until the overlay
stacks its columns and down to its smallest size, and at last takes the used-up answer's way to
Plan and usage, which ends the session on that page.

Usage (inside a private Secret Service, see tests/credentials/with_keyring.sh):
    overlay_e2e.py <e2e host binary> <program binary> <stand-in server binary>
"""

import json
import os
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from other_app import put_another_app_in_front, xdotool  # noqa: E402
from webdriver import WAIT_S, Session, StandIn, WebDriverError, wait_for_line  # noqa: E402

HOST = PROGRAM = SERVER = None
RUNS = "/api/agents/assistant/runs"
MEMORY = "/api/agents/chat-memory"
MEMORY_ITEM = "The user asked about the first topic."


class OverlayJourney(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = StandIn(SERVER)
        cls.origin = cls.server.origin
        cls.tls = ssl.create_default_context(cafile=cls.server.ca)
        cls.root = tempfile.mkdtemp(prefix="olvarn-overlay-")
        cls.env = cls.server.environment(cls.root)
        cls.session = Session(HOST, args=["--automation"], env=cls.env)

    @classmethod
    def tearDownClass(cls):
        cls.session.quit_program()
        cls.session.close()
        cls.server.stop()

    # ---- helpers ---------------------------------------------------------------------------

    def requests(self, path=None):
        """What the stand-in has received so far, optionally of one path."""
        with urllib.request.urlopen(self.origin + "/__stand-in/requests", context=self.tls, timeout=10) as reply:
            seen = json.loads(reply.read())
        return [r for r in seen if path is None or r["path"] == path]

    def wait_requests(self, path, count):
        deadline = time.monotonic() + WAIT_S
        while True:
            seen = self.requests(path)
            if len(seen) >= count:
                return seen
            if time.monotonic() > deadline:
                self.fail("the stand-in got %d of %d requests to %s" % (len(seen), count, path))
            time.sleep(0.1)

    def hash_is(self, pattern):
        return self.session.wait_for(
            "const m = window.location.hash.match(new RegExp(%s)); return m && m[0]" % json.dumps(pattern))

    def click_button(self, text, scope="document"):
        self.session.wait_for(
            "return [...%s.querySelectorAll('button')].some(b => b.textContent === %s && !b.disabled)"
            % (scope, json.dumps(text)))
        self.session.execute(
            "[...%s.querySelectorAll('button')].find(b => b.textContent === %s && !b.disabled).click()"
            % (scope, json.dumps(text)))

    def answers(self):
        return self.session.execute(
            "return [...document.querySelectorAll('[data-testid=\"chat-thread\"] .answer-text')].map(e => e.textContent)")

    def ask(self, text):
        """Types a question, sends it and waits for its answer; returns the answer's text."""
        s = self.session
        before = len(self.answers())
        s.send_keys(s.find_css('textarea[aria-label="Message Olvarn"]'), text)
        self.click_button("Send message")
        s.wait_for("return document.querySelectorAll('[data-testid=\"chat-thread\"] .answer-text').length > %d" % before)
        s.wait_for("return [...document.querySelectorAll('button')].some(b => b.textContent === 'Send message')")
        return self.answers()[-1]

    def grip_centre(self):
        """Where the resize grip's centre is drawn once the panel area holding it is at rest: while
        the panels' entering or closing animation scales the area, the grip is drawn away from the
        place it settles in, and a press there would miss it."""
        return self.session.wait_for(
            "const g = document.querySelector('[data-testid=\"resize-grip\"]');"
            " const area = g && g.closest('.overlay-panels');"
            " if (!area || area.getAnimations().length > 0 || area.matches('.overlay-panels--entering, .overlay-panels--closing')) return null;"
            " const r = g.getBoundingClientRect();"
            " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]")

    def drag_grip(self, moves):
        """Presses the resize grip, moves the pointer by each (dx, dy) in turn and releases it."""
        s = self.session
        x, y = self.grip_centre()
        steps = [{"type": "pointerMove", "origin": "viewport", "x": x, "y": y}, {"type": "pointerDown", "button": 0}]
        for dx, dy in moves:
            steps.append({"type": "pointerMove", "origin": "pointer", "x": dx, "y": dy, "duration": 200})
        steps.append({"type": "pointerUp", "button": 0})
        # The driver learns of a new window size a little after the page does.
        deadline = time.monotonic() + WAIT_S
        while True:
            try:
                s.pointer_actions(steps)
                return
            except WebDriverError as e:
                if "out of bounds" not in str(e) or time.monotonic() > deadline:
                    raise
                time.sleep(0.25)

    def sign_in_and_start(self):
        s = self.session
        self.hash_is("^#/welcome$")
        started = s.invoke("auth_request", {"path": "/sign-in/social", "method": "POST",
                                            "body": {"provider": "google", "disableRedirect": True}})
        self.assertTrue(started["ok"], started)
        self.assertIsNotNone(wait_for_line(self.env["OLVARN_TEST_OPENED"], lambda l: "/api/desktop/authorize" in l))
        link = "com.vyr.app://auth/callback?flow=flow-1&code=browser-code"
        second = subprocess.run([PROGRAM, link], env=self.env, capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.hash_is("^#/dashboard$")
        s.skip_dashboard_tour()
        self.click_button("Start session")
        s.wait_for("return document.querySelector('[role=\"dialog\"] input[value=\"3f0c8a52-7d1e-4b6a-9c2d-5e8f1a2b3c4d\"]') !== null")
        s.click(s.find_css('[role="dialog"] input[value="3f0c8a52-7d1e-4b6a-9c2d-5e8f1a2b3c4d"]'))
        self.click_button("Use this agent", "document.querySelector('[role=\"dialog\"]')")
        self.hash_is("^#/session/[0-9a-f-]{36}$")
        s.wait_for("return document.querySelector('main.overlay .overlay-panels') !== null")

    # ---- the journey -----------------------------------------------------------------------

    def test_journey(self):
        s = self.session
        self.sign_in_and_start()

        # 1. A text file attached to a message reaches the server inside the question.
        notes = os.path.join(self.root, "notes.md")
        with open(notes, "w") as f:
            f.write("# Budget\nThe budget line is 42 units.\n")
        s.send_keys(s.find_css('input[data-testid="attach-input"]'), notes)
        s.wait_for("return !!document.querySelector('button[aria-label=\"Remove file notes.md\"]')")
        first = self.ask("Summarise my notes.")
        self.assertEqual(first, "Answer 1: noted.")
        # The answer's Markdown is rendered as elements, not as text with asterisks.
        self.assertEqual(s.execute("return document.querySelector('.answer-text strong').textContent"), "noted")
        run = self.wait_requests(RUNS, 1)[0]
        self.assertIn("Attached file \\\"notes.md\\\"", run["body"])
        self.assertIn("The budget line is 42 units.", run["body"])
        self.assertIn("Summarise my notes.", run["body"])
        self.assertFalse(s.execute("return !!document.querySelector('button[aria-label=\"Remove file notes.md\"]')"))
        self.assertIn("notes.md", s.execute("return document.querySelector('.file-chips').textContent"))

        # 2. A file that is not text is refused with its sentence and nothing is attached.
        binary = os.path.join(self.root, "tool.json")
        with open(binary, "wb") as f:
            f.write(b'{"a":\x00}')
        s.send_keys(s.find_css('input[data-testid="attach-input"]'), binary)
        note = s.wait_for("const n = document.querySelector('[data-testid=\"composer-note\"]'); return n && n.textContent")
        self.assertEqual(note, "This file contains binary data. Choose a text file.")

        # 2b. A message pasted over the limit, with no quotes, is told to shorten the message and
        # cannot be sent; emptied, it says nothing more.
        field = "document.querySelector('textarea[aria-label=\"Message Olvarn\"]')"
        notes = "return [...document.querySelectorAll('.composer__note')].map(n => n.textContent)"
        s.execute("const f = %s; f.focus(); document.execCommand('insertText', false, 'x'.repeat(8001))" % field)
        over = s.wait_for("const n = [...document.querySelectorAll('.composer__note')].map(n => n.textContent);"
                          " return n.some(t => t.startsWith('Shorten')) && n")
        self.assertIn("Shorten your message to send (8,000 characters total).", over)
        self.assertNotIn("Shorten the quotes to send.", over)
        self.assertTrue(s.execute("return [...document.querySelectorAll('button')].find(b => b.textContent === 'Send message').disabled"))
        s.execute("const f = %s; f.focus(); f.select(); document.execCommand('delete')" % field)
        s.wait_for("return %s.value === ''" % field)
        self.assertFalse([n for n in s.execute(notes) if n.startswith("Shorten")])

        # 3. After nine answered questions the three oldest exchanges are summarised; the tenth
        # question carries the memory item in its context.
        for n in range(2, 10):
            self.assertEqual(self.ask("Topic %d?" % n), "Answer %d: noted." % n)
        memory = self.wait_requests(MEMORY, 1)
        body = json.loads(memory[0]["body"])
        self.assertEqual([src["ref"] for src in body["sources"]], ["M1", "M2", "M3", "M4", "M5", "M6"])
        self.assertIn("The budget line is 42 units.", body["sources"][0]["text"])
        self.assertEqual(body["sources"][1]["text"], "Answer 1: **noted**.")
        self.assertEqual(body["agentId"], "3f0c8a52-7d1e-4b6a-9c2d-5e8f1a2b3c4d")
        self.assertEqual(self.ask("Topic 10?"), "Answer 10: noted.")
        tenth = json.loads(self.wait_requests(RUNS, 10)[9]["body"])
        self.assertIn(MEMORY_ITEM, json.dumps(tenth))
        # The summarised exchanges no longer travel in full in the context.
        self.assertNotIn("Answer 2: **noted**.", json.dumps(tenth.get("context", {}).get("recent", [])))

        # 4. The server refuses an answer as used up: its sentence shows, without Retry but with
        # the way to Plan and usage, and the usage summary is read again.
        billing_before = len(self.requests("/api/billing/me"))
        s.send_keys(s.find_css('textarea[aria-label="Message Olvarn"]'), "USED-UP check")
        self.click_button("Send message")
        error = s.wait_for("const e = document.querySelector('.bubble__error'); return e && e.textContent")
        self.assertEqual(error, "Your free AI answers are used up. Choose a plan to keep getting answers.")
        self.assertFalse(s.execute("return [...document.querySelectorAll('button')].some(b => b.textContent === 'Retry')"))
        used_up = ("[...document.querySelectorAll('.bubble__error')].pop().closest('.bubble')"
                   ".querySelector('button.plan-button')")
        self.assertEqual(s.execute("const b = %s; return b && b.textContent" % used_up), "Plan and usage")
        deadline = time.monotonic() + 20
        while len(self.requests("/api/billing/me")) <= billing_before and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertGreater(len(self.requests("/api/billing/me")), billing_before)

        # 5a. A cited source opens in its dialog: the stand-in reads the excerpt from the uploaded
        # document and the quote is marked across the line break in it.
        made = s.invoke("api_request", {"method": "POST", "path": "/knowledge-bases", "body": {"name": "Support"}})
        self.assertEqual(made["value"]["status"], 201, made)
        base = made["value"]["body"]["knowledgeBase"]["id"]
        uploaded = s.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__OLVARN_IPC__.invoke('api_upload', new TextEncoder().encode(arguments[0]),"
            " {headers: {'X-Vyr-File-Name': 'policy.md', 'X-Vyr-Kb': arguments[1]}})"
            ".then(v => done(v), e => done({error: e}));",
            "# Refund policy\nRefunds are paid\nwithin 14 days. Ask support.\n", base)
        self.assertEqual(uploaded.get("status"), 201, uploaded)
        document = uploaded["body"]["document"]["id"]
        self.ask("CITE:%s:%s: What is the refund policy?" % (base, document))
        chip = 'button[aria-label="View source: Policy, page 2"]'
        s.wait_for("return !!document.querySelector(%s)" % json.dumps(chip))
        s.execute("document.querySelector(%s).click()" % json.dumps(chip))
        marked = s.wait_for("const m = document.querySelector('[role=\"dialog\"] mark'); return m && m.textContent")
        self.assertEqual(marked, "Refunds are paid\nwithin 14 days.")
        self.assertIn("page 2 · Refunds", s.execute("return document.querySelector('[role=\"dialog\"]').textContent"))
        sent = json.loads(self.wait_requests("/api/knowledge-bases/%s/documents/%s/source" % (base, document), 1)[0]["body"])
        self.assertEqual(sent, {"indexRevision": 1, "chunkPosition": 0, "quote": "Refunds are paid within 14 days.",
                                "page": 2, "heading": "Refunds"})
        self.click_button("Close source", "document.querySelector('[role=\"dialog\"]')")
        s.wait_for("return !document.querySelector('[role=\"dialog\"]')")

        # 5. More options: the session controls guide lists the current bindings and closes on
        # Escape while the menu stays open; the focus behaviour switch saves natively; Open logs
        # shows the log folder in the file manager.
        self.click_button("More options", "document.querySelector('.overlay-bar')")
        self.click_button("Show controls", "document.querySelector('.overlay-menu')")
        guide = s.wait_for(
            "const d = document.querySelector('[role=\"dialog\"][aria-labelledby=\"session-controls-title\"]');"
            " return d && d.textContent")
        for text in ("Session controls", "Desktop, during a session", "Inside the session window", "Ctrl+Shift+Z",
                     "Drag the bottom-right grip to resize it."):
            self.assertIn(text, guide)
        s.execute("document.querySelector('.session-controls button').focus()")
        s.press_keys("\ue00c")  # Escape
        s.wait_for("return !document.querySelector('.session-controls')")
        self.assertTrue(s.execute("return !!document.querySelector('.overlay-menu')"))

        before = s.invoke("get_focus_behavior")
        self.assertEqual(before, {"ok": True, "value": "hide"})
        s.wait_for("const t = document.querySelector('.overlay-menu input[role=\"switch\"]'); return t && !t.disabled")
        s.execute("[...document.querySelectorAll('.overlay-menu label')].find(l => l.textContent.includes('Keep visible on return'))"
                  ".querySelector('input').click()")
        deadline = time.monotonic() + 10
        while s.invoke("get_focus_behavior")["value"] != "keepVisible" and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(s.invoke("get_focus_behavior"), {"ok": True, "value": "keepVisible"})

        self.click_button("Open logs", "document.querySelector('.overlay-menu')")
        opened = wait_for_line(self.env["OLVARN_TEST_OPENED"], lambda l: "log" in l.lower() and "authorize" not in l)
        self.assertIsNotNone(opened, "the log folder was not opened")
        log_dir = s.invoke("get_log_dir")["value"]
        self.assertTrue(any(log_dir in line or line.endswith(os.path.basename(log_dir)) for line in opened))
        s.press_keys("\ue00c")
        s.wait_for("return !document.querySelector('.overlay-menu')")

        # 6. A tooltip names the control's shortcut with the current binding on keyboard focus.
        s.execute("document.querySelector('.overlay-bar [role=\"tab\"]').focus()")
        tip = s.wait_for("const t = document.querySelector('[role=\"tooltip\"]'); return t && t.textContent")
        self.assertEqual(tip, "Open the AI assistant and call transcript (Ctrl+Shift+,).")

        # 6b. The TeleVyr tab's tooltip names the switch and the play shortcuts.
        s.execute("document.querySelector('.overlay-bar [role=\"tab\"][data-view=\"televyr\"]').focus()")
        tip = s.wait_for("const t = document.querySelector('[role=\"tooltip\"]');"
                         " return t && t.textContent.startsWith('Open your') && t.textContent")
        self.assertEqual(tip, "Open your scripts and manual notes (Ctrl+Shift+,). Play or pause the teleprompter with Ctrl+Shift+U.")

        # 6c. The arrow keys cycle the view tabs and Home and End pick the first and last, moving
        # the keyboard focus with the view.
        shown = ("const t = document.querySelector('.overlay-bar [role=\"tab\"][aria-selected=\"true\"]');"
                 " return !!t && t === document.activeElement && t.dataset.view === %s")
        s.execute("document.querySelector('.overlay-bar [role=\"tab\"][data-view=\"assistant\"]').focus()")
        for key, view in [("\ue014", "televyr"), ("\ue014", "assistant"), ("\ue012", "televyr"),
                          ("\ue011", "assistant"), ("\ue010", "televyr"), ("\ue011", "assistant")]:
            s.press_keys(key)
            s.wait_for(shown % json.dumps(view))

        # 6d. The view shortcuts, pressed as global keys, bring collapsed panels back with their view.
        bar = "document.querySelector('.overlay-bar')"
        expanded_on = ("const t = document.querySelector('.overlay-bar [role=\"tab\"][aria-selected=\"true\"]');"
                       " return [...document.querySelectorAll('.overlay-bar button')].some(b => b.textContent === 'Hide panels')"
                       " && t.dataset.view === %s")
        for keys, view in [("ctrl+shift+comma", "televyr"), ("ctrl+shift+comma", "assistant"),
                           ("ctrl+shift+u", "televyr"), ("ctrl+shift+period", "televyr")]:
            self.click_button("Hide panels", bar)
            s.wait_for("return [...document.querySelectorAll('.overlay-bar button')].some(b => b.textContent === 'Show panels')")
            xdotool(self.env, "key", keys)
            s.wait_for(expanded_on % json.dumps(view))
        s.execute("document.querySelector('.overlay-bar [role=\"tab\"][data-view=\"assistant\"]').click()")
        s.wait_for("return !!document.querySelector('[data-testid=\"resize-grip\"]')")

        # 7. The grip resizes the real window; narrow, Screenshot and Send transcript leave the bar,
        # chat and transcript stay side by side while the window is too low to stack them, and the
        # grip stops at the overlay's smallest size, 480 by 320. Tall enough, the overlay stacks
        # them. The overlay window is not resizable by the window manager, yet takes the sizes
        # asked for.
        stacked = "return document.querySelector('main.overlay').dataset.size === %s && document.querySelector('main.overlay').classList.contains('overlay--stacked')"
        self.assertEqual(s.invoke("plugin:window|set_size", {"value": {"width": 900, "height": 560}}), {"ok": True, "value": None})
        s.wait_for("return window.innerWidth === 900 && window.innerHeight === 560")
        self.assertFalse(s.execute("return document.querySelector('main.overlay').classList.contains('overlay--stacked')"))
        self.drag_grip([(-150, -30), (-150, -30)])
        size = s.wait_for("return window.innerWidth <= 700 && [window.innerWidth, window.innerHeight]")
        self.assertEqual(size, [600, 500])
        s.wait_for("return document.querySelector('main.overlay').dataset.size === '600x500'")
        self.assertFalse(s.execute(stacked % json.dumps("600x500")))
        labels = s.execute("return [...document.querySelectorAll('.overlay-bar button')].map(b => b.textContent)")
        self.assertNotIn("Send transcript", labels)
        x, y = self.grip_centre()
        self.drag_grip([(2 - x, 2 - y)])
        size = s.wait_for("return window.innerWidth < 600 && window.innerHeight < 500 && [window.innerWidth, window.innerHeight]")
        self.assertEqual(size, [480, 320])
        self.assertEqual(s.invoke("plugin:window|set_size", {"value": {"width": 600, "height": 640}}), {"ok": True, "value": None})
        s.wait_for(stacked % json.dumps("600x640"))

        # 8. Under a window manager, the focus indicator and the focused outline follow the
        # window's focus as the shell reports it, both ways.
        below = put_another_app_in_front(self, self.env, os.path.join(self.root, "clicks"))
        focus_state = ("const f = document.querySelector('[data-testid=\"focus-state\"]');"
                       " const outlined = document.querySelector('main.overlay').classList.contains('overlay--focused');"
                       " return f && f.textContent === %s && outlined === %s")
        def shows(label, outlined):
            try:
                s.wait_for(focus_state % (json.dumps(label), outlined))
                return True
            except WebDriverError:
                return False
        xdotool(self.env, "windowactivate", "--sync", below)
        self.assertTrue(shows("Unfocused", "false"), "the overlay did not see its focus leave")
        # Other programs of the suite may have left windows of the same name on this display: ours
        # is the one whose activation the page reports.
        candidates = xdotool(self.env, "search", "--onlyvisible", "--name", "^Olvarn$").split()
        self.assertTrue(any(xdotool(self.env, "windowactivate", "--sync", w) is not None and shows("Focused", "true")
                            for w in candidates), "the overlay did not see its focus return")
        xdotool(self.env, "windowactivate", "--sync", below)
        self.assertTrue(shows("Unfocused", "false"), "the overlay did not see its focus leave again")
        hint = s.execute("return document.body.textContent")
        self.assertIn("to focus Olvarn · Clicks pass through until then", hint)
        self.assertNotIn("Focus tracking is unavailable", hint)

        # 9. The used-up answer's Plan and usage ends the session and opens that page in the main
        # window.
        s.execute("%s.click()" % used_up)
        s.wait_for("return location.hash === '#/plan' && !document.documentElement.classList.contains('overlay-window')")


if __name__ == "__main__":
    HOST, PROGRAM, SERVER = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=[sys.argv[0], "-v"])
