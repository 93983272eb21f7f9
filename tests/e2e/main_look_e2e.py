"""The main window's look in the program's real window, against the stand-in server: every page a
signed-out user reaches, then every page of a signed-in account, the start dialog and TeleVyr's tab
in the session overlay, each drawn in the light and the dark theme. On every page the test checks
what a user sees: the page in its theme's background, the heading in the brand's display face, the
page's one main action as a filled primary button, chips only as wide as their text, the app's own
focus ring on the first control Tab reaches, form controls in the brand's colour, no symbol glyph
standing in for an icon and no horizontal overflow. The agents pages show each agent's picture, bar
meters show their track and Try's message box runs across its card; in the overlay, the view tabs
are the same segmented control as TeleVyr's switches, and no tooltip of TeleVyr covers its control
or an empty list's line. Plans and tutorials fill their rows evenly, with their actions level, and
the meeting's transcript names its speakers in their side's colour. Each page's screenshot is kept
in the output folder for review.

Usage (inside a private Secret Service, see tests/credentials/with_keyring.sh):
    main_look_e2e.py <e2e host binary> <stand-in server binary> <screenshot folder>
"""

import json
import os
import sys
import tempfile
import unittest
import uuid

sys.path.insert(0, os.path.dirname(__file__))
from webdriver import Session, StandIn, WebDriverError  # noqa: E402

HOST = SERVER = SHOTS = None
MEETING = "6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d"
AGENT = "3f0c8a52-7d1e-4b6a-9c2d-5e8f1a2b3c4d"
SCRIPT = "# Renewal pitch\n\n" + "\n\n".join(
    "Point %d. Thank you for your time today. The new terms keep your price for two years." % n for n in range(1, 12))

# A page: its name, its address, what shows once it is drawn (a script), and the label of its main
# action, drawn as the one primary button (None: the page has no single main action).
SIGNED_OUT = [
    ("welcome", "#/welcome", "!!document.querySelector('input[name=\"email\"]')", "Sign in"),
    ("settings-signed-out", "#/settings", "!!document.querySelector('tr[data-action=\"answer\"]')", None),
    ("notes-signed-out", "#/notes", "!!document.querySelector('main h1')", "Start session"),
    ("tutorials-signed-out", "#/tutorials", "!!document.querySelector('main h1')", None),
    ("patch-notes-signed-out", "#/patch-notes", "!!document.querySelector('main h1')", None),
]
SIGNED_IN = [
    ("dashboard", "#/dashboard", "document.querySelector('.count-card__value')?.textContent === '2'", "Start session"),
    ("meetings", "#/meetings", "!!document.querySelector('.meetings-table')", "Start session"),
    ("meeting", "#/meetings/" + MEETING, "!!document.querySelector('.meeting-header')", None),
    ("agents", "#/agents", "!!document.querySelector('.template-card')", "New agent"),
    ("agent", "#/agents/" + AGENT, "!!document.querySelector('.agent-page h1')", None),
    ("knowledge-bases", "#/knowledge-base", "!!document.querySelector('main h1')", "New knowledge base"),
    ("plan", "#/plan", "!!document.querySelector('.plan__name')", None),
    ("feedback", "#/feedback", "!!document.querySelector('[aria-label=\"Details\"]')", "Send"),
    ("settings", "#/settings", "!!document.querySelector('#profile input[name=\"firstName\"]')", None),
    ("scripts", "#/scripts", "!!document.querySelector('main h1')", "Start session"),
    ("tutorials", "#/tutorials", "!!document.querySelector('main h1')", None),
    ("patch-notes", "#/patch-notes", "!!document.querySelector('main h1')", None),
]

# The Name speakers dialog: the count field's drawing, the widths of Group voices and of the
# dialog, and each voice block's border and the room between the blocks.
SPEAKERS_LOOK = r"""
const d = document.querySelector('[role="dialog"][aria-modal="true"]');
const rows = [...d.querySelectorAll('.speaker-row')];
const boxes = rows.map(r => r.getBoundingClientRect());
return {
  spinner: getComputedStyle(d.querySelector('input[type="number"]')).appearance,
  button: [...d.querySelectorAll('button')].find(b => b.textContent.trim() === 'Group voices').getBoundingClientRect().width,
  dialog: d.getBoundingClientRect().width,
  rowBorders: rows.map(r => parseFloat(getComputedStyle(r).borderTopWidth)),
  rowGaps: boxes.slice(1).map((b, i) => b.top - boxes[i].bottom),
};
"""

# A knowledge base's first document row: where its name ends and its kind starts, and the room
# between its View and Remove.
DOCUMENTS_LOOK = r"""
const cell = document.querySelector('.documents-table tbody td');
const kind = cell.querySelector('.document__kind').getBoundingClientRect();
const range = document.createRange();
range.setStart(cell.firstChild, 0);
range.setEnd(cell.firstChild, cell.firstChild.textContent.trimEnd().length);
const name = range.getBoundingClientRect();
const row = cell.closest('tr');
const view = [...row.querySelectorAll('button')].find(b => b.textContent === 'View').getBoundingClientRect();
const remove = [...row.querySelectorAll('button')].find(b => b.textContent === 'Remove').getBoundingClientRect();
return {nameBottom: name.bottom, kindTop: kind.top, gap: remove.left - view.right};
"""

# The page's content box: where it starts and how wide it runs, in the window.
CONTENT_BOX = r"""
const page = document.querySelector('#main-content > main, #main-content > .page, #main-content > *');
const box = page.getBoundingClientRect(), style = getComputedStyle(page);
return {left: Math.round(box.left + parseFloat(style.paddingLeft)), width: Math.round(box.width - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight))};
"""

# The dashboard's rows of cards: for each, the cards' names and how much of the grid's width they fill.
DASHBOARD_ROWS = r"""
const grid = document.querySelector('.dashboard');
const style = getComputedStyle(grid);
const inner = grid.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
const gap = parseFloat(style.columnGap) || 0;
const rows = new Map();
for (const c of grid.children) {
  const b = c.getBoundingClientRect();
  if (b.width === 0 || c.matches('.dashboard__greeting')) continue;
  const top = Math.round(b.top);
  rows.set(top, [...(rows.get(top) || []), {name: (c.querySelector('h2') || c).textContent.trim().slice(0, 30), width: b.width}]);
}
return [...rows.values()].map(r => ({cards: r.map(c => c.name),
  filled: (r.reduce((n, c) => n + c.width, 0) + gap * (r.length - 1)) / inner}));
"""

