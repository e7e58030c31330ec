"""Faults around sensor.cgi, end to end in the sandbox: a full disk (for the copy, or for the
longer text of a file written in place) and a read-only settings folder make a save fail with
its message and leave the file whole; memory that runs out while a save reads the file fails it
before anything changes; an image daemon that hangs up at once or speaks first is survived;
saves killed at random moments while other requests run never leave a broken or missing
settings file, nor a temporary copy after the next save."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from sandbox import HEADER, Case

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "soak"))

import kills  # noqa: E402
from preloads import fault_preload  # noqa: E402

SAVE = [b"TYPE=IMAGE,2A_WB_SAVE=1\n", b"TYPE=IMAGE,RELOAD=1\n"]
PAGE = os.sysconf("SC_PAGE_SIZE")  # what a tmpfs hands out at a time
# Saves killed in the normal test run; the soak run kills hundreds.
KILL_TRIALS = int(os.environ.get("SENSOR_KILL_TRIALS", "30"))


def run_on_small_disk(case: Case, size: int, query: str,
                      shape: str = "") -> tuple[subprocess.CompletedProcess, Path]:
    """sensor.cgi with /sysconf a tmpfs of `size` bytes holding a copy of the case's conf.img,
    made inside the sandbox before the program starts, then given its shape by the shell
    commands `shape`. What /sysconf held when the program had ended is copied out to the
    returned folder (conf.img, and the names in listing), with the file's inode, link count and
    size before and after the program (stat_before, stat_after)."""
    seed, out = case.root / "seed", case.root / "out"
    seed.mkdir()
    out.mkdir()
    os.replace(case.path("/sysconf/conf.img"), seed / "conf.img")
    facts = "stat -c '%i %h %s' /sysconf/conf.img"
    script = (
        f'cp /seed/conf.img /sysconf/conf.img || exit 99; {shape or ":"} || exit 98; '
        f'{facts} >/out/stat_before; "$@"; status=$?; {facts} >/out/stat_after; '
        "cp /sysconf/conf.img /out/conf.img; ls -A /sysconf >/out/listing; exit $status"
    )
    command = case.command(
        {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/x-www-form-urlencoded",
         "CONTENT_LENGTH": str(len(query))},
        binds=["--size", str(size), "--tmpfs", "/sysconf",
               "--ro-bind", str(seed), "/seed", "--bind", str(out), "/out"],
        wrapper=["/bin/sh", "-c", script, "sh"],
    )
    done = subprocess.run(command, capture_output=True, timeout=30, input=query.encode())
    return done, out


def test_save_on_a_full_disk_fails_and_keeps_the_file(case):
    before = case.read("/sysconf/conf.img")
    assert len(before) <= PAGE  # the file fills the one page that the folder has room for
    done, out = run_on_small_disk(case, PAGE, "brightness=140")
    assert done.stdout == HEADER + b"file write error\nwirte conf error\r\n", done.stderr
    assert done.returncode == 255
    assert (out / "conf.img").read_bytes() == before
    assert (out / "listing").read_text().split() == ["conf.img"]  # the copy is gone
    assert case.daemon.settled() == []


def test_save_on_a_small_disk_with_room_succeeds(case):
    """The same set-up with room for the copy: the failure above is the full disk's."""
    before = case.read("/sysconf/conf.img")
    done, out = run_on_small_disk(case, 16 * PAGE, "brightness=140")
    assert done.returncode == 0, done.stdout
    assert json.loads(done.stdout[len(HEADER):])["brightness"] == "140"
    assert (out / "conf.img").read_bytes() == before.replace(
        b"IMG_BRIGHTNESS=128\n", b"IMG_BRIGHTNESS=140\n")
    assert (out / "listing").read_text().split() == ["conf.img"]
    assert case.daemon.settled() == SAVE


# The file rewritten in place on a small disk: the setting's text grows by two bytes, past the one
# page the file fills.
IN_PLACE = {
    "hard-link": ("ln /sysconf/conf.img /sysconf/conf.img.orig", ["conf.img", "conf.img.orig"]),
    "read-only-folder": ("chmod 555 /sysconf", ["conf.img"]),
}


