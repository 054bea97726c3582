"""The installer under Wine: a silent per-user install (/S) lays out velvane.exe, ffmpeg.exe,
the icon, the licences, a Start-menu shortcut and an uninstaller; the installed velvane.exe
runs headless behind its bridge and serves the page; a silent uninstall leaves nothing in
the install folder. Run by scripts/test-windows (VELVANE_INSTALLER, VELVANE_WINE_RUN and the
Wine prefix in WINEPREFIX)."""

import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
from peers.common import wait_for  # noqa: E402
from peers.velvane import POLICY, Velvane  # noqa: E402

INSTALLER = os.environ.get("VELVANE_INSTALLER", "")
WINE_RUN = os.environ.get("VELVANE_WINE_RUN", "")
PREFIX = os.environ.get("WINEPREFIX", "")


def user_folder(*parts):
    users = [u for u in Path(PREFIX, "drive_c", "users").iterdir() if u.name != "Public"]
    if len(users) != 1:
        raise AssertionError(f"expected one user in the Wine prefix, found {users}")
    return users[0].joinpath(*parts)


class Installer(unittest.TestCase):
    def test_silent_install_run_and_silent_uninstall(self):
        for name, value in (("VELVANE_INSTALLER", INSTALLER), ("VELVANE_WINE_RUN", WINE_RUN),
                            ("WINEPREFIX", PREFIX)):
            if not value:
                raise RuntimeError(f"{name} is not set: run through scripts/test-windows")
        done = subprocess.run([WINE_RUN, INSTALLER, "/S"], capture_output=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace")[-2000:])

        folder = user_folder("AppData", "Local", "Programs", "Velvane")
        for name in ("velvane.exe", "ffmpeg.exe", "velvane.ico", "Desinstalar.exe", "LICENCIAS.txt",
                     "licencias/COPYING.GPLv2", "licencias/COPYING.x264", "licencias/VERSIONS.txt"):
            self.assertTrue((folder / name).is_file(), name)
        shortcut = user_folder("AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs",
                               "Velvane.lnk")
        self.assertTrue(shortcut.is_file())
        # The shortcut starts the installed program.
        self.assertIn("velvane.exe", shortcut.read_bytes().decode("utf-16-le", "replace").lower() +
                      shortcut.read_bytes().decode("latin-1").lower())

        # The installed program runs and serves its page behind the bridge.
        scratch = Path(tempfile.mkdtemp(prefix="velvane-installed-"))
        launcher = scratch / "velvane"
        launcher.write_text(f'#!/bin/sh\nexec "{WINE_RUN}" "{folder / "velvane.exe"}"\n')
        launcher.chmod(0o755)
        app = Velvane(extra_env={"VELVANE_TEST_NO_WINDOW": "1"}, binary=str(launcher))
        try:
            wait_for(lambda: app.invoke("status")[0] == 200, 60, "the installed velvane.exe to answer")
            status, headers, body = app.request("GET", "/")
            self.assertEqual(status, 200)
            self.assertEqual(headers["content-security-policy"], POLICY)
            self.assertIn(b"<html", body)
        finally:
            app.stop()

        done = subprocess.run([WINE_RUN, str(folder / "Desinstalar.exe"), "/S"], capture_output=True, timeout=300)
        self.assertEqual(done.returncode, 0)
        # The uninstaller runs on from a copy of itself in the temporary folder.
        wait_for(lambda: not folder.exists() or not any(folder.iterdir()), 120,
                 "the install folder to empty")
        self.assertFalse(shortcut.exists())


if __name__ == "__main__":
    unittest.main(verbosity=2)
