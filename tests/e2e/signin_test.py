"""Sign-in, stream discovery, the YouTube choice and the probes through the bridge of the
built program.

Refusals run on the built velvane. The whole sign-in runs on the same program linked with
a Google client identifier of its own (as a packager builds it), which reaches fakes of
Google, YouTube and Facebook on their real host names: a private /etc/hosts (bind-mounted
in a mount namespace of velvane's own, so root only) sends them to 127.0.0.2:443, where
one TLS server with certificates from a throw-away CA answers for every name; a browser
stand-in is `xdg-open` on PATH; nginx-rtmp behind TLS on 127.0.0.1:443 is the destination.
Everything the program printed, and every argument it gave a child, is then searched for
the secrets the fakes handed out."""

import http.client
import json
import os
import shutil
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
from peers.common import wait_for  # noqa: E402
from peers.destinations import Destinations, PEER_SCRIPT  # noqa: E402
from peers.keyring import PrivateKeyring  # noqa: E402
from peers.velvane import Velvane, listening_ports  # noqa: E402

GOOGLE_BIN = os.environ.get("VELVANE_GOOGLE_BIN", "")
BUILT_CLIENT = os.environ.get("VELVANE_BUILT_GOOGLE_CLIENT", "")
TEST_CLIENT = "velvane-e2e-test-client"
API_ADDRESS = "127.0.0.2"
HOSTS = ["accounts.google.com", "oauth2.googleapis.com", "openidconnect.googleapis.com",
         "www.googleapis.com", "www.facebook.com", "graph.facebook.com"]
NOT_CONFIGURED = "Falta configurar el destino"

# Recognisable values: none of them may ever come out of the program.
SECRETS = {
    "client secret": "GOCSPX-e2e-client-secret-5c1d",
    "google code": "4/0AeaYSH-e2e-google-code-77aa",
    "google token": "ya29.e2e-google-access-token-91f3",
    "refresh token": "1//e2e-refresh-token-never-kept",
    "youtube key": "e2e-youtube-stream-key-a0b1",
    "facebook secret": "e2e-facebook-app-secret-4e4e",
    "facebook code": "AQe2e-facebook-code-3c3c",
    "facebook token": "EAAe2e-facebook-user-token-8d8d",
    "page token": "EAAe2e-facebook-page-token-2b2b",
    "facebook key": "FB-e2e-stream-key-6f6f",
}

BROWSER = r'''#!PYTHON
"""A browser for the sign-in: opens the consent page (which redirects to Velvane), after
asking Velvane's listener for an icon, a target with a fragment and a forged redirect
first. While the file <log>.hold exists it only notes the page (a tab the user never
comes back to); with <log>.idle holding a number, that many connections that never send
a byte are opened to the listener first."""
import os, socket, sys, urllib.parse, urllib.request, http.client
url = sys.argv[1]
log = os.environ["SIGNIN_BROWSER_LOG"]
def note(line):
    with open(log, "a") as f:
        f.write(line + "\n")
note("open " + url)
if os.path.exists(log + ".hold"):
    note("held")
    sys.exit(0)
q = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)
redirect = urllib.parse.urlsplit(q["redirect_uri"][0])
idle = []
if os.path.exists(log + ".idle"):
    for _ in range(int(open(log + ".idle").read())):
        idle.append(socket.create_connection((redirect.hostname, redirect.port), timeout=10))
def raw(target):
    c = http.client.HTTPConnection(redirect.hostname, redirect.port, timeout=10)
    try:
        c.request("GET", target)
        return "answered %d" % c.getresponse().status
    except (http.client.HTTPException, OSError):
        return "no answer"
    finally:
        c.close()
note("icon " + raw("/favicon.ico"))
note("fragment " + raw("/?#"))
note("forged " + raw("/?state=forged&code=evil"))
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
with opener.open(url, timeout=20) as r:
    note("page %d %s" % (r.status, r.read().decode()))
'''


def wait_listening(app):
    """Until the local RTMP server listens, so the ports the process holds are settled."""
    wait_for(lambda: app.invoke("status")[1].get("rtmp") is True, 60, "the local server")


def certs(directory, names):
    subprocess.run(["python3", str(PEER_SCRIPT), "certs", directory, *names], check=True,
                   capture_output=True, timeout=120)


