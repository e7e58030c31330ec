"""onvif.cgi behind lighttpd and busybox httpd as the camera serves it, driven by a real ONVIF client (the npm
package onvif, through client.js): connect, read, save, preview, options, a refused value, wrong
and missing logins, a replayed nonce; and the page and the client each seeing the other's save.
Each step is one run of the client; between steps the test reads the camera's settings file and
what the image daemon was told."""

import http.client
import json
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))

from onvif_login import get_status, security_header  # noqa: E402
from sandbox import REPO, Case  # noqa: E402
from webserver import SERVER_KINDS, WebServer, free_port  # noqa: E402

from conftest import serving  # noqa: E402

CLIENT = Path(__file__).with_name("client.js")
SETTINGS = json.loads((Path(__file__).resolve().parents[2] / "web" / "settings.json").read_text())["settings"]
SAVE_MESSAGES = [b"TYPE=IMAGE,2A_WB_SAVE=1\n", b"TYPE=IMAGE,RELOAD=1\n"]


def with_values(text: bytes, values: dict) -> bytes:
    """The settings text with these keys' lines set, every other byte kept."""
    lines = text.split(b"\n")
    for i, line in enumerate(lines):
        key = line.split(b"=", 1)[0].decode(errors="replace")
        if key in values:
            lines[i] = f"{key}={values[key]}".encode()
    return b"\n".join(lines)


class Session:
    def __init__(self, case: Case, server: WebServer):
        self.case, self.server = case, server

    def step(self, name: str, argument=None, login: tuple[str, str] | None = None,
             digest: bool = False) -> dict:
        user, password = login if login is not None else self.server.onvif_login
        command = ["node", str(CLIENT), self.server.onvif_url, user, password, name]
        if argument is not None:
            command.append(json.dumps(argument))
        env = dict(os.environ, ONVIF_CLIENT_DIGEST="1" if digest else "0")
        done = subprocess.run(command, capture_output=True, text=True, timeout=120, env=env)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout.strip().splitlines()[-1])

    def ok(self, name: str, argument=None) -> object:
        result = self.step(name, argument)
        assert result["ok"], result
        return result["value"]

    def conf(self) -> bytes:
        return self.case.read("/sysconf/conf.img")

    def report(self) -> dict:
        reply = self.server_request("/cgi-bin/sensor.cgi")
        return json.loads(reply)

    def server_request(self, path: str, body: str | None = None) -> bytes:
        connection = self.server.connection()
        headers = dict(self.server.authorization())
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        try:
            connection.request("POST" if body is not None else "GET", path, body=body, headers=headers)
            response = connection.getresponse()
            assert response.status == 200
            return response.read()
        finally:
            connection.close()


@pytest.fixture(params=SERVER_KINDS)
def session(request):
    with serving(request.param) as (case, server):
        yield Session(case, server)


def test_the_client_finds_the_imaging_service(session):
    found = session.ok("connect")
    address = session.server.onvif_url
    assert found["uri"] == {"device": address, "media": address, "imaging": address, "events": address}
    assert found["activeSource"] == "VideoSource_1"
    assert found["profiles"] == [{"token": "Profile_1", "source": "VideoSource_1"}]


def test_read_save_preview_and_options(session):
    stored = session.conf()
    settings = session.ok("get")
    report = session.report()
    assert (settings["brightness"], settings["contrast"], settings["sharpness"]) == tuple(
        float(report[name]) for name in ("brightness", "contrast", "sharpness"))
    assert settings["exposure"]["mode"] == ("AUTO" if report["autoexposure"] == "yes" else "MANUAL")

    session.ok("set", {"brightness": 140, "exposure": {"mode": "MANUAL", "gain": 5}})
    assert session.conf() == with_values(stored, {"IMG_BRIGHTNESS": "140", "2A_AEC_EN": "0", "2A_MAN_GAIN": "5"})
    assert session.case.daemon.settled() == SAVE_MESSAGES

    saved = session.conf()
    session.ok("preview", {"brightness": 60})
    assert session.conf() == saved
    assert session.case.daemon.settled()[len(SAVE_MESSAGES):] == [b"TYPE=IMAGE,IMG_BRIGHTNESS=60,\n"]

    options = session.ok("options")
    by_name = {row["name"]: row for row in SETTINGS}
    for element, name in (("brightness", "brightness"), ("contrast", "contrast"),
                          ("colorSaturation", "saturation"), ("sharpness", "sharpness")):
        assert (options[element]["min"], options[element]["max"]) == (by_name[name]["min"], by_name[name]["max"])
    assert options["exposure"]["gain"] == {"min": by_name["man_gain"]["min"], "max": by_name["man_gain"]["max"]}


def test_refusals_change_nothing(session):
    stored = session.conf()
    refused = session.step("set", {"brightness": 256})
    assert not refused["ok"] and "Brightness must be a whole number from 0 to 255" in refused["error"]
    half = session.step("set", {"brightness": 12.5, "contrast": 10})
    assert not half["ok"]
    # A wrong password is refused at once; no login at all gets (both servers pass the
    # Authorization header) a Digest challenge that the client without a user cannot answer.
    none = "Digest authentication failed 401"
    for login, error in (((session.server.onvif_login[0], session.server.onvif_login[1] + "x"),
                          "ONVIF SOAP Fault: The login was refused"), (("", ""), none)):
        for step, argument in (("get", None), ("set", {"brightness": 10}), ("options", None)):
            result = session.step(step, argument, login=login)
            assert result == {"ok": False, "error": error}, (login, step)
    # Before a login the client still finds the services: connect needs none of the settings.
    assert session.step("connect", login=("", ""))["ok"]
    # The client's own request, login and all, sent a second time.
    replayed = session.step("replay")
    assert replayed == {"ok": False, "error": "ONVIF SOAP Fault: The login's nonce was used before"}
    assert session.conf() == stored
    assert session.case.daemon.settled() == []


