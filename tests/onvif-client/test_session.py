"""onvif.cgi behind lighttpd and busybox httpd as the camera serves it, driven by a real ONVIF client (the npm
package onvif, through client.js): connect, read, save, preview, options, a refused value, wrong
and missing logins, a replayed nonce; and the page and the client each seeing the other's save.
Each step is one run of the client; between steps the test reads the camera's settings file and
what the image daemon was told."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))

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
        user, password = login if login is not None else self.server.login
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
        import http.client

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
    assert found["uri"] == {"device": address, "media": address, "imaging": address}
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
    # A wrong password is refused at once; no login at all gets, where the server passes the
    # Authorization header, a Digest challenge that the client without a user cannot answer.
    none = ("Digest authentication failed 401" if session.server.kind == "lighttpd"
            else "ONVIF SOAP Fault: The operation needs a login")
    for login, error in (((session.server.login[0], session.server.login[1] + "x"),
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


def test_http_digest_where_the_server_passes_the_header(session):
    """The client without its WS-Security header: lighttpd passes the Authorization header, and
    the client answers the 401 with a Digest login; busybox httpd does not, and the program asks
    for the WS-Security login it can check."""
    stored = session.conf()
    result = session.step("set", {"brightness": 66}, digest=True)
    if session.server.kind == "lighttpd":
        assert result == {"ok": True, "value": "done"}
        assert session.conf() == with_values(stored, {"IMG_BRIGHTNESS": "66"})
        assert session.case.daemon.settled() == SAVE_MESSAGES
        wrong = session.step("get", login=(session.server.login[0], "nope"), digest=True)
        assert wrong == {"ok": False, "error": "Digest authentication failed 401"}
    else:
        assert not result["ok"] and "needs a login" in result["error"]
        assert session.conf() == stored
        assert session.case.daemon.settled() == []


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
    ends, and others are tried."""
    for _ in range(3):
        port, http_port = free_port(), free_port()
        demo = subprocess.Popen(
            ["setpriv", "--pdeathsig", "TERM", sys.executable, str(REPO / "tools" / "demo.py"),
             "--port", str(port), "--http-port", str(http_port), "--data", str(folder),
             "--password", "demo-pass-1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        said = []
        for line in demo.stdout:
            said.append(line)
            if line.startswith("The image daemon's messages follow"):
                return demo, http_port, said
        demo.wait()
    raise AssertionError("the demo did not start: " + "".join(said))


def test_the_demo_serves_it_and_says_where(tmp_path):
    demo, http_port, said = start_demo(tmp_path / "demo")
    try:
        onvif = next(line for line in said if line.strip().startswith("ONVIF"))
        address = onvif.split()[1]
        # On the plain-HTTP port, where ONVIF clients are sent; the page's port is HTTPS.
        assert address == f"http://127.0.0.1:{http_port}/onvif/device_service"
        assert "user admin, the same password" in onvif
        done = subprocess.run(["node", str(CLIENT), address, "admin", "demo-pass-1", "get"],
                              capture_output=True, text=True, timeout=120)
        assert json.loads(done.stdout)["value"]["brightness"] == 128
    finally:
        demo.terminate()
        demo.wait(timeout=30)
