#!/usr/bin/env python3
"""Go-live benchmark of the built application: velvane itself (window-less, behind its
loopback bridge), driven with `plan` the way the window drives it.

  start    time from `plan` "start" (eight destinations in copy mode, while the encoder
           already publishes) to the first video picture recorded at each destination;
  update   with seven destinations live, time from the `plan` "update" that switches the
           eighth on to the first picture recorded there;
  hold     CPU and memory of velvane with eight live copy legs (its own and its FFmpeg
           children's), measured by bench/relay.py's sampler over the same clip, followed
           in the same run by bench/relay.py's nginx-rtmp `push` and FFmpeg `tee` (and,
           with --systems velvane, its in-process relay_bench).

The input is bench/relay.py's clip: 1920x1080 30 fps H.264 at about 6 Mbit/s with a key
frame every 2 s, plus stereo AAC, published in real time and looped. A leg starts at a key
frame, so the first-picture figures include waiting for the next one (0 to 2 s; each
trial starts after a random pause so that wait is sampled over the whole interval).
Destinations are nginx-rtmp behind TLS for `localhost` on 127.0.0.1:443 (throw-away CA);
OBS is a stand-in on 127.0.0.1:4455 that learns the local key through `configure` 8.
Needs root (port 443) and free ports 1935 and 4455.

  bench/golive.py [--bin build/release/src/main/velvane] [--trials 10]
                  [--fake-obs build/release/tests/obs_client/fake_obs_peer]
                  [--seconds 60 | --ten-minutes] [--warmup 10] [--systems push,tee]
                  [--skip start,update,hold] [--json out.json]

Every process it starts is stopped by its PID.
"""
import argparse
import json
import os
import random
import secrets
import shutil
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "scripts"))
from peers.app import App  # noqa: E402
from peers.common import taken_ports, wait_for  # noqa: E402
from peers.destinations import APPS, Destinations  # noqa: E402
from peers.encoder import ingest_url  # noqa: E402
from peers.obs import FakeObs  # noqa: E402

LEGS = 8


def load_relay_bench():
    """bench/relay.py as a module: its clip, FLV reader, encoder, sampler and runs."""
    sys.path.insert(0, str(ROOT / "bench"))
    import relay
    relay.LEGS = LEGS
    return relay


class FirstPictures(threading.Thread):
    """Watches the recording directories for recordings that appear after `arm` and
    notes when the first coded picture lands in each (polled every 2 ms)."""

    def __init__(self, relay, dirs):
        super().__init__(daemon=True)
        self.relay = relay
        self.dirs = dirs
        self.lock = threading.Lock()
        self.stop = False
        self.watch = {}
        self.start()

    def arm(self, indexes):
        with self.lock:
            self.watch = {}
            for i in indexes:
                old = set(os.listdir(self.dirs[i])) if os.path.isdir(self.dirs[i]) else set()
                self.watch[i] = {"old": old, "file": None, "data": b"", "at": None, "first": None,
                                 "published": None}

    def firsts(self):
        with self.lock:
            return {i: w["first"] for i, w in self.watch.items()}

    def published(self):
        """When each destination's recording appeared: nginx opens it on the publish."""
        with self.lock:
            return {i: w["published"] for i, w in self.watch.items()}

    def run(self):
        while not self.stop:
            now = time.monotonic()
            with self.lock:
                for i, w in self.watch.items():
                    if w["first"] is None:
                        self._poll(i, w, now)
            time.sleep(0.002)

    def _poll(self, i, w, now):
        if w["file"] is None:
            try:
                new = sorted(n for n in os.listdir(self.dirs[i]) if n.endswith(".flv") and n not in w["old"])
            except FileNotFoundError:
                return
            if not new:
                return
            w["file"] = open(os.path.join(self.dirs[i], new[0]), "rb")
            w["published"] = now
        chunk = w["file"].read()
        if not chunk:
            return
        w["data"] += chunk
        if w["at"] is None:
            if len(w["data"]) < 13:
                return
            w["at"] = int.from_bytes(w["data"][5:9], "big") + 4
        for kind, _, body, end in self.relay.parse_tags(w["data"], w["at"]):
            w["at"] = end
            if kind == 9 and self.relay.picture(body) is not None:
                w["first"] = now
                w["file"].close()
                return


