#!/usr/bin/env python3
"""Relay benchmark: one encoder, eight RTMPS destinations, three ways of fanning out.

  velvane   encoder -> relay_bench (the program's core: ingest, eight legs in copy mode,
            each with its FFmpeg pipeline and meter) -> nginx sinks over TLS
  push      encoder -> nginx-rtmp `push` x8 -> nginx's stream module (TLS client) -> sinks
  tee       encoder -> one FFmpeg (-listen 1, tee muxer, eight rtmps:// outputs) -> sinks

The sinks are nginx-rtmp behind nginx's TLS (scripts/peers/nginx_peer.py), recording every
publish; the input is a generated 1920x1080 30 fps H.264 (about 6.1 Mbit/s) + stereo AAC
clip published in real time by FFmpeg, looped.

For each system, over the steady window (after --warmup seconds, for --seconds):
  - CPU seconds per minute of stream of the relaying process alone and with its children
    (and in percent of one core),
  - peak memory (VmHWM) of the process and the largest sum of its children's RSS,
  - RSS growth of the process over the window,
  - time from the publish (the encoder's first video packet sent) to the first video frame
    recorded at each sink,
  - the delay of every video frame from the moment the encoder sent it (FFmpeg -debug_ts
    on the encoder's stderr) to the moment the sink wrote it to its recording (the file
    is followed as it grows); frames are matched by the digest of their coded picture.

Usage: bench/relay.py [--relay-bench build/release/bench/relay_bench] [--systems velvane,push,tee]
                      [--seconds 60] [--warmup 10] [--json out.json]
Every process it starts is stopped by its PID.
"""
import argparse
import bisect
import hashlib
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEER = os.path.join(ROOT, "scripts", "peers", "nginx_peer.py")
LEGS = 8  # --legs
KEY = "benchkey"  # the encoder's stream key at the relay; not a secret of anyone's
TICK = os.sysconf("SC_CLK_TCK")
TAGS_PER_S = 0.0  # audio and video tags per second of the clip, set in main()

sys.path.insert(0, os.path.join(ROOT, "scripts"))
from peers.common import proc_stats  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, limit=20.0, proc=None):
    """True once 127.0.0.1:port is in LISTEN state (read from /proc: connecting to a
    `-listen 1` FFmpeg would use up its one connection)."""
    want = "0100007F:%04X" % port
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            return False
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                parts = line.split()
                if parts[1] == want and parts[3] == "0A":
                    return True
        time.sleep(0.02)
    return False


def peer(*args):
    subprocess.run([sys.executable, PEER, *args], check=True)


def make_clip(path, seconds):
    subprocess.run([
        "ffmpeg", "-nostdin", "-loglevel", "error", "-y",
        "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30",
        "-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*440*t)|0.1*sin(2*PI*1000*t):s=48000:c=stereo",
        "-map", "0:v", "-map", "1:a", "-t", str(seconds),
        "-c:v", "libx264", "-preset", "veryfast", "-b:v", "6000k", "-maxrate", "6000k",
        "-bufsize", "12000k", "-x264-params", "nal-hrd=cbr", "-g", "60", "-pix_fmt", "yuv420p",
        "-c:a", "aac", "-b:a", "160k", "-f", "flv", path], check=True)


# FLV --------------------------------------------------------------------------------------

def parse_tags(data, at):
    """Complete tags in data[at:]: yields (type, timestamp, body, next offset)."""
    while at + 11 <= len(data):
        size = int.from_bytes(data[at + 1:at + 4], "big")
        end = at + 11 + size + 4
        if end > len(data):
            return
        ts = int.from_bytes(data[at + 4:at + 7], "big") | (data[at + 7] << 24)
        yield data[at] & 0x1F, ts, data[at + 11:at + 11 + size], end
        at = end


def picture(body):
    """Digest of a video tag's coded picture, or None for headers and end markers."""
    if len(body) < 6 or body[1] != 1:
        return None
    return hashlib.md5(body[5:]).digest()


def clip_pictures(path):
    data = open(path, "rb").read()
    start = int.from_bytes(data[5:9], "big") + 4
    out = []
    for kind, _, body, _ in parse_tags(data, start):
        if kind == 9 and picture(body) is not None:
            out.append(picture(body))
    return out


