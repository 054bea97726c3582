"""The go-live plan of the built velvane, driven through its bridge like the window drives
it: FFmpeg (or a fake OBS with FFmpeg as its output) publishing into the ingest, and
nginx-rtmp behind TLS as the destinations rtmps://localhost/d0 ... d7.

VELVANE_PLAN_FULL=1 runs the relay case with all eight destinations instead of three."""

import os
import secrets
import socket
import sys
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
from peers.app import App, LIVE, PAUSED, modes_of  # noqa: E402
from peers.common import redact, wait_for  # noqa: E402
from peers.destinations import APPS, Destinations  # noqa: E402
from peers.encoder import Encoder, ingest_url  # noqa: E402
from peers.obs import FakeObs  # noqa: E402

FULL = os.environ.get("VELVANE_PLAN_FULL") == "1"
# Generous: an ASan build on a loaded two-core machine.
LIVE_LIMIT = 90


def everything_paused(app):
    return all(s == PAUSED for s in app.states().values())


class Call(threading.Thread):
    """One bridge call on a thread of its own, so several can be in flight at once."""

    def __init__(self, fn, *args, **kw):
        super().__init__(daemon=True)
        self.fn, self.args, self.kw = fn, args, kw
        self.answer = None
        self.start()

    def run(self):
        self.answer = self.fn(*self.args, **self.kw)

    def result(self, timeout=60):
        self.join(timeout)
        if self.is_alive():
            raise AssertionError("the call did not answer")
        return self.answer


class Relay(unittest.TestCase):
    """Shared set-up: one velvane on a fresh keyring with a known local key, the
    destinations behind the front door, and what each test started stopped after it."""

    destinations = 0
    with_obs = False

    @classmethod
    def setUpClass(cls):
        cls.encoder = None
        cls.dest = Destinations()
        cls.addClassCleanup(cls.dest.stop)
        cls.obs = None
        if cls.with_obs:
            cls.obs_password = secrets.token_hex(12)
            cls.obs = FakeObs(cls.obs_password)
            cls.addClassCleanup(cls.obs.stop)
        cls.app = App(cls.dest.ca)
        cls.addClassCleanup(cls.app.stop)
        cls.app.wait_value("rtmp", True)
        for i in range(cls.destinations):
            code, word = cls.app.configure(i, Destinations.url(i), Destinations.key(i))
            if code != 200:
                raise AssertionError(f"configure {i} answered {code} {word}")
        if cls.obs:
            code, word = cls.app.configure(8, "", cls.obs_password)
            if code != 200:
                raise AssertionError(f"configure 8 answered {code} {word}")

    def setUp(self):
        self.addCleanup(self.settle)

    def settle(self):
        """Back to idle: plan stopped, no publisher, nothing held, no destination fed."""
        self.app.plan("stop")
        self.stop_encoder()
        if self.obs:
            self.obs.reset()
        self.dest.door.drop_held()
        self.app.wait_value("input", False)
        wait_for(lambda: not self.dest.streams(), 30, "the destinations to lose their publishers")

    def start_encoder(self):
        self.__class__.encoder = Encoder(ingest_url(self.app.key))
        try:
            self.app.wait_value("input", True)
        except AssertionError as e:
            raise AssertionError(redact(f"{e}; encoder: {self.encoder.stderr()}",
                                           self.app.key)) from None

    def stop_encoder(self):
        if self.encoder is not None:
            self.encoder.stop()
            self.__class__.encoder = None

    def assertAnswer(self, answer, word=None, what=""):
        expected = (200, None) if word is None else (422, word)
        self.assertEqual(answer, expected, what)

    def wait_publishers(self, condition, what, timeout=LIVE_LIMIT):
        try:
            def met():
                streams = self.dest.streams()
                return [streams] if condition(streams) else None  # {} is a valid answer
            return wait_for(met, timeout, what)[0]
        except AssertionError as e:
            raise AssertionError(f"{e}; nginx has {sorted(self.dest.streams())}, velvane shows "
                                 f"{self.app.states()}") from None