def summary(values):
    values = sorted(values)
    if not values:
        return {}
    return {"n": len(values), "min": round(min(values), 3), "median": round(statistics.median(values), 3),
            "p95": round(values[int(0.95 * (len(values) - 1))], 3), "max": round(max(values), 3)}


class Rig:
    """velvane on a throw-away keyring, the OBS stand-in, destinations d0..d7 on 443."""

    def __init__(self, binary, fake_obs):
        self.started = []
        try:
            self._start(binary, fake_obs)
        except BaseException:
            self.stop()
            raise

    def _start(self, binary, fake_obs):
        self.dest = Destinations(direct=True)
        self.started.append(self.dest)
        password = secrets.token_hex(12)
        self.obs = FakeObs(password, output=False, peer=fake_obs)
        self.started.append(self.obs)
        self.app = App(self.dest.ca, seed=False, binary=binary)
        self.started.append(self.app)
        self.app.wait_value("rtmp", True)
        self.check(self.app.configure(8, "", password), "configure 8")
        for i in range(LEGS):
            self.check(self.app.configure(i, Destinations.url(i), Destinations.key(i)), f"configure {i}")
        self.key = self.obs.target_key()
        self.dirs = [os.path.join(self.dest.dir, "rec", app) for app in APPS]

    @staticmethod
    def check(answer, what):
        if answer != (200, None):
            raise SystemExit(f"{what} answered {answer}")

    def url(self):
        return ingest_url(self.key)

    def stop(self):
        for thing in reversed(self.started):
            try:
                thing.stop()
            except Exception as e:  # keep stopping the rest
                print(f"while stopping: {e}", file=sys.stderr)


def wait_quiet(rig):
    wait_for(lambda: not rig.dest.streams(), 60, "every destination without a publisher")


def bench_start(rig, relay, clip, trials):
    enc = relay.Encoder(rig.url(), clip)
    firsts_all, answers, lasts, published = [], [], [], []
    watcher = FirstPictures(relay, rig.dirs)
    try:
        rig.app.wait_value("input", True, 60)
        for _ in range(trials):
            # Trials would otherwise keep one phase against the encoder's key frames.
            time.sleep(random.uniform(0, 2))
            watcher.arm(range(LEGS))
            t0 = time.monotonic()
            answer = rig.app.plan("start", [1] * LEGS)
            answers.append(time.monotonic() - t0)
            rig.check(answer, "plan start")
            wait_for(lambda: all(v is not None for v in watcher.firsts().values()), 60,
                     "a picture at every destination")
            times = [v - t0 for v in watcher.firsts().values()]
            firsts_all += times
            published += [v - t0 for v in watcher.published().values()]
            lasts.append(max(times))
            rig.check(rig.app.plan("stop"), "plan stop")
            wait_quiet(rig)
    finally:
        watcher.stop = True
        enc.stop()
        rig.app.wait_value("input", False, 60)
    return {"plan_answer_s": summary(answers), "published_s": summary(published),
            "first_picture_s": summary(firsts_all), "all_eight_s": summary(lasts)}


def bench_update(rig, relay, clip, trials):
    enc = relay.Encoder(rig.url(), clip)
    seven = [1] * (LEGS - 1) + [0]
    eight = [1] * LEGS
    times, answers, published = [], [], []
    watcher = FirstPictures(relay, rig.dirs)
    try:
        rig.app.wait_value("input", True, 60)
        watcher.arm(range(LEGS - 1))
        rig.check(rig.app.plan("start", seven), "plan start")
        wait_for(lambda: all(v is not None for v in watcher.firsts().values()), 60, "seven destinations fed")
        for _ in range(trials):
            time.sleep(random.uniform(0, 2))
            watcher.arm([LEGS - 1])
            t0 = time.monotonic()
            answer = rig.app.plan("update", eight)
            answers.append(time.monotonic() - t0)
            rig.check(answer, "plan update")
            wait_for(lambda: watcher.firsts()[LEGS - 1] is not None, 60, "a picture at the eighth")
            times.append(watcher.firsts()[LEGS - 1] - t0)
            published.append(watcher.published()[LEGS - 1] - t0)
            rig.check(rig.app.plan("update", seven), "plan update")
            wait_for(lambda: APPS[LEGS - 1] not in rig.dest.streams(), 60, "the eighth dropped")
        rig.check(rig.app.plan("stop"), "plan stop")
        wait_quiet(rig)
    finally:
        watcher.stop = True
        enc.stop()
        rig.app.wait_value("input", False, 60)
    return {"plan_answer_s": summary(answers), "published_s": summary(published),
            "first_picture_s": summary(times)}


