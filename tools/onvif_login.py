"""A WS-Security UsernameToken login as ONVIF clients send it (PasswordDigest: Base64 of SHA-1
over nonce, Created and password), and requests under it, for the tests and benchmarks that log in
to onvif.cgi."""

from __future__ import annotations

import base64
import hashlib
import os
from datetime import datetime, timezone

WSSE = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"
WSU = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"
PASSWORD_DIGEST = ("http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0"
                   "#PasswordDigest")


def security_header(user: str, password: str, created: str | None = None, nonce: bytes | None = None,
                    password_type: str = PASSWORD_DIGEST, envelope_prefix: str = "S") -> str:
    """The envelope's Header element with the login; a fresh nonce and the time now unless given."""
    nonce = nonce if nonce is not None else os.urandom(16)
    created = created or datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    digest = base64.b64encode(hashlib.sha1(nonce + created.encode() + password.encode()).digest()).decode()
    p = envelope_prefix
    return (
        f'<{p}:Header><W:Security xmlns:W="{WSSE}" xmlns:U="{WSU}" {p}:mustUnderstand="1"><W:UsernameToken>'
        f"<W:Username>{user}</W:Username><W:Password Type=\"{password_type}\">{digest}</W:Password>"
        f"<W:Nonce>{base64.b64encode(nonce).decode()}</W:Nonce><U:Created>{created}</U:Created>"
        f"</W:UsernameToken></W:Security></{p}:Header>"
    )


def get_status(header: str, envelope_prefix: str = "S") -> bytes:
    """An Imaging GetStatus request under the login header given."""
    p = envelope_prefix
    return (
        f'<{p}:Envelope xmlns:{p}="http://www.w3.org/2003/05/soap-envelope">{header}<{p}:Body>'
        '<GetStatus xmlns="http://www.onvif.org/ver20/imaging/wsdl">'
        f"<VideoSourceToken>VideoSource_1</VideoSourceToken></GetStatus></{p}:Body></{p}:Envelope>"
    ).encode()


def envelope(user: str, password: str, operation: str) -> bytes:
    """operation (the Body's content, with its own namespaces) under a fresh login."""
    header = security_header(user, password, envelope_prefix="s")
    return (
        f'<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope">{header}'
        f"<s:Body>{operation}</s:Body></s:Envelope>"
    ).encode()
