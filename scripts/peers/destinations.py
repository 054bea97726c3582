"""nginx-rtmp with the recording applications d0 ... d7 behind nginx's TLS, with a
certificate for `localhost` from a throw-away CA (nginx_peer.py), reached as
rtmps://localhost/dN; and ffprobe's view of what they recorded."""

import contextlib
import json
import os
import shutil
import signal
import subprocess
import tempfile
import urllib.request
import xml.etree.ElementTree as ET
from pathlib import Path

from .common import TLS_PORT, accepts, free_port, popen, stop_child, wait_for
from .front_door import FrontDoor

PEER_SCRIPT = Path(__file__).resolve().parent / "nginx_peer.py"
APPS = [f"d{i}" for i in range(8)]


class Destinations:
    """nginx-rtmp with the recording applications d0 ... d7 behind TLS for `localhost`.
    `direct`: nginx itself listens on 127.0.0.1:443 (benchmarks); otherwise a FrontDoor
    there forwards to nginx's TLS port (tests that make a destination slow to answer)."""

    def __init__(self, direct=False, record=True):
        self.dir = tempfile.mkdtemp(prefix="velvane-dest-")
        self.nginx = None
        self.door = None
        try:
            self._start(direct, record)
        except BaseException:
            self.stop()
            raise

    def _script(self, *args):
        done = subprocess.run(["python3", str(PEER_SCRIPT), *args], capture_output=True,
                              text=True, timeout=120)
        if done.returncode != 0:
            raise RuntimeError(f"nginx_peer.py {args[0]} failed: {done.stderr}")

    def _start(self, direct, record):
        self._script("certs", self.dir, "localhost")
        self.ca = os.path.join(self.dir, "ca.pem")
        self.rtmp_port = free_port()
        self.http_port = free_port()
        self.tls_port = TLS_PORT if direct else free_port()
        sinks = []
        for app in APPS:
            sinks += ["--sink", app]
        self._script("conf", self.dir, "--rtmp", f"127.0.0.1:{self.rtmp_port}", *sinks,
                     "--tls-front", f"127.0.0.1:{self.tls_port}", "localhost",
                     f"127.0.0.1:{self.rtmp_port}", "--http", f"127.0.0.1:{self.http_port}")
        if not record:
            conf = Path(self.dir, "nginx.conf")
            conf.write_text(conf.read_text().replace(" record all;", " record off;"))
        self._log = open(os.path.join(self.dir, "nginx.out"), "wb")
        self.nginx = popen(["python3", str(PEER_SCRIPT), "run", self.dir],
                            stdin=subprocess.DEVNULL, stdout=self._log, stderr=self._log)
        for port in (self.rtmp_port, self.tls_port, self.http_port):
            wait_for(lambda: self._alive() and accepts(port), 30, f"nginx on port {port}", 0.05)
        if not direct:
            self.door = FrontDoor(("127.0.0.1", self.tls_port))

    def _alive(self):
        if self.nginx.poll() is not None:
            raise RuntimeError("nginx ended at start: " + self.log())
        return True

    @property
    def pid(self):
        return self.nginx.pid

    def log(self):
        text = ""
        for name in ("error.log", "nginx.out"):
            with contextlib.suppress(OSError):
                text += Path(self.dir, name).read_text(errors="replace")
        return text

    @staticmethod
    def url(i):
        return f"rtmps://localhost/{APPS[i]}"

    @staticmethod
    def key(i):
        return f"stream{i}"

    def streams(self):
        """What nginx receives now: app -> {"client": the publisher's connection id,
        "time": ms since its publish, "bytes": bytes in, "video": {...}, "audio": {...}}
        for every application with a publisher."""
        with urllib.request.urlopen(f"http://127.0.0.1:{self.http_port}/stat", timeout=10) as r:
            root = ET.fromstring(r.read())
        out = {}
        for app in root.iter("application"):
            name = app.findtext("name")
            for stream in app.iter("stream"):
                publisher = None
                for client in stream.iter("client"):
                    if client.find("publishing") is not None:
                        publisher = client
                if publisher is None:
                    continue
                meta = stream.find("meta")
                info = {"client": publisher.findtext("id"),
                        "time": int(stream.findtext("time") or 0),
                        "bytes": int(stream.findtext("bytes_in") or 0),
                        "video": {}, "audio": {}}
                if meta is not None:
                    for kind in ("video", "audio"):
                        node = meta.find(kind)
                        if node is not None:
                            info[kind] = {child.tag: child.text for child in node}
                out[name] = info
        return out

    def recordings(self, app):
        d = Path(self.dir, "rec", app)
        return sorted(d.glob("*.flv"), key=lambda p: p.stat().st_mtime) if d.is_dir() else []

    def stop(self):
        if self.door:
            self.door.stop()
        if self.nginx is not None:
            stop_child(self.nginx, signal.SIGQUIT)
            self._log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def probe(path):
    """ffprobe's view of a recording: {"video": {...}, "audio": {...}}."""
    done = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                           "stream=codec_type,codec_name,width,height,channels,sample_rate,"
                           "avg_frame_rate", "-of", "json", str(path)],
                          capture_output=True, text=True, timeout=60)
    out = {}
    for stream in json.loads(done.stdout or "{}").get("streams", []):
        out.setdefault(stream.get("codec_type"), stream)
    return out
