"""An ONVIF request as a client sends it: the operation in a SOAP envelope, under a fresh
WS-Security UsernameToken (PasswordDigest, a new nonce, Created now)."""

from __future__ import annotations

import base64
import hashlib
import os
from datetime import datetime, timezone

WSSE = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"
WSU = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"
DIGEST = ("http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0"
          "#PasswordDigest")


def envelope(user: str, password: str, operation: str) -> bytes:
    """operation: the Body's content, with its own namespaces."""
    nonce = os.urandom(16)
    created = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z")
    digest = hashlib.sha1(nonce + created.encode() + password.encode()).digest()
    return (
        '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Header>'
        f'<Security s:mustUnderstand="1" xmlns="{WSSE}"><UsernameToken>'
        f"<Username>{user}</Username>"
        f'<Password Type="{DIGEST}">{base64.b64encode(digest).decode()}</Password>'
        f"<Nonce>{base64.b64encode(nonce).decode()}</Nonce>"
        f'<Created xmlns="{WSU}">{created}</Created>'
        f"</UsernameToken></Security></s:Header><s:Body>{operation}</s:Body></s:Envelope>"
    ).encode()
