"""What every peer uses: waiting for a condition, child processes that die with the run,
and the fixed ports velvane and its peers need."""

import ctypes
import os
import select
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
TLS_PORT = 443  # every destination is reached at rtmps://localhost/...
INGEST_PORT = 1935  # velvane's local RTMP server
OBS_PORT = 4455  # where velvane reaches OBS's WebSocket server

_libc = ctypes.CDLL(None, use_errno=True)


def die_with_parent():
    """A `preexec_fn`: the child gets SIGTERM when the thread that started it ends."""
    _libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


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


def read_line(fd, timeout):
    """Reads what a child writes to `fd` up to its first newline, then closes `fd`; the bytes
    (ending in b"\n") or, when the child closed it first or `timeout` seconds passed, what came
    without one."""
    line = b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline and not line.endswith(b"\n"):
            ready, _, _ = select.select([fd], [], [], 0.5)
            if ready:
                chunk = os.read(fd, 512)
                if not chunk:
                    break
                line += chunk
    finally:
        os.close(fd)
    return line


def popen(argv, env=None, **kw):
    return subprocess.Popen(argv, env=env, preexec_fn=die_with_parent, **kw)


def stop_child(proc, sig=signal.SIGTERM, timeout=20):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Process:
    """A child with its standard error kept in a file (never a pipe that could fill)."""

    def __init__(self, argv, env):
        self.stderr_file = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.stderr_file,
                                     preexec_fn=die_with_parent)
        self.pid = self.proc.pid

    def stderr(self):
        self.stderr_file.seek(0)
        return self.stderr_file.read().decode("utf-8", "replace")

    def wait(self, timeout):
        return self.proc.wait(timeout=timeout)

    def stop(self, sig=signal.SIGTERM, timeout=30):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.stderr_file.close()
        return self.proc.returncode


def free_port(ip="127.0.0.1"):
    with socket.socket() as s:
        s.bind((ip, 0))
        return s.getsockname()[1]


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
    for port, what in ((TLS_PORT, "the destinations"), (INGEST_PORT, "velvane's ingest"),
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


def redact(text, *secrets_):
    for s in secrets_:
        if s:
            text = text.replace(s, "<secret>")
    return text


def proc_stats():
    """Every process's /proc/<pid>/stat as {pid: (command name, the fields after it)}."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        close = stat.rfind(")")
        table[int(entry)] = (stat[stat.find("(") + 1:close], stat[close + 2:].split())
    return table


def processes():
    """Every process as {pid: (parent pid, command name)}."""
    return {pid: (int(fields[1]), comm) for pid, (comm, fields) in proc_stats().items()}


def descendants(pid):
    """Every process below `pid` (zombies too), as {pid: command name}."""
    table = processes()
    found, frontier = {}, [pid]
    while frontier:
        parent = frontier.pop()
        for child, (ppid, comm) in table.items():
            if ppid == parent and child not in found:
                found[child] = comm
                frontier.append(child)
    return found
