"""Exits the desktop or the user starts from outside the program's own flow, in its real window
under Xvfb with openbox against the stand-in server: the desktop's signals (the first one ends the
session as an exit does and the meeting reaches the server, a second one does not wait), the window
closed while a sign-out waits for a slow server (the user is signed out at the next start), a close
past the exit's bound with the meeting still on its way (the user is asked, and Wait saves it), and
a launch of the program while it is ending (it starts again after the exit, with the launch's link).

Usage (inside a private Secret Service, see tests/credentials/with_keyring.sh):
    exit_e2e.py <e2e host binary> <program binary> <stand-in server binary> <key holder binary>
"""

import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import road_e2e  # noqa: E402
from road_e2e import soniox, words_of  # noqa: E402
from webdriver import Session  # noqa: E402
from window_e2e import descendants, wait  # noqa: E402

QUESTION = "What does the team plan cost?"
LINK = "com.vyr.app://open/from-a-launch"


class Exits(road_e2e.SessionCase):
    def setUp(self):
        super().setUp()
        self.pid = self.program_pid()

    def tearDown(self):
        if self.failed():
            self.print_log()
        # A copy the test left running (a restarted one has no driver session to close it).
        for pid in self.program_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.road.close()

    # --- the program's process ---

    def program_pids(self):
        """The program's own processes below the driver (not its web processes)."""
        found = []
        for pid in descendants(self.road.session.driver.pid):
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if argv and os.path.realpath(argv[0].decode(errors="replace")) == os.path.realpath(road_e2e.HOST):
                found.append(pid)
        return found

    def program_pid(self):
        return wait(lambda: (self.program_pids() or [None])[0], what="the program's process")

    def running(self):
        return self.pid in self.program_pids()

    def arguments(self):
        try:
            with open("/proc/%d/cmdline" % self.pid, "rb") as f:
                return [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
        except OSError:
            return []

    # --- the session ---

    def listening_with_a_line(self):
        road = self.road
        road.sign_in()
        road.start_session()
        road.listen()
        self.server.say("them", soniox(words_of(QUESTION), final=True, end=True))
        road.show_transcript()
        road.wait_js("return [...document.querySelectorAll('.speaker-group[data-speaker=\"them\"] p')]"
                     ".some(p => p.textContent.includes(%r))" % QUESTION)

    def meeting_bodies(self):
        return self.server.ask(cmd="requests", path="/api/meetings/")["bodies"]

    def saved_lines(self):
        return [t["text"] for b in self.meeting_bodies() if isinstance(b, dict) for t in b.get("turns", [])]

    # --- the tests ---

    def test_a_signal_ends_the_session_as_an_exit_does(self):
        self.listening_with_a_line()
        os.kill(self.pid, signal.SIGTERM)
        wait(lambda: not self.running(), what="the program's end")
        self.assertTrue(self.ended_meetings(), "the meeting was not ended before the program exited")
        self.assertEqual([t for t in self.saved_lines() if t == QUESTION], [QUESTION])
        self.wait_for_log(lambda l: "exit.signal name=SIGTERM status=requested" in l, "the signal")

    def test_a_second_signal_does_not_wait(self):
        self.listening_with_a_line()
        # The server is slow: the exit the first signal asks for waits for the meeting.
        self.assertTrue(self.server.ask(cmd="meetings", status=200, delay_ms=20000, count=50)["ok"])
        os.kill(self.pid, signal.SIGINT)
        self.wait_for_log(lambda l: "exit.signal name=SIGINT status=requested" in l, "the first signal")
        self.assertTrue(self.running(), "the first signal waits for the meeting")
        os.kill(self.pid, signal.SIGHUP)
        self.wait_for_log(lambda l: "exit.signal name=SIGHUP status=at_once" in l, "the second signal")
        wait(lambda: not self.running(), what="the program's end")
        self.assertFalse(self.ended_meetings(), "the second signal did not wait for the slow server")

    def test_closing_the_window_while_a_sign_out_waits_signs_out(self):
        self.listening_with_a_line()
        road = self.road
        self.assertTrue(self.server.ask(cmd="sign_out", delay_ms=60000)["ok"])
        road.click_button("More options")
        road.click_button("Sign out", within="document.querySelector('.overlay-menu')")
        wait(lambda: self.server.ask(cmd="requests", path="/api/auth/sign-out")["bodies"],
             what="the sign-out waiting on the server")
        self.close_with_the_window_manager()
        wait(lambda: not self.running(), what="the program's end")
        # The next start finds nobody signed in, and the log says the exit signed out.
        road.session.close()
        road.session = Session(road_e2e.HOST, args=["--automation"], env=road.env)
        self.pid = self.program_pid()
        road.session.wait_for("return location.hash === '#/welcome' || location.hash === '#/dashboard'")
        self.assertEqual(road.js("return location.hash"), "#/welcome")
        self.wait_for_log(lambda l: "exit.sign_out status=done" in l, "the sign-out at the exit")

    def test_a_close_past_the_exits_bound_asks_and_wait_saves_the_meeting(self):
        self.listening_with_a_line()
        road = self.road
        # The server takes 9 s for each batch: more than the exit's bound, less than the quit's.
        self.assertTrue(self.server.ask(cmd="meetings", status=200, delay_ms=9000, count=50)["ok"])
        self.close_with_the_window_manager()
        visible = self.visible
        wait(lambda: not visible(), what="the window out of sight while the meeting is sent")
        road.wait_js("return !!document.querySelector('[role=\"alertdialog\"]')"
                     " && document.querySelector('[role=\"alertdialog\"]').textContent.includes('The meeting is still being saved')")
        self.assertTrue(visible(), "the window comes back with the question")
        self.assertFalse(self.ended_meetings())
        road.click_button("Wait", within="document.querySelector('[role=\"alertdialog\"]')")
        wait(lambda: not self.running(), what="the program's end once the meeting is saved")
        self.assertTrue(self.ended_meetings(), "the meeting was not ended before the program exited")
        self.assertEqual([t for t in self.saved_lines() if t == QUESTION], [QUESTION])

    def launch_while_ending(self, leave):
        """Leaves the session the way `leave` does while the server is slow, starts the program
        with a link meanwhile, and sees the same process start again with that link."""
        self.listening_with_a_line()
        self.assertTrue(self.server.ask(cmd="meetings", status=200, delay_ms=4000, count=50)["ok"])
        leave()
        visible = self.visible
        wait(lambda: not visible(), what="the window out of sight")
        launched = subprocess.run([road_e2e.PROGRAM, LINK], env=self.road.env, capture_output=True, timeout=30)
        self.assertEqual(launched.returncode, 0, launched.stderr)
        wait(lambda: LINK in self.arguments(), what="the program started again with the link")
        wait(visible, what="the window of the new start")
        self.wait_for_log(lambda l: "window.second_launch status=relaunch link=yes" in l, "the launch")
        self.assertTrue(self.ended_meetings(), "the exit ended the meeting before the program started again")

    def test_a_launch_while_the_closed_window_waits_starts_the_program_again(self):
        self.launch_while_ending(self.close_with_the_window_manager)

    def test_a_launch_during_quit_starts_the_program_again_with_its_link(self):
        road = self.road

        def quit_olvarn():
            road.click_button("End", within="document.querySelector('.overlay-bar')")
            road.click_button("Quit Olvarn", within="document.querySelector('[role=\"dialog\"]')")
        self.launch_while_ending(quit_olvarn)

if __name__ == "__main__":
    road_e2e.HOST, road_e2e.PROGRAM, road_e2e.SERVER, road_e2e.HOLDER = sys.argv[1:5]
    unittest.main(argv=[sys.argv[0], "-v"])
