"""Bounded input, through the real sensor.cgi: a form body over the bound is refused before a byte
of it is read (another site's before even that), a body that does not arrive whole within the
deadline is answered and the process ends, and a number is stored, previewed and logged as the
decimal its check read, or refused when it is longer than a sign and the digits of its range."""

import subprocess
import time

import pytest

from preloads import fault_preload
from sandbox import HEADER

BODY_LIMIT = 4096
BODY_SECONDS = 5
OVER_LIMIT = b"getcgivars(): Content-Length over the limit of 4096 bytes.\n"
NOT_READ = b"Couldn't read CGI input from STDIN.\n"
SAVE_SENT = [b"TYPE=IMAGE,2A_WB_SAVE=1\n", b"TYPE=IMAGE,RELOAD=1\n"]
FORM = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/x-www-form-urlencoded"}


@pytest.fixture
def quick(case):
    """A case on a sensor that needs no settle wait."""
    conf = case.read("/sysconf/conf.img").replace(b"SNR_TYPE=2\n", b"SNR_TYPE=1\n")
    case.write("/sysconf/conf.img", conf)
    return case


# --- the body ---


@pytest.mark.parametrize(
    "length, headers, answer",
    [
        pytest.param(BODY_LIMIT + 1, {}, OVER_LIMIT, id="one-over-the-bound"),
        pytest.param(8 << 20, {}, OVER_LIMIT, id="8-mib"),
        pytest.param(8 << 20, {"HTTP_SEC_FETCH_SITE": "cross-site"},
                     b"cross-site request refused\r\n", id="8-mib-from-another-site"),
    ],
)
def test_a_body_over_the_bound_is_refused_unread(quick, length, headers, answer):
    before = quick.read("/sysconf/conf.img")
    # Standard input stays open and empty: a program that began to read would wait for the
    # deadline and answer that it could not read.
    result = quick.run(FORM | {"CONTENT_LENGTH": str(length)} | headers, stdin_open=True)
    assert (result.stdout, result.status) == (HEADER + answer, 255)
    assert quick.daemon.settled() == []
    assert quick.read("/sysconf/conf.img") == before


def test_a_body_at_the_bound_is_read(quick):
    form = b"brightness=140&pad="
    result = quick.post(form + b"x" * (BODY_LIMIT - len(form)))
    assert result.json()["brightness"] == "140"
    assert quick.daemon.settled() == SAVE_SENT


@pytest.mark.parametrize(
    "length, sent",
    [
        pytest.param("100", b"brightness=140", id="short-body-held-open"),
        pytest.param("14", b"", id="no-body-held-open"),
    ],
)
def test_a_body_that_stalls_is_answered_at_the_deadline(quick, length, sent):
    before = quick.read("/sysconf/conf.img")
    result = quick.run(FORM | {"CONTENT_LENGTH": length}, stdin=sent, stdin_open=True)
    assert (result.stdout, result.status) == (HEADER + NOT_READ, 255)
    # The deadline is the program's own fixed wait.
    assert BODY_SECONDS <= result.seconds < BODY_SECONDS + 5
    assert quick.daemon.settled() == []
    assert quick.read("/sysconf/conf.img") == before


@pytest.mark.parametrize(
    "sent, length, answer",
    [
        # The first field is whole: a reader that took what had come would save it.
        pytest.param(b"brightness=140&", 30, NOT_READ, id="still-arriving"),
        pytest.param(b"brightness=140&mirror=on", 24, None, id="whole-in-one-read"),
    ],
)
def test_a_body_still_arriving_at_its_deadline_is_refused(quick, sent, length, answer):
    """On the preload's clock, every wait for the body lasts its whole timeout: what came after
    the first wait came at the deadline, so a body that needs a second read is still arriving
    then, at once and on any machine. One read of it all is in time."""
    before = quick.read("/sysconf/conf.img")
    env = fault_preload(FORM | {"CONTENT_LENGTH": str(length), "FAULT_SLOW_INPUT": "1"})
    result = quick.run(env, stdin=sent, stdin_open=True)
    if answer is not None:
        assert (result.stdout, result.status) == (HEADER + answer, 255)
        assert quick.daemon.settled() == []
        assert quick.read("/sysconf/conf.img") == before
    else:
        assert result.status == 0, result
        assert (result.json()["brightness"], result.json()["mirror"]) == ("140", "on")
        assert quick.daemon.settled() == SAVE_SENT


