"""Password guesses per second on each route of the page's login, measured against the real
servers in the test sandbox (tools/webserver.py): wrong Basic logins sent by curl, each client
guessing one after the other, GUESSERS clients at once. lighttpd's routes, which the project's
configuration governs, are held to a ceiling; busybox httpd answers a wrong guess at once and
has no setting that slows it, so its rates are printed as they stand. Prints one table; exits 1
when a ceiling is missed. bench/run calls it."""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tools"))

from sandbox import Case  # noqa: E402
from table import print_table  # noqa: E402
from webserver import CGI_PATH, WebServer  # noqa: E402

# Guesses a second at most where our configuration governs, over GUESSERS connections at once:
# lighttpd holds each wrong login until its next second, so one connection guesses about once
# a second.
CEILING = 20
GUESSERS = 16

# (label, server, TLS, curl's protocol option, guesses per client, ceiling or None)
ROUTES = [
    ("lighttpd, HTTPS, HTTP/1.1", "lighttpd", True, "--http1.1", 3, CEILING),
    ("lighttpd, HTTPS, HTTP/2 asked for", "lighttpd", True, "--http2", 3, CEILING),
    ("lighttpd, plain HTTP (lighttpd-http.conf)", "lighttpd", False, "--http1.1", 3, CEILING),
    ("busybox httpd, Basic, plain HTTP", "busybox", False, "--http1.1", 60, None),
    ("busybox httpd behind stunnel, Basic", "busybox", True, "--http1.1", 20, None),
]


def guess_rate(server: WebServer, protocol: str, guesses: int) -> float:
    """Wrong logins answered 401 per second, GUESSERS curl clients at once."""
    url = server.url(CGI_PATH)
    command = ["curl", "--silent", protocol, "--user", "admin:wrong-guess",
               "--write-out", "%{http_code}\n"]
    if server.tls:
        command += ["--cacert", str(server.certificate)]
    command += ["--output", os.devnull, url] * guesses
    started = time.monotonic()
    clients = [subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
               for _ in range(GUESSERS)]
    answers = [client.communicate(timeout=600)[0].split() for client in clients]
    elapsed = time.monotonic() - started
    refused = sum(answer.count("401") for answer in answers)
    if refused != GUESSERS * guesses:
        sys.exit(f"{server.kind}: {refused} of {GUESSERS * guesses} guesses were answered 401")
    return refused / elapsed


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cgi", type=Path, required=True, help="the sensor.cgi to serve")
    args = parser.parse_args()
    os.environ["SENSOR_CGI"] = str(args.cgi.resolve())
    rows, missed = [], []
    for label, kind, tls, protocol, guesses, ceiling in ROUTES:
        case = Case.from_samples()
        server = WebServer(case, kind, tls=tls)
        try:
            server.start()
            rate = guess_rate(server, protocol, guesses)
        finally:
            server.stop()
            case.close()
        ok = ceiling is None or rate <= ceiling
        if not ok:
            missed.append(label)
        rows.append((label, f"{rate:.1f}", f"<= {ceiling}" if ceiling else "(as it stands)",
                     "ok" if ok else "MISSED"))
    header = ("route of the page's login", f"guesses/s over {GUESSERS} connections", "ceiling",
              "result")
    print_table(header, rows)
    if missed:
        print(f"guess-rate ceilings missed: {', '.join(missed)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
