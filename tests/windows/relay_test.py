"""velvane.exe under Wine, relaying for real: Linux FFmpeg publishes into its ingest on
127.0.0.1:1935, velvane.exe runs headless behind its bridge with its own ffmpeg.exe
children under Wine, and two destinations (one copied, one vertical) on nginx-rtmp behind
TLS go live and record. The keys live in Wine's Credential Manager and appear in no output
and no command line; stopping the plan ends the children, and so does killing velvane.exe
(the job). Run by scripts/test-windows, which provides the Wine prefix and these:
VELVANE_WINDOWS_BIN (velvane.exe), VELVANE_WINDOWS_SEED (seed_vault.exe), VELVANE_WINE_RUN."""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
from peers.app import LIVE, modes_of  # noqa: E402
from peers.common import wait_for  # noqa: E402
from peers.destinations import Destinations, probe  # noqa: E402
from peers.encoder import Encoder, ingest_url  # noqa: E402
from peers.keyring import new_local_key  # noqa: E402
from peers.velvane import Velvane  # noqa: E402

EXE = os.environ.get("VELVANE_WINDOWS_BIN", "")
SEED = os.environ.get("VELVANE_WINDOWS_SEED", "")
WINE_RUN = os.environ.get("VELVANE_WINE_RUN", "")
COPY, VERTICAL = 1, 2  # modes: video copied / re-encoded to 1080 x 1920, audio as it is


def windows_path(path):
    """A Linux path as Wine's Z: drive shows it to a Windows program."""
    return "Z:" + str(path).replace("/", "\\")


def wine_processes(name):
    """PIDs of the Wine processes running the Windows program `name` (e.g. "ffmpeg.exe")."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                line = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        # Wine shows a Windows program's command line, path first ("Z:\\...\\ffmpeg.exe ...").
        program = line.lower().replace("\\", "/").split(".exe", 1)[0] + ".exe"
        if program.endswith("/" + name) and not line.startswith("/bin/sh"):
            found.append(int(entry))
    return found


def every_command_line(but):
    """Every process's command line except the one with PID `but`."""
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != but:
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    out.append(f.read().replace(b"\0", b" ").decode(errors="replace"))
            except OSError:
                pass
    return out


class RelayUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for name, value in (("VELVANE_WINDOWS_BIN", EXE), ("VELVANE_WINDOWS_SEED", SEED),
                            ("VELVANE_WINE_RUN", WINE_RUN)):
            if not value:
                raise RuntimeError(f"{name} is not set: run through scripts/test-windows")
        cls.dest = Destinations(record=True)
        cls.addClassCleanup(cls.dest.stop)
        cls.dir = Path(tempfile.mkdtemp(prefix="velvane-wine-relay-"))
        # velvane.exe started through Wine: this script is the "binary" the bridge helper runs.
        cls.launcher = cls.dir / "velvane"
        cls.launcher.write_text(f'#!/bin/sh\nexec "{WINE_RUN}" "{EXE}"\n')
        cls.launcher.chmod(0o755)

    def start(self):
        key = new_local_key()
        done = subprocess.run([WINE_RUN, SEED], input=key.encode(), capture_output=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        env = {"VELVANE_TEST_NO_WINDOW": "1", "SSL_CERT_FILE": windows_path(self.dest.ca),
               "SSL_CERT_DIR": windows_path(self.dir / "no-such-dir")}
        app = Velvane(extra_env=env, binary=str(self.launcher))
        self.addCleanup(app.stop, signal.SIGKILL)
        return app, key

    def status(self, app):
        code, snapshot = app.invoke("status")
        self.assertEqual(code, 200)
        return snapshot

    def wait_states(self, app, expected, timeout=180):
        def ok():
            ports = self.status(app)["ports"]
            return all(ports.get(str(i), {}).get("state") == s for i, s in expected.items())
        try:
            wait_for(ok, timeout, f"destination states {expected}")
        except AssertionError as e:
            raise AssertionError(f"{e}; status {self.status(app)}") from None

    def go_live(self, app, key):
        wait_for(lambda: self.status(app).get("rtmp") is True, 120, "the ingest")
        for i in (0, 1):
            self.assertEqual(app.invoke("configure", {"i": i, "url": Destinations.url(i),
                                                      "key": Destinations.key(i)}), (200, None))
        encoder = Encoder(ingest_url(key), size="640x360")
        self.addCleanup(encoder.stop)
        wait_for(lambda: self.status(app).get("input") is True, 120, "the encoder's stream")
        self.assertEqual(app.invoke("plan", {"modes": modes_of({0: COPY, 1: VERTICAL}), "action": "start",
                                             "single": False}), (200, None))
        self.wait_states(app, {0: LIVE, 1: LIVE})
        return encoder

    def test_two_legs_go_live_record_and_end_with_the_plan_and_with_the_process(self):
        app, key = self.start()
        encoder = self.go_live(app, key)
        wait_for(lambda: len(wine_processes("ffmpeg.exe")) >= 2, 60, "the legs' ffmpeg.exe children")
        for i in (0, 1):
            wait_for(lambda i=i: self.dest.streams().get(f"d{i}", {}).get("bytes", 0) > 200_000, 120,
                     f"bytes at destination {i}")

        # No key on any command line (FFmpeg's above all), nor in what velvane.exe printed;
        # the encoder, as OBS does, has the local key in its own address.
        secrets = [key, Destinations.key(0), Destinations.key(1)]
        for line in every_command_line(but=encoder.pid):
            for secret in secrets:
                self.assertNotIn(secret, line)

        self.assertEqual(app.invoke("plan", {"modes": [0] * 8, "action": "stop", "single": False}), (200, None))
        wait_for(lambda: not wine_processes("ffmpeg.exe"), 60, "the legs' ffmpeg.exe to end with the plan")
        wait_for(lambda: not self.dest.streams(), 60, "the destinations to lose their publishers")
        for secret in secrets:
            self.assertNotIn(secret, app.stderr())

        # What the destinations recorded: the copy as it came, the vertical leg as 1080 x 1920.
        copied = probe(self.dest.recordings("d0")[-1])
        vertical = probe(self.dest.recordings("d1")[-1])
        self.assertEqual((copied["video"]["codec_name"], copied["video"]["width"], copied["video"]["height"]),
                         ("h264", 640, 360))
        self.assertEqual((vertical["video"]["codec_name"], vertical["video"]["width"],
                          vertical["video"]["height"]), ("h264", 1080, 1920))
        for recording in (copied, vertical):
            self.assertEqual(recording["audio"]["codec_name"], "aac")

        # Live again, then velvane.exe killed outright: the job takes its children along.
        self.assertEqual(app.invoke("plan", {"modes": modes_of({0: COPY, 1: VERTICAL}), "action": "start",
                                             "single": False}), (200, None))
        self.wait_states(app, {0: LIVE, 1: LIVE})
        children = wait_for(lambda: wine_processes("ffmpeg.exe") if len(wine_processes("ffmpeg.exe")) >= 2
                            else None, 60, "the legs' ffmpeg.exe children again")
        os.kill(app.pid, signal.SIGKILL)
        app.wait(30)
        wait_for(lambda: not wine_processes("ffmpeg.exe"), 60,
                 f"ffmpeg.exe {children} to end with velvane.exe")
        # (The destinations' connections are velvane.exe's own sockets. Wine's server keeps a
        # killed process's socket open while an overlapped read on it is queued at its
        # completion port, so they are not checked to close here; Windows closes them.)


if __name__ == "__main__":
    unittest.main(verbosity=2)
