"""Fixtures of the end-to-end tests: one private sandbox per case."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))

from sandbox import Case  # noqa: E402


@pytest.fixture
def case():
    """A sandbox seeded with the sample settings files, and a fake image daemon."""
    c = Case.from_samples()
    c.start_daemon()
    yield c
    c.close()


@pytest.fixture
def bare_case():
    """A sandbox with empty /sysconf, /defconf and /tmp and no daemon."""
    c = Case()
    yield c
    c.close()


@pytest.fixture
def samples_only():
    """The sample settings and no image daemon: /tmp/trigger does not exist until a test starts
    a daemon of its own."""
    c = Case.from_samples()
    yield c
    c.close()


# A case that hangs (a loop, a lock never let go) fails by its own name, long before the run's
# own limit: pytest-timeout (python3-pytest-timeout) ends it. No case needs this long.
CASE_SECONDS = 120


def pytest_collection_modifyitems(items):
    for item in items:
        if item.get_closest_marker("timeout") is None:
            item.add_marker(pytest.mark.timeout(CASE_SECONDS))
