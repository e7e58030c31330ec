"""A change finishes what it started: a signal a web server sends when its client hangs up
(SIGTERM from lighttpd, SIGPIPE from a closed output, SIGHUP and SIGINT from a terminal or a
server's process group) that comes once the settings file is replaced still lets both programs
tell the image daemon everything, and a preview's or a reset's message goes out whole. The
signal is then honoured: the program ends by it. The crash preload sends it at the exact moment
(after the rename, after the connect to the daemon), so nothing here waits for time."""

import os
import signal
import subprocess

import pytest

from sandbox import REPO, Case
from test_onvif import ONVIF, SAVE_MESSAGES, SOAP, set_settings, with_login, write_users

OLD = (REPO / "samples" / "sysconf" / "conf.img").read_bytes()
NEW = OLD.replace(b"IMG_BRIGHTNESS=128\n", b"IMG_BRIGHTNESS=140\n")
HANG_UPS = [signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE, signal.SIGINT]


def preload_env(**variables) -> dict[str, str]:
    path = os.environ.get("CRASH_PRELOAD")
    # Under an emulator the preload would go into the emulator, a host program.
    if not path or os.environ.get("SENSOR_CGI_RUNNER"):
        pytest.skip("no crash preload: set CRASH_PRELOAD (built as the crash_preload target)")
    env = {"LD_PRELOAD": path, "ASAN_OPTIONS": "verify_asan_link_order=0"}
    env.update({name: str(int(value)) for name, value in variables.items()})
    return env


def ended_by(status: int, number: int) -> bool:
    # bwrap, the sandbox's first process, passes a signal's end on as 128 + its number.
    return status in (-number, 128 + number)


def save(case: Case, program: str, env: dict[str, str]) -> int:
    if program == "onvif":
        write_users(case)
        body = with_login(set_settings("<T:Brightness>140</T:Brightness>")).encode()
        variables = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": SOAP,
                     "CONTENT_LENGTH": str(len(body)), **env}
        return case.run(variables, stdin=body, program=ONVIF).status
    return case.post("brightness=140", env=env).status


@pytest.mark.parametrize("program", ["sensor", "onvif"])
@pytest.mark.parametrize("number", HANG_UPS, ids=[s.name for s in HANG_UPS])
def test_a_signal_after_the_file_is_replaced_still_tells_the_daemon(case, program, number):
    # A type-1 sensor: no settle wait after the save.
    case.write("/sysconf/conf.img", OLD.replace(b"SNR_TYPE=2", b"SNR_TYPE=1"))
    status = save(case, program, preload_env(CRASH_SIGNAL_AFTER_RENAME=number))
    assert case.read("/sysconf/conf.img") == NEW.replace(b"SNR_TYPE=2", b"SNR_TYPE=1")
    assert case.daemon.settled() == SAVE_MESSAGES
    assert ended_by(status, number), status


@pytest.mark.parametrize("form", ["preview=1&brightness=140&mirror=on", "reset=1", "reload=1"])
@pytest.mark.parametrize("number", HANG_UPS, ids=[s.name for s in HANG_UPS])
def test_a_message_signalled_at_its_connection_goes_out_whole(case, form, number):
    reference = Case.from_samples()
    try:
        reference.start_daemon()
        assert reference.post(form).status == 0
        whole = reference.daemon.settled()
    finally:
        reference.close()
    assert len(whole) == 1 and whole[0].endswith(b"\n")
    status = case.post(form, env=preload_env(CRASH_SIGNAL_AT_CONNECT=number)).status
    assert case.daemon.settled() == whole
    assert ended_by(status, number), status
    assert case.read("/sysconf/conf.img") == OLD


def test_a_save_with_its_output_closed_still_tells_the_daemon(case):
    read_end, write_end = os.pipe()
    os.close(read_end)
    env = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/x-www-form-urlencoded",
           "CONTENT_LENGTH": "14"}
    try:
        done = subprocess.run(case.command(env), input=b"brightness=140", stdout=write_end,
                              stderr=subprocess.PIPE, timeout=60)
    finally:
        os.close(write_end)
    assert case.read("/sysconf/conf.img") == NEW
    assert case.daemon.settled() == SAVE_MESSAGES
    # Its first write, the answer after the messages, is what ends it.
    assert ended_by(done.returncode, signal.SIGPIPE), done