def test_http_digest_behind_either_server(session):
    """The client without its WS-Security header answers the 401 with a Digest login: lighttpd
    passes the Authorization header on a path where it asks for no login, and busybox httpd
    passes every one that is not Basic, so the program checks it behind both."""
    stored = session.conf()
    assert session.step("set", {"brightness": 66}, digest=True) == {"ok": True, "value": "done"}
    assert session.conf() == with_values(stored, {"IMG_BRIGHTNESS": "66"})
    assert session.case.daemon.settled() == SAVE_MESSAGES
    wrong = session.step("get", login=(session.server.onvif_login[0], "nope"), digest=True)
    assert wrong == {"ok": False, "error": "Digest authentication failed 401"}
    assert session.conf() == with_values(stored, {"IMG_BRIGHTNESS": "66"})


def test_page_and_client_see_each_others_saves(session):
    session.server_request("/cgi-bin/sensor.cgi", "brightness=77&ext_wdr=medium")
    settings = session.ok("get")
    assert settings["brightness"] == 77
    assert settings["wideDynamicRange"] == {"mode": "ON", "level": 2}
    session.ok("set", {"sharpness": 33, "backlightCompensation": {"mode": "ON", "level": 4}})
    report = session.report()
    assert (report["sharpness"], report["blc"], report["brightness"], report["ext_wdr"]) == ("33", "4", "77", "medium")


def start_demo(folder: Path) -> tuple[subprocess.Popen, int, list[str]]:
    """The demo on free ports, once it has said where it serves: the demo, its plain-HTTP port
    (where ONVIF clients are sent; the page's port is HTTPS) and what it said. The ports were free
    a moment ago; should another program take one before the demo's server binds it, the demo
    ends, and others are tried (a stream whose port was taken is said as not running)."""
    for _ in range(3):
        port, http_port = free_port(), free_port()
        demo = subprocess.Popen(
            ["setpriv", "--pdeathsig", "TERM", sys.executable, str(REPO / "tools" / "demo.py"),
             "--port", str(port), "--http-port", str(http_port), "--data", str(folder),
             "--password", "demo-pass-1", "--rtsp-port", str(free_port())],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        said = []
        for line in demo.stdout:
            said.append(line)
            if line.startswith("The image daemon's messages follow"):
                return demo, http_port, said
        demo.wait()
    raise AssertionError("the demo did not start: " + "".join(said))


def stream_line(said: list[str]) -> str:
    """The stream's address the demo printed."""
    return next(line for line in said if line.strip().startswith("stream ")).split()[1]


def onvif_line(said: list[str]) -> tuple[str, str]:
    """The ONVIF address and password the demo printed."""
    onvif = next(line for line in said if line.strip().startswith("ONVIF"))
    return onvif.split()[1], re.search(r"user admin, password ([^;\s]+);", onvif).group(1)


def test_the_demo_serves_it_and_says_where(tmp_path):
    demo, http_port, said = start_demo(tmp_path / "demo")
    try:
        address, password = onvif_line(said)
        # On the plain-HTTP port, where ONVIF clients are sent; the page's port is HTTPS.
        assert address == f"http://127.0.0.1:{http_port}/onvif/device_service"
        # A password of its own, not the page's.
        assert password != "demo-pass-1"
        done = subprocess.run(["node", str(CLIENT), address, "admin", password, "get"],
                              capture_output=True, text=True, timeout=120)
        assert json.loads(done.stdout)["value"]["brightness"] == 128
    finally:
        demo.terminate()
        demo.wait(timeout=30)


LOGINS_IN_A_MINUTE = 1200


def test_the_demo_answers_a_minutes_logins_and_refuses_a_replay(tmp_path):
    # A recorder polling 20 times a second for a minute (or a few recorders at once), sent as fast
    # as the demo answers: each a fresh WS-Security login, none refused.
    demo, http_port, said = start_demo(tmp_path / "demo")
    _, password = onvif_line(said)
    try:
        def send(header: str) -> tuple[int, bytes]:
            connection = http.client.HTTPConnection("127.0.0.1", http_port, timeout=60)
            try:
                connection.request("POST", "/onvif/device_service", body=get_status(header),
                                   headers={"Content-Type": "application/soap+xml"})
                reply = connection.getresponse()
                return reply.status, reply.read()
            finally:
                connection.close()

        headers = [security_header("admin", password) for _ in range(LOGINS_IN_A_MINUTE)]
        with ThreadPoolExecutor(os.cpu_count() or 2) as pool:
            answers = list(pool.map(send, headers))
        assert [status for status, _ in answers].count(200) == LOGINS_IN_A_MINUTE
        status, body = send(headers[LOGINS_IN_A_MINUTE // 2])
        assert status == 400 and b"used before" in body
    finally:
        demo.terminate()
        demo.wait(timeout=30)