class GoLive(Relay):
    destinations = 8 if FULL else 3
    with_obs = True

    def test_start_update_stop_reconnects_only_what_changed(self):
        n = self.destinations
        self.start_encoder()
        first = modes_of({i: 1 for i in range(n)})
        self.assertAnswer(self.app.plan("start", first))
        self.assertIs(self.app.status()["armed"], True)
        expected = {i: LIVE for i in range(n)}
        expected.update({i: PAUSED for i in range(n, 8)})
        self.app.wait_states(expected, LIVE_LIMIT)
        apps = {APPS[i] for i in range(n)}
        # Live means fed: every destination has received video and sound.
        before = self.wait_publishers(
            lambda s: set(s) == apps and all(v["video"] and v["audio"] for v in s.values()),
            f"a publisher with video and sound on each of {sorted(apps)}")
        for app in apps:
            with self.subTest(app=app):
                self.assertEqual(before[app]["video"].get("codec"), "H264")
                self.assertEqual((before[app]["video"].get("width"), before[app]["video"].get("height")),
                                 ("320", "180"))
                self.assertEqual(before[app]["audio"].get("channels"), "2")

        # Destination 1 off, destination 2 from a copy to a mono mix, the rest unchanged.
        second = list(first)
        second[1] = 0
        second[2] = 3
        self.assertAnswer(self.app.plan("update", second))
        after = self.wait_publishers(
            lambda s: set(s) == apps - {"d1"} and s["d2"]["client"] != before["d2"]["client"]
            and s["d2"]["audio"].get("channels"),
            "d1 dropped and d2 published again")
        self.app.wait_states({1: PAUSED, 2: LIVE}, LIVE_LIMIT)
        self.assertEqual(after["d2"]["audio"].get("channels"), "1")
        for app in apps - {"d1", "d2"}:
            with self.subTest(unchanged=app):
                self.assertEqual(after[app]["client"], before[app]["client"],
                                 f"{app} was reconnected by an update that did not change it")
        self.assertIs(self.app.status()["armed"], True)

        # A destination switched back on by an update is the only one that connects.
        third = list(second)
        third[1] = 1
        self.assertAnswer(self.app.plan("update", third))
        again = self.wait_publishers(lambda s: set(s) == apps, "d1 published again")
        for app in apps - {"d1"}:
            with self.subTest(unchanged=app):
                self.assertEqual(again[app]["client"], after[app]["client"])
        self.app.wait_states({1: LIVE}, LIVE_LIMIT)

        self.assertAnswer(self.app.plan("stop"))
        status = self.app.status()
        self.assertIs(status["armed"], False)
        self.assertIs(status["signalLost"], False)
        wait_for(lambda: everything_paused(self.app), LIVE_LIMIT, "every destination paused")
        self.wait_publishers(lambda s: not s, "no publisher at any destination")
        # The encoder was publishing before the plan started: it still is.
        self.assertIs(self.app.status()["input"], True)
        self.assertTrue(self.encoder.running())

    def test_two_starts_at_once_one_wins(self):
        self.start_encoder()
        door = self.dest.door
        door.hold()  # the winner's destination check waits here
        modes = modes_of({0: 1})
        calls = [Call(self.app.plan, "start", modes) for _ in range(2)]
        loser = wait_for(lambda: next((c for c in calls if not c.is_alive()), None), 30,
                            "one of the two starts to answer")
        wait_for(lambda: door.held() >= 1, 30, "the winner's destination check")
        self.assertAnswer(loser.result(), "STALE", "the start that lost")
        door.release()
        winner = next(c for c in calls if c is not loser)
        self.assertAnswer(winner.result(), None, "the start that won")
        self.assertIs(self.app.status()["armed"], True)
        self.app.wait_states({0: LIVE}, LIVE_LIMIT)

    def test_a_stop_during_the_checks_makes_the_start_stale(self):
        self.start_encoder()
        door = self.dest.door
        door.hold()
        start = Call(self.app.plan, "start", modes_of({0: 1, 1: 1}))
        wait_for(lambda: door.held() >= 1, 30, "the start's destination checks")
        # The stop does not wait for the start: it answers while the checks still hang.
        self.assertAnswer(self.app.plan("stop"), None, "the stop")
        self.assertTrue(start.is_alive(), "the start ended before its checks were let through")
        self.assertIs(self.app.status()["armed"], False)
        door.release()
        self.assertAnswer(start.result(), "STALE", "the start overtaken by a stop")
        # Nothing stays armed: no plan is published, so no destination is fed.
        time.sleep(2)
        self.assertIs(self.app.status()["armed"], False)
        self.assertTrue(everything_paused(self.app), self.app.states())
        self.assertEqual(self.dest.streams(), {})
        # And the session is not wedged: the next start goes through.
        self.assertAnswer(self.app.plan("start", modes_of({0: 1})))
        self.app.wait_states({0: LIVE}, LIVE_LIMIT)

    def test_obs_already_publishing_is_left_alone(self):
        self.app.wait_value("obs", True)  # the monitor talks to it
        self.assertTrue(self.obs.start_stream())  # the user pressed "Start streaming" in OBS
        self.app.wait_value("input", True)
        before = self.obs.stream_requests()
        self.assertAnswer(self.app.plan("start", modes_of({0: 1, 1: 1})))
        self.app.wait_states({0: LIVE, 1: LIVE}, LIVE_LIMIT)
        self.assertAnswer(self.app.plan("stop"))
        self.assertEqual(self.obs.stream_requests(), before, "the plan contacted OBS")
        self.assertTrue(self.obs.streaming())
        self.assertIs(self.app.status()["input"], True)
        self.assertIs(self.app.status()["armed"], False)

    def test_obs_not_publishing_is_started_and_stopped(self):
        self.app.wait_value("obs", True)
        self.assertFalse(self.obs.streaming())
        before = len(self.obs.stream_requests())
        self.assertAnswer(self.app.plan("start", modes_of({0: 1, 1: 1})))
        self.assertIn("StartStream", self.obs.stream_requests()[before:])
        # OBS was pointed at the local server by `configure` 8, so it publishes there.
        self.assertTrue(self.obs.target_key() == self.app.key, "OBS holds another key")
        self.app.wait_value("input", True)
        self.app.wait_states({0: LIVE, 1: LIVE}, LIVE_LIMIT)
        self.assertAnswer(self.app.plan("stop"))
        self.assertEqual(self.obs.stream_requests()[before:].count("StopStream"), 1)
        self.assertEqual(self.obs.stream_requests()[before:].count("StartStream"), 1)
        self.assertFalse(self.obs.streaming())
        self.app.wait_value("input", False)
        self.assertIs(self.app.status()["armed"], False)

    def test_obs_refusing_to_start_leaves_the_relay_idle(self):
        self.app.wait_value("obs", True)
        original = self.obs.settings()
        cases = [
            ("OBS refuses to start", lambda: self.obs.refuse("StartStream"), "OBS_REQUEST"),
            ("OBS now streams elsewhere", lambda: self.obs.set_settings(dict(
                original, streamServiceSettings={"server": "rtmp://203.0.113.1/app", "key": "x"})),
             "TARGET"),
        ]
        for name, arrange, word in cases:
            with self.subTest(case=name):
                arrange()
                try:
                    self.assertAnswer(self.app.plan("start", modes_of({0: 1})), word)
                    self.assertIs(self.app.status()["armed"], False)
                    self.assertFalse(self.obs.streaming())
                finally:
                    self.obs.refuse()
                    self.obs.set_settings(original)

    def test_a_stop_obs_refuses_still_stops_the_relay(self):
        self.app.wait_value("obs", True)
        self.assertAnswer(self.app.plan("start", modes_of({0: 1})))
        self.app.wait_states({0: LIVE}, LIVE_LIMIT)
        self.obs.refuse("StopStream")
        try:
            self.assertAnswer(self.app.plan("stop"), "CHECK_OBS")
        finally:
            self.obs.refuse()
        self.assertIs(self.app.status()["armed"], False)
        wait_for(lambda: everything_paused(self.app), LIVE_LIMIT, "every destination paused")
        self.wait_publishers(lambda s: not s, "no publisher at any destination")
        # The plan no longer counts OBS as its own: the next stop leaves it alone.
        before = len(self.obs.stream_requests())
        self.assertAnswer(self.app.plan("stop"))
        self.assertEqual(len(self.obs.stream_requests()), before)

    def test_a_stop_while_obs_is_being_started_stops_it_again(self):
        self.app.wait_value("obs", True)
        before = len(self.obs.stream_requests())
        gate = self.obs.gate("StartStream")
        try:
            start = Call(self.app.plan, "start", modes_of({0: 1}))
            wait_for(lambda: "StartStream" in self.obs.waiting(), 30, "the start asking OBS to start")
            # The session does not count OBS as started yet: the stop answers at once.
            self.assertAnswer(self.app.plan("stop"), None, "the stop")
            self.assertTrue(start.is_alive())
        finally:
            gate.set()
        self.assertAnswer(start.result(), "STALE", "the start overtaken by a stop")
        # The start undid what it began: OBS was started and then stopped again.
        self.assertEqual(self.obs.stream_requests()[before:].count("StopStream"), 1)
        self.assertFalse(self.obs.streaming())
        self.assertIs(self.app.status()["armed"], False)

    def test_a_stop_waits_for_an_update_before_stopping_obs(self):
        self.app.wait_value("obs", True)
        self.assertAnswer(self.app.plan("start", modes_of({0: 1})))  # OBS started by the plan
        self.app.wait_states({0: LIVE}, LIVE_LIMIT)
        door = self.dest.door
        door.hold()
        update = Call(self.app.plan, "update", modes_of({0: 1, 1: 1}))
        wait_for(lambda: door.held() >= 1, 30, "the update's destination check")
        stop = Call(self.app.plan, "stop")
        # The relay stops at once; OBS is stopped only once the update has given up.
        self.app.wait_value("armed", False)
        wait_for(lambda: everything_paused(self.app), LIVE_LIMIT, "every destination paused")
        self.assertTrue(stop.is_alive(), "the stop did not wait for the update")
        self.assertTrue(self.obs.streaming())
        door.release()
        self.assertAnswer(update.result(), "STALE", "the update overtaken by a stop")
        self.assertAnswer(stop.result(), None, "the stop")
        self.assertFalse(self.obs.streaming())
        self.assertIs(self.app.status()["armed"], False)

    def test_stop_while_idle_touches_nothing(self):
        self.app.wait_value("obs", True)
        before = self.obs.stream_requests()
        for _ in range(2):
            self.assertAnswer(self.app.plan("stop"))
            status = self.app.status()
            self.assertIs(status["armed"], False)
            self.assertIs(status["signalLost"], False)
        self.assertEqual(self.obs.stream_requests(), before, "a stop while idle contacted OBS")

    def test_a_lost_signal_is_cleared_by_the_stop(self):
        self.start_encoder()
        self.assertAnswer(self.app.plan("start", modes_of({0: 1})))
        self.app.wait_states({0: LIVE}, LIVE_LIMIT)
        self.stop_encoder()  # OBS goes away while the relay is armed
        self.app.wait_value("signalLost", True)
        self.assertIs(self.app.status()["input"], False)
        self.assertAnswer(self.app.plan("stop"))
        status = self.app.status()
        self.assertIs(status["signalLost"], False)
        self.assertIs(status["armed"], False)


