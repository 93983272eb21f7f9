"""Meetings, knowledge bases and agents in the program's real window, against the stand-in server:
a saved meeting is listed, opened and its speakers named (the notes are then written again with
the names); a file and a pasted note uploaded to a new knowledge base reach the stand-in with their
headers; an agent created on the Agents page is chosen in the agent dialog to start a session.

Usage (inside a private Secret Service, see tests/credentials/with_keyring.sh):
    meetings_e2e.py <e2e host binary> <stand-in server binary>
"""

import json
import os
import re
import ssl
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from webdriver import Session, StandIn, WebDriverError  # noqa: E402

HOST = SERVER = None
MEETING = "6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d"
UUID_V4 = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"

# Sets a React-controlled field's value the way typing does, then announces it.
SET_VALUE = """
  const [selector, value] = arguments;
  const el = document.querySelector(selector);
  const proto = {SELECT: HTMLSelectElement, TEXTAREA: HTMLTextAreaElement}[el.tagName] || HTMLInputElement;
  Object.getOwnPropertyDescriptor(proto.prototype, 'value').set.call(el, value);
  el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', {bubbles: true}));
"""

CLICK_BUTTON = """
  const [scope, text] = arguments;
  const buttons = [...document.querySelectorAll(scope ? scope + ' button' : 'button')];
  const b = buttons.find(b => b.textContent.trim() === text && !b.disabled);
  if (!b) return false;
  b.click();
  return true;
"""


