"""The request modes through the real sensor.cgi, with the fake image daemon recording the bytes of
every connection: the busy answer, the reset mode (factory report with the stored deflicker), the
reload mode (its answer and its wait on a type-2 sensor), what counts as a set mode value, and an
image daemon that cannot be reached."""


import pytest

from preloads import sleep_log_env, sleeps_of
from sandbox import HEADER, Case

RESET_SENT = [b"TYPE=IMAGE,RESET=1\n"]
RELOAD_SENT = [b"TYPE=IMAGE,RELOAD=1\n"]
BUSY = b'{"busy":"yes"}\r\n'
RELOAD_ANSWER = b'{"reload":"1"}'
NOTHING_TO_CHECK = b"var Error\r\n"

# Factory settings with a different value in every setting; deflicker 50 where the samples'
# stored file holds 60.
FACTORY = (
    "# Factory image settings\n"
    "SNR_TYPE=2\n"
    "IMG_BRIGHTNESS=120\n"
    "IMG_CONTRAST=121\n"
    "IMG_SATURATION=122\n"
    "IMG_SHARPNESS=123\n"
    "IMG_NF_LEVEL=124\n"
    "2A_MAX_EXPOSURE=2\n"
    "2A_MAN_EXPOSURE=7\n"
    "2A_MAX_GAIN=6\n"
    "2A_MAN_GAIN=1\n"
    "2A_LIMIT_UPPER=3\n"
    "2A_LIMIT_LOWER=1\n"
    "EXT_BLC=5\n"
    "2A_AWB_EN=1\n"
    "2A_AEC_EN=0\n"
    "2A_AGC_EN=1\n"
    "2A_AEL_EN=0\n"
    "2A_DEFLICKER=50\n"
    "IMG_NF_MODE=1\n"
    "IMG_MIRROR=0\n"
    "IMG_FLIP=1\n"
    "DN_FPS=2\n"
    "EXT_WDR=1\n"
    "ENV_POS=1\n"
    "2A_AIC_EN=0\n"
    "2A_MAN_IRIS=9\n"
)


def factory_report(deflicker: str) -> bytes:
    return (
        b'{"brightness":"120", "contrast":"121", "saturation":"122", "sharpness":"123", '
        b'"nf_level":"124", "max_exposure":"2", "man_exposure":"7", "max_gain":"6", '
        b'"man_gain":"1", "limit_upper":"3", "limit_lower":"1", "blc":"5", '
        b'"whitebalance":"auto", "autoexposure":"no", "autogaincontrol":"yes", '
        b'"autoexposurelimit":"no", "deflicker":"' + deflicker.encode() + b'", "nf_mode":"auto", '
        b'"mirror":"off", "flip":"on", "dn_fps":"2", "ext_wdr":"low", "env_pos":"outdoor", '
        b'"autoiris":"no", "man_iris":"9"}'
    )


def stored_with(case: Case, old: bytes, new: bytes) -> None:
    """Rewrites the case's /sysconf/conf.img with one line replaced."""
    text = case.read("/sysconf/conf.img")
    assert old in text
    case.write("/sysconf/conf.img", text.replace(old, new))


def files(case: Case) -> tuple[bytes, bytes]:
    return case.read("/sysconf/conf.img"), case.read("/defconf/conf.img")


@pytest.fixture
def factory_case(case):
    case.write("/defconf/conf.img", FACTORY)
    return case


# --- busy ---


@pytest.mark.parametrize(
    "data",
    [
        pytest.param("reset=1", id="reset"),
        pytest.param("reload=1", id="reload"),
        pytest.param("reset=1&reload=1", id="reset-and-reload"),
        pytest.param("brightness=140", id="save"),
        pytest.param("brightness=140&preview=1", id="preview"),
        pytest.param("brightness=300", id="refused-value-not-checked"),
        pytest.param("foo", id="unknown-name"),
    ],
)
def test_busy_marker_answers_requests_with_parameters(case, data):
    case.write("/tmp/PushFocusRunning", "")
    before = files(case)
    result = case.post(data)
    assert result.stdout == HEADER + BUSY
    assert result.status == 0
    assert case.daemon.settled() == []
    assert files(case) == before


