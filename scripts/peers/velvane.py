"""The built velvane (VELVANE_BIN) with its loopback bridge, and what the black-box tests
ask of it."""

import http.client
import json
import os
import secrets
import signal
import socket
import time

from .common import Process, free_port

VELVANE = os.environ.get("VELVANE_BIN", "")
POLICY = "default-src 'self'; connect-src 'self' https:; style-src 'self' 'unsafe-inline'"
# Generous: an ASan build and a WebKit web process on a loaded two-core machine.
START_LIMIT = 90.0


def new_token():
    return secrets.token_hex(24)  # 48 characters


def base_env():
    """The test's environment without any display, bridge or page-dump setting."""
    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "VELVANE_BRIDGE", "VELVANE_BRIDGE_TOKEN",
                 "VELVANE_TEST_PAGE_DUMP"):
        env.pop(name, None)
    env["GDK_BACKEND"] = "x11"
    env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
    env["NO_AT_BRIDGE"] = "1"
    return env


def require_session_bus(test):
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        test.fail("needs a session bus with an unlocked keyring: run through scripts/test "
                  "(dbus-run-session -- scripts/with-keyring ctest ...)")


class Velvane(Process):
    """velvane with the bridge on <host>:<free port>; `display` None runs it headless."""

    def __init__(self, display=None, extra_env=None, bridge=True, host="127.0.0.1", binary=None):
        binary = binary or VELVANE
        if not binary:
            raise RuntimeError("VELVANE_BIN is not set")
        env = base_env()
        if display:
            env["DISPLAY"] = display
        env.update(extra_env or {})
        self.token = new_token()
        self.port = None
        self.host = host
        self.ip = "127.0.0.1" if host == "localhost" else host
        if not bridge:
            super().__init__([binary], env)
            return
        # The free port may be taken again before velvane binds it: try a few.
        for attempt in range(5):
            self.port = free_port(self.ip)
            env["VELVANE_BRIDGE"] = f"{host}:{self.port}"
            env["VELVANE_BRIDGE_TOKEN"] = self.token
            super().__init__([binary], env)
            if self._wait_listening():
                return
            if self.proc.poll() is None:
                break
            err = self.stderr()
            if "cannot listen" not in err:
                raise RuntimeError(f"velvane exited at start ({self.proc.returncode}): {err}")
        self.stop(signal.SIGKILL)
        raise RuntimeError("velvane's bridge never answered")

    @property
    def authority(self):
        return f"{self.host}:{self.port}"

    def _wait_listening(self):
        deadline = time.monotonic() + START_LIMIT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                with socket.create_connection((self.ip, self.port), timeout=1):
                    return True
            except OSError:
                time.sleep(0.05)
        return False

    def request(self, method, path, body=None, headers=None, host=None, token=None,
                authorization=None, conn=None):
        """Returns (status, headers dict with lower-case names, body bytes)."""
        own = conn is None
        if own:
            conn = http.client.HTTPConnection(self.ip, self.port, timeout=30)
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        if host is not False:
            conn.putheader("Host", host or self.authority)
        if authorization is not False:
            if authorization is None:
                authorization = f"Bearer {token or self.token}"
            conn.putheader("Authorization", authorization)
        for name, value in (headers or {}).items():
            conn.putheader(name, value)
        data = body.encode() if isinstance(body, str) else body
        if data is not None and "Content-Length" not in (headers or {}):
            conn.putheader("Content-Length", str(len(data)))
        conn.endheaders(data)
        response = conn.getresponse()
        payload = response.read()
        result = (response.status, {k.lower(): v for k, v in response.getheaders()}, payload)
        if own:
            conn.close()
        return result

    def invoke(self, name, args=None, **kw):
        status, headers, body = self.request("POST", f"/invoke/{name}",
                                             json.dumps({} if args is None else args), **kw)
        return status, json.loads(body) if body else None


def is_unknown_command(velvane, name):
    """True while `name` is not yet a command: its refusal reads like that of a name that
    can never exist."""
    never = "no_such_command_ever"
    _, text_never = velvane.invoke(never)
    status, text = velvane.invoke(name, {"__probe__": True})
    return status == 400 and text == text_never.replace(never, name)


def listening_ports(pid):
    """TCP ports the process `pid` itself listens on (IPv4 and IPv6)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports
