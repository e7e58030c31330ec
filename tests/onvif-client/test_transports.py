"""onvif.cgi reached as HTTP clients reach it: HTTP Digest through lighttpd with curl (whose
first POST has an empty body, waiting for the challenge) and with python-requests (which sends
the body first); and keep-alive clients through busybox httpd, which closes the connection after
each answer, so that the program must say so or a client sends its next request into a closed
connection."""

import base64
import hashlib
import http.client
import os
import subprocess
import sys
import xml.etree.ElementTree as ET
from datetime import datetime, timezone
from pathlib import Path

import pytest
import requests
from requests.auth import HTTPDigestAuth

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))

from conftest import serving  # noqa: E402

SOAP = "application/soap+xml; charset=utf-8"
ENV = "http://www.w3.org/2003/05/soap-envelope"
TT = "http://www.onvif.org/ver10/schema"
TIMG = "http://www.onvif.org/ver20/imaging/wsdl"
TDS = "http://www.onvif.org/ver10/device/wsdl"
WSSE = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"
WSU = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"
DIGEST = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest"
READ = (f'<GetImagingSettings xmlns="{TIMG}"><VideoSourceToken>VideoSource_1</VideoSourceToken>'
        "</GetImagingSettings>")
CLOCK = f'<GetSystemDateAndTime xmlns="{TDS}"/>'
# Consecutive requests a keep-alive client sends through busybox httpd.
KEEP_ALIVE_REQUESTS = 20


def envelope(operation: str, header: str = "") -> bytes:
    return f'<s:Envelope xmlns:s="{ENV}">{header}<s:Body>{operation}</s:Body></s:Envelope>'.encode()


def username_token(user: str, password: str) -> str:
    nonce = os.urandom(16)
    created = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    digest = base64.b64encode(hashlib.sha1(nonce + created.encode() + password.encode()).digest()).decode()
    return (f'<s:Header><Security xmlns="{WSSE}"><UsernameToken><Username>{user}</Username>'
            f'<Password Type="{DIGEST}">{digest}</Password><Nonce>{base64.b64encode(nonce).decode()}</Nonce>'
            f'<Created xmlns="{WSU}">{created}</Created></UsernameToken></Security></s:Header>')


def brightness(answer: bytes) -> str:
    return ET.fromstring(answer).find(f".//{{{TT}}}Brightness").text


@pytest.fixture
def server(request):
    with serving(request.param) as (_, web):
        yield web


@pytest.mark.parametrize("server", ["lighttpd"], indirect=True)
def test_curl_digest_logs_in(server, tmp_path):
    body = tmp_path / "read.xml"
    body.write_bytes(envelope(READ))
    user, password = server.onvif_login

    def curl(secret: str) -> tuple[str, bytes]:
        done = subprocess.run(
            ["curl", "-sS", "--digest", "-u", f"{user}:{secret}", "-H", f"Content-Type: {SOAP}",
             "--data-binary", f"@{body}", "-o", "-", "-w", "\n%{http_code}", server.onvif_url],
            capture_output=True, timeout=60)
        assert done.returncode == 0, done.stderr
        answer, _, status = done.stdout.rpartition(b"\n")
        return status.decode(), answer

    status, answer = curl(password)
    assert status == "200" and brightness(answer) == "128"
    assert curl(password + "x")[0] == "401"


@pytest.mark.parametrize("server", ["lighttpd"], indirect=True)
def test_requests_digest_logs_in(server):
    with requests.Session() as session:
        session.auth = HTTPDigestAuth(*server.onvif_login)
        for _ in range(3):
            answer = session.post(server.onvif_url, data=envelope(READ), headers={"Content-Type": SOAP},
                                  timeout=60)
            assert answer.status_code == 200 and brightness(answer.content) == "128"


@pytest.mark.parametrize("server", ["busybox"], indirect=True)
def test_keep_alive_clients_through_busybox(server):
    """requests' session and http.client keep their connection for the next request unless
    the answer says it closes; every one of them must be answered."""
    user, password = server.onvif_login

    def request_body(number: int) -> bytes:
        # Before a login and with one, in turn.
        return envelope(READ, username_token(user, password)) if number % 2 else envelope(CLOCK)

    answered = 0
    with requests.Session() as session:
        for number in range(KEEP_ALIVE_REQUESTS):
            answer = session.post(server.onvif_url, data=request_body(number), headers={"Content-Type": SOAP}, timeout=60)
            assert answer.status_code == 200, answer.text
            assert answer.headers["Connection"] == "close"
            answered += 1
    assert answered == KEEP_ALIVE_REQUESTS
    port = int(server.onvif_url.split(":")[2].split("/")[0])
    path = "/" + server.onvif_url.split("/", 3)[3]
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        for number in range(KEEP_ALIVE_REQUESTS):
            connection.request("POST", path, body=request_body(number), headers={"Content-Type": SOAP})
            response = connection.getresponse()
            assert response.status == 200
            assert response.getheader("Connection") == "close"
            response.read()
    finally:
        connection.close()