def one_page_settings(case: Case, brightness: bytes) -> bytes:
    """The case's conf.img with the brightness given, filled with comment lines to one page."""
    text = case.read("/sysconf/conf.img").replace(
        b"IMG_BRIGHTNESS=128\n", b"IMG_BRIGHTNESS=" + brightness + b"\n")
    while len(text) < PAGE:
        text += b"#" + b"-" * min(62, PAGE - len(text) - 2) + b"\n"
    assert len(text) == PAGE
    return text


@pytest.mark.parametrize("shape", IN_PLACE.keys())
@pytest.mark.parametrize("pages", [1, 16], ids=["full", "room"])
def test_save_in_place_is_refused_whole_on_a_full_disk(case, shape, pages):
    """The longer text does not fit: the save fails before it writes, and the file keeps its
    bytes, length, inode and links. With room, the same save succeeds in place."""
    case.write("/sysconf/conf.img", one_page_settings(case, b"1"))
    before = case.read("/sysconf/conf.img")
    commands, names = IN_PLACE[shape]
    done, out = run_on_small_disk(case, pages * PAGE, "brightness=140", commands)
    stat_before = (out / "stat_before").read_text()
    if pages == 1:
        assert done.stdout == HEADER + b"file write error\nwirte conf error\r\n", done.stderr
        assert done.returncode == 255
        assert (out / "conf.img").read_bytes() == before
        assert (out / "stat_after").read_text() == stat_before
        assert case.daemon.settled() == []
    else:
        assert done.returncode == 0, done.stdout
        assert (out / "conf.img").read_bytes() == before.replace(
            b"IMG_BRIGHTNESS=1\n", b"IMG_BRIGHTNESS=140\n")
        inode, links, _ = stat_before.split()
        assert (out / "stat_after").read_text().split() == [inode, links, str(PAGE + 2)]
        assert case.daemon.settled() == SAVE
    assert int(stat_before.split()[1]) == len(names)
    assert (out / "listing").read_text().split() == names


def test_save_in_a_read_only_folder_fails_and_keeps_the_file(case):
    before = case.read("/sysconf/conf.img")
    result = case.send("brightness=140", readonly=("sysconf",))
    assert result.body == b"open /sysconf/conf.img file error 2\r\nwirte conf error\r\n"
    assert result.status == 255
    assert case.read("/sysconf/conf.img") == before
    assert sorted(os.listdir(case.path("/sysconf"))) == ["conf.img", "conf.trig"]
    assert case.daemon.settled() == []


# --- a daemon that misbehaves ---

REQUESTS = [
    pytest.param("brightness=140", 2, id="save"),
    pytest.param("preview=1&brightness=140", 1, id="preview"),
    pytest.param("reset=1", 1, id="reset"),
    pytest.param("reload=1", 1, id="reload"),
]
HUNG_UP = (b"Client disconnected.\n", b"Error on sending data(32): Broken pipe\n")


def report_or_reload(body: bytes) -> None:
    if body != b'{"reload":"1"}':
        assert len(json.loads(body)) == 25


@pytest.mark.parametrize("query, connections", REQUESTS)
def test_daemon_that_hangs_up_at_once(samples_only, query, connections):
    daemon = samples_only.start_daemon(close_at_once=True)
    result = samples_only.send(query, timeout=20)
    assert result.status in (0, 1), result
    body = result.body
    if result.status == 1:
        # The hang-up is told in its lines, the last of them the send's failure.
        lines = body.splitlines(keepends=True)
        assert lines and lines[-1] == HUNG_UP[1]
        assert set(lines) <= set(HUNG_UP)
    else:
        report_or_reload(body)
    assert 1 <= len(daemon.settled()) <= connections


