"""A private PulseAudio daemon for the window tests that play sound: speakers (the default sink,
whose monitor is "them") and a virtual microphone fed by the sink "mic_feed" (the default source,
"you"). The program reaches it through the `server` address put in its PULSE_SERVER."""

import os
import shutil
import subprocess
import tempfile
import time


class PulseDaemon:
    def __init__(self, prefix="olvarn-pulse-"):
        self.folder = tempfile.mkdtemp(prefix=prefix)
        os.makedirs(os.path.join(self.folder, "rt"), mode=0o700)
        self.socket = os.path.join(self.folder, "native")
        self.server = "unix:" + self.socket
        self.env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(self.folder, "rt"), HOME=self.folder,
                        PULSE_SERVER=self.server, LC_ALL="C")
        self.log = open(os.path.join(self.folder, "daemon.log"), "w")
        self.process = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--realtime=no",
             "--high-priority=no", "--log-target=stderr", "-L",
             "module-native-protocol-unix socket=%s auth-anonymous=1" % self.socket],
            env=self.env, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log, start_new_session=True)
        try:
            deadline = time.monotonic() + 10
            # The socket exists once it is bound, a moment before the daemon listens on it and
            # answers: ask until it does.
            while not os.path.exists(self.socket) or subprocess.run(
                    ["timeout", "10", "pactl", "info"], env=self.env, capture_output=True).returncode != 0:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise RuntimeError("pulseaudio did not start")
                time.sleep(0.05)
            self.pactl("load-module", "module-null-sink", "sink_name=speakers", "rate=48000", "channels=2")
            self.pactl("set-default-sink", "speakers")
            self.pactl("load-module", "module-null-sink", "sink_name=mic_feed", "rate=48000", "channels=2")
            self.pactl("load-module", "module-remap-source", "source_name=virtual_mic", "master=mic_feed.monitor")
            self.pactl("set-default-source", "virtual_mic")
        except Exception:
            self.close()
            raise

    def pactl(self, *args):
        done = subprocess.run(["timeout", "10", "pactl", *args], env=self.env, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError("pactl %s: %s" % (" ".join(args), done.stderr.strip()))
        return done.stdout

    def play(self, device, wav):
        """Plays `wav` on `device` in the background; returns the player."""
        return subprocess.Popen(["paplay", "--device=" + device, wav], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def speak(self, device, text, *voice):
        """Plays generated speech of `text` (espeak-ng options `voice`) on `device`; returns the player."""
        wav = tempfile.mktemp(suffix=".wav", dir=self.folder)
        subprocess.run(["espeak-ng", *voice, "-w", wav, text], check=True, capture_output=True, timeout=20)
        return self.play(device, wav)

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=10)
        self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)
