"""`make demo`: the program against the window tests' stand-in server, so that a newcomer can try a
session without the Olvarn service. The stand-in (olvarn_e2e_server --road) signs anyone in, lists
its agents and answers cards and chat from its script; a private PulseAudio daemon stands in for
the call's audio, and in every session, once its overlay listens to system audio, a scripted call
plays: the other side asks its questions, the stand-in's speech-to-text peer writes them, cards
appear and answer. Nothing here is a feature of the program: the server, its answers and the call
are stand-ins.

Usage (inside a private Secret Service, see tests/credentials/with_keyring.sh):
    demo.py <e2e host binary> <program binary> <stand-in server binary>
Ends when the program's window is closed, or on Ctrl+C.
"""

import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import road_e2e  # noqa: E402
from road_e2e import soniox, words_of  # noqa: E402
from webdriver import WebDriverError  # noqa: E402

# The call: what the other side says, and what you answer, in turn.
CALL = [
    ("them", "Thanks for making time today. What does the team plan cost?"),
    ("you", "Good question, let me pull up the numbers."),
    ("them", "Is there a discount for schools?"),
    ("you", "There is, I will send you the details."),
    ("them", "How long does the setup take for fifty people?"),
]
PAUSE_S = 6

# What the demo tells its user: the ways in that the welcome page offers, with the one account the
# stand-in knows.
EMAIL, PASSWORD = "ada@example.com", "correct horse"
HINT = ("Olvarn demo: sign in as %s with the password \"%s\", or choose Use TeleVyr without an account;"
        " then start a session from the dashboard and turn on system audio, and the call plays in every session."
        " The server, its answers and the call are stand-ins. Close the window to end." % (EMAIL, PASSWORD))


def newest_session(server):
    """The session that asked last for a speech-to-text token, or None before any did."""
    bodies = server.ask(cmd="requests", path="/api/stt/token")["bodies"]
    ids = [b["sessionId"] for b in bodies if isinstance(b, dict) and isinstance(b.get("sessionId"), str)]
    return ids[-1] if ids else None


def say_calls(server, pulse, stop):
    """Plays the call once in each session: when the session that listens now sends system audio to
    the speech-to-text peer, line by line, until the call ends or another session starts listening."""
    played, players = set(), []
    try:
        while not stop.is_set():
            session = newest_session(server)
            if session is None or session in played:
                stop.wait(0.5)
                continue
            if not server.ask(cmd="audio", side="them", frames=10, timeout_ms=1000).get("ok"):
                continue
            played.add(session)
            start_ms = 0
            for side, line in CALL:
                if stop.is_set() or newest_session(server) != session:
                    break
                players = [p for p in players if p.poll() is None]
                players.append(pulse.speak("speakers" if side == "them" else "mic_feed", line))
                try:
                    server.say(side, soniox(words_of(line, start_ms=start_ms), final=True, end=True))
                except AssertionError:
                    pass  # that side is not transcribed (the microphone is off), or the session ended
                start_ms += len(line.split()) * 250 + 1500
                # The pause between lines ends early when another session starts listening.
                deadline = time.monotonic() + PAUSE_S
                while time.monotonic() < deadline and not stop.wait(0.5) and newest_session(server) == session:
                    pass
    finally:
        for player in players:
            player.terminate()
            player.wait(timeout=10)


class Demo:
    """The stand-ins and the program of one demo, as the road test brings them up (`road_e2e.Road`):
    `start` hands the program the speech-to-text stand-in and starts the scripted call,
    `wait_closed` returns once the program's window is gone, `close` ends everything."""

    def __init__(self, host, program, server):
        road_e2e.HOST, road_e2e.PROGRAM, road_e2e.SERVER = host, program, server
        self.road = road_e2e.Road()
        self.session, self.server, self.env = self.road.session, self.road.server, self.road.env
        self.stop = threading.Event()
        self.call = None

    def start(self):
        # Listening sessions started from here on hear the stand-in's speech-to-text peer.
        self.session.wait_for("return document.readyState === 'complete' && window.__OLVARN_DESKTOP__ === true")
        ok = self.session.invoke("e2e_use_stt", {"url": self.server.announced["stt"]})
        if not ok["ok"]:
            raise SystemExit("the demo could not reach the speech-to-text stand-in: %s" % ok["value"])
        self.call = threading.Thread(target=say_calls, args=(self.server, self.road.pulse, self.stop), daemon=True)
        self.call.start()

    def wait_closed(self):
        while True:
            time.sleep(1)
            try:
                self.session.execute("return 1", timeout=30)
            except (WebDriverError, OSError):
                return

    def close(self):
        self.stop.set()
        # The call's last question to the stand-in is answered within a second or two.
        if self.call is not None:
            self.call.join(timeout=30)
        self.road.close()


def main():
    demo = Demo(sys.argv[1], sys.argv[2], sys.argv[3])
    try:
        demo.start()
        print(HINT, flush=True)
        demo.wait_closed()
    except KeyboardInterrupt:
        pass
    finally:
        demo.close()


if __name__ == "__main__":
    main()
