"""The whole road of a session in the program's real window under Xvfb with openbox: a signed-in
user starts a session from the dashboard; speech played into the private PulseAudio daemon's
speakers and microphone reaches the scripted speech-to-text peer, whose transcript of both sides
shows in the transcript panel; the other side's question becomes a card, which is answered,
streamed to done and dismissed; a chat message goes out with the transcript as context; the
overlay pins, fades and keeps its cards through a reload; cards answered again keep one exchange
each, a refused Ask again leaves the next card its own, and a card that finished without words
says so; Send transcript's tooltip says when another program holds its shortcut; the overlay
returns to the main window when the session ends, and the meeting record reached the server.

Usage (inside a private Secret Service, see tests/credentials/with_keyring.sh):
    road_e2e.py <e2e host binary> <program binary> <stand-in server binary> <key holder binary>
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
from pulse import PulseDaemon  # noqa: E402
from webdriver import Session, StandIn, WebDriverError, start_window_manager, wait_for_line  # noqa: E402
from window_e2e import wait  # noqa: E402

HOST = PROGRAM = SERVER = HOLDER = None
SALES_AGENT = "9b2d4e6f-1a3c-4d5e-8f70-a1b2c3d4e5f6"  # detection mode "assist": cards wait for Answer


def run(*args, env=None):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=20, env=env)


def close_with_the_window_manager(window, env, closed):
    """Presses Alt+F4 on `window` until `closed()` holds. A loaded machine can take the key before
    the window manager has moved the focus, so the close is pressed again while it has not taken
    effect after 15 s, three times at most."""
    for _ in range(3):
        run("xdotool", "windowactivate", "--sync", window, env=env)
        run("xdotool", "key", "--clearmodifiers", "alt+F4", env=env)
        until = time.monotonic() + 15
        while time.monotonic() < until:
            if closed():
                return
            time.sleep(0.1)


def soniox(words, final, end=False):
    """A Soniox reply with these (text, start ms, end ms) tokens; `end` adds the endpoint marker."""
    tokens = [{"text": t, "start_ms": s, "end_ms": e, "confidence": 0.9, "is_final": final} for t, s, e in words]
    if end:
        tokens.append({"text": "<end>", "start_ms": 0, "end_ms": 0, "confidence": 0.9, "is_final": True})
    return json.dumps({"tokens": tokens})


def words_of(text, start_ms=0, step_ms=250):
    """(" word", start, end) tokens of a sentence, each `step_ms` long from `start_ms`."""
    out = []
    for i, word in enumerate(text.split()):
        out.append((" " + word, start_ms + i * step_ms, start_ms + (i + 1) * step_ms))
    return out


class RoadStandIn(StandIn):
    """The stand-in server in its road mode, driven by one JSON line per command."""

    def __init__(self):
        super().__init__(SERVER, "--road")

    def say(self, side, text):
        reply = self.ask(cmd="say", side=side, text=text)
        if not reply["ok"]:
            raise AssertionError("no %s connection to speak on" % side)
        return reply["t"]


class Road:
    """Everything a session's road runs on: the audio daemon, the stand-in, openbox and the signed-in
    program in its real window. Shared by the test and the benchmark."""

    def __init__(self):
        self.pulse = PulseDaemon(prefix="olvarn-road-pulse-")
        self.server = RoadStandIn()
        self.root = tempfile.mkdtemp(prefix="olvarn-road-")
        self.env = self.server.environment(self.root)
        self.env["PULSE_SERVER"] = self.pulse.server
        self.wm = start_window_manager(self.env)
        self.others = set(run("xdotool", "search", "--name", "^Olvarn$").stdout.split())
        self.session = Session(HOST, args=["--automation"], env=self.env)
        self.window = wait(lambda: [w for w in run("xdotool", "search", "--name", "^Olvarn$").stdout.split()
                                    if w not in self.others], what="the program's window")[0]

    def close(self):
        self.session.quit_program()
        self.session.close()
        self.server.stop()
        self.wm.terminate()
        self.wm.wait(timeout=10)
        self.pulse.close()
        shutil.rmtree(self.root, ignore_errors=True)

    # --- page helpers ---

    def js(self, script, *args):
        return self.session.execute(script, *args)

    def wait_js(self, script):
        return self.session.wait_for(script)

    def click_button(self, text, within="document"):
        """Clicks the button named `text` as soon as it is there and enabled: a button waits, for
        one, while the call it made is answered (a channel button stays focusable then, busy)."""
        try:
            self.wait_js("const b = [...%s.querySelectorAll('button')].find(b => b.textContent.trim() === %s);"
                         "if (!b || b.disabled || b.getAttribute('aria-busy') === 'true') return false; b.click(); return true;" % (within, json.dumps(text)))
        except WebDriverError:
            raise AssertionError("no enabled button " + text)

    def wm_state(self):
        return run("xprop", "-id", self.window, "_NET_WM_STATE").stdout

    # --- the road up to the overlay ---

    def sign_in(self):
        s = self.session
        s.wait_for("return location.hash === '#/welcome'")
        started = s.invoke("auth_request", {"path": "/sign-in/social", "method": "POST",
                                            "body": {"provider": "google", "disableRedirect": True}})
        assert started["ok"], started
        opened = wait_for_line(self.env["OLVARN_TEST_OPENED"], lambda l: "/api/desktop/authorize" in l)
        assert opened, "the authorisation page was not opened in the browser"
        second = subprocess.run([PROGRAM, "com.vyr.app://auth/callback?flow=flow-1&code=browser-code"],
                                env=self.env, capture_output=True, timeout=30)
        assert second.returncode == 0, second.stderr
        s.wait_for("return location.hash === '#/dashboard'")

    def start_session(self, agent=SALES_AGENT):
        """From the dashboard's Start session through the agent dialog to the overlay; the session id."""
        ok = self.session.invoke("e2e_use_stt", {"url": self.server.announced["stt"]})
        assert ok["ok"], ok
        self.wait_js("return [...document.querySelectorAll('button')].some(b => b.textContent === 'Start session')")
        self.click_button("Start session")
        selector = '[role="dialog"] input[value="%s"]' % agent
        self.wait_js("return document.querySelector(%s) !== null" % json.dumps(selector))
        self.js("document.querySelector(arguments[0]).click()", selector)
        # The dialog that holds the agent: a new account's dashboard tour is a dialog of its own.
        self.click_button("Use this agent", within="document.querySelector(%s).closest('[role=\"dialog\"]')" % json.dumps(selector))
        found = self.wait_js("const m = location.hash.match(/^#\\/session\\/([0-9a-f-]{36})$/); return m && m[1]")
        self.wait_js("return document.documentElement.classList.contains('overlay-window')"
                     " && !!document.querySelector('main.overlay .overlay-panels')")
        return found

    def listen(self):
        """Both channels on, each provider connection fed by speech; waits until audio reaches it."""
        self.click_button("Transcribe system audio")
        self.click_button("Transcribe my microphone")
        self.players = [self.pulse.speak("speakers", "What does the team plan cost? I would like to know."),
                        self.pulse.speak("mic_feed", "Good question, let me check the numbers.")]
        for side in ("them", "you"):
            reply = self.server.ask(cmd="audio", side=side, frames=10, timeout_ms=15000)
            assert reply["ok"], "no audio from the %s side reached the provider" % side

    def show_transcript(self):
        if self.js("return [...document.querySelectorAll('button')].some(b => b.textContent === 'Show transcript')"):
            self.click_button("Show transcript")
        self.wait_js("return !!document.querySelector('[data-testid=\"transcript-lines\"]')")

    def listening_with_transcript(self):
        """Signed in, a session listening on both channels, its transcript in view: where the
        benchmarks start measuring."""
        self.sign_in()
        self.start_session()
        self.listen()
        self.show_transcript()


