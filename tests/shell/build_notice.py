#!/usr/bin/env python3
"""The update notice as shipped, built for the window test with a verification key of the
test's own: build_notice.py SOURCE OUT

OUT/sign.key (made once, kept), OUT/page/ (the page build, whose assets/update.js carries
the key's JSON Web Key and no default address), OUT/stamp when done."""
import os
import subprocess
import sys

source, out = sys.argv[1], sys.argv[2]
ui = os.path.join(source, "ui")
tool = os.path.join(source, "scripts", "update-catalogue")
os.makedirs(out, exist_ok=True)
key = os.path.join(out, "sign.key")
if not os.path.exists(key):
    subprocess.run([tool, "new-key", key], check=True)
jwk = subprocess.run([tool, "public-key", key], check=True, capture_output=True, text=True).stdout.strip()
vite = os.path.join(ui, "node_modules", "vite", "bin", "vite.js")
if not os.path.exists(vite):
    sys.exit(f"{vite} is missing: run scripts/bootstrap (or: cd ui && npm ci)")
env = dict(os.environ, VELVANE_UPDATE_URL="", VELVANE_UPDATE_KEY=jwk)
subprocess.run(["node", vite, "build", "--outDir", os.path.join(out, "page"), "--emptyOutDir",
                "--logLevel", "warn"], cwd=ui, env=env, check=True)
with open(os.path.join(out, "stamp"), "w") as f:
    f.write(jwk + "\n")
