"""What stands between the network and the camera's settings, through both real servers: the login
of the shipped configurations (401 without it or with a wrong password, for the page and the
program alike, and sensor.cgi never started), the request headers reaching the program as HTTP_*
variables (a cross-site save refused, a same-origin one saved, REMOTE_USER and REMOTE_ADDR in the
audit line), and the bounds on the body size: the program's own, and lighttpd's before it."""

import http.client
import re
import shutil
import subprocess
from pathlib import Path
from urllib.parse import urlsplit

import pytest

from conftest import Served
from webserver import SERVERS

SAVE_MESSAGES = [b"TYPE=IMAGE,2A_WB_SAVE=1\n", b"TYPE=IMAGE,RELOAD=1\n"]
REFUSED = b"cross-site request refused\r\n"
BODY_LIMIT = 64 * 1024  # lighttpd's server.max-request-size
PROGRAM_BODY_LIMIT = 4096
OVER_LIMIT = b"getcgivars(): Content-Length over the limit of 4096 bytes.\n"
LOGIN_PAGE = (Path(__file__).resolve().parents[2] / "web" / "page" / "status-401.html").read_bytes()


@pytest.mark.parametrize(
    "login",
    [False, ("admin", "wrong"), ("root", None), ("admin", "")],
    ids=["none", "wrong-password", "other-user", "empty-password"],
)
def test_no_way_in_without_the_password(served: Served, login):
    if login and login[1] is None:
        login = ("root", served.server.login[1])
    stored = served.case.read("/sysconf/conf.img")
    for path in ("/", "/settings.json", "/cgi-bin/sensor.cgi", "/cgi-bin/sensor.cgi?reset=1"):
        reply = served.request("GET", path, login=login)
        assert reply.status == 401, path
        assert "Basic" in reply.headers["WWW-Authenticate"]
        # Said in words, the page's own login page, not the server's status line.
        assert reply.body == LOGIN_PAGE, path
    headers = {"Content-Type": "application/x-www-form-urlencoded"}
    reply = served.request("POST", "/cgi-bin/sensor.cgi", b"brightness=1", headers, login=login)
    assert reply.status == 401
    assert served.messages() == []
    assert served.case.read("/sysconf/conf.img") == stored


def test_the_login_pages_style_and_robots_txt_open_nothing_else(served: Served):
    """lighttpd gives the login page's style and robots.txt without a login (busybox httpd asks
    for it everywhere); no path near them opens anything else."""
    if served.server.kind != "lighttpd":
        pytest.skip("busybox httpd asks for the login on every path")
    page = Path(__file__).resolve().parents[2] / "web" / "page"
    for path in ("/login.css", "/robots.txt"):
        reply = served.request("GET", path, login=False)
        assert (reply.status, reply.body) == (200, (page / path[1:]).read_bytes()), path
    for path in ("/login.css/../settings.json", "/robots.txt/../cgi-bin/sensor.cgi", "/x/login.css",
                 "/login.cssx", "/style.css"):
        assert served.request("GET", path, login=False).status == 401, path


def test_the_onvif_route_opens_nothing_else(served: Served):
    """onvif.cgi's address needs no server login (the program checks its own); no path that
    reaches anything else through it does."""
    if served.server.onvif_program is None:
        pytest.skip("onvif.cgi is not built in this configuration")
    for path in ("/onvif/../cgi-bin/sensor.cgi", "/onvif/device_service/../../cgi-bin/sensor.cgi",
                 "/cgi-bin/onvif.cgi/../sensor.cgi", "/onvif/../settings.json", "/onvif/x.html"):
        reply = served.request("GET", path, login=False)
        assert reply.status == 401, path
    address = urlsplit(served.server.onvif_url)
    # Both servers pass a Digest Authorization header on, so both say that Digest is taken.
    for operation, expected in (("GetSystemDateAndTime", b"GetSystemDateAndTimeResponse"),
                                ("GetServiceCapabilities", b'HttpDigest="true"')):
        body = (b'<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body><'
                + operation.encode() +
                b' xmlns="http://www.onvif.org/ver10/device/wsdl"/></s:Body></s:Envelope>')
        connection = http.client.HTTPConnection(address.hostname, address.port, timeout=30)
        try:
            connection.request("POST", address.path, body=body,
                               headers={"Content-Type": "application/soap+xml"})
            reply = connection.getresponse()
            assert reply.status == 200 and expected in reply.read(), operation
        finally:
            connection.close()


# Client addresses and whether the shipped busybox-onvif.conf lets them ask.
ONVIF_CLIENTS = {"192.168.1.20": True, "10.1.2.3": True, "172.16.9.9": True, "169.254.7.7": True,
                 "127.0.0.1": True, "203.0.113.5": False, "172.32.0.1": False}


@pytest.mark.skipif(shutil.which("unshare") is None or shutil.which("ip") is None,
                    reason="needs unshare and ip for a network namespace of its own")
