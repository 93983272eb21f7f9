"""The public website build in a plain WebKit browser: the prerendered files of web/dist-site are
served from a static server on 127.0.0.1 and opened through WebKitWebDriver. Every page loads
outside the desktop shell, takes its head from the site map, and makes no command call (the
server slips a recorder in where the shell's bridge would be, without the desktop flag). The
desktop build carries none of the website's pages.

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

PAGES = [
    ("/", "Olvarn · AI meeting assistant in a private overlay"),
    ("/download/", "Download Olvarn"),
    ("/compare/", "Compare meeting assistants · Olvarn"),
    ("/notewell-alternative/", "Notewell alternative · Olvarn"),
    ("/features/knowledge-base/", "Answers from your own documents · Olvarn"),
    ("/privacy/", "Privacy Policy · Olvarn"),
]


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
        cls.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(cls.root, cls.requests))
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
    unittest.main(argv=[sys.argv[0], "-v"])