class SessionCase(unittest.TestCase):
    """A signed-in road against the stand-in, with what the suites about a session's ends share:
    the program's log (printed when a test fails), the window's close and the meetings' bodies."""

    def setUp(self):
        result = self._outcome.result
        self.problems_before = len(result.failures) + len(result.errors)
        self.road = Road()
        self.server = self.road.server
        self.log = os.path.join(self.road.env["XDG_STATE_HOME"], "com.vyr.app", "logs", "vyr.log")

    def failed(self):
        result = self._outcome.result
        return len(result.failures) + len(result.errors) > self.problems_before

    def print_log(self):
        if os.path.exists(self.log):
            with open(self.log, encoding="utf-8", errors="replace") as f:
                print("--- program log (last lines) ---\n" + "".join(f.readlines()[-80:]))

    def wait_for_log(self, predicate, what):
        """The first line of the program's log that satisfies `predicate`, once there is one."""
        lines = wait_for_line(self.log, predicate)
        self.assertTrue(lines, "no log line: " + what)
        return next(line for line in lines if predicate(line))

    def visible(self):
        return run("xdotool", "search", "--onlyvisible", "--name", "^Olvarn$", env=self.road.env).stdout.split()

    def close_with_the_window_manager(self):
        """Alt+F4 through the window manager, pressed again while the window still shows."""
        close_with_the_window_manager(self.road.window, self.road.env, lambda: self.road.window not in self.visible())

    def ended_meetings(self):
        return [b for b in self.server.ask(cmd="requests", path="/api/meetings/")["bodies"] if b == {}]


