"""Update mode through the real sensor.cgi: the save (file bytes, the two daemon messages and
their waits), the preview command, the refusals, the failed saves and the settle wait."""

import os
import stat
import time

import pytest

from preloads import sleep_log_env, sleeps_of
from sandbox import Case

SAVE_MESSAGES = [b"TYPE=IMAGE,2A_WB_SAVE=1\n", b"TYPE=IMAGE,RELOAD=1\n"]
# The fake daemon notes a connection when its thread next runs, which on a loaded machine can be a
# few milliseconds after the program connected; gaps between two notes are allowed that much.
LATE_NOTE = 0.02
# The wait after a save that asks a type-2 sensor for a WDR level it has not reached.
SETTLE_SECONDS = 3

# Settings with the value forms a stored file holds: quoted, quoted with text behind the quote,
# plain, and lines the program does not know.
CONF = (
    b"# Image settings of the camera\n"
    b"SNR_TYPE=2\n"
    b'IMG_BRIGHTNESS="128"\n'
    b'IMG_CONTRAST="128" # factory 128\n'
    b"IMG_SATURATION=128\n"
    b"IMG_SHARPNESS=128\n"
    b"IMG_NF_LEVEL=64\n"
    b"2A_MAX_EXPOSURE=3\n"
    b"2A_MAN_EXPOSURE=6\n"
    b"2A_MAX_GAIN=4\n"
    b"2A_MAN_GAIN=2\n"
    b"2A_LIMIT_UPPER=4\n"
    b"2A_LIMIT_LOWER=0\n"
    b"EXT_BLC=0\n"
    b"2A_AWB_EN=0\n"
    b"2A_AEC_EN=1\n"
    b"2A_AGC_EN=1\n"
    b"2A_AEL_EN=0\n"
    b"2A_DEFLICKER=60\n"
    b"IMG_NF_MODE=1\n"
    b"IMG_MIRROR=0\n"
    b"IMG_FLIP=0\n"
    b"DN_FPS=1\n"
    b"EXT_WDR=0\n"
    b"ENV_POS=1\n"
    b"2A_AIC_EN=0\n"
    b"2A_MAN_IRIS=7\n"
    b'OSD_TEXT="Front door"\n'
    b"NET_DHCP=1\n"
)


def messages(case: Case):
    """Every connection the daemon had, each read to its end (call it after the run)."""
    case.daemon.settled()
    return list(case.daemon.messages)


def report(result) -> dict:
    assert result.status == 0, (result.stdout, result.stderr)
    return result.json()


def fingerprint(path):
    info = os.stat(path)
    return path.read_bytes(), info.st_ino, info.st_mtime_ns, stat.S_IMODE(info.st_mode)


@pytest.fixture
def conf_case():
    """A sandbox holding CONF as /sysconf/conf.img, the live WDR level 0, and a fake daemon."""
    c = Case()
    c.write("/sysconf/conf.img", CONF)
    c.write("/tmp/imgset", "EXT_WDR=0\n")
    c.start_daemon()
    yield c
    c.close()


# --- the save ---


def test_save_rewrites_only_the_changed_values_then_tells_the_daemon(conf_case):
    conf = conf_case.path("/sysconf/conf.img")
    os.chmod(conf, 0o640)
    # A copy left by a saver that died goes; files of other names stay.
    conf_case.write("/sysconf/conf.img.tmp.Ab12Cd", "IMG_BRIGHTNESS=1\n")
    conf_case.write("/sysconf/conf.img.bak", "kept\n")
    offset = time.time() - time.monotonic()

    started = time.monotonic()
    result = conf_case.post("contrast=7&whitebalance=auto&brightness=140")

    values = report(result)
    expected = (
        CONF.replace(b'IMG_BRIGHTNESS="128"\n', b'IMG_BRIGHTNESS="140"\n')
        .replace(b'IMG_CONTRAST="128" # factory 128\n', b'IMG_CONTRAST="7" # factory 128\n')
        .replace(b"2A_AWB_EN=0\n", b"2A_AWB_EN=1\n")
    )
    assert conf.read_bytes() == expected
    assert stat.S_IMODE(os.stat(conf).st_mode) == 0o640
    assert sorted(os.listdir(conf_case.path("/sysconf"))) == ["conf.img", "conf.img.bak"]

    sent = messages(conf_case)
    assert [m.data for m in sent] == SAVE_MESSAGES
    first, second = sent
    assert first.connected_at - started >= 0.2
    # At least 0.2 s pass between the rewrite (the new file's time) and the first message.
    assert first.connected_at + offset - os.stat(conf).st_mtime_ns / 1e9 >= 0.19
    assert second.connected_at - first.connected_at >= 1.0 - LATE_NOTE

    assert (values["brightness"], values["contrast"], values["whitebalance"]) == ("140", "7", "auto")
    assert (values["saturation"], values["man_iris"], values["deflicker"]) == ("128", "7", "60")


