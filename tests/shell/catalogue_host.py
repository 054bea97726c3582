#!/usr/bin/env python3
"""An update-catalogue host for the window test, on https://localhost:<port> with a
certificate from a throw-away CA.

  catalogue_host.py DIR ORIGIN [KEY]

Writes into DIR: the CA and the host's certificate (scripts/peers/nginx_peer.py), a
signing key (unless KEY names one), bundle.pem (the system's trusted CAs plus the throw-away one), key.json (the
verification key as a JSON Web Key) and requests.jsonl (one line per request: path and
headers). Prints the port once it accepts connections, then serves until killed:

  /catalogo.json, /sonda.json   a signed catalogue, allowing ORIGIN through CORS
  /sin-cors.json                the same document without any CORS header
  /redirige.json                a redirect to /destino.json (the same document)
"""
import http.server
import json
import os
import ssl
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TOOL = os.path.join(SOURCE, "scripts", "update-catalogue")
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def prepare(d, key):
    subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "peers", "nginx_peer.py"),
                    "certs", d, "localhost"], check=True, capture_output=True)
    with open(os.path.join(d, "bundle.pem"), "wb") as out:
        with open(SYSTEM_BUNDLE, "rb") as f:
            out.write(f.read())
        with open(os.path.join(d, "ca.pem"), "rb") as f:
            out.write(b"\n" + f.read())
    if not key:
        key = os.path.join(d, "sign.key")
        subprocess.run([TOOL, "new-key", key], check=True)
    jwk = subprocess.run([TOOL, "public-key", key], check=True, capture_output=True).stdout
    with open(os.path.join(d, "key.json"), "wb") as f:
        f.write(jwk.strip())
    payload = {"expires": int(time.time() * 1000) + 86400000,
               "products": {"stream-windows": {"build": 2026121905, "version": "0.3.0",
                                               "sha256": "ab" * 32},
                            "stream-macos": {"build": 2026121905, "version": "0.3.0",
                                             "sha256": "cd" * 32}}}
    with tempfile.NamedTemporaryFile("w", dir=d, suffix=".json", delete=False) as f:
        json.dump(payload, f)
    return subprocess.run([TOOL, "sign", key, f.name], check=True, capture_output=True).stdout


def main():
    d, origin = sys.argv[1], sys.argv[2]
    document = prepare(d, sys.argv[3] if len(sys.argv) > 3 else None)
    log = open(os.path.join(d, "requests.jsonl"), "a")

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def _record(self):
            log.write(json.dumps({"method": self.command, "path": self.path,
                                  "headers": {k.lower(): v for k, v in self.headers.items()}}) + "\n")
            log.flush()

        def do_OPTIONS(self):
            self._record()
            self.send_response(405)
            self.end_headers()

        def do_GET(self):
            self._record()
            if self.path == "/redirige.json":
                self.send_response(302)
                self.send_header("Location", "/destino.json")
                self.send_header("Access-Control-Allow-Origin", origin)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if self.path not in ("/catalogo.json", "/sonda.json", "/sin-cors.json", "/destino.json"):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Cache-Control", "no-store")
            if self.path != "/sin-cors.json":
                self.send_header("Access-Control-Allow-Origin", origin)
                self.send_header("Vary", "Origin")
            self.send_header("Content-Length", str(len(document)))
            self.end_headers()
            self.wfile.write(document)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(d, "localhost.crt"), os.path.join(d, "localhost.key"))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
