"""The window with a locked or missing login keyring (a private GNOME Keyring, its own
password dialog on Xvfb): Velvane asks the keyring to unlock or create it and never asks
for a password itself; when that is dismissed the window says why in Spanish with what to
do, and "Reintentar" goes on in the same process once the keyring opens."""

import os
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
from peers.common import popen, stop_child, wait_for  # noqa: E402
from peers.keyring import PrivateKeyring, Prompter  # noqa: E402
from peers.velvane import START_LIMIT, Velvane, require_session_bus  # noqa: E402
from peers.xvfb import Xvfb  # noqa: E402
import window_test

ARTEFACTS = os.environ.get("VELVANE_ARTEFACTS", "")
LOCKED_TITLE = "El llavero está bloqueado o aún no existe."


class PromptWatch:
    """Every Secret Service prompt call on the bus and every request the keyring makes of
    its dialog (dbus-monitor; the private bus lets it eavesdrop)."""

    def __init__(self, keyring, path):
        self.path = path
        with open(path, "w") as out:
            self.proc = popen(["dbus-monitor", "--session",
                               "interface='org.freedesktop.Secret.Prompt'",
                               "interface='org.gnome.keyring.internal.Prompter'"],
                              env=dict(os.environ, **keyring.env), stdin=subprocess.DEVNULL,
                              stdout=out, stderr=subprocess.DEVNULL)

    def calls(self, member):
        with open(self.path) as f:
            return sum(1 for line in f if line.startswith("method call") and f"member={member}" in line)

    def stop(self):
        stop_child(self.proc)


def screenshot(display, name, size="1150x825"):
    """The screen as a PNG in the artefacts folder (looked at by people, not asserted)."""
    if not ARTEFACTS:
        return
    os.makedirs(ARTEFACTS, exist_ok=True)
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size",
                    size, "-i", f"{display}+0,0", "-frames:v", "1",
                    os.path.join(ARTEFACTS, name)], capture_output=True, timeout=60)


class KeyringInTheWindow(unittest.TestCase):
    def setUp(self):
        require_session_bus(self)
        self.xvfb = Xvfb()
        self.addCleanup(self.xvfb.stop)

    def start(self, keyring, prompter):
        bus = PrivateKeyring(keyring)
        self.addCleanup(bus.stop)
        watch = PromptWatch(bus, os.path.join(bus.dir, "prompts.txt"))
        self.addCleanup(watch.stop)
        wait_for(lambda: os.path.getsize(watch.path) > 0 or watch.proc.poll() is not None, 30,
                 "dbus-monitor to listen")
        dialog = Prompter(bus, self.xvfb.display) if prompter else None
        if dialog:
            self.addCleanup(dialog.stop)
        self.dump = os.path.join(bus.dir, "page.json")
        app = Velvane(display=self.xvfb.display,
                      extra_env=dict(bus.env, VELVANE_TEST_PAGE_DUMP=self.dump))
        self.addCleanup(app.stop)
        self.window = window_test.find_window(self.xvfb.display, app)
        return bus, watch, dialog, app

    def page(self, holds, what):
        def shown():
            dump = window_test.read_dump(self.dump)
            return dump if dump and holds(dump) else None
        return wait_for(shown, START_LIMIT, what)

    def press(self, label):
        """Presses the page's button `label` with the X pointer, as a user does."""
        dump = self.page(lambda d: any(c["text"] == label and not c["disabled"]
                                       for c in d.get("controls", [])), f"the button {label}")
        button = next(c for c in dump["controls"] if c["text"] == label)
        x = int(button["x"] + button["width"] / 2)
        y = int(button["y"] + button["height"] / 2)
        window_test.x11(self.xvfb.display, "xdotool", "mousemove", "--window", self.window,
                        str(x), str(y), "click", "1")

    def started(self, app):
        wait_for(lambda: app.invoke("status")[1].get("rtmp"), START_LIMIT, "the local server")
        snapshot = app.invoke("status")[1]
        self.assertNotIn("fault", snapshot)
        self.assertNotIn("keyring", snapshot)

    def test_no_login_keyring_dismissed_then_retried_and_created_in_its_dialog(self):
        bus, watch, _, app = self.start("locked", prompter=False)
        # No dialog can be shown yet, so the keyring dismisses its prompt at once.
        wait_for(lambda: app.invoke("status")[1].get("keyring") == "locked", START_LIMIT,
                 "the keyring state")
        self.assertEqual(app.invoke("status")[1]["fault"], "VAULT")
        self.assertGreaterEqual(watch.calls("Prompt"), 1, "Velvane never asked the keyring")
        self.assertGreaterEqual(watch.calls("BeginPrompting"), 1, "the keyring never asked its dialog")
        dump = self.page(lambda d: LOCKED_TITLE in d["text"], "the start-up error")
        self.assertIn("Pulsa Reintentar y escribe la contraseña del llavero", dump["text"])
        self.assertIn("Error de inicio", dump["text"])
        screenshot(self.xvfb.display, "keyring-locked.png")
        # At the smallest size the reason, the remedy and the button are still in sight.
        window_test.x11(self.xvfb.display, "xdotool", "windowsize", "--sync", self.window,
                        "780", "660")
        self.page(lambda d: any(c["text"] == "Reintentar" and c["y"] + c["height"] < 660
                                for c in d["controls"]), "Reintentar in sight at 780 × 660")
        screenshot(self.xvfb.display, "keyring-locked-780.png", "780x660")
        self.assertEqual(len(app.stderr().strip().splitlines()), 1, app.stderr())

        dialog = Prompter(bus, self.xvfb.display)
        self.addCleanup(dialog.stop)
        prompts = watch.calls("Prompt")
        self.press("Reintentar")
        # A new keyring: its dialog asks for the password twice.
        dialog.answer("primer-llavero", "primer-llavero")
        self.started(app)
        self.assertEqual(watch.calls("Prompt"), prompts + 1)
        self.assertIs(bus.locked(), False)
        self.assertIsNone(app.proc.poll())
        self.page(lambda d: LOCKED_TITLE not in d["text"] and "Estudio local" in d["text"],
                  "the page without the error")
        # The local key's vault entry went into the keyring that was just made.
        found = subprocess.run(["secret-tool", "lookup", "service", "com.velvane.studio",
                                "username", "local"], env=dict(os.environ, **bus.env),
                               capture_output=True, text=True, timeout=30)
        self.assertRegex(found.stdout, r"^\d+:1$")

    def test_a_locked_login_keyring_is_unlocked_in_its_own_dialog_at_start(self):
        bus, watch, dialog, app = self.start("locked-login", prompter=True)
        self.assertIs(bus.locked(), True)
        dialog.answer(PrivateKeyring.PASSWORD)
        self.started(app)
        self.assertEqual(watch.calls("Prompt"), 1)
        self.assertIs(bus.locked(), False)
        self.assertEqual(app.stderr(), "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