@pytest.mark.parametrize("preview", ["0", "yes"])
def test_a_preview_other_than_1_saves(conf_case, preview):
    result = conf_case.send(f"brightness=50&preview={preview}")
    assert report(result)["brightness"] == "50"
    assert conf_case.read("/sysconf/conf.img") == CONF.replace(b'"128"\n', b'"50"\n', 1)
    assert [m.data for m in messages(conf_case)] == SAVE_MESSAGES


def test_a_save_whose_key_is_not_in_the_file_writes_nothing_yet_tells_the_daemon(conf_case):
    text = CONF.replace(b'IMG_BRIGHTNESS="128"\n', b"")
    conf = conf_case.write("/sysconf/conf.img", text)
    # A file time long past, which any rewrite would change.
    os.utime(conf, ns=(10**18, 10**18))
    before = fingerprint(conf)
    result = conf_case.post("brightness=140")
    assert result.status == 0
    assert fingerprint(conf) == before
    assert [m.data for m in messages(conf_case)] == SAVE_MESSAGES


def test_unreachable_daemon_after_the_rewrite(conf_case):
    conf_case.daemon.stop()
    conf_case.path("/tmp/trigger").unlink()
    result = conf_case.post("brightness=140")
    assert (result.body, result.status) == (
        b"Error on connecting(2): No such file or directory\n",
        1,
    )
    assert b'IMG_BRIGHTNESS="140"\n' in conf_case.read("/sysconf/conf.img")


# --- failed saves ---


def test_read_only_settings_folder(conf_case):
    conf = conf_case.path("/sysconf/conf.img")
    before = fingerprint(conf)
    result = conf_case.post("brightness=140", readonly=("sysconf",))
    assert (result.body, result.status) == (
        b"open /sysconf/conf.img file error 2\r\nwirte conf error\r\n",
        255,
    )
    assert fingerprint(conf) == before
    assert messages(conf_case) == []


def test_missing_settings_file(conf_case):
    conf_case.path("/sysconf/conf.img").unlink()
    result = conf_case.post("brightness=140")
    assert (result.body, result.status) == (
        b"open /sysconf/conf.img file error 3\r\nwirte conf error\r\n",
        255,
    )
    assert os.listdir(conf_case.path("/sysconf")) == []
    assert messages(conf_case) == []


# --- refusals: nothing stored, nothing sent ---

RANGE_300 = (
    b"brightness parameter out of range\r\ncheck_value = 300\r\ncheck_range = (nil) ~ 0xff\r\n"
)


@pytest.mark.parametrize(
    "query, lines",
    [
        pytest.param("brightness=300", RANGE_300, id="out-of-range"),
        pytest.param(
            "brightness=-1",
            b"brightness parameter out of range\r\ncheck_value = -1\r\n"
            b"check_range = (nil) ~ 0xff\r\n",
            id="negative",
        ),
        pytest.param(
            "brightness=99999999999",
            b"brightness parameter must number\r\n",
            id="eleven-nines-too-long",
        ),
        pytest.param(
            "man_iris=14",
            b"man_iris parameter out of range\r\ncheck_value = 14\r\ncheck_range = (nil) ~ 0xd\r\n",
            id="man-iris-14",
        ),
        pytest.param(
            "dn_fps=4",
            b"dn_fps parameter out of range\r\ncheck_value = 4\r\ncheck_range = (nil) ~ 0x3\r\n",
            id="dn-fps-4",
        ),
        pytest.param("brightness=abc", b"brightness parameter must number\r\n", id="not-a-number"),
        # The query's "+" arrives as a space.
        pytest.param("brightness=+5", b"brightness parameter must number\r\n", id="plus-sign"),
        pytest.param("mirror=On", b"mirror parameter not vaild\r\n", id="word-case"),
        pytest.param("mirror=manual", b"mirror parameter not vaild\r\n", id="word-of-another"),
        pytest.param("autoiris=indoor", b"autoiris parameter not vaild\r\n", id="autoiris-word"),
        pytest.param("deflicker=55", b"deflicker parameter not vaild\r\n", id="deflicker"),
        # Table order decides, not request order: brightness comes before mirror.
        pytest.param("mirror=x&brightness=300", RANGE_300, id="first-row-in-table-order"),
        pytest.param("brightness=300&preview=1", RANGE_300, id="refused-preview"),
        pytest.param("contrast=5&ext_wdr=max", b"ext_wdr parameter not vaild\r\n", id="later-row"),
        pytest.param("preview=1", b"", id="preview-alone"),
        pytest.param("colour=5&preview=1", b"", id="only-unregistered"),
        pytest.param("reset=2", b"", id="reset-not-1"),
    ],
)
def test_refusal(conf_case, query, lines):
    conf = conf_case.path("/sysconf/conf.img")
    before = fingerprint(conf)
    result = conf_case.send(query)
    assert (result.body, result.status) == (lines + b"var Error\r\n", 255)
    assert fingerprint(conf) == before
    assert messages(conf_case) == []


