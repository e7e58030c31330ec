"""The report of the stored settings through the real sensor.cgi: the header block and the exact
body, web words for file values, missing keys, settings files that cannot be read, JSON escaping,
and that a request with parameters is merged and handed to a mode instead."""

import json
import os

import pytest

from preloads import sleep_log_env, sleeps_of
from sandbox import HEADER

# A complete settings file with a different value in every setting, written in an order other
# than the report's, so that a row that reads another row's key, or a report in file order, shows.
COMPLETE = (
    "# Image settings\n"
    "2A_MAN_IRIS=13\n"
    "2A_AIC_EN=1\n"
    "ENV_POS=0\n"
    "EXT_WDR=2\n"
    "DN_FPS=3\n"
    "IMG_FLIP=0\n"
    "IMG_MIRROR=1\n"
    "IMG_NF_MODE=0\n"
    "2A_DEFLICKER=50\n"
    "2A_AEL_EN=1\n"
    "2A_AGC_EN=0\n"
    "2A_AEC_EN=1\n"
    "2A_AWB_EN=0\n"
    "EXT_BLC=8\n"
    "2A_LIMIT_LOWER=2\n"
    "2A_LIMIT_UPPER=4\n"
    "2A_MAN_GAIN=3\n"
    "2A_MAX_GAIN=5\n"
    "2A_MAN_EXPOSURE=11\n"
    "2A_MAX_EXPOSURE=1\n"
    "IMG_NF_LEVEL=105\n"
    "IMG_SHARPNESS=104\n"
    "IMG_SATURATION=103\n"
    "IMG_CONTRAST=102\n"
    "IMG_BRIGHTNESS=101\n"
    "SNR_TYPE=2\n"
    'VIDEO_CODEC="h264"\n'
)

COMPLETE_STDOUT = (
    b"Content-type: text/plain\r\n"
    b"Expires: Thu, 01 Dec 1994 16:00:00 GMT\r\n"
    b"\r\n"
    b'{"brightness":"101", "contrast":"102", "saturation":"103", "sharpness":"104", '
    b'"nf_level":"105", "max_exposure":"1", "man_exposure":"11", "max_gain":"5", '
    b'"man_gain":"3", "limit_upper":"4", "limit_lower":"2", "blc":"8", '
    b'"whitebalance":"disabled", "autoexposure":"yes", "autogaincontrol":"no", '
    b'"autoexposurelimit":"yes", "deflicker":"50", "nf_mode":"manual", "mirror":"on", '
    b'"flip":"off", "dn_fps":"3", "ext_wdr":"medium", "env_pos":"indoor", "autoiris":"yes", '
    b'"man_iris":"13"}'
)

# The report's names with the settings-file key of each, in report order.
KEYS = [
    ("brightness", "IMG_BRIGHTNESS"),
    ("contrast", "IMG_CONTRAST"),
    ("saturation", "IMG_SATURATION"),
    ("sharpness", "IMG_SHARPNESS"),
    ("nf_level", "IMG_NF_LEVEL"),
    ("max_exposure", "2A_MAX_EXPOSURE"),
    ("man_exposure", "2A_MAN_EXPOSURE"),
    ("max_gain", "2A_MAX_GAIN"),
    ("man_gain", "2A_MAN_GAIN"),
    ("limit_upper", "2A_LIMIT_UPPER"),
    ("limit_lower", "2A_LIMIT_LOWER"),
    ("blc", "EXT_BLC"),
    ("whitebalance", "2A_AWB_EN"),
    ("autoexposure", "2A_AEC_EN"),
    ("autogaincontrol", "2A_AGC_EN"),
    ("autoexposurelimit", "2A_AEL_EN"),
    ("deflicker", "2A_DEFLICKER"),
    ("nf_mode", "IMG_NF_MODE"),
    ("mirror", "IMG_MIRROR"),
    ("flip", "IMG_FLIP"),
    ("dn_fps", "DN_FPS"),
    ("ext_wdr", "EXT_WDR"),
    ("env_pos", "ENV_POS"),
    ("autoiris", "2A_AIC_EN"),
    ("man_iris", "2A_MAN_IRIS"),
]


def complete_report() -> dict:
    return json.loads(COMPLETE_STDOUT[len(HEADER) :])