def bench_hold(rig, relay, clip, pictures, args):
    # Armed before the encoder publishes: the stand-in OBS only marks its output active,
    # and relay.py's measure() then publishes the clip as OBS's output, timing each packet.
    rig.check(rig.app.plan("start", [1] * LEGS), "plan start")
    try:
        result = relay.measure("velvane (built app)", rig.app.pid, rig.url(), clip, pictures, rig.dirs, args)
    finally:
        rig.app.plan("stop")
    return result


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", default=str(ROOT / "build" / "release" / "src" / "main" / "velvane"))
    p.add_argument("--fake-obs", default=str(ROOT / "build" / "release" / "tests" / "obs_client" / "fake_obs_peer"),
                   help="the stand-in for OBS")
    p.add_argument("--trials", type=int, default=10)
    p.add_argument("--seconds", type=float, default=60, help="the hold's measured window")
    p.add_argument("--ten-minutes", action="store_true", help="a 600 s hold window")
    p.add_argument("--warmup", type=float, default=10)
    p.add_argument("--systems", default="push,tee", help="bench/relay.py systems run after the hold")
    p.add_argument("--relay-bench", default=str(ROOT / "build" / "release" / "bench" / "relay_bench"))
    p.add_argument("--skip", default="", help="comma-separated: start, update, hold")
    p.add_argument("--json")
    args = p.parse_args()
    if args.ten_minutes:
        args.seconds = 600
    # What bench/relay.py's runs read from its own options (no perf system-call count here).
    args.threads, args.mode, args.legs, args.syscalls = None, 1, LEGS, 0
    for path in (args.bin, args.fake_obs):
        if not os.path.isfile(path):
            raise SystemExit(f"no executable at {path}: cmake --build --preset release --target velvane fake_obs_peer")
    taken = taken_ports()
    if taken:
        raise SystemExit("cannot run: " + "; ".join(f"127.0.0.1:{p} ({why})" for p, why in taken))
    relay = load_relay_bench()
    skip = set(filter(None, args.skip.split(",")))
    work = tempfile.mkdtemp(prefix="velvane-golive-bench-")
    results = {"bin": args.bin, "trials": args.trials}
    try:
        certs = os.path.join(work, "certs")
        relay.peer("certs", certs, "localhost")
        clip = os.path.join(work, "clip.flv")
        relay.make_clip(clip, 20)
        pictures = relay.clip_pictures(clip)
        for phase, fn in (("start", lambda r: bench_start(r, relay, clip, args.trials)),
                          ("update", lambda r: bench_update(r, relay, clip, args.trials)),
                          ("hold", lambda r: bench_hold(r, relay, clip, pictures, args))):
            if phase in skip:
                continue
            print(f"running {phase} ...", file=sys.stderr)
            rig = Rig(args.bin, args.fake_obs)  # fresh destinations: relay.py follows each first recording
            try:
                results[phase] = fn(rig)
            finally:
                rig.stop()
        others = []
        if "hold" not in skip:
            for name in filter(None, args.systems.split(",")):
                print(f"running {name} (bench/relay.py) ...", file=sys.stderr)
                run = {"velvane": relay.run_velvane, "push": relay.run_push, "tee": relay.run_tee}[name]
                others.append(run(os.path.join(work, name), certs, clip, pictures, args))
        for phase in ("start", "update"):
            for name, figures in results.get(phase, {}).items():
                print(f"{phase:6} {name:16} " + "  ".join(f"{k} {v}" for k, v in figures.items()))
        if "hold" in results:
            relay.table([results["hold"], *others])
        results["others"] = others
        if args.json:
            with open(args.json, "w") as f:
                json.dump(results, f, indent=1)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
