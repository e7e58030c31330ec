"""A camera booted under systemd from the project's own install and units: a Debian root made by
mmdebstrap (amd64: an armhf one would need this machine to run armhf code for the packages'
scripts, which it cannot), the host firmware build with the page, ONVIF and the systemd service
files installed into it by cmake --install, and booted by systemd-nspawn -b in a network namespace
of the test's own, joined by a veth pair to the one the test speaks from. At boot systemd makes the
web user (sysusers.d) and /tmp/onvif (tmpfiles.d), the first-boot provisioning of
docs/integrating.md runs as a oneshot unit, sensor-web.service makes the certificate and starts
lighttpd as the web user, onvif-discovery.service writes camera.json and starts the responder.
Debian's own lighttpd.service, which its package enables on port 80, is masked, as an integrator
shipping this configuration would.
"""

from __future__ import annotations

import base64
import os
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(REPO / "tools"))
from onvif_login import envelope  # noqa: E402
from virtual_camera import provisioning_step  # noqa: E402

ADDRESS, CLIENT_ADDRESS = "192.0.2.20", "192.0.2.2"
PAGE_PASSWORD = "page-" + uuid.uuid4().hex
ONVIF_PASSWORD = "onvif-" + uuid.uuid4().hex
PACKAGES = ("systemd-sysv", "lighttpd", "lighttpd-mod-openssl", "lighttpd-mod-deflate", "openssl",
            "libexpat1", "libnettle8")
PROVISION_UNIT = """[Unit]
Description=First-boot provisioning of the camera's passwords
After=systemd-sysusers.service
Before=sensor-web.service

[Service]
Type=oneshot
ExecStart=/usr/local/sbin/sensor-provision

[Install]
WantedBy=multi-user.target
"""

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="the camera boots as root")


def run(command: list[str], **options) -> subprocess.CompletedProcess:
    done = subprocess.run(command, capture_output=True, text=True, **options)
    assert done.returncode == 0, f"{command}\n{done.stdout}\n{done.stderr}"
    return done


