"""A site of cameras as on a real LAN (tools/fleet.py Site): each camera in a network namespace of
its own with its own address on one bridge, running the shipped web server with sensor.cgi and
onvif.cgi, the image daemon simulator and onvif-discovery; the control node and the recorder in
a namespace of their own on the same bridge. Discovery of every camera, the collection's work on
all of them by their real addresses, and faults among them. Needs root (network namespaces, nftables).
"""

import json
import os
import random
import re
import socket
import sys
import threading
import time
import uuid
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools"))

from fleet import RECORDER_ADDRESS, Site, task_results  # noqa: E402
from sandbox import SAMPLES  # noqa: E402

CAMERAS = int(os.environ.get("SITE_CAMERAS", "60"))
SETTINGS = "sensorcgi.camera.image_settings"
GROUP, PORT = "239.255.255.250", 3702
DISCOVERY = "http://schemas.xmlsoap.org/ws/2005/04/discovery"
# WS-Discovery's own timing: a multicast message is sent again MULTICAST_UDP_REPEAT times, the
# first time UDP_MIN_DELAY to UDP_MAX_DELAY after it, each later wait twice the last (UDP_UPPER_DELAY
# at most); a Probe's answers come within APP_MAX_DELAY, to which a recorder adds what the LAN takes.
MULTICAST_UDP_REPEAT, UDP_MIN_DELAY, UDP_MAX_DELAY, UDP_UPPER_DELAY = 3, 0.05, 0.25, 0.5
APP_MAX_DELAY = 0.5
# How long the recorder listens after its last Probe when not every camera has answered: on a
# loaded machine, far more than the LAN takes.
LISTEN = 10
LOSS_PERCENT = 2
BASELINE = {"brightness": 150, "whitebalance": "disabled", "mirror": True, "deflicker": "50"}
BASELINE_STORED = {"IMG_BRIGHTNESS": "150", "2A_AWB_EN": "0", "IMG_MIRROR": "1",
                   "2A_DEFLICKER": "50"}
SAMPLE = (SAMPLES / "sysconf" / "conf.img").read_bytes()
STORED_NOT_TOLD = ("the settings were stored, but the camera's image daemon was not told, so the "
                   "picture may still show the old settings (run state: reload once it is back)")


@pytest.fixture(scope="module")
def site():
    if os.geteuid() != 0:
        pytest.fail("the site's network namespaces need root")
    site = Site(CAMERAS)
    yield site
    site.close()


@pytest.fixture
def cameras(site):
    for camera in site.cameras.values():
        camera.case.write("/sysconf/conf.img", SAMPLE)
        camera.case.path("/tmp/PushFocusRunning").unlink(missing_ok=True)
    return site


def stored(camera) -> dict[str, str]:
    lines = camera.stored().decode().splitlines()
    return dict(line.split("=", 1) for line in lines if "=" in line)


def probe(message_id: str) -> bytes:
    return ('<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"'
            ' xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing"'
            f' xmlns:d="{DISCOVERY}" xmlns:dn="http://www.onvif.org/ver10/network/wsdl">'
            f"<s:Header><a:MessageID>{message_id}</a:MessageID>"
            "<a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>"
            f"<a:Action>{DISCOVERY}/Probe</a:Action></s:Header>"
            "<s:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></s:Body>"
            "</s:Envelope>").encode()


def discover(expected: int, repeats: int) -> dict:
    """One Probe to the group from the recorder's address, sent again repeats times as
    WS-Discovery's multicast repeats are; every ProbeMatch that answers it, until every expected
    camera has answered or the recorder has listened LISTEN seconds after its last copy.
    Returns the cameras' addresses (from XAddrs) to the seconds their first answer took, and how
    many answers came."""
    message_id = f"urn:uuid:{uuid.uuid4()}"
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((RECORDER_ADDRESS, 0))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(RECORDER_ADDRESS))
    found: dict[str, float] = {}
    answers = 0
    start = time.monotonic()
    sends = [0.0]
    delay = random.uniform(UDP_MIN_DELAY, UDP_MAX_DELAY)
    for _ in range(repeats):
        sends.append(sends[-1] + delay)
        delay = min(2 * delay, UDP_UPPER_DELAY)
    sent = 0
    with sock:
        while len(found) < expected:
            now = time.monotonic() - start
            if sent < len(sends) and now >= sends[sent]:
                try:
                    sock.sendto(probe(message_id), (GROUP, PORT))
                except PermissionError:
                    pass  # the datagram dropped on its way out, as the loss drops it
                sent += 1
                continue
            until = sends[sent] if sent < len(sends) else sends[-1] + LISTEN
            if now >= until and sent == len(sends):
                break
            sock.settimeout(max(0.001, until - now))
            try:
                data = sock.recv(65536)
            except socket.timeout:
                continue
            if b"ProbeMatches" not in data or message_id.encode() not in data:
                continue
            answers += 1
            xaddrs = re.search(rb"<[^>]*XAddrs>([^<]*)<", data).group(1).decode()
            host = xaddrs.split()[0].split("//", 1)[1].split("/", 1)[0].split(":", 1)[0]
            found.setdefault(host, time.monotonic() - start)
    return {"found": found, "answers": answers}