def test_a_body_sent_in_pieces_within_the_deadline_is_read(quick):
    form = b"brightness=140&mirror=on"
    with subprocess.Popen(quick.command(FORM | {"CONTENT_LENGTH": str(len(form))}),
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE) as proc:
        for piece in (form[:5], form[5:15], form[15:]):
            proc.stdin.write(piece)
            proc.stdin.flush()
            time.sleep(0.3)  # the client's pace, well within the deadline
        out, _ = proc.communicate(timeout=20)
    assert out.startswith(HEADER) and b'"mirror":"on"' in out
    assert quick.daemon.settled() == SAVE_SENT


# --- numbers ---

NUMBER_FORMS = {
    "fraction": ("brightness", "1.5", "1"),
    "empty": ("brightness", "", "0"),
    "leading-zeros": ("brightness", "007", "7"),
    "four-characters": ("brightness", "0255", "255"),
    "minus-zero": ("brightness", "-0", "0"),
    "lone-minus": ("brightness", "-", "0"),
    "lone-point": ("brightness", ".", "0"),
    "point-first": ("brightness", ".9", "0"),
    "small-range": ("man_iris", "013", "13"),
    "one-digit-range": ("max_exposure", "04", "4"),
}


@pytest.mark.parametrize("name, sent, stored", NUMBER_FORMS.values(), ids=NUMBER_FORMS)
def test_a_number_is_stored_previewed_and_logged_in_normal_form(quick, name, sent, stored):
    log = quick.listen_log()
    key = {"brightness": b"IMG_BRIGHTNESS", "man_iris": b"2A_MAN_IRIS",
           "max_exposure": b"2A_MAX_EXPOSURE"}[name]
    preview = quick.post(f"preview=1&{name}={sent}")
    assert preview.status == 0
    # No comma follows the pair of the last setting in the table.
    tail = b"\n" if name == "man_iris" else b",\n"
    assert quick.daemon.settled() == [b"TYPE=IMAGE," + key + b"=" + stored.encode() + tail]
    result = quick.post(f"{name}={sent}")
    assert result.json()[name] == stored
    lines = [line for line in quick.read("/sysconf/conf.img").splitlines() if line.startswith(key)]
    assert lines == [key + b"=" + stored.encode()]
    [message] = log.messages()
    assert message.endswith(b" -> " + stored.encode()) and f": {name} ".encode() in message


@pytest.mark.parametrize(
    "form",
    [
        pytest.param("brightness=00001", id="five-characters"),
        pytest.param("brightness=" + "0" * 4000 + "1", id="4000-zeros"),
        pytest.param("man_iris=0013", id="small-range"),
        pytest.param("max_exposure=004", id="one-digit-range"),
        pytest.param("brightness=12345&preview=1", id="preview"),
    ],
)
def test_a_number_longer_than_its_range_needs_is_refused(quick, form):
    before = quick.read("/sysconf/conf.img")
    result = quick.post(form)
    name = form.split("=")[0]
    assert (result.body, result.status) == (
        f"{name} parameter must number\r\nvar Error\r\n".encode(), 255)
    assert quick.daemon.settled() == []
    assert quick.read("/sysconf/conf.img") == before


def test_a_number_of_60000_zeros_is_refused_unread(quick):
    before = quick.read("/sysconf/conf.img")
    result = quick.post("brightness=" + "0" * 60000 + "1")
    assert (result.body, result.status) == (OVER_LIMIT, 255)
    assert quick.read("/sysconf/conf.img") == before
    assert quick.daemon.settled() == []
