"""A camera booted from the project's own install and init scripts, Buildroot's way: the firmware
build (the page, onvif.cgi, the sysv service files with Buildroot's S?? names) installed into a
root by cmake --install, that root started with busybox init as its PID 1, which runs the S??*
scripts in order at boot, as Buildroot's rcS does. The container is an amd64 root made of the
host's /usr and the staged install laid over it, in a pid namespace of its own (bwrap
--as-pid-1), inside a network namespace of the test's own whose one interface has the camera's
address, joined by a veth pair to a second namespace, the network the test speaks from (192.0.2.1).
Only what an integrator ships is added: the web user in /etc/passwd (Buildroot's USERS line),
and the first-boot provisioning of docs/integrating.md as S10 (the page's and ONVIF's password
files, /sysconf for the web user). Then from outside, on the camera's address: the page's report
and a save over HTTPS (the file on the camera's disk checked), an ONVIF read with the ONVIF
password, a WS-Discovery Probe answered with the camera's address, no server or program running
as root, and the settings kept over a power cut.
"""

from __future__ import annotations

import json
import os
import select
import signal
import shutil
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from onvif_login import envelope  # noqa: E402
from virtual_camera import provisioning_step  # noqa: E402

ADDRESS = "192.0.2.10"
CLIENT_ADDRESS = "192.0.2.1"
WEB_UID = 380
PAGE_PASSWORD = "page-" + uuid.uuid4().hex
ONVIF_PASSWORD = "onvif-" + uuid.uuid4().hex

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="the camera boots as root")

# busybox init as PID 1: the boot scripts, then nothing else to start.
INITTAB = "::sysinit:/etc/init.d/rcS\n"
# What Buildroot's rcS does: each S??* script in order, with start.
RCS = """#!/bin/sh
for script in /etc/init.d/S??*; do
    [ -x "$script" ] && "$script" start
done
"""


def run(command: list[str], **options) -> subprocess.CompletedProcess:
    done = subprocess.run(command, capture_output=True, text=True, **options)
    assert done.returncode == 0, f"{command}\n{done.stdout}\n{done.stderr}"
    return done


@pytest.fixture(scope="module")
def staged(tmp_path_factory) -> Path:
    """The firmware install, as Buildroot's package builds it (BR2_PACKAGE_SENSOR_CGI_PAGE and
    _ONVIF selected, its folders and S?? names)."""
    work = tmp_path_factory.mktemp("firmware")
    run(["cmake", "-S", str(REPO), "-B", str(work / "build"), "-G", "Ninja",
         "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_INSTALL_PREFIX=/usr", "-DBUILD_TESTING=OFF",
         "-DSENSOR_CGI_INSTALL_DIR=/var/www/cgi-bin", "-DSENSOR_INSTALL_PAGE=ON",
         "-DSENSOR_PAGE_INSTALL_DIR=/var/www", "-DSENSOR_BUILD_ONVIF=ON",
         "-DSENSOR_WEB_USER=sensorweb", "-DSENSOR_WEB_SERVICES=sysv",
         "-DSENSOR_WEB_SYSV_SCRIPT_NAME=S50sensor-web", "-DSENSOR_DISCOVERY_SERVICES=sysv",
         "-DSENSOR_SYSV_SCRIPT_NAME=S60onvif-discovery"])
    run(["cmake", "--build", str(work / "build")])
    root = work / "root"
    run(["cmake", "--install", str(work / "build")], env=dict(os.environ, DESTDIR=str(root)))
    return root