def loss(site, percent: int | None) -> None:
    """percent of the discovery datagrams into and out of the recorder's namespace dropped
    (nftables), or none."""
    rules = "flush ruleset\n"
    if percent:
        rules += ("table inet loss {\n"
                  " chain in { type filter hook input priority 0;"
                  f" udp sport {PORT} numgen random mod 100 < {percent} drop; }}\n"
                  " chain out { type filter hook output priority 0;"
                  f" udp dport {PORT} numgen random mod 100 < {percent} drop; }}\n}}\n")
    site.run(["nft", "-f", "-"], input=rules)


def test_one_probe_finds_every_camera_and_a_retrying_recorder_finds_them_through_loss(cameras):
    addresses = {camera.address for camera in cameras.cameras.values()}
    once = discover(len(addresses), repeats=0)
    assert set(once["found"]) == addresses, sorted(addresses - set(once["found"]))
    assert once["answers"] == len(addresses)
    print(f"one Probe: {len(once['found'])} of {len(addresses)}, the last after "
          f"{max(once['found'].values()):.3f} s")

    loss(cameras, LOSS_PERCENT)
    try:
        lossy = discover(len(addresses), repeats=MULTICAST_UDP_REPEAT)
    finally:
        loss(cameras, None)
    assert set(lossy["found"]) == addresses, sorted(addresses - set(lossy["found"]))
    print(f"{LOSS_PERCENT} % lost, {MULTICAST_UDP_REPEAT} repeats: {len(lossy['found'])} of "
          f"{len(addresses)}, the last after {max(lossy['found'].values()):.3f} s")


def test_the_whole_site_is_configured_checked_backed_up_and_restored(cameras):
    names = sorted(cameras.cameras)
    baseline = cameras.playbook("baseline", [{SETTINGS: {"settings": BASELINE}}])
    done = cameras.play(baseline)
    assert done.returncode == 0, done.stdout
    results = task_results(done)[0]
    assert sorted(results) == names
    for name, camera in cameras.cameras.items():
        assert results[name]["changed"] and results[name]["changes"] == {
            "brightness": "150", "whitebalance": "disabled", "mirror": "on", "deflicker": "50"}
        assert BASELINE_STORED.items() <= stored(camera).items(), name
    heard = {name: camera.messages() for name, camera in cameras.cameras.items()}
    files = {name: camera.stored() for name, camera in cameras.cameras.items()}

    # The second run changes nothing and sends nothing; check and diff touch nothing either.
    again = cameras.play(baseline)
    assert again.returncode == 0 and not any(r["changed"] for r in task_results(again)[0].values())
    check = cameras.play(cameras.playbook("check", [{SETTINGS: {"settings": {"brightness": 99}}}]),
                         "--check", "--diff")
    assert check.returncode == 0
    assert all(r["changed"] and r["after"]["brightness"] == "99"
               for r in task_results(check)[0].values())
    assert len(re.findall(r'^\+\s+"brightness": "99",$', check.stdout, re.M)) == len(names)
    assert {name: (camera.messages(), camera.stored())
            for name, camera in cameras.cameras.items()} == {
        name: (heard[name], files[name]) for name in names}

    # A backup of every camera, then each changed, then every one restored from its own file.
    backups = cameras.folder / "backups"
    backup = cameras.playbook("backup", [{SETTINGS: {
        "backup": True, "backup_options": {"dir_path": str(backups)}}}])
    assert cameras.play(backup).returncode == 0
    assert sorted(f.name for f in backups.iterdir()) == [f"{name}.json" for name in names]
    distinct = cameras.playbook("distinct", [{SETTINGS: {
        "settings": {"brightness": "{{ inventory_hostname[3:] | int }}", "flip": "on"}}}])
    assert cameras.play(distinct).returncode == 0
    assert stored(cameras.cameras["cam002"])["IMG_BRIGHTNESS"] == "2"
    restore = cameras.playbook("restore", [{SETTINGS: {
        "restore": f"{backups}/{{{{ inventory_hostname }}}}.json"}}])
    done = cameras.play(restore)
    assert done.returncode == 0, done.stdout
    for name, result in task_results(done)[0].items():
        assert result["changes"] == {"brightness": "150", "flip": "off"}, name
    assert {name: camera.stored() for name, camera in cameras.cameras.items()} == files


