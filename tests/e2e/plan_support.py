"""Real peers for the go-live tests, the benchmark and scripts/demo, all on loopback:

- PrivateKeyring: a session bus of our own with a throw-away, unlocked GNOME Keyring, so
  each velvane starts on an empty vault and nothing touches anybody else's secrets;
- seed_local_key: puts a known local stream key in that vault before velvane starts;
- Destinations: nginx-rtmp (applications d0 ... d7) behind nginx's TLS with a certificate
  for `localhost` from a throw-away CA (scripts/peers/nginx_peer.py), reached as
  rtmps://localhost/dN through a FrontDoor on 127.0.0.1:443 that the test can make hold
  new connections unanswered;
- Encoder: FFmpeg publishing a generated test picture and tone, as OBS would;
- FakeObs: OBS's WebSocket server (protocol 5, password required) on 127.0.0.1:4455 with
  an Encoder in place of OBS's own output.

Every process is started here and stopped by its PID, and dies with the test run
(PR_SET_PDEATHSIG) if the run itself is killed."""

import base64
import contextlib
import hashlib
import json
import os
import queue
import secrets
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request
import xml.etree.ElementTree as ET
from pathlib import Path

import harness

SOURCE = Path(__file__).resolve().parents[2]
PEER_SCRIPT = SOURCE / "scripts" / "peers" / "nginx_peer.py"
SEED_VAULT = os.environ.get("VELVANE_SEED_VAULT", "")
APPS = [f"d{i}" for i in range(8)]
OBS_PORT = 4455
TLS_PORT = 443

LIVE = "En directo"
PAUSED = "En pausa"


