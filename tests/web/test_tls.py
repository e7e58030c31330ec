"""The page and the program over HTTPS as shipped: lighttpd with mod_openssl, and busybox httpd
behind stunnel, each with a certificate of tools/web-cert. Real clients only: curl with the
certificate as its trust anchor for a whole session, http.client for the headers of every answer
(test_tls_scan.py: testssl.sh for what the TLS configurations offer). lighttpd's plain-HTTP port answers with a
redirect and nothing else; lighttpd-http.conf keeps plain HTTP for a camera without a
certificate."""

import gzip
import http.client
import json
import re
import socket
import subprocess
import time
from urllib.parse import urlsplit

import pytest

from conftest import Served, serve

SAVE_MESSAGES = [b"TYPE=IMAGE,2A_WB_SAVE=1\n", b"TYPE=IMAGE,RELOAD=1\n"]
POLICY = ("default-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
          "frame-ancestors 'none'")
# On every answer through lighttpd, whatever it is.
EVERY_ANSWER = {
    "X-Content-Type-Options": "nosniff",
    "X-Frame-Options": "DENY",
    "Referrer-Policy": "same-origin",
    "Content-Security-Policy": POLICY,
}
PROGRAM = "/cgi-bin/sensor.cgi"


def curl(served: Served, *args: str, login: bool = True) -> subprocess.CompletedProcess:
    server = served.server
    command = ["curl", "--silent", "--show-error", "--cacert", str(server.certificate),
               "--write-out", "\n%{http_code}"]
    if login:
        command += ["--user", ":".join(server.login)]
    return subprocess.run(command + list(args), capture_output=True, timeout=60)


def answer(done: subprocess.CompletedProcess) -> tuple[int, bytes]:
    body, _, status = done.stdout.rpartition(b"\n")
    return int(status), body


@pytest.mark.parametrize("https", ["lighttpd", "busybox"], indirect=True)
def test_a_curl_session_over_tls(https: Served):
    url = https.server.url(PROGRAM)
    assert url.startswith("https://127.0.0.1:")
    stored = https.case.read("/sysconf/conf.img")
    # The login is asked for, and nothing done without it. lighttpd answers a post without a
    # login before it reads the body, then ends the HTTP/2 stream with NO_ERROR, as HTTP/2
    # allows; Debian 12's curl (7.88) takes that for a framing error (exit 92) instead of showing
    # the 401, so that one request goes over HTTP/1.1.
    done = curl(https, "--http1.1", "--data", "brightness=1", url, login=False)
    status, body = answer(done)
    assert status == 401 and b"brightness" not in body, done.stderr
    status, body = answer(curl(https, url, login=False))
    assert status == 401 and b"brightness" not in body
    assert https.case.read("/sysconf/conf.img") == stored
    status, body = answer(curl(https, url))
    assert status == 200 and json.loads(body)["brightness"] == "128"
    status, body = answer(curl(https, "--data", "brightness=140&mirror=on", url))
    assert status == 200
    assert (json.loads(body)["brightness"], json.loads(body)["mirror"]) == ("140", "on")
    assert b"IMG_BRIGHTNESS=140\n" in https.case.read("/sysconf/conf.img")
    assert https.messages() == SAVE_MESSAGES
    status, body = answer(curl(https, url))
    assert status == 200 and json.loads(body)["brightness"] == "140"
    # The certificate is what makes curl trust the server: without it as anchor, no session.
    done = subprocess.run(["curl", "--silent", "--user", ":".join(https.server.login), url],
                          capture_output=True, timeout=60)
    assert done.returncode == 60 and done.stdout == b""  # peer certificate cannot be verified