class Mishaps(threading.Thread):
    """Faults that strike cameras in the middle of the run, each once the camera's sensor.cgi runs
    a request of the given method: actions maps a camera's network namespace to (the method,
    what befalls the camera)."""

    def __init__(self, actions: dict):
        super().__init__(daemon=True)
        self.waiting = dict(actions)
        self.struck: list[str] = []
        self.stopping = threading.Event()

    def running(self) -> set[tuple[int, str]]:
        """(network namespace, method) of every sensor.cgi running now."""
        found = set()
        for entry in os.listdir("/proc"):
            try:
                if not entry.isdigit() or Path(f"/proc/{entry}/comm").read_text() != "sensor.cgi\n":
                    continue
                environment = Path(f"/proc/{entry}/environ").read_bytes().split(b"\0")
                method = next((e[15:].decode() for e in environment
                               if e.startswith(b"REQUEST_METHOD=")), "")
                found.add((os.stat(f"/proc/{entry}/ns/net").st_ino, method))
            except OSError:
                pass
        return found

    def run(self):
        while self.waiting and not self.stopping.is_set():
            for namespace, method in self.running():
                if namespace in self.waiting and self.waiting[namespace][0] == method:
                    name, strike = self.waiting.pop(namespace)[1:]
                    strike()
                    self.struck.append(name)


def test_faults_in_the_crowd_are_each_named_and_a_second_run_converges(cameras):
    names = sorted(cameras.cameras)
    stopped, deaf, busy, powerless = names[0:5], names[5:10], names[10:15], names[15:20]
    # While sensor.cgi takes the save, the web server stops (and the program with it), or the
    # power goes (every process of the camera).
    mishaps = Mishaps(
        {cameras.cameras[name].network_inode: ("POST", name, cameras.cameras[name].stop_server)
         for name in stopped}
        | {cameras.cameras[name].network_inode: (
            "POST", name, lambda camera=cameras.cameras[name]: cameras.power_loss(camera))
           for name in powerless})
    for name in deaf:
        cameras.cameras[name].stop_daemon()
    for name in busy:
        cameras.cameras[name].case.write("/tmp/PushFocusRunning", "")
    mishaps.start()
    baseline = cameras.playbook("faults", [{SETTINGS: {"settings": BASELINE}}])
    try:
        done = cameras.play(baseline)
    finally:
        mishaps.stopping.set()
        mishaps.join()
    assert sorted(mishaps.struck) == sorted(stopped + powerless)
    results = task_results(done)[0]
    for name in stopped + powerless:
        kept = stored(cameras.cameras[name])
        if not results[name].get("unreachable"):
            # The fault struck as the answer had already left: the save is whole, and said so.
            assert results[name]["changed"] and not results[name].get("failed"), results[name]
            assert BASELINE_STORED.items() <= kept.items(), name
            continue
        assert results[name]["msg"].endswith("(the camera may have taken the request)"), results[name]
        # All of the save or none of it.
        assert kept == stored_sample() or BASELINE_STORED.items() <= kept.items(), name
    for name in deaf:
        assert results[name]["failed"] and results[name]["changed"], results[name]
        assert results[name]["msg"] == STORED_NOT_TOLD
    for name in busy:
        assert results[name]["failed"] and results[name]["busy"], results[name]
        assert cameras.cameras[name].stored() == SAMPLE
    for name in sorted(set(names) - set(stopped + deaf + busy + powerless)):
        assert results[name]["changed"] and not results[name].get("failed"), results[name]
        assert BASELINE_STORED.items() <= stored(cameras.cameras[name]).items(), name

    # Back on, not busy, the daemons running: the second run converges every camera that had
    # not stored the save, and a reload tells the daemons that missed it.
    for name in stopped:
        cameras.cameras[name].start_server()
    for name in powerless:
        cameras.cameras[name].power_on()
    for name in deaf:
        cameras.cameras[name].start_daemon()
    for name in busy:
        cameras.cameras[name].case.path("/tmp/PushFocusRunning").unlink()
    done = cameras.play(cameras.playbook("converge", [
        {SETTINGS: {"settings": BASELINE}},
        {SETTINGS: {"state": "reload"}, "when": "inventory_hostname in deaf"}]),
        "-e", json.dumps({"deaf": deaf}))
    assert done.returncode == 0, done.stdout
    converged, reloaded = task_results(done)
    for name in names:
        assert BASELINE_STORED.items() <= stored(cameras.cameras[name]).items(), name
        assert not converged[name].get("failed"), converged[name]
        if name in busy:
            assert converged[name]["changed"], name
        elif name not in stopped + powerless:
            # Stored already, the image daemons that missed it included.
            assert not converged[name]["changed"], name
    for name in deaf:
        assert reloaded[name]["changed"] and "RELOAD=1" in cameras.cameras[name].messages()[-1]


def stored_sample() -> dict[str, str]:
    return dict(line.split("=", 1) for line in SAMPLE.decode().splitlines() if "=" in line)
