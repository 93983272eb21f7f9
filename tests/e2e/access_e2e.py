"""Accessibility in the program's real window under Xvfb with openbox, against the stand-in server:
the accessibility engine (axe-core) runs on the welcome page, on every page of the main window and
each of its dialogs (the meeting's included), and on the session overlay's states (empty before the
call, the call with its cards and chat, the Insights tab, the menu, each dialog, the panels hidden,
the TeleVyr tab, a new card last, paused) at the full screen, 800x500 and 480x320, in the light and
the dark theme, and any finding of any impact fails the test. Run with the desktop's text scale at
2 too (GDK_DPI_SCALE), sizes are the page's. On the same states every control that Tab reaches
must show a focus mark of at least 3:1 against what it is drawn on. Then focus is followed where it
used to fall to the page: the overlay opens with it in the message field, Escape on the menu gives
it back to More options, a card's Answer pressed from the keyboard keeps it on the card, Space on a
channel button keeps it there, ending the session lands it on the dashboard, and the dashboard's
guided tour takes it and answers Enter. Each state's screenshot is kept in the output folder for
review.

Usage (inside a private Secret Service, see tests/credentials/with_keyring.sh):
    access_e2e.py <e2e host binary> <program binary> <stand-in server binary> <axe.min.js> <screenshot folder>
"""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import look_e2e  # noqa: E402
import road_e2e  # noqa: E402
from road_e2e import Road, soniox, words_of  # noqa: E402
from webdriver import WebDriverError, wait_until as wait  # noqa: E402

AXE = SHOTS = None
MEETING = "6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d"
AGENT = "3f0c8a52-7d1e-4b6a-9c2d-5e8f1a2b3c4d"
TAB, ENTER, ESCAPE, SPACE = "\ue004", "\ue007", "\ue00c", "\ue00d"
LATE = "Do you offer a trial month?"
ASSISTANT = ".overlay-panels:not(.overlay-panels--televyr)"

# Runs the engine on the whole document; every finding, whatever its impact, a few nodes each. The
# check that an accessible name contains the visible label is off by default in the engine.
RUN_AXE = """
const done = arguments[arguments.length - 1];
axe.run(document, {resultTypes: ['violations'], rules: {'label-content-name-mismatch': {enabled: true}}})
  .then(r => done(r.violations.map(v => ({
      id: v.id, impact: v.impact, help: v.help,
      nodes: v.nodes.slice(0, 6).map(n => ({target: n.target.join(' '), html: n.html.slice(0, 160),
                                            summary: (n.failureSummary || '').slice(0, 300)}))}))),
        e => done({error: String(e)}));
"""

