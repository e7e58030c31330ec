# -*- coding: utf-8 -*-
# HTTPS requests to a camera, with Python's own http.client and ssl: Basic authentication, and,
# when the play pins the camera's certificate, its SHA-256 checked on the connected socket before
# a byte of the first request (and so of the login) is written. A task's requests follow each
# other on one connection while the camera keeps it open, so that a task costs one TLS handshake,
# not one a request. Every failure is a TransportError saying whether the camera was reached.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import base64
import hashlib
import re
import select
import socket
import ssl
import time

from ansible.module_utils.six.moves import http_client

# The fingerprint's digest, and how many hex digits it has.
PIN_DIGEST = "sha256"
PIN_DIGITS = 64
USER_AGENT = "sensorcgi.camera"
UNREACHABLE = "unreachable"
# Said of a request to change something whose answer never came, or came from the web server
# alone: the camera may have made the change before the answer was lost.
MAY_HAVE_TAKEN = " (the camera may have taken the request)"
# A kept connection carries the next request only this soon after its last answer: a camera's
# web server closes one idle for a few seconds, and a save sent on a connection the camera was
# closing could not be told from one it took (a busy camera's retries wait longer than this).
REUSE_WITHIN_SECONDS = 1.0
# How a server that closed a kept connection shows it to the next request on it.
CLOSED_BY_THE_CAMERA = (http_client.RemoteDisconnected, ConnectionResetError, BrokenPipeError,
                        ssl.SSLEOFError)


class TransportError(Exception):
    """A request that got no answer. unreachable: the camera was not reached (nothing of the
    request arrived, or its answer never came)."""

    def __init__(self, message, unreachable=False):
        super(TransportError, self).__init__(message)
        self.message = message
        self.unreachable = unreachable


class PinMismatch(TransportError):
    """The camera's certificate is not the pinned one."""


def normal_fingerprint(text):
    """The SHA-256 fingerprint as 64 lower-case hex digits, from the form a camera's
    certificate tools print ("SHA-256 Fingerprint=AB:CD:..." or "...: AB:CD:..."), with or
    without its colons; None if it is not one."""
    digits = re.sub(r"[\s:]", "", text.split("=")[-1].split(": ")[-1]).lower()
    return digits if re.match(r"^[0-9a-f]{%d}$" % PIN_DIGITS, digits) else None


def colons(digits):
    return ":".join(digits[i:i + 2] for i in range(0, len(digits), 2)).upper()


def check_pin(tls_socket, expected):
    """Raises PinMismatch, the socket closed, unless the peer's certificate has the pinned
    digest."""
    der = tls_socket.getpeercert(binary_form=True)
    seen = hashlib.new(PIN_DIGEST, der).hexdigest() if der else "none"
    if seen != expected:
        tls_socket.close()
        raise PinMismatch("certificate fingerprint mismatch: the camera presented SHA-256 %s, "
                          "the play pins %s" % (colons(seen), colons(expected)))


class PinnedConnection(http_client.HTTPSConnection):
    """An HTTPS connection whose connect() ends with the pin's check: http.client writes the
    request only once connect() has returned."""

    def __init__(self, host, port, context, pin, timeout):
        http_client.HTTPSConnection.__init__(self, host, port, timeout=timeout, context=context)
        self._context_for_pin = context
        self._pin = pin

    def connect(self):
        plain = socket.create_connection((self.host, self.port), self.timeout)
        try:
            tls = self._context_for_pin.wrap_socket(plain, server_hostname=self.host)
        except BaseException:
            plain.close()
            raise
        if self._pin:
            check_pin(tls, self._pin)
        self.sock = tls


def make_context(pin, ca_path, validate_certs):
    """The TLS context: a pin stands in for the certificate authority and the names (the
    camera's own self-signed certificate is judged by its digest alone); otherwise the system's
    or ca_path's authorities, with the name checked, unless validate_certs is off."""
    if pin:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        return context
    context = ssl.create_default_context(cafile=ca_path)
    if not validate_certs:
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    return context


