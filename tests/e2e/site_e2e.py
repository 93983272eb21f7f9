"""The public website build in a plain WebKit browser: the prerendered files of web/dist-site are
served from a static server on 127.0.0.1 and opened through WebKitWebDriver. Every page loads
outside the desktop shell, takes its head from the site map, and makes no command call (the
server slips a recorder in where the shell's bridge would be, without the desktop flag). Its
headings are in the brand's display face, the hero's figure keeps clear of the headline at a wide
and a narrow window, and the icons the head names are drawn for their places. The desktop build
carries none of the website's pages.

Usage:
    site_e2e.py <web folder>
"""

import glob
import http.server
import json
import os
import sys
import tempfile
import threading
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from webdriver import Session, private_environment  # noqa: E402

WEB = None

# What a page could reach of a bridge: every use is recorded, nothing answers.
RECORDER = (
    "<script>window.__olvarnCalls = [];"
    "window.__OLVARN_IPC__ = {"
    " invoke(c) { window.__olvarnCalls.push(String(c)); return Promise.reject('recorded'); },"
    " transformCallback() { window.__olvarnCalls.push('transformCallback'); return 0; },"
    " unregisterCallback() {} };"
    # Hydration problems and other page errors, which React reports as errors on the window.
    "window.__olvarnErrors = [];"
    "addEventListener('error', e => window.__olvarnErrors.push(String(e.message)));"
    "const logError = console.error; console.error = (...a) => { window.__olvarnErrors.push(a.map(String).join(' '));"
    " logError.apply(console, a); };</script>"
)

# Where the screenshots go (the second argument), or None.
SHOTS = None

# The look of a page of text: the height of its picture of the product, the links of the header's
# and the footer's rows drawn underlined, and for each table and question card its border width and
# its cells' (or its own) padding.
LOOK = r"""
const picture = document.querySelector('main#content .product-picture');
const underlined = [...document.querySelectorAll('.site-header nav a, .site-footer nav a')]
  .filter(a => getComputedStyle(a).textDecorationLine.includes('underline')).map(a => a.textContent);
const cards = [...document.querySelectorAll('main#content table, main#content .faq > div')].map(e => {
  const padded = e.tagName === 'TABLE' ? e.querySelector('td') : e;
  const style = getComputedStyle(e);
  return {tag: e.tagName, border: parseFloat(style.borderTopWidth), padding: parseFloat(getComputedStyle(padded).paddingLeft)};
});
return {picture: picture ? picture.getBoundingClientRect().height : 0, underlined, cards};
"""

PAGES = [
    ("/", "Olvarn · AI meeting assistant beside your call"),
    ("/download/", "Download Olvarn"),
    ("/compare/", "Compare meeting assistants · Olvarn"),
    ("/notewell-alternative/", "Notewell alternative · Olvarn"),
    ("/features/knowledge-base/", "Answers from your own documents · Olvarn"),
    ("/privacy/", "Privacy Policy · Olvarn"),
]


