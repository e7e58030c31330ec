"""The audit trail through the real sensor.cgi, read from a log socket at the sandbox's /dev/log as
syslogd would: one line of facility user for each accepted save (every received setting with its
stored and new value), reset and reload, at notice; one warning for each cross-site refusal; none
for anything that changes nothing. Outside texts arrive escaped and cut; the HTTP answer is the
same with a log socket, with a dead one and without one (as every other test runs). The camera's
busybox syslogd takes the lines as they stand."""

import fcntl
import os
import re
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from sandbox import REPO, Case, wait_for_lock_waiter

LINE = re.compile(rb"<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d sensor\.cgi\[\d+\]: (.*)", re.S)
# Facility user (1) times 8, plus the priority.
NOTICE = 13
WARNING = 12
WHO = {"REMOTE_USER": "admin", "REMOTE_ADDR": "192.0.2.7"}
CROSS = {"HTTP_SEC_FETCH_SITE": "cross-site", "HTTP_ORIGIN": "http://evil.example",
         "HTTP_HOST": "192.0.2.10"}
# The line's buffer and an outside text's bound, as the program's header sets them.
AUDIT_H = (REPO / "src" / "audit.h").read_text()
LINE_SIZE = int(re.search(r"kAuditLineSize = (\d+);", AUDIT_H).group(1))
FIELD_SIZE = int(re.search(r"kAuditFieldSize = (\d+);", AUDIT_H).group(1))


def longest_refusal() -> tuple[dict[str, str], bytes]:
    """A refusal whose line fills its buffer to the last byte before the cut mark: the fetch-site
    and the address of escaped bytes (four characters each), the user a plain text over its
    bound, then the address's plain tail one byte at a time. The variables, and the line."""
    fetch_site, user = "\x01" * FIELD_SIZE, "b" * (FIELD_SIZE + 1)
    head = (b"cross-site request refused: origin http://evil.example fetch-site "
            + b"\\x01" * FIELD_SIZE + b" by " + b"b" * FIELD_SIZE + b"... from ")
    escaped = 70
    tail = LINE_SIZE - 1 - len(b"...") - len(head) - 4 * escaped
    assert 0 < tail < FIELD_SIZE - escaped
    address = "\x01" * escaped + "c" * (tail + 1)
    line = head + b"\\x01" * escaped + b"c" * tail + b"..."
    assert len(line) == LINE_SIZE - 1
    variables = {"HTTP_SEC_FETCH_SITE": fetch_site, "HTTP_ORIGIN": "http://evil.example",
                 "REMOTE_USER": user, "REMOTE_ADDR": address}
    return variables, line


@pytest.fixture
def logged(case):
    case.listen_log()
    return case


def lines(case: Case) -> list[tuple[int, bytes]]:
    parsed = []
    for message in case.log.messages():
        match = LINE.fullmatch(message)
        assert match, message
        parsed.append((int(match[1]), match[2]))
    return parsed


def get(case: Case, query: str, env: dict[str, str] | None = None):
    return case.run({"REQUEST_METHOD": "GET", "QUERY_STRING": query, **(env or {})})


def without_wdr_wait(case: Case) -> None:
    conf = case.read("/sysconf/conf.img").replace(b"SNR_TYPE=2\n", b"SNR_TYPE=1\n")
    case.write("/sysconf/conf.img", conf)


