"""The page in a real browser: Debian's Chromium, driven by playwright-core, against the
built velvane through its bridge, with the go-live tests' real peers (nginx-rtmp behind
TLS with a throw-away CA as the destinations, a fake OBS whose output is FFmpeg).

This file starts the peers and velvane and runs the browser scenarios of
ui/e2e/page.e2e.ts (Vitest) against them. The scenarios change the peers through a small
control server here (kill the destinations' server, kill velvane) and read what the
destinations receive. Screenshots and accessibility reports go to VELVANE_ARTEFACTS
(the build tree's tests/e2e/browser by default)."""

import http.server
import json
import os
import secrets
import shutil
import subprocess
import sys
import threading
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
from peers.app import App  # noqa: E402
from peers.common import SOURCE, die_with_parent, redact, taken_ports  # noqa: E402
from peers.destinations import APPS, Destinations  # noqa: E402
from peers.obs import FakeObs  # noqa: E402

UI = SOURCE / "ui"
CHROMIUM = "/usr/bin/chromium"
VITEST = UI / "node_modules" / "vitest" / "vitest.mjs"
# The two destinations the scenarios go live on: (index, display name).
LEGS = [(4, "Twitch"), (7, "RTMPS propio")]


class Control:
    """What the scenarios may do to the peers, over loopback HTTP."""

    def __init__(self, dest, obs, app):
        self.dest, self.obs, self.app = dest, obs, app
        control = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _answer(self, value):
                body = json.dumps(value).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                if self.path == "/streams":
                    self._answer(sorted(control.dest.streams()))
                elif self.path == "/obs":
                    self._answer({"streaming": control.obs.streaming()})
                else:
                    self.send_error(404)

            def do_POST(self):
                if self.path == "/kill/destinations":
                    control.dest.nginx.kill()
                    control.dest.nginx.wait(30)
                    self._answer(True)
                elif self.path == "/drop/obs":
                    control.obs.drop()
                    self._answer(True)
                elif self.path == "/kill/engine":
                    control.app.velvane.proc.kill()
                    control.app.velvane.proc.wait(30)
                    self._answer(True)
                else:
                    self.send_error(404)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)


class Browser(unittest.TestCase):
    def test_page_scenarios(self):
        for need, what in ((CHROMIUM, "Debian's chromium (scripts/bootstrap installs it)"),
                           (VITEST, "the front end's npm packages (scripts/bootstrap runs npm ci)")):
            if not os.path.exists(need):
                self.fail(f"{need} is missing: {what}")
        problems = taken_ports()
        if problems:
            self.fail("; ".join(f"port {p}: {why}" for p, why in problems))
        artefacts = os.environ.get("VELVANE_ARTEFACTS") or os.path.join(
            os.environ.get("TMPDIR", "/tmp"), "velvane-browser")
        shutil.rmtree(artefacts, ignore_errors=True)
        os.makedirs(artefacts)

        dest = Destinations()
        self.addCleanup(dest.stop)
        obs_password = secrets.token_hex(12)
        obs = FakeObs(obs_password)
        self.addCleanup(obs.stop)
        app = App(dest.ca)
        self.addCleanup(app.stop)
        app.wait_value("rtmp", True)
        control = Control(dest, obs, app)
        self.addCleanup(control.stop)

        legs = [{"i": i, "name": name, "url": Destinations.url(i), "key": Destinations.key(i),
                 "app": APPS[i]} for i, name in LEGS]
        env = dict(os.environ, VELVANE_PAGE=f"http://{app.velvane.authority}/",
                   VELVANE_BRIDGE_TOKEN=app.velvane.token, VELVANE_PEERS=control.url,
                   VELVANE_OBS_PASSWORD=obs_password, VELVANE_LEGS=json.dumps(legs),
                   VELVANE_ARTEFACTS=artefacts, VELVANE_CHROMIUM=CHROMIUM, NO_COLOR="1")
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        try:
            done = subprocess.run(["node", str(VITEST), "run", "--config", "e2e/vitest.config.ts"],
                                  cwd=UI, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=540,
                                  preexec_fn=die_with_parent)
            output = done.stdout.decode(errors="replace")
        except subprocess.TimeoutExpired as e:
            output = (e.stdout or b"").decode(errors="replace") + "\n(the scenarios timed out)"
            done = None
        output = redact(output, app.velvane.token, obs_password, app.key)
        sys.stdout.write(output)
        sys.stdout.write(f"\nscreenshots and accessibility reports: {artefacts}\n")
        if done is None or done.returncode != 0:
            stderr = ""
            if app.velvane.proc.poll() is None or app.velvane.proc.returncode != -9:
                stderr = redact(app.velvane.stderr(), app.velvane.token, app.key)
            self.fail(f"browser scenarios failed; velvane's standard error: {stderr[-4000:]}")


if __name__ == "__main__":
    unittest.main()
