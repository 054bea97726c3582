#!/usr/bin/env python3
"""Hold benchmark: what the hold picture costs beside a normal broadcast, in one run.

relay_bench (the program's core) relays a generated 1920x1080 30 fps clip to --legs
nginx-rtmp sinks over TLS (the same peers as bench/relay.py). After --warmup seconds it
measures --seconds of the normal broadcast (the encoder publishing), then kills the encoder
and, once the hold has begun, measures --seconds of the hold, then brings the encoder back.
It repeats this --rounds times and prints, for both windows, the CPU of relay_bench itself
and of its FFmpeg children (percent of one core, medians over the rounds) and their ratio.

Usage: bench/hold.py [--relay-bench build/release/bench/relay_bench] [--legs 4] [--mode 1]
                     [--seconds 20] [--warmup 8] [--rounds 3]
Every process it starts is stopped by its PID.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relay  # noqa: E402  (the shared peers and process sampling)


def window(sampler, seconds):
    sampler.mark("start")
    time.sleep(seconds)
    sampler.mark("end")
    minutes, own, by_role = sampler.cpu()
    children = sum(by_role.values())
    per_core = 100.0 / (minutes * 60.0)
    return {"self": own * per_core, "children": children * per_core}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--relay-bench", default=os.path.join(relay.ROOT, "build", "release", "bench", "relay_bench"))
    p.add_argument("--legs", type=int, default=4)
    p.add_argument("--mode", type=int, default=1)
    p.add_argument("--seconds", type=float, default=20)
    p.add_argument("--warmup", type=float, default=8)
    p.add_argument("--rounds", type=int, default=3)
    args = p.parse_args()
    relay.LEGS = args.legs
    work = tempfile.mkdtemp(prefix="velvane-hold-bench-")
    bench = sinks = encoder = None
    try:
        certs = os.path.join(work, "certs")
        relay.peer("certs", certs, "localhost")
        clip = os.path.join(work, "clip.flv")
        relay.make_clip(clip, 20)
        tls = relay.free_port()
        sinks, _ = relay.start_sinks(work, certs, tls)
        cmd = [args.relay_bench, "--tls-port", str(tls), "--host", "localhost=127.0.0.1",
               "--mode", str(args.mode), "--hold", "1800"]
        for i in range(args.legs):
            cmd += ["--dest", f"rtmps://localhost/d{i}", f"k{i}"]
        env = dict(os.environ, VELVANE_BENCH_KEY=relay.KEY, SSL_CERT_FILE=os.path.join(certs, "ca.pem"))
        bench = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = bench.stdout.readline().decode()
        if not line.startswith("ready "):
            raise SystemExit("relay_bench did not start")
        url = f"rtmp://127.0.0.1:{int(line.split()[1])}/live/{relay.KEY}"
        sampler = relay.Sampler(bench.pid)
        sampler.start()
        normal, held = [], []
        for r in range(args.rounds):
            encoder = relay.Encoder(url, clip)
            time.sleep(args.warmup)
            normal.append(window(sampler, args.seconds))
            encoder.stop()
            encoder = None
            time.sleep(2.0)  # the hold has begun (the picture was made while OBS published)
            held.append(window(sampler, args.seconds))
            print(f"round {r + 1}: normal {normal[-1]}, hold {held[-1]}", file=sys.stderr)
        sampler.stop = True
        med = lambda rows, k: statistics.median(row[k] for row in rows)  # noqa: E731
        print(f"{args.legs} legs, mode {args.mode}, {args.rounds} rounds of {args.seconds:.0f} s, medians")
        print(f"{'window':<10} {'relay_bench %':>14} {'FFmpeg children %':>18}")
        for name, rows in (("normal", normal), ("hold", held)):
            print(f"{name:<10} {med(rows, 'self'):>14.1f} {med(rows, 'children'):>18.1f}")
        for k in ("self", "children"):
            base = med(normal, k)
            print(f"hold / normal, {k}: {med(held, k) / base:.2f}" if base else f"hold / normal, {k}: -")
    finally:
        if encoder:
            encoder.stop()
        if bench and bench.poll() is None:
            bench.send_signal(signal.SIGTERM)
            try:
                bench.wait(30)
            except subprocess.TimeoutExpired:
                bench.kill()
                bench.wait()
        if sinks:
            sinks.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
