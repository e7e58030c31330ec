#!/usr/bin/python3
"""The demo camera's stream: the picture tools/snapshot.py draws from the settings the image daemon
simulator was last told, served as H.264 over RTSP by GStreamer's RTSP server (Debian's
gir1.2-gst-rtsp-server-1.0 and python3-gi; the encoder is openh264enc of gstreamer1.0-plugins-bad),
FPS frames a second, so that a client sees the picture change within a frame of a save or a
preview. It listens on 127.0.0.1 alone, without a login, as the demo's other services on that
address; all clients share one encoder. Prints "streaming URL" once it listens, then runs until
SIGTERM or SIGINT.
    tools/rtsp_stream.py --schema settings.json --live FILE [--port N] [--path /stream]
"""

from __future__ import annotations

import argparse
import signal
import sys
from pathlib import Path

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from snapshot import LIVE, PHOTO, snapshot  # noqa: E402

FPS = 5
# H.264 wants even sides; the photograph's odd width is scaled by a pixel.
WIDTH, HEIGHT = 450, 300
# A key frame a second, so that a client that joins decodes within one.
KEY_FRAME_EVERY = FPS
# Frames waiting for the encoder at most: should it fall behind, the oldest are dropped, so that
# the stream stays as late as a frame or two and its memory bounded.
QUEUED_FRAMES = 2
PIPELINE = (f"( appsrc name=frames is-live=true format=time do-timestamp=true "
            f"max-buffers={QUEUED_FRAMES} leaky-type=downstream "
            f"caps=image/jpeg,framerate={FPS}/1 ! jpegdec ! videoconvert ! videoscale ! "
            f"video/x-raw,format=I420,width={WIDTH},height={HEIGHT} ! "
            f"openh264enc gop-size={KEY_FRAME_EVERY} ! h264parse ! "
            f"rtph264pay name=pay0 pt=96 config-interval=1 )")


class Frames:
    """The picture of the settings last told, drawn again only when they changed."""

    def __init__(self, schema: Path, live: Path, photo: Path):
        self.schema, self.live, self.photo = schema, live, photo
        self.told: bytes | None = None
        self.picture = b""

    def current(self) -> bytes:
        try:
            told = self.live.read_bytes()
        except OSError:
            told = b""
        if told != self.told or not self.picture:
            self.picture = snapshot(self.schema, self.live, self.photo)
            self.told = told
        return self.picture


class Factory(GstRtspServer.RTSPMediaFactory):
    """One shared pipeline; its source pushed a frame every 1/FPS s while a client plays."""

    def __init__(self, frames: Frames):
        super().__init__()
        self.frames = frames
        self.set_launch(PIPELINE)
        self.set_shared(True)
        self.connect("media-configure", self.configure)

    def configure(self, _factory, media: GstRtspServer.RTSPMedia) -> None:
        source = media.get_element().get_by_name("frames")
        timer = GLib.timeout_add(1000 // FPS, self.push, source)
        media.connect("unprepared", lambda *_: GLib.source_remove(timer))
        self.push(source)

    def push(self, source) -> bool:
        picture = self.frames.current()
        source.emit("push-buffer", Gst.Buffer.new_wrapped(picture))
        return True


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="tools/rtsp_stream.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--schema", type=Path, required=True, help="settings.json")
    parser.add_argument("--live", type=Path, default=LIVE,
                        help=f"the settings the daemon was last told (default {LIVE})")
    parser.add_argument("--photo", type=Path, default=PHOTO, help="the sample photograph")
    parser.add_argument("--port", type=int, default=8554, help="port on 127.0.0.1 (default 8554)")
    parser.add_argument("--path", default="/stream", help="the stream's path (default /stream)")
    args = parser.parse_args(argv)
    if not args.path.startswith("/") or args.path == "/":
        parser.error("the path starts with / and names something")
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))
    server.get_mount_points().add_factory(args.path, Factory(Frames(args.schema, args.live, args.photo)))
    if server.attach(None) == 0:
        sys.stderr.write(f"rtsp_stream: cannot listen on 127.0.0.1:{args.port}\n")
        return 1
    loop = GLib.MainLoop()
    for stop in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, stop, loop.quit)
    print(f"streaming rtsp://127.0.0.1:{args.port}{args.path}", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