def test_busybox_onvif_conf_lets_the_lan_ask(tmp_path: Path):
    """busybox httpd with the shipped ONVIF configuration, in a network namespace of the test's
    own where each client address is one of its interfaces: every address of a camera's network
    gets an answer (404: the folder is empty), any other a 403."""
    addresses = " ".join(ONVIF_CLIENTS)
    script = (
        'ip link set lo up && for a in $ADDRESSES; do ip addr add "$a/32" dev lo; done\n'
        'busybox httpd -f -p 8080 -h "$ROOT" -c "$CONF" & server=$!\n'
        # Until it listens (a refused connection is curl's 7), boundedly.
        "tries=0; until curl -s -o /dev/null http://127.0.0.1:8080/; do\n"
        "  tries=$((tries + 1)); [ $tries -lt 200 ] || exit 9; sleep 0.05; done\n"
        'for a in $ADDRESSES; do curl -s -o /dev/null -w "$a %{http_code}\\n" '
        '--interface "$a" http://127.0.0.1:8080/x; done\n'
        'kill $server\n')
    root = tmp_path / "www"
    root.mkdir()
    done = subprocess.run(
        ["unshare", "--net", "--map-root-user", "sh", "-c", script], capture_output=True,
        text=True, timeout=60, env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "ADDRESSES": addresses,
                                    "ROOT": str(root), "CONF": str(SERVERS / "busybox-onvif.conf")})
    answers = dict(line.split() for line in done.stdout.splitlines())
    assert answers == {a: "404" if allowed else "403" for a, allowed in ONVIF_CLIENTS.items()}, done


def test_the_password_lets_the_page_in(served: Served):
    page = served.request("GET", "/")
    assert page.status == 200 and b"<html" in page.body.lower()
    assert served.request("GET", "/settings.json").status == 200
    assert served.get().status == 200


def test_a_cross_site_save_through_the_server_is_refused(served: Served):
    stored = served.case.read("/sysconf/conf.img")
    foreign = {"Origin": "http://evil.example", "Sec-Fetch-Site": "cross-site"}
    reply = served.post("brightness=0", foreign)
    assert (reply.status, reply.body) == (200, REFUSED)
    # Without fetch metadata the server's Host reaches the program to be compared with Origin.
    reply = served.post("brightness=0", {"Origin": "http://127.0.0.1:1"})
    assert reply.body == REFUSED
    reply = served.post("reset=1", {"Sec-Fetch-Site": "cross-site"})
    assert reply.body == REFUSED
    assert served.messages() == []
    assert served.case.read("/sysconf/conf.img") == stored
    # A plain report is answered whoever asks.
    assert served.get("", foreign).body.startswith(b'{"brightness":"128"')


def test_a_same_origin_save_is_logged_with_the_login_and_address(served: Served):
    log = served.case.listen_log()
    served.server.stop()
    served.server.start()
    origin = served.server.base_url
    reply = served.post("brightness=140", {"Origin": origin, "Sec-Fetch-Site": "same-origin"})
    assert reply.status == 200 and b'"brightness":"140"' in reply.body
    assert served.messages() == SAVE_MESSAGES
    # A server gives no Host-less request to the program: the Origin matches the Host it passed.
    reply = served.post("brightness=141", {"Origin": origin})
    assert b'"brightness":"141"' in reply.body
    lines = [re.sub(rb"^<13>.*? sensor\.cgi\[\d+\]: ", b"", m) for m in log.messages()]
    assert lines == [b"save by admin from 127.0.0.1: brightness 128 -> 140",
                     b"save by admin from 127.0.0.1: brightness 140 -> 141"]


def form_of_size(size: int) -> bytes:
    form = b"brightness=140&padding="
    return form + b"x" * (size - len(form))


def test_a_body_over_the_bounds_is_refused(served: Served):
    stored = served.case.read("/sysconf/conf.img")
    if served.server.kind == "lighttpd":
        # lighttpd answers on the headers alone and then closes the connection, which may cut a
        # client still sending off before it reads the answer: only the headers are sent.
        connection = served.server.connection()
        try:
            connection.putrequest("POST", "/cgi-bin/sensor.cgi")
            for name, value in served.server.authorization().items():
                connection.putheader(name, value)
            connection.putheader("Content-Type", "application/x-www-form-urlencoded")
            connection.putheader("Content-Length", str(BODY_LIMIT + 1))
            connection.endheaders()
            assert connection.getresponse().status == 413
        finally:
            connection.close()
    else:
        reply = served.post(form_of_size(BODY_LIMIT + 1))
        # busybox httpd has no bound on the body: the program refuses it unread.
        assert (reply.status, reply.body) == (200, OVER_LIMIT)
    # Both servers pass a body under their bound on; the program takes one at its own.
    assert served.post(form_of_size(PROGRAM_BODY_LIMIT + 1)).body == OVER_LIMIT
    assert served.messages() == []
    assert served.case.read("/sysconf/conf.img") == stored
    reply = served.post(form_of_size(PROGRAM_BODY_LIMIT).replace(b"=140", b"=141"))
    assert reply.status == 200 and b'"brightness":"141"' in reply.body