class Refusals(Relay):
    """Requests the plan must refuse, each leaving the session, the published plan and the
    destinations as they were."""

    destinations = 1

    def assertNothingChanged(self, armed=False, live=()):
        status = self.app.status()
        self.assertIs(status["armed"], armed)
        states = self.app.states()
        for i in range(8):
            self.assertEqual(states.get(i), LIVE if i in live else PAUSED, f"destination {i}")

    def test_requests_that_cannot_be_served(self):
        self.start_encoder()
        self.app.wait_states({i: PAUSED for i in range(8)})
        cases = [
            ("nothing switched on", "start", {}, False, "INPUT"),
            ("a mode above 10", "start", {0: 11}, False, "INPUT"),
            ("the largest byte", "start", {0: 255}, False, "INPUT"),
            ("a good mode beside a bad one", "start", {0: 1, 1: 11}, False, "INPUT"),
            ("single with two", "start", {0: 1, 1: 1}, True, "INPUT"),
            ("single with none", "start", {}, True, "INPUT"),
            ("an unknown action", "pause", {0: 1}, False, "STALE"),
            ("an action in capitals", "START", {0: 1}, False, "STALE"),
            ("an empty action", "", {0: 1}, False, "STALE"),
            ("update while idle", "update", {0: 1}, False, "STALE"),
            ("a destination never configured", "start", {5: 1}, False, "EMPTY"),
            ("a configured one beside one never configured", "start", {0: 1, 5: 2}, False, "EMPTY"),
        ]
        for name, action, on, single, word in cases:
            with self.subTest(case=name):
                self.assertAnswer(self.app.plan(action, modes_of(on), single), word)
                self.assertNothingChanged()
        # Arguments of the wrong shape never reach the plan: the bridge's argument error.
        bad = [
            ("seven modes", {"modes": [0] * 7, "action": "start", "single": False}),
            ("nine modes", {"modes": [1] + [0] * 8, "action": "start", "single": False}),
            ("a mode beyond a byte", {"modes": [256] + [0] * 7, "action": "start", "single": False}),
            ("a negative mode", {"modes": [-1] + [0] * 7, "action": "start", "single": False}),
            ("no action", {"modes": [1] + [0] * 7, "single": False}),
            ("single as a number", {"modes": [1] + [0] * 7, "action": "start", "single": 0}),
        ]
        for name, args in bad:
            with self.subTest(case=name):
                code, text = self.app.invoke("plan", args)
                self.assertEqual(code, 400, text)
                self.assertIsInstance(text, str)
                self.assertNothingChanged()
        self.assertEqual(self.dest.streams(), {})

    def test_changes_that_do_not_fit_the_armed_session_are_stale(self):
        self.start_encoder()
        self.assertAnswer(self.app.plan("start", modes_of({0: 1})))
        self.app.wait_states({0: LIVE}, LIVE_LIMIT)
        before = self.wait_publishers(lambda s: set(s) == {"d0"}, "d0 fed")
        for name, action, on, single in [
            ("a second start", "start", {0: 3}, False),
            ("an update in the other broadcast mode", "update", {0: 3}, True),
        ]:
            with self.subTest(case=name):
                self.assertAnswer(self.app.plan(action, modes_of(on), single), "STALE")
                self.assertNothingChanged(armed=True, live={0})
        self.assertEqual(self.dest.streams()["d0"]["client"], before["d0"]["client"])
        # An update that switches on a destination never configured is refused too.
        self.assertAnswer(self.app.plan("update", modes_of({0: 1, 4: 1})), "EMPTY")
        self.assertNothingChanged(armed=True, live={0})
        self.assertAnswer(self.app.plan("stop"))
        self.assertAnswer(self.app.plan("update", modes_of({0: 1})), "STALE")
        self.assertIs(self.app.status()["armed"], False)

    def test_a_destination_that_does_not_answer_times_out(self):
        self.start_encoder()
        self.dest.door.hold()  # TCP connects, TLS never comes up
        self.assertAnswer(self.app.plan("start", modes_of({0: 1})), "TIMEOUT")
        self.assertGreaterEqual(self.dest.door.held(), 1)
        self.assertNothingChanged()
        self.dest.door.drop_held()


class LocalServerDown(unittest.TestCase):
    """Another program holds 127.0.0.1:1935, so velvane's local server never listens."""

    def test_start_is_refused(self):
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind(("127.0.0.1", 1935))
        taken.listen()
        app = App(ca=os.devnull)
        self.addCleanup(app.stop)
        app.wait_value("fault", "1935")
        self.assertIs(app.status()["rtmp"], False)
        # Refused before any destination is looked at (none is configured).
        self.assertEqual(app.plan("start", modes_of({0: 1})), (422, "INPUT"))
        self.assertIs(app.status()["armed"], False)


if __name__ == "__main__":
    unittest.main(verbosity=2)
