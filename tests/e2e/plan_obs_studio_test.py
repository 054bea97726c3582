"""The whole chain with OBS Studio itself as the encoder: OBS (640x360 colour canvas and a
tone, under its own Xvfb) on 127.0.0.1:4455, the built velvane, and nginx-rtmp behind TLS
as the destinations. `configure` 8 points OBS at velvane; `plan` "start" finds OBS idle
and starts its stream; "stop" stops it again."""

import os
import secrets
import select
import shutil
import subprocess
import time
import unittest

import harness
import plan_support as ps

OBS_PEER = os.environ.get("VELVANE_OBS_PEER", "")
# OBS with software GL on a loaded two-core machine under ASan neighbours.
OBS_LIMIT = 180


class ObsPeer:
    """plan_obs_peer: OBS Studio on 127.0.0.1:4455 until its standard input closes."""

    def __init__(self, password):
        self.proc = subprocess.Popen([OBS_PEER, str(ps.OBS_PORT)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     preexec_fn=harness._die_with_parent)
        self.proc.stdin.write(password.encode() + b"\n")
        self.proc.stdin.flush()
        line = b""
        deadline = time.monotonic() + OBS_LIMIT
        while time.monotonic() < deadline and not line.endswith(b"\n"):
            ready, _, _ = select.select([self.proc.stdout], [], [], 1.0)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 512)
                if not chunk:
                    break
                line += chunk
        self.line = line.decode(errors="replace").strip()
        if not self.line.startswith("ready"):
            self.stop()
            raise AssertionError(f"OBS Studio did not come up: {self.line or 'no answer'}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()  # the peer stops OBS, its X server and its bus
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.terminate()
                try:
                    self.proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()


class WithObsStudio(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("obs"):
            raise unittest.SkipTest("obs-studio is not installed")
        if not OBS_PEER:
            raise RuntimeError("VELVANE_OBS_PEER is not set (the plan_obs_peer test helper)")
        cls.password = secrets.token_hex(12)
        cls.dest = ps.Destinations(direct=True)
        cls.addClassCleanup(cls.dest.stop)
        cls.obs = ObsPeer(cls.password)
        cls.addClassCleanup(cls.obs.stop)
        cls.app = ps.App(cls.dest.ca, seed=False)  # velvane makes its own key, as shipped
        cls.addClassCleanup(cls.app.stop)
        cls.app.wait_value("rtmp", True)

    def test_plan_starts_and_stops_obs_and_the_destinations_go_live(self):
        app = self.app
        # OBS takes a while after its port opens before it answers every request.
        answer = ps.wait_for(lambda: (lambda a: a if a[1] != "OBS" else None)(
            app.configure(8, "", self.password)), OBS_LIMIT, "OBS to take `configure` 8")
        self.assertEqual(answer, (200, None))
        app.wait_value("obs", True, OBS_LIMIT)  # the monitor now talks to OBS too
        for i in range(2):
            self.assertEqual(app.configure(i, ps.Destinations.url(i), ps.Destinations.key(i)), (200, None))
        self.assertIs(app.status().get("live"), False)
        self.assertIs(app.status().get("input", False), False)

        self.assertEqual(app.plan("start", ps.modes_of({0: 1, 1: 3})), (200, None))
        app.wait_value("input", True, OBS_LIMIT)  # OBS publishes to the local server
        app.wait_states({0: ps.LIVE, 1: ps.LIVE}, OBS_LIMIT)
        streams = ps.wait_for(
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
        ps.wait_for(lambda: not self.dest.streams(), OBS_LIMIT, "no publisher at any destination")


if __name__ == "__main__":
    unittest.main(verbosity=2)
