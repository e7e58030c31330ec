"""onvif-discovery in a network namespace of the test's own, whose loopback takes multicast: the
discovery probes of the npm clients onvif (Discovery.probe) and node-onvif (startProbe) find the
device service, a Resolve by the Hello's address is answered, Hello and Bye are seen by another
socket in the group; hostile packets get nothing, a flood and a spoofed sender get no more than a
sender's burst; DISCOVERABLE=0 keeps it silent; started as root with no user it refuses to run.
Between that namespace and a second one joined to it by a veth pair, a responder on the loopback
says nothing to the other side, and one on the veth names the veth's addresses alone and answers
nobody off its network.
Each case runs discovery_netns.py inside the namespace, which reports what it saw."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))

from sandbox import FILE_MODE, Case  # noqa: E402

HERE = Path(__file__).resolve().parent
SCENARIOS = HERE / "discovery_netns.py"
# The responder's limits (sender_limit.h) that bound what one address gets.
SENDER_BURST = 4
# lo up, multicast on it, and the groups' routes through it (with a source address: without one
# the kernel sends from 0.0.0.0, which the responder never answers).
NETWORK = ("ip link set lo up && ip link set lo multicast on && "
           "ip route add 239.0.0.0/8 dev lo src 127.0.0.1 && ip -6 route add ff00::/8 dev lo table local && ")


def responder() -> str:
    path = os.environ.get("ONVIF_DISCOVERY",
                          str(Path(os.environ.get("ONVIF_CGI", "build/default/onvif.cgi")).parent
                              / "onvif-discovery"))
    assert os.path.exists(path), path
    return path


def run(scenario: str, device_file: str, *options: str) -> dict:
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        pytest.fail("unshare (util-linux) and ip (iproute2) are needed")
    case = Case()
    case.write("/defconf/onvif.conf", device_file, FILE_MODE)
    command = ["unshare", "-rn", "sh", "-c", NETWORK + 'exec "$@"', "sh", sys.executable,
               str(SCENARIOS), scenario, str(case.root), responder(), *options]
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_npm_clients_find_the_device_service_and_hello_and_bye_are_sent():
    # As the demo runs it: on the loopback, IPv4 alone, for a server that listens on 127.0.0.1.
    seen = run("clients", "NAME=Front door\nMODEL=C 1\n", "-4", "-i", "lo", "-p", "8081")
    wanted = "http://127.0.0.1:8081/onvif/device_service"
    assert seen["onvif"].get("xaddrs") == [wanted], seen["onvif"]
    assert seen["node-onvif"].get("xaddrs") == [wanted], seen["node-onvif"]
    hello = seen["hello"]
    assert f"<d:XAddrs>{wanted}</d:XAddrs>" in hello
    assert "onvif://www.onvif.org/name/Front%20door" in hello
    assert "onvif://www.onvif.org/hardware/C%201" in hello
    assert "onvif://www.onvif.org/type/video_encoder" in hello
    address = hello.split("<a:Address>", 1)[1].split("</a:Address>", 1)[0]
    assert address.startswith("urn:uuid:")
    assert "/discovery/ResolveMatches" in seen["resolve"] and wanted in seen["resolve"]
    assert f"<a:Address>{address}</a:Address>" in seen["bye"]
    assert seen["status"] == 0, seen["stderr"]


def test_hostile_packets_get_nothing_and_floods_are_capped():
    seen = run("hostile", "ENDPOINT_UUID=0a1b2c3d-0000-4000-8000-000000000001\n", "-i", "lo")
    assert seen["answered_first"] == "urn:uuid:good"
    assert 1 <= seen["flood_answers"] <= SENDER_BURST
    assert 1 <= seen["victim_answers"] <= SENDER_BURST
    # What a victim receives stays small: the burst of answers of about a KiB each.
    assert seen["victim_bytes"] <= SENDER_BURST * 1500
    assert seen["status"] == 0, seen["stderr"]


def test_answers_stay_on_the_interface_served():
    seen = run("lan", "ENDPOINT_UUID=0a1b2c3d-0000-4000-8000-000000000002\n", "-p", "8081")
    assert seen["lo_hello"] == ["http://127.0.0.1:8081/onvif/device_service",
                                "http://[::1]:8081/onvif/device_service"]
    # Neither the group's Probe (taken in for another program) nor one sent to the veth's
    # address gets an answer from a responder on the loopback.
    assert seen["lo_extra_sent"] == 0 and seen["lo_answers_on_lan"] == 0
    four = "http://192.0.2.1:8081/onvif/device_service"
    six = "http://[2001:db8::1]:8081/onvif/device_service"
    assert seen["lan_hello"] == [four, six]
    assert seen["lan_multicast"] == [four, six]
    assert seen["lan_unicast"] == [four, six]
    assert seen["lan_six"] == [six, four]
    # A sender off the veth's network, by multicast or unicast: nothing.
    assert seen["outside_extra_sent"] == 0 and seen["outside_answers"] == 0
    assert seen["lo_status"] == 0, seen["lo_stderr"]
    assert seen["lan_status"] == 0, seen["lan_stderr"]


def test_not_discoverable_sends_nothing_and_holds_no_port():
    seen = run("silent", "DISCOVERABLE=0\n", "-i", "lo")
    assert "not discoverable" in seen["line"]
    assert not seen["port_taken"]
    assert seen["announced"] == []
    assert seen["status"] == 0, seen["stderr"]


def test_it_follows_the_mode_and_scopes_onvif_cgi_keeps():
    seen = run("follow", "MODEL=C-1\n", "-i", "lo")
    assert "onvif://www.onvif.org/location/hall" in seen["scoped"]
    assert "/discovery/ProbeMatches" in seen["scoped"]
    assert "not discoverable, silent" in seen["stderr"]
    # The Probe sent while silent was never answered; the one after the switch back was.
    assert len(seen["answers"]) == 1 and "urn:uuid:after" in seen["answers"][0], seen["answers"]
    assert "location/hall" not in seen["hello"]
    assert seen["status"] == 0, seen["stderr"]


def test_as_root_without_a_user_it_refuses_to_run():
    # Root of a user namespace of its own, where no other user exists either.
    done = subprocess.run(["unshare", "-rn", responder(), "-i", "lo"], capture_output=True,
                          text=True, timeout=30)
    assert done.returncode == 2
    assert "refusing to run as root: no user named" in done.stderr
    done = subprocess.run(["unshare", "-rn", responder(), "-u", "0"], capture_output=True,
                          text=True, timeout=30)
    assert done.returncode == 2 and "the user named is root" in done.stderr
    done = subprocess.run(["unshare", "-rn", responder(), "-u", "4242"], capture_output=True,
                          text=True, timeout=30)
    # Only root is mapped in that namespace: the change of user must fail, and say so.
    assert done.returncode == 2 and "refusing to run as root" in done.stderr


@pytest.mark.skipif(os.geteuid() != 0, reason="only real root can change to another user")
def test_started_as_root_it_becomes_the_user_named():
    # The machine's own root in a network namespace of the test's: a new user namespace would
    # map no other user.
    process = subprocess.Popen(
        ["unshare", "-n", "sh", "-c", 'ip link set lo up && ip link set lo multicast on && '
         'exec "$@"', "sh", responder(), "-u", "65534", "-i", "lo"],
        stderr=subprocess.PIPE, text=True)
    try:
        lines = []
        for line in process.stderr:
            lines.append(line)
            if "answering on" in line:
                break
        assert any("answering on" in line for line in lines), lines
        status = dict(line.split(":\t", 1) for line in
                      Path(f"/proc/{process.pid}/status").read_text().splitlines() if ":\t" in line)
        assert status["Uid"].split() == ["65534"] * 4
        assert status["Gid"].split() == ["65534"] * 4
        assert status["Groups"].split() == ["65534"]
        assert status["NoNewPrivs"].strip() == "1"
    finally:
        process.terminate()
        process.wait(timeout=30)
    assert process.returncode == 0
