"""Fixtures of the web-server tests: a case's sandbox with the fake image daemon, and a real web
server in that sandbox serving sensor.cgi on a free port of 127.0.0.1."""

import http.client
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))

from sandbox import Case  # noqa: E402
from webserver import SERVER_KINDS, WebServer, serving, settings_schema  # noqa: E402


@dataclass
class Reply:
    status: int
    headers: http.client.HTTPMessage
    body: bytes


@dataclass
class Served:
    case: Case
    server: WebServer

    def request(self, method: str, path: str, body: bytes | None = None, headers=None,
                login: tuple[str, str] | None | bool = True) -> Reply:
        """login: True for the server's own, a (user, password) pair, or False for none."""
        connection = self.server.connection()
        headers = dict(headers or {})
        if login:
            headers.update(self.server.authorization(None if login is True else login))
        try:
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            return Reply(response.status, response.headers, response.read())
        finally:
            connection.close()

    def get(self, query: str = "", headers=None) -> Reply:
        path = "/cgi-bin/sensor.cgi" + ("?" + query if query else "")
        return self.request("GET", path, headers=headers)

    def post(self, form: str | bytes, headers=None) -> Reply:
        headers = {"Content-Type": "application/x-www-form-urlencoded", **(headers or {})}
        body = form.encode() if isinstance(form, str) else form
        return self.request("POST", "/cgi-bin/sensor.cgi", body, headers)

    def messages(self) -> list[bytes]:
        """What the daemon received. A server ends its answer once the program has closed its
        output at exit, so after a reply every connection the program made is one the daemon
        had before this call asks it to settle."""
        return self.case.daemon.settled()


@pytest.fixture(scope="session")
def schema() -> bytes:
    return settings_schema()


@pytest.fixture(params=SERVER_KINDS)
def served(request, schema):
    case = Case.from_samples()
    case.start_daemon()
    with serving(case, request.param, schema=schema) as server:
        yield Served(case, server)


def serve(schema, kind="lighttpd", **options) -> Served:
    """A server of its own options (WebServer's) in a new case; stop the server and close the
    case when done."""
    case = Case.from_samples()
    case.start_daemon()
    server = WebServer(case, kind, schema=schema, **options)
    try:
        server.start()
    except BaseException:
        case.close()
        raise
    return Served(case, server)


@pytest.fixture
def https(request, schema):
    """lighttpd as shipped, or (param "busybox") busybox httpd behind the shipped stunnel."""
    kind = getattr(request, "param", "lighttpd")
    served = serve(schema, kind, tls=True)
    try:
        yield served
    finally:
        served.server.stop()
        sys.stderr.write(served.server.log())
        served.case.close()


# A case that hangs (a loop, a lock never let go) fails by its own name, long before the run's
# own limit: pytest-timeout (python3-pytest-timeout) ends it. No case needs this long.
CASE_SECONDS = 120


def pytest_collection_modifyitems(items):
    for item in items:
        if item.get_closest_marker("timeout") is None:
            item.add_marker(pytest.mark.timeout(CASE_SECONDS))