class Follower:
    """Follows one sink's recording as it grows; notes when each picture arrived."""

    def __init__(self, directory, index):
        self.directory = directory
        self.index = index  # digest -> position in the clip
        self.file = None
        self.data = b""
        self.at = None  # offset of the next tag in `data`, once the header is read
        self.arrivals = []  # (monotonic time, clip position)
        self.unknown = 0  # pictures not in the clip: a re-encoded leg
        self.first = None  # when the first picture of any kind arrived

    def poll(self, now):
        if self.file is None:
            try:
                names = sorted(n for n in os.listdir(self.directory) if n.endswith(".flv"))
            except FileNotFoundError:
                return
            if not names:
                return
            self.file = open(os.path.join(self.directory, names[0]), "rb")
        chunk = self.file.read()
        if not chunk:
            return
        self.data += chunk
        if self.at is None:
            if len(self.data) < 13:
                return
            self.at = int.from_bytes(self.data[5:9], "big") + 4
        for kind, _, body, end in parse_tags(self.data, self.at):
            self.at = end
            if kind != 9:
                continue
            digest = picture(body)
            if digest is None:
                continue
            if self.first is None:
                self.first = now
            position = self.index.get(digest)
            if position is None:
                self.unknown += 1
            else:
                self.arrivals.append((now, position))
        if self.at > 1 << 20:  # keep memory flat: drop what has been parsed
            self.data = self.data[self.at:]
            self.at = 0


class Followers(threading.Thread):
    def __init__(self, directories, index):
        super().__init__(daemon=True)
        self.followers = [Follower(d, index) for d in directories]
        self.stop = False

    def run(self):
        while not self.stop:
            now = time.monotonic()
            for f in self.followers:
                f.poll(now)
            time.sleep(0.002)


# Encoder ----------------------------------------------------------------------------------

class Encoder:
    """FFmpeg publishing the clip in real time; notes when each video packet was sent."""

    def __init__(self, url, clip):
        self.sent = []  # monotonic time of the k-th video packet handed to the muxer
        self.started = time.monotonic()
        self.proc = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-hide_banner", "-debug_ts", "-re", "-stream_loop", "-1",
             "-i", clip, "-c", "copy", "-f", "flv", url],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stderr:
            if line.startswith(b"muxer <- type:video"):
                self.sent.append(time.monotonic())

    def stop(self):
        self.proc.kill()
        self.proc.wait()


# Process sampling -------------------------------------------------------------------------

def proc_table():
    """{pid: (parent pid, CPU ticks)} of every process."""
    return {pid: (int(f[1]), int(f[11]) + int(f[12])) for pid, (_, f) in proc_stats().items()}


def descendants(root, table):
    out, todo = [], [root]
    children = {}
    for pid, (ppid, _) in table.items():
        children.setdefault(ppid, []).append(pid)
    while todo:
        pid = todo.pop()
        for c in children.get(pid, []):
            out.append(c)
            todo.append(c)
    return out


def proc_kb(pid, name, key):
    """A "<key>: <n> kB" field of /proc/<pid>/<name>, in kB; 0 when the process is gone."""
    try:
        with open(f"/proc/{pid}/{name}") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def smaps_kb(pid, key):
    """A field of smaps_rollup (Pss: resident pages, shared ones divided among the processes
    sharing them)."""
    return proc_kb(pid, "smaps_rollup", key)


def status_kb(pid, key):
    return proc_kb(pid, "status", key)


def count_syscalls(pid, seconds):
    """System calls of every thread of `pid` (not its children) over `seconds`, by name,
    from the kernel's syscall tracepoints (perf stat, counting only: no per-call trace)."""
    out = subprocess.run(["perf", "stat", "-x", ",", "-e", "syscalls:sys_enter_*", "-p", str(pid),
                          "--", "sleep", str(seconds)], capture_output=True, text=True)
    counts = {}
    for line in out.stderr.splitlines():
        parts = line.split(",")
        if len(parts) > 2 and parts[2].startswith("syscalls:sys_enter_") and parts[0].isdigit():
            n = int(parts[0])
            if n:
                counts[parts[2][len("syscalls:sys_enter_"):]] = n
    if not counts:
        raise SystemExit("perf stat counted nothing (is linux-perf installed, tracefs mounted?): "
                         + out.stderr[-400:])
    return counts



def role(pid):
    try:
        cmd = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")
    except OSError:
        return "gone"
    if b"-progress" in cmd:
        return "pipeline"
    if b"s16le" in cmd:
        return "meter"
    return os.path.basename(cmd[0].decode(errors="replace")) if cmd and cmd[0] else "?"