# Focuses every control Tab reaches in turn (the dialog's, when one is open) and measures the mark
# it shows, on itself or on one of the two boxes around it (a field's row that lights up): an
# outline, a coloured shadow, or the border or background it takes on, against the colour behind
# it. Returns the controls whose best mark is missing or under 3:1.
FOCUS_MARKS = """
const rgba = (css) => {
  const m = css && css.match(/rgba?\\(([^)]+)\\)/);
  if (!m) return null;
  const p = m[1].replace(/\\//g, ',').split(/[ ,]+/).filter(Boolean).map(parseFloat);
  return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
};
const over = (top, under) => top[3] >= 1 ? top : [0, 1, 2].map(i => top[i] * top[3] + under[i] * (1 - top[3])).concat([1]);
const lum = (c) => { const l = c.slice(0, 3).map(v => { v /= 255; return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
                     return 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2]; };
const ratio = (a, b) => { const x = lum(a), y = lum(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); };
// The colour an element is drawn on: its ancestors' backgrounds composed from the page up.
const behind = (el) => {
  const layers = [];
  for (let e = el; e; e = e.parentElement) {
    const c = rgba(getComputedStyle(e).backgroundColor);
    if (c && c[3] > 0) { layers.push(c); if (c[3] >= 1) break; }
  }
  return layers.reverse().reduce((under, top) => over(top, under), [255, 255, 255, 1]);
};
const scope = document.querySelector('[role="dialog"][aria-modal="true"]') || document;
const tabbable = 'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';
const seen = [...scope.querySelectorAll(tabbable)].filter(el => {
  if (el.closest('[inert], [aria-hidden="true"]')) return false;
  const box = el.getBoundingClientRect(), style = getComputedStyle(el);
  return box.width > 0 && box.height > 0 && style.visibility !== 'hidden';
}).slice(0, 80);
const before = document.activeElement;
const weak = [];
let visible = 0;
const look = (e) => { const s = getComputedStyle(e);
  return {outline: s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 1 ? s.outlineColor : null,
          shadow: s.boxShadow !== 'none' && rgba(s.boxShadow) ? s.boxShadow : null,
          background: s.backgroundColor, border: parseFloat(s.borderTopWidth) >= 1 ? s.borderTopColor : null}; };
// The mark a node shows on focus: what it draws that it did not draw at rest (for the control
// itself, an outline or shadow counts even if it had one).
const markOf = (rest, now, own) => {
  if (now.outline && (own || now.outline !== rest.outline)) return ['outline', now.outline];
  if (now.shadow && (own || now.shadow !== rest.shadow)) return ['shadow', now.shadow];
  if (now.border && now.border !== rest.border) return ['border', now.border];
  if (now.background !== rest.background && rgba(now.background)) return ['background', now.background];
  return null;
};
for (const el of seen) {
  // The control and the two boxes around it, which may mark the focus inside them.
  const chain = [el, el.parentElement, el.parentElement && el.parentElement.parentElement].filter(Boolean);
  // At rest: nothing focused, so that a box around the last control does not show its mark yet.
  if (document.activeElement && document.activeElement.blur) document.activeElement.blur();
  const rest = chain.map(look);
  el.focus({preventScroll: true});
  if (document.activeElement !== el) continue;
  if (el.matches(':focus-visible')) visible += 1;
  let best = 0, kind = 'none';
  chain.forEach((node, i) => {
    const mark = markOf(rest[i], look(node), i === 0);
    if (!mark) return;
    const ground = behind(node.parentElement || node);
    const value = ratio(over(rgba(mark[1]), ground), ground);
    if (value > best) { best = value; kind = mark[0] + (i ? ' of its box' : ''); }
  });
  if (best < 3) {
    const name = (el.getAttribute('aria-label') || el.textContent || el.getAttribute('name') || '').trim().slice(0, 40);
    weak.push({control: el.tagName.toLowerCase() + (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/ +/).join('.') : ''),
               name, kind, ratio: Math.round(best * 100) / 100, focusVisible: el.matches(':focus-visible'),
               drawn: [look(el), rest[0]].map(l => [l.outline, l.shadow, l.background, l.border].join(' | '))});
  }
}
if (before instanceof HTMLElement && before.isConnected) before.focus({preventScroll: true}); else document.activeElement && document.activeElement.blur && document.activeElement.blur();
return {checked: seen.length, visible, weak};
"""

# Whether every animation that ends has ended (a blinking caret or a pulsing light runs on).
SETTLED = """
return document.getAnimations().every(a => a.playState !== 'running' || a.effect.getComputedTiming().iterations === Infinity);
"""

# Where focus is, in words a failure can show.
FOCUS_AT = """
const a = document.activeElement;
if (!a || a === document.body) return 'body';
return a.tagName.toLowerCase() + (a.id ? '#' + a.id : '') + ' ' + (a.getAttribute('aria-label') || a.textContent || '').trim().slice(0, 40);
"""


