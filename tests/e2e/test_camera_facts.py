"""camera-facts reads the device file's step lists and its image daemon's pace into camera.json,
run in a sandbox whose /defconf holds the device file of each case: the lists as given, their
names and units, a list with an empty step or too many left out with a line on standard error,
and the ONVIF credentials file's path."""

import json
import os
import subprocess
from pathlib import Path

import pytest

from sandbox import Case, binary_path, runner

DEVICE_FILE = "/defconf/onvif.conf"
MOST_STEPS = 32


def facts_tool() -> str:
    """Beside the sensor.cgi under test, in its build's tools/ ($CAMERA_FACTS first)."""
    default = Path(binary_path()).parent / "tools" / "camera-facts"
    path = os.environ.get("CAMERA_FACTS", str(default))
    if not os.path.exists(path):
        pytest.skip(f"camera-facts is not built ({path}): a build without ONVIF")
    return path


def camera_json(case: Case, device_file: str) -> tuple[dict, str]:
    case.write(DEVICE_FILE, device_file)
    done = subprocess.run(case.bwrap_args() + runner() + [facts_tool(), "--user", "admin"],
                          capture_output=True, text=True, timeout=30, check=True)
    return json.loads(done.stdout), done.stderr


def test_step_lists_names_units_and_the_daemons_pace(bare_case):
    facts, errors = camera_json(bare_case, "EXPOSURE_STEPS=1/30,1/60\r\nGAIN_STEPS=0,6,12\n"
                                           "IRIS_STEPS=f/1.4\nIMAGE_DAEMON=slow\n")
    assert facts["steps"] == {
        "exposure": {"unit": "second", "values": ["1/30", "1/60"]},
        "gain": {"unit": "decibel", "values": ["0", "6", "12"]},
        "iris": {"unit": "", "values": ["f/1.4"]},
    }
    assert facts["daemon"] == {"slow": True}
    assert facts["onvif"]["users_file"] == "/sysconf/onvif.users"
    assert errors == ""


@pytest.mark.parametrize("line, kept", [
    ("DN_FPS_STEPS=25,,6", False),
    ("DN_FPS_STEPS=25,12,", False),
    ("DN_FPS_STEPS=" + ",".join(["1"] * MOST_STEPS), True),
    ("DN_FPS_STEPS=" + ",".join(["1"] * (MOST_STEPS + 1)), False),
])
def test_a_list_with_an_empty_step_or_too_many_is_left_out(bare_case, line, kept):
    facts, errors = camera_json(bare_case, f"{line}\nMAX_EXPOSURE_STEPS=1/100,1/50\n")
    assert facts["steps"]["max_exposure"]["values"] == ["1/100", "1/50"]
    assert ("dn_fps" in facts["steps"]) == kept
    assert ("DN_FPS_STEPS left out" in errors) == (not kept)


def test_without_the_keys_there_are_no_steps_and_the_daemon_is_not_slow(bare_case):
    facts, _ = camera_json(bare_case, "MODEL=M\nIMAGE_DAEMON=fast\n")
    assert "steps" not in facts
    assert facts["daemon"] == {"slow": False}


@pytest.mark.parametrize("device_file, device", [
    ("", {"manufacturer": "Camera", "model": "Camera", "firmware": "unknown"}),
    ("MODEL=Yard 4\nSERIAL_NUMBER=SN-0042\nFIRMWARE_VERSION=2.1\n",
     {"manufacturer": "Camera", "model": "Yard 4", "firmware": "2.1", "serial": "SN-0042"}),
], ids=["serial-not-given", "serial-given"])
def test_facts_not_given_are_left_out(bare_case, device_file, device):
    """A fact the file does not give is left out (the page then says nothing of it), not printed
    empty."""
    facts, _ = camera_json(bare_case, device_file)
    assert facts["device"] == device
    assert "snapshot" not in facts and "certificate" not in facts
