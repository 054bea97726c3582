"""FFmpeg publishing a generated test picture and tone, as OBS would."""

import os

from .common import INGEST_PORT, Process


def ffmpeg_argv(url, size="320x180", rate=25, gop=None, bitrate="400k"):
    """FFmpeg publishing a test picture and a 440 Hz tone to `url` in real time, with a key
    frame every `gop` frames (one a second by default)."""
    return ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re",
            "-f", "lavfi", "-i", f"testsrc2=size={size}:rate={rate}",
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
            "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
            "-pix_fmt", "yuv420p", "-g", str(gop or rate), "-b:v", bitrate,
            "-c:a", "aac", "-b:a", "96k", "-ac", "2", "-f", "flv", url]


class Encoder(Process):
    """`ffmpeg_argv` running; the options are its."""

    def __init__(self, url, **picture):
        super().__init__(ffmpeg_argv(url, **picture), dict(os.environ))

    def running(self):
        return self.proc.poll() is None


def ingest_url(key):
    return f"rtmp://127.0.0.1:{INGEST_PORT}/live/{key}"
