"""Hostile requests and spoiled settings files, end to end through the real sensor.cgi in the
sandbox. Whatever arrives, each answers with its own line or a report, ends with status 0, 1 or
255 (never a signal), and leaves every file as it was unless it was a valid save."""

from __future__ import annotations

import json
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import pytest

from preloads import sleep_log_env, sleeps_of
from sandbox import HEADER, SAMPLES, Case

SAVE = [b"TYPE=IMAGE,2A_WB_SAVE=1\n", b"TYPE=IMAGE,RELOAD=1\n"]
RESET = [b"TYPE=IMAGE,RESET=1\n"]
VAR_ERROR = b"var Error\r\n"
READ_ERROR_ON_SAVE = b"open /sysconf/conf.img file error 3\r\nwirte conf error\r\n"
SAMPLE_CONF = (SAMPLES / "sysconf" / "conf.img").read_bytes()
SAMPLE_DEFCONF = (SAMPLES / "defconf" / "conf.img").read_bytes()
ONE_MB = 1 << 20
# The wait after a save that asks a type-2 sensor for a WDR level it has not reached.
SETTLE_SECONDS = 3
# A form body over the bound is refused before a byte of it is read.
OVER_LIMIT = b"getcgivars(): Content-Length over the limit of 4096 bytes.\n"


def out_of_range(name: str, number: int, high: int) -> bytes:
    return (
        f"{name} parameter out of range\r\ncheck_value = {number}\r\n"
        f"check_range = (nil) ~ {hex(high)}\r\n"
    ).encode() + VAR_ERROR


def must_number(name: str) -> bytes:
    return f"{name} parameter must number\r\n".encode() + VAR_ERROR


def not_valid(name: str) -> bytes:
    return f"{name} parameter not vaild\r\n".encode() + VAR_ERROR


@dataclass
class Report:
    """The body is one JSON object of the 25 settings, holding at least these values."""

    values: dict[str, str] = field(default_factory=dict)

    def check(self, body: bytes) -> None:
        report = json.loads(body.decode("utf-8"))
        assert len(report) == 25, report
        for name, value in self.values.items():
            assert report[name] == value, (name, report[name])


def replaced(old: bytes, new: bytes) -> Callable[[bytes], bytes]:
    """The settings file after a save that rewrote one line."""

    def change(text: bytes) -> bytes:
        assert text.count(old) == 1
        return text.replace(old, new)

    return change


@dataclass
class Hostile:
    """One hostile request: how the sandbox is spoiled, the request, and what must follow."""

    request: Callable[[Case], object]
    status: int
    body: bytes | Report
    sent: list[bytes] = field(default_factory=list)
    spoil: Callable[[Case], None] | None = None
    saved: Callable[[bytes], bytes] | None = None  # the new conf.img, from the old
    # Whether the 3 s settle wait follows the report (None: either); its request is an ask().
    waits: bool | None = None


def post(body: bytes | str, length: str | None = None) -> Callable[[Case], object]:
    return lambda case: case.post(body, content_length=length)


def ask(query: str) -> Callable[..., object]:
    return lambda case, env=None: case.send(query, env=env)


def conf_with(text: bytes) -> Callable[[Case], None]:
    return lambda case: case.write("/sysconf/conf.img", text)


def write(fixed: str, text: bytes) -> Callable[[Case], None]:
    return lambda case: case.write(fixed, text)


def unreadable(fixed: str) -> Callable[[Case], None]:
    return lambda case: os.chmod(case.path(fixed), 0)


def folder_at(fixed: str) -> Callable[[Case], None]:
    def spoil(case: Case) -> None:
        path = case.path(fixed)
        if path.exists():
            path.unlink()
        path.mkdir()

    return spoil


def missing(fixed: str) -> Callable[[Case], None]:
    return lambda case: case.path(fixed).unlink()


def trigger_is_a_folder(case: Case) -> None:
    case.daemon.stop()
    case.daemon = None
    case.path("/tmp/trigger").unlink()
    case.path("/tmp/trigger").mkdir()


LONG_FRACTION = "1." + "9" * 600  # longer than any number of its range is written
CRLF_CONF = SAMPLE_CONF.replace(b"\n", b"\r\n")
LINE_300 = b"IMG_BRIGHTNESS=" + b"7" * 300 + b"\n"
LINE_5000 = b"IMG_BRIGHTNESS=" + b"5" * 5000 + b"\n"
COMMENT_5000 = b"#" + b"x" * 5000 + b"\n"