class Camera:
    """The booted container: its namespace's name, its first process, its disk's folders."""

    def __init__(self, root: Path, work: Path):
        self.work = work
        self.netns = f"camera-{os.getpid()}"
        self.lan = f"camera-lan-{os.getpid()}"
        self.sysconf = work / "sysconf"
        etc = work / "etc"
        # The integrator's provisioning: the web user (Buildroot makes it from the package's USERS
        # line), the page's login (USER:HASH), ONVIF's (USER:PASSWORD, the web user's alone),
        # the settings folder the web user's, the factory settings.
        (etc / "init.d").mkdir(parents=True)
        for name in ("passwd", "group"):
            shutil.copy(f"/etc/{name}", etc / name)
        with open(etc / "passwd", "a") as passwd:
            passwd.write(f"sensorweb:x:{WEB_UID}:{WEB_UID}:camera settings web server:/:"
                         "/bin/false\n")
        with open(etc / "group", "a") as group:
            group.write(f"sensorweb:x:{WEB_UID}:\n")
        (etc / "inittab").write_text(INITTAB)
        (etc / "init.d" / "rcS").write_text(RCS)
        os.chmod(etc / "init.d" / "rcS", 0o755)
        for script in (root / "etc" / "init.d").iterdir():
            shutil.copy(script, etc / "init.d" / script.name)
        # The first-boot provisioning of docs/integrating.md, as the first S script.
        provision = etc / "init.d" / "S10sensor-provision"
        provision.write_text("#!/bin/sh\n[ \"$1\" = start ] || exit 0\n"
                             f"PAGE_PASSWORD='{PAGE_PASSWORD}'\nONVIF_PASSWORD='{ONVIF_PASSWORD}'\n"
                             + provisioning_step())
        os.chmod(provision, 0o755)
        self.sysconf.mkdir()
        os.chmod(self.sysconf, 0o755)
        # The settings files as a firmware image holds them, whatever the checkout's modes.
        shutil.copy(REPO / "samples" / "sysconf" / "conf.img", self.sysconf / "conf.img")
        os.chmod(self.sysconf / "conf.img", 0o644)
        # The document root on the camera's disk, where the boot writes camera.json.
        shutil.copytree(root / "var" / "www", work / "www")
        (work / "defconf").mkdir()
        shutil.copy(REPO / "samples" / "defconf" / "conf.img", work / "defconf" / "conf.img")
        os.chmod(work / "defconf" / "conf.img", 0o644)
        for name in ("upper", "overlay-work"):
            (work / name).mkdir()
        self.command = ["bwrap", "--die-with-parent", "--unshare-pid", "--as-pid-1",
                        "--unshare-ipc", "--unshare-uts", "--hostname", "camera",
                        "--overlay-src", "/usr", "--overlay-src", str(root / "usr"),
                        "--ro-overlay", "/usr",
                        "--overlay-src", "/etc", "--overlay-src", str(etc),
                        "--overlay", str(work / "upper"), str(work / "overlay-work"), "/etc",
                        "--tmpfs", "/var", "--bind", str(work / "www"), "/var/www",
                        "--dir", "/var/run", "--perms", "1777", "--tmpfs", "/tmp",
                        "--tmpfs", "/run",
                        "--bind", str(self.sysconf), "/sysconf",
                        "--bind", str(work / "defconf"), "/defconf",
                        "--proc", "/proc", "--dev", "/dev"]
        for entry in ("bin", "sbin", "lib", "lib64", "lib32", "libx32"):
            if os.path.islink(f"/{entry}"):
                self.command += ["--symlink", os.readlink(f"/{entry}"), f"/{entry}"]
        self.command += ["/bin/busybox", "init"]
        self.process: subprocess.Popen | None = None

    def boot(self) -> None:
        self.start_network()
        self.start()

    def start(self) -> None:
        self.log = open(self.work / "console.log", "ab")
        self.process = subprocess.Popen(["ip", "netns", "exec", self.netns] + self.command,
                                        stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        # Booted once the page answers on the camera's address; curl waits for the port.
        done = self.curl(f"https://{ADDRESS}/settings.json", "-k", "--retry", "60",
                         "--retry-connrefused", "--retry-delay", "1", "-u",
                         f"admin:{PAGE_PASSWORD}")
        assert done.stdout.endswith(b"\n200"), (done, (self.work / "console.log").read_text())

    def power_cut(self) -> None:
        """The camera's power gone: every process of it killed at once. Returns once they have
        all ended: the kernel ends every process of the namespace with its first one, whose end
        is seen only once they have all gone."""
        init = os.pidfd_open(self.first_pid())
        try:
            signal.pidfd_send_signal(init, signal.SIGKILL)
            assert select.select([init], [], [], 60)[0], "the camera's processes did not end"
        finally:
            os.close(init)
        self.process.wait()
        self.log.close()

    def start_network(self) -> None:
        for name in (self.netns, self.lan):
            run(["ip", "netns", "add", name])
            run(["ip", "-n", name, "link", "set", "lo", "up"])
        run(["ip", "-n", self.lan, "link", "add", "lan0", "type", "veth", "peer", "name", "eth0",
             "netns", self.netns])
        for name, link, address in ((self.netns, "eth0", ADDRESS),
                                    (self.lan, "lan0", CLIENT_ADDRESS)):
            run(["ip", "-n", name, "addr", "add", f"{address}/24", "dev", link])
            run(["ip", "-n", name, "link", "set", link, "up"])

    def inside(self, command: list[str], **options) -> subprocess.CompletedProcess:
        """command on the camera's network, from the test's side of it."""
        return subprocess.run(["ip", "netns", "exec", self.lan] + command,
                              capture_output=True, **options)

    def curl(self, url: str, *options: str, **run_options) -> subprocess.CompletedProcess:
        """curl's answer to url, the body then a line with the status."""
        return self.inside(["curl", "-sS", "--max-time", "30", "-o", "-", "-w", "\n%{http_code}",
                            *options, url], **run_options)

    def processes(self) -> dict[int, tuple[str, int]]:
        """Every live process of the camera: its name and user."""
        namespace = os.readlink(f"/proc/{self.first_pid()}/ns/pid")
        found = {}
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.readlink(f"/proc/{entry}/ns/pid") != namespace:
                    continue
                status = Path(f"/proc/{entry}/status").read_text()
            except OSError:
                continue
            fields = dict(line.split(":\t", 1) for line in status.splitlines() if ":\t" in line)
            if fields["State"].startswith("Z"):
                continue
            found[int(entry)] = (fields["Name"].strip(), int(fields["Uid"].split()[1]))
        return found

    def first_pid(self) -> int:
        """busybox init: the child of bwrap, the one process of ip netns exec."""
        children = Path(f"/proc/{self.process.pid}/task/{self.process.pid}/children").read_text()
        return int(children.split()[0])

    def shutdown(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.power_cut()
        for name in (self.netns, self.lan):
            subprocess.run(["ip", "netns", "delete", name], capture_output=True)


@pytest.fixture(scope="module")
def camera(staged, tmp_path_factory):
    booted = Camera(staged, tmp_path_factory.mktemp("camera"))
    try:
        booted.boot()
        yield booted
    finally:
        booted.shutdown()


def test_boot_made_the_certificate_and_the_onvif_folder(camera):
    """The web server's S50 script, as root, before the server."""
    pid = camera.first_pid()
    cert = Path(f"/proc/{pid}/root/etc/sensor-cgi/web-cert.pem")
    key = Path(f"/proc/{pid}/root/etc/sensor-cgi/web-key.pem")
    assert b"BEGIN CERTIFICATE" in cert.read_bytes()
    assert key.stat().st_uid == 0 and key.stat().st_mode & 0o077 == 0
    folder = Path(f"/proc/{pid}/root/tmp/onvif").lstat()
    assert (folder.st_uid, folder.st_mode & 0o7777) == (WEB_UID, 0o700)


def test_report_and_save_over_https_on_the_camera_address(camera):
    login = ["-k", "-u", f"admin:{PAGE_PASSWORD}"]
    report = camera.curl(f"https://{ADDRESS}/cgi-bin/sensor.cgi", *login)
    assert report.stdout.endswith(b"\n200"), report
    saved = camera.curl(f"https://{ADDRESS}/cgi-bin/sensor.cgi", *login, "--data",
                        "brightness=141")
    assert saved.stdout.endswith(b"\n200"), saved
    stored = camera.sysconf / "conf.img"
    assert "IMG_BRIGHTNESS=141\n" in stored.read_text()
    # Written by sensor.cgi (a new file, renamed in place) as the web user.
    assert stored.stat().st_uid == WEB_UID
    again = camera.curl(f"https://{ADDRESS}/cgi-bin/sensor.cgi", *login)
    assert b"141" in again.stdout and again.stdout != report.stdout
    wrong = camera.curl(f"https://{ADDRESS}/cgi-bin/sensor.cgi", "-k", "-u", "admin:guess")
    assert wrong.stdout.endswith(b"\n401"), wrong


def test_onvif_read_with_the_onvif_password(camera):
    operation = ('<GetDeviceInformation xmlns="http://www.onvif.org/ver10/device/wsdl"/>')
    url = f"http://{ADDRESS}/onvif/device_service"
    headers = ["-H", "Content-Type: application/soap+xml"]
    right = camera.curl(url, *headers, "--data-binary", "@-",
                        input=envelope("admin", ONVIF_PASSWORD, operation))
    assert right.stdout.endswith(b"\n200"), right
    assert b"GetDeviceInformationResponse" in right.stdout
    # The page's password is not ONVIF's.
    other = camera.curl(url, *headers, "--data-binary", "@-",
                        input=envelope("admin", PAGE_PASSWORD, operation))
    assert not other.stdout.endswith(b"\n200"), other


def test_nothing_serves_as_root(camera):
    # The programs end with their request: that they ran as the web user shows in the file a
    # save writes (above) and the folder onvif.cgi keeps.
    found = camera.processes()
    init = camera.first_pid()
    names = {name for name, _ in found.values()}
    assert "lighttpd" in names, found
    assert [entry for pid, entry in found.items() if pid != init and entry[1] == 0] == []
    assert found[init][0] == "busybox"


# A WS-Discovery Probe sent to the multicast group from the test's side of the network, with the
# first answer printed (or nothing within the wait).
PROBE = r"""
import socket, sys, uuid
probe = ('<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"'
         ' xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing"'
         ' xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery"'
         ' xmlns:dn="http://www.onvif.org/ver10/network/wsdl"><s:Header>'
         f'<a:MessageID>urn:uuid:{uuid.uuid4()}</a:MessageID>'
         '<a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>'
         '<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>'
         '</s:Header><s:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe>'
         '</s:Body></s:Envelope>')
sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(sys.argv[1]))
sender.bind((sys.argv[1], 0))
sender.settimeout(float(sys.argv[2]))
sender.sendto(probe.encode(), ("239.255.255.250", 3702))
answer, peer = sender.recvfrom(65536)
print(peer[0])
print(answer.decode())
"""


def test_probe_is_answered_with_the_camera_address(camera):
    # The responder joined the group at boot; a Probe then gets one answer, from the camera.
    done = camera.inside(["python3", "-c", PROBE, CLIENT_ADDRESS, "30"], text=True)
    assert done.returncode == 0, done.stderr
    sender, answer = done.stdout.split("\n", 1)
    assert sender == ADDRESS
    assert "ProbeMatch" in answer
    assert f"http://{ADDRESS}/onvif/device_service" in answer and "127.0.0.1" not in answer
    # Its init script wrote the page's camera.json before it started the responder.
    facts = json.loads((camera.work / "www" / "camera.json").read_text())
    assert facts["onvif"]["paths"] == ["/onvif/device_service"], facts


def test_reboot_keeps_the_settings(camera):
    """Last: the camera's power cut and the camera booted again from the same disk."""
    login = ["-k", "-u", f"admin:{PAGE_PASSWORD}"]
    saved = camera.curl(f"https://{ADDRESS}/cgi-bin/sensor.cgi", *login, "--data", "contrast=77")
    assert saved.stdout.endswith(b"\n200"), saved
    before = camera.curl(f"https://{ADDRESS}/cgi-bin/sensor.cgi", *login).stdout
    camera.power_cut()
    camera.start()
    after = camera.curl(f"https://{ADDRESS}/cgi-bin/sensor.cgi", *login).stdout
    assert after == before and b"77" in after
