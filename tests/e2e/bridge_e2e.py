"""End-to-end tests of the program's real window: WebKitWebDriver starts the program under
automation, the tests call commands through the page's bridge and follow events pushed from the
native side. A second plain launch checks the single-instance hand-over.

Usage: bridge_e2e.py <e2e host binary> <program binary>
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from webdriver import Session, WebDriverError, open_as_a_browser, private_environment, wait_for_line  # noqa: E402

HOST = PROGRAM = None


class Bridge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="olvarn-e2e-")
        cls.env = private_environment(cls.root)
        cls.session = Session(HOST, args=["--automation"], env=cls.env)
        cls.session.wait_for("return document.readyState === 'complete' && window.__OLVARN_DESKTOP__ === true")

    @classmethod
    def tearDownClass(cls):
        # The program outlives the automation session: close it, so that no window of ours is left
        # on the display for the suites that follow.
        cls.session.quit_program()
        cls.session.close()

    def test_page_is_the_built_front_end_of_the_application_scheme(self):
        self.assertTrue(self.session.url().startswith("olvarn://localhost/"))
        self.session.wait_for("return document.getElementById('root').children.length > 0")
        title = self.session.execute("return document.title")
        self.assertIn("Olvarn", title)

    def test_command_result(self):
        reply = self.session.invoke("get_log_dir")
        self.assertEqual(reply, {"ok": True, "value": os.path.join(self.env["XDG_STATE_HOME"], "com.vyr.app", "logs")})

    def test_shell_texts(self):
        cases = [
            ("no_such_command", {}, "Command no_such_command not found"),
            ("Get_log_dir", {}, "Command Get_log_dir not found"),
            ("get_log_dir ", {}, "Command get_log_dir  not found"),
            ("plugin:event|listen", {},
             "invalid args `event` for command `listen`: command listen missing required key event"),
            ("plugin:window|minimize", {}, "Command plugin:window|minimize not allowed by ACL"),
            ("plugin:opener|open_url", {"url": "https://example.com"},
             "Command plugin:opener|open_url not allowed by ACL"),
        ]
        for command, args, text in cases:
            with self.subTest(command=command):
                self.assertEqual(self.session.invoke(command, args), {"ok": False, "value": text})

    def test_app_metadata(self):
        self.assertEqual(self.session.invoke("plugin:app|version"), {"ok": True, "value": "1.5.0"})
        self.assertEqual(self.session.invoke("plugin:app|name"), {"ok": True, "value": "Olvarn"})

    def test_event_pushed_from_a_worker_thread(self):
        script = """
          const done = arguments[arguments.length - 1];
          const ipc = window.__OLVARN_IPC__;
          const got = [];
          const handler = ipc.transformCallback(m => {
            got.push(m);
            if (got.length === 3) done({ok: true, got});
          });
          ipc.invoke('plugin:event|listen', {event: 'vyr:e2e-worker', target: {kind: 'Any'}, handler})
            .then(() => ipc.invoke('e2e_emit_from_worker', {count: 3}))
            .catch(e => done({ok: false, error: e}));
          setTimeout(() => done({ok: false, got}), 10000);
        """
        result = self.session.execute_async(script)
        self.assertTrue(result["ok"], result)
        payloads = [m["payload"] for m in result["got"]]
        self.assertEqual([p["index"] for p in payloads], [0, 1, 2])
        # Emitted on a worker thread, not on the main thread that runs the window.
        self.assertTrue(all(p["onMainThread"] is False for p in payloads))
        self.assertTrue(all(m["event"] == "vyr:e2e-worker" for m in result["got"]))

    def test_answers_keep_their_order_with_events(self):
        # Calls answered at once (get_log_dir), answered later on a worker (e2e_emit_from_worker)
        # and answered after an event of their own (e2e_emit_then_answer), all in flight together:
        # each gets its own answer, and a call's event arrives before its answer.
        script = """
          const done = arguments[arguments.length - 1];
          const ipc = window.__OLVARN_IPC__;
          const seen = [];
          const handler = ipc.transformCallback(m => seen.push('event ' + m.payload.index));
          ipc.invoke('plugin:event|listen', {event: 'vyr:e2e-ordered', target: {kind: 'Any'}, handler}).then(() => {
            const calls = [];
            for (let i = 0; i < 30; i++) {
              if (i % 3 === 0) calls.push(ipc.invoke('get_log_dir', {}).then(v => typeof v));
              else if (i % 3 === 1) calls.push(ipc.invoke('e2e_emit_from_worker', {count: 0}).then(v => v));
              else calls.push(ipc.invoke('e2e_emit_then_answer', {index: i}).then(v => {
                seen.push('answer ' + v);
                return v;
              }));
            }
            return Promise.all(calls);
          }).then(answers => done({ok: true, answers, seen}), e => done({ok: false, error: String(e)}));
        """
        result = self.session.execute_async(script)
        self.assertTrue(result["ok"], result)
        expected = [("string" if i % 3 == 0 else None if i % 3 == 1 else i) for i in range(30)]
        self.assertEqual(result["answers"], expected)
        seen = result["seen"]
        for i in range(2, 30, 3):
            with self.subTest(call=i):
                self.assertEqual((seen.count("event %d" % i), seen.count("answer %d" % i)), (1, 1))
                self.assertLess(seen.index("event %d" % i), seen.index("answer %d" % i))

    def test_open_link_reaches_the_page_through_every_opener(self):
        # A second launch of our own, then the link as a browser hands it to the desktop: the
        # program registered itself as the scheme's handler at start-up, and each desktop's opener
        # starts it with the link, which the running copy takes over.
        script = """
          const done = arguments[arguments.length - 1];
          const ipc = window.__OLVARN_IPC__;
          window.__opened = [];
          const handler = ipc.transformCallback(m => window.__opened.push(m));
          ipc.invoke('plugin:event|listen', {event: 'vyr:open', target: {kind: 'Any'}, handler})
            .then(() => done(true), e => done(e));
        """
        self.assertIs(self.session.execute_async(script), True)
        link = "com.vyr.app://open/plan"
        openers = [("second launch", None), ("gio open", "GNOME"), ("xdg-open", "GNOME"), ("xdg-open", "XFCE"),
                   ("xdg-open", None)]
        for count, (opener, desktop) in enumerate(openers, start=1):
            with self.subTest(opener=opener, desktop=desktop):
                if opener == "second launch":
                    done = subprocess.run([PROGRAM, link], env=self.env, capture_output=True, timeout=30)
                else:
                    done = open_as_a_browser(self.env, link, opener, desktop)
                self.assertEqual(done.returncode, 0, done.stderr)
                opened = self.session.wait_for("return window.__opened.length >= %d && window.__opened" % count)
                self.assertEqual(len(opened), count, "one link, one event")
                self.assertEqual(opened[-1]["event"], "vyr:open")
                self.assertEqual(opened[-1]["payload"], {"target": "plan"})

    def test_inline_script_is_refused_by_the_policy(self):
        script = """
          const done = arguments[arguments.length - 1];
          window.__inlineRan = false;
          const s = document.createElement('script');
          s.textContent = 'window.__inlineRan = true;';
          document.body.appendChild(s);
          setTimeout(() => done(window.__inlineRan), 200);
        """
        self.assertFalse(self.session.execute_async(script))

    def test_script_navigation_to_another_origin_is_refused(self):
        before = self.session.url()
        self.session.execute("window.location.href = 'https://example.com/scripted'")
        time.sleep(0.5)
        self.assertEqual(self.session.url(), before)
        opened = wait_for_line(self.env["OLVARN_TEST_OPENED"], lambda l: "scripted" in l, timeout=1)
        self.assertIsNone(opened, "a navigation the user did not ask for must not open anything")

    def test_navigation_away_from_the_application_is_refused(self):
        home = self.session.url()
        link = ("const a = document.createElement('a'); a.href = %s; a.target = '_top';"
                " document.body.appendChild(a); a.click(); a.remove();")
        cases = [
            ("location to an empty page", "location.href = 'about:blank'"),
            ("location to a data page", "location.href = 'data:text/html,<p>away</p>'"),
            ("_top link to an empty page", link % "'about:blank'"),
            ("_top link to another site", link % "'https://example.com/top'"),
            ("window.open _self to an empty page", "window.open('about:blank', '_self')"),
            ("window.open _self to another site", "window.open('https://example.com/self', '_self')"),
        ]
        for name, script in cases:
            with self.subTest(name):
                self.session.execute("window.__stayed = true; " + script)
                time.sleep(0.5)
                self.assertEqual(self.session.url(), home)
                # The same document, not a reload of it: what it held is still there.
                self.assertIs(self.session.execute("return window.__stayed === true"), True)
                self.assertTrue(self.session.invoke("get_log_dir")["ok"])
        # Script navigations are nobody's request: none of them went to the system handler.
        self.assertIsNone(wait_for_line(self.env["OLVARN_TEST_OPENED"], lambda l: "example.com/" in l
                                        and ("/top" in l or "/self" in l), timeout=1))

    def test_driver_navigation_to_another_origin_is_refused(self):
        home = self.session.url()
        for url in ("about:blank", "https://example.com/driven"):
            with self.subTest(url):
                try:
                    self.session.navigate(url, timeout=3)
                except (WebDriverError, OSError):
                    pass  # the driver waits for a load that never comes
                self.assertEqual(self.session.url(), home)
                self.assertTrue(self.session.invoke("get_log_dir")["ok"])

    def test_a_body_that_throws_is_answered_with_a_sentence(self):
        log_path = os.path.join(self.env["XDG_STATE_HOME"], "com.vyr.app", "logs", "vyr.log")
        for command in ("e2e_throw_sync", "e2e_throw_async"):
            with self.subTest(command):
                self.assertEqual(self.session.invoke(command),
                                 {"ok": False, "value": "Something went wrong. Please retry."})
                lines = wait_for_line(log_path, lambda l: "command.failed command=%s " % command in l)
                self.assertIsNotNone(lines, "no log line for " + command)
        # The window's event loop survived the synchronous one.
        self.assertTrue(self.session.invoke("get_log_dir")["ok"])

    def test_a_body_that_is_not_base64_is_refused_not_cut(self):
        # The bridge writes every body in base64; a message whose body is not reaches no command
        # with what a lenient decoder would make of it, and is answered with a sentence.
        reply = self.session.execute(
            "return window.webkit.messageHandlers.olvarnIpc.postMessage("
            "JSON.stringify([987654, 'api_upload', '{}', 'not base64!', [['x-vyr-file-name', 'a.md']]]))")
        self.assertEqual(json.loads(reply), ["r", 987654, False, "The request's content could not be read."])
        self.assertTrue(self.session.invoke("get_log_dir")["ok"])

    def test_new_window_link_opens_in_the_system_handler(self):
        before = self.session.url()
        self.session.execute("""
          for (const [id, href] of [['web', 'https://example.com/from-link'], ['file', 'file:///etc/hostname']]) {
            const a = document.createElement('a');
            a.id = id; a.href = href; a.target = '_blank'; a.textContent = id;
            a.style.display = 'block';
            document.body.prepend(a);
          }
        """)
        self.session.click(self.session.find_css("#file"))
        self.session.click(self.session.find_css("#web"))
        lines = wait_for_line(self.env["OLVARN_TEST_OPENED"], lambda l: l == "https://example.com/from-link")
        self.assertIsNotNone(lines, "the https link was not handed to the system")
        self.assertFalse(any(l.startswith("file:") for l in lines), lines)
        self.assertEqual(self.session.url(), before)

    def test_open_log_folder_creates_it_and_opens_it(self):
        folder = os.path.join(self.env["XDG_STATE_HOME"], "com.vyr.app", "logs")
        shutil.rmtree(folder)  # made by the log at start; the command must make it again
        self.assertEqual(self.session.invoke("open_log_folder"), {"ok": True, "value": None})
        self.assertTrue(os.path.isdir(folder))
        lines = wait_for_line(self.env["OLVARN_TEST_OPENED"], lambda l: l.rstrip("/").endswith("/com.vyr.app/logs"))
        self.assertIsNotNone(lines, "the log folder was not handed to the file manager")


class SingleInstance(unittest.TestCase):
    def test_second_launch_hands_over_and_exits_zero(self):
        root = tempfile.mkdtemp(prefix="olvarn-si-")
        env = private_environment(root)
        first = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            socket_path = os.path.join(env["XDG_RUNTIME_DIR"], "com.vyr.app", "instance.sock")
            log_path = os.path.join(env["XDG_STATE_HOME"], "com.vyr.app", "logs", "vyr.log")
            deadline = time.monotonic() + 30
            while not (os.path.exists(socket_path) and os.path.exists(log_path)):
                self.assertIsNone(first.poll(), "the first instance ended early")
                self.assertLess(time.monotonic(), deadline, "the first instance did not start")
                time.sleep(0.1)
            second = subprocess.run([PROGRAM, "--from-second"], env=env, capture_output=True, timeout=30)
            self.assertEqual(second.returncode, 0)
            self.assertEqual(second.stderr, b"")  # no log line from the second copy
            deadline = time.monotonic() + 10
            text = ""
            while "window.second_launch status=shown" not in text:
                self.assertLess(time.monotonic(), deadline, text)
                time.sleep(0.1)
                with open(log_path, encoding="utf-8") as f:
                    text = f.read()
            self.assertIsNone(first.poll(), "the first instance must keep running")
        finally:
            first.terminate()
            first.wait(timeout=10)


if __name__ == "__main__":
    HOST, PROGRAM = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