CASES = [
    # --- CONTENT_LENGTH ---
    pytest.param(
        Hostile(post("brightness=140", "-1"), 255,
                b"getcgivars(): Negative Content-Length was sent with the POST request.\n"),
        id="length-negative",
    ),
    pytest.param(
        Hostile(post("brightness=140", "-99999999999999999999"), 255,
                b"getcgivars(): Negative Content-Length was sent with the POST request.\n"),
        id="length-below-every-integer",
    ),
    pytest.param(
        Hostile(post("brightness=140", "99999999999999999999"), 255, OVER_LIMIT),
        id="length-past-every-integer",
    ),
    pytest.param(
        Hostile(post("brightness=140", "garbage"), 255,
                b"getcgivars(): No Content-Length was sent with the POST request.\n"),
        id="length-garbage",
    ),
    pytest.param(
        Hostile(post("brightness=140", "1000"), 255, b"Couldn't read CGI input from STDIN.\n"),
        id="length-past-the-body",
    ),
    # --- bodies ---
    pytest.param(
        Hostile(post("brightness=" + "1" * ONE_MB), 255, OVER_LIMIT),
        id="body-1mb-value",
    ),
    pytest.param(
        Hostile(post("pad=" + "x" * ONE_MB + "&brightness=140"), 255, OVER_LIMIT),
        id="body-1mb-beside-a-save",
    ),
    pytest.param(
        Hostile(post(b"brightness=14\x000&contrast=1"), 0,
                Report({"brightness": "14", "contrast": "128"}), SAVE,
                saved=replaced(b"IMG_BRIGHTNESS=128\n", b"IMG_BRIGHTNESS=14\n")),
        id="body-nul-ends-it",
    ),
    pytest.param(
        Hostile(post(b"brightness=\xff\xfe\x80"), 255, must_number("brightness")),
        id="body-high-bytes-as-a-number",
    ),
    pytest.param(
        Hostile(post("mirror=%C3%A9"), 255, not_valid("mirror")), id="body-high-bytes-as-a-word"
    ),
    pytest.param(
        Hostile(post(b"\xc3\xa9t\xe9=\xff&brightness=140"), 0, Report({"brightness": "140"}), SAVE,
                saved=replaced(b"IMG_BRIGHTNESS=128\n", b"IMG_BRIGHTNESS=140\n")),
        id="body-high-bytes-in-a-name-beside-a-save",
    ),
    # --- many fields and names ---
    pytest.param(
        Hostile(post("&".join(f"x{i}=1" for i in range(499)) + "&brightness=77"), 0,
                Report({"brightness": "77"}), SAVE,
                saved=replaced(b"IMG_BRIGHTNESS=128\n", b"IMG_BRIGHTNESS=77\n")),
        id="fields-500",
    ),
    pytest.param(
        Hostile(post("&".join(f"brightness={i % 256}" for i in range(260))), 0,
                Report({"brightness": "3"}), SAVE,
                saved=replaced(b"IMG_BRIGHTNESS=128\n", b"IMG_BRIGHTNESS=3\n")),
        id="fields-260-of-one-name-last-wins",
    ),
    pytest.param(
        Hostile(ask("&".join(f"unknown{i}=v" for i in range(40)) + "&contrast=99"), 0,
                Report({"contrast": "99"}), SAVE,
                saved=replaced(b"IMG_CONTRAST=128\n", b"IMG_CONTRAST=99\n")),
        id="names-40-unregistered-then-a-setting",
    ),
    pytest.param(
        Hostile(ask("contrast=99&" + "&".join(f"unknown{i}=v" for i in range(40))), 0,
                Report({"contrast": "99"}), SAVE,
                saved=replaced(b"IMG_CONTRAST=128\n", b"IMG_CONTRAST=99\n")),
        id="names-40-unregistered-after-a-setting",
    ),
    pytest.param(
        Hostile(ask("&".join(f"unknown{i}=v" for i in range(40))), 255, VAR_ERROR),
        id="names-40-unregistered-alone",
    ),
    # --- escapes cut short ---
    pytest.param(Hostile(ask("brightness=1%"), 255, must_number("brightness")), id="escape-1%"),
    pytest.param(Hostile(ask("brightness=%4"), 255, must_number("brightness")), id="escape-%4"),
    pytest.param(Hostile(ask("%4"), 255, VAR_ERROR), id="escape-%4-alone"),
    pytest.param(Hostile(ask("%"), 255, VAR_ERROR), id="escape-%-alone"),
    # --- values past every buffer, in the request ---
    pytest.param(
        Hostile(ask("brightness=" + LONG_FRACTION), 255, must_number("brightness")),
        id="request-value-600-refused",
    ),
    pytest.param(
        Hostile(ask("preview=1&brightness=" + LONG_FRACTION), 255, must_number("brightness")),
        id="request-value-600-preview-refused",
    ),
    pytest.param(
        Hostile(ask("mirror=" + "o" * 4000), 255, not_valid("mirror")), id="request-word-4000"
    ),
    pytest.param(
        Hostile(ask("n" * 4000 + "=1&brightness=140"), 0, Report({"brightness": "140"}), SAVE,
                saved=replaced(b"IMG_BRIGHTNESS=128\n", b"IMG_BRIGHTNESS=140\n")),
        id="request-name-4000-beside-a-save",
    ),
    # --- values past every buffer, in the settings files and /tmp/imgset ---
    pytest.param(
        Hostile(ask(""), 0, Report({"brightness": "7" * 19}),
                spoil=conf_with(SAMPLE_CONF.replace(b"IMG_BRIGHTNESS=128\n", LINE_300))),
        id="conf-value-300-reported-cut",
    ),
    pytest.param(
        Hostile(ask("contrast=1"), 0, Report({"contrast": "1", "brightness": "7" * 19}), SAVE,
                spoil=conf_with(SAMPLE_CONF.replace(b"IMG_BRIGHTNESS=128\n", LINE_300)),
                saved=replaced(b"IMG_CONTRAST=128\n", b"IMG_CONTRAST=1\n")),
        id="conf-value-300-kept-by-a-save",
    ),
    pytest.param(
        Hostile(ask("brightness=1"), 0, Report({"brightness": "1"}), SAVE,
                spoil=conf_with(SAMPLE_CONF.replace(b"IMG_BRIGHTNESS=128\n", LINE_5000)),
                saved=replaced(LINE_5000, b"IMG_BRIGHTNESS=1\n")),
        id="conf-value-5000-replaced",
    ),
    pytest.param(
        Hostile(ask("contrast=1"), 0, Report({"contrast": "1", "brightness": "128"}), SAVE,
                spoil=conf_with(COMMENT_5000 + SAMPLE_CONF),
                saved=replaced(b"IMG_CONTRAST=128\n", b"IMG_CONTRAST=1\n")),
        id="conf-line-5000-kept-by-a-save",
    ),
    pytest.param(
        Hostile(ask(""), 0, Report(),
                spoil=conf_with(b"SNR_TYPE=" + b"2" * 5000 + b"\n" + SAMPLE_CONF)),
        id="conf-sensor-type-5000",
    ),
    pytest.param(
        Hostile(ask(""), 0, Report(), spoil=write("/tmp/imgset", b"EXT_WDR=" + b"3" * 5000 + b"\n")),
        id="imgset-5000-report",
    ),
    pytest.param(
        # The level is cut to what its buffer holds, a number that is not 3, so the wait follows.
        Hostile(ask("ext_wdr=high"), 0, Report({"ext_wdr": "high"}), SAVE,
                spoil=write("/tmp/imgset", b"EXT_WDR=" + b"3" * 5000 + b"\n"),
                saved=replaced(b"EXT_WDR=0\n", b"EXT_WDR=3\n"), waits=True),
        id="imgset-5000-wdr-request",
    ),
    pytest.param(
        Hostile(ask(""), 0, Report(), spoil=write("/tmp/imgset", b'EXT_WDR="' + b" " * 300)),
        id="imgset-open-quote-300",
    ),
    # --- CRLF settings files ---
    pytest.param(
        Hostile(ask("brightness=140"), 0, Report({"brightness": "140", "contrast": "128\r"}), SAVE,
                spoil=conf_with(CRLF_CONF),
                saved=replaced(b"IMG_BRIGHTNESS=128\r\n", b"IMG_BRIGHTNESS=140\n")),
        id="crlf-conf-save",
    ),
    pytest.param(
        Hostile(ask("reset=1"), 0, Report({"brightness": "128\r", "deflicker": "60"}), RESET,
                spoil=write("/defconf/conf.img", SAMPLE_DEFCONF.replace(b"\n", b"\r\n"))),
        id="crlf-defconf-reset",
    ),
    pytest.param(
        # The sensor type 2 and the live level 3 are read without their CR: no wait follows.
        Hostile(ask("ext_wdr=high"), 0, Report({"ext_wdr": "high"}), SAVE,
                spoil=lambda case: (case.write("/sysconf/conf.img", CRLF_CONF),
                                    case.write("/tmp/imgset", b"EXT_WDR=3\r\n")),
                saved=replaced(b"EXT_WDR=0\r\n", b"EXT_WDR=3\n"), waits=False),
        id="crlf-imgset-level-reached",
    ),
    # --- empty, missing, unreadable settings files, and folders where files should be ---
    pytest.param(
        Hostile(ask(""), 0, Report({"brightness": "(null)"}), spoil=conf_with(b"")),
        id="conf-empty-report",
    ),
    pytest.param(
        Hostile(ask("brightness=140"), 0, Report({"brightness": "(null)"}), SAVE,
                spoil=conf_with(b"")),
        id="conf-empty-save-writes-nothing",
    ),
    pytest.param(
        Hostile(ask("brightness=140"), 255, READ_ERROR_ON_SAVE, spoil=missing("/sysconf/conf.img")),
        id="conf-missing-save",
    ),
    pytest.param(
        Hostile(ask("brightness=140"), 255, READ_ERROR_ON_SAVE,
                spoil=unreadable("/sysconf/conf.img")),
        id="conf-unreadable-save",
    ),
    pytest.param(
        Hostile(ask("brightness=140"), 255, READ_ERROR_ON_SAVE,
                spoil=folder_at("/sysconf/conf.img")),
        id="conf-folder-save",
    ),
    pytest.param(
        Hostile(ask("preview=1&brightness=1"), 255, b"read conf error\r\n",
                [b"TYPE=IMAGE,IMG_BRIGHTNESS=1,\n"], spoil=unreadable("/sysconf/conf.img")),
        id="conf-unreadable-preview",
    ),
    pytest.param(
        Hostile(ask("reset=1"), 255, b"read defconf error\r\n", RESET,
                spoil=missing("/defconf/conf.img")),
        id="defconf-missing-reset",
    ),
    pytest.param(
        Hostile(ask("reset=1"), 255, b"read defconf error\r\n", RESET,
                spoil=unreadable("/defconf/conf.img")),
        id="defconf-unreadable-reset",
    ),
    pytest.param(
        Hostile(ask("reset=1"), 255, b"read defconf error\r\n", RESET,
                spoil=folder_at("/defconf/conf.img")),
        id="defconf-folder-reset",
    ),
    pytest.param(
        Hostile(ask(""), 0, Report({"ext_wdr": "disable"}), spoil=folder_at("/tmp/imgset")),
        id="imgset-folder",
    ),
    pytest.param(
        Hostile(ask(""), 0, Report({"ext_wdr": "disable"}), spoil=unreadable("/tmp/imgset")),
        id="imgset-unreadable",
    ),
    pytest.param(
        # A requested level that the unreadable live state cannot confirm is waited for.
        Hostile(ask("ext_wdr=low"), 0, Report({"ext_wdr": "low"}), SAVE,
                spoil=missing("/tmp/imgset"), saved=replaced(b"EXT_WDR=0\n", b"EXT_WDR=1\n"),
                waits=True),
        id="imgset-missing-wdr-request",
    ),
    pytest.param(
        Hostile(ask(""), 0, Report(), spoil=unreadable("/sysconf/conf.trig")),
        id="conf-trig-unreadable",
    ),
    pytest.param(
        Hostile(ask("brightness=140"), 1, b"Error on connecting(111): Connection refused\n",
                spoil=trigger_is_a_folder,
                saved=replaced(b"IMG_BRIGHTNESS=128\n", b"IMG_BRIGHTNESS=140\n")),
        id="trigger-folder-after-a-save",
    ),
]


