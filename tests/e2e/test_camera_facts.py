"""tools/camera-facts: camera.json from the device file, a fact the file does not give left out
(the page then says nothing of it) rather than printed empty."""

import json
import os

import pytest

CAMERA_FACTS = os.environ.get("CAMERA_FACTS")


@pytest.mark.skipif(not CAMERA_FACTS, reason="camera-facts is built with onvif.cgi")
@pytest.mark.parametrize("device_file, device", [
    ("", {"manufacturer": "Camera", "model": "Camera", "firmware": "unknown"}),
    ("MODEL=Yard 4\nSERIAL_NUMBER=SN-0042\nFIRMWARE_VERSION=2.1\n",
     {"manufacturer": "Camera", "model": "Yard 4", "firmware": "2.1", "serial": "SN-0042"}),
], ids=["serial-not-given", "serial-given"])
def test_facts_not_given_are_left_out(bare_case, device_file, device):
    bare_case.write("/defconf/onvif.conf", device_file)
    result = bare_case.run(program=CAMERA_FACTS)
    assert result.status == 0, result.stderr
    facts = json.loads(result.stdout)
    assert facts["device"] == device
    assert "snapshot" not in facts and "certificate" not in facts
