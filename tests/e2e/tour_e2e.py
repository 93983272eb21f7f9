"""Guided tours in the program's real window, against the stand-in server: a new account gets the
dashboard tour by itself, takes the session tour from its last step, and runs the practice call
to the end (the call plays, a question card is answered, a typed question gets its prepared
reply) without the native side ever listening. The tutorials page then shows the tour as done,
the agent tutorial runs the agents pages on sample agents to its end, and the TeleVyr tutorial runs
in the overlay's TeleVyr tab.

Usage (inside a private Secret Service, see tests/credentials/with_keyring.sh):
    tour_e2e.py <e2e host binary> <program binary> <stand-in server binary>
"""

import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from webdriver import Session, StandIn  # noqa: E402

HOST = PROGRAM = SERVER = None
ENTER = "\ue007"


# The points of the tooltip (a grid over its box) where the tour's card is drawn over it. The
# tooltip lets the pointer through, so it is hit-tested as drawn for this reading only.
TOOLTIP_UNDER_CARD = r"""
const el = document.querySelector('[role="tooltip"]');
const tip = el.getBoundingClientRect();
el.style.pointerEvents = 'auto';
const hidden = [];
for (let i = 1; i < 8; i++) for (let j = 1; j < 4; j++) {
  const x = tip.left + tip.width * i / 8, y = tip.top + tip.height * j / 4;
  const top = document.elementFromPoint(x, y);
  if (top && top.closest('[data-tour-tooltip]')) hidden.push([Math.round(x), Math.round(y)]);
}
el.style.pointerEvents = '';
return hidden;
"""

