"""`make demo`: the program against the window tests' stand-in server, so that a newcomer can try a
session without the Olvarn service. The stand-in (olvarn_e2e_server --road) signs anyone in, lists
its agents and answers cards and chat from its script; a private PulseAudio daemon stands in for
the call's audio, and once the overlay listens to system audio a scripted call plays: the other
side asks its questions, the stand-in's speech-to-text peer writes them, cards appear and answer.
Nothing here is a feature of the program: the server, its answers and the call are stand-ins.

Usage (inside a private Secret Service, see tests/credentials/with_keyring.sh):
    demo.py <e2e host binary> <program binary> <stand-in server binary>
Ends when the program's window is closed, or on Ctrl+C.
"""

import os
import subprocess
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


def say_call(server, pulse, stop):
    """Plays the call line by line once the overlay's system audio reaches the speech-to-text peer."""
    while not stop.is_set():
        if server.ask(cmd="audio", side="them", frames=10, timeout_ms=1000).get("ok"):
            break
    start_ms = 0
    for side, line in CALL:
        if stop.is_set():
            return
        pulse.speak("speakers" if side == "them" else "mic_feed", line)
        try:
            server.say(side, soniox(words_of(line, start_ms=start_ms), final=True, end=True))
        except AssertionError:
            pass  # that side is not transcribed (the microphone is off)
        start_ms += len(line.split()) * 250 + 1500
        stop.wait(PAUSE_S)


def finish_sign_in(env, stop):
    """Plays the browser's part of sign-in: each authorisation page the program opens comes back to
    it as the deep link the service would send."""
    record, handled = env["OLVARN_TEST_OPENED"], 0
    while not stop.wait(0.2):
        try:
            with open(record, encoding="utf-8") as f:
                opened = [l for l in f.read().splitlines() if "/api/desktop/authorize" in l]
        except FileNotFoundError:
            continue
        for _ in opened[handled:]:
            subprocess.run([road_e2e.PROGRAM, "com.vyr.app://auth/callback?flow=flow-1&code=browser-code"], env=env,
                           capture_output=True, timeout=60)
        handled = len(opened)


class Demo:
    """The stand-ins and the program of one demo, as the road test brings them up (`road_e2e.Road`):
    `start` hands the program the speech-to-text stand-in and starts the scripted parts,
    `wait_closed` returns once the program's window is gone, `close` ends everything."""

    def __init__(self, host, program, server):
        road_e2e.HOST, road_e2e.PROGRAM, road_e2e.SERVER = host, program, server
        self.road = road_e2e.Road()
        self.session, self.server, self.env = self.road.session, self.road.server, self.road.env
        self.stop = threading.Event()

    def start(self):
        # Listening sessions started from here on hear the stand-in's speech-to-text peer.
        self.session.wait_for("return document.readyState === 'complete' && window.__OLVARN_DESKTOP__ === true")
        ok = self.session.invoke("e2e_use_stt", {"url": self.server.announced["stt"]})
        if not ok["ok"]:
            raise SystemExit("the demo could not reach the speech-to-text stand-in: %s" % ok["value"])
        for job in (threading.Thread(target=finish_sign_in, args=(self.env, self.stop), daemon=True),
                    threading.Thread(target=say_call, args=(self.server, self.road.pulse, self.stop), daemon=True)):
            job.start()

    def wait_closed(self):
        while True:
            time.sleep(1)
            try:
                self.session.execute("return 1", timeout=30)
            except (WebDriverError, OSError):
                return

    def close(self):
        self.stop.set()
        self.road.close()


def main():
    demo = Demo(sys.argv[1], sys.argv[2], sys.argv[3])
    try:
        demo.start()
        print("Olvarn demo: sign in with Google, or as ada@example.com with the password \"correct horse\"; then start a"
              " session from the dashboard and turn on system audio. The server, its answers and the call are stand-ins."
              " Close the window to end.", flush=True)
        demo.wait_closed()
    except KeyboardInterrupt:
        pass
    finally:
        demo.close()


if __name__ == "__main__":
    main()
