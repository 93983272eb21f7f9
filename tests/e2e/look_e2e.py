"""The session overlay's look in the program's real window under Xvfb with openbox: a signed-in
user starts a session whose call gives a finished card, a card that wrote nothing, a chat answer
(with transcript context and a cited source) and a card still being answered; the overlay is then
drawn at 480x320, 800x500 and the full screen, bare and with each of its dialogs open. At every
step the test checks what a user sees: a dark overlay, the open dialog inside the window with
focus in it, no horizontal overflow of the page or the bar, the mascot drawn, the listening label
whole, the composer in view, and the brand fonts loaded. Each step's screenshot is kept in the
output folder for review.

Usage (inside a private Secret Service, see tests/credentials/with_keyring.sh):
    look_e2e.py <e2e host binary> <program binary> <stand-in server binary> <screenshot folder>
"""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import road_e2e  # noqa: E402
from road_e2e import Road, soniox, words_of  # noqa: E402
from webdriver import wait_until as wait  # noqa: E402

SHOTS = None
FIRST = "What does the team plan cost?"
SECOND = "Is there a discount for schools?"
UNANSWERED = "Can we pay monthly instead?"
FONTS = [("Fredoka", w, "normal") for w in (600, 700)] + \
        [("Nunito Sans", w, s) for w in (400, 600, 700) for s in ("normal", "italic")]

# What a user sees, read from the page in one go.
SEEN = """
const main = document.querySelector('main.overlay');
const bar = document.querySelector('.overlay-bar');
const dialog = document.querySelector('[role="dialog"][aria-modal="true"]');
const box = dialog && dialog.getBoundingClientRect();
const mascot = document.querySelector('.transcript-panel__mascot');
const label = document.querySelector('[data-testid="listening-label"]');
const composer = document.querySelector('.composer__row').getBoundingClientRect();
const chat = document.querySelector('.chat-column').getBoundingClientRect();
return {
  background: getComputedStyle(main).backgroundColor,
  page: getComputedStyle(document.body).backgroundColor,
  text: getComputedStyle(main).color,
  font: getComputedStyle(main).fontFamily,
  width: innerWidth, height: innerHeight,
  pageOverflow: document.documentElement.scrollWidth - innerWidth,
  barOverflow: bar.scrollWidth - bar.clientWidth,
  dialog: dialog && {left: box.left, top: box.top, right: box.right, bottom: box.bottom,
                     focused: dialog.contains(document.activeElement),
                     name: dialog.querySelector('.modal__title') && dialog.querySelector('.modal__title').textContent},
  mascot: mascot && mascot.complete && mascot.naturalWidth,
  label: label && {text: label.textContent, cut: label.scrollWidth - label.clientWidth},
  composerCut: composer.bottom - Math.min(chat.bottom, innerHeight),
};
"""


def luminance(css):
    """The relative luminance of an "rgb(…)" or "rgba(…)" colour."""
    parts = [float(p) for p in css[css.index("(") + 1:css.index(")")].replace("/", ",").split(",")[:3]]
    lin = [(c / 255) / 12.92 if c / 255 <= 0.04045 else (((c / 255) + 0.055) / 1.055) ** 2.4 for c in parts]
    return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2]


