"""The fault preload (tests/crash/fault_preload.cpp) for the end-to-end tests that need it."""

from __future__ import annotations

import os

import pytest


def fault_preload(env: dict[str, str]) -> dict[str, str]:
    """The CGI environment with the fault preload and its variables; skips where there is none."""
    preload = os.environ.get("FAULT_PRELOAD")
    if not preload or os.environ.get("SENSOR_CGI_RUNNER"):
        pytest.skip("no fault preload for this build: set FAULT_PRELOAD")
    return env | {"LD_PRELOAD": preload, "ASAN_OPTIONS": "verify_asan_link_order=0"}


# Where the preload writes the program's sleeps, in the case's private /tmp.
SLEEP_LOG = "/tmp/fault-sleep-log"


def sleep_log_env(env: dict[str, str]) -> dict[str, str] | None:
    """The CGI environment with the preload writing down each sleep of the program, so that a
    test sees whether a fixed wait came, not how long the run took; None where there is no
    preload (a cross build, whose emulator would be given the target's library)."""
    preload = os.environ.get("FAULT_PRELOAD")
    if not preload or os.environ.get("SENSOR_CGI_RUNNER"):
        return None
    return env | {"LD_PRELOAD": preload, "ASAN_OPTIONS": "verify_asan_link_order=0",
                  "FAULT_SLEEP_LOG": SLEEP_LOG}


def sleeps_of(case) -> list[tuple[str, float]]:
    """The sleeps the program made ("sleep 3") with when each began on the monotonic clock (that
    of time.monotonic()), in order; the log is taken away."""
    path = case.path(SLEEP_LOG)
    if not path.exists():
        return []
    lines = [line.rsplit(" ", 1) for line in path.read_text().splitlines()]
    path.unlink()
    return [(call, float(at)) for call, at in lines]
