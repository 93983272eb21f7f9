"""The session overlay's look in the program's real window under Xvfb with openbox: a signed-in
user starts a session, looked at empty before anything is said, whose call gives a finished card, a
card that wrote nothing, a chat answer (with transcript context and a cited source) and a card
still being answered; the overlay is then drawn at the full screen, 800x500 and its smallest size,
480x320, in the light and the dark theme (the overlay is dark in both), with the transcript,
without it, with the menu, on the Insights tab, on the TeleVyr tab and with each of its dialogs
open; last, at 480x320, a new card is the last message, listening and paused, with the transcript,
on Insights, without it and after the panels were hidden. Run with the desktop's text scale at 2
too (GDK_DPI_SCALE): sizes are the page's, and the window is that much larger. At every step the
test checks what a user sees: a dark overlay, the open dialog inside the window with focus in it,
no text cut through its line or clipped without an ellipsis, the chat's last message whole in its
thread and the transcript's last lines whole, each card's actions after its answer, every bar
control whole, TeleVyr's tab whole in its window, the mascot drawn large enough to read and whole
in the empty chat, the transcription notice's title apart from its sentence, the bar's duration
select drawn as a field, no empty strip beside the chat with the transcript hidden, the listening
label whole, the composer in view, and the brand fonts loaded. Sizes from 480x320 up are swept
around each step of the layout, and tooltips are checked to sit beside their element and to go
with it. Each step's screenshot is kept in the output folder for review.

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
LATE = "Do you offer a trial month?"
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

# Text that a user cannot read whole, in the overlay and its open dialog: a box that clips its
# content without scrolling (vertically at all, sideways without an ellipsis), and a box whose own
# text is taller than the box, spilling over what is next to it. Boxes of a pixel or less are
# names kept for readers; boxes that scroll are read by scrolling.
CLIPPED = """
const roots = [document.querySelector('main.overlay'), ...document.querySelectorAll('[role="dialog"][aria-modal="true"]')].filter(Boolean);
const name = (el) => el.tagName.toLowerCase() + (typeof el.className === 'string' && el.className.trim() ? '.' + el.className.trim().split(/\\s+/).join('.') : '');
const clips = (v) => v === 'hidden' || v === 'clip';
const ownText = (el) => [...el.childNodes].some(n => n.nodeType === 3 && n.textContent.trim() !== '');
const found = [];
for (const root of roots) for (const el of [root, ...root.querySelectorAll('*')]) {
  if (el.closest('[hidden], [inert], [aria-hidden="true"], svg')) continue;
  const s = getComputedStyle(el);
  if (s.display === 'none' || s.display === 'contents' || s.visibility === 'hidden') continue;
  if (el.clientWidth <= 1 || el.clientHeight <= 1) continue;
  const text = (el.innerText || '').trim();
  if (text === '') continue;
  const tall = el.scrollHeight - el.clientHeight, wide = el.scrollWidth - el.clientWidth;
  let how = null;
  if (clips(s.overflowY) && tall > 1) how = 'clipped through its lines';
  else if (clips(s.overflowX) && wide > 1 && s.textOverflow !== 'ellipsis') how = 'clipped sideways';
  else if (s.overflowY === 'visible' && ownText(el) && tall > 1) how = 'spills out of its box';
  if (how) found.push({element: name(el), how, text: text.slice(0, 60), box: [el.clientWidth, el.clientHeight], content: [el.scrollWidth, el.scrollHeight]});
}
return found.slice(0, 12);
"""

# What the chat and the transcript show: the last exchange of the thread from its last bubble to
# its last action, and the transcript's last two lines, each wholly inside its scroll viewport;
# and each card whose actions and answer both show, the actions after the answer.
CONTENT = """
const inside = (el, view) => {
  const v = view.getBoundingClientRect(), r = el.getBoundingClientRect();
  const top = v.top + view.clientTop, bottom = top + view.clientHeight;
  return {whole: r.height > 0 && r.top >= top - 0.5 && r.bottom <= bottom + 0.5, view: [Math.round(top), Math.round(bottom)], at: [Math.round(r.top), Math.round(r.bottom)]};
};
const thread = document.querySelector('.chat-thread');
const out = {thread: thread && [thread.clientHeight, thread.scrollTop, thread.scrollHeight], chat: null, transcript: null, order: []};
const last = thread && [...thread.querySelectorAll('article.exchange')].pop();
if (last) {
  const bubbles = last.querySelectorAll('.bubble');
  const first = bubbles[bubbles.length - 1], end = last.lastElementChild;
  const a = inside(first, thread), b = inside(end, thread);
  out.chat = {whole: a.whole && b.whole, view: a.view, from: a.at, to: b.at, text: first.textContent.slice(0, 60)};
}
const lines = document.querySelector('[data-testid="transcript-lines"]');
if (lines) {
  const turns = [...lines.querySelectorAll('p[data-turn-id]')].slice(-2);
  const seen = turns.map(t => inside(t, lines));
  out.transcript = {lines: lines.clientHeight, count: turns.length, whole: turns.length === 2 && seen.every(x => x.whole), seen};
}
for (const a of thread ? thread.querySelectorAll('article.exchange') : []) {
  const actions = a.querySelector('.card-actions'), answer = a.querySelector('.bubble--answer');
  if (actions && answer) out.order.push({after: !!(answer.compareDocumentPosition(actions) & Node.DOCUMENT_POSITION_FOLLOWING)
                                           && actions.getBoundingClientRect().top >= answer.getBoundingClientRect().bottom - 0.5,
                                         card: a.textContent.slice(0, 40)});
}
return out;
"""

# The bar's controls, each whole: inside the bar and the window, its own text not cut.
BAR = """
const bar = document.querySelector('.overlay-bar');
const b = bar.getBoundingClientRect();
const cut = [];
for (const el of bar.querySelectorAll(':scope > *')) {
  const s = getComputedStyle(el);
  if (s.display === 'none' || el.classList.contains('overlay-bar__spacer')) continue;
  const r = el.getBoundingClientRect();
  const name = el.getAttribute('aria-label') || el.textContent.trim() || el.className;
  if (r.left < b.left - 0.5 || r.right > b.right + 0.5 || r.right > innerWidth + 0.5 || r.top < b.top - 0.5 || r.bottom > b.bottom + 0.5)
    cut.push({control: name, at: [r.left, r.top, r.right, r.bottom], bar: [b.left, b.top, b.right, b.bottom]});
  else if (el.scrollWidth > el.clientWidth + 1 && s.textOverflow !== 'ellipsis') cut.push({control: name, text: 'cut', width: [el.clientWidth, el.scrollWidth]});
}
return {overflow: bar.scrollWidth - bar.clientWidth, cut};
"""

# The finishing details: the mascot's drawn size, the transcription notice's title on a line of its
# own, the duration select drawn as the app's field (a chevron, no engine look), and, with the
# transcript hidden, no strip beside the chat.
DETAILS = """
const mascot = document.querySelector('.transcript-panel__mascot');
const m = mascot && getComputedStyle(mascot).display !== 'none' ? mascot.getBoundingClientRect() : null;
const notice = document.querySelector('.transcript-panel .notice[role="status"]');
const title = notice && [...notice.querySelectorAll('*')].find(e => e.textContent.trim() === 'Transcription is on');
const select = document.querySelector('.overlay-bar select');
const panels = document.querySelector('.overlay-panels:not([hidden]):not(.overlay-panels--televyr)');
const chat = document.querySelector('.chat-column');
let strip = null;
if (panels && chat && !document.querySelector('.transcript-panel')) {
  const p = panels.getBoundingClientRect(), c = chat.getBoundingClientRect(), ps = getComputedStyle(panels);
  strip = Math.round((p.right - parseFloat(ps.paddingRight)) - c.right + (c.left - (p.left + parseFloat(ps.paddingLeft))));
}
return {
  mascot: m && [Math.round(m.width), Math.round(m.height)],
  title: title ? getComputedStyle(title).display : (notice ? 'none found' : null),
  select: select && {appearance: getComputedStyle(select).appearance || getComputedStyle(select).webkitAppearance,
                     image: getComputedStyle(select).backgroundImage},
  strip,
};
"""

# Whether every animation that ends has ended (a blinking caret or a pulsing light runs on).
SETTLED = """
return document.getAnimations().every(a => a.playState !== 'running' || a.effect.getComputedTiming().iterations === Infinity);
"""

# The TeleVyr tab: how far the overlay's content runs past its window, and the controls of the
# tab that reach outside the part of the tab they belong to (the stage's bar, the side panel).
TELEVYR = """
const main = document.querySelector('main.overlay');
const tab = document.querySelector('.overlay-panels--televyr');
const outside = [];
for (const el of tab.querySelectorAll('button, select, input')) {
  const r = el.getBoundingClientRect();
  if (r.width === 0 || el.closest('[hidden]')) continue;
  const part = el.closest('.televyr__main, .televyr__side');
  if (!part) continue;
  const p = part.getBoundingClientRect();
  if (r.left < p.left - 0.5 || r.right > p.right + 0.5 || r.bottom > innerHeight + 0.5)
    outside.push({control: el.getAttribute('aria-label') || el.textContent.trim().slice(0, 30), at: [r.left, r.right, r.bottom], part: [p.left, p.right]});
}
return {overflow: main.scrollHeight - main.clientHeight, outside};
"""

# The empty chat's mascot, whole inside its thread's view.
EMPTY = """
const m = document.querySelector('.chat-empty__mascot');
const t = document.querySelector('.chat-thread');
if (!m || !t) return {mascot: null};
const r = m.getBoundingClientRect(), v = t.getBoundingClientRect();
return {mascot: {whole: r.height > 0 && r.top >= v.top - 0.5 && r.bottom <= v.top + t.clientHeight + 0.5, at: [r.top, r.bottom], view: [v.top, v.top + t.clientHeight]}};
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

    def prepare_call(self, before_call=None):
        """Signs in, starts a session and plays the call; `before_call`, when given, looks at the
        session before anything is said."""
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
        if before_call is not None:
            before_call()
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

    def check_seen(self, label, dialog_name=None, transcript=True):
        seen = self.js(SEEN)
        where = "%s: %s" % (label, json.dumps(seen))
        self.assertLess(luminance(seen["background"]), 0.03, "the overlay is dark — " + where)
        self.assertLess(luminance(seen["page"]), 0.03, "the page behind the overlay is dark — " + where)
        self.assertGreater(luminance(seen["text"]), 0.6, "the text is light — " + where)
        self.assertTrue(seen["font"].startswith('"Nunito Sans"'), where)
        self.assertLessEqual(seen["pageOverflow"], 0, "no horizontal overflow — " + where)
        self.assertLessEqual(seen["barOverflow"], 0, "the bar fits — " + where)
        if transcript:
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

    # ---- what each state must show ----
    # Each check records what it finds wrong, so that one run reports every fault of every state.

    def fault(self, ok, what, label, seen):
        if not ok:
            self.faults.append("%s — %s: %s" % (what, label, json.dumps(seen)))

    def check_text(self, label):
        """No text in the overlay or its dialog is cut through its lines or clipped."""
        found = self.js(CLIPPED)
        self.fault(found == [], "text is cut", label, found)

    def check_content(self, label, transcript=True, answered=True):
        """The chat's last message and the transcript's last lines show whole; cards' actions
        follow their answers (with `answered`, a card with both is drawn)."""
        seen = self.js(CONTENT)
        self.fault(seen["chat"] is not None and seen["chat"]["whole"], "the chat's last message is not whole in its thread", label, seen)
        if transcript:
            self.fault(seen["transcript"] is not None and seen["transcript"]["whole"], "the transcript's last lines are not whole", label, seen)
        self.fault((seen["order"] or not answered) and all(o["after"] for o in seen["order"]), "a card's actions are not after its answer", label, seen["order"])

    def check_bar(self, label):
        bar = self.js(BAR)
        self.fault(bar["overflow"] <= 0 and bar["cut"] == [], "a bar control is cut", label, bar)

    def check_details(self, label, transcript=True):
        seen = self.js(DETAILS)
        if transcript:
            self.fault(seen["mascot"] is None or min(seen["mascot"]) >= 32, "the mascot is too small for its pose to read", label, seen)
            self.fault(seen["title"] not in (None, "inline", "none found"), "the notice's title runs into its sentence", label, seen)
        if seen["select"] is not None:
            self.fault(seen["select"]["appearance"] == "none" and seen["select"]["image"] != "none", "the duration select is not drawn as a field", label, seen)
        if not transcript:
            self.fault(seen["strip"] is not None and seen["strip"] <= 1, "a strip stands beside the chat with the transcript hidden", label, seen)

    # ---- moving through the states ----

    def zoom(self):
        """How much the web view zooms the page: the desktop's text scale (the window's size over
        the page's, in quarter steps)."""
        return round(self.js("return outerWidth / innerWidth") * 4) / 4

    def full_size(self):
        """The largest page the screen holds, in page pixels."""
        zoom = self.zoom()
        width, height = self.js("return [screen.availWidth, screen.availHeight]")
        return int(width / zoom), int(height / zoom)

    def resize(self, width, height):
        """The window sized for a page of `width` by `height` page pixels."""
        road = self.road
        zoom = self.zoom()
        self.assertEqual(road.session.invoke("plugin:window|set_size", {"value": {"width": round(width * zoom), "height": round(height * zoom)}}),
                         {"ok": True, "value": None})
        road.wait_js("return innerWidth === %d && innerHeight === %d" % (width, height))
        # The overlay lays itself out for the new size before it is looked at.
        road.wait_js("return document.querySelector('main.overlay').dataset.size === '%dx%d'" % (width, height))

    def set_theme(self, theme):
        """The stored choice and the root's mark, as the Settings page sets them."""
        self.js("localStorage.setItem('vyr.theme', arguments[0]); document.documentElement.dataset.theme = arguments[0]", theme)

    def hide_transcript(self):
        self.road.click_button("Focus on answers", within="document.querySelector('.chat-toolbar')")
        self.road.wait_js("return !document.querySelector('.transcript-panel')")

    def show_transcript(self):
        self.road.show_transcript()

    def open_menu(self):
        self.road.click_button("More options", within="document.querySelector('.overlay-bar')")
        self.road.wait_js("return !!document.querySelector('.overlay-menu')")

    def close_menu(self):
        self.road.session.press_keys("\ue00c")
        self.road.wait_js("return !document.querySelector('.overlay-menu')")
        # Focus went back to More options; the next look is a user's, not the keyboard's.
        self.js("document.activeElement && document.activeElement.blur && document.activeElement.blur()")

    def transcript_tab(self, name):
        self.js("[...document.querySelectorAll('.transcript-panel [role=tab]')].find(t => t.textContent.trim() === arguments[0]).click()", name)
        self.road.wait_js("return [...document.querySelectorAll('.transcript-panel [role=tab]')]"
                          ".some(t => t.textContent.trim() === %s && t.getAttribute('aria-selected') === 'true')" % json.dumps(name))

    def look_at(self, size):
        """Every state of the overlay at the current size, in both themes."""
        road = self.road
        # What a user looks at, with no control focused from before.
        self.js("document.activeElement && document.activeElement.blur && document.activeElement.blur()")
        for theme in ("light", "dark"):
            self.set_theme(theme)
            label = "%s-%s" % (size, theme)
            self.check_seen(label)
            self.check_text(label)
            self.check_content(label)
            self.check_bar(label)
            self.check_details(label)
            self.shoot(label)
            self.hide_transcript()
            self.check_seen(label + " without the transcript", transcript=False)
            self.check_text(label + " without the transcript")
            self.check_content(label + " without the transcript", transcript=False)
            self.check_details(label + " without the transcript", transcript=False)
            self.shoot(label + "-no-transcript")
            self.show_transcript()
            self.open_menu()
            self.check_text(label + " menu")
            self.shoot(label + "-menu")
            self.close_menu()
            self.transcript_tab("Insights")
            self.check_text(label + " insights")
            self.shoot(label + "-insights")
            self.transcript_tab("Transcript")
            self.look_at_televyr(label)
            for name, open_it, title in self.DIALOGS:
                open_it(self)
                road.wait_js("const d = document.querySelector('[role=\"dialog\"][aria-modal=\"true\"] .modal__title');"
                             " return !!d && d.textContent === %s" % json.dumps(title))
                self.check_seen("%s %s" % (label, name), title)
                self.check_text("%s %s" % (label, name))
                self.shoot("%s-%s" % (label, name))
                road.session.press_keys("\ue00c")  # Escape closes every one of them.
                road.wait_js("return !document.querySelector('[role=\"dialog\"][aria-modal=\"true\"]')")
                if name == "controls":
                    self.close_menu()
                self.js("document.activeElement && document.activeElement.blur && document.activeElement.blur()")

    def look_at_televyr(self, label):
        """The TeleVyr tab on its answers: the tab whole in its window, its bar's controls inside it."""
        road = self.road
        road.js("document.querySelector('.overlay-bar [role=tab][data-view=\"televyr\"]').click()")
        road.wait_js("const t = document.querySelector('.overlay-panels--televyr'); return !!t && !t.hidden && !t.hasAttribute('inert')"
                     " && !document.querySelector('.overlay-panels:not(.overlay-panels--televyr)')")
        self.road.wait_js(SETTLED)
        self.check_text(label + " TeleVyr")
        seen = self.js(TELEVYR)
        self.fault(seen["overflow"] <= 0 and seen["outside"] == [], "TeleVyr's tab is not whole", label, seen)
        self.shoot(label + "-televyr")
        road.js("document.querySelector('.overlay-bar [role=tab][data-view=\"assistant\"]').click()")
        road.wait_js("const p = document.querySelector('.overlay-panels:not(.overlay-panels--televyr)'); return !!p && !p.hasAttribute('inert')"
                     " && !!p.querySelector('.chat-column')")

    def look_at_empty(self):
        """The session before anything is said, at every size and in both themes: nothing cut, the
        empty chat's mascot whole in its thread."""
        width, height = self.full_size()
        for size in ((width, height), (800, 500), (480, 320)):
            self.resize(*size)
            for theme in ("light", "dark"):
                self.set_theme(theme)
                label = "%dx%d-%s empty" % (size[0], size[1], theme)
                self.js("document.activeElement && document.activeElement.blur && document.activeElement.blur()")
                self.check_text(label)
                self.check_bar(label)
                seen = self.js(EMPTY)
                self.fault(seen["mascot"] is not None and seen["mascot"]["whole"], "the empty chat's mascot is not whole", label, seen)
                self.shoot(label.replace(" ", "-"))

    def pause(self):
        """Both channels off, each as soon as it takes a press (not while a change is under way)."""
        self.road.wait_js("for (const b of document.querySelectorAll('.overlay-bar button.channel'))"
                          "  if (b.getAttribute('aria-pressed') === 'true' && b.getAttribute('aria-disabled') !== 'true') b.click();"
                          "return document.querySelector('[data-testid=\"listening-label\"]').textContent.startsWith('Paused')")

    def look_at_late(self):
        """The smallest overlay once a new card is the last message, while listening and paused:
        with the transcript, on Insights, without the transcript and after the panels were hidden
        and shown again, the card's question and actions whole in the thread."""
        road, server = self.road, self.road.server
        self.resize(480, 320)
        self.assertTrue(server.ask(cmd="hold", on=False)["ok"])
        wait(lambda: (self.exchange(SECOND) or {}).get("status") not in (None, "streaming"), what="the held card's end")
        server.say("them", soniox(words_of(LATE, start_ms=9000), final=True, end=True))
        wait(lambda: (self.exchange(LATE) or {}).get("status") == "suggested", what="the card of " + LATE)
        for state in ("listening", "paused"):
            if state == "paused":
                self.pause()
            for theme in ("light", "dark"):
                self.set_theme(theme)
                label = "480x320-%s %s, a new card last" % (theme, state)
                self.js("document.activeElement && document.activeElement.blur && document.activeElement.blur()")
                self.road.wait_js(SETTLED)
                self.check_text(label)
                self.check_content(label, answered=False)
                self.shoot("480x320-%s-%s-card" % (theme, state))
                self.transcript_tab("Insights")
                self.check_content(label + " on Insights", transcript=False, answered=False)
                self.transcript_tab("Transcript")
                self.hide_transcript()
                self.check_content(label + " without the transcript", transcript=False, answered=False)
                self.shoot("480x320-%s-%s-card-no-transcript" % (theme, state))
                self.show_transcript()
                road.click_button("Hide panels", within="document.querySelector('.overlay-bar')")
                road.wait_js("return [...document.querySelectorAll('.overlay-panels')].every(p => p.hidden)")
                road.click_button("Show panels", within="document.querySelector('.overlay-bar')")
                road.wait_js("const p = document.querySelector('.overlay-panels:not(.overlay-panels--televyr)'); return !!p && !p.hidden && !p.hasAttribute('inert')")
                self.road.wait_js(SETTLED)
                self.check_content(label + " after the panels were hidden", answered=False)

    # ---- the states a call can be left in: a chat answer streaming, listening failed, the limit ----

    def stream_chat(self):
        """A chat answer held by the stand-in after its first words: it stays streaming."""
        road = self.road
        self.assertTrue(road.server.ask(cmd="chat_hold", on=True)["ok"])
        field = road.session.find_css('textarea[aria-label="Message Olvarn"]')
        road.session.send_keys(field, "What should I say about the price?")
        road.click_button("Send message", within="document.querySelector('.composer')")
        road.wait_js("const a = [...document.querySelectorAll('.chat-thread article.exchange')].pop();"
                     " return !!a && a.dataset.status === 'streaming' && (a.querySelector('.answer-text') || {}).textContent === 'Lead with '")

    def finish_chat(self):
        self.assertTrue(self.road.server.ask(cmd="chat_hold", on=False)["ok"])
        self.road.wait_js("const a = [...document.querySelectorAll('.chat-thread article.exchange')].pop(); return !!a && a.dataset.status === 'done'")

    def fail_listening(self):
        """Both channels on, then the provider ends both sessions with its refusal: listening stops
        with the error."""
        road, server = self.road, self.road.server
        road.wait_js("for (const b of document.querySelectorAll('.overlay-bar button.channel'))"
                     "  if (b.getAttribute('aria-pressed') === 'false' && b.getAttribute('aria-disabled') !== 'true') b.click();"
                     "return document.querySelector('[data-testid=\"listening-label\"]').textContent.startsWith('Listening')")
        for side in ("them", "you"):
            wait(lambda: server.ask(cmd="fail", side=side, code=402, message="Balance exhausted.")["ok"], what="a %s connection to end" % side)
        road.wait_js("return !!document.querySelector('.transcript-panel__state--error')"
                     " && !!document.querySelector('.transcript-panel .notice[role=\"alert\"]')")

    def reach_limit(self):
        """The channels turned off and on again while the server refuses more transcription time:
        listening pauses at the limit, its notice in the transcript."""
        road, server = self.road, self.road.server
        self.pause()
        self.assertTrue(server.ask(cmd="stt_token", status=402, reason="transcription-used-up")["ok"])
        road.click_button("Transcribe system audio")
        road.wait_js("return document.querySelector('[data-testid=\"listening-label\"]').textContent === 'Paused: transcription time is used up.'"
                     " && !!document.querySelector('.transcript-panel .notice--limit')")

    def through_ends(self, look):
        """Into a chat answer streaming, listening failed and the transcription limit in turn; in
        each, at every size and in both themes, `look(size, theme, state)` looks at it."""
        for name, enter, leave in (("chat-streaming", self.stream_chat, self.finish_chat),
                                   ("listening-error", self.fail_listening, None),
                                   ("limit", self.reach_limit, None)):
            enter()
            width, height = self.full_size()
            for size in ((width, height), (800, 500), (480, 320)):
                self.resize(*size)
                for theme in ("light", "dark"):
                    self.set_theme(theme)
                    look("%dx%d" % size, theme, name)
            if leave is not None:
                leave()
        self.assertTrue(self.road.server.ask(cmd="stt_token", status=200)["ok"])

    def look_at_ends(self):
        """The ends a call can reach: nothing cut, the chat's last message and the transcript whole."""
        def look(size, theme, name):
            label = "%s-%s %s" % (size, theme, name)
            self.js("document.activeElement && document.activeElement.blur && document.activeElement.blur()")
            self.road.wait_js(SETTLED)
            self.check_text(label)
            self.check_bar(label)
            self.check_content(label, answered=False)
            self.shoot(label.replace(" ", "-"))
        self.through_ends(look)

    def sweep(self):
        """From the smallest size up, around each step of the layout: every control of the bar
        stays whole, no text is cut, and the chat and the transcript show their ends."""
        sizes = [(480, 320), (480, 400), (480, 440), (480, 441), (480, 520), (480, 599), (480, 600), (480, 700),
                 (600, 450), (620, 621), (720, 600), (721, 500), (800, 400), (801, 600), (1000, 320), (1001, 700),
                 (1100, 600), (1200, 500), (1300, 700), (1400, 800), (1500, 900)]
        # A window asked to be smaller than the overlay's smallest size keeps to it: a page of
        # 480 by 320, whatever the text scale.
        road = self.road
        self.assertEqual(road.session.invoke("plugin:window|set_size", {"value": {"width": 100, "height": 100}}), {"ok": True, "value": None})
        try:
            road.wait_js("return document.querySelector('main.overlay').dataset.size === '480x320' && innerWidth === 480 && innerHeight === 320")
        except road_e2e.WebDriverError:
            self.fault(False, "the window went below the overlay's smallest size", "100x100 asked",
                       road.js("return [innerWidth, innerHeight, outerWidth, outerHeight]"))
        most = self.full_size()
        for width, height in [(w, h) for w, h in sizes if w <= most[0] and h <= most[1]]:
            self.resize(width, height)
            label = "%dx%d" % (width, height)
            self.check_bar(label)
            self.check_text(label)
            self.check_content(label)
            if (width, height) in ((480, 600), (1200, 500)):
                self.shoot(label)

    # ---- tooltips ----

    # The tooltip shown now, if any: its text, whether it covers the element `sel` names, and
    # whether it is inside the window.
    TIP = """
    const tip = document.querySelector('[role="tooltip"]');
    const el = arguments[0] && document.querySelector(arguments[0]);
    if (!tip || tip.style.visibility === 'hidden') return null;
    const t = tip.getBoundingClientRect(), r = el ? el.getBoundingClientRect() : null;
    return {text: tip.textContent, over: !!r && t.left < r.right && t.right > r.left && t.top < r.bottom && t.bottom > r.top,
            inside: t.left >= 0 && t.top >= 0 && t.right <= innerWidth && t.bottom <= innerHeight};
    """

    def tip(self, selector=None):
        return self.js(self.TIP, selector)

    def point_at(self, selector):
        # The driver places the pointer in the window's pixels, which a zoomed page's are not.
        zoom = self.zoom()
        x, y = self.js("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                       " return [Math.round((r.left + r.width / 2) * arguments[1]), Math.round((r.top + r.height / 2) * arguments[1])]", selector, zoom)
        self.road.session.pointer_actions([{"type": "pointerMove", "duration": 0, "x": x, "y": y}])

    def check_tooltips(self):
        """A tooltip sits beside its element, inside the window, and goes with its element: when
        the pointer moves to another or off the controls, and when the element leaves the page
        under the focus."""
        menu = '.overlay-bar [data-tour="menu"]'
        pin = '.overlay-bar [aria-pressed][data-tooltip]:not(.channel)'
        full = self.full_size()
        for width, height in (full, (480, 320)):
            label = "%dx%d" % (width, height)
            self.resize(width, height)
            self.point_at(menu)
            shown = wait(lambda: (lambda t: t if t and t["text"].startswith("Open usage") else None)(self.tip(menu)), what="the tooltip of More options")
            self.fault(not shown["over"] and shown["inside"], "the tooltip covers its element or leaves the window", label, shown)
            self.shoot("tooltip-" + label)
            # On to Keep on top: the tooltip of More options goes at once.
            self.point_at(pin)
            now = self.tip(pin)
            self.fault(now is None or not now["text"].startswith("Open usage"), "the tooltip stayed after the pointer left", label, now)
            # Off every control, no tooltip stays.
            self.point_at(".chat-thread")
            wait(lambda: self.tip() is None, what="no tooltip off the controls")
        # Focus on Screenshot shows its tooltip; the bar narrows and Screenshot leaves it, with the
        # focus still on it: its tooltip goes too.
        # (With large text the whole screen is a narrow page, whose bar has no Screenshot.)
        if full[0] > 800:
            self.resize(*full)
            self.js("document.querySelector('.overlay-bar [data-tour=\"screenshot\"]').focus()")
            wait(lambda: self.tip() is not None, what="the tooltip of Screenshot")
            self.resize(800, 500)
            self.road.wait_js("return !document.querySelector('.overlay-bar [data-tour=\"screenshot\"]')")
            self.gone_with_its_element("Screenshot left the bar")
        # Focus on the chat's New shows its tooltip; the panels are hidden around it, the focus
        # still on it: its tooltip goes too.
        self.js("document.querySelector('.chat-toolbar .tool-button[data-tooltip^=\"Start a new\"]').focus()")
        wait(lambda: self.tip() is not None, what="the tooltip of New")
        self.js("[...document.querySelectorAll('.overlay-bar button')].find(b => b.textContent === 'Hide panels').click()")
        self.road.wait_js("return [...document.querySelectorAll('.overlay-panels')].every(p => p.hidden)")
        self.gone_with_its_element("the panels were hidden")
        self.road.click_button("Show panels", within="document.querySelector('.overlay-bar')")
        self.road.wait_js("const p = document.querySelector('.overlay-panels:not(.overlay-panels--televyr)'); return !!p && !p.hidden && !p.hasAttribute('inert')")

    def gone_with_its_element(self, what):
        try:
            wait(lambda: self.tip() is None, what="the tooltip to go once " + what)
        except AssertionError as e:
            self.fault(False, "the tooltip outlived its element", what, str(e))
        self.js("document.activeElement && document.activeElement.blur && document.activeElement.blur()")

    def test_look(self):
        self.faults = []
        self.prepare_call(before_call=self.look_at_empty)
        # Largest first, so that each smaller size is reached by shrinking the window.
        for width, height in [self.full_size(), (800, 500), (480, 320)]:
            self.resize(width, height)
            self.look_at("%dx%d" % (width, height))
        self.sweep()
        self.check_tooltips()
        self.look_at_late()
        self.look_at_ends()
        self.check_fonts()
        self.assertEqual(self.faults, [], "what a user would see wrong:\n" + "\n".join(self.faults))


if __name__ == "__main__":
    road_e2e.HOST, road_e2e.PROGRAM, road_e2e.SERVER, SHOTS = sys.argv[1:5]
    os.makedirs(SHOTS, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v"])