@pytest.mark.parametrize(
    "method, path",
    [("GET", "/"), ("GET", PROGRAM + "?brightness=1"), ("POST", PROGRAM), ("GET", "/nothing")],
    ids=["page", "save-by-get", "save-by-post", "missing"],
)
def test_plain_http_answers_only_a_redirect(https: Served, method, path):
    stored = https.case.read("/sysconf/conf.img")
    hosts = {"127.0.0.1": "127.0.0.1", f"127.0.0.1:{https.server.http_port}": "127.0.0.1",
             "camera.local": "camera.local", "[fd00::2]:80": "[fd00::2]"}
    for host, name in hosts.items():
        connection = http.client.HTTPConnection("127.0.0.1", https.server.http_port, timeout=30)
        # Sent with the login, as a browser that had it would: it is refused all the same.
        headers = {"Host": host, **https.server.authorization()}
        body = b"brightness=1" if method == "POST" else None
        connection.request(method, path, body=body, headers=headers)
        reply = connection.getresponse()
        content = reply.read()
        connection.close()
        assert (reply.status, reply.headers["Location"]) == (
            301, f"https://{name}:{https.server.port}{path}"), host
        assert content == b"" and "WWW-Authenticate" not in reply.headers
    # Without a Host to send it to: refused, and still no login asked.
    with socket.create_connection(("127.0.0.1", https.server.http_port), timeout=30) as raw:
        raw.sendall(f"{method} {path} HTTP/1.0\r\nContent-Length: 0\r\n\r\n".encode())
        head = raw.makefile("rb").read().split(b"\r\n\r\n", 1)[0]
    assert head.startswith(b"HTTP/1.0 403 ") and b"WWW-Authenticate" not in head
    assert https.messages() == []
    assert https.case.read("/sysconf/conf.img") == stored


ONVIF_CLOCK = (b'<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body>'
               b'<GetSystemDateAndTime xmlns="http://www.onvif.org/ver10/device/wsdl"/>'
               b"</s:Body></s:Envelope>")


def test_onvif_on_both_ports_and_nothing_else_on_the_plain_one(https: Served):
    if https.server.onvif_program is None:
        pytest.skip("onvif.cgi is not built in this configuration")
    plain = lambda: http.client.HTTPConnection("127.0.0.1", https.server.http_port, timeout=30)
    for connection in (plain(), https.server.connection()):
        connection.request("POST", "/onvif/device_service", body=ONVIF_CLOCK,
                           headers={"Content-Type": "application/soap+xml"})
        reply = connection.getresponse()
        assert reply.status == 200 and b"GetSystemDateAndTimeResponse" in reply.read()
        connection.close()
    # A path that only passes through /onvif/ is redirected as any other.
    for path in ("/onvif/../cgi-bin/sensor.cgi", "/cgi-bin/onvif.cgi/../sensor.cgi",
                 "/onvif/x.html", "/onvif/device_service/../../settings.json"):
        connection = plain()
        connection.request("GET", path, headers=https.server.authorization())
        reply = connection.getresponse()
        assert reply.status == 301 and reply.read() == b"", path
        assert reply.headers["Location"].startswith(f"https://127.0.0.1:{https.server.port}/"), path
        connection.close()


def test_an_install_can_take_onvif_off_the_plain_port(schema):
    served = serve(schema, tls=True, plain_onvif=False)
    try:
        if served.server.onvif_program is None:
            pytest.skip("onvif.cgi is not built in this configuration")
        connection = http.client.HTTPConnection("127.0.0.1", served.server.http_port, timeout=30)
        connection.request("POST", "/onvif/device_service", body=ONVIF_CLOCK,
                           headers={"Content-Type": "application/soap+xml"})
        reply = connection.getresponse()
        assert reply.status == 301 and reply.read() == b""
        assert reply.headers["Location"].startswith(f"https://127.0.0.1:{served.server.port}/")
        connection.close()
        # HTTPS still serves it.
        connection = served.server.connection()
        connection.request("POST", "/onvif/device_service", body=ONVIF_CLOCK,
                           headers={"Content-Type": "application/soap+xml"})
        assert connection.getresponse().status == 200
        connection.close()
    finally:
        served.server.stop()
        served.case.close()


# The Cache-Control of each kind of answer: the program's are never stored; the page's scripts,
# style and pictures keep a day once logged in; the page and its schema are asked again each
# time; a 401 is not kept.
CACHE_CONTROL = [
    ("/", True, "private, no-cache"),
    ("/index.html", True, "private, no-cache"),
    ("/settings.json", True, "private, no-cache"),
    ("/app.js", True, "private, max-age=86400"),
    ("/style.css", True, "private, max-age=86400"),
    ("/sample.svg", True, "private, max-age=86400"),
    ("/favicon.svg", True, "private, max-age=86400"),
    (PROGRAM, True, "no-store"),
    (PROGRAM + "?brightness=300", True, "no-store"),
    ("/", False, "private, no-cache"),
    ("/app.js", False, None),
    (PROGRAM, False, "no-store"),
]