class RecordsJourney(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = StandIn(SERVER)
        cls.origin = cls.server.origin
        cls.tls = ssl.create_default_context(cafile=cls.server.ca)
        cls.env = cls.server.environment(tempfile.mkdtemp(prefix="olvarn-records-"))
        cls.session = Session(HOST, args=["--automation"], env=cls.env)
        cls.sign_in()

    @classmethod
    def tearDownClass(cls):
        cls.session.quit_program()
        cls.session.close()
        cls.server.stop()

    @classmethod
    def sign_in(cls):
        s = cls.session
        s.wait_for("return window.location.hash === '#/welcome' && !!document.querySelector('input[name=\"email\"]')")
        s.send_keys(s.find_css('input[name="email"]'), "ada@example.com")
        s.send_keys(s.find_css('input[name="password"]'), "correct horse")
        s.click(s.find_css('button[type="submit"]'))
        s.wait_for("return window.location.hash === '#/dashboard'")

    # ---- helpers ----

    def go(self, hash_path):
        self.session.execute("window.location.hash = arguments[0]", hash_path)
        self.session.wait_for("return window.location.hash === arguments[0]".replace("arguments[0]", json.dumps(hash_path)))

    def wait_text(self, selector, expected):
        script = ("return [...document.querySelectorAll(%s)].some(e => e.textContent.trim() === %s)"
                  % (json.dumps(selector), json.dumps(expected)))
        try:
            self.session.wait_for(script)
        except WebDriverError:
            shown = self.session.execute("return document.body.innerText.slice(0, 1500)")
            raise AssertionError("%r never showed %r; the page reads:\n%s" % (selector, expected, shown)) from None

    def texts(self, selector):
        return self.session.execute("return [...document.querySelectorAll(arguments[0])].map(e => e.textContent.trim())", selector)

    def press(self, text, scope=None):
        self.session.wait_for("return (function(){%s}).apply(null, [%s, %s])" % (CLICK_BUTTON, json.dumps(scope), json.dumps(text)))

    def set_value(self, selector, value):
        self.session.wait_for("return !!document.querySelector(%s)" % json.dumps(selector))
        self.session.execute(SET_VALUE, selector, value)

    def stand_in(self, path):
        with urllib.request.urlopen(self.origin + path, context=self.tls, timeout=10) as reply:
            return json.loads(reply.read())

    def api(self, method, path, body=None):
        reply = self.session.invoke("api_request", {"method": method, "path": path, "body": body})
        self.assertTrue(reply["ok"], reply)
        return reply["value"]

    # ---- the journeys ----

    def test_1_meeting_is_listed_opened_and_its_speakers_named(self):
        s = self.session
        self.go("#/meetings")
        self.wait_text(".meetings-table a", "Renewal call")
        row = self.texts('tr[data-meeting="%s"] td' % MEETING)
        self.assertEqual(row[0], "Renewal call")
        self.assertEqual(row[1], "Sales call")
        self.assertEqual(row[2], "32 min")
        self.assertEqual(row[4], "Notes ready")
        self.assertEqual(row[5], "—")
        self.assertEqual(self.texts("#meetings-heading .chip"), ["1 meeting"])

        s.click(s.find_css('tr[data-meeting="%s"] a' % MEETING))
        s.wait_for("return window.location.hash === '#/meetings/%s'" % MEETING)
        self.wait_text(".notes p", "The renewal goes ahead at the new price.")
        self.assertEqual(self.texts(".transcript-run__speaker"), ["Speaker 1", "You", "Speaker 2", "You"])

        # Name the first voice from its run header; the second sounds like it and is merged.
        self.press("Speaker 1", scope=".meeting-transcript")
        self.wait_text('[role="dialog"] h2', "Name speakers")
        focused = s.execute("return document.activeElement && document.activeElement.placeholder")
        self.assertEqual(focused, "Speaker 1")
        self.assertEqual(self.texts('.speaker-row[data-speaker="them:p:2"] .speaker-row__suggestion')[0].split(".")[0],
                         "Sounds like Speaker 1")
        self.set_value('.speaker-row[data-speaker="them:p:1"] input', "Dana")
        self.press("Same person", scope='.speaker-row[data-speaker="them:p:2"]')
        self.wait_text('.speaker-row[data-speaker="them:p:2"] .speaker-row__merged', "Merged into Dana")
        self.press("Save names", scope='[role="dialog"]')
        self.wait_text('[role="status"]', "Names saved. Olvarn is rewriting the notes with them.")
        self.assertEqual(self.texts(".transcript-run__speaker"), ["Dana", "You", "Dana", "You"])

        # The server holds the names and the merge; the notes come back written with the name.
        stored = self.api("GET", "/meetings/" + MEETING)["body"]["meeting"]
        self.assertEqual(stored["speakerNames"], {"them:p:1": "Dana"})
        self.assertEqual(stored["speakerGroups"], {"them:p:2": "them:p:1"})
        self.assertEqual(stored["notesRewrites"], 1)
        self.wait_text(".notes li li", "Dana spoke.")

        # The list now counts the named speaker.
        self.go("#/meetings")
        s.wait_for("return (document.querySelectorAll('tr[data-meeting=\"%s\"] td')[5] || {}).textContent === '1 named'"
                   % MEETING)

    def test_2_documents_reach_the_stand_in_with_their_headers(self):
        s = self.session
        self.go("#/knowledge-base")
        self.wait_text(".empty h3", "No knowledge bases yet")
        self.press("New knowledge base")
        self.set_value('[role="dialog"] input[name="name"]', "Product pricing")
        self.press("Create knowledge base", scope='[role="dialog"]')
        base = s.wait_for("const m = window.location.hash.match(/^#\\/knowledge-base\\/(%s)$/); return m && m[1]" % UUID_V4)
        self.wait_text('[role="status"]', "Knowledge base created. Add files or text to it.")

        # A chosen file, through the dialog's file chooser.
        self.press("Add content")
        self.wait_text('[role="dialog"] h2', "Add content")
        # The footer carries the base's capacity meter beside the selection summary; the new base
        # is empty.
        self.assertEqual(self.footer_meter(), {"now": "0", "text": "0% of capacity used", "inFooter": True})
        s.execute("""
          const input = document.querySelector('[data-testid="file-chooser"]');
          const files = new DataTransfer();
          files.items.add(new File(['# Prices\\n\\nTen percent off for two years.\\n'], 'price list.md', {type: 'text/markdown'}));
          files.items.add(new File(['old'], 'legacy.doc'));
          input.files = files.files;
          input.dispatchEvent(new Event('change', {bubbles: true}));
        """)
        self.wait_text(".upload-row__message", "Save it as .docx and add it again.")
        self.wait_text(".selection-summary", "1 file selected")
        self.press("Add files", scope='[role="dialog"]')
        self.wait_text(".selection-summary", "1 file added.")

        # A pasted note.
        s.execute("[...document.querySelectorAll('[role=\"dialog\"] label')].find(l => l.textContent.includes('Paste text')).querySelector('input').click()")
        self.set_value('[role="dialog"] input[name="note-name"]', "Refund policy")
        self.set_value('[role="dialog"] textarea[name="note-text"]', "Refunds within 30 days.\r\nNo questions asked.")
        self.press("Add note", scope='[role="dialog"]')
        s.wait_for("return document.querySelectorAll('.upload-rows li[data-stage=\"processing\"], .upload-rows li[data-stage=\"ready\"]').length === 2")
        self.press("Cancel", scope='[role="dialog"]')

        uploads = self.stand_in("/stand-in/uploads")["uploads"]
        self.assertEqual(len(uploads), 2, uploads)
        by_name = {u["fileName"]: u for u in uploads}
        self.assertEqual(set(by_name), {"price%20list.md", "Refund%20policy"})
        file_upload, note = by_name["price%20list.md"], by_name["Refund%20policy"]
        for u in uploads:
            self.assertEqual(u["knowledgeBaseId"], base)
            self.assertEqual(u["contentType"], "application/octet-stream")
            self.assertEqual(u["status"], 201)
        self.assertEqual(file_upload["kind"], "")
        self.assertEqual(file_upload["body"], "# Prices\n\nTen percent off for two years.\n")
        self.assertEqual(note["kind"], "note")
        self.assertEqual(note["body"], "Refunds within 30 days.\nNo questions asked.")

        # Both documents are listed and become ready on the page's quiet refresh.
        s.wait_for("return [...document.querySelectorAll('.documents-table tbody tr td:nth-child(2)')].map(e => e.textContent).join() === 'Ready,Ready'")
        self.assertEqual(self.texts("#documents-heading .chip"), ["2 of 100"])
        s.execute("document.querySelector('button[aria-label=\"View price list.md\"]').click()")
        self.wait_text(".document-viewer__text pre", "# Prices\n\nTen percent off for two years.")
        self.press("Close", scope='[role="dialog"]')

        # Reopened, the dialog's meter counts the ready documents as the page's does.
        page_tokens = s.execute("return document.querySelector('.knowledge-page section [role=\"meter\"]').getAttribute('aria-valuenow')")
        self.assertNotEqual(page_tokens, "0")
        self.press("Add content")
        self.wait_text('[role="dialog"] h2', "Add content")
        self.assertEqual(self.footer_meter(), {"now": page_tokens, "text": "1% of capacity used", "inFooter": True})
        self.assertGreater(s.execute("return document.querySelector('[role=\"dialog\"] footer .meter__bar').getBoundingClientRect().width"), 0)
        self.press("Cancel", scope='[role="dialog"]')

    def footer_meter(self):
        """The add dialog footer's capacity meter: its value, its text and whether it lies inside the footer."""
        return self.session.execute("""
          const footer = document.querySelector('[role="dialog"] footer');
          const meter = footer && footer.querySelector('[role="meter"][aria-label="Capacity used"]');
          if (!meter) return null;
          const f = footer.getBoundingClientRect(), m = meter.closest('.meter').getBoundingClientRect();
          return {now: meter.getAttribute('aria-valuenow'), text: footer.querySelector('.meter__label').textContent,
                  inFooter: m.width > 0 && m.left >= f.left && m.right <= f.right && m.top >= f.top && m.bottom <= f.bottom};
        """)

    def test_3_agent_is_created_and_chosen_in_the_agent_dialog(self):
        s = self.session
        self.go("#/agents")
        self.wait_text(".agent-card h3", "Interview coach")
        self.press("New agent")
        self.set_value('[role="dialog"] input[name="name"]', "Board prep")
        self.set_value('[role="dialog"] textarea[name="description"]', "Quarterly board meetings.")
        self.press("Create agent", scope='[role="dialog"]')
        agent = s.wait_for("const m = window.location.hash.match(/^#\\/agents\\/(%s)$/); return m && m[1]" % UUID_V4)
        self.wait_text('[role="status"]', "Agent created. Add instructions to shape its answers.")
        self.wait_text(".breadcrumb [aria-current]", "Board prep")

        # A settings change is saved on its own.
        self.set_value('.settings-card select[data-setting="answerLength"]', "short")
        self.wait_text(".settings-card .status-line", "Answer length saved.")
        stored = self.api("GET", "/custom-agents/" + agent)["body"]["agent"]
        self.assertEqual((stored["name"], stored["description"], stored["detectionMode"], stored["answerLength"]),
                         ("Board prep", "Quarterly board meetings.", "assist", "short"))

        self.go("#/dashboard")
        self.press("Start session")
        self.wait_text('[role="dialog"] h2', "Choose an agent")
        s.wait_for("return !!document.querySelector('[role=\"dialog\"] input[value=\"%s\"]')" % agent)
        options = self.texts('[role="dialog"] .agent-option__name')
        self.assertIn("Board prep", options)
        s.click(s.find_css('[role="dialog"] input[value="%s"]' % agent))
        self.press("Use this agent", scope='[role="dialog"]')
        s.wait_for("return /^#\\/session\\/%s$/.test(window.location.hash)" % UUID_V4)
        self.assertEqual(s.execute("return localStorage.getItem('vyr.lastAgent.user-1')"), agent)
        s.wait_for("return document.querySelector('main.overlay .overlay-panels') !== null")
        s.execute("[...document.querySelectorAll('.overlay-bar button')].find(b => b.textContent === 'More options').click()")
        self.wait_text(".overlay-menu__agent", "Agent · Board prep")
        s.execute("[...document.querySelectorAll('.overlay-bar button')].find(b => b.textContent === 'End').click()")
        self.wait_text('[role="dialog"] h2', "End this session?")
        self.press("Return to dashboard", scope='[role="dialog"]')
        s.wait_for("return window.location.hash === '#/dashboard'")


if __name__ == "__main__":
    HOST, SERVER = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
