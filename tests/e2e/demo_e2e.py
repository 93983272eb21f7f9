"""`make demo` as its user meets it: the demo (tests/e2e/demo.py) brings up its stand-ins and the
program; its printed hint names only ways in that the welcome page offers, and the account it names
signs in; then the scripted call plays in every session of the run, not only the first: each
session's transcript shows the other side's first line once its overlay listens to system audio.

Usage (inside a private Secret Service, see tests/credentials/with_keyring.sh):
    demo_e2e.py <e2e host binary> <program binary> <stand-in server binary>
"""

import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import demo  # noqa: E402
from webdriver import WebDriverError  # noqa: E402

HOST = PROGRAM = SERVER = None

# Ways into an account a hint could name, each with what its control on the welcome page says.
WAYS = {
    "Google": "Google",
    "Apple": "Apple",
    "Microsoft": "Microsoft",
    "GitHub": "GitHub",
    "browser": "browser",
    "Use TeleVyr without an account": "Use TeleVyr without an account",
}


class DemoRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.demo = demo.Demo(HOST, PROGRAM, SERVER)
        try:
            cls.demo.start()
        except BaseException:
            cls.demo.close()
            raise
        cls.road = cls.demo.road

    @classmethod
    def tearDownClass(cls):
        cls.demo.close()

    def js(self, script, *args):
        return self.road.js(script, *args)

    def wait_js(self, script, what):
        try:
            return self.road.wait_js(script)
        except WebDriverError:
            shown = self.js("return location.hash + '\\n' + document.body.innerText.slice(0, 1500)")
            raise AssertionError("%s never showed; the page reads:\n%s" % (what, shown)) from None

    def test_hint_and_every_session_hearing_the_call(self):
        road, s = self.road, self.road.session
        self.wait_js("return location.hash === '#/welcome' && !!document.querySelector('input[name=\"email\"]')",
                     "the welcome page")

        # Every way in that the hint names is a control on the welcome page.
        offered = self.js("return [...document.querySelectorAll('main button, main a')].map(e => e.textContent.trim())")
        for way, control in WAYS.items():
            if way in demo.HINT:
                self.assertTrue(any(control in text for text in offered),
                                "the hint names %r, which the welcome page does not offer: %s" % (way, offered))

        # The account the hint names signs in.
        found = re.search(r"as (\S+@\S+) with the password \"([^\"]+)\"", demo.HINT)
        self.assertIsNotNone(found, demo.HINT)
        s.send_keys(s.find_css('input[name="email"]'), found.group(1))
        s.send_keys(s.find_css('input[name="password"]'), found.group(2))
        s.click(s.find_css('button[type="submit"]'))
        self.wait_js("return location.hash === '#/dashboard'", "the dashboard after the hint's sign-in")
        s.skip_dashboard_tour()

        # Two sessions one after the other: the call plays in each.
        first_line = demo.CALL[0][1]
        for n in (1, 2):
            with self.subTest(session=n):
                road.start_session()
                if not self.js("return document.querySelector('.channel--them')?.getAttribute('aria-pressed') === 'true'"):
                    road.click_button("Transcribe system audio")
                road.show_transcript()
                self.wait_js("return [...document.querySelectorAll('.speaker-group[data-speaker=\"them\"] p')]"
                             ".some(p => p.textContent.includes(%s))" % json.dumps(first_line),
                             "the call's first line in session %d" % n)
                road.click_button("End", within="document.querySelector('.overlay-bar')")
                road.click_button("Return to dashboard", within="document.querySelector('[role=\"dialog\"]')")
                self.wait_js("return location.hash === '#/dashboard'"
                             " && !document.documentElement.classList.contains('overlay-window')", "the dashboard again")


if __name__ == "__main__":
    HOST, PROGRAM, SERVER = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0], "-v"])