# A page at the smallest window: how far it runs past the window's width, the controls that
# cross the page's heading, and how many lines the top bar's date takes.
SMALLEST = r"""
const h1 = document.querySelector('#main-content h1');
const hb = h1 && h1.getBoundingClientRect();
const crosses = (b) => hb && b.width > 0 && b.left < hb.right && b.right > hb.left && b.top < hb.bottom && b.bottom > hb.top;
const text = h1 ? [...h1.getClientRects()] : [];
const covered = [...document.querySelectorAll('#main-content button, #main-content a.button')]
  .filter(b => !h1.contains(b) && !b.contains(h1)).filter(b => {
    const r = b.getBoundingClientRect();
    return text.some(t => r.left < t.right && r.right > t.left && r.top < t.bottom && r.bottom > t.top);
  }).map(b => b.textContent.trim());
const date = document.querySelector('.topbar__date');
const dateStyle = date && getComputedStyle(date);
const lineHeight = date ? (parseFloat(dateStyle.lineHeight) || 1.2 * parseFloat(dateStyle.fontSize)) : 1;
const lines = date ? Math.round(date.getBoundingClientRect().height / lineHeight) : 0;
const past = (e) => e.getBoundingClientRect().right > innerWidth + 1;
const wide = [...document.querySelectorAll('body *')].filter(e => past(e) && ![...e.children].some(past))
  .slice(0, 4).map(e => {
    const chain = [];
    for (let a = e; a && a.id !== 'main-content'; a = a.parentElement)
      chain.push(a.tagName.toLowerCase() + (a.className && typeof a.className === 'string' ? '.' + a.className.split(' ')[0] : '') + ':' + Math.round(a.getBoundingClientRect().width));
    return chain.slice(0, 6).join(' < ');
  });
return {overflow: document.documentElement.scrollWidth - innerWidth, covered, dateLines: lines, wide,
        heading: h1 && h1.textContent, width: innerWidth};
"""

# The note editor's formatting bar: its buttons' names in order, those that take Tab, and those
# that show text rather than an icon (the editor's mode switch aside).
EDITOR_BAR = r"""
const buttons = [...document.querySelectorAll('main [role=toolbar] button')];
return {
  labels: buttons.map(b => b.getAttribute('aria-label') || b.textContent.trim()),
  stops: buttons.filter(b => b.tabIndex >= 0).map(b => b.getAttribute('aria-label') || b.textContent.trim()),
  textButtons: buttons.filter(b => !b.closest('.editor-mode') && (b.textContent.trim() !== '' || !b.querySelector('svg')))
    .map(b => b.getAttribute('aria-label') + ': ' + b.textContent.trim()),
};
"""

# What a user sees on a main-window page, read in one go. Symbols that stand in for an icon: arrows,
# technical and miscellaneous symbols, dingbats, geometric shapes, the midline ellipsis and the
# multiplication sign; a button whose text holds no word of two letters is a glyph button too ("B",
# "1.", "</>"), except a key slot of the keybindings, which shows one key.
SEEN = r"""
const accent = (() => {
  const probe = document.createElement('span');
  probe.style.color = 'var(--color-accent)';
  document.body.appendChild(probe);
  const colour = getComputedStyle(probe).color;
  probe.remove();
  return colour;
})();
const visible = (e) => { const r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden'; };
const root = document.querySelector('[role="dialog"][aria-modal="true"]') || document.querySelector('main') || document.body;
const h1 = document.querySelector('main h1');
const primaries = [...root.querySelectorAll('.button--primary')].filter(visible)
  .map(b => ({text: b.textContent.trim(), background: getComputedStyle(b).backgroundColor, colour: getComputedStyle(b).color}));
const chips = [...document.querySelectorAll('.chip, .badge')].filter(visible).map(c => {
  const range = document.createRange();
  range.selectNodeContents(c);
  const s = getComputedStyle(c);
  const room = parseFloat(s.paddingLeft) + parseFloat(s.paddingRight) + parseFloat(s.borderLeftWidth) + parseFloat(s.borderRightWidth);
  return {text: c.textContent.trim(), width: c.getBoundingClientRect().width, needs: range.getBoundingClientRect().width + room};
});
const text = document.body.innerText;
const glyphs = [...text.matchAll(/[\u2190-\u21ff\u2300-\u23ff\u2460-\u27bf\u2900-\u2bff\u22ef\u00d7\u2022]/g)].map(m => m[0]);
const glyphButtons = [...document.querySelectorAll('button:not(.slot)')].filter(visible)
  .map(b => b.innerText.trim()).filter(t => t.length > 0 && !/\p{L}\p{L}/u.test(t) && !/^\d+$/.test(t));
const controls = [...root.querySelectorAll('input[type="radio"], input[type="checkbox"], input[type="range"], progress, meter')]
  .filter(visible).map(c => ({kind: c.type || c.tagName.toLowerCase(), accent: getComputedStyle(c).accentColor, appearance: getComputedStyle(c).webkitAppearance,
    checked: !!c.checked, switch: c.getAttribute('role') === 'switch', background: getComputedStyle(c).backgroundColor}));
const grooves = [...root.querySelectorAll('fieldset')].filter(visible).map(f => getComputedStyle(f).borderTopStyle).filter(s => s === 'groove' || s === 'ridge');
return {
  accent,
  background: getComputedStyle(document.body).backgroundColor,
  theme: document.documentElement.dataset.theme,
  h1: h1 && {text: h1.textContent, font: getComputedStyle(h1).fontFamily},
  primaries, chips, glyphs, glyphButtons, controls, grooves,
  overflow: document.documentElement.scrollWidth - innerWidth,
};
"""

# The ring of the element that has focus.
FOCUS = """
const e = document.activeElement;
if (!e || e === document.body) return null;
const s = getComputedStyle(e);
return {tag: e.tagName, text: (e.textContent || '').trim().slice(0, 40), style: s.outlineStyle, width: parseFloat(s.outlineWidth), colour: s.outlineColor};
"""