@pytest.mark.parametrize("reply", [b"busy", b"x" * 3000 + b"\0tail"], ids=["short", "long-with-nul"])
@pytest.mark.parametrize("query, connections", REQUESTS)
def test_daemon_that_answers_first(samples_only, query, connections, reply):
    daemon = samples_only.start_daemon(reply=reply)
    result = samples_only.send(query, timeout=20)
    assert result.status == 0, result
    # What the daemon said, if it came before the message went out: one read of at most
    # 1024 bytes, up to a NUL, printed on a line of its own ahead of the answer.
    # A save makes two connections, and each may see the reply before its message goes out.
    shown = b"on_read buf:" + reply[:1024].split(b"\0")[0] + b"\n"
    body = result.body
    for _ in range(connections):
        if body.startswith(shown):
            body = body[len(shown):]
    report_or_reload(body)
    messages = daemon.settled()
    assert len(messages) == connections
    assert all(m.startswith(b"TYPE=IMAGE,") and m.endswith(b"\n") for m in messages)


def test_saves_killed_at_random_moments_leave_the_file_whole():
    figures = kills.run_trials(KILL_TRIALS)
    print(figures.line())
    # A broken file ends the trials early: its reads say more than the count would.
    assert figures.broken_reads == []
    assert figures.trials >= KILL_TRIALS
    assert figures.failures == []
    assert figures.lost_saves == []
    assert figures.stray_files == []
    assert figures.reads > 0 and figures.answered_saves > 0


def test_daemon_that_answers_first_when_no_read_buffer_can_be_had(samples_only):
    """The read handler cannot get its buffer for the daemon's early reply: it says so once and
    gives up its watch, and the message still goes out (a watch left armed would fire for ever)."""
    env = fault_preload({
        "REQUEST_METHOD": "POST",
        "CONTENT_TYPE": "application/x-www-form-urlencoded",
        "CONTENT_LENGTH": "8",
        # The connection waits for the reply, so that it is pending when the client first looks.
        "FAULT_HOLD_CONNECT": "1",
        "FAULT_MALLOC_SIZE": "1024",
    })
    daemon = samples_only.start_daemon(reply=b"busy")
    result = samples_only.run(env, stdin=b"reload=1", timeout=20)
    assert result.status == 0, result
    assert result.body == b'malloc failed.\n{"reload":"1"}'
    assert daemon.settled() == [b"TYPE=IMAGE,RELOAD=1\n"]


# Where a save runs out of memory: for the text of the file it reads under its lock, or for the
# longer text it rewrites that into (nf_level 64 becomes 200: one byte more, and its terminator).
NO_MEMORY = {
    "read": ("brightness=140", lambda size: {"FAULT_MALLOC_FROM": "start",
                                               "FAULT_MALLOC_SIZE": str(size + 1)}),
    "rewrite": ("nf_level=200", lambda size: {"FAULT_REALLOC_SIZE": str(size + 2)}),
}


@pytest.mark.parametrize("query, faults", NO_MEMORY.values(), ids=NO_MEMORY)
def test_save_without_memory_changes_nothing(case, query, faults):
    """No memory for the text of the save: the no-memory line and the save's failure, the file as
    it was, and not a word to the image daemon."""
    # A size that nothing else of the request allocates.
    text = case.read("/sysconf/conf.img") + b"# " + b"-" * 2997 + b"\n"
    assert b"\nIMG_NF_LEVEL=64\n" in text
    case.write("/sysconf/conf.img", text)
    inode = os.stat(case.path("/sysconf/conf.img")).st_ino
    env = fault_preload({
        "REQUEST_METHOD": "POST",
        "CONTENT_TYPE": "application/x-www-form-urlencoded",
        "CONTENT_LENGTH": str(len(query)),
        **faults(len(text)),
    })
    result = case.run(env, stdin=query.encode())
    assert result.body == b"momory allocate error\r\nwirte conf error\r\n", result
    assert result.status == 255
    assert case.read("/sysconf/conf.img") == text
    assert os.stat(case.path("/sysconf/conf.img")).st_ino == inode
    assert sorted(os.listdir(case.path("/sysconf"))) == ["conf.img", "conf.trig"]
    assert case.daemon.settled() == []
