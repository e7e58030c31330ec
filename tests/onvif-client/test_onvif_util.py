"""Debian's onvif-util logs in for each command with one nonce and a Created to the millisecond:
every command it sends after the first is that nonce again with another Created, which is another
login, never a replay. Run in a network namespace of the test's own, where the tool finds the
camera by its Probe (onvif_util_netns.py)."""

import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
# lo up, multicast on it, and the group's route through it with a source address.
NETWORK = ("ip link set lo up && ip link set lo multicast on && "
           "ip route add 239.0.0.0/8 dev lo src 127.0.0.1 && ")


def test_every_command_of_onvif_util_logs_in():
    for tool in ("onvif-util", "unshare", "ip"):
        if shutil.which(tool) is None:
            pytest.fail(f"{tool} is needed (tests/test-packages.txt)")
    commands = ["get time", "get imaging", "get imaging", "get imaging"]
    done = subprocess.run(["unshare", "-rn", "sh", "-c", NETWORK + 'exec "$@"', "sh", sys.executable,
                           str(HERE / "onvif_util_netns.py"), *commands],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout.strip().splitlines()[-1])
    out = seen["out"]
    assert "successfully connected to host" in out, seen
    assert "Time Offset:" in out, seen
    # Each imaging command's settings, read through logins with the reused nonce.
    assert out.count("Brightness:") == 3, seen
    assert "ERROR" not in out and "NotAuthorized" not in out, seen
