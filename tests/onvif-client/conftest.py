"""The camera each client test talks to: a sandbox seeded with the samples, its image daemon, and
onvif.cgi behind one of the web servers, ended with the test whatever its result."""

import contextlib
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))

from sandbox import Case  # noqa: E402
from webserver import serving as server_of  # noqa: E402


@contextlib.contextmanager
def serving(kind: str, device_file: str | None = None):
    """(case, server) with onvif.cgi served by the server of this kind."""
    case = Case.from_samples()
    case.start_daemon()
    if device_file is not None:
        case.write("/defconf/onvif.conf", device_file)
    with server_of(case, kind) as server:
        assert server.onvif_program is not None, "onvif.cgi is not built"
        yield case, server


# A case that hangs (a loop, a lock never let go) fails by its own name, long before the run's
# own limit: pytest-timeout (python3-pytest-timeout) ends it. No case needs this long.
CASE_SECONDS = 120


def pytest_collection_modifyitems(items):
    for item in items:
        if item.get_closest_marker("timeout") is None:
            item.add_marker(pytest.mark.timeout(CASE_SECONDS))