def test_busy_marker_may_be_any_kind_of_file(case):
    case.path("/tmp/PushFocusRunning").mkdir()
    result = case.send("reload=1")
    assert result.stdout == HEADER + BUSY
    assert case.daemon.settled() == []


@pytest.mark.parametrize(
    "request_kind, data",
    [
        pytest.param("get", "", id="get-empty"),
        pytest.param("get", "&&&", id="get-separators"),
        pytest.param("post", "&", id="post-separator"),
    ],
)
def test_busy_marker_leaves_requests_without_parameters_their_report(case, request_kind, data):
    report = case.get("")
    case.write("/tmp/PushFocusRunning", "")
    result = case.post(data) if request_kind == "post" else case.get(data)
    assert result.status == 0
    assert result.stdout == report.stdout
    assert result.json()["brightness"] == "128"
    assert case.daemon.settled() == []


# --- reset ---


def test_reset_reports_factory_settings_with_the_stored_deflicker(factory_case):
    before = files(factory_case)
    result = factory_case.send("reset=1")
    assert result.stdout == HEADER + factory_report("60")
    assert result.status == 0
    assert factory_case.daemon.settled() == RESET_SENT
    # The reset mode stores nothing itself: the daemon resets the camera.
    assert files(factory_case) == before


@pytest.mark.parametrize(
    "stored, deflicker",
    [
        pytest.param(b"2A_DEFLICKER=55\n", "55", id="stored-55"),
        pytest.param(b"", "50", id="no-stored-deflicker-keeps-factory"),
        pytest.param(b'2A_DEFLICKER=""\n', "", id="stored-empty-text"),
        pytest.param(None, "50", id="no-settings-file-keeps-factory"),
    ],
)
def test_reset_takes_deflicker_from_the_stored_file(factory_case, stored, deflicker):
    if stored is None:
        factory_case.path("/sysconf/conf.img").unlink()
    else:
        stored_with(factory_case, b"2A_DEFLICKER=60\n", stored)
    result = factory_case.send("reset=1")
    assert result.stdout == HEADER + factory_report(deflicker)
    assert result.status == 0
    assert factory_case.daemon.settled() == RESET_SENT


@pytest.mark.parametrize(
    "query",
    [
        pytest.param("reset=1&reload=1", id="reset-then-reload"),
        pytest.param("reload=1&reset=1", id="reload-then-reset"),
    ],
)
def test_reset_wins_over_reload(factory_case, query):
    result = factory_case.send(query)
    assert result.stdout == HEADER + factory_report("60")
    assert factory_case.daemon.settled() == RESET_SENT


def test_reset_ignores_every_other_parameter(factory_case):
    # Not checked (300 is out of range), not stored, and no WDR level is awaited although the
    # type-2 sensor's live level (0) differs from the one named.
    before = files(factory_case)
    logged = sleep_log_env({})
    if logged is None:
        pytest.skip("the program's sleeps are seen only through the fault preload")
    result = factory_case.send("reset=1&brightness=300&ext_wdr=high&mirror=sideways&preview=1",
                               env=logged)
    assert result.stdout == HEADER + factory_report("60")
    assert result.status == 0
    assert "sleep 3" not in [call for call, _ in sleeps_of(factory_case)]
    assert factory_case.daemon.settled() == RESET_SENT
    assert files(factory_case) == before


@pytest.mark.parametrize(
    "spoil",
    [
        pytest.param(lambda path: path.unlink(), id="absent"),
        pytest.param(lambda path: (path.unlink(), path.mkdir()), id="folder"),
    ],
)
def test_reset_without_factory_file_fails_after_telling_the_daemon(case, spoil):
    spoil(case.path("/defconf/conf.img"))
    result = case.send("reset=1")
    assert result.stdout == HEADER + b"read defconf error\r\n"
    assert result.status == 255
    assert case.daemon.settled() == RESET_SENT


