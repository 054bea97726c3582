"""127.0.0.1:443 in front of the destinations' TLS port, for tests that make a destination
slow to answer."""

import contextlib
import select
import socket
import threading

from .common import TLS_PORT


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