class Platforms:
    """Google's sign-in, token and userinfo endpoints, the YouTube Data API and Facebook's
    dialog and Graph API, on API_ADDRESS:443, choosing the certificate by server name."""

    def __init__(self, directory):
        self.requests = []
        self.lock = threading.Lock()
        contexts = {}
        for name in HOSTS:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(os.path.join(directory, name + ".crt"),
                                os.path.join(directory, name + ".key"))
            contexts[name] = ctx
        default = contexts[HOSTS[0]]

        def choose(sock, server_name, _):
            sock.context = contexts.get(server_name, default)
        default.sni_callback = choose
        platforms = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                self.answer()

            def do_POST(self):
                self.answer()

            def answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode() if length else ""
                host = self.headers.get("Host", "")
                with platforms.lock:
                    platforms.requests.append((self.command, host, self.path, dict(self.headers), body))
                status, headers, payload = platforms.route(self.command, host, self.path,
                                                           self.headers, body)
                data = payload.encode() if isinstance(payload, str) else json.dumps(payload).encode()
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(data)

        self.server = ThreadingHTTPServer((API_ADDRESS, 443), Handler)
        self.server.daemon_threads = True
        self.server.socket = default.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @staticmethod
    def redirect_to(path, code):
        q = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)
        target = q["redirect_uri"][0] + "?" + urllib.parse.urlencode(
            {"state": q["state"][0], "code": code, "scope": "email"})
        return 302, {"Location": target}, "{}"

    def route(self, method, host, path, headers, body):
        auth = headers.get("Authorization", "")
        split = urllib.parse.urlsplit(path)
        q = urllib.parse.parse_qs(split.query)
        form = urllib.parse.parse_qs(body)
        if host == "accounts.google.com" and split.path == "/o/oauth2/v2/auth":
            return self.redirect_to(path, SECRETS["google code"])
        if host == "www.facebook.com" and split.path == "/v23.0/dialog/oauth":
            return self.redirect_to(path, SECRETS["facebook code"])
        if host == "oauth2.googleapis.com" and method == "POST" and split.path == "/token":
            ok = (form.get("code") == [SECRETS["google code"]] and
                  form.get("client_secret") == [SECRETS["client secret"]] and
                  form.get("client_id") == [TEST_CLIENT])
            if not ok:
                return 400, {}, {"error": "invalid_grant"}
            return 200, {}, {"access_token": SECRETS["google token"], "expires_in": 3599,
                             "refresh_token": SECRETS["refresh token"], "token_type": "Bearer"}
        if host == "graph.facebook.com" and method == "POST" and split.path == "/v23.0/oauth/access_token":
            if form.get("code") != [SECRETS["facebook code"]]:
                return 400, {}, {"error": {"message": "bad code"}}
            return 200, {}, {"access_token": SECRETS["facebook token"], "token_type": "bearer"}
        google = auth == "Bearer " + SECRETS["google token"]
        if host == "openidconnect.googleapis.com" and split.path == "/v1/userinfo" and google:
            return 200, {}, {"email": "ana@example.com", "email_verified": True, "sub": "1"}
        if host == "www.googleapis.com" and google:
            if split.path == "/youtube/v3/liveBroadcasts":
                items = []
                if q.get("broadcastStatus") == ["active"]:
                    items = [{"id": "B1", "snippet": {"title": "Ensayo"},
                              "contentDetails": {"boundStreamId": "S1"},
                              "status": {"privacyStatus": "unlisted"}}]
                return 200, {}, {"items": items}
            if split.path == "/youtube/v3/liveStreams":
                stream = {"id": "S1", "snippet": {"title": "Principal"},
                          "status": {"streamStatus": "active"},
                          "cdn": {"ingestionInfo": {"rtmpsIngestionAddress": "rtmps://localhost/d0",
                                                    "streamName": SECRETS["youtube key"]}}}
                return 200, {}, {"items": [stream]}
        if host == "graph.facebook.com" and split.path == "/v23.0/me/accounts":
            if auth != "Bearer " + SECRETS["facebook token"]:
                return 401, {}, {}
            return 200, {}, {"data": [{"id": "P1", "access_token": SECRETS["page token"]}],
                             "paging": {}}
        if host == "graph.facebook.com" and split.path == "/v23.0/P1/live_videos":
            if auth != "Bearer " + SECRETS["page token"]:
                return 401, {}, {}
            return 200, {}, {"data": [{"id": "V1", "title": "Directo", "status": "LIVE_STOPPED",
                                       "secure_stream_url": "rtmps://localhost/d1/" + SECRETS["facebook key"]}]}
        return 404, {}, {}

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Refusals(unittest.TestCase):
    """The built velvane on an empty vault: what answers before any network or listener."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="velvane-signin-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        cls.keyring = PrivateKeyring()
        cls.addClassCleanup(cls.keyring.stop)
        # A browser that only notes that it was asked for.
        bin_dir = os.path.join(cls.dir, "bin")
        os.makedirs(bin_dir)
        cls.opened = os.path.join(cls.dir, "opened")
        script = os.path.join(bin_dir, "xdg-open")
        with open(script, "w") as f:
            f.write(f"#!/bin/sh\necho \"$@\" >> {cls.opened}\n")
        os.chmod(script, 0o755)
        env = dict(cls.keyring.env, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
        cls.app = Velvane(extra_env=env)
        cls.addClassCleanup(cls.app.stop)
        wait_listening(cls.app)

    def test_probe_all_answers_eight_texts(self):
        self.assertEqual(self.app.invoke("probe_all"), (200, [NOT_CONFIGURED] * 8))

    def test_oauth_refusals_open_nothing(self):
        before = listening_ports(self.app.pid)
        cases = [
            ({"i": 2, "client": "c", "secret": "s"}, "CLIENT"),
            ({"i": 1, "client": "", "secret": "s"}, "CLIENT"),
            ({"i": 0, "client": "", "secret": ""}, "GOOGLE_SETUP"),
        ]
        if not BUILT_CLIENT:
            cases.append(({"i": 0, "client": "c", "secret": "s"}, "CLIENT"))
        for args, word in cases:
            with self.subTest(args=args):
                self.assertEqual(self.app.invoke("oauth", args), (422, word))
                self.assertEqual(listening_ports(self.app.pid), before)
        self.assertFalse(os.path.exists(self.opened), "a browser was opened")
        status, text = self.app.invoke("oauth", {"i": 1, "client": "c"})
        self.assertEqual(status, 400)
        self.assertIn("oauth", text)

    def test_yt_select_before_any_sign_in_is_auth(self):
        self.assertEqual(self.app.invoke("yt_select", {"video": "B1"}), (422, "AUTH"))


class WholeSignIn(unittest.TestCase):
    """Google and Facebook sign-in, the YouTube choice and the probes, against the fakes."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            raise unittest.SkipTest("needs root and unshare for a private /etc/hosts")
        if not GOOGLE_BIN:
            raise unittest.SkipTest("VELVANE_GOOGLE_BIN is not set")
        cls.dir = tempfile.mkdtemp(prefix="velvane-signin-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        certs(cls.dir, HOSTS)
        cls.platforms = Platforms(cls.dir)
        cls.addClassCleanup(cls.platforms.stop)
        cls.dest = Destinations(record=False)
        cls.addClassCleanup(cls.dest.stop)
        bundle = os.path.join(cls.dir, "trust.pem")
        with open(bundle, "w") as f:
            f.write(Path(cls.dir, "ca.pem").read_text() + Path(cls.dest.ca).read_text())
        hosts = os.path.join(cls.dir, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n" + API_ADDRESS + " " + " ".join(HOSTS) + "\n")
        bin_dir = os.path.join(cls.dir, "bin")
        os.makedirs(bin_dir)
        browser = os.path.join(bin_dir, "xdg-open")
        with open(browser, "w") as f:
            f.write(BROWSER.replace("#!PYTHON", "#!" + sys.executable, 1))
        os.chmod(browser, 0o755)
        cls.browser_log = os.path.join(cls.dir, "browser.log")
        cls.output = os.path.join(cls.dir, "velvane.out")
        # Same PID all the way: sh, unshare and sh again each exec the next.
        wrapper = os.path.join(cls.dir, "velvane")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec unshare --mount --propagation private sh -c "
                    "'mount --bind \"$0\" /etc/hosts && exec \"$1\" >>\"$2\" 2>&1' "
                    f"'{hosts}' '{GOOGLE_BIN}' '{cls.output}'\n")
        os.chmod(wrapper, 0o755)
        cls.keyring = PrivateKeyring()
        cls.addClassCleanup(cls.keyring.stop)
        env = dict(cls.keyring.env, SSL_CERT_FILE=bundle,
                   SSL_CERT_DIR=os.path.join(cls.dir, "no-such-dir"),
                   PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""),
                   SIGNIN_BROWSER_LOG=cls.browser_log)
        cls.app = Velvane(extra_env=env, binary=wrapper)
        cls.addClassCleanup(cls.app.stop)
        wait_listening(cls.app)
        cls.results = []

    def call(self, name, args=None):
        answer = self.app.invoke(name, args)
        self.results.append(json.dumps(answer))
        return answer

    def browser(self):
        with open(self.browser_log) as f:
            return f.read().splitlines()

    # Runs after the whole sign-in (names sort so): that test reads the browser log from its start.
    def test_window_that_left_and_idle_connections_do_not_stop_a_sign_in(self):
        before = listening_ports(self.app.pid)
        exchanged = lambda: sum(1 for r in self.platforms.requests  # noqa: E731
                                if r[2].startswith("/v23.0/oauth/access_token"))
        exchanges = exchanged()
        hold, idle = self.browser_log + ".hold", self.browser_log + ".idle"
        args = {"i": 1, "client": "fb-app-1", "secret": SECRETS["facebook secret"]}
        # The window asks, and is gone (reloaded) before its browser tab comes back.
        Path(hold).touch()
        conn = http.client.HTTPConnection(self.app.ip, self.app.port, timeout=2)
        try:
            with self.assertRaises(OSError):
                self.app.invoke("oauth", args, conn=conn)
        finally:
            conn.close()
            wait_for(lambda: "held" in self.browser(), 20, "the first consent page")
            os.remove(hold)
        # Its sign-in held Facebook's fixed port; the new one takes it over, and a crowd
        # of idle connections before the redirect does not hold that up either.
        Path(idle).write_text("25")
        try:
            answer = self.call("oauth", args)
        finally:
            os.remove(idle)
        self.assertEqual(answer, (200, {"ready": True, "status": "LIVE_STOPPED", "title": "Directo"}))
        self.assertEqual(exchanged(), exchanges + 1)
        self.assertEqual(listening_ports(self.app.pid), before, "a listener stayed open")

    def test_whole_sign_in_discovery_choice_and_probes(self):
        before = listening_ports(self.app.pid)
        self.assertEqual(self.call("status")[1]["saved"], [False] * 8)
        # Google: a live broadcast bound to a stream, so the window is offered the choice.
        self.assertEqual(self.call("oauth", {"i": 0, "client": "ignored",
                                             "secret": SECRETS["client secret"]}),
                         (200, {"email": "ana@example.com", "ready": False, "events": [
                             {"id": "S1", "privacy": "unlisted", "state": "active", "time": None,
                              "title": "Ensayo", "video": "B1"}]}))
        log = self.browser()
        self.assertTrue(log[0].startswith("open https://accounts.google.com/o/oauth2/v2/auth?"), log)
        consent = urllib.parse.parse_qs(urllib.parse.urlsplit(log[0][5:]).query)
        self.assertEqual(consent["client_id"], [TEST_CLIENT])
        self.assertEqual(consent["access_type"], ["offline"])
        self.assertEqual(log[1:], ["icon no answer", "fragment no answer", "forged no answer",
                                   "page 200 Vuelve a Velvane."])
        self.assertEqual(listening_ports(self.app.pid), before, "the listener stayed open")

        self.assertEqual(self.call("yt_select", {"video": "B1"}),
                         (200, {"id": "S1", "privacy": "unlisted", "state": "active", "time": None,
                                "title": "Ensayo", "video": "B1"}))

        # The next Google sign-in needs no secret: the one that worked was kept.
        answer = self.call("oauth", {"i": 0, "client": "", "secret": ""})
        self.assertEqual(answer[0], 200, answer)

        # Facebook on its fixed port: the one page's one live video is saved.
        self.assertEqual(self.call("oauth", {"i": 1, "client": "fb-app-1",
                                             "secret": SECRETS["facebook secret"]}),
                         (200, {"ready": True, "status": "LIVE_STOPPED", "title": "Directo"}))
        fb = [line for line in self.browser() if line.startswith("open ")][-1]
        self.assertTrue(fb.startswith("open https://www.facebook.com/v23.0/dialog/oauth?"), fb)
        self.assertIn("redirect_uri=http%3A%2F%2F127.0.0.1%3A49179%2F", fb)

        texts = self.call("probe_all")
        self.assertEqual(texts, (200, ["YouTube recibe datos · Ensayo (en vivo)",
                                       "RTMPS conectado · Recepción pendiente de confirmar en la plataforma"]
                                 + [NOT_CONFIGURED] * 6))
        self.assertEqual(listening_ports(self.app.pid), before)

        status = self.call("status")
        self.assertEqual(status[0], 200)
        # The build with a client offers sign-in; the two records the sign-ins saved show as
        # saved (the chosen event's for YouTube, the live video's for Facebook), none other.
        self.assertIs(status[1]["googleClient"], True)
        self.assertEqual(status[1]["saved"], [True, True] + [False] * 6)

        # Nothing secret in anything the program printed, answered or gave a child.
        printed = Path(self.output).read_text(errors="replace") + self.app.stderr()
        args = "\n".join(line for line in self.browser() if line.startswith("open "))
        answers = "\n".join(self.results)
        for what, value in SECRETS.items():
            for form in {value, urllib.parse.quote_plus(value), urllib.parse.quote(value)}:
                with self.subTest(secret=what, form=form):
                    self.assertNotIn(form, printed)
                    self.assertNotIn(form, args)
                    self.assertNotIn(form, answers)
        # The fakes did see them: the test can tell a leak from a value never used.
        seen = urllib.parse.unquote_plus(json.dumps(self.platforms.requests))
        for what in ("client secret", "google code", "google token", "facebook code", "page token"):
            self.assertIn(SECRETS[what], seen, what)


if __name__ == "__main__":
    unittest.main(verbosity=2)
