"""The .deb that cpack builds from this tree: what it depends on, what it lays out, what
lintian says of it, and that the binary unpacked into a throw-away root (dpkg -x) runs from
there, headless behind the bridge, and relays through the FFmpeg linked beside it with no
ffmpeg on its PATH."""

import filecmp
import glob
import gzip
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
from peers.app import App, live_from_encoder  # noqa: E402
from peers.common import SOURCE, processes, wait_for  # noqa: E402
from peers.destinations import Destinations  # noqa: E402
from peers.velvane import require_session_bus  # noqa: E402

CPACK = os.environ.get("VELVANE_CPACK", "cpack")
CONFIG = os.environ.get("VELVANE_CPACK_CONFIG", "")
APP_ID = "com.velvane.studio"
MARK = SOURCE / "ui" / "public" / "product.svg"
SECRET_SERVICES = {"gnome-keyring", "kwalletmanager", "ksecretd"}


def run(*argv, **kw):
    done = subprocess.run(argv, capture_output=True, text=True, timeout=240, **kw)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, argv))} failed ({done.returncode}): "
                             f"{done.stdout}{done.stderr}")
    return done.stdout


def depends(deb):
    """The Depends field as a list of alternatives, each a set of package names."""
    field = run("dpkg-deb", "-f", deb, "Depends")
    return [{alt.split("(")[0].strip() for alt in group.split("|")}
            for group in field.replace("\n", " ").split(",") if group.strip()]


def argv0(pid):
    """The program a process was started as, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")[0].decode(errors="replace")
    except OSError:
        return None


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not CONFIG:
            raise RuntimeError("VELVANE_CPACK_CONFIG is not set (the build tree's CPackConfig.cmake)")
        cls.dir = Path(tempfile.mkdtemp(prefix="velvane-package-"))
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        run(CPACK, "--config", CONFIG, "-B", cls.dir / "out")
        debs = glob.glob(str(cls.dir / "out" / "*.deb"))
        if len(debs) != 1:
            raise AssertionError(f"cpack made {debs}")
        cls.deb = debs[0]
        cls.root = cls.dir / "root"
        run("dpkg", "-x", cls.deb, cls.root)
        cls.usr = cls.root / "usr"
        # The package's ffmpeg dependency in the root, where Debian's ffmpeg puts it: the link
        # beside the executable is relative and leads there.
        (cls.usr / "bin" / "ffmpeg").symlink_to(shutil.which("ffmpeg") or "/usr/bin/ffmpeg")

    def test_depends_on_the_runtime_libraries_ffmpeg_and_a_secret_service(self):
        groups = depends(self.deb)
        singles = {next(iter(g)) for g in groups if len(g) == 1}
        for name in ("ffmpeg", "xdg-utils", "libwebkit2gtk-4.1-0", "libgtk-3-0",
                     "libsecret-1-0", "libssl3", "libbrotli1", "libboost-url1.81.0"):
            self.assertIn(name, singles, groups)
        self.assertIn(SECRET_SERVICES, [g & SECRET_SERVICES for g in groups], groups)
        self.assertEqual(run("dpkg-deb", "-f", self.deb, "Package").strip(), "velvane")

    def test_lays_out_a_desktop_installation(self):
        exe = self.usr / "libexec" / "velvane" / "velvane"
        self.assertTrue(os.access(exe, os.X_OK))
        # The command on the PATH leads to the real executable inside the same root.
        link = self.usr / "bin" / "velvane"
        self.assertTrue(link.is_symlink())
        self.assertEqual(link.resolve(), exe.resolve())
        # FFmpeg beside it is the system's, through a link that stays inside /usr.
        beside = exe.parent / "ffmpeg"
        self.assertTrue(beside.is_symlink())
        self.assertEqual(os.readlink(beside), "../../bin/ffmpeg")
        self.assertIn("ffmpeg version", run(beside, "-hide_banner", "-version"))
        self.assertIn(".TH VELVANE 1", gzip.decompress(
            (self.usr / "share" / "man" / "man1" / "velvane.1.gz").read_bytes()).decode())

        desktop = self.usr / "share" / "applications" / f"{APP_ID}.desktop"
        run("desktop-file-validate", desktop)
        entry = dict(line.split("=", 1) for line in desktop.read_text().splitlines() if "=" in line)
        self.assertEqual(entry["Exec"], "velvane")
        self.assertEqual(entry["Icon"], APP_ID)
        icon = self.usr / "share" / "icons" / "hicolor" / "scalable" / "apps" / f"{APP_ID}.svg"
        self.assertTrue(filecmp.cmp(icon, MARK, shallow=False), "the icon is the product mark")

        metainfo = self.usr / "share" / "metainfo" / f"{APP_ID}.metainfo.xml"
        run("appstreamcli", "validate", "--no-net", metainfo)
        self.assertIn(f"<launchable type=\"desktop-id\">{APP_ID}.desktop</launchable>",
                      metainfo.read_text())

    def test_lintian_finds_no_error_and_no_packaging_fault(self):
        done = subprocess.run(["lintian", "--display-info", "--no-cfg", self.deb],
                              capture_output=True, text=True, timeout=240)
        tags = [line for line in done.stdout.splitlines() if line[:3] in ("E: ", "W: ", "I: ")]
        self.assertEqual([t for t in tags if t[0] in "EW"], [], done.stdout + done.stderr)
        # Info-level, but what a package built with dpkg-buildflags' hardening never shows.
        hardening = [t for t in tags if " hardening-no-" in t]
        self.assertEqual(hardening, [], done.stdout)

    def test_installed_size_is_what_the_files_take(self):
        installed = int(run("dpkg-deb", "-f", self.deb, "Installed-Size"))
        apparent = int(run("du", "-s", "--apparent-size", "--block-size=1K", self.usr).split()[0])
        # The root holds one link more than the package (the ffmpeg dependency's).
        self.assertLess(abs(installed - apparent), max(64, apparent // 50), (installed, apparent))

    def test_the_unpacked_binary_runs_and_relays_through_the_ffmpeg_beside_it(self):
        require_session_bus(self)
        dest = Destinations(record=False)
        self.addCleanup(dest.stop)
        # No ffmpeg reachable through the PATH: only the one beside the executable.
        app = App(dest.ca, binary=str(self.usr / "bin" / "velvane"),
                     extra_env={"PATH": str(self.dir / "empty")})
        self.addCleanup(app.stop)
        exe = self.usr / "libexec" / "velvane" / "velvane"
        self.assertEqual(os.readlink(f"/proc/{app.pid}/exe"), str(exe))
        app.wait_value("rtmp", True)

        live_from_encoder(self, app, Destinations.url(0), Destinations.key(0))
        wait_for(lambda: dest.streams().get("d0", {}).get("bytes", 0) > 0, 30,
                    "bytes at the destination")

        programs = [argv0(pid) for pid, (ppid, _) in processes().items() if ppid == app.pid]
        self.assertIn(str(exe.parent / "ffmpeg"), programs)
        self.assertEqual(app.plan("stop"), (200, None))


if __name__ == "__main__":
    unittest.main(verbosity=2)
