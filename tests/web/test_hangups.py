"""A client that hangs up in the middle of a save, through the real servers: the connection is
reset (RST) at 0.05 to 1.5 s into the request, over HTTPS through lighttpd, through stunnel to
busybox httpd, and for an ONVIF save through lighttpd. lighttpd sends the program SIGTERM and
closes its pipes then; stunnel closes its connection to busybox httpd, whose process for the
connection ends at its next write to it, leaving the program a closed output (busybox sends no
signal). Each time the settings file is whole, and when it holds the new value the daemon has
both messages. Each round waits for every process of the request to end, not for a time."""

import base64
import re
import socket
import struct
import sys
import time

import pytest

from conftest import Served, serve
from onvif_login import envelope

SAVE_MESSAGES = [b"TYPE=IMAGE,2A_WB_SAVE=1\n", b"TYPE=IMAGE,RELOAD=1\n"]
ROUNDS = 20
FIRST, LAST = 0.05, 1.5
BRIGHTNESS = re.compile(rb"^IMG_BRIGHTNESS=\d+$", re.M)
TT = "http://www.onvif.org/ver10/schema"
TIMG = "http://www.onvif.org/ver20/imaging/wsdl"
# route: the server, and whether the save is onvif.cgi's.
ROUTES = {"lighttpd": ("lighttpd", False), "stunnel-busybox": ("busybox", False),
          "onvif-lighttpd": ("lighttpd", True)}


def save_request(served: Served, value: int, onvif: bool) -> tuple[socket.socket, bytes]:
    """A connected socket and the bytes of a save of brightness = value."""
    server = served.server
    user, password = server.onvif_login if onvif else server.login
    if not onvif:
        token = base64.b64encode(f"{user}:{password}".encode()).decode()
        return server.socket(), request_bytes("/cgi-bin/sensor.cgi", server.port, (
            f"Authorization: Basic {token}\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"), f"brightness={value}".encode())
    headers = "Content-Type: application/soap+xml; charset=utf-8\r\n"
    body = envelope(user, password, (
        f'<SetImagingSettings xmlns="{TIMG}"><VideoSourceToken>VideoSource_1</VideoSourceToken>'
        f'<ImagingSettings><Brightness xmlns="{TT}">{value}</Brightness></ImagingSettings>'
        "</SetImagingSettings>"))
    return server.socket(), request_bytes("/onvif/imaging_service", server.port, headers, body)


def request_bytes(path: str, port: int, headers: str, body: bytes) -> bytes:
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{headers}"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


def reset(connection: socket.socket) -> None:
    # A zero linger time makes close() send RST: the connection is torn, not ended.
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    connection.close()


@pytest.mark.parametrize("route", ROUTES)
def test_a_save_torn_by_a_reset_still_tells_the_daemon(schema, route):
    kind, onvif = ROUTES[route]
    served = serve(schema, kind, tls=True)
    try:
        if onvif and served.server.onvif_program is None:
            pytest.skip("onvif.cgi is not built in this configuration")
        idle = served.server.processes()
        stored = served.case.read("/sysconf/conf.img")
        told = 0
        for round_ in range(ROUNDS):
            value = 100 + round_
            saved = BRIGHTNESS.sub(f"IMG_BRIGHTNESS={value}".encode(), stored)
            connection, data = save_request(served, value, onvif)
            connection.sendall(data)
            # The moment of the hang-up is what the round tests.
            time.sleep(FIRST + (LAST - FIRST) * round_ / (ROUNDS - 1))
            reset(connection)
            served.server.wait_until_only(idle)
            now = served.case.read("/sysconf/conf.img")
            messages = served.messages()[2 * told:]
            assert now in (stored, saved), (round_, now)
            assert messages == (SAVE_MESSAGES if now == saved else []), round_
            told += now == saved
            stored = now
        sys.stdout.write(f"{route}: {told} of {ROUNDS} torn saves told the daemon, "
                         f"{ROUNDS - told} reset before the file was replaced\n")
        # A reset that a loaded machine lets come before the program has replaced the file leaves
        # the old file and tells nothing, which is whole too; most rounds come later.
        assert told >= ROUNDS // 2
    finally:
        served.server.stop()
        sys.stderr.write(served.server.log())
        served.case.close()