class Sampler(threading.Thread):
    def __init__(self, root):
        super().__init__(daemon=True)
        self.root = root
        self.stop = False
        self.marks = {}
        self.children_rss_peak = 0
        self.rss = []  # (time, root RSS kB)
        self.roles = {}

    def snapshot(self):
        table = proc_table()
        kids = descendants(self.root, table)
        for k in kids:
            self.roles.setdefault(k, role(k))
        cpu = {pid: table[pid][1] for pid in [self.root, *kids] if pid in table}
        return cpu, kids

    def mark(self, name):
        self.marks[name] = (time.monotonic(), self.snapshot()[0])

    def run(self):
        while not self.stop:
            _, kids = self.snapshot()
            self.children_rss_peak = max(self.children_rss_peak, sum(status_kb(k, "VmRSS") for k in kids))
            self.rss.append((time.monotonic(), status_kb(self.root, "VmRSS")))
            time.sleep(1.0)

    def cpu(self):
        (t0, a), (t1, b) = self.marks["start"], self.marks["end"]
        minutes = (t1 - t0) / 60.0
        own = (b.get(self.root, 0) - a.get(self.root, 0)) / TICK
        by_role = {}
        for pid in b:
            if pid == self.root or pid not in a:
                continue  # a child that came or went inside the window is not counted
            r = self.roles.get(pid, "?")
            by_role[r] = by_role.get(r, 0.0) + (b[pid] - a[pid]) / TICK
        return minutes, own, by_role


# Sinks ------------------------------------------------------------------------------------

