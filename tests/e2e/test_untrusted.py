"""What another user of the camera, or a stalled peer, can put at the program's fixed paths, through
the real sensor.cgi: a FIFO at the live state or the settings file, a trigger listener that never
accepts and one of another user, another user's busy marker and symbolic links, and a system log
that has stopped reading. None of them hangs or steers a request."""

import os
import socket
import subprocess
import sys

import pytest

from sandbox import HEADER, Case

OTHER_USER = 65534  # nobody
SAVE_SENT = [b"TYPE=IMAGE,2A_WB_SAVE=1\n", b"TYPE=IMAGE,RELOAD=1\n"]
SAVE_REFUSED = b"open /sysconf/conf.img file error 3\r\nwirte conf error\r\n"

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="giving a file another owner needs root")


def on_sensor_type(case: Case, line: bytes) -> None:
    conf = case.read("/sysconf/conf.img").replace(b"SNR_TYPE=2\n", line)
    case.write("/sysconf/conf.img", conf)


# --- FIFOs ---


def test_a_fifo_at_the_live_state_holds_no_report(case):
    case.path("/tmp/imgset").unlink(missing_ok=True)
    os.mkfifo(case.path("/tmp/imgset"))
    result = case.get("", timeout=10)
    assert result.status == 0 and result.json()["brightness"] == "128"
    assert b"sysconf_fget EXT_WDR failed!" in result.stderr


def test_a_fifo_at_the_settings_file_is_no_settings_file(case):
    fifo = case.path("/sysconf/conf.img")
    fifo.unlink()
    os.mkfifo(fifo)
    assert case.get("", timeout=10).body == b"read conf error\r\n"
    assert case.post("brightness=1", timeout=10).body == SAVE_REFUSED
    assert case.daemon.settled() == []


# --- the trigger socket ---


def test_a_listener_that_never_accepts_costs_the_time_limit(samples_only):
    on_sensor_type(samples_only, b"SNR_TYPE=1\n")
    path = samples_only.path("/tmp/trigger")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as listener:
        listener.bind(str(path))
        listener.listen(0)
        # Fill the listener's queue, so that one more connection must wait to be accepted.
        waiting = []
        while True:
            client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            client.setblocking(False)
            try:
                client.connect(str(path))
            except BlockingIOError:
                client.close()
                break
            waiting.append(client)
        result = samples_only.post("preview=1&brightness=60", timeout=20)
        for client in waiting:
            client.close()
    assert (result.body, result.status) == (b"Error on connecting(110): Connection timed out\n", 1)
    # The trigger client's own time limit.
    assert 2 <= result.seconds < 10


IMPOSTOR = """
import os, socket, sys
listener = socket.socket(fileno=int(sys.argv[1]))
listener.listen(4)
print("listening", flush=True)
conn, _ = listener.accept()
data = b""
while chunk := conn.recv(4096):
    data += chunk
sys.stdout.buffer.write(data or b"(nothing)")
"""


@needs_root
def test_a_listener_of_another_user_is_told_nothing(samples_only):
    on_sensor_type(samples_only, b"SNR_TYPE=1\n")
    before = samples_only.read("/sysconf/conf.img")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as bound:
        bound.bind(str(samples_only.path("/tmp/trigger")))
        # The kernel records the listener's user when it begins to listen: another user's here.
        impostor = subprocess.Popen([sys.executable, "-c", IMPOSTOR, str(bound.fileno())],
                                    pass_fds=(bound.fileno(),),
                                    stdout=subprocess.PIPE, preexec_fn=lambda: os.setuid(OTHER_USER))
        try:
            assert impostor.stdout.readline() == b"listening\n"
            result = samples_only.post("preview=1&brightness=60", timeout=20)
            heard, _ = impostor.communicate(timeout=10)
        finally:
            impostor.kill()
    assert (result.body, result.status) == (b"Error on connecting(13): Permission denied\n", 1)
    assert heard == b"(nothing)"
    assert samples_only.read("/sysconf/conf.img") == before


# --- the busy marker ---


@needs_root
@pytest.mark.parametrize("kind", ["file", "link"])
def test_another_users_busy_marker_does_not_count(case, kind):
    on_sensor_type(case, b"SNR_TYPE=1\n")
    marker = case.path("/tmp/PushFocusRunning")
    if kind == "file":
        marker.write_text("")
    else:
        marker.symlink_to("/sysconf/conf.img")  # a target of root's
    os.lchown(marker, OTHER_USER, OTHER_USER)
    result = case.post("brightness=140")
    assert result.json()["brightness"] == "140"
    assert case.daemon.settled() == SAVE_SENT


# --- symbolic links at the settings paths ---


@needs_root
@pytest.mark.parametrize(
    "link_owner, folder_owner, followed",
    [
        pytest.param(0, 0, True, id="root-link-root-folder"),
        pytest.param(OTHER_USER, 0, False, id="other-users-link"),
        pytest.param(0, OTHER_USER, False, id="root-link-in-other-users-folder"),
    ],
)
def test_a_link_at_the_settings_file_is_followed_only_when_trusted(case, link_owner, folder_owner,
                                                                   followed):
    on_sensor_type(case, b"SNR_TYPE=1\n")
    conf = case.path("/sysconf/conf.img")
    victim = case.path("/tmp/victim.conf")
    victim.write_bytes(conf.read_bytes())
    conf.unlink()
    conf.symlink_to("/tmp/victim.conf")
    os.lchown(conf, link_owner, link_owner)
    os.chown(conf.parent, folder_owner, folder_owner)
    try:
        before = victim.read_bytes()
        report = case.get("")
        save = case.post("brightness=140")
    finally:
        os.chown(conf.parent, 0, 0)
    if followed:
        assert report.json()["brightness"] == "128"
        assert save.json()["brightness"] == "140"
        assert b"IMG_BRIGHTNESS=140\n" in victim.read_bytes()
        assert case.daemon.settled() == SAVE_SENT
    else:
        assert (report.body, save.body) == (b"read conf error\r\n", SAVE_REFUSED)
        assert victim.read_bytes() == before
        assert case.daemon.settled() == []
    assert conf.is_symlink()


@needs_root
def test_another_users_link_at_the_live_state_is_not_read(case):
    on_sensor_type(case, b"SNR_TYPE=2\n")
    case.write("/tmp/elsewhere", "EXT_WDR=1\n")
    link = case.path("/tmp/imgset")
    link.unlink(missing_ok=True)
    link.symlink_to("/tmp/elsewhere")
    os.lchown(link, OTHER_USER, OTHER_USER)
    # The level it names is not believed: the requested one is waited for.
    result = case.post("ext_wdr=low")
    assert result.json()["ext_wdr"] == "low"
    assert b"sysconf_fget EXT_WDR failed!" in result.stderr
    assert result.seconds >= 3


# --- the system log ---


def test_a_stalled_system_log_costs_the_line_not_the_save(case):
    on_sensor_type(case, b"SNR_TYPE=1\n")
    log = case.listen_log()
    # A log reader that has stopped: its socket's queue is full.
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as filler:
        filler.setblocking(False)
        queued = 0
        while True:
            try:
                filler.sendto(b"<13>filler", str(log.path))
                queued += 1
            except BlockingIOError:
                break
    for _ in range(3):
        result = case.post("brightness=140&mirror=on")
        assert (result.status, result.json()["mirror"]) == (0, "on")
    assert case.daemon.settled() == SAVE_SENT * 3
    received = log.messages()
    assert len(received) == queued and all(m == b"<13>filler" for m in received)
    assert result.stdout.startswith(HEADER)