def test_refusal_in_a_form_body(conf_case):
    result = conf_case.post("brightness=7&whitebalance=on")
    assert (result.body, result.status) == (
        b"whitebalance parameter not vaild\r\nvar Error\r\n",
        255,
    )
    assert conf_case.read("/sysconf/conf.img") == CONF
    assert messages(conf_case) == []


# --- the preview ---


@pytest.mark.parametrize(
    "query, payload",
    [
        # A comma follows every pair whose next row has a settings key; 2A_MAN_IRIS is the last.
        pytest.param("brightness=60&preview=1", b"IMG_BRIGHTNESS=60,", id="brightness"),
        pytest.param("man_iris=5&preview=1", b"2A_MAN_IRIS=5", id="man-iris-no-comma"),
        pytest.param(
            "brightness=60&whitebalance=auto&preview=1",
            b"IMG_BRIGHTNESS=60,2A_AWB_EN=1,",
            id="brightness-and-auto",
        ),
        pytest.param(
            "preview=1&colour=red&man_iris=13&whitebalance=disabled&brightness=60",
            b"IMG_BRIGHTNESS=60,2A_AWB_EN=0,2A_MAN_IRIS=13",
            id="table-order-unregistered-left-out",
        ),
        pytest.param("brightness=1.9&preview=1", b"IMG_BRIGHTNESS=1,", id="fraction-as-read"),
        pytest.param("brightness=&preview=1", b"IMG_BRIGHTNESS=0,", id="empty-as-0"),
        pytest.param("mirror=on&flip=off&preview=1", b"IMG_MIRROR=1,IMG_FLIP=0,", id="words"),
    ],
)
def test_preview_sends_one_command_and_reports_the_stored_values(conf_case, query, payload):
    conf = conf_case.path("/sysconf/conf.img")
    before = fingerprint(conf)
    result = conf_case.send(query)
    values = report(result)
    assert [m.data for m in messages(conf_case)] == [b"TYPE=IMAGE," + payload + b"\n"]
    assert fingerprint(conf) == before
    assert (values["brightness"], values["whitebalance"], values["man_iris"]) == (
        "128",
        "disabled",
        "7",
    )
    assert (values["mirror"], values["flip"]) == ("off", "off")


# --- the settle wait ---


def settle_case(snr_line: bytes, imgset: str | None) -> Case:
    c = Case()
    c.write("/sysconf/conf.img", CONF.replace(b"SNR_TYPE=2\n", snr_line))
    if imgset is not None:
        c.write("/tmp/imgset", imgset)
    c.start_daemon()
    return c


@pytest.mark.parametrize(
    "snr_line, imgset, query, waits",
    [
        pytest.param(b"SNR_TYPE=2\n", "EXT_WDR=0\n", "ext_wdr=low&preview=1", True, id="not-there"),
        pytest.param(b"SNR_TYPE=2\n", None, "ext_wdr=disable&preview=1", True, id="no-imgset"),
        pytest.param(b"SNR_TYPE=2\n", "EXT_WDR=3\n", "ext_wdr=high&preview=1", False, id="reached"),
        # A live state without EXT_WDR reads as level 0.
        pytest.param(b"SNR_TYPE=2\n", "AE=1\n", "ext_wdr=disable&preview=1", False, id="unset-0"),
        pytest.param(b"SNR_TYPE=1\n", "EXT_WDR=0\n", "ext_wdr=high&preview=1", False, id="type-1"),
        pytest.param(b"", "EXT_WDR=0\n", "ext_wdr=high&preview=1", False, id="no-type"),
        pytest.param(b"SNR_TYPE=2\n", "EXT_WDR=0\n", "brightness=9&preview=1", False, id="no-wdr"),
        pytest.param(b"SNR_TYPE=2\n", "EXT_WDR=0\n", "ext_wdr=high", True, id="after-save"),
    ],
)
def test_settle_wait(snr_line, imgset, query, waits):
    case = settle_case(snr_line, imgset)
    try:
        logged = sleep_log_env({})
        if logged is None:
            pytest.skip("the program's sleeps are seen only through the fault preload")
        result = case.send(query, env=logged)
        ended = time.monotonic()
        assert result.status == 0, (result.stdout, result.stderr)
        saves = "preview" not in query
        sent = messages(case)
        settles = [at for call, at in sleeps_of(case) if call == f"sleep {SETTLE_SECONDS}"]
        # The wait follows the report, which follows the last message.
        if waits:
            assert len(settles) == 1
            assert ended - sent[-1].connected_at >= SETTLE_SECONDS - LATE_NOTE
            assert result.seconds >= SETTLE_SECONDS + (1.2 if saves else 0)
        else:
            assert settles == []
        if imgset is None:
            assert b"sysconf_fget EXT_WDR failed!\n" in result.stderr
    finally:
        case.close()
