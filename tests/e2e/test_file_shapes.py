"""The settings file in every shape a camera gives it, saved and read through the real sensor.cgi
in the sandbox: a link into a flash folder, another user's file, a file nobody may write, a folder
nobody may write and a hard link (both written in place, the text keeping, gaining or losing
length, or finding no room to gain it), a worn flash block, a NUL byte. One table, one loop: for each row the exact answer, the
status, the image daemon's messages, and the bytes, mode, owner and shape of every file
afterwards."""

from __future__ import annotations

import os
import stat
from dataclasses import dataclass, field
from typing import Callable

import pytest

from sandbox import FILE_MODE, SAMPLES, Case

SAVE = [b"TYPE=IMAGE,2A_WB_SAVE=1\n", b"TYPE=IMAGE,RELOAD=1\n"]
OLD = (SAMPLES / "sysconf" / "conf.img").read_bytes()
BRIGHTNESS = (b"IMG_BRIGHTNESS=128\n", b"IMG_BRIGHTNESS=140\n")
NEW = OLD.replace(*BRIGHTNESS)
# The value two bytes shorter than NEW's, for saves that change the text's length.
ONE = OLD.replace(BRIGHTNESS[0], b"IMG_BRIGHTNESS=1\n")
CONF = "/sysconf/conf.img"
FLASH = "/tmp/flash/conf.img"
SECOND_NAME = "/sysconf/conf.img.orig"
# 12 KiB: the settings, then comment lines (the worn block lies behind the first 4 KiB).
PADDING = b"".join(b"# %04d %s\n" % (i, b"-" * 56) for i in range(200))
LARGE = (OLD + PADDING)[: len(OLD) + (12 * 1024 - len(OLD)) // 64 * 64]
WITH_NUL = OLD.replace(BRIGHTNESS[0], BRIGHTNESS[0] + b"\0")
OTHER_OWNER = (1234, 5678)


@dataclass
class After:
    """A fixed path once the program has ended. Owner and group must be what they were before."""

    data: bytes | None = None  # None: a symbolic link, whose target text is `link`
    mode: int = FILE_MODE  # what the case gave it
    replaced: bool = False  # a new file took the name (else the same inode, written in place)
    links: int = 1
    link: str | None = None


@dataclass
class Shape:
    lay_out: Callable[[Case], None]
    status: int
    body: bytes | None  # None: the report that a plain read gives afterwards
    sent: list[bytes]
    files: dict[str, After]
    query: str = "brightness=140"
    report: dict[str, str] = field(default_factory=dict)  # values the report must hold
    caps: tuple[str, ...] = ()
    preload: dict[str, str] | None = None  # the fault preload's variables


def plain(mode: int) -> Callable[[Case], None]:
    return lambda case: os.chmod(case.path(CONF), mode)


def link_into_flash(case: Case) -> None:
    flash = case.path(FLASH)
    flash.parent.mkdir()
    os.replace(case.path(CONF), flash)
    os.chmod(flash, 0o640)
    os.symlink(FLASH, case.path(CONF))


def other_owner(case: Case) -> None:
    os.chown(case.path(CONF), *OTHER_OWNER)
    os.chmod(case.path(CONF), 0o640)


def folder_not_writable(case: Case) -> None:
    os.chmod(case.path(CONF), 0o666)
    os.chmod(case.path("/sysconf"), 0o555)


def hard_link(case: Case) -> None:
    os.link(case.path(CONF), case.path(SECOND_NAME))


def content(data: bytes) -> Callable[[Case], None]:
    return lambda case: case.write(CONF, data)


def holding(data: bytes, lay_out: Callable[[Case], None]) -> Callable[[Case], None]:
    """The file holds data, then takes its shape."""
    def lay(case: Case) -> None:
        case.write(CONF, data)
        lay_out(case)
    return lay


READ_ERROR_ON_SAVE = b"open /sysconf/conf.img file error 3\r\nwirte conf error\r\n"
WORN = {"FAULT_READ_PATH": CONF}

SHAPES = {
    "link-into-flash": Shape(
        link_into_flash, 0, None, SAVE,
        {CONF: After(link=FLASH), FLASH: After(NEW, 0o640, replaced=True)},
        report={"brightness": "140"}),
    "other-owner-0640": Shape(
        other_owner, 0, None, SAVE, {CONF: After(NEW, 0o640, replaced=True)},
        report={"brightness": "140"},
        # What root has on the camera, and this row needs: reading and writing another user's
        # file, and giving the new copy that user's owner and group.
        caps=("CAP_CHOWN", "CAP_DAC_OVERRIDE")),
    "read-only-file": Shape(
        plain(0o444), 255, b"open /sysconf/conf.img file error 2\r\nwirte conf error\r\n", [],
        {CONF: After(OLD, 0o444)}),
    "read-only-folder": Shape(
        folder_not_writable, 0, None, SAVE, {CONF: After(NEW, 0o666)},
        report={"brightness": "140"}),
    "hard-link": Shape(
        hard_link, 0, None, SAVE,
        {CONF: After(NEW, links=2), SECOND_NAME: After(NEW, links=2)},
        report={"brightness": "140"}),
    # Written in place, the text growing by two bytes or losing two: nothing of the old text may
    # stay behind the new one.
    "read-only-folder-longer": Shape(
        holding(ONE, folder_not_writable), 0, None, SAVE, {CONF: After(NEW, 0o666)},
        report={"brightness": "140"}),
    "read-only-folder-shorter": Shape(
        holding(NEW, folder_not_writable), 0, None, SAVE, {CONF: After(ONE, 0o666)},
        query="brightness=1", report={"brightness": "1"}),
    "hard-link-longer": Shape(
        holding(ONE, hard_link), 0, None, SAVE,
        {CONF: After(NEW, links=2), SECOND_NAME: After(NEW, links=2)},
        report={"brightness": "140"}),
    "hard-link-shorter": Shape(
        holding(NEW, hard_link), 0, None, SAVE,
        {CONF: After(ONE, links=2), SECOND_NAME: After(ONE, links=2)},
        query="brightness=1", report={"brightness": "1"}),
    # The disk fills up while room for the longer text is reserved, the file lengthened in part:
    # it is cut back to its old length, its old bytes untouched.
    "hard-link-longer-no-room": Shape(
        holding(ONE, hard_link), 255, b"file write error\nwirte conf error\r\n", [],
        {CONF: After(ONE, links=2), SECOND_NAME: After(ONE, links=2)},
        preload={"FAULT_NO_ROOM": "1"}),
    "worn-block-save": Shape(
        content(LARGE), 255, READ_ERROR_ON_SAVE, [], {CONF: After(LARGE)}, preload=WORN),
    "worn-block-report": Shape(
        content(LARGE), 255, b"read conf error\r\n", [], {CONF: After(LARGE)}, query="",
        preload=WORN),
    "nul-between-settings": Shape(
        content(WITH_NUL), 0, None, SAVE,
        {CONF: After(WITH_NUL.replace(*BRIGHTNESS), replaced=True)},
        # Lookups end at the NUL, as they always did; the save keeps what follows it.
        report={"brightness": "140", "contrast": "(null)", "man_iris": "(null)"}),
}


def state(case: Case, fixed: str) -> os.stat_result:
    return os.lstat(case.path(fixed))


def stray_copies(case: Case) -> list[str]:
    return [name for _, _, names in os.walk(case.root) for name in names if ".tmp." in name]


@pytest.mark.parametrize("shape", SHAPES.values(), ids=SHAPES.keys())
def test_every_file_shape_is_saved_or_refused_whole(case, shape):
    if shape.preload is not None:
        preload = os.environ.get("FAULT_PRELOAD")
        if not preload or os.environ.get("SENSOR_CGI_RUNNER"):
            pytest.skip("no fault preload for this build: set FAULT_PRELOAD")
    if shape.lay_out is other_owner and os.geteuid() != 0:
        pytest.skip("giving a file another owner needs root")
    shape.lay_out(case)
    before = {fixed: state(case, fixed) for fixed in shape.files}
    env = {}
    if shape.preload is not None:
        env |= {"LD_PRELOAD": os.environ["FAULT_PRELOAD"], "ASAN_OPTIONS": "verify_asan_link_order=0"}
        env |= shape.preload
    try:
        result = case.send(shape.query, env=env, caps=shape.caps)
        report = (case.run(env | {"REQUEST_METHOD": "GET", "QUERY_STRING": ""}, caps=shape.caps)
                  if shape.body is None else None)
    finally:
        os.chmod(case.path("/sysconf"), 0o755)  # so that the case can be removed

    assert result.status == shape.status, (result.stdout, result.stderr)
    if shape.body is None:
        assert report.status == 0, (report.stdout, report.stderr)
        assert result.body == report.body
        answer = result.json()
        assert len(answer) == 25
        assert {name: answer[name] for name in shape.report} == shape.report
    else:
        assert result.body == shape.body
    assert case.daemon.settled() == shape.sent
    for fixed, after in shape.files.items():
        now, then = state(case, fixed), before[fixed]
        if after.link is not None:
            assert stat.S_ISLNK(now.st_mode), fixed
            assert os.readlink(case.path(fixed)) == after.link
            continue
        assert stat.S_ISREG(now.st_mode), fixed
        assert case.read(fixed) == after.data, fixed
        assert stat.S_IMODE(now.st_mode) == after.mode, fixed
        assert (now.st_uid, now.st_gid) == (then.st_uid, then.st_gid), fixed
        assert (now.st_ino != then.st_ino) == after.replaced, fixed
        assert now.st_nlink == after.links, fixed
    assert stray_copies(case) == []