class OverlayLook(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.road = Road()

    @classmethod
    def tearDownClass(cls):
        cls.road.server.ask(cmd="hold", on=False)
        cls.road.close()

    def js(self, script, *args):
        return self.road.js(script, *args)

    def exchange(self, question):
        found = self.js("const a = [...document.querySelectorAll('.chat-thread article.exchange')]"
                        ".find(a => a.dataset.vyrId && a.textContent.includes(arguments[0]));"
                        "return a ? {status: a.dataset.status, answer: (a.querySelector('.answer-text') || {}).textContent || ''} : null",
                        question)
        return found

    def answer_card(self, question):
        """Waits for the card of `question` to be offered, then presses its Answer."""
        wait(lambda: (self.exchange(question) or {}).get("status") == "suggested", what="the card of " + question)
        self.js("const a = [...document.querySelectorAll('.chat-thread article.exchange')].find(a => a.textContent.includes(arguments[0]));"
                "[...a.querySelectorAll('button')].find(b => b.textContent === 'Answer').click()", question)

    def prepare_call(self):
        road, server = self.road, self.road.server
        road.sign_in()
        made = road.session.invoke("api_request", {"method": "POST", "path": "/knowledge-bases", "body": {"name": "Support"}})
        self.assertEqual(made["value"]["status"], 201, made)
        base = made["value"]["body"]["knowledgeBase"]["id"]
        uploaded = road.session.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__OLVARN_IPC__.invoke('api_upload', new TextEncoder().encode(arguments[0]),"
            " {headers: {'X-Vyr-File-Name': 'policy.md', 'X-Vyr-Kb': arguments[1]}})"
            ".then(v => done(v), e => done({error: e}));",
            "# Refund policy\nRefunds are paid\nwithin 14 days. Ask support.\n", base)
        self.assertEqual(uploaded.get("status"), 201, uploaded)
        document = uploaded["body"]["document"]["id"]
        road.start_session()
        road.listen()
        road.show_transcript()

        # A finished card.
        server.say("them", soniox(words_of(FIRST), final=True, end=True))
        server.say("you", soniox(words_of("Good question.", start_ms=3000), final=True, end=True))
        self.answer_card(FIRST)
        wait(lambda: (self.exchange(FIRST) or {}).get("status") == "done", what="the finished card")

        # A finished card that wrote nothing: its bubble is the quiet, outlined empty state.
        self.assertTrue(server.ask(cmd="blank", on=True)["ok"])
        server.say("them", soniox(words_of(UNANSWERED, start_ms=4500), final=True, end=True))
        self.answer_card(UNANSWERED)
        wait(lambda: (self.exchange(UNANSWERED) or {}).get("status") == "done", what="the card without an answer")
        self.assertTrue(server.ask(cmd="blank", on=False)["ok"])
        empty = self.js("const a = [...document.querySelectorAll('.chat-thread article.exchange')]"
                        ".find(a => a.dataset.vyrId && a.textContent.includes(arguments[0]));"
                        "const b = a.querySelector('.bubble--answer'), p = b.querySelector('.bubble__empty');"
                        "return {text: p.textContent, border: getComputedStyle(b).borderTopStyle, style: getComputedStyle(p).fontStyle}",
                        UNANSWERED)
        self.assertEqual(empty, {"text": "No answer was written.", "border": "dashed", "style": "italic"})

        # A chat answer with transcript context and a cited source.
        road.js("document.querySelector('.context-switch input[role=\"switch\"]').click()")
        road.wait_js("return document.querySelector('.context-switch input[role=\"switch\"]').checked")
        field = road.session.find_css('textarea[aria-label="Message Olvarn"]')
        road.session.send_keys(field, "CITE:%s:%s: How should I reply?" % (base, document))
        road.click_button("Send message", within="document.querySelector('.composer')")
        road.wait_js("return [...document.querySelectorAll('.chat-thread .answer-text')].some(a => a.textContent === 'Lead with the yearly plan.')"
                     " && !!document.querySelector('.chat-thread .badge')"
                     " && !!document.querySelector('button[aria-label^=\"View source: Policy\"]')")

        # A card still being answered: the stand-in holds its answer after the first words.
        self.assertTrue(server.ask(cmd="hold", on=True)["ok"])
        server.say("them", soniox(words_of(SECOND, start_ms=6000), final=True, end=True))
        self.answer_card(SECOND)
        wait(lambda: "forty dollars" in (self.exchange(SECOND) or {}).get("answer", ""), what="the card answering")
        self.assertEqual(self.exchange(SECOND)["status"], "streaming")

    # Each dialog: how to open it, its title, and how a user closes it.
    def open_end(self):
        self.road.click_button("End", within="document.querySelector('.overlay-bar')")

    def open_context(self):
        self.js("[...document.querySelectorAll('.chat-thread .badge')].pop().click()")

    def open_source(self):
        self.js("document.querySelector('button[aria-label^=\"View source: Policy\"]').click()")

    def open_controls(self):
        self.road.click_button("More options", within="document.querySelector('.overlay-bar')")
        self.road.wait_js("return !!document.querySelector('.overlay-menu')")
        self.road.click_button("Show controls", within="document.querySelector('.overlay-menu')")

    def open_restart(self):
        self.road.click_button("Restart transcript", within="document.querySelector('.transcript-tools')")

    DIALOGS = [
        ("end", open_end, "End this session?"),
        ("context", open_context, "Transcript context"),
        ("source", open_source, "policy.md"),  # the excerpt names its document once it is read
        ("controls", open_controls, "Session controls"),
        ("restart", open_restart, "Restart transcript?"),
    ]

    def check_seen(self, label, dialog_name=None):
        seen = self.js(SEEN)
        where = "%s: %s" % (label, json.dumps(seen))
        self.assertLess(luminance(seen["background"]), 0.03, "the overlay is dark — " + where)
        self.assertLess(luminance(seen["page"]), 0.03, "the page behind the overlay is dark — " + where)
        self.assertGreater(luminance(seen["text"]), 0.6, "the text is light — " + where)
        self.assertTrue(seen["font"].startswith('"Nunito Sans"'), where)
        self.assertLessEqual(seen["pageOverflow"], 0, "no horizontal overflow — " + where)
        self.assertLessEqual(seen["barOverflow"], 0, "the bar fits — " + where)
        self.assertGreater(seen["mascot"] or 0, 0, "the transcript header's mascot is drawn — " + where)
        self.assertTrue(seen["label"]["text"].startswith("Listening"), where)
        self.assertLessEqual(seen["label"]["cut"], 0, "the listening label is whole — " + where)
        self.assertLessEqual(seen["composerCut"], 0, "the composer is in view — " + where)
        if dialog_name is None:
            self.assertIsNone(seen["dialog"], where)
            return
        box = seen["dialog"]
        self.assertIsNotNone(box, "the dialog is open — " + where)
        self.assertEqual(box["name"], dialog_name, where)
        self.assertTrue(box["focused"], "focus is inside the dialog — " + where)
        self.assertGreaterEqual(box["left"], 0, where)
        self.assertGreaterEqual(box["top"], 0, where)
        self.assertLessEqual(box["right"], seen["width"], where)
        self.assertLessEqual(box["bottom"], seen["height"], where)

    def shoot(self, name):
        path = self.road.session.screenshot(os.path.join(SHOTS, "overlay-%s.png" % name))
        print("screenshot: " + path, flush=True)

    def check_fonts(self):
        loaded = self.road.session.execute_async(
            "const done = arguments[arguments.length - 1];"
            "Promise.all(arguments[0].map(([family, weight, style]) =>"
            "  document.fonts.load(style + ' ' + weight + ' 16px \"' + family + '\"', 'Aa')"
            "    .then(faces => [family, weight, style, faces.length > 0 && faces.every(f => f.status === 'loaded')])))"
            ".then(done, e => done(String(e)));", [list(f) for f in FONTS])
        self.assertEqual(loaded, [[f, w, s, True] for f, w, s in FONTS])
        used = self.js("return [...document.fonts].filter(f => f.status === 'loaded').map(f => f.family.replace(/\"/g, '') + ' ' + f.weight)")
        for face in ("Fredoka 600", "Nunito Sans 400", "Nunito Sans 700"):
            self.assertIn(face, used, "the overlay draws with " + face)

    def test_look(self):
        self.prepare_call()
        road = self.road
        screen = road.js("return [screen.availWidth, screen.availHeight]")
        for width, height in [(480, 320), (800, 500), tuple(screen)]:
            size = "%dx%d" % (width, height)
            self.assertEqual(road.session.invoke("plugin:window|set_size", {"value": {"width": width, "height": height}}),
                             {"ok": True, "value": None})
            road.wait_js("return innerWidth === %d && innerHeight === %d" % (width, height))
            # The overlay lays itself out for the new width before it is looked at.
            road.wait_js("const m = document.querySelector('main.overlay');"
                         " return m.classList.contains('overlay--stacked') === (%d <= 720)" % width)
            self.check_seen(size)
            self.shoot(size)
            for name, open_it, title in self.DIALOGS:
                open_it(self)
                road.wait_js("const d = document.querySelector('[role=\"dialog\"][aria-modal=\"true\"] .modal__title');"
                             " return !!d && d.textContent === %s" % json.dumps(title))
                self.check_seen("%s %s" % (size, name), title)
                self.shoot("%s-%s" % (size, name))
                road.session.press_keys("\ue00c")  # Escape closes every one of them.
                road.wait_js("return !document.querySelector('[role=\"dialog\"][aria-modal=\"true\"]')")
                if name == "controls":
                    road.session.press_keys("\ue00c")
                    road.wait_js("return !document.querySelector('.overlay-menu')")
        self.check_fonts()


if __name__ == "__main__":
    road_e2e.HOST, road_e2e.PROGRAM, road_e2e.SERVER, SHOTS = sys.argv[1:5]
    os.makedirs(SHOTS, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v"])
