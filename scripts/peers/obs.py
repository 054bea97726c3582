"""OBS's WebSocket server (protocol 5, password required) on 127.0.0.1:4455: a fake with
an Encoder in place of OBS's own output (FakeObs), or OBS Studio itself under its own Xvfb
(ObsStudio, the plan_obs_peer test helper, VELVANE_OBS_PEER)."""

import base64
import contextlib
import hashlib
import json
import os
import queue
import secrets
import select
import socket
import subprocess
import threading
import time

from .common import OBS_PORT, die_with_parent
from .encoder import Encoder

OBS_STUDIO_PEER = os.environ.get("VELVANE_OBS_PEER", "")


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


class ObsStudio:
    """plan_obs_peer: OBS Studio on 127.0.0.1:4455 until its standard input closes."""

    def __init__(self, password, port=OBS_PORT, limit=180):
        if not OBS_STUDIO_PEER:
            raise RuntimeError("VELVANE_OBS_PEER is not set (the plan_obs_peer test helper)")
        self.proc = subprocess.Popen([OBS_STUDIO_PEER, str(port)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     preexec_fn=die_with_parent)
        self.proc.stdin.write(password.encode() + b"\n")
        self.proc.stdin.flush()
        line = b""
        deadline = time.monotonic() + limit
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
