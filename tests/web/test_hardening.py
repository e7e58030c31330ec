"""Through both real servers: a GET or HEAD that asks for a change changes nothing and is answered
with the one line that says to use POST, while the same form by POST saves; numbers are stored as
the decimal their check read; a body that stalls part-way is answered at the program's deadline
(busybox httpd hands it on as it comes) or held by the server itself (lighttpd reads the whole
body before it starts the program)."""

import socket
import time

import pytest

from conftest import Served

USE_POST = b"use POST to change settings\r\n"
SAVE_MESSAGES = [b"TYPE=IMAGE,2A_WB_SAVE=1\n", b"TYPE=IMAGE,RELOAD=1\n"]
NOT_READ = b"Couldn't read CGI input from STDIN.\n"
BODY_SECONDS = 5

CHANGES = ["brightness=2&mirror=on", "reset=1", "reload=1", "preview=1&flip=on", "brightness=300"]


@pytest.mark.parametrize("method", ["GET", "HEAD"])
def test_a_change_by_get_or_head_changes_nothing(served: Served, method):
    stored = served.case.read("/sysconf/conf.img")
    for query in CHANGES:
        reply = served.request(method, "/cgi-bin/sensor.cgi?" + query)
        assert reply.status == 200, query
        assert reply.headers["Content-Type"] == "text/plain"
        assert reply.body == (USE_POST if method == "GET" else b""), query
    assert served.messages() == []
    assert served.case.read("/sysconf/conf.img") == stored
    # A GET without a change is the report.
    assert served.get("_=1").body == served.get().body


@pytest.mark.parametrize("sent, stored", [("007", "7"), ("1.5", "1"), ("", "0"), ("-0", "0")])
def test_a_number_is_stored_in_normal_form(served: Served, sent, stored):
    reply = served.post(f"brightness={sent}")
    assert b'"brightness":"' + stored.encode() + b'"' in reply.body
    assert f"\nIMG_BRIGHTNESS={stored}\n".encode() in served.case.read("/sysconf/conf.img")
    assert served.messages() == SAVE_MESSAGES


def test_a_body_that_stalls_part_way(served: Served):
    stored = served.case.read("/sysconf/conf.img")
    head = (
        "POST /cgi-bin/sensor.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 100\r\n"
        + "".join(f"{k}: {v}\r\n" for k, v in served.server.authorization(None).items())
        + "\r\n"
    ).encode()
    with socket.create_connection(("127.0.0.1", served.server.port), timeout=20) as client:
        client.sendall(head + b"brightness=140")
        started = time.monotonic()
        if served.server.kind == "busybox":
            reply = b""
            while chunk := client.recv(4096):
                reply += chunk
            # The program's own deadline, then its answer.
            assert reply.endswith(b"\r\n\r\n" + NOT_READ), reply
            assert time.monotonic() - started >= BODY_SECONDS - 0.5
        else:
            # lighttpd reads the whole body before it starts the program: the rest, sent after
            # longer than the program would wait, still makes a save.
            time.sleep(BODY_SECONDS + 1)  # the client's pace
            client.sendall(b"&pad=" + b"x" * (100 - len(b"brightness=140&pad=")))
            reply = b""
            while chunk := client.recv(4096):
                reply += chunk
            assert b'"brightness":"140"' in reply, reply
            assert served.messages() == SAVE_MESSAGES
            return
    assert served.messages() == []
    assert served.case.read("/sysconf/conf.img") == stored
