# -*- coding: utf-8 -*-
# The pin is checked on the connected socket before a byte of the request is written, against a
# TLS server of the test's own that records every byte it is sent; a camera not reached is
# unreachable, one that refuses the TLS is not; a task's requests share the connection the camera
# keeps, and one the camera closed is never a save sent twice.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import base64
import hashlib
import secrets
import socket
import ssl
import subprocess
import threading

import pytest

from ansible_collections.sensorcgi.camera.plugins.module_utils.transport import (
    Endpoint, PinMismatch, TransportError, colons, normal_fingerprint)

# A password of this run alone, for the pin test to look for among the bytes that arrived.
PASSWORD = secrets.token_urlsafe(16)
# How long the keeping server waits for a connection or a request that does not come, so that a
# client that fails to make one fails its test instead of hanging it.
GIVE_UP_SECONDS = 30
ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    folder = tmp_path_factory.mktemp("certificate")
    key, cert = folder / "key.pem", folder / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key),
                    "-out", str(cert)], check=True, capture_output=True)
    der = ssl.PEM_cert_to_DER_cert(cert.read_text())
    return str(key), str(cert), hashlib.sha256(der).hexdigest()


class Server:
    """A TLS server of one connection on a free port of the loopback: it answers one request
    and keeps every byte that arrived after the handshake."""

    def __init__(self, key, cert):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.received = b""
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        plain = self.listener.accept()[0]
        with plain:
            try:
                tls = self.context.wrap_socket(plain, server_side=True)
            except (ssl.SSLError, OSError):
                return
            with tls:
                try:
                    # Until the client closes: a client that stopped at the pin sends nothing.
                    while b"\r\n\r\n" not in self.received:
                        data = tls.recv(4096)
                        if not data:
                            return
                        self.received += data
                    tls.sendall(ANSWER)
                except (ssl.SSLError, OSError):
                    return

    def done(self):
        self.thread.join()
        self.listener.close()
        return self.received


class KeepingServer:
    """A TLS server that answers requests as a camera's web server does, keeping each
    connection open for more. plan: for each connection it accepts, one after the other, how
    many requests it answers, and whether it then takes one more request and closes without
    answering it (a camera that went away as the request came). It keeps each connection's
    requests, and sets closed[i] once the i-th connection is closed."""

    def __init__(self, key, cert, plan):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(GIVE_UP_SECONDS)
        self.port = self.listener.getsockname()[1]
        self.plan = plan
        self.connections = []
        self.closed = [threading.Event() for dummy in plan]
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        for (answers, take_one_more), closed in zip(self.plan, self.closed):
            plain = self.listener.accept()[0]
            plain.settimeout(GIVE_UP_SECONDS)
            requests = []
            self.connections.append(requests)
            with self.context.wrap_socket(plain, server_side=True) as tls:
                pending = b""
                while len(requests) < answers + take_one_more:
                    while b"\r\n\r\n" not in pending:
                        data = tls.recv(4096)
                        if not data:
                            break
                        pending += data
                    if b"\r\n\r\n" not in pending:
                        # The client closed it.
                        break
                    head, pending = pending.split(b"\r\n\r\n", 1)
                    length = int(dict(line.split(b": ", 1) for line in head.split(b"\r\n")[1:]
                                      ).get(b"Content-Length", b"0"))
                    while len(pending) < length:
                        pending += tls.recv(4096)
                    requests.append(head.split(b"\r\n")[0] + b" " + pending[:length])
                    pending = pending[length:]
                    if len(requests) > answers:
                        break
                    answer = b"%d" % len(requests)
                    tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (
                        len(answer), answer))
            closed.set()

    def done(self):
        """Each connection's requests, once no further connection was made."""
        self.thread.join()
        self.listener.setblocking(False)
        with pytest.raises(BlockingIOError):
            self.listener.accept()
        self.listener.close()
        return self.connections


class Clock:
    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


def endpoint(port, **options):
    return Endpoint("127.0.0.1", port, "admin", PASSWORD, 10, **options)


def test_the_pinned_certificate_carries_the_request(certificate):
    key, cert, digest = certificate
    server = Server(key, cert)
    assert endpoint(server.port, pin=digest).request("GET", "/settings.json") == (200, b"ok")
    received = server.done()
    assert received.startswith(b"GET /settings.json HTTP/1.1\r\n")
    assert b"\r\nAuthorization: Basic " + base64.b64encode(b"admin:" + PASSWORD.encode()) + b"\r\n" in received


