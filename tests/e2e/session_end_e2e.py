"""Every way out of an overlay session in the program's real window under Xvfb with openbox, each
taken while a card is being answered, a chat answer is being written and the other side is in the
middle of a sentence: back to the dashboard, "Quit Olvarn" (with the focus shortcut pressed while
the quit waits), the window closed by the window manager (with the server up, and failing), and
sign-out from the overlay's menu. Each time the stand-in server gets every final line once, the card with
what it had answered and the chat answer as stopped with what it had written; a close that could
not save says so in the log. Then what comes from outside the program's own flow: another account
signing in mid-session, a sign-out the server refuses while it fails, a sign-out on a slow server,
a return to the dashboard that cannot save, and the page reloaded or its web process killed in the
middle of a chat answer: every word reaches the server once under its own account, or the page
says what was not saved.

Usage (inside a private Secret Service, see tests/credentials/with_keyring.sh):
    session_end_e2e.py <e2e host binary> <program binary> <stand-in server binary> <key holder binary>
"""

import json
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import road_e2e  # noqa: E402
from road_e2e import run, soniox, words_of  # noqa: E402
from window_e2e import wait, web_processes  # noqa: E402

QUESTION = "What does the team plan cost?"
REPLY = "Good question."
MESSAGE = "How should I reply?"
OPEN_WORDS = "And one more thing about"
MEETING_LOST = "The last part of this meeting could not be saved."
DRAFT = "And what about the"


