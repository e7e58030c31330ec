#!/usr/bin/python3
"""The demo camera's snapshot: the sample photograph (samples/photo) as the image daemon simulator
would show it with the settings it was last told (tools/imgsetd --live), drawn and encoded as a
JPEG by Pillow (Debian's python3-pil). As a CGI program (GATEWAY_INTERFACE set) it answers with
the picture; else it writes it to standard output.

Each setting's file key and range come from settings.json (--schema), never from here; this file
holds only what each does to the picture. A level acts as a factor, 1 at the middle of its range;
a switch is on when its file value is a digit other than 0. The same settings give the same
bytes, so a test compares pictures by their bytes as well as by their pixels."""

from __future__ import annotations

import argparse
import json
import os
import random
import sys
from io import BytesIO
from pathlib import Path

from PIL import Image, ImageChops, ImageEnhance, ImageFilter, ImageOps

REPO = Path(__file__).resolve().parent.parent
PHOTO = REPO / "samples" / "photo" / "chelsea.jpg"
LIVE = Path("/tmp/imgsetd.live")
QUALITY = 85
# The gain's noise is the same at every drawing: the picture changes only with the settings.
NOISE_SEED = 29
# The strongest noise filter blurs by this radius in pixels; the strongest gain adds noise of
# this amplitude (of 255).
MOST_BLUR = 2.0
MOST_NOISE = 40


def read_settings(text: str) -> dict[str, str]:
    """KEY=value lines, as the settings files hold them."""
    values = {}
    for line in text.splitlines():
        if "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            values.setdefault(key, value.strip())
    return values


class Settings:
    """The live values by web name, with the schema's ranges and words."""

    def __init__(self, schema: dict, live: dict[str, str]):
        self.rows = {row["name"]: row for row in schema["settings"]}
        self.live = live

    def factor(self, name: str) -> float:
        """0 at the bottom of the range, 1 at its middle, 2 at its top; 1 when unknown."""
        row = self.rows.get(name)
        try:
            value = int(self.live[row["key"]])
        except (KeyError, TypeError, ValueError):
            return 1.0
        low, high = row["min"], row["max"]
        return max(0.0, min(2.0, (value - low) / ((high - low) / 2)))

    def on(self, name: str) -> bool:
        row = self.rows.get(name)
        value = self.live.get(row["key"], "0") if row else "0"
        return value.isdigit() and int(value) > 0

    def level(self, name: str) -> float:
        """A word setting's file value as a share of its highest (the WDR level: 0 to 1)."""
        row = self.rows.get(name)
        try:
            highest = max(int(value) for value in row["file_values"])
            return int(self.live[row["key"]]) / highest
        except (KeyError, TypeError, ValueError, ZeroDivisionError):
            return 0.0


def noise(size: tuple[int, int], amplitude: int) -> Image.Image:
    grain = Image.frombytes("L", size, random.Random(NOISE_SEED).randbytes(size[0] * size[1]))
    return grain.point(lambda value: value * amplitude // 255).convert("RGB")


def draw(photo: Image.Image, settings: Settings) -> Image.Image:
    picture = photo.convert("RGB")
    # Light: exposure and gain as the daemon uses them (manual values while their automatic
    # switch is off, the automatic limits while it is on), then brightness.
    if settings.on("autoexposure"):
        exposure = 1 + (settings.factor("max_exposure") - 1) * 0.15
    else:
        exposure = 0.25 + settings.factor("man_exposure") * 0.75
    gain_factor = settings.factor("max_gain" if settings.on("autogaincontrol") else "man_gain")
    light = exposure * (1 + (gain_factor - 1) * 0.3) * settings.factor("brightness")
    picture = ImageEnhance.Brightness(picture).enhance(light)
    picture = ImageEnhance.Contrast(picture).enhance(settings.factor("contrast"))
    picture = ImageEnhance.Color(picture).enhance(settings.factor("saturation"))
    # Wide dynamic range: the picture's tones spread evenly, the more the higher its level.
    wdr = settings.level("ext_wdr")
    if wdr > 0:
        picture = Image.blend(picture, ImageOps.equalize(picture), wdr * 0.7)
    amplitude = int(MOST_NOISE * gain_factor / 2)
    if amplitude > 0:
        picture = ImageChops.add(picture, noise(picture.size, amplitude), offset=-amplitude // 2)
    # The noise filter: the camera's own strength while it is automatic.
    strength = 1.0 if settings.on("nf_mode") else settings.factor("nf_level")
    if strength > 0:
        picture = picture.filter(ImageFilter.GaussianBlur(MOST_BLUR * strength / 2))
    picture = ImageEnhance.Sharpness(picture).enhance(settings.factor("sharpness"))
    if settings.on("mirror"):
        picture = ImageOps.mirror(picture)
    if settings.on("flip"):
        picture = ImageOps.flip(picture)
    return picture


def snapshot(schema: Path, live: Path, photo: Path) -> bytes:
    try:
        told = read_settings(live.read_text(errors="replace"))
    except OSError:
        told = {}  # a daemon that was never told anything: the photograph as it is
    picture = draw(Image.open(photo), Settings(json.loads(schema.read_bytes()), told))
    out = BytesIO()
    picture.save(out, "JPEG", quality=QUALITY)
    return out.getvalue()


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="tools/snapshot.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--schema", type=Path, required=True, help="settings.json")
    parser.add_argument("--live", type=Path, default=LIVE,
                        help=f"the settings the daemon was last told (default {LIVE})")
    parser.add_argument("--photo", type=Path, default=PHOTO, help="the sample photograph")
    args = parser.parse_args(argv)
    picture = snapshot(args.schema, args.live, args.photo)
    if os.environ.get("GATEWAY_INTERFACE"):
        sys.stdout.buffer.write(b"Content-Type: image/jpeg\r\nCache-Control: no-store\r\n"
                                b"Content-Length: %d\r\n\r\n" % len(picture))
    sys.stdout.buffer.write(picture)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