# The key slots and press buttons of the keybindings table: each row's buttons on one line.
KEYBINDINGS = """
return [...document.querySelectorAll('tr[data-action]')].map(row => {
  const buttons = [...row.querySelectorAll('button')].filter(b => b.getBoundingClientRect().width > 0);
  const slots = [...row.querySelectorAll('.slot')].map(b => b.getBoundingClientRect());
  return {
    action: row.dataset.action,
    slotTops: [...new Set(slots.map(r => Math.round(r.top)))].length,
    tallest: Math.max(...buttons.map(b => b.getBoundingClientRect().height / parseFloat(getComputedStyle(b).lineHeight || '20'))),
  };
});
"""


# The agents pages' pictures: each agent card, template card and the agent page's header, with the
# pictures it shows (an icon or image of at least 20 px that is not a control's own icon).
AGENT_PICTURES = """
return [...document.querySelectorAll('.agent-card, .template-card, .agent-page .page__header')].map(box => ({
  name: (box.querySelector('h1, h3, .template-card__name') || box).textContent.trim().slice(0, 40),
  pictures: [...box.querySelectorAll('svg, img')].filter(p => {
    const r = p.getBoundingClientRect();
    return r.width >= 20 && r.height >= 20 && !p.closest('button:not(.template-card), a');
  }).length,
}));
"""

# Bar meters (a filled share of a track): whether the track shows behind the share, even at 0.
BAR_METERS = """
return [...document.querySelectorAll('.meter__bar')].map(bar => {
  const track = getComputedStyle(bar.parentElement, '::before');
  return {label: bar.getAttribute('aria-label'), track: track.content !== 'none' && parseFloat(track.height) > 0
    && track.backgroundColor !== 'rgba(0, 0, 0, 0)'};
});
"""

# The Try card's message box and its Send button.
TRY_COMPOSER = """
const card = document.querySelector('.try-agent');
const box = card.querySelector('textarea').getBoundingClientRect();
const send = [...card.querySelectorAll('button')].find(b => b.textContent.trim() === 'Send').getBoundingClientRect();
const s = getComputedStyle(card);
const room = card.getBoundingClientRect().width - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
return {room, box: {left: box.left, right: box.right, top: box.top, bottom: box.bottom, width: box.width},
        send: {left: send.left, top: send.top, bottom: send.bottom}};
"""

# The overlay's view tabs beside TeleVyr's Script and Answers switch: both drawn as one kind of
# segmented control, each segment with its icon.
VIEW_TABS = """
const views = document.querySelector('.overlay [role="tablist"][aria-label="Views"]');
const source = document.querySelector('.televyr [role="group"][aria-label="Teleprompter source"]');
const frame = (g) => { const s = getComputedStyle(g); return [s.backgroundColor, s.borderTopColor, s.borderTopWidth, s.borderTopLeftRadius, s.paddingTop].join(' '); };
const segment = (b) => { const s = getComputedStyle(b); return [s.minHeight, s.fontFamily, s.fontSize, s.fontWeight, s.borderTopLeftRadius].join(' '); };
const chosen = (b) => { const s = getComputedStyle(b); return [s.backgroundColor, s.color].join(' '); };
const tabs = [...views.querySelectorAll('[role="tab"]')];
return {
  segmented: views.classList.contains('segmented'),
  frames: [frame(views), frame(source)],
  segments: [...new Set([...tabs, ...source.querySelectorAll('button')].map(segment))],
  chosen: [chosen(views.querySelector('[aria-selected="true"]')), chosen(source.querySelector('[aria-pressed="true"]'))],
  icons: tabs.map(t => { const i = t.querySelector('svg'); return !!i && i.getBoundingClientRect().width > 0; }),
};
"""

# The controls with a tooltip in TeleVyr's view and the view tabs, as the keyboard reaches them.
TOOLTIP_TARGETS = """
return [...document.querySelectorAll('.overlay .televyr [data-tooltip], .overlay .view-tabs [data-tooltip]')]
  .filter(e => { const r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0 && !e.disabled && e.dataset.tooltip
    && (e.tabIndex >= 0 || e.getAttribute('role') === 'tab'); })
  .map(e => { e.dataset.tooltipProbe = ''; return (e.getAttribute('aria-label') || e.textContent).trim().slice(0, 40); });
"""

# Where the shown tooltip lies against its control and against what it must leave readable: the
# view's empty-state lines and warnings.
TOOLTIP_SEEN = """
const tip = document.querySelector('[role="tooltip"]');
const target = document.activeElement;
const box = (e) => { const r = e.getBoundingClientRect(); return {left: r.left, top: r.top, right: r.right, bottom: r.bottom}; };
const readable = [...document.querySelectorAll('.overlay .televyr-empty, .overlay [role="alert"]')]
  .filter(e => !e.contains(target) && e.getBoundingClientRect().height > 1)
  .map(e => ({text: e.textContent.trim().slice(0, 60), box: box(e)}));
return {tip: box(tip), text: tip.textContent, target: box(target), readable};
"""


# Cards laid out in rows: how many share each row, and where each card's last control ends.
CARD_ROWS = """
const cards = [...document.querySelectorAll(arguments[0])].filter(c => c.getBoundingClientRect().width > 0);
const rows = new Map();
for (const c of cards) {
  const top = Math.round(c.getBoundingClientRect().top);
  const controls = [...c.querySelectorAll('button')];
  const last = controls[controls.length - 1];
  rows.set(top, [...(rows.get(top) || []), last ? Math.round(last.getBoundingClientRect().bottom) : null]);
}
return [...rows.values()];
"""

# The meeting's transcript tools and speaker names.
TRANSCRIPT_LOOK = """
const tools = [...document.querySelector('.meeting-transcript__tools').children].map(e => e.getBoundingClientRect());
const name = document.querySelector('.transcript-run__speaker');
const s = getComputedStyle(name);
return {gaps: tools.slice(1).map((r, i) => r.left - tools[i].right), border: s.borderTopWidth,
        colour: s.color, text: getComputedStyle(document.body).color};
"""


def crosses(a, b):
    return a["left"] < b["right"] and b["left"] < a["right"] and a["top"] < b["bottom"] and b["top"] < a["bottom"]


def luminance(css):
    """The relative luminance of an "rgb(…)" or "rgba(…)" colour."""
    parts = [float(p) for p in css[css.index("(") + 1:css.index(")")].replace("/", ",").split(",")[:3]]
    lin = [(c / 255) / 12.92 if c / 255 <= 0.04045 else (((c / 255) + 0.055) / 1.055) ** 2.4 for c in parts]
    return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2]


