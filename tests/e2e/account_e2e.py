"""The account journey in the program's real window, against the stand-in server: a signed-out
user sees the welcome page, sees a refused browser sign-in's sentence there, signs in through the
browser hand-off and the deep link, reaches the dashboard, changes a shortcut in the settings and
starts a session from the agent dialog.

Usage (inside a private Secret Service, see tests/credentials/with_keyring.sh):
    account_e2e.py <e2e host binary> <program binary> <stand-in server binary>
"""

import json
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from webdriver import Session, StandIn, open_as_a_browser, wait_for_line  # noqa: E402

HOST = PROGRAM = SERVER = None
UUID_V4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


class AccountJourney(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = StandIn(SERVER)
        cls.origin = cls.server.origin
        cls.env = cls.server.environment(tempfile.mkdtemp(prefix="olvarn-account-"))
        cls.session = Session(HOST, args=["--automation"], env=cls.env)

    @classmethod
    def tearDownClass(cls):
        cls.session.quit_program()
        cls.session.close()
        cls.server.stop()

    def hash_is(self, pattern):
        return self.session.wait_for(
            "const m = window.location.hash.match(new RegExp(arguments[0])); return m && m[0]".replace(
                "arguments[0]", json.dumps(pattern)))

    def text_of(self, selector):
        return self.session.execute("const e = document.querySelector(%s); return e && e.textContent" % json.dumps(selector))

    def wait_text(self, selector, predicate_js):
        script = ("const e = document.querySelector(%s); const t = e && e.textContent; return !!t && (%s)"
                  % (json.dumps(selector), predicate_js))
        self.session.wait_for(script)
        return self.text_of(selector)

    def click(self, selector):
        self.session.click(self.session.find_css(selector))

    def test_journey(self):
        s = self.session
        # 1. Signed out: the start page leads to the welcome page.
        self.hash_is("^#/welcome$")
        # A first start on this computer: nothing says the user has an account yet.
        self.assertEqual(self.wait_text("h1", "t.length > 0"), "Welcome to Olvarn")

        # 2. The browser hand-off: the sign-in client's social sign-in starts it natively and the
        # authorisation page is handed to the system browser.
        started = s.invoke("auth_request", {"path": "/sign-in/social", "method": "POST",
                                            "body": {"provider": "google", "disableRedirect": True}})
        self.assertEqual(started, {"ok": True, "value": {"status": 200, "body": {"redirect": False}}})
        opened = wait_for_line(self.env["OLVARN_TEST_OPENED"], lambda l: "/api/desktop/authorize" in l)
        self.assertIsNotNone(opened, "the authorisation page was not opened in the browser")
        self.assertIn(self.origin + "/api/desktop/authorize?flow=flow-1", opened)

        # 2b. A hand-back whose code exchange the server refuses, rate limited: the completion's
        # sentence reaches the welcome page, and the spent attempt needs a new start.
        refused = open_as_a_browser(self.env, "com.vyr.app://auth/callback?flow=flow-1&code=too-many-tries",
                                    "xdg-open", "GNOME")
        self.assertEqual(refused.returncode, 0, refused.stderr)
        self.assertEqual(self.wait_text(".page-message--error .page-message__text", "t.length > 0"),
                         "Sign-in expired or could not be verified. Please try again.")
        self.hash_is("^#/welcome$")
        again = s.invoke("auth_request", {"path": "/sign-in/social", "method": "POST",
                                          "body": {"provider": "google", "disableRedirect": True}})
        self.assertEqual(again, started)

        # 3. The browser hands back through the deep link, which the desktop (GNOME's opener here)
        # gives to the program registered for the scheme, and so to the running program.
        link = "com.vyr.app://auth/callback?flow=flow-1&code=browser-code"
        second = open_as_a_browser(self.env, link, "xdg-open", "GNOME")
        self.assertEqual(second.returncode, 0, second.stderr)

        # 4. The page picks the session up and lands on the dashboard with the account's data.
        self.hash_is("^#/dashboard$")
        greeting = self.wait_text("main h1", "t.startsWith('Good')")
        self.assertRegex(greeting, r"^Good (morning|afternoon|evening), Ada$")
        s.skip_dashboard_tour()
        self.wait_text(".usage-card__plan", "t.startsWith('Pro')")
        self.assertTrue(self.text_of(".usage-card__plan").startswith("Pro · renews on "))
        self.wait_text(".count-card .count-card__value", "t === '2'")
        self.assertIn("ada@example.com", self.text_of(".account"))

        # 5. Settings: change the third key of "Suggest an answer" from Z to Q and save it.
        self.click('a[data-tour="nav-settings"]')
        self.hash_is("^#/settings$")
        self.wait_text('tr[data-action="answer"] .press__binding', "t === 'Ctrl+Shift+Z'")
        self.click('tr[data-action="answer"] .slot:nth-child(3)')
        self.wait_text('tr[data-action="answer"] .slot:nth-child(3)', "t === 'Press key…'")
        s.press_keys("q")
        self.wait_text('tr[data-action="answer"] .slot:nth-child(3)', "t === 'Q'")
        s.execute("""
          const row = document.querySelector('tr[data-action="answer"]');
          [...row.querySelectorAll('button')].find(b => b.textContent === 'Save').click();
        """)
        self.wait_text("#keybindings .shortcut-editor > .status-line", "t === 'Suggest an answer shortcut saved.'")
        stored = json.loads(s.execute("return localStorage.getItem('vyr.shortcuts')"))
        self.assertEqual(stored["answer"], "Ctrl+Shift+Q")
        self.assertEqual(self.text_of('tr[data-action="answer"] .press__binding'), "Ctrl+Shift+Q")

        # 6. Start a session from the agent dialog with one of the account's agents.
        self.click('a[data-tour="nav-dashboard"]')
        self.hash_is("^#/dashboard$")
        s.wait_for("return [...document.querySelectorAll('button')].some(b => b.textContent === 'Start session')")
        s.execute("[...document.querySelectorAll('button')].find(b => b.textContent === 'Start session').click()")
        self.wait_text('[role="dialog"] h2', "t === 'Choose an agent'")
        s.wait_for("return document.querySelector('[role=\"dialog\"] input[value=\"3f0c8a52-7d1e-4b6a-9c2d-5e8f1a2b3c4d\"]') !== null")
        self.click('[role="dialog"] input[value="3f0c8a52-7d1e-4b6a-9c2d-5e8f1a2b3c4d"]')
        s.execute("[...document.querySelectorAll('[role=\"dialog\"] button')].find(b => b.textContent === 'Use this agent').click()")
        found = self.hash_is("^#/session/[0-9a-f-]{36}$")
        self.assertRegex(found[len("#/session/"):], UUID_V4)
        # 7. The session overlay: the bar with both listening channels, the live transcript column
        # and the menu naming the session's agent.
        s.wait_for("return document.querySelector('main.overlay .overlay-panels') !== null")
        s.wait_for("return document.documentElement.classList.contains('overlay-window')")
        labels = s.execute("return [...document.querySelectorAll('.overlay-bar button')].map(b => b.textContent)")
        for label in ("Transcribe system audio", "Transcribe my microphone", "Send transcript", "End"):
            self.assertIn(label, labels)
        s.execute("[...document.querySelectorAll('button')].find(b => b.textContent === 'Show transcript').click()")
        self.assertEqual(self.wait_text('[data-testid="listening-label"]', "t.length > 0"), "Not listening")
        self.assertEqual(self.text_of(".transcript-empty"),
                         "Turn on system audio or your microphone to see the transcript here.")
        s.execute("[...document.querySelectorAll('.overlay-bar button')].find(b => b.textContent === 'More options').click()")
        self.assertEqual(self.wait_text(".overlay-menu__agent", "t.length > 0"), "Agent · Interview coach")
        last = s.execute("return localStorage.getItem('vyr.lastAgent.user-1')")
        self.assertEqual(last, "3f0c8a52-7d1e-4b6a-9c2d-5e8f1a2b3c4d")

        # 8. End the session from the overlay's End dialog back to the dashboard, then sign out from
        # the account menu: the page is signed out.
        # The menu closes as it opened (its own heading is a dialog's too), then End asks.
        s.execute("[...document.querySelectorAll('.overlay-bar button')].find(b => b.textContent === 'More options').click()")
        s.wait_for("return document.querySelector('.overlay-menu') === null")
        s.execute("[...document.querySelectorAll('.overlay-bar button')].find(b => b.textContent === 'End').click()")
        self.wait_text('[role="dialog"] h2', "t === 'End this session?'")
        s.execute("[...document.querySelectorAll('[role=\"dialog\"] button')].find(b => b.textContent === 'Return to dashboard').click()")
        self.hash_is("^#/dashboard$")
        self.click(".account > button")
        s.wait_for("return !!document.querySelector('.account__menu')")
        s.execute("[...document.querySelectorAll('.account__menu button')].find(b => b.textContent === 'Sign out').click()")
        self.hash_is("^#/welcome$")
        self.assertEqual(self.wait_text("h1", "t.length > 0"), "Welcome back")

        # 9. Sign in again with e-mail and password through the welcome page's form.
        s.send_keys(s.find_css('input[name="email"]'), "ada@example.com")
        s.send_keys(s.find_css('input[name="password"]'), "wrong password")
        self.click('button[type="submit"]')
        self.wait_text(".page-message__text", "t.includes('don\\'t match')")
        s.execute("""
          const field = document.querySelector('input[name="password"]');
          Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, '');
          field.dispatchEvent(new Event('input', {bubbles: true}));
        """)
        s.send_keys(s.find_css('input[name="password"]'), "correct horse")
        self.click('button[type="submit"]')
        self.hash_is("^#/dashboard$")
        self.assertRegex(self.wait_text("main h1", "t.startsWith('Good')"), r", Ada$")


if __name__ == "__main__":
    HOST, PROGRAM, SERVER = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=[sys.argv[0], "-v"])
