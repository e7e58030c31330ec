#!/usr/bin/python3
"""A site of 250 cameras, each in a network namespace of its own on one bridge (tools/fleet.py
Site), measured from the recorder's namespace: discovery (one multicast Probe, then 2 % of the
datagrams dropped with a recorder that repeats its Probe), and the control node's CPU and wall
time per camera saving a new brightness on every camera at forks 5, 20, 50 and 100, with the
collection (sensorcgi.camera.image_settings: reads, then one save, in a play of the
collection's strategy as the examples' plays are), with a parallel curl loop and with
ansible.builtin.uri (each the save alone), and with ansible.builtin.debug (Ansible's own cost of
a task on a host, which starts no module; once more under the collection's strategy, to show
what the strategy itself costs). Prints Markdown tables; exits 1 when a budget is missed. Needs
root and a default build.
    bench/fleet_site.py [--cameras N] [--build build/default]
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tools"))
sys.path.insert(0, str(REPO / "bench"))

from table import print_table  # noqa: E402

FORKS = (5, 20, 50, 100)
# The share of discovery's datagrams dropped in the second round.
LOSS_PERCENT = 2
# The collection's CPU a camera: at most this many times curl's, plus Ansible's own floor.
CPU_TIMES_CURL = 2
# The collection's wall time at the forks of WALL_FORKS: at most this many times curl's.
WALL_FORKS, WALL_TIMES_CURL = 50, 1.3
DEBUG_STRATEGY = "ansible.builtin.debug, the collection's strategy"
KINDS = ("collection", "curl", "ansible.builtin.uri", "ansible.builtin.debug", DEBUG_STRATEGY)


def children_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def measured(command: list[str], env: dict[str, str], cwd: Path, check_output) -> tuple[float, float]:
    """(wall, CPU) seconds of one command and all it started."""
    cpu, started = children_cpu(), time.monotonic()
    done = subprocess.run(command, env=env, cwd=cwd, capture_output=True, text=True)
    wall, cpu = time.monotonic() - started, children_cpu() - cpu
    check_output(done)
    return wall, cpu


def recap_ok(count: int, changes: bool):
    """Every camera ok, and changed when the task changes something (uri reports a POST as no
    change, whatever it did)."""
    def check(done: subprocess.CompletedProcess) -> None:
        oks = done.stdout.count(" ok=1 ")
        changed = done.stdout.count(" changed=1 ")
        if done.returncode != 0 or oks != count:
            sys.exit(f"ansible-playbook: {oks} of {count} ok, status {done.returncode}:\n"
                     f"{done.stdout[-3000:]}{done.stderr[-3000:]}")
        if changes and "sensorcgi" in done.stdout and changed != count:
            sys.exit(f"ansible-playbook: {changed} of {count} changed:\n{done.stdout[-3000:]}")
    return check


def curl_ok(count: int, value: int):
    def check(done: subprocess.CompletedProcess) -> None:
        answers = done.stdout.count(f'"brightness":{value}') + done.stdout.count(
            f'"brightness": {value}') + done.stdout.count(f'"brightness":"{value}"')
        if done.returncode != 0 or answers != count:
            sys.exit(f"curl: {answers} of {count} reports, status {done.returncode}: "
                     f"{done.stderr[-2000:]}")
    return check


def spki_pin(certificate: str) -> str:
    """curl's --pinnedpubkey of a certificate: the SHA-256 of its public key, in base64."""
    key = subprocess.run(["openssl", "x509", "-pubkey", "-noout", "-in", certificate],
                         check=True, capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=key,
                         check=True, capture_output=True).stdout
    digest = subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=der, check=True,
                            capture_output=True).stdout
    return "sha256//" + subprocess.run(["base64", "-w0"], input=digest, check=True,
                                       capture_output=True).stdout.decode()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cameras", type=int, default=250)
    parser.add_argument("--build", type=Path, default=REPO / "build" / "default")
    args = parser.parse_args()
    build = args.build.resolve()
    os.environ.update({"SENSOR_CGI": str(build / "sensor.cgi"),
                       "IMGSETD": str(build / "tools" / "imgsetd"),
                       "SETTINGS_SCHEMA": str(build / "tools" / "settings-schema"),
                       "ONVIF_DISCOVERY": str(build / "onvif-discovery")})
    from fleet import MULTICAST_UDP_REPEAT, Site, discover, udp_loss

    started = time.monotonic()
    site = Site(args.cameras)
    print(f"{args.cameras} cameras started in {time.monotonic() - started:.1f} s\n")
    status = 0
    try:
        count = len(site.cameras)
        addresses = {camera.address for camera in site.cameras.values()}
        rows = []
        once = discover(count, repeats=0)
        udp_loss(site, LOSS_PERCENT)
        try:
            lossy = discover(count, repeats=MULTICAST_UDP_REPEAT)
        finally:
            udp_loss(site, None)
        for label, seen in (("one Probe", once), (f"{LOSS_PERCENT} % lost, Probe sent "
                                                 f"{1 + MULTICAST_UDP_REPEAT} times",
                                                 lossy)):
            found = set(seen["found"]) & addresses
            rows.append((label, f"{len(found)} of {count}", str(seen["answers"]),
                         f"{max(seen['found'].values(), default=0):.3f} s"))
            status |= len(found) != count
        print_table(("discovery", "cameras found", "answers received", "last answer after"), rows)
        print()

        folder = site.folder
        env = site.environment()
        inventory = site.inventory()
        configs = folder / "curl"
        configs.mkdir()
        pins = {name: spki_pin(camera.certificate) for name, camera in site.cameras.items()}

        def write_plays(value: int) -> dict[str, Path]:
            """Each way of saving brightness value on every camera, as one command."""
            plays = {
                "collection": [{"sensorcgi.camera.image_settings": {
                    "url": "{{ camera_url }}", "password": "{{ camera_password }}",
                    "fingerprint": "{{ camera_fingerprint }}",
                    "settings": {"brightness": value}}}],
                "ansible.builtin.uri": [{"ansible.builtin.uri": {
                    "url": "{{ camera_url }}/cgi-bin/sensor.cgi", "user": "admin",
                    "password": "{{ camera_password }}", "force_basic_auth": True,
                    "method": "POST", "body_format": "form-urlencoded",
                    "body": {"brightness": value}, "validate_certs": False}}],
                "ansible.builtin.debug": [{"ansible.builtin.debug": {"msg": "{{ camera_url }}"}}],
            }
            plays[DEBUG_STRATEGY] = plays["ansible.builtin.debug"]
            paths = {}
            for kind, tasks in plays.items():
                play = {"name": kind, "hosts": "cameras", "gather_facts": False, "tasks": tasks}
                if kind in ("collection", DEBUG_STRATEGY):
                    play["strategy"] = site.strategy
                if kind == "ansible.builtin.uri":
                    # A module process on the control node, its interpreter named, as a site
                    # would run it (no discovery).
                    play["connection"] = "local"
                    play["vars"] = {"ansible_python_interpreter": "/usr/bin/python3"}
                paths[kind] = folder / f"play{len(paths)}.yml"
                paths[kind].write_text(json.dumps([play]))
            for name, camera in site.cameras.items():
                config = configs / name
                config.touch(mode=0o600)
                config.write_text(f'user = "admin:{camera.password}"\ninsecure\n'
                                  f'pinnedpubkey = "{pins[name]}"\nsilent\nshow-error\n'
                                  f'data = "brightness={value}"\n'
                                  f'url = "{camera.url}/cgi-bin/sensor.cgi"\n')
            return paths

        figures: dict[tuple[str, int], tuple[float, float]] = {}
        value = 100
        for forks in FORKS:
            for kind in KINDS:
                # Every run a change on every camera: a save each.
                value += 1
                paths = write_plays(value)
                if kind == "curl":
                    figures[kind, forks] = measured(
                        ["sh", "-c", f"ls {configs}/* | xargs -P {forks} -n 1 curl -K"], env,
                        folder, curl_ok(count, value))
                else:
                    figures[kind, forks] = measured(
                        ["ansible-playbook", "-i", str(inventory), "--forks", str(forks),
                         str(paths[kind])], {**env, "ANSIBLE_STDOUT_CALLBACK": "default"},
                        folder, recap_ok(count, kind in ("collection", "ansible.builtin.uri")))
        rows = []
        for forks in FORKS:
            for kind in KINDS:
                wall, cpu = figures[kind, forks]
                rows.append((str(forks), kind, f"{1000 * cpu / count:.1f} ms",
                             f"{1000 * wall / count:.1f} ms", f"{wall:.2f} s"))
        print_table(("forks", "a save on every camera", "control-node CPU a camera",
                     "wall a camera", "wall"), rows)
        print()
        rows = []
        for forks in FORKS:
            cpu = figures["collection", forks][1] / count
            bound = (CPU_TIMES_CURL * figures["curl", forks][1]
                     + figures["ansible.builtin.debug", forks][1]) / count
            rows.append((f"CPU a camera, forks {forks}", f"{1000 * cpu:.1f} ms",
                         f"{1000 * bound:.1f} ms", "yes" if cpu <= bound else "NO"))
            status |= cpu > bound
        wall, curl_wall = figures["collection", WALL_FORKS][0], figures["curl", WALL_FORKS][0]
        rows.append((f"wall, forks {WALL_FORKS}", f"{wall:.2f} s",
                     f"{WALL_TIMES_CURL * curl_wall:.2f} s",
                     "yes" if wall <= WALL_TIMES_CURL * curl_wall else "NO"))
        status |= wall > WALL_TIMES_CURL * curl_wall
        print_table(("budget", "collection", "bound", "held"), rows)
    finally:
        site.close()
    return status


if __name__ == "__main__":
    sys.exit(main())