ROWS = {
    "save": (
        "POST", "brightness=140&whitebalance=disabled&brightness=141&reset=0", WHO,
        [(NOTICE, b"save by admin from 192.0.2.7: brightness 128 -> 141, "
                  b"whitebalance auto -> disabled")],
    ),
    # A server without a login passes no REMOTE_USER.
    "save-without-user": (
        "POST", "deflicker=50", {"REMOTE_ADDR": "192.0.2.7"},
        [(NOTICE, b"save by - from 192.0.2.7: deflicker 60 -> 50")],
    ),
    "reset": ("POST", "reset=1&brightness=300", WHO, [(NOTICE, b"reset by admin from 192.0.2.7")]),
    "reload": ("POST", "reload=1", WHO, [(NOTICE, b"reload by admin from 192.0.2.7")]),
    "refusal": (
        "GET", "reset=1", {**WHO, **CROSS},
        [(WARNING, b"cross-site request refused: origin http://evil.example fetch-site cross-site"
                   b" by admin from 192.0.2.7")],
    ),
    "refusal-by-origin": (
        "POST", "brightness=1", {"HTTP_ORIGIN": "null", "HTTP_HOST": "cam"},
        [(WARNING, b"cross-site request refused: origin null fetch-site - by - from -")],
    ),
    # The longest line there is reaches the log whole, its cut mark last.
    "longest-line": ("GET", "reload=1", longest_refusal()[0], [(WARNING, longest_refusal()[1])]),
    "report": ("GET", "", {**WHO, **CROSS}, []),
    "preview": ("POST", "preview=1&brightness=60", WHO, []),
    "refused-value": ("POST", "brightness=300", WHO, []),
    "nothing-to-validate": ("POST", "reset=0", WHO, []),
    "change-by-get": ("GET", "brightness=1", WHO, []),
}


@pytest.mark.parametrize("method, query, env, expected", ROWS.values(), ids=ROWS)
def test_lines(logged, method, query, env, expected):
    without_wdr_wait(logged)
    result = logged.post(query, env=env) if method == "POST" else get(logged, query, env)
    assert result.status in (0, 255), result.stderr
    assert lines(logged) == expected
    # Nothing of the trail in the answer.
    assert b"by admin" not in result.stdout and b"192.0.2.7" not in result.stdout


def test_busy_answer_and_failed_save_write_no_line(logged):
    logged.write("/tmp/PushFocusRunning", "")
    assert logged.post("brightness=1").body == b'{"busy":"yes"}\r\n'
    logged.path("/tmp/PushFocusRunning").unlink()
    logged.path("/sysconf/conf.img").unlink()
    assert logged.post("brightness=1").status == 255
    assert lines(logged) == []


def test_outside_texts_are_escaped_and_cut(logged):
    user = "eve\nDec 24 00:00:00 sensor.cgi[1]: reset by root"
    origin = "http://" + "a" * 200
    env = {"REMOTE_USER": user, "REMOTE_ADDR": "\x1b[2J\\", "HTTP_ORIGIN": origin,
           "HTTP_HOST": "cam", "HTTP_SEC_FETCH_SITE": ""}
    assert get(logged, "reload=1", env).status == 255
    [(priority, text)] = lines(logged)
    assert priority == WARNING
    cut_origin = origin[:128].encode() + b"..."
    assert text == (
        b"cross-site request refused: origin " + cut_origin + b" fetch-site - by "
        b"eve\\x0ADec\\x2024\\x2000:00:00\\x20sensor.cgi[1]:\\x20reset\\x20by\\x20root"
        b" from \\x1B[2J\\x5C"
    )


def test_stored_texts_are_escaped_and_a_missing_one_is_a_dash(logged):
    conf = logged.read("/sysconf/conf.img")
    conf = conf.replace(b"IMG_BRIGHTNESS=128", b'IMG_BRIGHTNESS="1 2\t"')
    logged.write("/sysconf/conf.img", conf.replace(b"IMG_SHARPNESS=128\n", b""))
    assert logged.post("brightness=5&sharpness=9", env=WHO).status == 0
    assert lines(logged) == [
        (NOTICE, b"save by admin from 192.0.2.7: brightness 1\\x202\\x09 -> 5, sharpness - -> 9")
    ]


@pytest.mark.parametrize("query", ["brightness=140&mirror=on", "reset=1"])
def test_the_answer_is_the_same_with_a_dead_log_socket_and_without_one(query):
    results = []
    for log in ("listening", "dead", "none"):
        case = Case.from_samples()
        case.start_daemon()
        if log != "none":
            case.listen_log()
        if log == "dead":
            case.log.close()  # the socket file stays, nobody reads it
        try:
            result = case.send(query, env=WHO)
            results.append((result.stdout, result.status, case.read("/sysconf/conf.img"),
                            case.daemon.settled()))
        finally:
            case.close()
    assert results[0][1] == 0
    assert results[1:] == results[:1] * 2


