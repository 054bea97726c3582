"""The whole chain with OBS Studio itself as the encoder: OBS (640x360 colour canvas and a
tone, under its own Xvfb) on 127.0.0.1:4455, the built velvane, and nginx-rtmp behind TLS
as the destinations. `configure` 8 points OBS at velvane; `plan` "start" finds OBS idle
and starts its stream; "stop" stops it again."""

import secrets
import shutil
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
from peers.app import App, LIVE, modes_of  # noqa: E402
from peers.common import wait_for  # noqa: E402
from peers.destinations import Destinations  # noqa: E402
from peers.obs import ObsStudio  # noqa: E402

# OBS with software GL on a loaded two-core machine under ASan neighbours.
OBS_LIMIT = 180


class WithObsStudio(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("obs"):
            raise unittest.SkipTest("obs-studio is not installed")
        cls.password = secrets.token_hex(12)
        cls.dest = Destinations(direct=True)
        cls.addClassCleanup(cls.dest.stop)
        cls.obs = ObsStudio(cls.password, limit=OBS_LIMIT)
        cls.addClassCleanup(cls.obs.stop)
        cls.app = App(cls.dest.ca, seed=False)  # velvane makes its own key, as shipped
        cls.addClassCleanup(cls.app.stop)
        cls.app.wait_value("rtmp", True)

    def test_plan_starts_and_stops_obs_and_the_destinations_go_live(self):
        app = self.app
        # OBS takes a while after its port opens before it answers every request.
        answer = wait_for(lambda: (lambda a: a if a[1] != "OBS" else None)(
            app.configure(8, "", self.password)), OBS_LIMIT, "OBS to take `configure` 8")
        self.assertEqual(answer, (200, None))
        app.wait_value("obs", True, OBS_LIMIT)  # the monitor now talks to OBS too
        for i in range(2):
            self.assertEqual(app.configure(i, Destinations.url(i), Destinations.key(i)), (200, None))
        self.assertIs(app.status().get("live"), False)
        self.assertIs(app.status().get("input", False), False)

        self.assertEqual(app.plan("start", modes_of({0: 1, 1: 3})), (200, None))
        app.wait_value("input", True, OBS_LIMIT)  # OBS publishes to the local server
        app.wait_states({0: LIVE, 1: LIVE}, OBS_LIMIT)
        streams = wait_for(
            lambda: (lambda s: s if all(s.get(a, {}).get("audio", {}).get("channels") and
                                        s.get(a, {}).get("video") for a in ("d0", "d1")) else None)(
                self.dest.streams()), OBS_LIMIT, "OBS's picture and sound at both destinations")
        for app_name, channels in (("d0", "2"), ("d1", "1")):
            with self.subTest(destination=app_name):
                video = streams[app_name]["video"]
                self.assertEqual((video.get("codec"), video.get("width"), video.get("height")),
                                 ("H264", "640", "360"))
                self.assertEqual(streams[app_name]["audio"].get("channels"), channels)
        app.wait_value("live", True, OBS_LIMIT)  # OBS itself says it streams

        self.assertEqual(app.plan("stop"), (200, None))
        app.wait_value("input", False, OBS_LIMIT)  # the plan started OBS, so it stopped it
        app.wait_value("live", False, OBS_LIMIT)
        self.assertIs(app.status()["armed"], False)
        wait_for(lambda: not self.dest.streams(), OBS_LIMIT, "no publisher at any destination")


if __name__ == "__main__":
    unittest.main(verbosity=2)
