"""The Windows window under Wine: velvane.exe starts its browser (a stand-in for Edge, as
Wine has none) with the app-mode command line, serves the page on its own loopback server,
and lives as long as that window. The page is then driven from Linux Chromium
(window_page.mjs), and the server's refusals checked from here. Without Edge, one message
box says what is missing. Run by scripts/test-windows
(VELVANE_WINDOWS_BIN, VELVANE_EDGE_STAND_IN, VELVANE_WINE_RUN, WINEPREFIX)."""

import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
from peers.common import SOURCE, Process, wait_for  # noqa: E402
from peers.velvane import base_env  # noqa: E402

from relay_test import wine_processes, windows_path  # noqa: E402

EXE = os.environ.get("VELVANE_WINDOWS_BIN", "")
STAND_IN = os.environ.get("VELVANE_EDGE_STAND_IN", "")
WINE_RUN = os.environ.get("VELVANE_WINE_RUN", "")


def request(port, method, path, host=None, origin=None, token=None, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
    conn.putheader("Host", host or f"127.0.0.1:{port}")
    if origin:
        conn.putheader("Origin", origin)
    if token:
        conn.putheader("Authorization", f"Bearer {token}")
    data = (body or "").encode()
    conn.putheader("Content-Length", str(len(data)))
    conn.endheaders(data)
    response = conn.getresponse()
    payload = response.read()
    conn.close()
    return response.status, payload


class Events:
    """What the stand-in wrote about its window (edge_stand_in.cpp)."""

    def __init__(self, path):
        self.path = path

    def lines(self):
        return self.path.read_text(encoding="utf-8").splitlines() if self.path.exists() else []

    def starts(self):
        return len([e for e in self.lines() if e.startswith("start ")])

    def since_shown(self):
        """What came after the window was shown (minimised), or None before then."""
        lines = self.lines()
        return lines[lines.index("shown minimized") + 1:] if "shown minimized" in lines else None


class WindowUnderWine(unittest.TestCase):
    def test_the_browser_window_its_page_and_its_end(self):
        for name, value in (("VELVANE_WINDOWS_BIN", EXE), ("VELVANE_EDGE_STAND_IN", STAND_IN),
                            ("VELVANE_WINE_RUN", WINE_RUN)):
            if not value:
                raise RuntimeError(f"{name} is not set: run through scripts/test-windows")
        scratch = Path(tempfile.mkdtemp(prefix="velvane-wine-window-"))
        log = scratch / "edge.log"
        env = dict(base_env(), VELVANE_TEST_EDGE=windows_path(STAND_IN), EDGE_STAND_IN_LOG=windows_path(log))
        app = Process([WINE_RUN, EXE], env)
        self.addCleanup(app.stop)

        lines = wait_for(lambda: log.exists() and log.read_text(encoding="utf-8").split("\n"), 120,
                         "the browser to be started")
        line = lines[0]
        self.assertEqual(lines[1].strip(), "", "Velvane's own variables reached the browser")
        args = line.split(" ")
        app_args = [a for a in args if a.startswith("--app=")]
        self.assertEqual(len(app_args), 1, line)
        self.assertEqual(args[-1], app_args[0], "the address comes last")
        address = app_args[0][len("--app="):]
        self.assertRegex(address, r"^http://127\.0\.0\.1:\d+/#once=[0-9a-f]{64}$")
        profile = [a for a in args if a.startswith("--user-data-dir=")]
        self.assertEqual(len(profile), 1, line)
        self.assertRegex(profile[0].lower(), r"\\appdata\\local\\com\.velvane\.studio\\edge$")
        for flag in ("--no-first-run", "--no-default-browser-check", "--disable-sync"):
            self.assertIn(flag, args)
        self.assertNotIn("VELVANE", line.upper().replace("VELVANE.STUDIO", ""))
        port = int(address.split(":")[2].split("/")[0])

        # Refusals, before the page has traded its code.
        own = f"http://127.0.0.1:{port}"
        self.assertEqual(request(port, "POST", "/invoke/status", origin=own, body="{}")[0], 401)
        self.assertEqual(request(port, "GET", "/", host=f"localhost:{port}")[0], 403)
        self.assertEqual(request(port, "GET", "/", host=f"evil.example:{port}")[0], 403)
        self.assertEqual(request(port, "POST", "/session", origin="http://evil.example",
                                 body=json.dumps({"code": address.split("=", 1)[1]}))[0], 403)
        self.assertEqual(request(port, "GET", "/")[0], 200)

        # The page in Chromium: it trades the code, calls with the token, shows its first look.
        done = subprocess.run(["node", str(SOURCE / "tests" / "windows" / "window_page.mjs"), address],
                              cwd=SOURCE / "ui", capture_output=True, text=True, timeout=240)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

        # The code is spent: a second trade is refused.
        self.assertEqual(request(port, "POST", "/session", origin=own,
                                 body=json.dumps({"code": address.split("=", 1)[1]}))[0], 401)

        # Closing the window (the browser's process ends) ends velvane.exe.
        stand_ins = wine_processes(os.path.basename(STAND_IN).lower())
        self.assertTrue(stand_ins)
        for pid in stand_ins:
            os.kill(pid, 9)
        self.assertEqual(app.wait(60), 0, app.stderr())

    def start_session(self, **stand_in_env):
        """Where the stand-in's events go, and how to start velvane.exe on the private
        display with it as the browser."""
        display = os.environ.get("DISPLAY")
        if not display or not (EXE and STAND_IN and WINE_RUN):
            self.fail("needs the private X display and the variables scripts/test-windows sets")
        scratch = Path(tempfile.mkdtemp(prefix="velvane-wine-second-"))
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        log = scratch / "edge.log"
        env = dict(base_env(), DISPLAY=display, VELVANE_TEST_EDGE=windows_path(STAND_IN),
                   EDGE_STAND_IN_LOG=windows_path(log), **stand_in_env)
        stand_in = os.path.basename(STAND_IN).lower()
        self.addCleanup(lambda: [os.kill(pid, 9) for pid in wine_processes(stand_in)])

        def start():
            app = Process([WINE_RUN, EXE], env)
            self.addCleanup(app.stop)
            return app
        return Events(scratch / "edge.log.events"), start

    def assert_ends_well(self, second):
        try:
            status = second.wait(60)
        except subprocess.TimeoutExpired:
            self.fail("the second start did not end: " + second.stderr())
        self.assertEqual(status, 0, second.stderr())
        self.assertNotIn("Puerto", second.stderr())

    def test_a_second_start_raises_the_first_window_and_ends(self):
        # The first window waits minimised and inactive, so its raise is plain to see.
        events, start = self.start_session(EDGE_STAND_IN_MINIMIZED="1")
        first = start()
        wait_for(lambda: events.since_shown() is not None, 120, "the first window")
        self.assertNotIn("activated", events.since_shown())

        self.assert_ends_well(start())
        raised = wait_for(lambda: "activated" in events.since_shown() and events.since_shown(), 30,
                          "the first window raised")
        self.assertIn("restored", raised)
        self.assertEqual(events.starts(), 1, events.lines())
        self.assertIsNone(first.proc.poll(), "the first instance ended")

        # The first crashes: nothing it leaves behind keeps the next start from its window.
        for pid in wine_processes("velvane.exe"):
            os.kill(pid, 9)
        first.wait(60)
        third = start()
        wait_for(lambda: events.starts() == 2, 120, "a window for the start after the crash")
        self.assertIsNone(third.proc.poll(), third.stderr())

    def test_a_second_start_while_the_first_starts_opens_no_second_window(self):
        # The first's browser is running but its window comes late: within the second's
        # patience it is raised, past it the second ends all the same, quietly.
        for delay_ms, raised in ((3000, True), (25000, False)):
            with self.subTest(delay_ms=delay_ms):
                events, start = self.start_session(EDGE_STAND_IN_MINIMIZED="1",
                                                   EDGE_STAND_IN_WINDOW_DELAY_MS=str(delay_ms))
                first = start()
                wait_for(lambda: events.starts() == 1, 120, "the first's browser")
                self.assertIsNone(events.since_shown(), "the window came too early for this test")
                second = start()
                self.assert_ends_well(second)
                if raised:
                    wait_for(lambda: events.since_shown() and "activated" in events.since_shown(), 30,
                             "the first window raised")
                else:
                    self.assertIsNone(events.since_shown(), "the window came before the second gave up")
                    self.assertIn("ventana", second.stderr())
                self.assertEqual(events.starts(), 1, events.lines())
                first.stop(signal.SIGKILL)
                for pid in wine_processes(os.path.basename(STAND_IN).lower()):
                    os.kill(pid, 9)

    def test_without_edge_one_message_box_says_what_is_missing(self):
        display = os.environ.get("DISPLAY")
        if not display:
            self.fail("needs the private X display scripts/test-windows starts")
        # Wine has no Edge, and no stand-in is named: velvane.exe finds none.
        app = Process([WINE_RUN, EXE], dict(base_env(), DISPLAY=display))
        self.addCleanup(app.stop)

        def boxes():
            done = subprocess.run(["xdotool", "search", "--name", "^Velvane$"], capture_output=True, text=True,
                                  env=dict(os.environ, DISPLAY=display))
            return done.stdout.split()
        windows = wait_for(boxes, 120, "the message box")
        self.assertEqual(len(windows), 1, "one message box, no other window")
        self.assertIn("Microsoft Edge", app.stderr())
        # Dismissed, it ends the program with a failure status.
        subprocess.run(["xdotool", "key", "--window", windows[0], "Return"], env=dict(os.environ, DISPLAY=display),
                       capture_output=True, timeout=30)
        try:
            status = app.wait(20)
        except subprocess.TimeoutExpired:
            self.fail("the message box did not end velvane.exe when dismissed")
        self.assertEqual(status, 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
