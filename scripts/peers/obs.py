"""OBS's WebSocket server (protocol 5, password required) on 127.0.0.1:4455, as one of two
programs that take the password on standard input, print "ready" and run until their
standard input closes:

- FakeObs: fake_obs_peer (VELVANE_FAKE_OBS, or `peer`), the fake OBS of the C++ tests
  with an Encoder in place of OBS's own output, driven through a line protocol (see
  tests/obs_client/fake_obs_peer.cpp);
- ObsStudio: plan_obs_peer (VELVANE_OBS_PEER), OBS Studio itself under its own Xvfb."""

import json
import os
import select
import shutil
import subprocess
import tempfile
import threading
import time

from .common import OBS_PORT, die_with_parent, stop_child
from .encoder import ffmpeg_argv

FAKE_OBS_PEER = os.environ.get("VELVANE_FAKE_OBS", "")
OBS_STUDIO_PEER = os.environ.get("VELVANE_OBS_PEER", "")


class _Peer:
    """One of the two programs: started with the password written to it, then up."""

    def __init__(self, argv, password, limit, what):
        self._stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self._stderr, preexec_fn=die_with_parent)
        self._buffer = b""
        self.proc.stdin.write(password.encode() + b"\n")
        self.proc.stdin.flush()
        self.line = self._read_line(limit)
        if not self.line.startswith("ready"):
            self.stop()
            raise AssertionError(f"{what} did not come up: {self.line or 'no answer'}")

    def _read_line(self, limit):
        deadline = time.monotonic() + limit
        while b"\n" not in self._buffer and time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 1.0)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                self._buffer += chunk
        line, _, self._buffer = self._buffer.partition(b"\n")
        return line.decode(errors="replace").strip()

    def stderr(self):
        self._stderr.seek(0)
        return self._stderr.read().decode(errors="replace")

    def stop(self, limit=60):
        if self.proc.poll() is None:
            self.proc.stdin.close()  # the peer stops what it started, by PID
            try:
                self.proc.wait(timeout=limit)
            except subprocess.TimeoutExpired:
                stop_child(self.proc, timeout=30)
        self._stderr.close()


class _Gate:
    def __init__(self, obs, kind):
        self._obs, self._kind = obs, kind

    def set(self):
        self._obs._ask(f"open {self._kind}")


class FakeObs(_Peer):
    """OBS's WebSocket server as OBS Studio answers the requests velvane makes, with an
    Encoder as OBS's stream output: "StartStream" publishes to the stream settings OBS
    holds (the local target once velvane's `configure` 8 set it), "StopStream" stops it.
    `picture`: the Encoder's options (size, rate, gop, bitrate). `output` False:
    "StartStream" only marks the output active, for a caller that plays OBS's output with
    an encoder of its own (a benchmark that times every packet it sends)."""

    def __init__(self, password, port=OBS_PORT, picture=None, output=True, peer=None):
        peer = peer or FAKE_OBS_PEER
        if not peer:
            raise RuntimeError("VELVANE_FAKE_OBS is not set (the fake_obs_peer test helper)")
        argv = [str(peer), str(port)]
        if output:
            encoder = ffmpeg_argv("{url}", **(picture or {}))
            encoder[0] = shutil.which(encoder[0]) or encoder[0]
            argv += ["--", *encoder]
        self._lock = threading.Lock()
        super().__init__(argv, password, 30, "the fake OBS")

    def _ask(self, command):
        with self._lock:
            if self.proc.poll() is not None:
                raise RuntimeError(f"the fake OBS ended: {self.stderr()[-2000:]}")
            self.proc.stdin.write(command.encode() + b"\n")
            self.proc.stdin.flush()
            line = self._read_line(120)
        word, _, value = line.partition(" ")
        if word != "ok":
            raise RuntimeError(f"the fake OBS answered {command.split()[0]!r} with {line!r}")
        return json.loads(value) if value else None

    # What the user does in OBS's own window.
    def start_stream(self):
        return self._ask("start")

    def stop_stream(self):
        self._ask("stop")

    def streaming(self):
        return self._ask("streaming")

    def drop(self):
        """OBS's output loses its connection and OBS keeps retrying (its encoder killed)."""
        self._ask("drop")

    def requests(self):
        """Every request type received, in order."""
        return self._ask("requests")

    def stream_requests(self):
        """The requests that change or prepare OBS's output (not the monitor's polling)."""
        return [r for r in self.requests() if r not in ("GetStats", "GetStreamStatus")]

    def settings(self):
        """The stream service settings OBS holds."""
        return self._ask("settings")

    def set_settings(self, settings):
        self._ask("settings " + json.dumps(settings))

    def target_key(self):
        return self.settings()["streamServiceSettings"].get("key", "")

    def refuse(self, *kinds):
        """From now on requests of these types fail, as OBS answers when it cannot comply
        (none: every request is answered)."""
        self._ask(" ".join(["refuse", *kinds]))

    def gate(self, kind):
        """From now on a request of type `kind` waits (up to 30 s) for the returned gate's
        `set()` before OBS answers it."""
        self._ask(f"gate {kind}")
        return _Gate(self, kind)

    def waiting(self):
        """Request types that arrived at a gate, in order."""
        return self._ask("waiting")

    def reset(self):
        """Back to an idle OBS that answers everything at once."""
        self._ask("reset")


class ObsStudio(_Peer):
    """plan_obs_peer: OBS Studio on 127.0.0.1:4455 until its standard input closes."""

    def __init__(self, password, port=OBS_PORT, limit=180):
        if not OBS_STUDIO_PEER:
            raise RuntimeError("VELVANE_OBS_PEER is not set (the plan_obs_peer test helper)")
        super().__init__([OBS_STUDIO_PEER, str(port)], password, limit, "OBS Studio")
