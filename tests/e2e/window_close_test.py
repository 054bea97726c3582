"""The window closed by its close button while live, with OBS's stream started by the
plan (the fake OBS on 4455): the broadcast ends as "■　Detener todo" ends it, OBS told to
stop, and the process exits with 0; an OBS that does not answer holds the exit only a few
seconds."""

import re
import secrets
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
from peers.app import LIVE, modes_of  # noqa: E402
from peers.common import wait_for  # noqa: E402
from peers.destinations import Destinations  # noqa: E402
from peers.obs import FakeObs  # noqa: E402
from peers.velvane import require_session_bus  # noqa: E402
from peers.xvfb import close_window  # noqa: E402
import window_test

# The fake OBS holds a gated request this long before answering it anyway.
GATE_HOLD = 30


class ClosedWhileLive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dest = Destinations(record=False)
        cls.addClassCleanup(cls.dest.stop)
        cls.password = secrets.token_hex(12)
        cls.obs = FakeObs(cls.password)
        cls.addClassCleanup(cls.obs.stop)

    def setUp(self):
        require_session_bus(self)

    def window_with_obs(self):
        """A window with OBS configured and connected, nothing live."""
        xvfb, app, window = window_test.open_window(self, self.dest.ca)
        # OBS is pointed at the local server only once it listens.
        app.wait_value("rtmp", True)
        self.assertEqual(app.configure(8, "", self.password), (200, None))
        app.wait_value("obs", True)
        return xvfb, app, window

    def settled_requests(self, quiet=1.5, limit=15):
        """OBS's stream requests once none has come for `quiet` seconds."""
        seen, since, deadline = self.obs.stream_requests(), time.monotonic(), time.monotonic() + limit
        while time.monotonic() - since < quiet and time.monotonic() < deadline:
            time.sleep(0.1)
            now = self.obs.stream_requests()
            if now != seen:
                seen, since = now, time.monotonic()
        return seen

    def go_live(self):
        """A window whose plan started OBS's stream, a destination live."""
        xvfb, app, window = self.window_with_obs()
        self.assertEqual(app.configure(0, Destinations.url(0), Destinations.key(0)), (200, None))
        self.assertFalse(self.obs.streaming())
        self.assertEqual(app.plan("start", modes_of({0: 1})), (200, None))
        self.assertTrue(self.obs.streaming())
        app.wait_states({0: LIVE})
        return xvfb, app, window

    def test_closing_the_window_stops_obs_and_ends_the_process(self):
        for stalled in (False, True):
            with self.subTest(obs="does not answer" if stalled else "answers"):
                xvfb, app, window = self.go_live()
                stops = self.obs.stream_requests().count("StopStream")
                gate = self.obs.gate("StopStream") if stalled else None
                closed = time.monotonic()
                close_window(xvfb.display, window)
                self.assertEqual(app.velvane.wait(GATE_HOLD + 30), 0, app.velvane.stderr())
                took = time.monotonic() - closed
                tree = window_test.x11(xvfb.display, "xwininfo", "-root", "-children")
                self.assertIsNone(re.search(r'"Velvane":', tree), tree)
                if stalled:
                    self.assertIn("StopStream", self.obs.waiting())
                    # Well before OBS's answer: the stop's own bound ended the wait.
                    self.assertLess(took, GATE_HOLD - 10)
                    gate.set()
                    wait_for(lambda: not self.obs.streaming(), 30, "OBS to stop once answered")
                else:
                    self.assertFalse(self.obs.streaming())
                self.assertEqual(self.obs.stream_requests().count("StopStream"), stops + 1)
                wait_for(lambda: "d0" not in self.dest.streams(), 30,
                         "the destination to lose its publisher")
                self.obs.reset()
                self.doCleanups()

    def test_closing_an_idle_window_leaves_obs_alone(self):
        xvfb, app, window = self.window_with_obs()
        # The user streams from OBS without Velvane's plan: not Velvane's to stop.
        self.assertTrue(self.obs.start_stream())
        # The window reads OBS's settings (its audio track) once OBS answers: the requests
        # before the close are those made once they have settled.
        before = self.settled_requests()
        close_window(xvfb.display, window)
        self.assertEqual(app.velvane.wait(60), 0, app.velvane.stderr())
        # (OBS's own output then loses the local server; that is OBS's to handle.)
        self.assertEqual(self.obs.stream_requests(), before, "velvane asked OBS to stop")
        if self.obs.streaming():
            self.obs.stop_stream()
        self.obs.reset()


if __name__ == "__main__":
    unittest.main(verbosity=2)