class Endpoint:
    """host:port over HTTPS with a login."""

    def __init__(self, host, port, username, password, timeout, pin=None, ca_path=None,
                 validate_certs=True, connection_class=PinnedConnection, clock=time.monotonic):
        self.host, self.port, self.timeout, self.pin = host, port, timeout, pin
        credentials = ("%s:%s" % (username, password)).encode("utf-8")
        self._authorization = "Basic " + base64.b64encode(credentials).decode("ascii")
        self._connection_class = connection_class
        self._context = None
        self._ca_path, self._validate = ca_path, validate_certs
        self._clock = clock
        # The connection the camera kept open after the last answer, and when that answer came.
        self._kept, self._kept_since = None, 0.0

    def request(self, method, path, body=None):
        """(status, body bytes) of one request."""
        headers = {"Authorization": self._authorization, "User-Agent": USER_AGENT}
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        connection, self._kept = self._kept, None
        if connection is not None and (self._clock() - self._kept_since > REUSE_WITHIN_SECONDS
                                       or closing(connection)):
            connection.close()
            connection = None
        if connection is not None:
            try:
                return self._exchange(connection, method, path, body, headers,
                                      retry_if_closed=body is None)
            except _ClosedByTheCamera:
                # The camera closed it as the request went: a read is sent again on a
                # connection of its own; a save never is, since it may have been taken.
                pass
        return self._exchange(self._connect(), method, path, body, headers)

    def close(self):
        if self._kept is not None:
            self._kept.close()
            self._kept = None

    def _connect(self):
        if self._context is None:
            try:
                self._context = make_context(self.pin, self._ca_path, self._validate)
            except (IOError, OSError, ssl.SSLError) as error:
                raise TransportError("cannot read the certificates of ca_path: %s" % error)
        connection = self._connection_class(self.host, self.port, self._context, self.pin,
                                            self.timeout)
        try:
            connection.connect()
        except PinMismatch:
            connection.close()
            raise
        except ssl.SSLError as error:
            connection.close()
            # The camera was reached: its certificate or its TLS was refused.
            raise TransportError("TLS with the camera failed: %s" % error)
        except (socket.timeout, OSError) as error:
            connection.close()
            raise TransportError("%s: %s" % (UNREACHABLE, reason(error)), unreachable=True)
        return connection

    def _exchange(self, connection, method, path, body, headers, retry_if_closed=False):
        sent = False
        kept = False
        try:
            try:
                connection.request(method, path, body=body, headers=headers)
                sent = True
                response = connection.getresponse()
                data = response.read()
            except socket.timeout:
                raise TransportError("%s: no answer within %g s%s" % (
                    UNREACHABLE, self.timeout,
                    MAY_HAVE_TAKEN if sent and body is not None else ""), unreachable=True)
            except (http_client.HTTPException, OSError) as error:
                if retry_if_closed and isinstance(error, CLOSED_BY_THE_CAMERA):
                    raise _ClosedByTheCamera()
                raise TransportError("%s: %s%s" % (
                    UNREACHABLE, reason(error),
                    MAY_HAVE_TAKEN if sent and body is not None else ""), unreachable=True)
            kept = not response.will_close
            return response.status, data
        finally:
            if kept:
                self._kept, self._kept_since = connection, self._clock()
            else:
                connection.close()


class _ClosedByTheCamera(Exception):
    """A kept connection the camera had closed before the request's answer began."""


def closing(connection):
    """Whether the camera has closed a kept connection, or is closing it: a connection waiting
    for its next request has nothing to read."""
    if connection.sock is None:
        return True
    poller = select.poll()
    poller.register(connection.sock, select.POLLIN)
    return bool(poller.poll(0))


def reason(error):
    if isinstance(error, socket.timeout):
        return "no connection within the timeout"
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return str(error) or type(error).__name__
