"""The built velvane with its window on a private Xvfb: the window's title, size and
minimum size as the X server sees them, and the page the view shows, read through the
shell's test-only page dump."""

import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
from peers.app import App  # noqa: E402
from peers.common import descendants  # noqa: E402
from peers.velvane import (  # noqa: E402
    POLICY, START_LIMIT, Velvane, listening_ports, require_session_bus)
from peers.xvfb import Xvfb  # noqa: E402


LIMIT = START_LIMIT


def x11(display, *argv):
    env = dict(os.environ, DISPLAY=display)
    return subprocess.run(argv, env=env, capture_output=True, text=True, timeout=30).stdout


def wait_for(what, probe, limit=LIMIT, pause=0.1):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(pause)
    raise AssertionError(f"timed out waiting for {what}")


def find_window(display, app):
    """The id of the top-level window titled "Velvane"."""

    def probe():
        if app.proc.poll() is not None:
            raise AssertionError(f"velvane ended: {app.stderr()}")
        tree = x11(display, "xwininfo", "-root", "-children")
        match = re.search(r'^\s+(0x[0-9a-f]+) "Velvane":', tree, re.M)
        return match and match.group(1)

    return wait_for("the window", probe)


def open_window(test, ca):
    """An App trusting `ca` with its window on a private Xvfb, both stopped at the test's
    cleanup: (xvfb, app, the window's id)."""
    xvfb = Xvfb()
    test.addCleanup(xvfb.stop)
    app = App(ca, display=xvfb.display)
    test.addCleanup(app.stop)
    return xvfb, app, find_window(xvfb.display, app.velvane)


