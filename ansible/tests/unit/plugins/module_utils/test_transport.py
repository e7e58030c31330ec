# -*- coding: utf-8 -*-
# The pin is checked on the connected socket before a byte of the request is written, against a
# TLS server of the test's own that records every byte it is sent; a camera not reached is
# unreachable, one that refuses the TLS is not.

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