def with_line(key: str, line: str) -> str:
    """COMPLETE with the line of key replaced by line."""
    lines = [line if entry.startswith(key + "=") else entry for entry in COMPLETE.split("\n")]
    return "\n".join(lines)


def test_report_of_a_complete_file_is_exact(case):
    case.write("/sysconf/conf.img", COMPLETE)
    result = case.get("")
    assert result.stdout == COMPLETE_STDOUT
    assert result.status == 0
    assert case.daemon.settled() == []
    assert case.read("/sysconf/conf.img") == COMPLETE.encode()


def test_report_of_the_samples_never_waits(case):
    # A type-2 sensor whose live WDR level differs from the stored one: a report without
    # parameters requests no level, so nothing is awaited.
    assert b"SNR_TYPE=2\n" in case.read("/sysconf/conf.img")
    logged = sleep_log_env({"REQUEST_METHOD": "GET"})
    if logged is None:
        pytest.skip("the program's sleeps are seen only through the fault preload")
    result = case.run(logged)
    assert result.status == 0
    assert result.json()["ext_wdr"] == "disable"
    assert list(result.json()) == [name for name, _ in KEYS]
    assert sleeps_of(case) == []
    assert result.stderr == b""


@pytest.mark.parametrize(
    "line, name, reported",
    [
        pytest.param("EXT_WDR=7", "ext_wdr", "7", id="ext_wdr-7-has-no-word"),
        pytest.param("EXT_WDR=3", "ext_wdr", "high", id="ext_wdr-3-high"),
        pytest.param("IMG_MIRROR=0", "mirror", "off", id="mirror-0-off"),
        pytest.param("2A_AWB_EN=1", "whitebalance", "auto", id="whitebalance-1-auto"),
        pytest.param("2A_AWB_EN=auto", "whitebalance", "auto", id="stored-web-word-as-is"),
        pytest.param("IMG_FLIP=01", "flip", "01", id="flip-01-exact-match-only"),
        pytest.param("IMG_FLIP= 1", "flip", " 1", id="blank-is-part-of-the-value"),
        pytest.param('ENV_POS="1"', "env_pos", "outdoor", id="quoted-file-value"),
        pytest.param("ENV_POS=", "env_pos", "", id="empty-value"),
        pytest.param("2A_DEFLICKER=55", "deflicker", "55", id="deflicker-no-translation"),
    ],
)
def test_file_values_are_reported_as_web_words(case, line, name, reported):
    key = dict(KEYS)[name]
    case.write("/sysconf/conf.img", with_line(key, line))
    result = case.get("")
    assert result.status == 0
    expected = complete_report()
    expected[name] = reported
    assert result.json() == expected


def test_missing_keys_are_reported_as_null(case):
    case.write("/sysconf/conf.img", "IMG_BRIGHTNESS=10\nIMG_MIRROR=1\nEXT_WDR_LEVEL=3\n")
    result = case.get("")
    assert result.status == 0
    pairs = ", ".join(
        f'"{name}":"{ {"brightness": "10", "mirror": "on"}.get(name, "(null)") }"'
        for name, _ in KEYS
    )
    assert result.body == ("{" + pairs + "}").encode()


def test_empty_file_reports_every_setting_as_null(case):
    case.write("/sysconf/conf.img", "")
    result = case.get("")
    assert result.status == 0
    assert result.json() == {name: "(null)" for name, _ in KEYS}


def unreadable(case):
    os.chmod(case.path("/sysconf/conf.img"), 0)


@pytest.mark.parametrize(
    "spoil",
    [
        pytest.param(lambda case: case.path("/sysconf/conf.img").unlink(), id="absent"),
        pytest.param(
            lambda case: (
                case.path("/sysconf/conf.img").unlink(),
                case.path("/sysconf/conf.img").mkdir(),
            ),
            id="folder",
        ),
        pytest.param(unreadable, id="unreadable"),
    ],
)
def test_settings_file_that_cannot_be_read(case, spoil):
    spoil(case)
    result = case.get("")
    assert result.stdout == HEADER + b"read conf error\r\n"
    assert result.status == 255
    assert case.daemon.settled() == []


