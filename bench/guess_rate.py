"""How fast an ONVIF password can be guessed through each web server as shipped: wrong
WS-Security logins from one address, many at once, for a fixed time, behind lighttpd's
plain-HTTP port and behind busybox httpd's own onvif.cgi server. A guess counts when the program
checked it (a refusal as a wrong login); an answer that the address must come back later checked
nothing and is counted apart. bench.py prints the rates against their ceiling."""

from __future__ import annotations

import http.client
import secrets
import time
from concurrent.futures import ThreadPoolExecutor
from urllib.parse import urlsplit

from onvif_login import get_status, security_header
from sandbox import Case
from webserver import WebServer

GUESS_CEILING_PER_SECOND = 20
# More at once than a client would: the server starts one program per request.
AT_ONCE = 32
SECONDS = 10
# A guesser with many addresses: each connection from its own of the loopback's 127.0.0.0/8,
# which the servers see as REMOTE_ADDR. Its ceiling is the budget of all addresses together
# (10 a second once its 100 free ones are spent) averaged over the run, with its free ones.
SOURCES = 64
MANY_CEILING_PER_SECOND = 25

def guess(user: str) -> bytes:
    """A GetStatus with a fresh token made from a wrong password."""
    return get_status(security_header(user, secrets.token_urlsafe(8)))


def rate_behind(kind: str, sources: int = 1) -> tuple[float, int]:
    """Checked guesses per second through the server, and the answers that checked nothing;
    connections from sources addresses of the loopback, taken in turn."""
    case = Case.from_samples()
    case.start_daemon()
    server = WebServer(case, kind)
    try:
        server.start()
        address = urlsplit(server.onvif_url)
        deadline = time.monotonic() + SECONDS

        def guesses(index: int) -> tuple[int, int]:
            checked = unchecked = 0
            sent = 0
            while time.monotonic() < deadline:
                n = (index + sent * AT_ONCE) % sources
                source = f"127.0.{n // 250}.{n % 250 + 1}"
                sent += 1
                connection = http.client.HTTPConnection(address.hostname, address.port, timeout=30,
                                                        source_address=(source, 0))
                try:
                    connection.request("POST", address.path, body=guess(server.login[0]),
                                       headers={"Content-Type": "application/soap+xml"})
                    reply = connection.getresponse()
                    body = reply.read()
                finally:
                    connection.close()
                if reply.status in (400, 401) and b"NotAuthorized" in body:
                    checked += 1
                elif reply.status == 503:
                    unchecked += 1
                else:
                    raise RuntimeError(f"a guess was answered {reply.status}: {body[:200]!r}")
            return checked, unchecked

        started = time.monotonic()
        with ThreadPoolExecutor(AT_ONCE) as pool:
            counts = list(pool.map(guesses, range(AT_ONCE)))
        elapsed = time.monotonic() - started
        return sum(c for c, _ in counts) / elapsed, sum(u for _, u in counts)
    finally:
        server.stop()
        case.close()
