"""A private X server for the window tests."""

import os
import subprocess

from .common import die_with_parent, read_line, stop_child


class Xvfb:
    """A private X server on a display number it picks itself (-displayfd)."""

    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-noreset",
             "-screen", "0", "1600x1200x24"],
            pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
        os.close(w)
        number = read_line(r, 60)
        if not number.endswith(b"\n"):
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode().strip()

    def stop(self):
        stop_child(self.proc, timeout=30)
