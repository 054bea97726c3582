"""The built velvane on a private keyring with a known local key, trusting only the
destinations' CA, driven through its bridge as the window drives it."""

import os

from .common import wait_for
from .encoder import Encoder, ingest_url
from .keyring import PrivateKeyring, new_local_key, seed_local_key
from .velvane import Velvane

# The destination states the window shows.
LIVE = "En directo"
PAUSED = "En pausa"


class App:
    """The built velvane on a private keyring with a known local key, trusting only the
    destinations' CA; `display` shows its window there."""

    def __init__(self, ca, display=None, key=None, keyring=None, seed=True, binary=None,
                 extra_env=None):
        self.keyring = keyring or PrivateKeyring()
        self.own_keyring = keyring is None
        self.key = key or new_local_key()
        self.velvane = None
        try:
            if seed:
                seed_local_key(self.keyring, self.key)
            env = dict(self.keyring.env, SSL_CERT_FILE=ca,
                       SSL_CERT_DIR=os.path.join(os.path.dirname(ca), "no-such-dir"),
                       **(extra_env or {}))
            self.velvane = Velvane(display=display, extra_env=env, binary=binary)
        except BaseException:
            self.stop()
            raise

    @property
    def pid(self):
        return self.velvane.pid

    def status(self):
        code, snapshot = self.velvane.invoke("status")
        if code != 200:
            raise AssertionError(f"status answered {code}")
        return snapshot

    def invoke(self, name, args):
        return self.velvane.invoke(name, args)

    def plan(self, action, modes=None, single=False):
        return self.velvane.invoke("plan", {"modes": list(modes or [0] * 8), "action": action,
                                            "single": single})

    def configure(self, i, url, key):
        return self.velvane.invoke("configure", {"i": i, "url": url, "key": key})

    def states(self):
        ports = self.status()["ports"]
        return {int(k): v.get("state") for k, v in ports.items()}

    def wait_states(self, expected, timeout=90):
        """Waits until every destination index in `expected` shows its state."""
        def ok():
            states = self.states()
            return all(states.get(i) == s for i, s in expected.items())
        try:
            wait_for(ok, timeout, f"destination states {expected}")
        except AssertionError as e:
            raise AssertionError(f"{e}; now {self.states()}, status {self.brief()}") from None

    def wait_value(self, key, value, timeout=60):
        try:
            wait_for(lambda: self.status().get(key) == value, timeout, f"{key} = {value}")
        except AssertionError as e:
            raise AssertionError(f"{e}; status {self.brief()}") from None

    def brief(self):
        s = self.status()
        return {k: v for k, v in s.items() if k not in ("now",)}

    def stop(self):
        if self.velvane is not None:
            self.velvane.stop()
        if self.own_keyring:
            self.keyring.stop()


def modes_of(on):
    """Eight mode values from {index: mode}."""
    modes = [0] * 8
    for i, m in on.items():
        modes[i] = m
    return modes


def live_from_encoder(test, app, url, key):
    """Destination 0 (`url`, `key`) live with an encoder publishing into `app`'s ingest, so the
    plan leaves OBS alone; the encoder stops at the test's cleanup."""
    test.assertEqual(app.configure(0, url, key), (200, None))
    encoder = Encoder(ingest_url(app.key))
    test.addCleanup(encoder.stop)
    app.wait_value("input", True)
    test.assertEqual(app.plan("start", modes_of({0: 1})), (200, None))
    app.wait_states({0: LIVE})
    return encoder
