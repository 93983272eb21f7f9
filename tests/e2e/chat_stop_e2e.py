"""Stopping a chat answer in the program's real window under Xvfb with openbox, each way a user or
a script stops it: Enter and Space on "Stop answer" (it holds the keyboard focus) and the button's
click(). Each time a follow-up is being typed in the composer; the stop ends the answer as stopped,
sends nothing (the stand-in server gets no new run), the draft stays in the field and the keyboard
focus goes on in it.

Usage (inside a private Secret Service, see tests/credentials/with_keyring.sh):
    chat_stop_e2e.py <e2e host binary> <program binary> <stand-in server binary> <key holder binary>
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import road_e2e  # noqa: E402
from road_e2e import Road  # noqa: E402
from window_e2e import wait  # noqa: E402

RUNS = "/api/agents/assistant/runs"
FIELD = 'textarea[aria-label="Message Olvarn"]'
STOP = ".composer button.composer__send--stop"
ENTER, SPACE = "\ue007", " "


class ChatStop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.road = Road()
        cls.road.sign_in()
        cls.road.start_session()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.road.server.ask(cmd="chat_hold", on=False)
        finally:
            cls.road.close()

    def tearDown(self):
        if any(error for _, error in self._outcome.result.failures + self._outcome.result.errors):
            try:
                print("--- page ---\n" + self.road.js("return location.hash + '\\n' + document.body.innerText")[-3000:])
            except Exception as e:  # the page may be gone
                print("page unreadable: %s" % e)

    def runs(self):
        return self.road.server.ask(cmd="requests", path=RUNS)["bodies"]

    def exchanges(self):
        return self.road.js("""return [...document.querySelectorAll('.chat-thread article.exchange')].map(a => ({
            status: a.dataset.status, text: a.textContent,
            answer: (a.querySelector('.answer-text') || {}).textContent || null}))""")

    def answer_under_way(self, question):
        """Sends `question` and waits for its answer's first words, held there by the stand-in."""
        road = self.road
        self.assertTrue(road.server.ask(cmd="chat_hold", on=True)["ok"])
        road.js("const f = document.querySelector(arguments[0]); f.focus(); f.select();", FIELD)
        road.session.send_keys(road.session.find_css(FIELD), question)
        road.click_button("Send message", within="document.querySelector('.composer')")
        wait(lambda: any(question in e["text"] and e["status"] == "streaming" and (e["answer"] or "").startswith("Lead with")
                         for e in self.exchanges()), what="the answer to %s being written" % question)

    def test_a_stop_never_sends_the_draft(self):
        road = self.road
        # Each with the button focused, as a keyboard user reaches it.
        ways = [
            ("Enter", lambda: road.session.press_keys(ENTER)),
            ("Space", lambda: road.session.press_keys(SPACE)),
            ("click()", lambda: road.js("document.querySelector(arguments[0]).click()", STOP)),
        ]
        for n, (name, stop_with) in enumerate(ways):
            with self.subTest(way=name):
                question = "Question %d?" % n
                draft = "Follow-up %d" % n
                self.answer_under_way(question)
                road.session.send_keys(road.session.find_css(FIELD), draft)
                sent = len(self.runs())
                road.js("document.querySelector(arguments[0]).focus()", STOP)
                self.assertTrue(road.js("return document.activeElement === document.querySelector(arguments[0])", STOP))
                stop_with()
                wait(lambda: any(question in e["text"] and e["status"] == "stopped" for e in self.exchanges()),
                     what="the answer stopped by %s" % name)
                road.wait_js("return [...document.querySelectorAll('.composer button')].some(b => b.textContent.trim() === 'Send message')")
                # Nothing more went out, nor will: the thread holds no exchange of the draft.
                self.assertEqual(len(self.runs()), sent)
                self.assertFalse(any(draft in e["text"] for e in self.exchanges()), self.exchanges())
                self.assertEqual(road.js("return document.querySelector(arguments[0]).value", FIELD), draft)
                self.assertTrue(road.js("return document.activeElement === document.querySelector(arguments[0])", FIELD))
                self.assertEqual(len(self.runs()), sent)


if __name__ == "__main__":
    road_e2e.HOST, road_e2e.PROGRAM, road_e2e.SERVER, road_e2e.HOLDER = sys.argv[1:5]
    unittest.main(argv=[sys.argv[0], "-v"])
