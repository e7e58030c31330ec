# -*- coding: utf-8 -*-
# The connection options both modules share.

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    DOCUMENTATION = r"""
options:
  url:
    description:
      - The camera's address, C(https://CAMERA[:PORT]). The task asks for C(/settings.json)
        (the settings the camera has, their words and ranges, and its protocol) and
        C(/cgi-bin/sensor.cgi) below it, as the camera's settings page does.
      - Only HTTPS is taken, since the login goes with every request.
    type: str
    required: true
  username:
    description: The camera's login.
    type: str
    default: admin
  password:
    description: The login's password. It is never logged or returned.
    type: str
    required: true
  ca_path:
    description:
      - A PEM file of the certificates to trust for the camera, such as a copy of the camera's
        own self-signed certificate. Its names must match the host of I(url).
    type: path
  fingerprint:
    description:
      - >-
        The SHA-256 fingerprint of the camera's certificate, as the camera shows it when it
        makes its certificate (C(SHA-256 fingerprint: AB:CD:...)); the colons may be left out.
      - The certificate is then pinned, for a camera with its own self-signed certificate; it is
        checked on the very connection that carries the login, right after the TLS handshake and
        before a byte of the request is sent, and a connection to a camera whose certificate has
        another fingerprint is closed and the task fails. The certificate's issuer, names and
        dates are not judged then, so I(validate_certs) does not apply.
    type: str
  validate_certs:
    description:
      - Whether the camera's certificate must be one the system's (or I(ca_path)'s) certificate
        authorities vouch for, with a name that matches. Never set it to false without
        I(fingerprint) on a network others share.
    type: bool
    default: true
  timeout:
    description:
      - Seconds to wait for the camera's answer. A save takes about 1.2 seconds by design, 4.2
        when the wide dynamic range level must settle.
    type: float
    default: 10
notes:
  - The task runs on the control node, which speaks HTTPS to the camera itself; nothing runs
    on the camera but its own web interface, so no Python interpreter is looked for there and
    the play needs no C(connection) or C(delegate_to).
  - A camera that cannot be reached (no connection, or no answer within I(timeout)) is reported
    as unreachable, and Ansible leaves it out of the rest of the play.
"""
