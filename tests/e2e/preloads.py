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