def wait_for(condition, timeout, what, interval=0.1):
    """Polls `condition` until it returns something true (returned) or `timeout` passes
    (AssertionError naming `what`). The relay offers no events: its state is polled, as
    the window polls it."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"after {timeout:.0f} s still waiting for {what}")
        time.sleep(interval)


def _popen(argv, env=None, **kw):
    return subprocess.Popen(argv, env=env, preexec_fn=harness._die_with_parent, **kw)


def _stop(proc, sig=signal.SIGTERM, timeout=20):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def accepts(port, ip="127.0.0.1"):
    try:
        with socket.create_connection((ip, port), timeout=1):
            return True
    except OSError:
        return False


def taken_ports():
    """Which of the fixed ports the built velvane and its peers need are unusable here:
    [(port, why)]."""
    problems = []
    for port, what in ((TLS_PORT, "the destinations"), (1935, "velvane's ingest"),
                       (OBS_PORT, "OBS's WebSocket")):
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
            except PermissionError:
                problems.append((port, f"{what}: binding it needs root, or "
                                       "`sudo sysctl net.ipv4.ip_unprivileged_port_start=443`"))
            except OSError:
                problems.append((port, f"{what}: taken by another program"))
    return problems


# A session bus that starts nothing by itself: with no service directories, a client's
# call to a missing name fails at once instead of activating daemons that outlive us.
_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class PrivateKeyring:
    """dbus-daemon and gnome-keyring-daemon (throw-away HOME) of our own. `env` is what a
    client needs to use them. `keyring`: "unlocked" (the default), "locked" (a daemon with
    no unlocked keyring, as before the user logs in to it) or None (a bus with no Secret
    Service on it at all)."""

    def __init__(self, keyring="unlocked"):
        self.dir = tempfile.mkdtemp(prefix="velvane-keyring-")
        self.bus = None
        self.keyring = None
        try:
            self._start(keyring)
        except BaseException:
            self.stop()
            raise

    def _start(self, keyring):
        config = os.path.join(self.dir, "bus.conf")
        with open(config, "w") as f:
            f.write(_BUS_CONFIG.format(dir=self.dir))
        r, w = os.pipe()
        self.bus = _popen(["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile",
                           f"--print-address={w}"], pass_fds=(w,), stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        address = b""
        deadline = time.monotonic() + 30
        try:
            while time.monotonic() < deadline and not address.endswith(b"\n"):
                ready, _, _ = select.select([r], [], [], 0.5)
                if ready:
                    chunk = os.read(r, 512)
                    if not chunk:
                        break
                    address += chunk
        finally:
            os.close(r)
        if not address.endswith(b"\n"):
            raise RuntimeError("the private session bus did not start")
        home = os.path.join(self.dir, "home")
        runtime = os.path.join(self.dir, "run")
        os.makedirs(os.path.join(home, "data"))
        os.makedirs(runtime, mode=0o700)
        self.env = {"DBUS_SESSION_BUS_ADDRESS": address.decode().strip()}
        if keyring is None:
            return
        keyring_env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                           XDG_RUNTIME_DIR=runtime, **self.env)
        keyring_env.pop("GNOME_KEYRING_CONTROL", None)  # never the test run's own daemon
        unlock = ["--unlock"] if keyring == "unlocked" else []
        self.keyring = _popen(["gnome-keyring-daemon", "--foreground", *unlock,
                               "--components=secrets"], env=keyring_env, stdin=subprocess.PIPE,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if unlock:
            self.keyring.stdin.write(b"throwaway")
        self.keyring.stdin.close()
        wait_for(self._serving, 30, "the throw-away keyring on the private bus", 0.05)

    def _serving(self):
        if self.keyring.poll() is not None:
            raise RuntimeError("gnome-keyring-daemon ended at start")
        out = subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
             "org.freedesktop.secrets"],
            env=dict(os.environ, **self.env), capture_output=True, text=True, timeout=10)
        return out.returncode == 0 and "true" in out.stdout

    def stop(self):
        _stop(self.keyring)
        _stop(self.bus)
        shutil.rmtree(self.dir, ignore_errors=True)


def new_local_key():
    return secrets.token_hex(16)


def seed_local_key(keyring, key):
    """Saves `key` as the vault's local stream key (before velvane starts)."""
    if not SEED_VAULT:
        raise RuntimeError("VELVANE_SEED_VAULT is not set (the seed_vault test helper)")
    done = subprocess.run([SEED_VAULT], input=key.encode(), env=dict(os.environ, **keyring.env),
                          capture_output=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError("seed_vault failed: " + done.stderr.decode(errors="replace"))


def redact(text, *secrets_):
    for s in secrets_:
        if s:
            text = text.replace(s, "<secret>")
    return text


class FrontDoor:
    """127.0.0.1:443 in front of `upstream`: forwards every connection byte for byte, or,
    while `hold` is on, accepts new ones and leaves them unanswered (TCP up, TLS never)
    until `release` forwards them or `drop_held` closes them."""

    def __init__(self, upstream, port=TLS_PORT):
        self.upstream = upstream
        self._lock = threading.Lock()
        self._holding = False
        self._held = []
        self._sockets = set()
        self._threads = []
        self._stopped = False
        self.accepted = 0
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(64)
        self._spawn(self._accept_loop)

    def _spawn(self, fn, *args):
        t = threading.Thread(target=fn, args=args, daemon=True)
        t.start()
        self._threads.append(t)

    def _accept_loop(self):
        while not self._stopped:
            ready, _, _ = select.select([self.listener], [], [], 0.2)
            if not ready or self._stopped:
                continue
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            with self._lock:
                self.accepted += 1
                self._sockets.add(conn)
                if self._holding:
                    self._held.append(conn)
                    continue
            self._spawn(self._forward, conn)

    def _forward(self, conn):
        try:
            up = socket.create_connection(self.upstream, timeout=10)
        except OSError:
            self._close(conn)
            return
        up.settimeout(None)
        with self._lock:
            self._sockets.add(up)
        remaining = [2]
        count_lock = threading.Lock()

        def pump(src, dst):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    dst.sendall(data)
            except OSError:
                pass
            with contextlib.suppress(OSError):
                dst.shutdown(socket.SHUT_WR)
            with count_lock:
                remaining[0] -= 1
                last = remaining[0] == 0
            if last:
                self._close(src)
                self._close(dst)

        self._spawn(pump, up, conn)
        pump(conn, up)

    def _close(self, s):
        with self._lock:
            self._sockets.discard(s)
        with contextlib.suppress(OSError):
            s.close()

    def held(self):
        with self._lock:
            return len(self._held)

    def hold(self):
        with self._lock:
            self._holding = True

    def release(self):
        with self._lock:
            self._holding = False
            held, self._held = self._held, []
        for conn in held:
            self._spawn(self._forward, conn)

    def drop_held(self):
        with self._lock:
            self._holding = False
            held, self._held = self._held, []
        for conn in held:
            self._close(conn)

    def stop(self):
        self._stopped = True
        with contextlib.suppress(OSError):
            self.listener.close()
        with self._lock:
            sockets = list(self._sockets)
            self._held = []
        for s in sockets:
            with contextlib.suppress(OSError):
                s.shutdown(socket.SHUT_RDWR)
            with contextlib.suppress(OSError):
                s.close()
        for t in self._threads:
            t.join(timeout=5)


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
        self.rtmp_port = harness.free_port()
        self.http_port = harness.free_port()
        self.tls_port = TLS_PORT if direct else harness.free_port()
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
        self.nginx = _popen(["python3", str(PEER_SCRIPT), "run", self.dir],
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
            _stop(self.nginx, signal.SIGQUIT)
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


class Encoder(harness.Process):
    """FFmpeg publishing a test picture and a 440 Hz tone to `url` in real time, with a key
    frame every `gop` frames (one a second by default)."""

    def __init__(self, url, size="320x180", rate=25, gop=None, bitrate="400k"):
        argv = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re",
                "-f", "lavfi", "-i", f"testsrc2=size={size}:rate={rate}",
                "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                "-pix_fmt", "yuv420p", "-g", str(gop or rate), "-b:v", bitrate,
                "-c:a", "aac", "-b:a", "96k", "-ac", "2", "-f", "flv", url]
        super().__init__(argv, dict(os.environ))

    def running(self):
        return self.proc.poll() is None


def ingest_url(key):
    return f"rtmp://127.0.0.1:1935/live/{key}"


# --- OBS's WebSocket server --------------------------------------------------------------

_WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def _sha256_b64(text):
    return base64.b64encode(hashlib.sha256(text.encode()).digest()).decode()


class _WebSocket:
    """The server side of one WebSocket connection: text messages only."""

    def __init__(self, conn):
        self.conn = conn
        self.buffer = b""

    def _recv_exact(self, n):
        while len(self.buffer) < n:
            chunk = self.conn.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def handshake(self):
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.conn.recv(4096)
            if not chunk or len(self.buffer) > 16384:
                raise ConnectionError("no upgrade request")
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        key = None
        for line in head.decode("latin-1").split("\r\n")[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "sec-websocket-key":
                key = value.strip()
        if not key:
            raise ConnectionError("not a WebSocket upgrade")
        accept = base64.b64encode(hashlib.sha1((key + _WS_GUID).encode()).digest()).decode()
        self.conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\n"
                           f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode())

    def send(self, value, opcode=1):
        payload = value if isinstance(value, bytes) else json.dumps(value).encode()
        n = len(payload)
        if n < 126:
            header = bytes([0x80 | opcode, n])
        elif n < 65536:
            header = bytes([0x80 | opcode, 126]) + n.to_bytes(2, "big")
        else:
            header = bytes([0x80 | opcode, 127]) + n.to_bytes(8, "big")
        self.conn.sendall(header + payload)

    def receive(self):
        """The next text message as JSON; ConnectionError when the peer closes."""
        message = b""
        while True:
            b0, b1 = self._recv_exact(2)
            opcode = b0 & 0x0F
            n = b1 & 0x7F
            if n == 126:
                n = int.from_bytes(self._recv_exact(2), "big")
            elif n == 127:
                n = int.from_bytes(self._recv_exact(8), "big")
            mask = self._recv_exact(4) if b1 & 0x80 else b"\0\0\0\0"
            data = bytes(c ^ mask[i % 4] for i, c in enumerate(self._recv_exact(n)))
            if opcode == 8:
                with contextlib.suppress(OSError):
                    self.send(data[:2], opcode=8)
                raise ConnectionError("closed by the peer")
            if opcode == 9:
                self.send(data, opcode=10)
                continue
            if opcode in (0, 1):
                message += data
                if b0 & 0x80:
                    return json.loads(message)

    def close(self, code):
        with contextlib.suppress(OSError):
            self.send(code.to_bytes(2, "big"), opcode=8)


class _Spawner:
    """One long-lived thread that runs what it is given: children started there outlive
    the short-lived threads that asked for them."""

    def __init__(self):
        self._queue = queue.Queue()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while True:
            job = self._queue.get()
            if job is None:
                return
            fn, done, out = job
            try:
                out.append((True, fn()))
            except BaseException as e:  # handed back to the caller
                out.append((False, e))
            done.set()

    def call(self, fn):
        done, out = threading.Event(), []
        self._queue.put((fn, done, out))
        done.wait()
        ok, value = out[0]
        if not ok:
            raise value
        return value

    def stop(self):
        self._queue.put(None)
        self._thread.join(timeout=5)


class FakeObs:
    """OBS's WebSocket server as OBS Studio answers the requests velvane makes, with an
    Encoder as OBS's stream output: "StartStream" publishes to the stream settings OBS
    holds (the local target once velvane's `configure` 8 set it), "StopStream" stops it.
    `requests` lists every request type received, in order."""

    def __init__(self, password, port=OBS_PORT, picture=None, output=True):
        self.password = password
        self.picture = picture or {}  # Encoder options: size, rate, gop, bitrate
        # False: "StartStream" only marks the output active, for a caller that plays OBS's
        # output with an encoder of its own (a benchmark that times every packet it sends).
        self.output = output
        self._active = False
        self.requests = []
        self.settings = {"streamServiceType": "rtmp_common",
                         "streamServiceSettings": {"server": "auto", "key": ""}}
        self.encoder = None
        # Request types answered with a failure, as OBS does when it cannot comply.
        self.refuse = set()
        # Request types whose answer waits until the test sets the event (see `gate`).
        self._gates = {}
        self._waiting = []
        self._spawner = _Spawner()
        self._lock = threading.Lock()
        self._stopped = False
        self._threads = []
        self._conns = set()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(16)
        t = threading.Thread(target=self._accept_loop, daemon=True)
        t.start()
        self._threads.append(t)

    # What the user does in OBS's own window.
    def start_stream(self):
        with self._lock:
            return self._start_locked()

    def stop_stream(self):
        with self._lock:
            self._stop_locked()

    def streaming(self):
        with self._lock:
            return self._active or (self.encoder is not None and self.encoder.running())

    def stream_requests(self):
        """The requests that change or prepare OBS's output (not the monitor's polling)."""
        with self._lock:
            return [r for r in self.requests if r not in ("GetStats", "GetStreamStatus")]

    def reset(self):
        """Back to an idle OBS that answers everything at once."""
        with self._lock:
            for event in self._gates.values():
                event.set()
            self._gates.clear()
            self._waiting.clear()
            self.refuse.clear()
            self._stop_locked()

    def gate(self, kind):
        """From now on a request of type `kind` waits (up to 30 s) for the returned event
        before OBS answers it."""
        event = threading.Event()
        with self._lock:
            self._gates[kind] = event
        return event

    def waiting(self):
        """Request types that arrived at a gate, in order."""
        with self._lock:
            return list(self._waiting)

    def target_key(self):
        with self._lock:
            return self.settings["streamServiceSettings"].get("key", "")

    def _start_locked(self):
        if self._active or (self.encoder is not None and self.encoder.running()):
            return False
        if not self.output:
            self._active = True
            return True
        s = self.settings["streamServiceSettings"]
        url = f"{s.get('server', '')}/{s.get('key', '')}"
        # A child dies with the thread that started it (PR_SET_PDEATHSIG), and a
        # connection's thread ends with the connection: start it on the fake's own thread.
        self.encoder = self._spawner.call(lambda: Encoder(url, **self.picture))
        return True

    def _stop_locked(self):
        self._active = False
        if self.encoder is not None:
            self.encoder.stop()
            self.encoder = None

    def _accept_loop(self):
        while not self._stopped:
            ready, _, _ = select.select([self.listener], [], [], 0.2)
            if not ready or self._stopped:
                continue
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            with self._lock:
                self._conns.add(conn)
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            t.start()
            self._threads.append(t)

    def _serve(self, conn):
        ws = _WebSocket(conn)
        try:
            conn.settimeout(30)
            ws.handshake()
            salt, challenge = secrets.token_urlsafe(24), secrets.token_urlsafe(24)
            ws.send({"op": 0, "d": {"obsWebSocketVersion": "5.1.0", "rpcVersion": 1,
                                    "authentication": {"challenge": challenge, "salt": salt}}})
            identify = ws.receive()
            expected = _sha256_b64(_sha256_b64(self.password + salt) + challenge)
            if identify.get("op") != 1 or identify.get("d", {}).get("authentication") != expected:
                ws.close(4009)  # OBS: authentication failed
                return
            ws.send({"op": 2, "d": {"negotiatedRpcVersion": 1}})
            conn.settimeout(None)
            while not self._stopped:
                message = ws.receive()
                if message.get("op") != 6:
                    continue
                d = message.get("d", {})
                with self._lock:
                    gate = self._gates.get(d.get("requestType"))
                    if gate:
                        self._waiting.append(d.get("requestType"))
                if gate:
                    gate.wait(30)
                ok, data = self._answer(d.get("requestType"), d.get("requestData") or {})
                status = {"result": True, "code": 100} if ok else {"result": False, "code": 500}
                ws.send({"op": 7, "d": {"requestType": d.get("requestType"),
                                        "requestId": d.get("requestId"),
                                        "requestStatus": status, "responseData": data}})
        except (ConnectionError, OSError, ValueError):
            pass
        finally:
            with self._lock:
                self._conns.discard(conn)
            with contextlib.suppress(OSError):
                conn.close()

    def _answer(self, kind, data):
        with self._lock:
            self.requests.append(kind)
            active = self._active or (self.encoder is not None and self.encoder.running())
            if kind in self.refuse:
                return False, None
            if kind == "GetStreamStatus":
                return True, {"outputActive": active, "outputReconnecting": False,
                              "outputTimecode": "00:00:00.000", "outputDuration": 0,
                              "outputCongestion": 0.0, "outputBytes": 0,
                              "outputSkippedFrames": 0, "outputTotalFrames": 0}
            if kind == "GetStats":
                return True, {"cpuUsage": 1.5, "activeFps": 25.0, "memoryUsage": 100.0}
            if kind == "GetStreamServiceSettings":
                return True, json.loads(json.dumps(self.settings))
            if kind == "SetStreamServiceSettings":
                self.settings = {"streamServiceType": data.get("streamServiceType"),
                                 "streamServiceSettings": data.get("streamServiceSettings") or {}}
                return True, None
            if kind == "StartStream":
                return self._start_locked(), None
            if kind == "StopStream":
                if not active:
                    return False, None
                self._stop_locked()
                return True, None
            if kind == "GetRecordStatus":
                return True, {"outputActive": False}
            return False, None

    def stop(self):
        self._stopped = True
        with contextlib.suppress(OSError):
            self.listener.close()
        with self._lock:
            conns = list(self._conns)
            self._stop_locked()
        for c in conns:
            with contextlib.suppress(OSError):
                c.shutdown(socket.SHUT_RDWR)
        for t in self._threads:
            t.join(timeout=5)
        self._spawner.stop()


# --- velvane -------------------------------------------------------------------------------

class App:
    """The built velvane on a private keyring with a known local key, trusting only the
    destinations' CA; `display` shows its window there."""

    def __init__(self, ca, display=None, key=None, keyring=None, seed=True, binary=None,
                 extra_env=None):
        self.keyring = keyring or PrivateKeyring()
        self.own_keyring = keyring is None
        self.key = key or new_local_key()
        self.velvane = None
        try:
            if seed:
                seed_local_key(self.keyring, self.key)
            env = dict(self.keyring.env, SSL_CERT_FILE=ca,
                       SSL_CERT_DIR=os.path.join(os.path.dirname(ca), "no-such-dir"),
                       **(extra_env or {}))
            self.velvane = harness.Velvane(display=display, extra_env=env, binary=binary)
        except BaseException:
            self.stop()
            raise

    @property
    def pid(self):
        return self.velvane.pid

    def status(self):
        code, snapshot = self.velvane.invoke("status")
        if code != 200:
            raise AssertionError(f"status answered {code}")
        return snapshot

    def invoke(self, name, args):
        return self.velvane.invoke(name, args)

    def plan(self, action, modes=None, single=False):
        return self.velvane.invoke("plan", {"modes": list(modes or [0] * 8), "action": action,
                                            "single": single})

    def configure(self, i, url, key):
        return self.velvane.invoke("configure", {"i": i, "url": url, "key": key})

    def states(self):
        ports = self.status()["ports"]
        return {int(k): v.get("state") for k, v in ports.items()}

    def wait_states(self, expected, timeout=90):
        """Waits until every destination index in `expected` shows its state."""
        def ok():
            states = self.states()
            return all(states.get(i) == s for i, s in expected.items())
        try:
            wait_for(ok, timeout, f"destination states {expected}")
        except AssertionError as e:
            raise AssertionError(f"{e}; now {self.states()}, status {self.brief()}") from None

    def wait_value(self, key, value, timeout=60):
        try:
            wait_for(lambda: self.status().get(key) == value, timeout, f"{key} = {value}")
        except AssertionError as e:
            raise AssertionError(f"{e}; status {self.brief()}") from None

    def brief(self):
        s = self.status()
        return {k: v for k, v in s.items() if k not in ("now",)}

    def stop(self):
        if self.velvane is not None:
            self.velvane.stop()
        if self.own_keyring:
            self.keyring.stop()


def modes_of(on):
    """Eight mode values from {index: mode}."""
    modes = [0] * 8
    for i, m in on.items():
        modes[i] = m
    return modes
