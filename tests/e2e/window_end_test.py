"""The built velvane with its window on a private Xvfb and a destination live, ended by
SIGTERM or SIGINT as a desktop session or a terminal ends it: the window closes, the
process exits with 0, and nothing it started (the legs' FFmpeg, WebKit's processes) is
left running or publishing."""

import os
import re
import signal
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
from peers.app import live_from_encoder  # noqa: E402
from peers.common import descendants, wait_for  # noqa: E402
from peers.destinations import Destinations  # noqa: E402
from peers.velvane import require_session_bus  # noqa: E402
import window_test


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class EndedBySignal(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dest = Destinations(record=False)
        cls.addClassCleanup(cls.dest.stop)

    def setUp(self):
        require_session_bus(self)

    def go_live(self):
        xvfb, app, _ = window_test.open_window(self, self.dest.ca)
        live_from_encoder(self, app, Destinations.url(0), Destinations.key(0))
        wait_for(lambda: self.dest.streams().get("d0"), 30, "the destination's publisher")
        return xvfb, app

    def test_sigterm_and_sigint_close_the_window_and_stop_the_legs(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                xvfb, app = self.go_live()
                # A live leg has its FFmpeg pipeline and its level meter.
                def leg_ffmpegs():
                    pids = [p for p, c in descendants(app.pid).items() if c == "ffmpeg"]
                    return pids if len(pids) >= 2 else None

                ffmpegs = wait_for(leg_ffmpegs, 30, "the leg's FFmpeg children")
                started = descendants(app.pid)
                self.assertTrue(any(c.startswith("WebKit") for c in started.values()), started)

                os.kill(app.pid, sig)
                self.assertEqual(app.velvane.wait(60), 0, app.velvane.stderr())

                tree = window_test.x11(xvfb.display, "xwininfo", "-root", "-children")
                self.assertIsNone(re.search(r'"Velvane":', tree), tree)
                try:
                    wait_for(lambda: not any(running(p) for p in started), 15,
                                "every process velvane started to end")
                except AssertionError:
                    left = {p: c for p, c in started.items() if running(p)}
                    raise AssertionError(f"still running: {left} (FFmpeg: {ffmpegs})") from None
                wait_for(lambda: "d0" not in self.dest.streams(), 30,
                            "the destination to lose its publisher")
                self.doCleanups()


if __name__ == "__main__":
    unittest.main(verbosity=2)