@pytest.fixture
def busybox_syslogd(case):
    """The camera's busybox syslogd in a sandbox of its own, writing to a file. It follows its
    /dev/log symlink to make the socket, which the case binds at the program's /dev/log."""
    folder = case.root / "syslog"
    folder.mkdir()
    command = ["bwrap", "--die-with-parent", "--ro-bind", "/", "/", "--dev", "/dev",
               "--tmpfs", "/run", "--bind", str(folder), "/run/syslog",
               "--symlink", "/run/syslog/log", "/dev/log",
               "busybox", "syslogd", "-n", "-O", "/run/syslog/messages"]
    daemon = subprocess.Popen(command)
    try:
        deadline = time.monotonic() + 60
        while not (folder / "log").exists():
            assert daemon.poll() is None and time.monotonic() < deadline, "syslogd did not start"
            time.sleep(0.02)
        case.log_socket = folder / "log"
        yield folder / "messages"
    finally:
        daemon.terminate()
        daemon.wait()


def test_busybox_syslogd_takes_the_lines_as_they_stand(case, busybox_syslogd):
    without_wdr_wait(case)
    every = "&".join(f"{name}=1" for name in ("contrast", "saturation", "sharpness", "nf_level",
                                               "max_exposure", "man_exposure", "max_gain"))
    assert case.send("brightness=140&mirror=on&" + every, env=WHO).status == 0
    assert case.send("reload=1", env={**WHO, **CROSS}).status == 255
    assert case.send("reload=1", env=WHO).status == 0
    expected = [
        b"user.notice sensor.cgi: save by admin from 192.0.2.7: brightness 128 -> 140, "
        b"contrast 128 -> 1, saturation 128 -> 1, sharpness 128 -> 1, nf_level 64 -> 1, "
        b"max_exposure 3 -> 1, man_exposure 6 -> 1, max_gain 4 -> 1, mirror off -> on",
        b"user.warn sensor.cgi: cross-site request refused: origin http://evil.example "
        b"fetch-site cross-site by admin from 192.0.2.7",
        b"user.notice sensor.cgi: reload by admin from 192.0.2.7",
    ]
    deadline = time.monotonic() + 60
    while True:
        # "Mon dd hh:mm:ss host facility.priority ident[pid]: text"; syslogd's own line first.
        text = busybox_syslogd.read_bytes() if busybox_syslogd.exists() else b""
        got = [re.sub(rb"^\S+ +\d+ \S+ \S+ (.*?)\[\d+\]", rb"\1", line)
               for line in text.splitlines() if b"sensor.cgi[" in line]
        if len(got) >= len(expected) or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert got == expected


def test_a_save_logs_the_value_it_replaced_though_another_changed_it_meanwhile(logged):
    # Another saver holds the lock and changes the file while this save waits for it: the old
    # value in the log is the one this save replaced, not the one it may have seen before.
    without_wdr_wait(logged)
    conf = logged.path("/sysconf/conf.img")
    folder = os.open(conf.parent, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(folder, fcntl.LOCK_EX)
        with ThreadPoolExecutor(1) as pool:
            saving = pool.submit(logged.post, "brightness=140", env=WHO)
            wait_for_lock_waiter(conf.parent)
            conf.write_bytes(conf.read_bytes().replace(b"IMG_BRIGHTNESS=128", b"IMG_BRIGHTNESS=200"))
            fcntl.flock(folder, fcntl.LOCK_UN)
            assert saving.result().status == 0
    finally:
        os.close(folder)
    assert b"IMG_BRIGHTNESS=140\n" in conf.read_bytes()
    assert lines(logged) == [(NOTICE, b"save by admin from 192.0.2.7: brightness 200 -> 140")]