# The icons the page's head names, as the browser decodes them: for each of the touch icon and the
# web app's maskable icons, whether its four corners are opaque; and the favicon's 16-pixel image:
# its size and how many of its pixels are the mascot's dark face colour (#0e2a33).
ICONS = r"""
const done = arguments[arguments.length - 1];
const decode = (blob) => new Promise((resolve, reject) => {
  const image = new Image();
  image.onload = () => {
    const canvas = document.createElement('canvas');
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    const g = canvas.getContext('2d');
    g.drawImage(image, 0, 0);
    resolve(g.getImageData(0, 0, canvas.width, canvas.height));
  };
  image.onerror = () => reject(new Error('undecodable image'));
  image.src = URL.createObjectURL(blob);
});
const fetched = async (href) => {
  const reply = await fetch(href);
  if (!reply.ok) throw new Error(href + ': ' + reply.status);
  return reply;
};
const corners = (d) => [[0, 0], [d.width - 1, 0], [0, d.height - 1], [d.width - 1, d.height - 1]]
  .map(([x, y]) => d.data[(y * d.width + x) * 4 + 3]);
(async () => {
  const link = (rel) => document.querySelector('link[rel="' + rel + '"]')?.href;
  const filled = {};
  const touch = link('apple-touch-icon');
  filled[touch] = corners(await decode(await (await fetched(touch)).blob()));
  const manifest = await (await fetched(link('manifest'))).json();
  const maskable = manifest.icons.filter((i) => (i.purpose || '').split(' ').includes('maskable'));
  for (const icon of maskable) {
    const href = new URL(icon.src, location.href).href;
    filled[href] = corners(await decode(await (await fetched(href)).blob()));
  }
  const ico = await (await fetched(document.querySelector('link[rel="icon"][href$=".ico"]').href)).arrayBuffer();
  const view = new DataView(ico);
  let small = null;
  for (let n = 0; n < view.getUint16(4, true); n++) {
    const at = 6 + 16 * n;
    if (view.getUint8(at) !== 16) continue;
    const length = view.getUint32(at + 8, true), offset = view.getUint32(at + 12, true);
    const d = await decode(new Blob([ico.slice(offset, offset + length)], {type: 'image/png'}));
    let dark = 0;
    for (let p = 0; p < d.data.length; p += 4) {
      const [r, g, b, a] = d.data.slice(p, p + 4);
      if (a > 200 && Math.hypot(r - 14, g - 42, b - 51) < 60) dark++;
    }
    small = {width: d.width, height: d.height, dark};
  }
  return {filled, maskable: maskable.map((i) => i.sizes), small};
})().then(done, (e) => done({error: String(e)}));
"""

# Where the hero's figure and its text lie once the figure is drawn, and how far the page runs past
# the window's width.
HERO = """
const box = (e) => { const r = e.getBoundingClientRect(); return {left: r.left, top: r.top, right: r.right, bottom: r.bottom}; };
const canvas = document.querySelector('.hero .hero__canvas');
return {figure: box(canvas), text: [...document.querySelectorAll('.hero__text > *')].map(e => ({tag: e.tagName, box: box(e)})),
        overflow: document.documentElement.scrollWidth - innerWidth};
"""


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # A page left while a file was still on its way (the next navigation) is no fault.
        if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            super().handle_error(request, client_address)


def make_handler(root, requests):
    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=root, **kwargs)

        def log_message(self, *args):
            pass

        def do_GET(self):
            requests.append(self.path)
            path, _, query = self.path.partition("?")
            # "?stale=<path>" answers with the file of another page, as a host with old files would.
            if query.startswith("stale="):
                path = query[len("stale="):]
            if path.endswith("/") and os.path.isfile(os.path.join(root, path.lstrip("/"), "index.html")):
                with open(os.path.join(root, path.lstrip("/"), "index.html"), encoding="utf-8") as f:
                    page = f.read().replace("<head>", "<head>" + RECORDER, 1).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)
                return
            super().do_GET()

    return Handler