def test_crlf_file_gives_valid_json_with_escaped_carriage_returns(case):
    case.write("/sysconf/conf.img", COMPLETE.replace("\n", "\r\n"))
    result = case.get("")
    assert result.status == 0
    assert result.body.startswith(b'{"brightness":"101\\r", "contrast":"102\\r", ')
    assert result.body.endswith(b'"man_iris":"13\\r"}')
    assert b"\r" not in result.body
    # Every value keeps its carriage return, so no file value meets its web word.
    stored = dict(line.split("=", 1) for line in COMPLETE.splitlines() if "=" in line)
    assert result.json() == {name: stored[key] + "\r" for name, key in KEYS}


@pytest.mark.parametrize(
    "line, name, printed, value",
    [
        pytest.param('IMG_BRIGHTNESS=1"2', "brightness", rb'"1\"2"', '1"2', id="quote"),
        pytest.param("IMG_BRIGHTNESS=a\\b", "brightness", rb'"a\\b"', "a\\b", id="backslash"),
        pytest.param(
            'IMG_CONTRAST="x\ny"', "contrast", rb'"x\ny"', "x\ny", id="quoted-line-feed"
        ),
        pytest.param("IMG_CONTRAST=a\tb", "contrast", rb'"a\tb"', "a\tb", id="tab"),
        pytest.param("IMG_CONTRAST=a\x01b", "contrast", rb'"a\u0001b"', "a\x01b", id="control"),
        pytest.param(
            "IMG_SHARPNESS=caf\u00e9", "sharpness", '"caf\u00e9"'.encode(), "caf\u00e9",
            id="utf8-as-it-stands",
        ),
    ],
)
def test_report_escapes_what_json_requires(case, line, name, printed, value):
    key = dict(KEYS)[name]
    case.write("/sysconf/conf.img", with_line(key, line))
    result = case.get("")
    assert result.status == 0
    assert f'"{name}":'.encode() + printed in result.body
    expected = complete_report()
    expected[name] = value
    assert result.json() == expected


def test_request_with_parameters_is_merged_and_goes_to_a_mode(case):
    before = case.read("/sysconf/conf.img")
    # The received brightness reaches the preview command; the report still shows the file.
    result = case.send("brightness=140&preview=1")
    assert result.status == 0
    sent = case.daemon.settled()
    assert len(sent) == 1 and b"IMG_BRIGHTNESS=140" in sent[0], sent
    assert result.json()["brightness"] == "128"
    assert case.read("/sysconf/conf.img") == before


@pytest.mark.parametrize(
    "query",
    [
        pytest.param("brightness=300", id="refused-value"),
        pytest.param("foo=bar", id="only-unknown-names"),
    ],
)
def test_request_with_parameters_is_not_answered_with_the_report(case, query):
    before = case.read("/sysconf/conf.img")
    result = case.send(query)
    assert result.status == 255
    assert result.body.endswith(b"var Error\r\n")
    assert b"{" not in result.body
    assert case.daemon.settled() == []
    assert case.read("/sysconf/conf.img") == before


@pytest.mark.parametrize(
    "stored, reported",
    [
        pytest.param(b"caf\xc3\xa9", "caf\u00e9", id="utf8-as-it-stands"),
        pytest.param(b"caf\xe9", "caf\ufffd", id="latin1-byte-replaced"),
        pytest.param(b"\xff\xfe", "\ufffd\ufffd", id="stray-bytes-replaced"),
        pytest.param(b"\xed\xa0\x80", "\ufffd" * 3, id="surrogate-replaced"),
        # 17 bytes and a euro sign of three: cut before the sign rather than through it.
        pytest.param(b"a" * 17 + "\u20ac".encode() + b"b", "a" * 17, id="cut-before-a-character"),
        pytest.param(b"a" * 16 + "\u20ac".encode() + b"b", "a" * 16 + "\u20ac",
                     id="character-ending-at-the-cut"),
    ],
)
def test_the_report_is_valid_utf8_for_any_stored_byte(case, stored, reported):
    conf = case.read("/sysconf/conf.img").replace(b"IMG_BRIGHTNESS=128", b"IMG_BRIGHTNESS=" + stored)
    case.write("/sysconf/conf.img", conf)
    result = case.get("")
    assert result.body.decode("utf-8", errors="strict")
    assert result.json()["brightness"] == reported