def snapshot(case: Case) -> dict[str, tuple]:
    """Every entry under the sandbox's folders: its bytes (or that it is a folder) and its mode."""
    entries = {}
    harness = case.host_mount_points()
    for folder, dirs, files in os.walk(case.root):
        for name in dirs + files:
            path = Path(folder) / name
            relative = str(path.relative_to(case.root))
            if relative == "tmp/trigger":
                continue  # the daemon's socket
            if relative == "tmp/sensor-changes" or relative.startswith("tmp/sensor-changes/"):
                continue  # the change record a save writes (test_onvif_events.py)
            if any(relative == point or relative.startswith(point + "/") for point in harness):
                continue
            info = path.lstat()
            content = "folder" if path.is_dir() else path.read_bytes()
            entries[relative] = (content, info.st_mode)
    return entries


@pytest.mark.parametrize("hostile", CASES)
def test_hostile_request(case, hostile: Hostile):
    if hostile.spoil:
        hostile.spoil(case)
    before = snapshot(case)

    # Whether the settle wait came is seen in the program's sleeps, not in its running time.
    logged = sleep_log_env({}) if hostile.waits is not None else None
    if hostile.waits is not None and logged is None:
        pytest.skip("the program's sleeps are seen only through the fault preload")
    result = hostile.request(case, logged) if logged is not None else hostile.request(case)
    settle_waits = [call for call, _ in sleeps_of(case)].count(f"sleep {SETTLE_SECONDS}")

    assert result.status in (0, 1, 255), result
    assert result.status == hostile.status, (result.stdout[-300:], result.stderr[-300:])
    assert result.stdout.startswith(HEADER)
    if isinstance(hostile.body, Report):
        hostile.body.check(result.body)
    else:
        assert result.body == hostile.body
    if hostile.waits is not None:
        assert settle_waits == (1 if hostile.waits else 0)

    expected = dict(before)
    if hostile.saved:
        content, mode = before["sysconf/conf.img"]
        expected["sysconf/conf.img"] = (hostile.saved(content), mode)
    assert snapshot(case) == expected
    if case.daemon is not None:
        assert case.daemon.settled() == hostile.sent