def test_another_certificate_is_refused_before_a_byte_of_the_request(certificate):
    key, cert, digest = certificate
    other = "%064x" % (int(digest, 16) ^ 1)
    server = Server(key, cert)
    with pytest.raises(PinMismatch) as refused:
        endpoint(server.port, pin=other).request("POST", "/cgi-bin/sensor.cgi", "brightness=1")
    assert not refused.value.unreachable
    assert refused.value.message == (
        "certificate fingerprint mismatch: the camera presented SHA-256 %s, the play pins %s" % (
            colons(digest), colons(other)))
    # Neither the login nor the request reached the server.
    assert server.done() == b""


def test_without_a_pin_the_certificate_must_be_vouched_for(certificate):
    key, cert = certificate[:2]
    server = Server(key, cert)
    with pytest.raises(TransportError) as refused:
        endpoint(server.port).request("GET", "/")
    assert "CERTIFICATE_VERIFY_FAILED" in refused.value.message and not refused.value.unreachable
    assert server.done() == b""
    server = Server(key, cert)
    assert endpoint(server.port, ca_path=cert).request("GET", "/") == (200, b"ok")
    server.done()


def test_a_port_nobody_listens_on_is_unreachable():
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    listener.close()
    with pytest.raises(TransportError) as refused:
        endpoint(port, pin="0" * 64).request("GET", "/")
    assert refused.value.unreachable
    assert refused.value.message == "unreachable: Connection refused"


@pytest.mark.parametrize("text,digits", [
    ("SHA256 Fingerprint=AB:" + "CD:" * 30 + "EF", "ab" + "cd" * 30 + "ef"),
    ("SHA-256 fingerprint: " + "0a" * 32, "0a" * 32),
    ("0A" * 32, "0a" * 32),
    ("0a" * 31, None),
    ("zz" * 32, None),
])
def test_fingerprints_are_read_in_the_forms_they_are_shown(text, digits):
    assert normal_fingerprint(text) == digits


def test_a_tasks_requests_share_the_connection_the_camera_keeps(certificate):
    key, cert, digest = certificate
    server = KeepingServer(key, cert, [(3, False)])
    camera = endpoint(server.port, pin=digest)
    assert [camera.request("GET", "/settings.json"), camera.request("GET", "/cgi-bin/sensor.cgi"),
            camera.request("POST", "/cgi-bin/sensor.cgi", "brightness=1")] == [
                (200, b"1"), (200, b"2"), (200, b"3")]
    camera.close()
    assert server.done() == [[b"GET /settings.json HTTP/1.1 ", b"GET /cgi-bin/sensor.cgi HTTP/1.1 ",
                              b"POST /cgi-bin/sensor.cgi HTTP/1.1 brightness=1"]]


def test_a_connection_the_camera_closed_is_not_used_again(certificate):
    key, cert, digest = certificate
    server = KeepingServer(key, cert, [(1, False)] * 3)
    camera = endpoint(server.port, pin=digest)
    for number, (method, body) in enumerate([("GET", None), ("GET", None), ("POST", "b=1")]):
        assert camera.request(method, "/x", body) == (200, b"1")
        server.closed[number].wait()
    assert server.done() == [[b"GET /x HTTP/1.1 "], [b"GET /x HTTP/1.1 "], [b"POST /x HTTP/1.1 b=1"]]


def test_a_read_the_camera_closed_on_is_sent_again_and_a_save_never(certificate):
    key, cert, digest = certificate
    server = KeepingServer(key, cert, [(1, True), (1, True)])
    camera = endpoint(server.port, pin=digest)
    assert camera.request("GET", "/settings.json") == (200, b"1")
    assert camera.request("GET", "/cgi-bin/sensor.cgi") == (200, b"1")
    with pytest.raises(TransportError) as lost:
        camera.request("POST", "/cgi-bin/sensor.cgi", "brightness=1")
    assert lost.value.unreachable and lost.value.message.endswith(
        " (the camera may have taken the request)")
    assert server.done() == [
        [b"GET /settings.json HTTP/1.1 ", b"GET /cgi-bin/sensor.cgi HTTP/1.1 "],
        [b"GET /cgi-bin/sensor.cgi HTTP/1.1 ", b"POST /cgi-bin/sensor.cgi HTTP/1.1 brightness=1"]]


def test_a_connection_idle_too_long_is_not_used_again(certificate):
    key, cert, digest = certificate
    server = KeepingServer(key, cert, [(2, False), (1, False)])
    clock = Clock()
    camera = endpoint(server.port, pin=digest, clock=clock)
    assert camera.request("GET", "/settings.json") == (200, b"1")
    # A busy camera's retry comes after the delay: on a connection of its own.
    clock.now += 1.5
    assert camera.request("POST", "/cgi-bin/sensor.cgi", "brightness=1") == (200, b"1")
    assert server.done() == [[b"GET /settings.json HTTP/1.1 "],
                             [b"POST /cgi-bin/sensor.cgi HTTP/1.1 brightness=1"]]
