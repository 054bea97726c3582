"""How velvane starts and ends: refused bridge settings, headless runs, signals, and a
first run without a usable keyring."""

import signal
import socket
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
from peers.common import Process, free_port, wait_for  # noqa: E402
from peers.keyring import PrivateKeyring  # noqa: E402
from peers.velvane import (  # noqa: E402
    VELVANE, Velvane, base_env, listening_ports, new_token, require_session_bus)


def run_to_exit(env_extra, timeout=60):
    env = base_env()
    env.update(env_extra)
    proc = Process([VELVANE], env)
    try:
        code = proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.stop(signal.SIGKILL)
        raise AssertionError("velvane kept running with settings it should refuse")
    err = proc.stderr()
    proc.stop()
    return code, err


class RefusedSettings(unittest.TestCase):
    def test_unusable_bridge_settings_end_the_process_with_one_line(self):
        good = new_token()
        port = free_port()
        cases = [
            ("any address", f"0.0.0.0:{port}", good),
            ("private address", f"10.0.0.1:{port}", good),
            ("private address 2", f"192.168.1.20:{port}", good),
            ("a name", f"example.com:{port}", good),
            ("IPv6 any", f"[::]:{port}", good),
            ("IPv4-mapped loopback", f"[::ffff:127.0.0.1]:{port}", good),
            ("IPv6 without brackets", f"::1:{port}", good),
            ("no port", "127.0.0.1", good),
            ("port 0", "127.0.0.1:0", good),
            ("port too large", "127.0.0.1:65536", good),
            ("port with letters", f"127.0.0.1:{port}x", good),
            ("garbage", "not an address", good),
            ("empty", "", good),
            ("short token", f"127.0.0.1:{port}", good[:31]),
            ("token with a space", f"127.0.0.1:{port}", good[:20] + " " + good[20:]),
            ("empty token", f"127.0.0.1:{port}", ""),
        ]
        for name, address, token in cases:
            with self.subTest(case=name):
                code, err = run_to_exit({"VELVANE_BRIDGE": address, "VELVANE_BRIDGE_TOKEN": token})
                self.assertNotEqual(code, 0)
                lines = err.strip().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertIn("VELVANE_BRIDGE", lines[0])
                if len(token) >= 8:
                    self.assertNotIn(token, err)
                    self.assertNotIn(token[:8], err)

    def test_half_a_setting_is_refused(self):
        port = free_port()
        for env in ({"VELVANE_BRIDGE": f"127.0.0.1:{port}"},
                    {"VELVANE_BRIDGE_TOKEN": new_token()}):
            with self.subTest(env=sorted(env)):
                code, err = run_to_exit(env)
                self.assertNotEqual(code, 0)
                self.assertEqual(len(err.strip().splitlines()), 1, err)

    def test_an_address_in_use_is_refused(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            token = new_token()
            code, err = run_to_exit({"VELVANE_BRIDGE": f"127.0.0.1:{port}", "VELVANE_BRIDGE_TOKEN": token})
        self.assertNotEqual(code, 0)
        self.assertEqual(len(err.strip().splitlines()), 1, err)
        self.assertNotIn(token, err)

    def test_without_a_display_or_bridge_there_is_nothing_to_run(self):
        # What the README tells someone who starts it from a console or over SSH.
        code, err = run_to_exit({})
        self.assertEqual(code, 1)
        self.assertEqual(err.strip(), "velvane: cannot open a display")


class Headless(unittest.TestCase):
    def setUp(self):
        require_session_bus(self)

    def test_runs_without_a_window_until_a_signal(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                app = Velvane()
                try:
                    status, snapshot = app.invoke("status")
                    self.assertEqual(status, 200)
                    self.assertIn("now", snapshot)
                    self.assertEqual(listening_ports(app.pid) - {1935}, {app.port})
                    self.assertIsNone(app.proc.poll())
                    app.proc.send_signal(sig)
                    self.assertEqual(app.wait(60), 0)
                    self.assertNotIn(app.token, app.stderr())
                finally:
                    app.stop(signal.SIGKILL)

    def test_other_loopback_forms_are_served(self):
        for host in ("localhost", "127.0.0.2"):
            with self.subTest(host=host):
                app = Velvane(host=host)
                try:
                    status, snapshot = app.invoke("status")
                    self.assertEqual(status, 200)
                    self.assertIn("now", snapshot)
                    # The Host header must name the address exactly as it was given.
                    status, _ = app.invoke("status", host=f"127.0.0.1:{app.port}")
                    self.assertEqual(status, 403)
                finally:
                    app.stop()


class WithoutKeyring(unittest.TestCase):
    """The window says "No se pudo acceder al llavero." (the page's text for the fault
    "VAULT"); standard error says once what is missing and how to fix it."""

    def start(self, keyring):
        bus = PrivateKeyring(keyring)
        self.addCleanup(bus.stop)
        app = Velvane(extra_env=bus.env)
        self.addCleanup(app.stop)
        return app

    def fault(self, app):
        status, snapshot = app.invoke("status")
        self.assertEqual(status, 200)
        return snapshot.get("fault")

    def test_a_missing_or_locked_secret_service_is_named_on_standard_error(self):
        for keyring in (None, "locked"):
            with self.subTest(keyring=keyring or "none"):
                app = self.start(keyring)
                wait_for(lambda: self.fault(app), 60, "the start-up fault")
                self.assertEqual(self.fault(app), "VAULT")
                # What the window explains: no keyring service at all, or one whose prompt
                # to create the login keyring could not be answered here.
                self.assertEqual(app.invoke("status")[1].get("keyring"),
                                 "missing" if keyring is None else "locked")
                err = wait_for(app.stderr, 10, "a line on standard error")
                time.sleep(0.5)  # nothing more follows
                lines = app.stderr().splitlines()
                self.assertEqual(len(lines), 1, lines)
                for words in ("Secret Service", "GNOME Keyring", "KWallet", "unlock"):
                    self.assertIn(words, lines[0])
                self.assertNotIn(app.token, err)
                # The app keeps serving its window's calls.
                self.assertEqual(app.invoke("status")[0], 200)
                self.assertEqual(app.stop(), 0)

    def test_an_unlocked_keyring_prints_nothing(self):
        app = self.start("unlocked")
        wait_for(lambda: app.invoke("status")[1].get("rtmp"), 60, "the local server")
        self.assertIsNone(self.fault(app))
        self.assertEqual(app.stderr(), "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
