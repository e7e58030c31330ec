"""The still picture under the ONVIF login, behind lighttpd as shipped (HTTPS with its plain-HTTP
port for ONVIF clients): the device file names the page's snapshot program, which onvif.cgi runs
itself (here a script the test writes into the case's /tmp, so that each case picks what it
answers). Fetched by Home Assistant's library (get_snapshot, Digest and Basic) and node-onvif's
fetchSnapshot, over HTTP and HTTPS, with the ONVIF login and not the page's."""

import asyncio
import hashlib
import http.client
import json
import os
import subprocess
import sys
from pathlib import Path

import httpx
import pytest

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(REPO / "tools"))
sys.path.insert(0, str(HERE / "onvif-zeep-async"))

import onvif  # noqa: E402
from onvif import ONVIFCamera  # noqa: E402
from onvif.exceptions import ONVIFAuthError  # noqa: E402
from sandbox import Case  # noqa: E402
from webserver import serving  # noqa: E402

WSDL = str(Path(onvif.__file__).parent / "wsdl") + "/"
PHOTO = REPO / "samples" / "photo" / "chelsea.jpg"
SNAPSHOT_PATH = "/cgi-bin/snapshot.cgi"
PROGRAM = "/tmp/snapshot.sh"
# The photograph as a CGI answers it.
GOOD = f"printf 'Content-Type: image/jpeg\\r\\n\\r\\n'; exec cat {PHOTO}\n"


@pytest.fixture
def camera():
    case = Case.from_samples()
    case.start_daemon()
    case.write("/defconf/onvif.conf", f"MODEL=C-1\nSNAPSHOT_URI={SNAPSHOT_PATH}\n")
    case.write(PROGRAM, GOOD)
    with serving(case, "lighttpd", snapshot=(SNAPSHOT_PATH, ["/bin/sh", PROGRAM])) as server:
        assert server.onvif_program is not None, "onvif.cgi is not built"
        yield case, server


def ha_snapshot(host: str, port: int, login: tuple[str, str], basic: bool) -> tuple[str, bytes | None]:
    """The address Home Assistant's library is given and the picture it fetches."""
    async def fetch():
        device = ONVIFCamera(host, port, *login, WSDL, no_cache=True)
        try:
            await device.update_xaddrs()
            media = await device.create_media_service()
            token = (await media.GetProfiles())[0].token
            return await device.get_snapshot_uri(token), await device.get_snapshot(token, basic)
        finally:
            await device.close()
    return asyncio.run(fetch())


@pytest.mark.parametrize("scheme,basic", [("http", False), ("https", False), ("https", True)])
def test_home_assistant_fetches_the_picture(camera, scheme, basic):
    _, server = camera
    port = server.http_port if scheme == "http" else server.port
    address, picture = ha_snapshot(f"{scheme}://127.0.0.1", port, server.onvif_login, basic)
    # The address of the request's own scheme and port, beside the services: no redirect.
    assert address == f"{scheme}://127.0.0.1:{port}/onvif/snapshot"
    assert picture == PHOTO.read_bytes()


def test_basic_over_plain_http_is_asked_for_digest_and_other_logins_are_refused(camera):
    _, server = camera
    with pytest.raises(ONVIFAuthError):
        ha_snapshot("http://127.0.0.1", server.http_port, server.onvif_login, True)
    # The page's login is not the ONVIF one; neither is a wrong password. Each is answered with
    # the Digest challenges, as the picture's client fetches it (httpx).
    address = f"https://127.0.0.1:{server.port}/onvif/snapshot"
    user, _ = server.onvif_login
    with httpx.Client(verify=server.ssl_context()) as client:
        for auth in (httpx.BasicAuth(*server.login), httpx.DigestAuth(user, "wrong"),
                     httpx.BasicAuth(user, "wrong"), None):
            answer = client.get(address, auth=auth)
            assert answer.status_code == 401, auth
            assert answer.headers["WWW-Authenticate"].startswith("Digest ")


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_node_onvif_fetches_the_picture(camera, scheme):
    _, server = camera
    origin = [f"https://127.0.0.1:{server.port}"] if scheme == "https" else []
    done = subprocess.run(
        ["node", str(HERE / "snapshot.js"), server.onvif_url, *server.onvif_login, *origin],
        capture_output=True, text=True, timeout=60,
        env={**os.environ, "NODE_EXTRA_CA_CERTS": str(server.certificate)})
    result = json.loads(done.stdout.splitlines()[-1])
    assert result.get("ok"), result
    assert result["type"] == "image/jpeg"
    assert result["sha256"] == hashlib.sha256(PHOTO.read_bytes()).hexdigest()
    assert result["address"].startswith(f"{scheme}://127.0.0.1:")


def fetch_with_basic(server) -> tuple[int, str, bytes]:
    connection = server.connection()
    try:
        connection.request("GET", "/onvif/snapshot", headers=server.authorization(server.onvif_login))
        answer = connection.getresponse()
        return answer.status, answer.getheader("Content-Type", ""), answer.read()
    finally:
        connection.close()


@pytest.mark.parametrize("program,reason", [
    # Answers, but never ends within the time.
    ("printf 'Content-Type: image/jpeg\\r\\n\\r\\n'; exec sleep 60\n", b"did not answer in time"),
    ("exit 0\n", b"did not give a JPEG"),
    ("printf 'Content-Type: text/html\\r\\n\\r\\n<p>no</p>'\n", b"did not give a JPEG"),
    ("printf 'Status: 500 Oops\\r\\nContent-Type: image/jpeg\\r\\n\\r\\n'; cat " + str(PHOTO) + "\n",
     b"did not give a JPEG"),
    # Over the size the program passes on: 3 MiB.
    ("printf 'Content-Type: image/jpeg\\r\\n\\r\\n\\377\\330\\377'; exec head -c 3145728 /dev/zero\n",
     b"larger than"),
])
def test_a_source_that_gives_no_picture_is_a_503_that_says_why(camera, program, reason):
    case, server = camera
    case.write(PROGRAM, program)
    status, kind, body = fetch_with_basic(server)
    assert (status, kind.split(";")[0]) == (503, "text/plain"), body
    assert reason in body


def test_the_picture_goes_out_whole_and_a_missing_program_is_a_503(camera):
    case, server = camera
    assert fetch_with_basic(server) == (200, "image/jpeg", PHOTO.read_bytes())
    case.write("/defconf/onvif.conf", "SNAPSHOT_URI=/cgi-bin/none.cgi\n")
    status, _, body = fetch_with_basic(server)
    assert status == 503 and b"/cgi-bin/none.cgi is not there" in body
