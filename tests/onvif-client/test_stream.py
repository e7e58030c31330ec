"""The demo's stream, as a recorder sees it: ffprobe finds one H.264 video of the picture's size at
the address the demo prints (which its device file's STREAM_URI names), and ffmpeg, playing it,
sees the picture brighten after a save of the brightness through the page's program and darken
after a preview, without reconnecting."""

import json
import select
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))

from test_session import start_demo, stream_line  # noqa: E402

# Frames come scaled down to this many grey pixels, each a byte.
FRAME = (45, 30)
# A change of the brightness setting this far moves the picture's mean by far more than the
# encoder's noise (a few levels).
SHIFT = 25
# Frames a change may take to show: the stream's 5 a second over 60 s of a loaded machine.
MOST_FRAMES = 300


def brightness(player: subprocess.Popen) -> float:
    """The mean of the next whole frame the player decoded."""
    size = FRAME[0] * FRAME[1]
    frame = b""
    while len(frame) < size:
        ready, _, _ = select.select([player.stdout], [], [], 60)
        assert ready, "the stream sent no frame for a minute"
        piece = player.stdout.read1(size - len(frame))
        assert piece, "the stream ended"
        frame += piece
    return sum(frame) / size


def until(player: subprocess.Popen, holds) -> float:
    """Frames are read until one's mean satisfies holds; that mean."""
    for _ in range(MOST_FRAMES):
        mean = brightness(player)
        if holds(mean):
            return mean
    raise AssertionError(f"no frame of {MOST_FRAMES} changed as awaited (last mean {mean:.1f})")


def change(folder: Path, body: str) -> None:
    port = next(line for line in (folder / "said").read_text().splitlines()
                if line.strip().startswith("settings page")).split()[2]
    done = subprocess.run(["curl", "--silent", "--show-error", "--cacert", str(folder / "tls" / "cert.pem"),
                           "-u", "admin:demo-pass-1", "-d", body, f"{port}cgi-bin/sensor.cgi"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    # The program answers a change with the settings as they now stand.
    assert "brightness" in json.loads(done.stdout), done.stdout


def test_the_demo_streams_the_picture_and_it_follows_saves_and_previews(tmp_path):
    if shutil.which("ffprobe") is None:
        pytest.fail("ffprobe and ffmpeg (Debian's ffmpeg) are needed")
    folder = tmp_path / "demo"
    demo, _, said = start_demo(folder)
    (folder / "said").write_text("".join(said))
    player = None
    try:
        uri = stream_line(said)
        assert uri.startswith("rtsp://127.0.0.1:") and uri.endswith("/stream"), said
        assert f"STREAM_URI={uri}\n" in (folder / "defconf" / "onvif.conf").read_text()
        probed = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                 "stream=codec_type,codec_name,width,height", "-of", "csv=p=0", uri],
                                capture_output=True, text=True, timeout=60)
        assert probed.stdout.split() == ["h264,video,450,300"], probed.stderr
        # One decoding thread: ffmpeg's threads each hold a frame back, as many as the machine
        # has cores; and a short look at the stream before playing.
        player = subprocess.Popen(
            ["ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-analyzeduration", "500000",
             "-threads", "1", "-i", uri, "-an", "-vf",
             f"scale={FRAME[0]}:{FRAME[1]},format=gray", "-f", "rawvideo", "-"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        before = brightness(player)
        change(folder, "brightness=200")
        saved = until(player, lambda mean: mean > before + SHIFT)
        change(folder, "preview=1&brightness=60")
        until(player, lambda mean: mean < saved - 2 * SHIFT)
        assert b"IMG_BRIGHTNESS=200\n" in (folder / "sysconf" / "conf.img").read_bytes()
    finally:
        if player is not None:
            player.kill()
            player.wait()
        demo.terminate()
        demo.wait(timeout=30)