# --- what counts as a set mode value ---


@pytest.mark.parametrize(
    "query",
    [
        pytest.param("reset=1+", id="reset-1-plus"),
        pytest.param("reset=1%20", id="reset-1-escaped-blank"),
        pytest.param("reset=%201", id="reset-blank-1"),
        pytest.param("reset=11", id="reset-11"),
        pytest.param("reset=01", id="reset-01"),
        pytest.param("reset=yes", id="reset-yes"),
        pytest.param("reset=0", id="reset-0"),
        pytest.param("reset=", id="reset-empty"),
        pytest.param("reload=1+", id="reload-1-plus"),
        pytest.param("reload=1%20", id="reload-1-escaped-blank"),
        pytest.param("reload=2", id="reload-2"),
        pytest.param("reload=", id="reload-empty"),
        pytest.param("reset=0&reload=0", id="both-0"),
    ],
)
def test_mode_value_other_than_1_runs_the_update_mode(case, query):
    # With no registered setting to check, the update mode refuses the request.
    before = files(case)
    result = case.send(query)
    assert result.stdout == HEADER + NOTHING_TO_CHECK
    assert result.status == 255
    assert case.daemon.settled() == []
    assert files(case) == before


# --- reload ---


@pytest.mark.parametrize(
    "stored, waits",
    [
        pytest.param(b"SNR_TYPE=2\n", True, id="type-2-waits"),
        pytest.param(b"SNR_TYPE=0\n", False, id="type-0"),
        pytest.param(b"", False, id="no-sensor-type-line"),
        pytest.param(None, False, id="no-settings-file"),
    ],
)
def test_reload_answers_without_line_end_and_waits_on_type_2(case, stored, waits):
    if stored is None:
        case.path("/sysconf/conf.img").unlink()
    else:
        stored_with(case, b"SNR_TYPE=2\n", stored)
    logged = sleep_log_env({})
    if logged is None:
        pytest.skip("the program's sleeps are seen only through the fault preload")
    result = case.send("reload=1", env=logged)
    assert result.stdout == HEADER + RELOAD_ANSWER
    assert result.status == 0
    assert case.daemon.settled() == RELOAD_SENT
    # The daemon is told (above), and the wait comes once on a type-2 sensor.
    settles = [call for call, _ in sleeps_of(case) if call == "sleep 3"]
    if waits:
        assert len(settles) == 1
        assert result.seconds >= 3.0
    else:
        assert settles == []
    if stored is None:
        assert b"sysconf_fget SNR_TYPE failed!\n" in result.stderr


def test_reload_ignores_every_other_parameter(case):
    stored_with(case, b"SNR_TYPE=2\n", b"SNR_TYPE=0\n")
    before = files(case)
    result = case.post("brightness=300&reload=1&ext_wdr=high&preview=1")
    assert result.stdout == HEADER + RELOAD_ANSWER
    assert result.status == 0
    assert case.daemon.settled() == RELOAD_SENT
    assert files(case) == before


# --- an image daemon that cannot be reached ---

NO_SOCKET = b"Error on connecting(2): No such file or directory\n"
REFUSED = b"Error on connecting(111): Connection refused\n"


@pytest.mark.parametrize("query", ["reset=1", "reload=1"])
@pytest.mark.parametrize(
    "dead, line",
    [
        pytest.param(False, NO_SOCKET, id="no-socket-file"),
        pytest.param(True, REFUSED, id="nobody-listening"),
    ],
)
def test_unreachable_daemon_ends_the_request_with_status_1(samples_only, query, dead, line):
    if dead:
        samples_only.leave_dead_trigger()
    before = files(samples_only)
    result = samples_only.send(query)
    assert result.stdout == HEADER + line
    assert result.status == 1
    assert files(samples_only) == before
