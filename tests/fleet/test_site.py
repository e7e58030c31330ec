"""A site of cameras as on a real LAN (tools/fleet.py Site): each camera in a network namespace of
its own with its own address on one bridge, running the shipped web server with sensor.cgi and
onvif.cgi, the image daemon simulator and onvif-discovery; the control node and the recorder in
a namespace of their own on the same bridge. Discovery of every camera, the collection's work on
all of them by their real addresses, and faults among them. Needs root (network namespaces, nftables).
"""

import json
import os
import re
import sys
import threading
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools"))

from fleet import MULTICAST_UDP_REPEAT, Site, discover, task_results, udp_loss  # noqa: E402
from sandbox import SAMPLES  # noqa: E402

CAMERAS = int(os.environ.get("SITE_CAMERAS", "60"))
SETTINGS = "sensorcgi.camera.image_settings"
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


def test_one_probe_finds_every_camera_and_a_retrying_recorder_finds_them_through_loss(cameras):
    addresses = {camera.address for camera in cameras.cameras.values()}
    once = discover(len(addresses), repeats=0)
    assert set(once["found"]) == addresses, sorted(addresses - set(once["found"]))
    assert once["answers"] == len(addresses)
    print(f"one Probe: {len(once['found'])} of {len(addresses)}, the last after "
          f"{max(once['found'].values()):.3f} s")

    udp_loss(cameras, LOSS_PERCENT)
    try:
        lossy = discover(len(addresses), repeats=MULTICAST_UDP_REPEAT)
    finally:
        udp_loss(cameras, None)
    assert set(lossy["found"]) == addresses, sorted(addresses - set(lossy["found"]))
    print(f"{LOSS_PERCENT} % lost, {MULTICAST_UDP_REPEAT} repeats: {len(lossy['found'])} of "
          f"{len(addresses)}, the last after {max(lossy['found'].values()):.3f} s")


def test_the_whole_site_is_configured_checked_backed_up_and_restored(cameras):
    names = sorted(cameras.cameras)
    baseline = cameras.playbook("baseline", [{SETTINGS: {"settings": BASELINE}}])
    earlier = {name: len(camera.messages()) for name, camera in cameras.cameras.items()}
    done = cameras.play(baseline)
    assert done.returncode == 0, done.stdout
    results = task_results(done)[0]
    assert sorted(results) == names
    for name, camera in cameras.cameras.items():
        assert results[name]["changed"] and results[name]["changes"] == {
            "brightness": "150", "whitebalance": "disabled", "mirror": "on", "deflicker": "50"}
        assert BASELINE_STORED.items() <= stored(camera).items(), name
    # The simulator answers first and writes down what it heard after: each save's message is
    # awaited before what the daemons heard is taken.
    heard = {name: camera.heard("RELOAD=1", earlier[name])
             for name, camera in cameras.cameras.items()}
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
        if not results[name].get("unreachable") and not results[name].get("failed"):
            # The fault struck as the answer had already left: the save is whole, and said so.
            assert results[name]["changed"], results[name]
            assert BASELINE_STORED.items() <= kept.items(), name
            continue
        # No answer, or the web server's own 500 for the program it lost as it went down.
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
    earlier = {name: len(cameras.cameras[name].messages()) for name in deaf}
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
        assert reloaded[name]["changed"]
        cameras.cameras[name].heard("RELOAD=1", earlier[name])


def stored_sample() -> dict[str, str]:
    return dict(line.split("=", 1) for line in SAMPLE.decode().splitlines() if "=" in line)