def read_dump(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


class Window(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.xvfb = Xvfb()
        cls.dump_dir = tempfile.TemporaryDirectory()
        cls.dump = os.path.join(cls.dump_dir.name, "page.json")
        try:
            cls.app = Velvane(display=cls.xvfb.display,
                                      extra_env={"VELVANE_TEST_PAGE_DUMP": cls.dump})
        except Exception:
            cls.xvfb.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.xvfb.stop()
        cls.dump_dir.cleanup()

    def setUp(self):
        require_session_bus(self)
        self.window = find_window(self.xvfb.display, self.app)

    def test_window_has_its_title_and_initial_size(self):
        props = x11(self.xvfb.display, "xprop", "-id", self.window, "_NET_WM_NAME", "WM_NAME")
        self.assertIn('_NET_WM_NAME(UTF8_STRING) = "Velvane"', props)
        info = x11(self.xvfb.display, "xwininfo", "-id", self.window)
        self.assertRegex(info, r"Width: 1150\b")
        self.assertRegex(info, r"Height: 825\b")

    def test_window_names_its_class_and_carries_the_product_mark(self):
        # What a launcher's StartupWMClass matches, and the icon a task switcher shows.
        props = x11(self.xvfb.display, "xprop", "-id", self.window, "WM_CLASS")
        self.assertIn('WM_CLASS(STRING) = "com.velvane.studio", "com.velvane.studio"', props)
        desktop = (Path(__file__).resolve().parents[2] / "packaging" /
                   "com.velvane.studio.desktop").read_text()
        self.assertIn("\nStartupWMClass=com.velvane.studio\n", desktop)
        raw = x11(self.xvfb.display, "xprop", "-id", self.window, "-notype", "32c", "_NET_WM_ICON")
        values = [int(v) for v in raw.partition("=")[2].replace(",", " ").split()]
        icons = {}  # (width, height) -> pixels (ARGB)
        while len(values) >= 2:
            width, height = values[0], values[1]
            icons[(width, height)] = values[2:2 + width * height]
            values = values[2 + width * height:]
        self.assertIn((256, 256), icons)
        # Drawn, not blank: the mark holds many colours, opaque ones among them.
        mark = icons[(256, 256)]
        self.assertGreater(len(set(mark)), 8)
        self.assertTrue(any(p >> 24 == 0xFF for p in mark))

    def test_a_second_start_shows_the_first_window_and_ends(self):
        # Hidden (as minimised), so coming back to the screen is what the second start did.
        x11(self.xvfb.display, "xdotool", "windowunmap", "--sync", self.window)
        self.assertIn("IsUnMapped", x11(self.xvfb.display, "xwininfo", "-id", self.window))
        second = Velvane(display=self.xvfb.display, bridge=False)
        try:
            self.assertEqual(second.wait(LIMIT), 0, second.stderr())
        finally:
            second.stop()
        wait_for("the first window back on screen",
                 lambda: "IsViewable" in x11(self.xvfb.display, "xwininfo", "-id", self.window))
        tree = x11(self.xvfb.display, "xwininfo", "-root", "-children")
        self.assertEqual(len(re.findall(r'"Velvane":', tree)), 1, tree)
        self.assertIsNone(self.app.proc.poll())
        self.assertEqual(self.app.invoke("status")[0], 200)

    def test_window_cannot_be_made_smaller_than_its_minimum(self):
        # What a window manager enforces: the minimum size in the window's normal hints.
        hints = x11(self.xvfb.display, "xprop", "-id", self.window, "WM_NORMAL_HINTS")
        self.assertIn("program specified minimum size: 780 by 660", hints)

    def test_page_comes_from_the_embedded_scheme_with_the_policy(self):
        dump = wait_for("the page dump", lambda: read_dump(self.dump))
        self.assertEqual(dump["uri"], "velvane://app/index.html")
        self.assertEqual(dump["csp"], POLICY)
        self.assertEqual(dump["contentType"], "text/html; charset=utf-8")

    def test_window_shows_the_real_page_driven_by_the_engine(self):
        names = ["YouTube", "Facebook", "Instagram", "TikTok", "Twitch", "Kick", "Vimeo",
                 "RTMPS propio"]

        def shown():
            dump = read_dump(self.dump)
            # "Activo" only once a status call through the window's message handler answered.
            return dump and "Motor\nActivo" in dump["text"] and dump["text"]

        text = wait_for("the page with the engine's status", shown)
        self.assertIn("Velvane", text)
        self.assertIn("CONTROL DE EMISIÓN", text)
        self.assertIn("Estudio local", text)
        self.assertIn("Destinos", text)
        for name in names:
            self.assertRegex(text, rf"(?m)^{re.escape(name)}$", name)
        self.assertIn("Comprobar señal · 8 destinos", text)
        self.assertIn("●\u3000Transmitir a todas", text)
        self.assertRegex(text, r"OBS\n(Sin conexión|Conectado)")
        self.assertRegex(text, r"RTMP\n(Inactivo|En espera|Recibiendo)")
        # Never the raw snapshot.
        self.assertNotIn('"ports"', text)

    def test_web_processes_do_not_inherit_the_bridge_token(self):
        def web_processes():
            found = []
            for pid in descendants(self.app.pid):
                try:
                    with open(f"/proc/{pid}/environ", "rb") as f:
                        found.append(f.read())
                except OSError:
                    pass
            return found

        environments = wait_for("WebKit's processes", web_processes)
        for environment in environments:
            self.assertNotIn(b"VELVANE_BRIDGE_TOKEN=", environment)
            self.assertNotIn(self.app.token.encode(), environment)


class WindowWithoutBridge(unittest.TestCase):
    def setUp(self):
        require_session_bus(self)

    def test_nothing_but_the_relay_listens_without_the_bridge_settings(self):
        xvfb = Xvfb()
        try:
            app = Velvane(display=xvfb.display, bridge=False)
            try:
                find_window(xvfb.display, app)
                # 1935 is the relay's own local RTMP server.
                self.assertEqual(listening_ports(app.pid) - {1935}, set())
            finally:
                app.stop()
        finally:
            xvfb.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
