"""The Windows window under Wine: velvane.exe starts its browser (a stand-in for Edge, as
Wine has none) with the app-mode command line, serves the page on its own loopback server,
and lives as long as that window. The page is then driven from Linux Chromium
(window_page.mjs), and the server's refusals checked from here. Without Edge, one message
box says what is missing. Run by scripts/test-windows
(VELVANE_WINDOWS_BIN, VELVANE_EDGE_STAND_IN, VELVANE_WINE_RUN, WINEPREFIX)."""

import http.client
import json
import os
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