@pytest.fixture(scope="module")
def camera(tmp_path_factory):
    work = tmp_path_factory.mktemp("systemd")
    root = work / "root"
    run(["mmdebstrap", "--variant=apt", "--include=" + ",".join(PACKAGES), "bookworm", str(root)])
    run(["cmake", "-S", str(REPO), "-B", str(work / "build"), "-G", "Ninja",
         "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_INSTALL_PREFIX=/usr", "-DBUILD_TESTING=OFF",
         "-DSENSOR_INSTALL_PAGE=ON", "-DSENSOR_PAGE_INSTALL_DIR=/var/www",
         "-DSENSOR_BUILD_ONVIF=ON",
         "-DSENSOR_WEB_SERVICES=systemd", "-DSENSOR_DISCOVERY_SERVICES=systemd"])
    run(["cmake", "--build", str(work / "build")])
    run(["cmake", "--install", str(work / "build")], env=dict(os.environ, DESTDIR=str(root)))
    tool = root / "usr" / "local" / "sbin" / "sensor-provision"
    tool.write_text("#!/bin/sh\n"
                    f"PAGE_PASSWORD='{PAGE_PASSWORD}'\nONVIF_PASSWORD='{ONVIF_PASSWORD}'\n"
                    + provisioning_step())
    os.chmod(tool, 0o755)
    (root / "etc" / "systemd" / "system" / "sensor-provision.service").write_text(PROVISION_UNIT)
    run(["chroot", str(root), "systemctl", "enable", "sensor-web.service",
         "onvif-discovery.service", "sensor-provision.service"])
    run(["chroot", str(root), "systemctl", "mask", "lighttpd.service"])
    for folder in ("sysconf", "defconf"):
        (root / folder).mkdir()
        os.chmod(root / folder, 0o755)
        sample = REPO / "samples" / folder / "conf.img"
        (root / folder / "conf.img").write_bytes(sample.read_bytes())
        os.chmod(root / folder / "conf.img", 0o644)
    netns, lan = f"sdcam-{os.getpid()}", f"sdlan-{os.getpid()}"
    for name in (netns, lan):
        run(["ip", "netns", "add", name])
        run(["ip", "-n", name, "link", "set", "lo", "up"])
    run(["ip", "-n", lan, "link", "add", "lan0", "type", "veth", "peer", "name", "host0",
         "netns", netns])
    for name, link, address in ((netns, "host0", ADDRESS), (lan, "lan0", CLIENT_ADDRESS)):
        run(["ip", "-n", name, "addr", "add", f"{address}/24", "dev", link])
        run(["ip", "-n", name, "link", "set", link, "up"])
    log = open(work / "console.log", "wb")
    boot = subprocess.Popen(["systemd-nspawn", "-q", "--register=no", "--keep-unit",
                             "-D", str(root), f"--network-namespace-path=/run/netns/{netns}", "-b"],
                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    booted = Booted(root, lan, boot)
    try:
        done = booted.curl(f"https://{ADDRESS}/settings.json", "--retry", "120",
                           "--retry-connrefused", "--retry-delay", "1")
        assert done.stdout.endswith(b"\n200"), (done, (work / "console.log").read_text())
        yield booted
    finally:
        boot.terminate()
        try:
            boot.wait(timeout=60)
        except subprocess.TimeoutExpired:
            boot.kill()
            boot.wait()
        log.close()
        for name in (netns, lan):
            subprocess.run(["ip", "netns", "delete", name], capture_output=True)


class Booted:
    def __init__(self, root: Path, lan: str, process: subprocess.Popen):
        self.root, self.lan, self.process = root, lan, process

    def curl(self, url: str, *options: str, login: str = PAGE_PASSWORD,
             **run_options) -> subprocess.CompletedProcess:
        """curl's answer from the test's side of the network: the body, then the status."""
        return subprocess.run(["ip", "netns", "exec", self.lan, "curl", "-sSk", "--max-time", "30",
                               "-u", f"admin:{login}", "-o", "-", "-w", "\n%{http_code}",
                               *options, url], capture_output=True, **run_options)

    def processes(self) -> list[tuple[str, int, int]]:
        """Name, user and pid of every process of the container (its init's pid namespace)."""
        init = int(Path(f"/proc/{self.process.pid}/task/{self.process.pid}/children")
                   .read_text().split()[0])
        namespace = os.readlink(f"/proc/{init}/ns/pid")
        found = []
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.readlink(f"/proc/{entry}/ns/pid") != namespace:
                    continue
                fields = dict(line.split(":\t", 1)
                              for line in Path(f"/proc/{entry}/status").read_text().splitlines()
                              if ":\t" in line)
            except OSError:
                continue
            found.append((fields["Name"].strip(), int(fields["Uid"].split()[1]), int(entry)))
        return found


def web_uid(camera: Booted) -> int:
    for line in (camera.root / "etc" / "passwd").read_text().splitlines():
        if line.startswith("sensorweb:"):
            return int(line.split(":")[2])
    raise AssertionError("systemd-sysusers made no web user")


def test_report_and_save_as_the_web_user(camera):
    report = camera.curl(f"https://{ADDRESS}/cgi-bin/sensor.cgi")
    assert report.stdout.endswith(b"\n200"), report
    saved = camera.curl(f"https://{ADDRESS}/cgi-bin/sensor.cgi", "--data", "brightness=142")
    assert saved.stdout.endswith(b"\n200"), saved
    stored = camera.root / "sysconf" / "conf.img"
    assert "IMG_BRIGHTNESS=142\n" in stored.read_text()
    assert stored.stat().st_uid == web_uid(camera)
    assert camera.curl(f"https://{ADDRESS}/cgi-bin/sensor.cgi",
                       login="guess").stdout.endswith(b"\n401")


def test_onvif_read_with_the_onvif_password(camera):
    operation = '<GetDeviceInformation xmlns="http://www.onvif.org/ver10/device/wsdl"/>'
    url = f"http://{ADDRESS}/onvif/device_service"
    answer = camera.curl(url, "-H", "Content-Type: application/soap+xml", "--data-binary", "@-",
                         input=envelope("admin", ONVIF_PASSWORD, operation))
    assert answer.stdout.endswith(b"\n200"), answer
    assert b"GetDeviceInformationResponse" in answer.stdout


def test_servers_run_as_their_users(camera):
    found = camera.processes()
    uid = web_uid(camera)
    servers = [pid for name, user, pid in found if (name, user) == ("lighttpd", uid)]
    assert servers, found
    discovery = [user for name, user, _ in found if name == "onvif-discovery"]
    assert discovery and 0 not in discovery, found
    assert [entry for entry in found if entry[0] in ("lighttpd", "sensor.cgi", "onvif.cgi")
            and entry[1] == 0] == []
    # /tmp/onvif, made by systemd-tmpfiles in the /tmp the server sees.
    folder = Path(f"/proc/{servers[0]}/root/tmp/onvif").lstat()
    assert (folder.st_uid, folder.st_mode & 0o7777) == (uid, 0o700)
    # camera.json, written at the responder's start as root, whole.
    assert (camera.root / "var" / "www" / "camera.json").read_text().startswith("{")