class Nginx:
    def __init__(self, directory, certs):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        for name in os.listdir(certs):
            shutil.copy(os.path.join(certs, name), directory)
        self.proc = None

    def start(self, ports):
        self.proc = subprocess.Popen([sys.executable, PEER, "run", self.dir],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for p in ports:
            if not wait_listening(p, proc=self.proc):
                raise SystemExit("nginx did not come up: " + open(os.path.join(self.dir, "error.log")).read())

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def start_sinks(work, certs, tls):
    d = os.path.join(work, "sinks")
    n = Nginx(d, certs)
    rtmp = free_port()
    args = ["conf", d, "--rtmp", f"127.0.0.1:{rtmp}", "--tls-front", f"127.0.0.1:{tls}", "localhost",
            f"127.0.0.1:{rtmp}"]
    for i in range(LEGS):
        args += ["--sink", f"d{i}"]
    peer(*args)
    n.start([rtmp, tls])
    return n, [os.path.join(d, "rec", f"d{i}") for i in range(LEGS)]


# One run ----------------------------------------------------------------------------------

def measure(name, root, url, clip, pictures, sink_dirs, args, allocations=None):
    index = {d: i for i, d in enumerate(pictures)}
    followers = Followers(sink_dirs, index)
    followers.start()
    sampler = Sampler(root)
    sampler.start()
    enc = Encoder(url, clip)
    time.sleep(args.warmup)
    sampler.mark("start")
    window_start = time.monotonic()
    allocated = allocations() if allocations else None
    time.sleep(args.seconds)
    sampler.mark("end")
    window_end = time.monotonic()
    if allocations:
        allocated = (allocations() - allocated) / (window_end - window_start)
    hwm = status_kb(root, "VmHWM")
    kids = descendants(root, proc_table())
    memory = {"rss_mb_own": round(status_kb(root, "VmRSS") / 1024, 1),
              "pss_mb_own": round(smaps_kb(root, "Pss") / 1024, 1),
              "rss_mb_children": round(sum(status_kb(k, "VmRSS") for k in kids) / 1024, 1),
              "pss_mb_children": round(sum(smaps_kb(k, "Pss") for k in kids) / 1024, 1)}
    syscalls = count_syscalls(root, args.syscalls) if args.syscalls else None
    enc.stop()
    time.sleep(0.5)
    followers.stop = True
    followers.join()
    sampler.stop = True

    # Each picture's send times, one per loop of the clip.
    n = len(pictures)
    sends = [[] for _ in range(n)]
    for k, t in enumerate(enc.sent):
        sends[k % n].append(t)
    first_sent = enc.sent[0] if enc.sent else enc.started
    firsts, delays, counts, unknown = [], [], [], 0
    for f in followers.followers:
        unknown += f.unknown
        counts.append(len(f.arrivals) + f.unknown)
        if f.first is not None:
            firsts.append(f.first - first_sent)
        for at, position in f.arrivals:
            s = sends[position]
            j = bisect.bisect_right(s, at) - 1
            if j < 0:
                continue
            if window_start <= s[j] <= window_end:
                delays.append(at - s[j])
    minutes, own, by_role = sampler.cpu()
    children = sum(by_role.values())
    rss = [(t, kb) for t, kb in sampler.rss if window_start <= t <= window_end]
    growth = (rss[-1][1] - rss[0][1]) / 1024 if len(rss) >= 2 else 0.0
    delays.sort()
    return {
        "system": name,
        "window_s": round(minutes * 60, 1),
        "cpu_s_per_min_own": round(own / minutes, 2),
        "cpu_s_per_min_total": round((own + children) / minutes, 2),
        "cpu_pct_core_own": round(100 * own / (minutes * 60), 2),
        "cpu_pct_core_total": round(100 * (own + children) / (minutes * 60), 2),
        "children_cpu_s_per_min": {r: round(v / minutes, 2) for r, v in sorted(by_role.items())},
        "peak_mb_own": round(hwm / 1024, 1),
        "peak_mb_children_sum": round(sampler.children_rss_peak / 1024, 1),
        "rss_growth_mb": round(growth, 2),
        "rss_mb_series": [round(kb / 1024, 1) for _, kb in rss[::max(1, len(rss) // 12)]],
        "first_video_s": [round(x, 2) for x in sorted(firsts)],
        "first_video_at": [f.first for f in followers.followers],
        "first_sent_at": first_sent,
        "delay_ms_median": round(1000 * statistics.median(delays), 1) if delays else None,
        "delay_ms_p95": round(1000 * delays[int(0.95 * (len(delays) - 1))], 1) if delays else None,
        "frames_per_sink": counts,
        "unknown_frames": unknown,
        "sinks_with_video": len(firsts),
        **memory,
        **({} if allocated is None else {
            "allocations_per_s": round(allocated),
            "allocations_per_tag": round(allocated / TAGS_PER_S, 1),
            "allocations_per_tag_per_leg": round(allocated / (TAGS_PER_S * LEGS), 2)}),
        **({} if syscalls is None else {
            "syscalls_per_s": round(sum(syscalls.values()) / args.syscalls),
            "syscalls_per_tag_per_leg": round(sum(syscalls.values()) / args.syscalls / (TAGS_PER_S * LEGS), 2),
            "syscalls_top_per_s": {k: round(v / args.syscalls) for k, v in
                                   sorted(syscalls.items(), key=lambda kv: -kv[1])[:8]}}),
    }


def run_velvane(work, certs, clip, pictures, args, binary=None, name="velvane", share=True):
    tls = free_port()
    sinks, dirs = start_sinks(work, certs, tls)
    cmd = [binary or args.relay_bench, "--tls-port", str(tls), "--host", "localhost=127.0.0.1", "--mode", str(args.mode)]
    if args.modes:
        cmd += ["--modes", args.modes]
    if not share:
        cmd += ["--no-share"]
    on_log = os.path.join(work, "on.log")
    if args.stagger is not None:
        cmd += ["--stagger", str(args.stagger), "--on-log", on_log]
    if args.threads:
        cmd += ["--threads", str(args.threads)]
    if args.taskset:
        cmd = ["taskset", "-c", args.taskset] + cmd  # taskset execs it: the PID stays
    for i in range(LEGS):
        cmd += ["--dest", f"rtmps://localhost/d{i}", f"k{i}"]
    env = dict(os.environ, VELVANE_BENCH_KEY=KEY, SSL_CERT_FILE=os.path.join(certs, "ca.pem"))
    bench = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        line = bench.stdout.readline().decode()
        if not line.startswith("ready "):
            raise SystemExit("relay_bench did not start")
        url = f"rtmp://127.0.0.1:{int(line.split()[1])}/live/{KEY}"

        def allocations():
            bench.send_signal(signal.SIGUSR1)
            return int(bench.stdout.readline().split()[1])

        counts = "allocations" in line.split()[2:]  # an earlier relay_bench may not count
        result = measure(name, bench.pid, url, clip, pictures, dirs, args, allocations if counts else None)
        bench.send_signal(signal.SIGTERM)
        for line in bench.stdout:
            if line.startswith(b"usage "):
                result["rusage"] = json.loads(line[6:])
        bench.wait(30)
        if args.stagger is not None:
            # The first leg from the publish; the others from the moment they were switched on.
            on = float(open(on_log).read())
            at = result["first_video_at"]
            result["first_leg_s"] = round(at[0] - result["first_sent_at"], 2) if at[0] else None
            result["joining_legs_s"] = [round(t - on, 2) if t else None for t in at[1:]]
    finally:
        if bench.poll() is None:
            bench.kill()
            bench.wait()
        sinks.stop()
    return result


def run_push(work, certs, clip, pictures, args):
    tls = free_port()
    sinks, dirs = start_sinks(work, certs, tls)
    d = os.path.join(work, "push")
    relay = Nginx(d, certs)
    rtmp, tls_out = free_port(), free_port()
    conf = ["conf", d, "--rtmp", f"127.0.0.1:{rtmp}", "--relay", "live",
            "--tls-client", f"127.0.0.1:{tls_out}", f"127.0.0.1:{tls}", "localhost"]
    for i in range(LEGS):
        conf += ["--push", f"rtmp://127.0.0.1:{tls_out}/d{i}"]
    peer(*conf)
    try:
        relay.start([rtmp, tls_out])
        return measure("push", relay.proc.pid, f"rtmp://127.0.0.1:{rtmp}/live/{KEY}", clip, pictures, dirs, args)
    finally:
        relay.stop()
        sinks.stop()


def run_tee(work, certs, clip, pictures, args):
    tls = free_port()
    sinks, dirs = start_sinks(work, certs, tls)
    port = free_port()
    outs = "|".join(f"[f=flv:onfail=ignore]rtmps://localhost:{tls}/d{i}/{KEY}" for i in range(LEGS))
    tee = subprocess.Popen(["ffmpeg", "-nostdin", "-loglevel", "error", "-listen", "1", "-i",
                            f"rtmp://127.0.0.1:{port}/live/{KEY}", "-map", "0", "-c", "copy",
                            "-f", "tee", outs], stdin=subprocess.DEVNULL)
    try:
        if not wait_listening(port, proc=tee):
            raise SystemExit("the tee FFmpeg did not listen")
        return measure("tee", tee.pid, f"rtmp://127.0.0.1:{port}/live/{KEY}", clip, pictures, dirs, args)
    finally:
        if tee.poll() is None:
            tee.kill()
            tee.wait()
        sinks.stop()


def table(results):
    cols = [("system", "system"), ("CPU s/min own", "cpu_s_per_min_own"),
            ("CPU s/min +children", "cpu_s_per_min_total"), ("% core own", "cpu_pct_core_own"),
            ("% core total", "cpu_pct_core_total"), ("peak MB own", "peak_mb_own"),
            ("children MB", "peak_mb_children_sum"), ("RSS growth MB", "rss_growth_mb"),
            ("delay ms p50", "delay_ms_median"), ("delay ms p95", "delay_ms_p95"),
            ("RSS/PSS MB own", "rss_mb_own"), ("", "pss_mb_own"),
            ("RSS/PSS MB children", "rss_mb_children"), ("", "pss_mb_children"),
            ("syscalls/s", "syscalls_per_s"), ("per tag per leg", "syscalls_per_tag_per_leg"),
            ("allocations per tag", "allocations_per_tag")]
    print(" | ".join(["round"] + [c for c, _ in cols if c]))
    for r in results:
        cells = [str(r.get("round"))]
        for c, k in cols:
            if c:
                cells.append(str(r.get(k)))
            else:
                cells[-1] += " / " + str(r.get(k))
        print(" | ".join(cells))
        if r.get("syscalls_top_per_s"):
            print(f"  {r['system']} system calls per second: {r['syscalls_top_per_s']}")
    for r in results:
        if "joining_legs_s" in r:
            print(f"{r['system']} (round {r.get('round')}): first leg's first picture {r['first_leg_s']} s after the"
                  f" publish; legs switched on later: first picture {r['joining_legs_s']} s after the switch")
    for r in results:
        print(f"{r['system']}: first video at the sinks {r['first_video_s']} s after the publish; "
              f"pictures per sink {r['frames_per_sink']} (not the clip's own, so re-encoded: "
              f"{r['unknown_frames']}); "
              f"children CPU s/min {r['children_cpu_s_per_min']}"
              + (f"; rusage at exit {r['rusage']} (its max RSS includes the image of the"
                 " Python parent before exec: VmHWM above is the process's own)" if "rusage" in r else ""))


def clip_tag_rate(path):
    """Audio and video tags per second of stream in the clip."""
    data = open(path, "rb").read()
    start = int.from_bytes(data[5:9], "big") + 4
    count, last = 0, 0
    for kind, ts, _, _ in parse_tags(data, start):
        if kind in (8, 9):
            count += 1
            last = max(last, ts)
    return count / (last / 1000.0)


def medians(results, systems):
    """Per system the median over rounds, and own CPU as a ratio of nginx push's in the same round."""
    keys = ["cpu_pct_core_own", "cpu_pct_core_total", "rss_mb_own", "pss_mb_own", "rss_mb_children",
            "pss_mb_children", "delay_ms_median", "syscalls_per_s", "syscalls_per_tag_per_leg",
            "allocations_per_tag"]
    push = {r["round"]: r["cpu_pct_core_own"] for r in results if r["system"] == "push"}
    print(f"medians over rounds (tags per second of stream: {TAGS_PER_S:.1f}, legs: {LEGS}):")
    for name in systems:
        rows = [r for r in results if r["system"] == name]
        line = [name]
        for k in keys:
            values = [r[k] for r in rows if r.get(k) is not None]
            if values:
                line.append(f"{k}={statistics.median(values)}")
        ratios = [r["cpu_pct_core_own"] / push[r["round"]] for r in rows if push.get(r["round"])]
        if ratios and name != "push":
            line.append(f"own_cpu_vs_push={statistics.median(ratios):.2f} (rounds {', '.join(f'{x:.2f}' for x in ratios)})")
        print("  " + " ".join(line))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--relay-bench", default=os.path.join(ROOT, "build", "release", "bench", "relay_bench"))
    p.add_argument("--systems", default="velvane,push,tee")
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--warmup", type=float, default=10)
    p.add_argument("--threads", type=int, help="relay_bench's runtime threads (default: the program's)")
    p.add_argument("--taskset", help="pin relay_bench and its FFmpeg children to these CPUs (e.g. 0,1)")
    p.add_argument("--mode", type=int, default=1, help="every Velvane leg's mode (1: copy)")
    p.add_argument("--legs", type=int, default=8, help="destinations per system")
    p.add_argument("--modes", help="Velvane's legs' modes, one per leg (e.g. 2,2,2,1,1,1,1)")
    p.add_argument("--stagger", type=float, help="Velvane: the first leg on at once, the others this"
                   " many seconds after it is live; prints how long each took to show pictures")
    p.add_argument("--clip", help="an existing clip to publish (made when absent)")
    p.add_argument("--json", help="write the results here too")
    p.add_argument("--baseline", help="another relay_bench (e.g. of an earlier commit), run as system"
                   " 'velvane-base' beside 'velvane' in the same run")
    p.add_argument("--rounds", type=int, default=1, help="interleaved rounds of all systems; medians printed")
    p.add_argument("--syscalls", type=float, default=0,
                   help="after each window, count the relaying process's system calls for this many"
                        " seconds (perf stat on the syscall tracepoints; needs linux-perf)")
    args = p.parse_args()
    global LEGS
    LEGS = len(args.modes.split(",")) if args.modes else args.legs
    work = tempfile.mkdtemp(prefix="velvane-relay-bench-")
    try:
        certs = os.path.join(work, "certs")
        peer("certs", certs, "localhost")
        clip = args.clip or os.path.join(work, "clip.flv")
        if not args.clip:
            make_clip(clip, 20)
        pictures = clip_pictures(clip)
        global TAGS_PER_S
        TAGS_PER_S = clip_tag_rate(clip)
        if len(set(pictures)) != len(pictures):
            raise SystemExit("the clip repeats a picture: frames could not be told apart")
        runs = {"velvane": run_velvane, "push": run_push, "tee": run_tee,
                "velvane-base": lambda *a: run_velvane(*a, binary=args.baseline, name="velvane-base"),
                "velvane-unshared": lambda *a: run_velvane(*a, name="velvane-unshared", share=False)}
        systems = args.systems.split(",")
        if args.baseline and "velvane-base" not in systems:
            systems.insert(0, "velvane-base")
        results = []
        for r in range(args.rounds):
            for name in systems:
                print(f"running {name} (round {r + 1}) ...", file=sys.stderr)
                result = runs[name](os.path.join(work, f"{name}-{r}"), certs, clip, pictures, args)
                result["round"] = r + 1
                results.append(result)
        table(results)
        medians(results, systems)
        if args.json:
            with open(args.json, "w") as f:
                json.dump(results, f, indent=1)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
