# -*- coding: utf-8 -*-
# The connection options both modules share.

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    DOCUMENTATION = r"""
options:
  url:
    description:
      - The camera's address, C(https://CAMERA[:PORT]). The module asks for C(/settings.json)
        (the settings the camera has, their words and ranges, and its protocol) and
        C(/cgi-bin/sensor.cgi) below it, as the camera's settings page does.
    type: str
    required: true
  username:
    description: The camera's login.
    type: str
    default: admin
  password:
    description: The login's password. It is never logged.
    type: str
    required: true
  ca_path:
    description:
      - A PEM file of the certificates to trust for the camera, such as the camera's own
        self-signed certificate. Its names must match the host of C(url).
      - Mutually exclusive with C(fingerprint).
    type: path
  fingerprint:
    description:
      - >-
        The SHA-256 fingerprint of the camera's certificate, as C(tools/web-cert) and the demo
        print it (C(SHA-256 fingerprint: AB:CD:...)); the colons may be left out.
      - The certificate is then pinned, for a camera with its own self-signed certificate;
        it is checked on the very connection that carries the login, after the TLS handshake
        and before a byte of the request is sent, and a connection to a camera whose
        certificate has another fingerprint is closed and the task fails. The certificate's
        issuer, names and dates are not judged then, so C(validate_certs) does not apply.
    type: str
  validate_certs:
    description:
      - Whether the camera's certificate must be one the system's (or C(ca_path)'s)
        certificate authorities vouch for, with a name that matches. Never set it to false
        without C(fingerprint) on a network others share.
    type: bool
    default: true
  timeout:
    description:
      - Seconds to wait for the camera's answer. A save waits about 1.2 seconds by design,
        4.2 when the wide dynamic range level must settle.
    type: float
    default: 10
notes:
  - >-
    The modules run on the control node and speak to the camera over HTTPS; use
    C(connection: local) or C(delegate_to: localhost).
"""