class WebsiteBuild(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = os.path.join(WEB, "dist-site")
        cls.requests = []
        cls.httpd = Server(("127.0.0.1", 0), make_handler(cls.root, cls.requests))
        cls.origin = "http://127.0.0.1:%d" % cls.httpd.server_address[1]
        threading.Thread(target=cls.httpd.serve_forever, daemon=True).start()
        browsers = glob.glob("/usr/lib/*/webkit2gtk-4.1/MiniBrowser")
        if not browsers:
            raise unittest.SkipTest("MiniBrowser (libwebkit2gtk-4.1-0) is not installed")
        env = private_environment(tempfile.mkdtemp(prefix="olvarn-site-"))
        cls.session = Session(browsers[0], args=["--automation"], env=env)

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        cls.httpd.shutdown()

    def open(self, path, title):
        s = self.session
        s.navigate(self.origin + path)
        s.wait_for("return document.title === %s && !!document.querySelector('main#content h1')" % json.dumps(title))

    def test_pages_are_prerendered(self):
        # Without running any script, each file already carries its page and its head.
        for path, title in PAGES:
            with urllib.request.urlopen(self.origin + path, timeout=10) as reply:
                html = reply.read().decode()
            self.assertIn("<title>%s</title>" % title.replace("&", "&amp;"), html, path)
            self.assertIn('<link rel="canonical"', html, path)
            self.assertIn('<main id="content"', html, path)
            self.assertIn("Skip to content", html, path)
            self.assertIn('<div id="root" data-prerendered="%s">' % (path.rstrip("/") or "/"), html, path)

    def test_pages_load_without_the_bridge_and_call_no_command(self):
        s = self.session
        for path, title in PAGES:
            self.open(path, title)
            seen = s.execute(
                "return {desktop: window.__OLVARN_DESKTOP__ === true, calls: window.__olvarnCalls, errors: window.__olvarnErrors,"
                " canonical: document.querySelector('link[rel=canonical]').href,"
                " image: document.querySelector('meta[property=\"og:image:alt\"]').content}")
            self.assertFalse(seen["desktop"], path)
            self.assertEqual(seen["calls"], [], path)
            # The prerendered page was taken over in place, without a mismatch.
            self.assertEqual(seen["errors"], [], path)
            self.assertTrue(seen["canonical"].endswith(path.rstrip("/") or "/"), seen["canonical"])
            self.assertTrue(seen["image"], path)

    def test_markup_of_another_page_is_replaced_not_taken_over(self):
        s = self.session
        s.navigate(self.origin + "/privacy/?stale=/download/")
        s.wait_for("return document.title === 'Privacy Policy · Olvarn' && !!document.querySelector('main#content h1')")
        seen = s.execute("return {errors: window.__olvarnErrors, h1: document.querySelector('main#content h1').textContent,"
                         " marked: document.getElementById('root').dataset.prerendered}")
        # The download page's markup was dropped for a fresh render, so nothing mismatched.
        self.assertEqual(seen["errors"], [])
        self.assertEqual(seen["marked"], "/download")
        self.assertNotIn("Download", seen["h1"])

    def test_links_move_through_the_history_router(self):
        s = self.session
        self.open("/", PAGES[0][1])
        # The hero loads its animation module after the first paint.
        s.wait_for("return performance.getEntriesByType('resource').some(e => /three\\.module/.test(e.name))")
        s.execute("window.__samePage = true;"
                  "[...document.querySelectorAll('.site-footer a')].find(a => a.textContent === 'Support').click()")
        s.wait_for("return document.title === 'Support · Olvarn'")
        state = s.execute("return {path: location.pathname, same: window.__samePage === true, calls: window.__olvarnCalls,"
                          " top: window.scrollY}")
        self.assertEqual(state, {"path": "/support", "same": True, "calls": [], "top": 0})
        # The head follows the page: the canonical address is the new page's.
        self.assertTrue(s.execute("return document.querySelector('link[rel=canonical]').href.endsWith('/support')"))

    def test_headings_are_in_the_display_face(self):
        s = self.session
        for path, title in PAGES:
            self.open(path, title)
            # The face is fetched once a heading needs it.
            s.wait_for("return [...document.fonts].some(f => f.family.replace(/\"/g, '') === 'Fredoka' && f.status === 'loaded')")
            faces = s.execute("return [...document.querySelectorAll('main#content h1, main#content h2, .site-header__brand')]"
                              ".map(e => [e.textContent.trim(), getComputedStyle(e).fontFamily.split(',')[0].replace(/\"/g, '').trim()])")
            self.assertTrue(faces, path)
            for text, face in faces:
                self.assertEqual(face, "Fredoka", "%s: %r" % (path, text))

    def test_landing_page_fits_and_its_figure_keeps_clear_of_the_text(self):
        s = self.session
        rect = "/session/%s/window/rect" % s.id
        before = s._request("GET", rect)["value"]
        self.addCleanup(lambda: s._request("POST", rect, {"width": before["width"], "height": before["height"]}))
        for width in (1200, 520):
            s._request("POST", rect, {"width": width, "height": 900})
            self.open("/", PAGES[0][1])
            s.wait_for("const c = document.querySelector('.hero .hero__canvas'); return !!c && c.getBoundingClientRect().width > 0")
            seen = s.execute(HERO)
            figure = seen["figure"]
            self.assertLessEqual(seen["overflow"], 0, "the page fits a %d px window: %s" % (width, seen))
            self.assertGreater(figure["bottom"] - figure["top"], 100, "the figure has room at %d: %s" % (width, seen))
            for part in seen["text"]:
                b = part["box"]
                apart = (b["right"] <= figure["left"] or b["left"] >= figure["right"] or
                         b["bottom"] <= figure["top"] or b["top"] >= figure["bottom"])
                self.assertTrue(apart, "the figure's lines cross the %s at %d px: %s" % (part["tag"], width, seen))

    def test_icons_are_drawn_for_their_places(self):
        s = self.session
        self.open("/", PAGES[0][1])
        icons = s.execute_async(ICONS)
        self.assertNotIn("error", icons, icons)
        # The touch icon and the maskable icons fill their square: a home screen cuts its own shape.
        self.assertEqual(sorted(icons["maskable"]), ["192x192", "512x512"], icons)
        for href, alphas in icons["filled"].items():
            self.assertEqual(alphas, [255] * 4, "%s has transparent corners" % href)
        # The tab's 16-pixel icon is drawn for that size: the face keeps whole dark pixels (eyes and
        # smile), where the big icon scaled down smears them into grey.
        self.assertEqual((icons["small"] or {}).get("width"), 16, icons)
        self.assertGreaterEqual(icons["small"]["dark"], 4, icons)

    def test_pages_of_text_are_drawn_in_the_app_look(self):
        # A page of text shows the picture of the product; its tables and questions are cards with
        # room inside; the rows of links are not underlined. Each page is kept as a screenshot.
        s = self.session
        pages = [path for path, _ in PAGES[1:5]] + ["/visibility-benchmark/", "/support/"]
        for path in pages:
            s.navigate(self.origin + path)
            s.wait_for("return !!document.querySelector('main#content h1') && window.__olvarnErrors !== undefined")
            seen = s.execute(LOOK)
            if SHOTS:
                s.screenshot(os.path.join(SHOTS, "site%s.png" % path.rstrip("/").replace("/", "-")))
            self.assertGreater(seen["picture"], 120, "%s has no picture of the product: %s" % (path, seen))
            self.assertEqual(seen["underlined"], [], path)
            for part in seen["cards"]:
                self.assertGreater(part["border"], 0, "%s: %s" % (path, part))
                self.assertGreaterEqual(part["padding"], 8, "%s: %s" % (path, part))
            if path == "/visibility-benchmark/":
                self.assertTrue(any(p["tag"] == "TABLE" for p in seen["cards"]), seen)
            if path == "/support/":
                self.assertTrue(any(p["tag"] == "DIV" for p in seen["cards"]), seen)

    def test_desktop_build_has_no_website_pages(self):
        bundles = glob.glob(os.path.join(WEB, "dist", "assets", "*.js"))
        self.assertTrue(bundles, "the desktop build is missing")
        for bundle in bundles:
            with open(bundle, encoding="utf-8") as f:
                text = f.read()
            for marker in ("notewell-alternative", "visibility-benchmark", "olvarn-cookie-settings"):
                self.assertNotIn(marker, text, bundle)


if __name__ == "__main__":
    WEB = sys.argv[1]
    SHOTS = sys.argv[2] if len(sys.argv) > 2 else None
    if SHOTS:
        os.makedirs(SHOTS, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v"])