def test_the_headers_of_every_answer(https: Served):
    for path, login, cache_control in CACHE_CONTROL:
        reply = https.request("GET", path, login=login)
        assert reply.status == (200 if login else 401), path
        for header, value in EVERY_ANSWER.items():
            assert reply.headers.get_all(header) == [value], (path, login, header)
        assert reply.headers.get_all("Cache-Control") == (
            [cache_control] if cache_control else None), (path, login)
        # HSTS only when asked for (below).
        assert "Strict-Transport-Security" not in reply.headers, path
    # The program's own header block goes out as it wrote it, a save's as a report's.
    for reply in (https.get(), https.post("brightness=140"), https.get("brightness=300")):
        assert reply.headers["Content-Type"] == "text/plain"
        assert reply.headers["Expires"] == "Thu, 01 Dec 1994 16:00:00 GMT"
        assert reply.headers["Cache-Control"] == "no-store"
    assert https.get().body.startswith(b'{"brightness":"140"')
    # Headers on the server's own answers too.
    missing = https.request("GET", "/nothing.js")
    assert missing.status == 404
    assert all(missing.headers[h] == v for h, v in EVERY_ANSWER.items())


def test_the_page_goes_out_compressed_and_the_program_as_written(https: Served):
    for path in ("/", "/app.js", "/style.css", "/settings.json", "/favicon.svg"):
        reply = https.request("GET", path, headers={"Accept-Encoding": "gzip"})
        assert reply.headers["Content-Encoding"] == "gzip", path
        plain = https.request("GET", path).body
        assert gzip.decompress(reply.body) == plain, path
        assert len(reply.body) < len(plain), path
    reply = https.request("GET", PROGRAM, headers={"Accept-Encoding": "gzip, br, deflate"})
    assert "Content-Encoding" not in reply.headers
    assert reply.body.startswith(b'{"brightness":"128"')


def test_hsts_only_as_an_option(schema):
    served = serve(schema, tls=True, hsts="max-age=31536000")
    try:
        for reply in (served.request("GET", "/"), served.get(),
                      served.request("GET", "/", login=False)):
            assert reply.headers.get_all("Strict-Transport-Security") == ["max-age=31536000"]
        connection = http.client.HTTPConnection("127.0.0.1", served.server.http_port, timeout=30)
        connection.request("GET", "/")
        reply = connection.getresponse()
        # Over plain HTTP a browser ignores it; it is not sent there.
        assert reply.status == 301 and "Strict-Transport-Security" not in reply.headers
        connection.close()
    finally:
        served.server.stop()
        served.case.close()


def test_plain_http_for_a_camera_without_a_certificate(schema):
    served = serve(schema, tls=False)
    try:
        assert served.server.base_url.startswith("http://")
        assert served.request("GET", "/", login=False).status == 401
        page = served.request("GET", "/")
        assert page.status == 200 and b"<html" in page.body
        report = served.get()
        assert report.status == 200 and report.headers["Cache-Control"] == "no-store"
        for header, value in EVERY_ANSWER.items():
            assert page.headers[header] == value
    finally:
        served.server.stop()
        served.case.close()


def test_a_wrong_login_over_http2_is_as_slow_as_over_http1(https: Served):
    """lighttpd delays a refused login only over HTTP/1.x (over HTTP/2 it answered at once and
    ended the connection, about 200 guesses a second from one client), so it speaks HTTP/1.1
    alone: a client that asks for HTTP/2 gets HTTP/1.1 and the delay of each guess."""
    url = https.server.url(PROGRAM)
    guesses = 4
    command = ["curl", "--silent", "--http2", "--cacert", str(https.server.certificate),
               "--user", "admin:wrong", "--write-out", "%{http_code} %{http_version}\n"]
    command += ["--output", "/dev/null", url] * guesses
    started = time.monotonic()
    done = subprocess.run(command, capture_output=True, text=True, timeout=60)
    elapsed = time.monotonic() - started
    assert done.stdout.splitlines() == ["401 1.1"] * guesses, done
    # Each guess after the first waits for the server's next second.
    assert elapsed > guesses - 1.5, elapsed
    # Nor is HTTP/2 offered on the plain port (h2c).
    plain = f"http://127.0.0.1:{https.server.http_port}/onvif/device_service"
    done = subprocess.run(["curl", "--silent", "--http2-prior-knowledge", "--data-binary",
                           ONVIF_CLOCK.decode(), "--header", "Content-Type: application/soap+xml",
                           "--write-out", "%{http_version}", plain],
                          capture_output=True, text=True, timeout=60)
    assert not done.stdout.endswith("2"), done