class MainWindowLook(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = StandIn(SERVER)
        cls.root = tempfile.mkdtemp(prefix="olvarn-main-look-")
        cls.env = cls.server.environment(cls.root)
        cls.session = Session(HOST, args=["--automation"], env=cls.env)
        cls.session.wait_for("return document.readyState === 'complete' && window.__OLVARN_DESKTOP__ === true")

    @classmethod
    def tearDownClass(cls):
        cls.session.quit_program()
        cls.session.close()
        cls.server.stop()

    # ---- helpers ---------------------------------------------------------------------------

    def js(self, script, *args):
        return self.session.execute(script, *args)

    def wait_js(self, script, what):
        try:
            return self.session.wait_for(script)
        except WebDriverError:
            shown = self.js("return document.body.innerText.slice(0, 1200)")
            raise AssertionError("%s never showed; the page reads:\n%s" % (what, shown)) from None

    def go(self, hash_path, ready):
        self.js("window.location.hash = arguments[0]", hash_path)
        self.wait_js("return location.hash === %s && (%s)" % (json.dumps(hash_path), ready), hash_path)

    def set_theme(self, theme):
        self.js("localStorage.setItem('vyr.theme', arguments[0]); document.documentElement.dataset.theme = arguments[0]", theme)

    def set_size(self, width, height):
        self.assertEqual(self.session.invoke("plugin:window|set_size", {"value": {"width": width, "height": height}}),
                         {"ok": True, "value": None})
        self.wait_js("return innerWidth === %d && innerHeight === %d" % (width, height), "the window at %dx%d" % (width, height))

    def shoot(self, name):
        # Fonts and brand images are in before the picture is taken.
        self.session.execute_async("const done = arguments[arguments.length - 1];"
                                   "Promise.all([document.fonts.ready, ...[...document.images].filter(i => !i.complete)"
                                   ".map(i => new Promise(r => { i.onload = i.onerror = r; }))]).then(() => done(true));")
        path = self.session.screenshot(os.path.join(SHOTS, "main-%s.png" % name))
        print("screenshot: " + path, flush=True)

    def shoot_page(self, name):
        """Screenshots of a page from its top, one more for each further screen of it (seven at
        most), then back at the top."""
        self.js("window.scrollTo(0, 0)")
        self.shoot(name)
        for part in range(2, 8):
            moved = self.js("const before = scrollY; window.scrollBy(0, innerHeight - 80); return scrollY > before")
            if not moved:
                break
            self.shoot("%s-%d" % (name, part))
        self.js("window.scrollTo(0, 0)")

    def check_focus_ring(self, where, accent):
        """Tab from the page's content region reaches a control that shows the app's ring."""
        self.js("const m = document.getElementById('main-content') || document.querySelector('main');"
                "if (m && !m.hasAttribute('tabindex')) m.tabIndex = -1; m && m.focus();")
        self.session.press_keys("\ue004")  # Tab
        ring = self.js(FOCUS)
        self.assertIsNotNone(ring, "Tab reaches a control — " + where)
        self.assertNotIn(ring["style"], ("none", "auto"), "the focused control shows the app's ring — %s: %s" % (where, ring))
        self.assertGreaterEqual(ring["width"], 2, "%s: %s" % (where, ring))
        self.assertEqual(ring["colour"], accent, "the ring is in the brand's colour — %s: %s" % (where, ring))
        self.js("document.activeElement && document.activeElement.blur()")

    def check_page(self, name, theme, primary, dialog=False):
        seen = self.js(SEEN)
        where = "%s (%s): %s" % (name, theme, json.dumps(seen))
        self.assertEqual(seen["theme"], theme, where)
        if theme == "dark":
            self.assertLess(luminance(seen["background"]), 0.05, "the page is dark — " + where)
        else:
            self.assertGreater(luminance(seen["background"]), 0.8, "the page is light — " + where)
        if not dialog:
            self.assertIsNotNone(seen["h1"], "the page has its heading — " + where)
            self.assertTrue(seen["h1"]["font"].startswith('"Fredoka"') or seen["h1"]["font"].startswith("Fredoka"),
                            "the heading is in the display face — " + where)
        if primary is not None:
            self.assertEqual([p["text"] for p in seen["primaries"]], [primary], "one primary main action — " + where)
            self.assertEqual(seen["primaries"][0]["background"], seen["accent"], "the primary button is filled — " + where)
        for chip in seen["chips"]:
            self.assertLessEqual(chip["width"], chip["needs"] + 3, "the chip %r is as wide as its text — %s" % (chip["text"], where))
        self.assertEqual(seen["glyphs"], [], "no symbol glyphs in the page's text — " + where)
        self.assertEqual(seen["glyphButtons"], [], "no button shows a glyph for its name — " + where)
        for control in seen["controls"]:
            if control["kind"] in ("meter", "progress"):
                self.assertEqual(control["appearance"], "none", "the %s is drawn in the app's colours — %s" % (control["kind"], where))
            else:
                self.assertEqual(control["accent"], seen["accent"], "the %s is in the brand's colour — %s" % (control["kind"], where))
                # Drawn by the app in the theme's colours, not as the engine's white control.
                self.assertEqual(control["appearance"], "none", "the %s is drawn in the app's colours — %s" % (control["kind"], where))
                if control["kind"] == "radio" and not control["checked"] and not control["switch"]:
                    ground = luminance(control["background"])
                    self.assertTrue(ground < 0.1 if theme == "dark" else ground > 0.8,
                                    "an unchosen radio sits on the %s theme's surface — %s" % (theme, where))
        self.assertEqual(seen["grooves"], [], "no default groove around a group of fields — " + where)
        self.assertLessEqual(seen["overflow"], 0, "no horizontal overflow — " + where)
        if not dialog:
            self.check_focus_ring("%s (%s)" % (name, theme), seen["accent"])

    def check_keybindings(self, where):
        for row in self.js(KEYBINDINGS):
            self.assertEqual(row["slotTops"], 1, "the key slots stay on one line — %s: %s" % (where, row))
            self.assertLess(row["tallest"], 2.5, "no button of the row wraps its text — %s: %s" % (where, row))

    def check_agent_pictures(self, where):
        """Every agent, template and the agent page's header show the agent's picture."""
        boxes = self.js(AGENT_PICTURES)
        self.assertTrue(boxes, "the page lists agents — " + where)
        for box in boxes:
            self.assertGreaterEqual(box["pictures"], 1, "%r shows its picture — %s" % (box["name"], where))

    def check_try_composer(self, theme):
        """The Try card's message box runs across the card, with Send beside its foot."""
        seen = self.js(TRY_COMPOSER)
        where = "Try this agent (%s): %s" % (theme, json.dumps(seen))
        self.assertGreaterEqual(seen["box"]["width"], 0.6 * seen["room"], "the message box runs across the card — " + where)
        self.assertGreaterEqual(seen["send"]["left"], seen["box"]["right"], "Send is beside the message box — " + where)
        self.assertLessEqual(abs(seen["send"]["bottom"] - seen["box"]["bottom"]), 2, "Send sits at the box's foot — " + where)

    def check_televyr_tooltips(self, where):
        """Each control of TeleVyr's view and the view tabs, focused from the keyboard, shows its
        tooltip off the control and off the view's empty-state lines and warnings."""
        names = self.js(TOOLTIP_TARGETS)
        self.assertTrue(names, "TeleVyr has controls with tooltips — " + where)
        for n, name in enumerate(names):
            self.js("document.querySelectorAll('[data-tooltip-probe]')[arguments[0]].focus()", n)
            self.wait_js("const t = document.querySelector('[role=\"tooltip\"]');"
                         " return !!t && t.style.left !== '' && (document.activeElement.getAttribute('aria-describedby') || '').includes(t.id)",
                         "the tooltip of %s — %s" % (name, where))
            seen = self.js(TOOLTIP_SEEN)
            said = "%s's tooltip — %s: %s" % (name, where, json.dumps(seen))
            self.assertFalse(crosses(seen["tip"], seen["target"]), "the tooltip covers its control: " + said)
            for shown in seen["readable"]:
                self.assertFalse(crosses(seen["tip"], shown["box"]), "the tooltip covers %r: %s" % (shown["text"], said))
        self.js("document.activeElement && document.activeElement.blur();"
                "document.querySelectorAll('[data-tooltip-probe]').forEach(e => delete e.dataset.tooltipProbe)")

    def check_legal_back(self):
        """Terms and Privacy opened from the sign-in page lead back to it: by the Back link, by
        Escape, Alt+Left and Backspace. (The driver presses only the main mouse buttons; the
        page's reading of the back button is checked in the front end's tests.)"""
        s = self.session
        ways = [
            ("the Back link", lambda: s.click_button("Back", within="document.querySelector('main')")),
            ("Escape", lambda: s.press_keys("\ue00c")),
            ("Alt+Left", lambda: s.press_chord("\ue00a", "\ue012")),
            ("Backspace", lambda: s.press_keys("\ue003")),
        ]
        for n, (way, go_back) in enumerate(ways):
            theme = ("light", "dark")[n % 2]
            self.set_theme(theme)
            link = ("Terms of Service", "Privacy Policy")[n % 2]
            self.go("#/welcome", "!!document.querySelector('input[name=\"email\"]')")
            self.js("[...document.querySelectorAll('.welcome__legal a')].find(a => a.textContent === arguments[0]).click()", link)
            self.wait_js("return document.querySelector('main h1')?.textContent === %s" % json.dumps(link), link)
            if n < 2:
                self.shoot("legal-%s" % theme)
            self.js("document.activeElement && document.activeElement.blur()")
            with self.subTest(check="legal back", way=way):
                go_back()
                self.wait_js("return location.hash === '#/welcome' && !!document.querySelector('input[name=\"email\"]')",
                             "the sign-in page again after %s on %s" % (way, link))
        self.set_theme("light")

    def check_documents(self, base):
        """A knowledge base's documents: each kind under its name, and the row's actions apart."""
        s = self.session
        uploaded = s.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__OLVARN_IPC__.invoke('api_upload', new TextEncoder().encode(arguments[0]),"
            " {headers: {'X-Vyr-File-Name': 'policy.md', 'X-Vyr-Kb': arguments[1]}})"
            ".then(v => done(v), e => done({error: e}));",
            "# Refund policy\nRefunds are paid within 14 days.\n", base)
        self.assertEqual(uploaded.get("status"), 201, uploaded)
        for theme in ("light", "dark"):
            self.set_theme(theme)
            self.go("#/knowledge-base/" + base, "!!document.querySelector('.documents-table td')")
            self.shoot("knowledge-base-%s" % theme)
            look = self.js(DOCUMENTS_LOOK)
            said = "the documents (%s): %s" % (theme, json.dumps(look))
            with self.subTest(check="documents", theme=theme):
                self.assertGreater(look["kindTop"], look["nameBottom"] - 2, "the kind sits under the name — " + said)
                self.assertGreaterEqual(look["gap"], 4, "View and Remove keep apart — " + said)
        self.set_theme("light")

    def check_widths(self):
        """At a wide window every page's content runs as wide and starts at the same place; the
        dashboard's cards fill their rows."""
        self.set_size(1600, 1000)
        widths = {}
        rows = None
        for name, path, ready, _ in SIGNED_IN:
            self.go(path, ready)
            widths[name] = self.js(CONTENT_BOX)
            if name == "dashboard":
                self.shoot("dashboard-1600x1000")
                rows = self.js(DASHBOARD_ROWS)
        self.set_size(1200, 800)
        self.assertEqual(len({json.dumps(w) for w in widths.values()}), 1, "one content width: %s" % json.dumps(widths))
        for row in rows:
            self.assertGreaterEqual(row["filled"], 0.95, "the dashboard's cards fill their rows: %s" % rows)

    def check_smallest(self):
        """At the window's smallest size the pages fit: nothing pushes them sideways, the main
        action keeps off the heading and the date stays on one line."""
        self.set_size(300, 240)
        for theme in ("light", "dark"):
            self.set_theme(theme)
            for name, path, ready, _ in SIGNED_IN:
                self.go(path, ready)
                self.shoot("%s-300x240-%s" % (name, theme))
                seen = self.js(SMALLEST)
                with self.subTest(page=name, theme=theme, size="300x240"):
                    self.assertLessEqual(seen["overflow"], 0, "nothing pushes %s sideways: %s" % (name, seen))
                    self.assertEqual(seen["covered"], [], "nothing covers the heading of %s: %s" % (name, seen))
                    self.assertLessEqual(seen["dateLines"], 1, "the date is one line on %s: %s" % (name, seen))
        self.set_theme("light")
        self.set_size(1200, 800)

    def check_editors(self, notes):
        """The note editor's formatting bar, in both of its modes, is icons in one Tab stop with
        the arrow keys inside it, and the script's text box reads as text."""
        s = self.session
        os.makedirs(notes, exist_ok=True)
        with open(os.path.join(notes, "Call notes.md"), "w", encoding="utf-8") as f:
            f.write("# Renewal call\n\nAsk about the **two-year** term.\n")
        for theme in ("light", "dark"):
            self.set_theme(theme)
            for mode in ("rich", "source"):
                self.js("localStorage.setItem('vyr.noteMode.page', arguments[0])", mode)
                self.go("#/notes", "!!document.querySelector('[role=treeitem][data-path=\"Call notes.md\"]')")
                self.js("document.querySelector('[role=treeitem][data-path=\"Call notes.md\"]').click()")
                self.wait_js("return !!document.querySelector('main [role=toolbar] button') && !!document.querySelector('main [aria-label=\"Note text\"]')",
                             "the note's editor")
                self.shoot("notes-editor-%s-%s" % (mode, theme))
                where = "the %s note editor (%s)" % (mode, theme)
                bar = self.js(EDITOR_BAR)
                with self.subTest(check="formatting bar", mode=mode, theme=theme):
                    self.assertEqual(bar["textButtons"], [], "every formatting button is an icon — %s: %s" % (where, bar))
                    self.assertEqual(len(bar["stops"]), 1, "the bar is one Tab stop — %s: %s" % (where, bar))
                    self.js("document.querySelector('main [role=toolbar] button[tabindex=\"0\"]').focus()")
                    s.press_keys("\ue014")  # Right
                    moved = self.js("return document.activeElement.getAttribute('aria-label')")
                    self.assertEqual(moved, bar["labels"][1], "Right moves to the next button — " + where)
                    s.press_keys("\ue004")  # Tab
                    left = self.js("return document.activeElement.getAttribute('aria-label')")
                    self.assertEqual(left, "Note text", "Tab leaves the bar for the text — " + where)
                    self.js("document.activeElement.blur()")
            self.go("#/scripts", "!!document.querySelector('[role=treeitem][data-path=\"Renewal pitch.md\"]')")
            self.js("document.querySelector('[role=treeitem][data-path=\"Renewal pitch.md\"]').click()")
            self.wait_js("return !!document.querySelector('textarea[aria-label=\"Script text\"]')", "the script's editor")
            self.shoot("scripts-editor-%s" % theme)
            box = self.js("const t = getComputedStyle(document.querySelector('textarea[aria-label=\"Script text\"]'));"
                          "return {font: t.fontFamily, padding: parseFloat(t.paddingLeft), radius: parseFloat(t.borderTopLeftRadius)}")
            with self.subTest(check="script box", theme=theme):
                self.assertNotIn("mono", box["font"], "the script reads as text — %s" % box)
                self.assertGreaterEqual(box["padding"], 12, "the script has room inside its box — %s" % box)
                self.assertGreater(box["radius"], 0, box)
        # TeleVyr's notes side is looked at later without any note.
        os.remove(os.path.join(notes, "Call notes.md"))
        self.go("#/dashboard", "!!document.querySelector('main h1')")
        self.set_theme("light")

    def visit(self, pages, label):
        for theme in ("light", "dark"):
            self.set_theme(theme)
            for name, path, ready, primary in pages:
                self.go(path, ready)
                self.shoot_page("%s-%s" % (name, theme))
                # Each page is judged on its own, so that one page's fault leaves the others judged.
                with self.subTest(page=name, theme=theme):
                    self.check_page(name, theme, primary)
                    if name.startswith("settings"):
                        self.check_keybindings("%s %s" % (name, theme))
                    if name == "meeting":
                        menus = self.js("return document.querySelectorAll('.meeting-header [aria-haspopup=\"menu\"]').length")
                        self.assertEqual(menus, 1, "the meeting has one menu of its actions")
                if name in ("agents", "agent"):
                    with self.subTest(page=name, theme=theme, check="pictures"):
                        self.check_agent_pictures("%s (%s)" % (name, theme))
                if name in ("agent", "knowledge-bases"):
                    with self.subTest(page=name, theme=theme, check="meters"):
                        for meter in self.js(BAR_METERS):
                            self.assertTrue(meter["track"], "the meter %r shows its track — %s (%s)" % (meter["label"], name, theme))
                if name == "agent":
                    with self.subTest(page=name, theme=theme, check="try"):
                        self.check_try_composer(theme)
                if name == "plan":
                    with self.subTest(page=name, theme=theme, check="plan rows"):
                        rows = self.js(CARD_ROWS, ".plans > li")
                        self.assertEqual(len({len(r) for r in rows}), 1, "the plans fill whole rows: %s" % rows)
                if name.startswith("tutorials"):
                    with self.subTest(page=name, theme=theme, check="tutorial rows"):
                        for row in self.js(CARD_ROWS, ".tutorial-card"):
                            self.assertEqual(len(set(row)), 1, "each tutorial's Start is level with its row's: %s" % row)
                if name == "meeting":
                    with self.subTest(page=name, theme=theme, check="transcript"):
                        look = self.js(TRANSCRIPT_LOOK)
                        self.assertTrue(all(g >= 4 for g in look["gaps"]), "the transcript's tools keep apart: %s" % look)
                        self.assertEqual(look["border"], "0px", "a speaker's name reads as a name, not a button: %s" % look)
                        self.assertNotEqual(look["colour"], look["text"], "a speaker's name is in their side's colour: %s" % look)

    # ---- the journey -----------------------------------------------------------------------

    def test_look(self):
        s = self.session
        self.set_size(1200, 800)

        # A first-time user: nothing on this computer says an account was used here before.
        self.wait_js("return location.hash === '#/welcome' && !!document.querySelector('main h1')", "the welcome page")
        with self.subTest(page="welcome, first time"):
            first = self.js("return document.querySelector('main h1').textContent")
            self.assertEqual(first, "Welcome to Olvarn")
            self.assertTrue(self.js("return !!document.querySelector('.welcome img.welcome__mark') && document.querySelector('.welcome img.welcome__mark').naturalWidth > 0"),
                            "the welcome page shows the brand mark")
            self.assertTrue(self.js("return !!document.querySelector('.welcome img.welcome__wordmark') && document.querySelector('.welcome img.welcome__wordmark').naturalWidth > 0"),
                            "the welcome page shows the wordmark")
        self.visit(SIGNED_OUT, "signed out")
        self.check_legal_back()

        # The keybindings table at a narrower window.
        self.set_size(900, 700)
        self.set_theme("light")
        self.go("#/settings", "!!document.querySelector('tr[data-action=\"answer\"]')")
        self.check_keybindings("settings at 900x700")
        self.shoot("settings-900x700")
        self.set_size(1200, 800)

        # Sign in with the form; the dashboard's tour is skipped as a user would.
        self.go("#/welcome", "!!document.querySelector('input[name=\"email\"]')")
        s.send_keys(s.find_css('input[name="email"]'), "ada@example.com")
        s.send_keys(s.find_css('input[name="password"]'), "correct horse")
        s.click(s.find_css('button[type="submit"]'))
        self.wait_js("return location.hash === '#/dashboard'", "the dashboard")
        s.skip_dashboard_tour()
        made = s.invoke("api_request", {"method": "POST", "path": "/knowledge-bases", "body": {"name": "Support"}})
        self.assertEqual(made["value"]["status"], 201, made)
        self.visit(SIGNED_IN, "signed in")
        self.check_documents(made["value"]["body"]["knowledgeBase"]["id"])
        self.check_widths()
        self.check_smallest()

        # The start dialog: the built-in agent with its mascot, the dialog's own main action.
        for theme in ("light", "dark"):
            self.set_theme(theme)
            self.go("#/dashboard", "document.querySelector('.count-card__value')?.textContent === '2'")
            s.click_button("Start session")
            self.wait_js("return !!document.querySelector('[role=\"dialog\"] input[value=\"%s\"]')" % AGENT, "the agent list")
            mascot = self.js("const m = document.querySelector('[role=\"dialog\"] .agent-option .mascot'); return m && m.complete && m.naturalWidth")
            self.shoot("start-dialog-%s" % theme)
            with self.subTest(page="start dialog", theme=theme):
                self.assertGreater(mascot or 0, 0, "the built-in agent shows its mascot")
                self.check_page("start dialog", theme, "Use this agent", dialog=True)
            s.click_button("Cancel", within="document.querySelector('[role=\"dialog\"]')")
            self.wait_js("return !document.querySelector('[role=\"dialog\"]')", "the dialog closing")

        # Dialogs on the one modal in both themes: an agent's details, a new knowledge base, and a
        # meeting's speakers, whose buttons stay in its scrolling body.
        for theme in ("light", "dark"):
            self.set_theme(theme)
            for name, path, ready, opener, within in (
                ("new-agent-dialog", "#/agents", "!!document.querySelector('.template-card')", "New agent", "document"),
                ("new-knowledge-base-dialog", "#/knowledge-base", "!!document.querySelector('main h1')",
                 "New knowledge base", "document"),
                ("name-speakers-dialog", "#/meetings/" + MEETING, "!!document.querySelector('.meeting-transcript')",
                 "Name Speaker 1", "document.querySelector('.meeting-transcript')"),
            ):
                self.go(path, ready)
                s.click_button(opener, within=within)
                self.wait_js("return !!document.querySelector('[role=\"dialog\"][aria-modal=\"true\"] h2')", name)
                self.shoot("%s-%s" % (name, theme))
                with self.subTest(page=name, theme=theme):
                    self.check_page(name, theme, None, dialog=True)
                    inside = self.js("const d = document.querySelector('[role=\"dialog\"][aria-modal=\"true\"]').getBoundingClientRect();"
                                     "return d.left >= 0 && d.top >= 0 && d.right <= innerWidth && d.bottom <= innerHeight")
                    self.assertTrue(inside, "the dialog stays inside the window — " + name)
                    held = self.js("return document.querySelector('[role=\"dialog\"][aria-modal=\"true\"]').contains(document.activeElement)")
                    self.assertTrue(held, "focus is inside the dialog — " + name)
                    if name == "name-speakers-dialog":
                        look = self.js(SPEAKERS_LOOK)
                        said = "%s (%s): %s" % (name, theme, json.dumps(look))
                        self.assertEqual(look["spinner"], "textfield", "the count is a plain field, not the engine's spinner — " + said)
                        self.assertLess(look["button"], 0.5 * look["dialog"], "Group voices is as wide as its text — " + said)
                        self.assertTrue(all(b > 0 for b in look["rowBorders"]), "each voice is a block of its own — " + said)
                        self.assertTrue(all(g >= 8 for g in look["rowGaps"]), "the voices keep apart — " + said)
                self.js("document.querySelector('[role=\"dialog\"][aria-modal=\"true\"]')"
                        ".dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))")
                self.wait_js("return !document.querySelector('[role=\"dialog\"][aria-modal=\"true\"]')", name + " closing")
        # At a small window the dialog still fits: its body scrolls, its title and buttons stay.
        self.set_theme("dark")
        self.set_size(420, 340)
        self.go("#/agents", "!!document.querySelector('.template-card')")
        s.click_button("New agent")
        self.wait_js("return !!document.querySelector('[role=\"dialog\"][aria-modal=\"true\"] h2')", "the small dialog")
        self.shoot("new-agent-dialog-420x340")
        fit = self.js("const d = document.querySelector('[role=\"dialog\"][aria-modal=\"true\"]');"
                      "const r = d.getBoundingClientRect(), b = d.querySelector('.modal__actions').getBoundingClientRect();"
                      "return {inside: r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight,"
                      " buttons: b.bottom <= innerHeight, scrolls: d.querySelector('.modal__body').scrollHeight > d.querySelector('.modal__body').clientHeight}")
        self.assertEqual(fit, {"inside": True, "buttons": True, "scrolls": True}, "the dialog at 420x340")
        self.js("document.querySelector('[role=\"dialog\"][aria-modal=\"true\"]')"
                ".dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))")
        self.wait_js("return !document.querySelector('[role=\"dialog\"][aria-modal=\"true\"]')", "the small dialog closing")
        self.set_size(1200, 800)

        # A user who signed in here before is welcomed back.
        self.set_theme("light")
        s.click(s.find_css(".account > button"))
        self.wait_js("return !!document.querySelector('.account__menu')", "the account menu")
        s.click_button("Sign out", within="document.querySelector('.account__menu')")
        self.wait_js("return location.hash === '#/welcome' && document.querySelector('main h1')?.textContent === 'Welcome back'",
                     "the welcome back")
        s.send_keys(s.find_css('input[name="email"]'), "ada@example.com")
        s.send_keys(s.find_css('input[name="password"]'), "correct horse")
        s.click(s.find_css('button[type="submit"]'))
        self.wait_js("return location.hash === '#/dashboard'", "the dashboard again")

        # TeleVyr's tab in the session overlay, with a script open.
        folders = s.invoke("library_folders")
        self.assertTrue(folders["ok"], folders)
        scripts = folders["value"]["scripts"]["path"]
        os.makedirs(scripts, exist_ok=True)
        with open(os.path.join(scripts, "Renewal pitch.md"), "w", encoding="utf-8") as f:
            f.write(SCRIPT)
        self.check_editors(folders["value"]["notes"]["path"])
        for width, height in ((800, 500), (1200, 800)):
            self.set_size(width, height)
            if not self.js("return location.hash.startsWith('#/session/')"):
                s.click_button("Start session")
                s.click_button("Use this agent", within="document.querySelector('[role=\"dialog\"]')")
                self.wait_js("return document.documentElement.classList.contains('overlay-window')"
                             " && !!document.querySelector('main.overlay .overlay-panels')", "the overlay")
                self.js("document.querySelector('[role=tab][data-view=\"televyr\"]').click()")
                self.wait_js("return !!document.querySelector('[role=treeitem][data-path=\"Renewal pitch.md\"]')", "the script in the side panel")
                self.js("document.querySelector('[role=treeitem][data-path=\"Renewal pitch.md\"]').click()")
                self.wait_js("return !!document.querySelector('.teleprompter__reader .md-heading')", "the script on the stage")
            tele = self.js(r"""
              const bar = document.querySelector('.televyr [role="toolbar"][aria-label="Teleprompter controls"]');
              const switcher = document.querySelector('.televyr [role="radiogroup"][aria-label="Teleprompter source"], .televyr [role="group"][aria-label="Teleprompter source"]');
              const speed = document.querySelector('.televyr [role="group"][aria-label="Reading speed"]');
              const text = document.querySelector('.televyr').innerText;
              return {
                iconsNamed: [...bar.querySelectorAll('button')].filter(b => b.querySelector('svg'))
                  .every(b => (b.getAttribute('aria-label') || b.textContent.trim()) !== '' && !!b.dataset.tooltip),
                segmented: switcher && getComputedStyle(switcher).display.includes('flex') && switcher.classList.contains('segmented'),
                speed: !!speed && speed.querySelectorAll('button').length === 2,
                glyphs: [...text.matchAll(/[\u2190-\u21ff\u2300-\u23ff\u2460-\u27bf\u2900-\u2bff\u22ef\u00d7\u2022]/g)].map(m => m[0]),
                overflow: bar.scrollWidth - bar.clientWidth,
                // The time left, and whether it keeps off the script's reader.
                left: (() => {
                  const chip = document.querySelector('.televyr .teleprompter__left');
                  const r = document.querySelector('.televyr .teleprompter__reader');
                  if (!chip || !r) return null;
                  const a = chip.getBoundingClientRect(), b = r.getBoundingClientRect();
                  return {text: chip.textContent, apart: a.bottom <= b.top || a.top >= b.bottom || a.right <= b.left || a.left >= b.right};
                })(),
              };
            """)
            where = "TeleVyr at %dx%d: %s" % (width, height, json.dumps(tele))
            self.shoot("televyr-%dx%d" % (width, height))
            self.assertTrue(tele["iconsNamed"], "every icon button is named and has its tooltip — " + where)
            self.assertTrue(tele["segmented"], "Script and Answers are one segmented switch — " + where)
            self.assertTrue(tele["speed"], "the speed is one control — " + where)
            self.assertEqual(tele["glyphs"], [], where)
            self.assertLessEqual(tele["overflow"], 0, "the bar fits — " + where)
            self.assertIsNotNone(tele["left"], "the stage tells the time left — " + where)
            self.assertTrue(tele["left"]["apart"], "the time left keeps off the script — " + where)
            with self.subTest(check="view tabs", size="%dx%d" % (width, height)):
                # Read once the segments' colour changes have run their course.
                self.wait_js("return [...document.querySelectorAll('.overlay [role=\"tablist\"][aria-label=\"Views\"] [role=tab],"
                             " .televyr [role=\"group\"][aria-label=\"Teleprompter source\"] button')]"
                             ".every(e => e.getAnimations().length === 0)", "the switches at rest")
                views = self.js(VIEW_TABS)
                said = "%s: %s" % (where, json.dumps(views))
                self.assertTrue(views["segmented"], "the view tabs are a segmented control — " + said)
                self.assertEqual(views["frames"][0], views["frames"][1], "the view tabs are framed as the other switches — " + said)
                self.assertEqual(len(views["segments"]), 1, "the view tabs' segments look as the other switches' — " + said)
                self.assertEqual(views["chosen"][0], views["chosen"][1], "the chosen view looks as the chosen source — " + said)
                self.assertEqual(views["icons"], [True, True], "each view tab shows its icon — " + said)
            # The notes side, with no note yet: no tooltip covers its line or the control it names.
            self.js("[...document.querySelectorAll('.televyr__side-tabs [role=tab]')].find(t => t.textContent.trim() === 'Notes').click()")
            self.wait_js("return !!document.querySelector('.televyr__side .televyr-empty')", "the notes side's empty line")
            with self.subTest(check="tooltips", size="%dx%d" % (width, height)):
                self.check_televyr_tooltips("TeleVyr at %dx%d" % (width, height))
            self.js("[...document.querySelectorAll('.televyr__side-tabs [role=tab]')].find(t => t.textContent.trim() === 'Scripts').click()")
            self.wait_js("return !!document.querySelector('[role=treeitem][data-path=\"Renewal pitch.md\"]')", "the scripts side again")


if __name__ == "__main__":
    HOST, SERVER, SHOTS = sys.argv[1:4]
    os.makedirs(SHOTS, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v"])