class SessionEnds(road_e2e.SessionCase):
    def tearDown(self):
        if self.failed():
            try:
                print("--- page ---\n" + self.road.js("return location.hash + '\\n' + document.body.innerText")[-3000:])
            except Exception as e:  # the program may have ended
                print("page unreadable: %s" % e)
            self.print_log()
        for cmd in ("hold", "chat_hold"):
            try:
                self.server.ask(cmd=cmd, on=False)
            except Exception:
                pass
        self.road.close()

    # --- the session, with everything under way ---

    def exchanges(self):
        return self.road.js("""return [...document.querySelectorAll('.chat-thread article.exchange')].map(a => ({
            vyr: a.dataset.vyrId || null, status: a.dataset.status, text: a.textContent,
            answer: (a.querySelector('.answer-text') || {}).textContent || null}))""")

    def lines_of(self, speaker):
        return self.road.js("return [...document.querySelectorAll('.speaker-group[data-speaker=\"%s\"] p')]"
                            ".map(p => p.textContent)" % speaker)

    def everything_under_way(self):
        """A session listening on both channels, then: both sides' final lines, the card of the
        question being answered, a chat answer being written and the other side mid-sentence."""
        road, server = self.road, self.server
        road.sign_in()
        self.session_id = road.start_session()
        road.listen()
        road.show_transcript()
        server.say("them", soniox(words_of(QUESTION), final=True, end=True))
        server.say("you", soniox(words_of(REPLY, start_ms=3000), final=True, end=True))
        wait(lambda: QUESTION in self.lines_of("them") and REPLY in self.lines_of("you"), what="both sides' lines")

        # The card, held while its answer is being written.
        card = lambda: next((e for e in self.exchanges() if e["vyr"] and QUESTION in e["text"]), None)
        wait(lambda: (card() or {}).get("status") == "suggested", what="the suggested card")
        self.assertTrue(server.ask(cmd="hold", on=True)["ok"])
        road.click_button("Answer", within="document.querySelector('.chat-thread')")
        wait(lambda: (card() or {}).get("status") == "streaming" and card()["answer"], what="the card answering")

        # A typed question whose answer stops after its first words.
        self.assertTrue(server.ask(cmd="chat_hold", on=True)["ok"])
        road.session.send_keys(road.session.find_css('textarea[aria-label="Message Olvarn"]'), MESSAGE)
        road.click_button("Send message", within="document.querySelector('.composer')")
        wait(lambda: any(not e["vyr"] and e["status"] == "streaming" and (e["answer"] or "").startswith("Lead with")
                         for e in self.exchanges()), what="the chat answer being written")

        # The other side is in the middle of a sentence.
        server.say("them", soniox(words_of(OPEN_WORDS, start_ms=6000), final=False))
        wait(lambda: any(OPEN_WORDS in line for line in self.lines_of("them")), what="the open turn")

    # --- what reached the server ---

    def meeting_bodies(self):
        return [b for b in self.server.ask(cmd="requests", path="/api/meetings/")["bodies"] if isinstance(b, dict)]

    def assert_everything_saved_once(self, bodies):
        turns, removed, vyrs, messages = {}, set(), {}, {}
        for body in bodies:
            for turn in body.get("turns", []):
                turns[turn["turnId"]] = turn
            removed.update(body.get("removedTurnIds", []))
            for vyr in body.get("vyrs", []):
                vyrs[vyr["vyrId"]] = vyr
            for message in body.get("messages", []):
                messages[message["exchangeId"]] = message
        kept = {i: t for i, t in turns.items() if i not in removed}
        for text in (QUESTION, REPLY):
            self.assertEqual(len([t for t in kept.values() if t["text"] == text]), 1, (text, kept))
        self.assertLessEqual(len([t for t in kept.values() if OPEN_WORDS in t["text"]]), 1, kept)
        # The suggested card, and the card that answered it when Answer was pressed.
        cards = [v for v in vyrs.values() if v.get("question") == QUESTION and v["answer"]]
        self.assertEqual(len(cards), 1, vyrs)
        self.assertTrue(cards[0]["answer"].startswith("Forty dollars"), cards)
        self.assertNotIn(cards[0]["status"], ("answering", "detecting"), cards)
        typed = [m for m in messages.values() if MESSAGE in m["question"]]
        self.assertEqual(len(typed), 1, messages)
        self.assertEqual((typed[0]["status"], typed[0]["answer"].strip()), ("stopped", "Lead with"), typed)

    # --- the ways out ---

    def return_to_the_dashboard(self):
        road = self.road
        road.click_button("End", within="document.querySelector('.overlay-bar')")
        road.click_button("Return to dashboard", within="document.querySelector('[role=\"dialog\"]')")
        road.wait_js("return location.hash === '#/dashboard' && !document.documentElement.classList.contains('overlay-window')")

    def test_back_to_the_dashboard(self):
        self.everything_under_way()
        road = self.road
        self.return_to_the_dashboard()
        wait(self.ended_meetings, what="the meeting's end")
        self.assert_everything_saved_once(self.meeting_bodies())
        # A new session starts with nothing running from the last one.
        road.start_session()
        road.wait_js("return [...document.querySelectorAll('.composer button')].some(b => b.textContent.trim() === 'Send message')"
                     " && !document.querySelector('.chat-thread [data-status=\"streaming\"]')")

    def test_quit_with_the_focus_shortcut_pressed_while_it_waits(self):
        self.everything_under_way()
        road = self.road
        # The server is slow now: the quit waits for the meeting's last batches.
        self.assertTrue(self.server.ask(cmd="meetings", status=200, delay_ms=2500, count=10)["ok"])
        road.click_button("End", within="document.querySelector('.overlay-bar')")
        road.click_button("Quit Olvarn", within="document.querySelector('[role=\"dialog\"]')")
        wait(lambda: not run("xdotool", "search", "--onlyvisible", "--name", "^Olvarn$", env=road.env).stdout.split(),
             what="the window hidden")
        # The session is over while the quit still waits: its shortcuts are released, and the
        # focus shortcut brings nothing back where listening could start again.
        self.assertFalse(road.session.invoke("get_focus_shortcut_status")["ok"])
        run("xdotool", "key", "ctrl+shift+space", env=road.env)
        self.assertFalse(road.session.invoke("set_transcription", {"channel": "them", "on": True})["ok"])
        self.assertEqual(run("xdotool", "search", "--onlyvisible", "--name", "^Olvarn$", env=road.env).stdout.split(), [])
        self.assertFalse(self.ended_meetings(), "the quit did not wait for the slow server")
        self.wait_for_log(lambda l: "session.quit status=exiting" in l, "the quit's end")
        self.assertTrue(self.ended_meetings(), "the meeting was not ended before the program exited")
        self.assert_everything_saved_once(self.meeting_bodies())

    def close_with_the_window_manager(self):
        road = self.road
        super().close_with_the_window_manager()
        wait(lambda: road.window not in run("xdotool", "search", "--name", "^Olvarn$", env=road.env).stdout.split(),
             what="the window gone")

    def test_closing_the_window(self):
        self.everything_under_way()
        self.close_with_the_window_manager()
        wait(self.ended_meetings, what="the meeting's end")
        self.assert_everything_saved_once(self.meeting_bodies())

    def test_closing_the_window_while_the_server_fails(self):
        road, server = self.road, self.server
        road.sign_in()
        road.start_session()
        road.listen()
        server.say("them", soniox(words_of(QUESTION), final=True, end=True))
        self.assertTrue(server.ask(cmd="meetings", status=503, count=200)["ok"])
        self.close_with_the_window_manager()
        # The exit waits for the record within its bound, and its end is written down.
        line = self.wait_for_log(lambda l: "meeting.end status=" in l, "the meeting's end")
        self.assertRegex(line, r"meeting\.end status=(incomplete|empty) left=1 ")
        self.assertFalse(self.ended_meetings())

    def saved_records(self):
        """The record batches the server took, each with its meeting and the sign-in it came under."""
        return [r for r in self.server.ask(cmd="meeting_records")["records"] if r["status"] < 300]

    def both_sides_said_while_the_server_fails(self):
        road, server = self.road, self.server
        road.sign_in()
        road.start_session()
        road.listen()
        road.show_transcript()
        # The server takes no batch of the record from before the first word.
        self.assertTrue(server.ask(cmd="meetings", status=503, count=500)["ok"])
        server.say("them", soniox(words_of(QUESTION), final=True, end=True))
        server.say("you", soniox(words_of(REPLY, start_ms=3000), final=True, end=True))
        wait(lambda: QUESTION in self.lines_of("them") and REPLY in self.lines_of("you"), what="both sides' lines")

    def test_a_refused_sign_out_while_the_server_fails_loses_no_line(self):
        self.both_sides_said_while_the_server_fails()
        road, server = self.road, self.server
        self.assertTrue(server.ask(cmd="refuse_sign_out", count=1)["ok"])
        road.click_button("More options")
        road.click_button("Sign out", within="document.querySelector('.overlay-menu')")
        wait(lambda: server.ask(cmd="requests", path="/api/auth/sign-out")["bodies"], what="the sign-out request")
        # Refused: the user is still in the session, and nothing has been saved yet.
        road.wait_js("return location.hash.startsWith('#/session/')"
                     " && document.documentElement.classList.contains('overlay-window')")
        self.assertFalse(self.saved_records())
        # The server is back: every line said before the sign-out reaches it once, into the same
        # meeting, under the one sign-in.
        self.assertTrue(server.ask(cmd="meetings_up")["ok"])
        said = lambda records: {t["text"] for r in records for t in r["body"].get("turns", [])}
        records = wait(lambda: (lambda rs: rs if {QUESTION, REPLY} <= said(rs) else None)(self.saved_records()),
                       what="the lines said before the refused sign-out saved")
        turns = {}
        for record in records:
            for turn in record["body"].get("turns", []):
                turns[turn["turnId"]] = turn["text"]
        for text in (QUESTION, REPLY):
            self.assertEqual(list(turns.values()).count(text), 1, turns)
        self.assertEqual({r["meeting"] for r in self.server.ask(cmd="meeting_records")["records"]},
                         {records[0]["meeting"]})
        self.assertEqual({r["authorization"] for r in records}, {"Bearer stand-in-session-token"})

    def test_back_to_the_dashboard_while_the_server_fails_says_what_was_not_saved(self):
        self.both_sides_said_while_the_server_fails()
        road = self.road
        self.return_to_the_dashboard()
        # The record is given up once its final upload's bound has passed; the page says so.
        self.wait_for_log(lambda l: "meeting.end status=" in l, "the meeting's end")
        road.wait_js("return [...document.querySelectorAll('[role=\"status\"]')]"
                     ".some(n => n.textContent.includes(%s))" % json.dumps(MEETING_LOST))
        self.assertFalse(self.saved_records())

    def test_another_account_signing_in_mid_session(self):
        road, server = self.road, self.server
        road.sign_in()
        session_id = road.start_session()
        road.listen()
        road.show_transcript()
        server.say("them", soniox(words_of(QUESTION), final=True, end=True))
        server.say("you", soniox(words_of(REPLY, start_ms=3000), final=True, end=True))
        wait(lambda: QUESTION in self.lines_of("them") and REPLY in self.lines_of("you"), what="both sides' lines")
        # Another account signs in before the record has been sent.
        signed = road.session.invoke("auth_request", {"path": "/sign-in/email", "method": "POST",
                                                      "body": {"email": "grace@example.com", "password": "another horse"}})
        self.assertTrue(signed["ok"], signed)
        # The first account's record was finished under its own token before the second's was
        # saved: every line once, and the meeting ended.
        records = self.saved_records()
        turns = {t["turnId"]: t["text"] for r in records for t in r["body"].get("turns", [])}
        for text in (QUESTION, REPLY):
            self.assertEqual(list(turns.values()).count(text), 1, turns)
        self.assertEqual({r["authorization"] for r in self.server.ask(cmd="meeting_records")["records"]},
                         {"Bearer stand-in-session-token"})
        self.assertTrue(self.ended_meetings())
        # The session is over: asking for its saving again saves nothing under the second account.
        again = road.session.invoke("set_meeting", {"sessionId": session_id, "save": True})
        self.assertFalse(again["ok"], again)
        self.wait_for_log(lambda l: "session.end reason=session-gone" in l, "the session's end")

    def chat_answer_under_way(self):
        road, server = self.road, self.server
        road.sign_in()
        road.start_session()
        self.assertTrue(server.ask(cmd="chat_hold", on=True)["ok"])
        road.session.send_keys(road.session.find_css('textarea[aria-label="Message Olvarn"]'), MESSAGE)
        road.click_button("Send message", within="document.querySelector('.composer')")
        wait(lambda: any(not e["vyr"] and e["status"] == "streaming" and (e["answer"] or "").startswith("Lead with")
                         for e in self.exchanges()), what="the chat answer being written")

    def assert_the_typed_exchange_saved_as_stopped(self):
        messages = {}
        for body in self.meeting_bodies():
            for message in body.get("messages", []):
                messages[message["exchangeId"]] = message
        typed = [m for m in messages.values() if MESSAGE in m["question"]]
        self.assertEqual(len(typed), 1, messages)
        self.assertEqual((typed[0]["status"], typed[0]["answer"].strip()), ("stopped", "Lead with"), typed)

    def test_the_web_process_killed_during_a_chat_answer_saves_what_it_had_written(self):
        self.chat_answer_under_way()
        road, server = self.road, self.server
        pids = web_processes(road.session.driver.pid)
        self.assertTrue(pids)
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        # The program reloads the page itself (the driver's session ends with the page).
        self.wait_for_log(lambda l: "webview.process_failed kind=render-exited action=reloaded" in l, "the page reloaded")
        self.assertTrue(server.ask(cmd="chat_hold", on=False)["ok"])
        self.wait_for_log(lambda l: "chat.run status=renderer-gone" in l, "the run's end without its page")
        self.close_with_the_window_manager()
        wait(self.ended_meetings, what="the meeting's end")
        self.assert_the_typed_exchange_saved_as_stopped()

    def test_a_reload_during_a_chat_answer_saves_what_it_had_written(self):
        self.chat_answer_under_way()
        road, server = self.road, self.server
        # A next question is being typed when the page goes away and comes back.
        composer = 'textarea[aria-label="Message Olvarn"]'
        road.session.send_keys(road.session.find_css(composer), DRAFT)
        road.js("location.reload()")
        road.wait_js("return document.documentElement.classList.contains('overlay-window')"
                     " && !!document.querySelector('main.overlay .overlay-panels')"
                     " && !!document.querySelector(%s)" % json.dumps(composer))
        self.assertTrue(server.ask(cmd="chat_hold", on=False)["ok"])
        self.wait_for_log(lambda l: "chat.run status=renderer-gone" in l, "the run's end without its page")
        # The page shows the exchange again, stopped with what it had written, and keeps the draft.
        wait(lambda: any(not e["vyr"] and MESSAGE in e["text"] and e["status"] == "stopped"
                         and (e["answer"] or "").strip() == "Lead with" for e in self.exchanges()),
             what="the exchange shown again")
        self.assertEqual(road.js("return document.querySelector(arguments[0]).value", composer), DRAFT)
        # The exchange is in the meeting, stopped with what the page had shown.
        self.return_to_the_dashboard()
        wait(self.ended_meetings, what="the meeting's end")
        self.assert_the_typed_exchange_saved_as_stopped()

    def test_sign_out_with_a_slow_server_ends_the_meeting_before_it_goes(self):
        road, server = self.road, self.server
        road.sign_in()
        road.start_session()
        road.listen()
        road.show_transcript()
        server.say("them", soniox(words_of(QUESTION), final=True, end=True))
        wait(lambda: QUESTION in self.lines_of("them"), what="the line")
        # The server answers the record's last batch and its end only after seconds.
        self.assertTrue(server.ask(cmd="meetings", status=200, delay_ms=2500, count=10)["ok"])
        self.assertTrue(server.ask(cmd="meeting_ends", status=200, delay_ms=6000, count=1)["ok"])
        road.click_button("More options")
        road.click_button("Sign out", within="document.querySelector('.overlay-menu')")
        road.wait_js("return location.hash === '#/welcome'")
        self.assertTrue(server.ask(cmd="ended_meetings")["ended"], "the meeting was left open on the server")
        self.assertEqual({r["authorization"] for r in self.server.ask(cmd="meeting_records")["records"]},
                         {"Bearer stand-in-session-token"})

    def test_sign_out_from_the_overlay(self):
        self.everything_under_way()
        road = self.road
        road.click_button("More options")
        road.click_button("Sign out", within="document.querySelector('.overlay-menu')")
        road.wait_js("return location.hash === '#/welcome'")
        self.assertTrue(self.ended_meetings(), "the meeting was ended before the sign-out went out")
        self.assert_everything_saved_once(self.meeting_bodies())


if __name__ == "__main__":
    road_e2e.HOST, road_e2e.PROGRAM, road_e2e.SERVER, road_e2e.HOLDER = sys.argv[1:5]
    unittest.main(argv=[sys.argv[0], "-v"])
