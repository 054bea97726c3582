"""The built velvane, headless behind its loopback bridge, under a real Secret Service."""

import http.client
import json
import socket
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
from peers.velvane import POLICY, Velvane, is_unknown_command, require_session_bus  # noqa: E402



class Bridge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Velvane()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def setUp(self):
        require_session_bus(self)

    def test_fresh_status_has_exactly_the_starting_keys(self):
        status, snapshot = self.app.invoke("status")
        self.assertEqual(status, 200)
        self.assertEqual(sorted(snapshot), ["armed", "googleClient", "modes", "now", "obs", "ports",
                                            "rtmp", "saved", "stalled"],
                         f"unexpected keys (a fault?): {sorted(snapshot)}")
        self.assertIs(snapshot["armed"], False)
        # The default build has no Google client: the page offers manual set-up only.
        self.assertIs(snapshot["googleClient"], False)
        self.assertEqual(snapshot["modes"], [0] * 8)
        # Other tests may share this keyring, so which records exist is theirs; never a record.
        self.assertEqual([type(v) for v in snapshot["saved"]], [bool] * 8)
        self.assertIs(snapshot["stalled"], False)
        self.assertEqual(snapshot["ports"], {})
        self.assertIsInstance(snapshot["now"], int)
        # The clock moves between snapshots.
        _, later = self.app.invoke("status")
        self.assertGreaterEqual(later["now"], snapshot["now"])

    def test_page_and_its_files_carry_the_policy_and_their_type(self):
        cases = [
            ("/", "text/html; charset=utf-8", b'src="/assets/index.js"'),
            ("/index.html", "text/html; charset=utf-8", b"<title>Velvane</title>"),
            ("/assets/index.js", "text/javascript; charset=utf-8", b"/invoke/"),
            ("/assets/update.js", "text/javascript; charset=utf-8", b""),
            ("/assets/index.css", "text/css; charset=utf-8", b"body"),
            ("/youtube.svg", "image/svg+xml", b"<svg"),
            ("/assets/index.js?v=1", "text/javascript; charset=utf-8", b"/invoke/"),
        ]
        for path, content_type, snippet in cases:
            with self.subTest(path=path):
                status, headers, body = self.app.request("GET", path)
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-security-policy"], POLICY)
                self.assertEqual(headers["content-type"], content_type)
                self.assertIn(snippet, body)
        for path in ("/missing.js", "/../index.html", "/INDEX.HTML", "//index.html"):
            with self.subTest(path=path):
                status, headers, _ = self.app.request("GET", path)
                self.assertEqual(status, 404)
                self.assertEqual(headers["content-security-policy"], POLICY)

    def test_requests_without_the_exact_token_are_refused(self):
        token = self.app.token
        wrong_same_length = ("0" if token[0] != "0" else "1") + token[1:]
        cases = {
            "no header": False,
            "wrong token, same length": f"Bearer {wrong_same_length}",
            "prefix of the token": f"Bearer {token[:-1]}",
            "token plus a character": f"Bearer {token}x",
            "other scheme": f"Basic {token}",
            "lower-case scheme": f"bearer {token}",
            "token alone": token,
            "empty": "",
        }
        for name, authorization in cases.items():
            for method, path, body in (("POST", "/invoke/status", "{}"), ("GET", "/", None)):
                with self.subTest(case=name, method=method):
                    status, headers, payload = self.app.request(method, path, body,
                                                                authorization=authorization)
                    self.assertEqual(status, 401)
                    self.assertNotIn(token.encode(), payload)

    def test_requests_for_another_host_are_refused(self):
        port = self.app.port
        for host in (f"localhost:{port}", f"127.0.0.1:{port + 1}", "127.0.0.1", f"[::1]:{port}",
                     f"evil.example:{port}", f"127.0.0.1:0{port}", False):
            with self.subTest(host=host):
                status, _, _ = self.app.request("POST", "/invoke/status", "{}", host=host)
                self.assertEqual(status, 403)

    def test_unknown_commands_and_non_object_bodies_are_argument_errors(self):
        for name in ("nope", "Status", "STATUS", "status2", ""):
            with self.subTest(name=name):
                status, text = self.app.invoke(name)
                self.assertEqual(status, 400)
                self.assertIsInstance(text, str)
                self.assertTrue(text)
        for body in ("[]", "1", '"status"', "null", "true", "not json", "", "{", '{"a":1} x'):
            with self.subTest(body=body):
                status, headers, payload = self.app.request("POST", "/invoke/status", body)
                self.assertEqual(status, 400)
                self.assertIsInstance(json.loads(payload), str)

    def test_bad_arguments_answer_400_with_the_argument_text(self):
        if is_unknown_command(self.app, "configure"):
            self.skipTest("no command with arguments exists yet")
        # Decoding fails before the command runs: nothing is saved or contacted.
        for args, key in (({"i": "eight", "url": "", "key": "k"}, "i"),
                          ({"i": 8, "url": "", "key": 5}, "key"),
                          ({"i": -1, "url": "", "key": "k"}, "i"),
                          ({"url": "", "key": "k"}, "i")):
            with self.subTest(args=args):
                status, text = self.app.invoke("configure", args)
                self.assertEqual(status, 400)
                self.assertIsInstance(text, str)
                self.assertIn("configure", text)
                self.assertIn(key, text)

    def test_a_failing_command_answers_422_with_its_word(self):
        if is_unknown_command(self.app, "configure"):
            self.skipTest("no command that fails exists yet")
        # A blank key is refused before anything else happens.
        status, word = self.app.invoke("configure", {"i": 8, "url": "", "key": "   "})
        self.assertEqual((status, word), (422, "EMPTY"))

    def test_other_methods_are_refused(self):
        for method, path in (("PUT", "/invoke/status"), ("DELETE", "/"), ("PATCH", "/invoke/status"),
                             ("OPTIONS", "/"), ("HEAD", "/"), ("GET", "/invoke/status"),
                             ("POST", "/"), ("POST", "/index.html")):
            with self.subTest(method=method, path=path):
                status, _, _ = self.app.request(method, path, "{}" if method != "HEAD" else None)
                self.assertEqual(status, 405)

    def test_bodies_over_the_cap_are_refused_and_those_under_it_served(self):
        cap = 64 * 1024
        # Announced too large: refused on the headers alone.
        status, _, _ = self.app.request("POST", "/invoke/status", b"",
                                        headers={"Content-Length": str(cap + 1)})
        self.assertEqual(status, 413)
        padding = "x" * (cap - 100)
        status, snapshot = self.app.invoke("status", {"pad": padding})
        self.assertEqual(status, 200)
        self.assertIn("now", snapshot)
        # Chunked: the cap holds without a length up front.
        conn = http.client.HTTPConnection("127.0.0.1", self.app.port, timeout=30)
        conn.putrequest("POST", "/invoke/status", skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", self.app.authority)
        conn.putheader("Authorization", f"Bearer {self.app.token}")
        conn.putheader("Transfer-Encoding", "chunked")
        conn.endheaders()
        try:
            chunk = b'{"pad":"' + b"y" * 8192
            for _ in range(10):
                conn.send(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                chunk = b"y" * 8192
            conn.send(b"0\r\n\r\n")
            self.assertEqual(conn.getresponse().status, 413)
        except (BrokenPipeError, ConnectionResetError, http.client.RemoteDisconnected):
            pass  # refused and closed before all of it was sent: refused all the same
        finally:
            conn.close()

    def test_headers_over_the_cap_are_refused(self):
        status, _, _ = self.app.request("GET", "/", headers={"X-Filler": "z" * 16384})
        self.assertEqual(status, 431)

    def test_one_connection_serves_several_requests(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.app.port, timeout=30)
        try:
            for _ in range(3):
                status, _, body = self.app.request("POST", "/invoke/status", "{}", conn=conn)
                self.assertEqual(status, 200)
                self.assertIn("now", json.loads(body))
            status, _, _ = self.app.request("GET", "/", conn=conn)
            self.assertEqual(status, 200)
        finally:
            conn.close()

    def test_garbage_is_refused_and_the_bridge_keeps_serving(self):
        with socket.create_connection(("127.0.0.1", self.app.port), timeout=30) as s:
            s.sendall(b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03 not http\r\n\r\n")
            reply = s.recv(4096)
            self.assertTrue(reply == b"" or reply.startswith(b"HTTP/1.1 400"), reply[:40])
        status, _ = self.app.invoke("status")
        self.assertEqual(status, 200)


if __name__ == "__main__":
    unittest.main(verbosity=2)
