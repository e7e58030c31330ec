# -*- coding: utf-8 -*-
# One HTTPS request to a camera, with Python's own http.client and ssl: a connection of its own
# for each request, Basic authentication, and, when the play pins the camera's certificate, its
# SHA-256 checked on the connected socket before a byte of the request (and so of the login) is
# written. Every failure is a TransportError saying whether the camera was reached at all.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import base64
import hashlib
import re
import socket
import ssl

from ansible.module_utils.six.moves import http_client

# The fingerprint's digest, and how many hex digits it has.
PIN_DIGEST = "sha256"
PIN_DIGITS = 64
USER_AGENT = "sensorcgi.camera"
UNREACHABLE = "unreachable"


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
                 validate_certs=True, connection_class=PinnedConnection):
        self.host, self.port, self.timeout, self.pin = host, port, timeout, pin
        credentials = ("%s:%s" % (username, password)).encode("utf-8")
        self._authorization = "Basic " + base64.b64encode(credentials).decode("ascii")
        self._connection_class = connection_class
        self._context = None
        self._ca_path, self._validate = ca_path, validate_certs

    def request(self, method, path, body=None):
        """(status, body bytes) of one request."""
        if self._context is None:
            try:
                self._context = make_context(self.pin, self._ca_path, self._validate)
            except (IOError, OSError, ssl.SSLError) as error:
                raise TransportError("cannot read the certificates of ca_path: %s" % error)
        headers = {"Authorization": self._authorization, "User-Agent": USER_AGENT,
                   "Connection": "close"}
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        connection = self._connection_class(self.host, self.port, self._context, self.pin,
                                            self.timeout)
        sent = False
        try:
            try:
                connection.connect()
            except PinMismatch:
                raise
            except ssl.SSLError as error:
                # The camera was reached: its certificate or its TLS was refused.
                raise TransportError("TLS with the camera failed: %s" % error)
            except (socket.timeout, OSError) as error:
                raise TransportError("%s: %s" % (UNREACHABLE, reason(error)), unreachable=True)
            try:
                connection.request(method, path, body=body, headers=headers)
                sent = True
                response = connection.getresponse()
                return response.status, response.read()
            except socket.timeout:
                raise TransportError("%s: no answer within %g s%s" % (
                    UNREACHABLE, self.timeout,
                    " (the camera may have taken the request)" if sent and body is not None
                    else ""), unreachable=True)
            except (http_client.HTTPException, OSError) as error:
                raise TransportError("%s: %s%s" % (
                    UNREACHABLE, reason(error),
                    " (the camera may have taken the request)" if sent and body is not None
                    else ""), unreachable=True)
        finally:
            connection.close()


def reason(error):
    if isinstance(error, socket.timeout):
        return "no connection within the timeout"
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return str(error) or type(error).__name__