class Accessibility(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.road = Road()
        # The overlay's call, dialogs and their ways out are the look test's; it runs on this road.
        cls.look = look_e2e.OverlayLook("test_look")
        cls.look.road = cls.road
        cls.findings = {}
        cls.weak_marks = {}
        cls.lost_focus = []
        with open(AXE, encoding="utf-8") as f:
            cls.axe_source = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.road.server.ask(cmd="hold", on=False)
        cls.road.close()

    def js(self, script, *args):
        return self.road.js(script, *args)

    def go(self, hash_path, ready):
        """Opens `hash_path` in the main window and waits for its content (`ready`, a script)."""
        self.js("window.location.hash = arguments[0]", hash_path)
        self.road.wait_js("return location.hash === %s && !!document.querySelector('main h1') && "
                          "!document.querySelector('main [aria-busy=\"true\"]') && (%s)" % (json.dumps(hash_path), ready))

    def check(self, name):
        """Runs the engine and the focus marks on what the window shows now, keeps the screenshot
        and records what fails under `name`."""
        if not self.js("return typeof window.axe === 'object'"):
            self.js(self.axe_source + "\n;return true;")
        # Colours are measured as drawn: a panel still fading in would read as faint text.
        self.road.wait_js(SETTLED)
        found = self.road.session.execute_async(RUN_AXE)
        self.assertNotIsInstance(found, dict, "the engine ran on %s: %s" % (name, found))
        if found:
            self.findings[name] = found
        marks = self.js(FOCUS_MARKS)
        if marks["weak"]:
            self.weak_marks[name] = marks["weak"]
        self.write_report()
        path = self.road.session.screenshot(os.path.join(SHOTS, "access-%s.png" % name))
        print("%s: %d findings, %d of %d focus marks weak; screenshot %s"
              % (name, len(found), len(marks["weak"]), marks["checked"], path), flush=True)

    def write_report(self):
        """Everything found so far, also kept beside the screenshots; returns it."""
        report = json.dumps({"violations": self.findings, "weak focus marks": self.weak_marks, "lost focus": self.lost_focus}, indent=1)
        with open(os.path.join(SHOTS, "access-findings.json"), "w", encoding="utf-8") as f:
            f.write(report)
        return report

    def set_theme(self, theme):
        """The stored choice and the root's mark, as the Settings page sets them."""
        self.js("localStorage.setItem('vyr.theme', arguments[0]); document.documentElement.dataset.theme = arguments[0]", theme)

    def focus_at(self):
        return self.js(FOCUS_AT)

    def focus_lands(self, what, script):
        """Waits for focus to be where `script` says it should be after `what`; records it if it
        never gets there."""
        try:
            self.road.wait_js(script)
        except WebDriverError:
            self.lost_focus.append("%s: focus is on %s" % (what, self.focus_at()))

    # ---- the parts ----

    def check_welcome(self):
        self.road.wait_js("return location.hash === '#/welcome' && !!document.querySelector('input[name=\"email\"]')")
        # A key press first: the page then draws the marks the keyboard sees (":focus-visible") for
        # the focus the checks move, as it does for a user who tabs through it.
        self.road.session.press_keys(TAB)
        for theme in ("light", "dark"):
            self.set_theme(theme)
            self.check("welcome-%s" % theme)
        self.set_theme("light")

    def check_empty(self):
        """The session before anything is said: where focus landed as it opened, then the engine
        at every size, in both themes."""
        self.focus_lands("the overlay's opening", "return document.activeElement === document.querySelector('.composer textarea')")
        look = self.look
        width, height = look.full_size()
        for size in ((width, height), (800, 500), (480, 320)):
            look.resize(*size)
            for theme in ("light", "dark"):
                self.set_theme(theme)
                self.check("overlay-%dx%d-%s-empty" % (size[0], size[1], theme))

    def check_overlay(self):
        road, look = self.road, self.look
        states = [("call", None, None)] + [(name, opener, title) for name, opener, title in look.DIALOGS]
        for width, height in (look.full_size(), (800, 500), (480, 320)):
            look.resize(width, height)
            for theme in ("light", "dark"):
                self.set_theme(theme)
                size = "%dx%d-%s" % (width, height, theme)
                for name, opener, title in states:
                    if opener is not None:
                        opener(look)
                        road.wait_js("const d = document.querySelector('[role=\"dialog\"][aria-modal=\"true\"] .modal__title');"
                                     " return !!d && d.textContent === %s" % json.dumps(title))
                    self.check("overlay-%s-%s" % (size, name))
                    if opener is not None:
                        road.session.press_keys(ESCAPE)
                        road.wait_js("return !document.querySelector('[role=\"dialog\"][aria-modal=\"true\"]')")
                    if name == "controls":
                        road.session.press_keys(ESCAPE)
                        road.wait_js("return !document.querySelector('.overlay-menu')")
                self.check_overlay_views(size)

    def check_overlay_views(self, size):
        road = self.road
        # The menu, open.
        road.click_button("More options", within="document.querySelector('.overlay-bar')")
        road.wait_js("return !!document.querySelector('.overlay-menu')")
        self.check("overlay-%s-menu" % size)
        road.session.press_keys(ESCAPE)
        road.wait_js("return !document.querySelector('.overlay-menu')")
        # The transcript's Insights tab.
        road.js("[...document.querySelectorAll('.transcript-panel [role=tab]')].find(t => t.textContent.trim() === 'Insights').click()")
        road.wait_js("return [...document.querySelectorAll('.transcript-panel [role=tab]')]"
                     ".some(t => t.textContent.trim() === 'Insights' && t.getAttribute('aria-selected') === 'true')")
        self.check("overlay-%s-insights" % size)
        road.js("[...document.querySelectorAll('.transcript-panel [role=tab]')].find(t => t.textContent.trim() === 'Transcript').click()")
        road.wait_js("return !!document.querySelector('[data-testid=\"transcript-lines\"]')")
        # The TeleVyr tab.
        road.js("document.querySelector('.overlay-bar [role=tab][data-view=\"televyr\"]').click()")
        road.wait_js("const t = document.querySelector('.overlay-panels--televyr');"
                     " return !!t && !t.hidden && !t.hasAttribute('inert') && !document.querySelector(%s)" % json.dumps(ASSISTANT))
        self.check("overlay-%s-televyr" % size)
        road.js("document.querySelector('.overlay-bar [role=tab][data-view=\"assistant\"]').click()")
        road.wait_js("return !!document.querySelector(%s) && document.querySelector('.overlay-panels--televyr').hidden" % json.dumps(ASSISTANT + " .chat-column"))
        # The panels hidden, then shown again.
        road.click_button("Hide panels", within="document.querySelector('.overlay-bar')")
        road.wait_js("return [...document.querySelectorAll('.overlay-panels')].every(p => p.hidden)")
        self.check("overlay-%s-hidden" % size)
        road.click_button("Show panels", within="document.querySelector('.overlay-bar')")
        road.wait_js("const p = document.querySelector(%s); return !!p && !p.hasAttribute('inert')" % json.dumps(ASSISTANT))

    def check_menu_gives_focus_back(self):
        road = self.road
        road.click_button("More options", within="document.querySelector('.overlay-bar')")
        road.wait_js("return !!document.querySelector('.overlay-menu')")
        road.js("document.querySelector('.overlay-menu button').focus()")
        road.session.press_keys(ESCAPE)
        road.wait_js("return !document.querySelector('.overlay-menu')")
        self.focus_lands("Escape on the menu", "return document.activeElement === document.querySelector('.overlay-bar [data-tour=\"menu\"]')")

    def check_answer_keeps_focus(self):
        """A card's Answer pressed from the keyboard: its button goes, focus stays on the card."""
        road, server = self.road, self.road.server
        self.assertTrue(server.ask(cmd="hold", on=False)["ok"])
        # The held card ends one way or the other (its stream may have run out of time while held).
        wait(lambda: (self.look.exchange(look_e2e.SECOND) or {}).get("status") not in (None, "streaming"), what="the held card's end")
        server.say("them", soniox(words_of(LATE, start_ms=9000), final=True, end=True))
        wait(lambda: (self.look.exchange(LATE) or {}).get("status") == "suggested", what="the card of " + LATE)
        # A new card, last in the thread, in both themes.
        for theme in ("light", "dark"):
            self.set_theme(theme)
            self.check("overlay-480x320-%s-new-card" % theme)
        self.assertTrue(self.js(
            "const a = [...document.querySelectorAll('.chat-thread article.exchange')].find(a => a.dataset.vyrId && a.textContent.includes(arguments[0]));"
            "const b = [...a.querySelectorAll('button')].find(b => b.textContent === 'Answer'); b.focus(); return document.activeElement === b", LATE))
        road.session.press_keys(ENTER)
        wait(lambda: (self.look.exchange(LATE) or {}).get("status") == "done", what="the card answered")
        self.focus_lands("a card's Answer", "return [...document.querySelectorAll('.chat-thread article.exchange')]"
                         ".some(a => a.textContent.includes(%s) && a.contains(document.activeElement))" % json.dumps(LATE))

    def check_channel_keeps_focus(self):
        """Space on a channel button turns it off; focus stays on it while the change runs and after."""
        road = self.road
        road.wait_js("const b = document.querySelector('.overlay-bar button.channel--them');"
                     " return b.getAttribute('aria-pressed') === 'true' && b.getAttribute('aria-busy') !== 'true'")
        self.js("document.querySelector('.overlay-bar button.channel--them').focus()")
        road.session.press_keys(SPACE)
        road.wait_js("return document.querySelector('.overlay-bar button.channel--them').getAttribute('aria-pressed') === 'false'")
        self.focus_lands("Space on a channel button", "return document.activeElement === document.querySelector('.overlay-bar button.channel--them')")

    def check_paused(self):
        """Both channels off: the paused overlay, in both themes."""
        self.look.pause()
        for theme in ("light", "dark"):
            self.set_theme(theme)
            self.check("overlay-480x320-%s-paused" % theme)

    def check_ends(self):
        """A chat answer streaming, listening failed and the transcription limit, at every size, in
        both themes."""
        self.look.through_ends(lambda size, theme, name: self.check("overlay-%s-%s-%s" % (size, theme, name)))

    def check_end_lands_on_the_dashboard(self):
        road = self.road
        road.click_button("End", within="document.querySelector('.overlay-bar')")
        road.wait_js("return !!document.querySelector('[role=\"dialog\"][aria-modal=\"true\"]')")
        road.js("[...document.querySelectorAll('[role=\"dialog\"] button')].find(b => b.textContent === 'Return to dashboard').focus()")
        road.session.press_keys(ENTER)
        road.wait_js("return location.hash === '#/dashboard' && !document.documentElement.classList.contains('overlay-window')")
        self.focus_lands("the end of the session", "return !!document.activeElement.closest('#main-content, [data-tour-tooltip]')")

    def check_tour(self):
        """The dashboard's tour takes focus and Enter moves it on; its state is checked, then skipped."""
        road = self.road
        road.wait_js("return !!document.querySelector('[data-tour-tooltip]')")
        self.focus_lands("the tour's step", "return !!document.activeElement.closest('[data-tour-tooltip]')")
        step = self.js("return document.querySelector('[data-tour-tooltip]').dataset.tourStep")
        for theme in ("dark", "light"):
            self.set_theme(theme)
            self.check("tour-%s" % theme)
        # The checks moved focus through the page; it starts on the step again, as a user would.
        self.js("document.querySelector('[data-tour-tooltip] .tour-tooltip__primary').focus()")
        road.session.press_keys(ENTER)
        self.focus_lands("Enter on the tour's step", "const t = document.querySelector('[data-tour-tooltip]');"
                         " return !!t && t.dataset.tourStep !== %s && t.contains(document.activeElement)" % json.dumps(step))
        road.session.skip_dashboard_tour()

    def write_library_files(self):
        folders = self.road.session.invoke("library_folders")
        self.assertTrue(folders["ok"], folders)
        for kind, name, text in (("notes", "Acme call.md", "# Agenda\n\n- Prices\n- **Dates** for the pilot\n"),
                                 ("scripts", "Opening.md", "Hello, and thanks for joining.\n\nToday we look at the plan.\n")):
            with open(os.path.join(folders["value"][kind]["path"], name), "w", encoding="utf-8") as f:
                f.write(text)

    def main_pages(self):
        listed = self.road.session.invoke("api_request", {"method": "GET", "path": "/knowledge-bases"})
        bases = listed["value"]["body"]["knowledgeBases"]
        self.assertTrue(bases, listed)
        return [
            ("dashboard", "#/dashboard", "!!document.querySelector('.usage-card__plan')"),
            ("meetings", "#/meetings", "!!document.querySelector('.meetings-table a')"),
            ("meeting", "#/meetings/" + MEETING, "!!document.querySelector('.notes p')"),
            ("agents", "#/agents", "!!document.querySelector('.template-card')"),
            ("agent", "#/agents/" + AGENT, "!!document.querySelector('.title-button')"),
            ("knowledge-bases", "#/knowledge-base", "!!document.querySelector('main a[href*=\"knowledge-base/\"]')"),
            ("knowledge-base", "#/knowledge-base/" + bases[0]["id"], "!!document.querySelector('.title-button')"),
            ("plan", "#/plan", "true"),
            ("feedback", "#/feedback", "!!document.querySelector('[aria-label=\"Details\"]')"),
            ("notes", "#/notes?file=Acme%20call.md", "!!document.querySelector('main textarea, main [contenteditable=\"true\"]')"),
            ("scripts", "#/scripts?file=Opening.md", "!!document.querySelector('main textarea, main [contenteditable=\"true\"]')"),
            ("settings", "#/settings", "!!document.querySelector('#keybindings tr[data-action]')"),
            ("tutorials", "#/tutorials", "true"),
            ("patch-notes", "#/patch-notes", "true"),
        ]

    # Each page's dialogs: how a user opens it (a script), named for the findings.
    PAGE_DIALOGS = {
        "dashboard": [("start", "[...document.querySelectorAll('main button')].find(b => b.textContent.trim() === 'Start session').click()")],
        "agents": [("new", "[...document.querySelectorAll('main button')].find(b => b.textContent.trim() === 'New agent').click()")],
        "knowledge-bases": [("new", "[...document.querySelectorAll('main button')].find(b => b.textContent.trim() === 'New knowledge base').click()")],
        "meeting": [
            ("rename", "document.querySelector('main .title-button').click()"),
            ("name-speakers", "document.querySelector('main .transcript-run__speaker').click()"),
            ("instructions", "document.querySelector('main [aria-label=\"Meeting options\"]').click();"
                             " [...document.querySelectorAll('[role=menuitem]')].find(b => b.textContent.startsWith('Regenerate with')).click()"),
            ("delete", "document.querySelector('main [aria-label=\"Meeting options\"]').click();"
                       " [...document.querySelectorAll('[role=menuitem]')].find(b => b.textContent === 'Delete meeting').click()"),
        ],
    }

    def check_page_dialogs(self, page, theme):
        for name, opener in self.PAGE_DIALOGS.get(page, []):
            self.js(opener)
            self.road.wait_js("return !!document.querySelector('[role=\"dialog\"][aria-modal=\"true\"] .modal__title')")
            self.check("%s-%s-%s" % (page, name, theme))
            self.road.session.press_keys(ESCAPE)
            self.road.wait_js("return !document.querySelector('[role=\"dialog\"][aria-modal=\"true\"]')")

    def check_main_pages(self):
        self.write_library_files()
        pages = self.main_pages()
        for theme in ("light", "dark"):
            # The theme is switched as a user does, on the Settings page.
            self.go("#/settings", "!!document.querySelector('input[name=\"theme\"]')")
            self.js("document.querySelector('input[name=\"theme\"][value=\"%s\"]').click()" % theme)
            self.road.wait_js("return document.documentElement.dataset.theme === '%s'" % theme)
            for name, hash_path, ready in pages:
                self.go(hash_path, ready)
                self.check("%s-%s" % (name, theme))
                self.check_page_dialogs(name, theme)
        self.set_theme("light")

    def test_accessibility(self):
        self.check_welcome()
        self.look.prepare_call(before_call=self.check_empty)
        self.check_overlay()
        self.check_menu_gives_focus_back()
        self.check_answer_keeps_focus()
        self.check_channel_keeps_focus()
        self.check_paused()
        self.check_ends()
        self.check_end_lands_on_the_dashboard()
        self.check_tour()
        self.check_main_pages()
        report = self.write_report()
        self.assertEqual(self.findings, {}, "accessibility findings:\n" + report)
        self.assertEqual(self.weak_marks, {}, "focus marks under 3:1:\n" + report)
        self.assertEqual(self.lost_focus, [], "focus fell where it should not:\n" + report)


if __name__ == "__main__":
    road_e2e.HOST, road_e2e.PROGRAM, road_e2e.SERVER, AXE, SHOTS = sys.argv[1:6]
    look_e2e.SHOTS = SHOTS
    os.makedirs(SHOTS, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v"])