def raw_answer(served: Served, request: bytes) -> tuple[bytes, bytes]:
    """The head (status line and headers) and body of lighttpd's answer to a request written by
    hand, which may be refused before it is all sent."""
    with served.server.socket() as connection:
        try:
            connection.sendall(request)
        except OSError:
            pass  # refused and closed while the body was still going out
        received = b""
        try:
            while chunk := connection.recv(65536):
                received += chunk
        except OSError:
            pass  # the close after the answer may come as a reset
    head, _, body = received.partition(b"\r\n\r\n")
    return head, body


def test_lighttpds_own_error_answers(https: Served):
    """A range past a file's end gets the whole file with every header (lighttpd's 416 dropped
    them). What lighttpd refuses while it still reads a request, before any configuration
    applies, goes out without them, as the README says: its bare status page, no script."""
    login = https.server.authorization()["Authorization"].encode()
    reply = https.request("GET", "/app.js", headers={"Range": "bytes=99999999-"})
    assert reply.status == 200 and reply.body == https.request("GET", "/app.js").body
    for header, value in EVERY_ANSWER.items():
        assert reply.headers.get_all(header) == [value], header
    host = b"Host: 127.0.0.1\r\n"
    refusals = {
        b"400": b"GET /a%00b HTTP/1.1\r\n" + host + b"\r\n",
        b"413": (b"POST " + PROGRAM.encode() + b" HTTP/1.1\r\n" + host + b"Authorization: " + login
                 + b"\r\nContent-Length: 71680\r\n\r\n" + b"b" * 71680),
        b"501": b"BREW / HTTP/1.1\r\n" + host + b"\r\n",
    }
    for status, request in refusals.items():
        head, body = raw_answer(https, request)
        assert head.startswith(b"HTTP/1.1 " + status + b" "), head
        assert b"Content-Type: text/html\r\n" in head
        assert not any(name.encode() in head for name in EVERY_ANSWER), head
        assert b"<script" not in body.lower() and status in body


def test_onvif_gives_the_address_of_the_scheme_it_was_asked_by(https: Served):
    """GetServices and GetCapabilities over HTTPS name the HTTPS address, so that a client that
    came by HTTPS stays there for its changes; over the plain port, the plain one."""
    if https.server.onvif_program is None or https.server.kind != "lighttpd":
        pytest.skip("lighttpd with onvif.cgi serves ONVIF on both ports")
    server = https.server
    plain = http.client.HTTPConnection("127.0.0.1", server.http_port, timeout=30)
    expected = {f"https://127.0.0.1:{server.port}/onvif/device_service": server.connection(),
                f"http://127.0.0.1:{server.http_port}/onvif/device_service": plain}
    for operation in ("GetServices", "GetCapabilities"):
        body = ONVIF_CLOCK.replace(b"GetSystemDateAndTime", operation.encode())
        body = body.replace(b"/>", b"><IncludeCapability>false</IncludeCapability></"
                            + operation.encode() + b">") if operation == "GetServices" else body
        for address, connection in expected.items():
            connection.request("POST", "/onvif/device_service", body=body,
                               headers={"Content-Type": "application/soap+xml",
                                        "Host": f"127.0.0.1:{urlsplit(address).port}"})
            reply = connection.getresponse()
            text = reply.read()
            assert reply.status == 200, text
            found = set(re.findall(rb"<t\w*:XAddr>([^<]*)</t\w*:XAddr>", text))
            assert found == {address.encode()}, (operation, found)
    for connection in expected.values():
        connection.close()
