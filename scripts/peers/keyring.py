"""A private session bus with a throw-away, unlocked GNOME Keyring, so each velvane starts
on an empty vault and nothing touches anybody else's secrets; and a known local stream key
put in that vault before velvane starts (the seed_vault test helper, VELVANE_SEED_VAULT)."""

import os
import secrets
import shutil
import subprocess
import tempfile

from .common import popen, read_line, stop_child, wait_for

SEED_VAULT = os.environ.get("VELVANE_SEED_VAULT", "")


# A session bus that starts nothing by itself: with no service directories, a client's
# call to a missing name fails at once instead of activating daemons that outlive us.
_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class PrivateKeyring:
    """dbus-daemon and gnome-keyring-daemon (throw-away HOME) of our own. `env` is what a
    client needs to use them. `keyring`: "unlocked" (the default), "locked" (a daemon with
    no unlocked keyring, as before the user logs in to it: no login keyring at all),
    "locked-login" (a login keyring with the password PASSWORD, locked) or None (a bus with
    no Secret Service on it at all)."""

    PASSWORD = "throwaway"

    def __init__(self, keyring="unlocked"):
        self.dir = tempfile.mkdtemp(prefix="velvane-keyring-")
        self.bus = None
        self.keyring = None
        try:
            self._start(keyring)
        except BaseException:
            self.stop()
            raise

    def _start(self, keyring):
        config = os.path.join(self.dir, "bus.conf")
        with open(config, "w") as f:
            f.write(_BUS_CONFIG.format(dir=self.dir))
        r, w = os.pipe()
        self.bus = popen(["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile",
                           f"--print-address={w}"], pass_fds=(w,), stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        address = read_line(r, 30)
        if not address.endswith(b"\n"):
            raise RuntimeError("the private session bus did not start")
        home = os.path.join(self.dir, "home")
        runtime = os.path.join(self.dir, "run")
        os.makedirs(os.path.join(home, "data"))
        os.makedirs(runtime, mode=0o700)
        self.env = {"DBUS_SESSION_BUS_ADDRESS": address.decode().strip()}
        if keyring is None:
            return
        keyring_env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                           XDG_RUNTIME_DIR=runtime, **self.env)
        keyring_env.pop("GNOME_KEYRING_CONTROL", None)  # never the test run's own daemon
        unlock = ["--unlock"] if keyring in ("unlocked", "locked-login") else []
        self.keyring = popen(["gnome-keyring-daemon", "--foreground", *unlock,
                               "--components=secrets"], env=keyring_env, stdin=subprocess.PIPE,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if unlock:
            self.keyring.stdin.write(self.PASSWORD.encode())
        self.keyring.stdin.close()
        wait_for(self._serving, 30, "the throw-away keyring on the private bus", 0.05)
        if keyring == "locked-login":
            # Locking asks for nothing; unlocking it again takes the password.
            self._secrets("org.freedesktop.Secret.Service.Lock",
                          "['/org/freedesktop/secrets/collection/login']")

    def _secrets(self, method, *args):
        out = subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
             "/org/freedesktop/secrets", "--method", method, *args],
            env=dict(os.environ, **self.env), capture_output=True, text=True, timeout=30)
        if out.returncode != 0:
            raise RuntimeError(f"{method}: {out.stderr.strip()}")
        return out.stdout

    def locked(self):
        """Whether the default collection is locked (None when there is none)."""
        alias = self._secrets("org.freedesktop.Secret.Service.ReadAlias", "default")
        path = alias.split("'")[1] if "'" in alias else "/"
        if path == "/":
            return None
        out = subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
             path, "--method", "org.freedesktop.DBus.Properties.Get",
             "org.freedesktop.Secret.Collection", "Locked"],
            env=dict(os.environ, **self.env), capture_output=True, text=True, timeout=30)
        if out.returncode != 0:
            return None
        return "true" in out.stdout

    def _serving(self):
        if self.keyring.poll() is not None:
            raise RuntimeError("gnome-keyring-daemon ended at start")
        out = subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
             "org.freedesktop.secrets"],
            env=dict(os.environ, **self.env), capture_output=True, text=True, timeout=10)
        return out.returncode == 0 and "true" in out.stdout

    def stop(self):
        stop_child(self.keyring)
        stop_child(self.bus)
        shutil.rmtree(self.dir, ignore_errors=True)


def new_local_key():
    return secrets.token_hex(16)


def seed_local_key(keyring, key):
    """Saves `key` as the vault's local stream key (before velvane starts)."""
    if not SEED_VAULT:
        raise RuntimeError("VELVANE_SEED_VAULT is not set (the seed_vault test helper)")
    done = subprocess.run([SEED_VAULT], input=key.encode(), env=dict(os.environ, **keyring.env),
                          capture_output=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError("seed_vault failed: " + done.stderr.decode(errors="replace"))


GCR_PROMPTER = "/usr/libexec/gcr-prompter"


class Prompter:
    """GNOME Keyring's own password dialog (gcr's system prompter) on `keyring`'s bus,
    shown on `display`, and a user who types into it with the X server's keyboard
    (xdotool)."""

    def __init__(self, keyring, display):
        self.display = display
        self.env = dict(os.environ, DISPLAY=display, GDK_BACKEND="x11", NO_AT_BRIDGE="1",
                        **keyring.env)
        self.proc = popen([GCR_PROMPTER], env=self.env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(self._serving, 30, "the keyring's prompter on the bus", 0.05)

    def _serving(self):
        if self.proc.poll() is not None:
            raise RuntimeError("gcr-prompter ended at start")
        out = subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
             "org.gnome.keyring.SystemPrompter"], env=self.env, capture_output=True, text=True,
            timeout=10)
        return out.returncode == 0 and "true" in out.stdout

    def _xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True,
                              timeout=30).stdout

    def dialog(self):
        """The id of the dialog on screen, or None."""
        found = self._xdotool("search", "--onlyvisible", "--class", "gcr-prompter").split()
        return found[-1] if found else None

    def answer(self, *fields, timeout=60):
        """Waits for the dialog, types each of `fields` into its own box and confirms."""
        dialog = wait_for(self.dialog, timeout, "the keyring's password dialog")
        self._xdotool("windowfocus", "--sync", dialog)
        for k, text in enumerate(fields):
            if k:
                self._xdotool("key", "Tab")
            self._xdotool("type", "--delay", "30", text)
        self._xdotool("key", "Return")
        wait_for(lambda: self.dialog() is None, timeout, "the dialog to close")

    def stop(self):
        stop_child(self.proc)