class TourJourney(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = StandIn(SERVER)
        cls.env = cls.server.environment(tempfile.mkdtemp(prefix="olvarn-tour-"))
        cls.session = Session(HOST, args=["--automation"], env=cls.env)

    @classmethod
    def tearDownClass(cls):
        cls.session.quit_program()
        cls.session.close()
        cls.server.stop()

    def hash_is(self, pattern):
        return self.session.wait_for(
            "const m = window.location.hash.match(new RegExp(%s)); return m && m[0]" % json.dumps(pattern))

    def step_is(self, step_id):
        self.session.wait_for(
            "const t = document.querySelector('[data-tour-tooltip]'); return !!t && t.dataset.tourStep === %s"
            % json.dumps(step_id))

    def press(self, container, label):
        """Clicks the button of `container` labelled `label`, as the page sees a click."""
        found = self.session.execute(
            "const b = [...document.querySelectorAll(arguments[0] + ' button')].find(b => b.textContent === arguments[1]);"
            "if (b) b.click(); return !!b;", container, label)
        self.assertTrue(found, "no %r button in %s" % (label, container))

    def tour_button(self, label):
        self.press("[data-tour-tooltip]", label)

    def tours_done(self):
        return json.loads(self.session.execute("return localStorage.getItem('vyr.tours.user-1') || '[]'"))

    def test_dashboard_tour_then_practice_session(self):
        s = self.session
        # Sign in with e-mail and password; the account is new enough for the dashboard tour.
        self.hash_is("^#/welcome$")
        s.wait_for("return !!document.querySelector('input[name=\"email\"]')")
        s.send_keys(s.find_css('input[name="email"]'), "ada@example.com")
        s.send_keys(s.find_css('input[name="password"]'), "correct horse")
        s.click(s.find_css('button[type="submit"]'))
        self.hash_is("^#/dashboard$")

        # 1. The dashboard tour starts by itself and walks the dashboard; its targets are marked and,
        # where the step asks for nothing, blocked.
        self.step_is("welcome")
        self.assertEqual(s.execute("return document.querySelector('[data-tour-tooltip]').getAttribute('role')"), "dialog")
        self.tour_button("Next")
        self.step_is("start")
        self.assertTrue(s.execute(
            "const b = document.querySelector('[data-tour=\"start-session\"]');"
            "return b.hasAttribute('data-tour-active') && b.hasAttribute('data-tour-block')"))
        for step in ("agents", "knowledge", "televyr", "usage", "tutorials", "session"):
            self.tour_button("Next")
            self.step_is(step)
        counted = s.execute("return document.querySelector('[data-tour-tooltip]').textContent")
        self.assertIn("8 of 8", counted)
        self.assertIn("Not now", counted)
        self.tour_button("Take the session tour")

        # 2. The practice session opens in the overlay with the session tour; the dashboard tour is done.
        self.hash_is("^#/tutorial/session$")
        self.assertEqual(self.tours_done(), ["dashboard"])
        s.wait_for("return document.querySelector('main.overlay[data-session-id=\"tutorial\"]') !== null")
        self.step_is("welcome")
        self.tour_button("Next")
        self.step_is("system-audio")
        self.assertIn("Press it to start the practice call.",
                      s.execute("return document.querySelector('[data-tour-tooltip]').textContent"))
        # The button's tooltip, shown from the keyboard, is drawn over the tour's card, not under it.
        s.execute("document.querySelector('[data-tour=\"system-audio\"]').focus()")
        s.wait_for("const t = document.querySelector('[role=\"tooltip\"]'); return !!t && t.style.left !== ''")
        hidden = s.execute(TOOLTIP_UNDER_CARD)
        self.assertEqual(hidden, [], "the tooltip shows whole above the tour's card")
        s.execute("document.activeElement.blur()")
        # The step waits for the button itself, then moves on by itself.
        s.execute("document.querySelector('[data-tour=\"system-audio\"]').click()")
        self.step_is("microphone")
        self.tour_button("Next")
        self.step_is("transcript")
        s.wait_for("return [...document.querySelectorAll('.transcript-lines')].some(e => e.textContent.includes('Thanks for making time.'))")
        self.tour_button("Next")

        # 3. The question from the call: its card appears, and answering it moves the tour on.
        self.step_is("question")
        s.wait_for("const b = [...document.querySelectorAll('.chat-thread .exchange[data-vyr-id] button')]"
                   ".find(b => b.textContent === 'Answer'); return !!b")
        self.press(".chat-thread .exchange[data-vyr-id]", "Answer")
        self.step_is("insights")
        answer = s.execute("return document.querySelector('.chat-thread .exchange[data-vyr-id] .answer-text').textContent")
        self.assertIn("Onboarding takes two weeks.", answer)
        self.tour_button("Next")

        # 4. A typed question gets the prepared reply and moves the tour on.
        self.step_is("composer")
        box = s.find_css(".composer textarea")
        s.send_keys(box, "What should I say about pricing?")
        s.send_keys(box, ENTER)
        self.step_is("screenshot")
        replies = s.execute("return [...document.querySelectorAll('.chat-thread .answer-text')].map(e => e.textContent)")
        self.assertTrue(any("send the pricing after the call" in r for r in replies), replies)
        for step in ("send-transcript", "views", "menu", "window", "end"):
            self.tour_button("Next")
            self.step_is(step)
        self.assertTrue(s.execute("return document.querySelector('[data-tour=\"end\"]').hasAttribute('data-tour-block')"))

        # The whole call ran on the practice engine: the native side never started listening.
        status = s.invoke("get_listening_status")
        self.assertTrue(status["ok"], status)
        self.assertEqual(status["value"]["state"], "idle")
        lines = s.execute("return document.querySelectorAll('.transcript-lines [data-speaker]').length")
        self.assertGreater(lines, 0)

        # 5. Finishing returns to where the tour came from and marks the session tour done.
        self.tour_button("Finish tutorial")
        self.hash_is("^#/dashboard$")
        self.assertEqual(self.tours_done(), ["dashboard", "session"])
        s.wait_for("return !document.documentElement.classList.contains('overlay-window')")

        # 6. The tutorials page shows the session tutorial as done, to take again.
        s.execute("document.querySelector('a[data-tour=\"nav-tutorials\"]').click()")
        self.hash_is("^#/tutorials$")
        s.wait_for("return !!document.querySelector('[data-tutorial=\"session\"]')")
        card = s.execute("return document.querySelector('[data-tutorial=\"session\"]').textContent")
        self.assertIn("Done", card)
        self.assertIn("Start again", card)
        self.assertIn("About 3 minutes", card)
        self.assertEqual(s.execute("return [...document.querySelectorAll('[data-tutorial]')].map(e => e.dataset.tutorial)"),
                         ["session", "custom-agent", "televyr"])

        # 7. The agent tutorial runs the real agents pages on sample agents: the template's copy
        # opens on the tutorial's own path, and Try answers from the script.
        self.press("[data-tutorial=\"custom-agent\"]", "Start")
        self.hash_is("^#/tutorials/agents$")
        self.step_is("welcome")
        for step in ("new", "templates", "use"):
            self.tour_button("Next")
            self.step_is(step)
        self.assertTrue(s.execute("return document.querySelector('[data-tour=\"new-agent\"]') !== null"))
        s.execute("document.querySelector('[data-tour=\"use-interviewee\"]').click()")
        self.step_is("instructions")
        self.hash_is("^#/tutorials/agents/[0-9a-f-]{36}$")
        self.assertIn("I am the candidate in a job interview",
                      s.execute("return document.querySelector('[data-tour=\"agent-instructions\"]').textContent"))
        for step in ("knowledge", "settings", "try"):
            self.tour_button("Next")
            self.step_is(step)
        box = s.find_css("#try-agent-message")
        s.send_keys(box, "Tell me about a project you led.")
        s.send_keys(box, ENTER)
        self.step_is("options")
        self.assertIn("we finished two weeks early",
                      s.execute("return document.querySelector('[data-tour=\"agent-try\"] .answer').textContent"))
        self.assertTrue(s.execute("return document.querySelector('[data-tour=\"agent-options\"]').hasAttribute('data-tour-block')"))
        self.tour_button("Next")
        self.step_is("session")
        self.tour_button("Done")
        self.hash_is("^#/tutorials$")
        self.assertEqual(self.tours_done(), ["dashboard", "session", "custom-agent"])
        # The sample agent stayed in the tutorial: the user's own agents (from the server) lack it.
        s.execute("window.location.hash = '#/agents'")
        s.wait_for("return !!document.querySelector('.agents-page .agent-card, .agents-page .empty')")
        names = s.execute("return [...document.querySelectorAll('.agents-page .agent-card h3')].map(e => e.textContent)")
        self.assertNotIn("Interviewee", names)

        # 8. Signed in, the TeleVyr tutorial runs in the overlay's TeleVyr tab on the sample script,
        # and every step past the tab lights a control inside that tab.
        s.execute("window.location.hash = '#/tutorials'")
        s.wait_for("return !!document.querySelector('[data-tutorial=\"televyr\"]')")
        self.press("[data-tutorial=\"televyr\"]", "Start")
        self.hash_is("^#/tutorial/televyr$")
        s.wait_for("return document.querySelector('main.overlay[data-session-id=\"tutorial\"]') !== null")
        self.assertFalse(s.execute("return !!document.querySelector('.televyr-workspace')"))
        s.wait_for("const p = document.querySelector('.overlay-panels--televyr'); return !!p && !p.hidden"
                   " && p.textContent.includes('What we need from you')")
        self.step_is("welcome")
        self.tour_button("Next")
        self.step_is("tab")
        self.assertEqual(s.execute(
            "const t = document.querySelector('[data-tour-active]'); return [t.getAttribute('role'), t.querySelector('.tab__label').textContent,"
            " t.getAttribute('aria-selected'), t.hasAttribute('data-tour-block')]"), ["tab", "TeleVyr", "true", True])
        in_tab = ("const t = document.querySelector('[data-tour-active]'); const r = t && t.getBoundingClientRect();"
                  "return !!t && !!t.closest('.overlay-panels--televyr:not([hidden])') && r.width > 0 && r.height > 0")
        for step in ("play", "controls", "reader", "edit", "side", "new", "key"):
            self.tour_button("Next")
            self.step_is(step)
            self.assertTrue(s.execute(in_tab), "step %s lights nothing in the TeleVyr tab" % step)
            # Only the New note step leaves its target usable.
            self.assertEqual(s.execute("return document.querySelector('[data-tour-active]').hasAttribute('data-tour-block')"),
                             step != "new", step)
        self.tour_button("Next")
        self.step_is("files")
        self.tour_button("Finish tutorial")
        self.hash_is("^#/tutorials$")
        self.assertEqual(self.tours_done(), ["dashboard", "session", "custom-agent", "televyr"])
        s.wait_for("return !document.documentElement.classList.contains('overlay-window')")


if __name__ == "__main__":
    HOST, PROGRAM, SERVER = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=[sys.argv[0], "-v"])