class RoadJourney(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.road = Road()

    @classmethod
    def tearDownClass(cls):
        cls.road.close()

    def tearDown(self):
        failed = any(error for _, error in self._outcome.result.failures + self._outcome.result.errors)
        if failed:
            try:
                print("--- page ---\n" + self.road.js("return location.hash + '\\n' + document.body.innerText")[-3000:])
            except Exception as e:  # the page may be gone
                print("page unreadable: %s" % e)
            log = os.path.join(self.road.env["XDG_STATE_HOME"], "com.vyr.app", "logs", "vyr.log")
            if os.path.exists(log):
                with open(log, encoding="utf-8", errors="replace") as f:
                    print("--- program log (last lines) ---\n" + "".join(f.readlines()[-60:]))

    def lines_of(self, speaker):
        return self.road.js("return [...document.querySelectorAll('.speaker-group[data-speaker=\"%s\"] p')]"
                            ".map(p => p.textContent)" % speaker)

    def exchanges(self):
        return self.road.js("""return [...document.querySelectorAll('.chat-thread article.exchange')].map(a => ({
            vyr: a.dataset.vyrId || null, status: a.dataset.status, text: a.textContent,
            answer: (a.querySelector('.answer-text') || {}).textContent || null}))""")

    def card(self, question):
        found = self.cards_of(question)
        return found[0] if found else None

    def cards_of(self, question):
        """The card exchanges that show `question`, oldest first."""
        return [e for e in self.exchanges() if e["vyr"] and question in e["text"]]

    def press(self, question, label):
        """Presses the enabled button `label` of the newest card exchange of `question` once it shows."""
        wait(lambda: self.road.js(
            "const a = [...document.querySelectorAll('.chat-thread article.exchange')]"
            ".filter(a => a.dataset.vyrId && a.textContent.includes(arguments[0])).pop();"
            "const b = a && [...a.querySelectorAll('button')].find(b => b.textContent === arguments[1] && !b.disabled);"
            "if (b) b.click(); return !!b;", question, label), what="%s on the card of %s" % (label, question))

    def answering(self, question):
        """The exchange of `question` once its card is being answered and shows words."""
        return wait(lambda: next((e for e in self.cards_of(question) if e["status"] == "streaming" and e["answer"]), None),
                    what="the card of %s answering" % question)

    def test_road(self):
        road, server = self.road, self.road.server
        road.sign_in()
        # Another program holds Send transcript's shortcut before the overlay asks for it.
        holder = subprocess.Popen([HOLDER, "Ctrl+Shift+L"], env=road.env, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (holder.terminate(), holder.wait(timeout=10), holder.stdout.close()))
        self.assertEqual(holder.stdout.readline().strip(), "held")
        # Only an overlay session with the assistant prepares the meetings slot its listening
        # sessions record into; the return to the main window takes it out again.
        for mode, assistant, slot in (("overlay", False, False), ("main", None, False), ("overlay", True, True),
                                      ("main", None, False)):
            args = {"mode": mode} if assistant is None else {"mode": mode, "assistant": assistant}
            self.assertEqual(road.session.invoke("set_window_mode", args), {"ok": True, "value": None})
            self.assertEqual(road.session.invoke("e2e_meeting_slot")["value"], slot, (mode, assistant))
        session_id = road.start_session()
        self.assertRegex(session_id, r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        # The overlay is pinned on top; the mode call's enumeration form is understood too.
        wait(lambda: "_NET_WM_STATE_ABOVE" in road.wm_state(), what="the overlay on top")
        again = road.session.invoke("set_window_mode", {"mode": {"overlay": None}})
        self.assertEqual(again, {"ok": True, "value": None})

        # 1. Both sides speak; the provider's words show as they come, then as final turns.
        road.listen()
        road.show_transcript()
        question = "What does the team plan cost?"
        server.say("them", soniox(words_of("What does the")[:3], final=False))
        wait(lambda: any("What does the" in l for l in self.lines_of("them")), what="the partial words")
        self.assertTrue(road.js("return !!document.querySelector('.speaker-group[data-speaker=\"them\"] p.turn--partial')"))
        server.say("them", soniox(words_of(question), final=True, end=True))
        server.say("you", soniox(words_of("Good question."), final=True, end=True))
        wait(lambda: question in self.lines_of("them") and "Good question." in self.lines_of("you"),
             what="both sides' final turns")

        # 1b. Send transcript's tooltip says that its shortcut is another program's.
        self.assertEqual(road.session.invoke("get_transcript_shortcut_status"), {"ok": True, "value": "unavailable"})
        tip = road.wait_js("const b = [...document.querySelectorAll('.overlay-bar button')].find(b => b.textContent === 'Send transcript');"
                           " const t = b && b.dataset.tooltip; return !!t && t.startsWith('Send the latest') && t")
        self.assertRegex(tip, r"^Send the latest .+ of the call to Olvarn\. Ctrl\+Shift\+L is in use by another app\.$")

        # 2. The question becomes a suggested card; Answer streams its answer to done.
        wait(lambda: self.card(question), what="the card")
        wait(lambda: self.card(question)["status"] == "suggested", what="the suggested card")
        # Every text the card's answer shows on the way is kept by the page.
        road.js("""window.__answers = [];
                   new MutationObserver(() => {
                     for (const a of document.querySelectorAll('.chat-thread article.exchange .answer-text'))
                       if (window.__answers[window.__answers.length - 1] !== a.textContent) window.__answers.push(a.textContent);
                   }).observe(document.querySelector('.chat-thread'), {subtree: true, childList: true, characterData: true});""")
        road.click_button("Answer", within="document.querySelector('.chat-thread')")
        answer = "Forty dollars a seat each month, billed yearly."
        wait(lambda: self.card(question)["status"] == "done", what="the answered card")
        self.assertEqual(self.card(question)["answer"], answer)
        shown = road.js("return window.__answers")
        self.assertEqual(shown[-1], answer)
        self.assertTrue([t for t in shown if t and t != answer and answer.startswith(t.strip())],
                        "the answer streamed in parts: %s" % shown)
        bodies = server.ask(cmd="requests", path="/api/agents/vyrs")["bodies"]
        self.assertEqual([b["action"] for b in bodies], ["detect-only", "detect-and-answer"])
        trigger = [t for t in bodies[0]["turns"] if t["id"] == bodies[0]["triggerTurnId"]]
        self.assertEqual([(t["speaker"], t["text"]) for t in trigger], [("them", question)])
        self.assertIn(("you", "Good question."), [(t["speaker"], t["text"]) for t in bodies[0]["turns"]])

        # 3. A second question's card is dismissed from the conversation.
        second = "Is there a discount for schools?"
        server.say("them", soniox(words_of(second, start_ms=5000), final=True, end=True))
        wait(lambda: self.card(second), what="the second card")
        road.js("const a = [...document.querySelectorAll('.chat-thread article.exchange')]"
                ".find(a => a.textContent.includes(arguments[0]));"
                "[...a.querySelectorAll('button')].find(b => b.textContent === 'Dismiss').click()", second)
        wait(lambda: self.card(second) is None, what="the dismissed card to leave")
        self.assertIsNotNone(self.card(question), "the answered card stays")

        # 4. A chat message goes out with the transcript as context (both sides' lines, quoted from a
        # selection in the transcript panel) and its answer streams in.
        road.js("""const list = document.querySelector('[data-testid="transcript-lines"]');
                   const range = document.createRange(); range.selectNodeContents(list);
                   const sel = window.getSelection(); sel.removeAllRanges(); sel.addRange(range);
                   list.dispatchEvent(new PointerEvent('pointerup', {bubbles: true}));""")
        road.wait_js("return !!document.querySelector('.selection-toolbar')")
        road.click_button("Compose", within="document.querySelector('.selection-toolbar')")
        road.wait_js("return !!document.querySelector('.composer .pill--quote')")
        road.session.send_keys(road.session.find_css('textarea[aria-label="Message Olvarn"]'), "How should I reply?")
        road.click_button("Send message", within="document.querySelector('.composer')")
        wait(lambda: any(e["answer"] == "Lead with the yearly plan." for e in self.exchanges()), what="the chat answer")
        runs = server.ask(cmd="requests", path="/api/agents/assistant/runs")["bodies"]
        self.assertEqual(len(runs), 1)
        self.assertIn("How should I reply?", json.dumps(runs[0]))
        self.assertIn(question, json.dumps(runs[0]), "the transcript goes with the message")
        self.assertIn("Good question.", json.dumps(runs[0]))

        # 5. Pin off and on again, and fade.
        road.click_button("Keep on top")
        wait(lambda: "_NET_WM_STATE_ABOVE" not in road.wm_state(), what="the overlay unpinned")
        road.click_button("Keep on top")
        wait(lambda: "_NET_WM_STATE_ABOVE" in road.wm_state(), what="the overlay pinned again")
        road.click_button("More options")
        road.wait_js("const g = document.querySelector('.overlay-menu [role=group][aria-label=Opacity]');"
                     "return !!g && g.querySelector('span').textContent === '95%'")
        road.js("document.querySelector('.overlay-menu button[aria-label=\"Decrease opacity\"]').click()")
        road.wait_js("return document.querySelector('main.overlay').style.opacity === '0.9'")
        self.assertEqual(road.session.invoke("get_window_controls")["value"], [True, 90])
        road.click_button("More options")

        # 6. A reload of the overlay while listening runs is no new run: the call's cards stay in Insights.
        road.js("window.__beforeReload = true; location.reload()")
        road.wait_js("return !window.__beforeReload && document.documentElement.classList.contains('overlay-window')"
                     " && !!document.querySelector('main.overlay .overlay-panels')")
        road.show_transcript()
        road.wait_js("const t = [...document.querySelectorAll('[role=tab]')].find(t => t.textContent === 'Insights');"
                     " if (t && t.getAttribute('aria-selected') !== 'true') t.click();"
                     " return [...document.querySelectorAll('[data-testid=insights] li')].some(li => li.textContent.includes(%s))"
                     % json.dumps(question))

        # 7. Answer on a second card stops the first one's answer, and Ask again on the stopped card
        # stops the second's: each card keeps one exchange, and none stays "streaming" once the
        # answers end.
        third, fourth = "How long is the contract?", "Can we pay monthly instead?"
        server.say("them", soniox(words_of(third, start_ms=10000), final=True, end=True))
        wait(lambda: (self.card(third) or {}).get("status") == "suggested", what="the third card")
        server.say("them", soniox(words_of(fourth, start_ms=15000), final=True, end=True))
        wait(lambda: (self.card(fourth) or {}).get("status") == "suggested", what="the fourth card")
        self.assertTrue(server.ask(cmd="hold", on=True)["ok"])
        self.press(third, "Answer")
        self.answering(third)
        self.press(fourth, "Answer")
        self.answering(fourth)
        self.assertEqual([e["status"] for e in self.cards_of(third)], ["stopped"])
        self.assertEqual([e["status"] for e in self.cards_of(fourth)], ["streaming"])
        self.press(third, "Ask again")
        wait(lambda: [e["status"] for e in self.cards_of(fourth)] == ["stopped"] or len(self.cards_of(fourth)) > 1,
             what="the fourth card stopped")
        self.answering(third)
        self.assertTrue(server.ask(cmd="hold", on=False)["ok"])
        wait(lambda: any(e["status"] == "done" for e in self.cards_of(third)), what="the third card answered again")
        shown = self.exchanges()
        self.assertEqual([(e["status"], bool(e["answer"])) for e in self.cards_of(third)], [("done", True)], shown)
        self.assertEqual([e["status"] for e in self.cards_of(fourth)], ["stopped"], shown)
        self.assertNotIn("streaming", [e["status"] for e in shown], shown)
        ids = [e["vyr"] for e in shown if e["vyr"]]
        self.assertEqual(len(ids), len(set(ids)), shown)

        # 8. Ask again refused (after a restarted transcript only a filler word was heard) names no
        # card: the next question's card gets an exchange of its own and the stopped one stays.
        road.js("[...document.querySelectorAll('[role=tab]')].find(t => t.textContent === 'Transcript').click()")
        road.wait_js("return !!document.querySelector('.transcript-tools')")
        road.click_button("Restart transcript", within="document.querySelector('.transcript-tools')")
        road.wait_js("return document.querySelector('[role=\"dialog\"] .modal__title')?.textContent === 'Restart transcript?'")
        road.click_button("Restart", within="document.querySelector('[role=\"dialog\"]')")
        road.wait_js("return !document.querySelector('[role=\"dialog\"]')")
        server.say("them", soniox(words_of("Okay.", start_ms=20000), final=True, end=True))
        wait(lambda: "Okay." in self.lines_of("them"), what="the filler word")
        stopped = self.cards_of(fourth)[0]["vyr"]
        self.press(fourth, "Ask again")
        road.wait_js("return document.body.textContent.includes('Nothing to answer yet. Olvarn answers what the other side says.')")
        fifth = "Do you offer onboarding?"
        server.say("them", soniox(words_of(fifth, start_ms=22000), final=True, end=True))
        wait(lambda: (self.card(fifth) or {}).get("status") == "suggested", what="the fifth card")
        shown = self.exchanges()
        self.assertEqual([(e["vyr"], e["status"]) for e in self.cards_of(fourth)], [(stopped, "stopped")], shown)
        self.assertEqual(len(self.cards_of(fifth)), 1, shown)
        self.assertNotEqual(self.card(fifth)["vyr"], stopped)

        # 9. A card whose answer ends without a word (white space alone) says so in its bubble.
        self.assertTrue(server.ask(cmd="blank", on=True)["ok"])
        self.press(fifth, "Answer")
        wait(lambda: (self.card(fifth) or {}).get("status") == "done", what="the fifth card finished")
        bubble = road.js("const a = [...document.querySelectorAll('.chat-thread article.exchange')]"
                         ".find(a => a.dataset.vyrId && a.textContent.includes(arguments[0]));"
                         "const p = a.querySelector('.bubble--answer .bubble__empty'); return p && p.textContent", fifth)
        self.assertEqual(bubble, "No answer was written.")
        self.assertTrue(server.ask(cmd="blank", on=False)["ok"])

        # 10. Ending the session returns to the main window, and the meeting record reached the server.
        road.click_button("End", within="document.querySelector('.overlay-bar')")
        road.wait_js("return document.querySelector('[role=\"dialog\"] h2')?.textContent === 'End this session?'")
        road.click_button("Return to dashboard", within="document.querySelector('[role=\"dialog\"]')")
        road.wait_js("return location.hash === '#/dashboard'"
                     " && !document.documentElement.classList.contains('overlay-window')")
        # The window manager may take its time on a loaded machine; the state it ends in is reported.
        try:
            wait(lambda: "_NET_WM_STATE_MAXIMIZED_VERT" in road.wm_state() and "_NET_WM_STATE_ABOVE" not in road.wm_state(),
                 what="the main window")
        except AssertionError as e:
            raise AssertionError("%s (window state: %s)" % (e, road.wm_state().strip())) from None
        self.assertEqual(road.session.invoke("get_window_controls")["value"], [False, 100])
        records = wait(lambda: [b for b in server.ask(cmd="requests", path="/api/meetings/")["bodies"]
                                if isinstance(b, dict) and b.get("turns")], what="the meeting's turns")
        sent = [t["text"] for body in records for t in body["turns"]]
        self.assertIn(question, sent)
        self.assertIn("Good question.", sent)


if __name__ == "__main__":
    HOST, PROGRAM, SERVER, HOLDER = sys.argv[1:5]
    unittest.main(argv=[sys.argv[0], "-v"])
