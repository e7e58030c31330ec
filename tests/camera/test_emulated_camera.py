"""The camera emulated: the armhf firmware build installed by its own install rules into a root of
Debian's armhf packages, booted by qemu-system-arm -M virt with Debian's armmp kernel, a virtio
disk holding ext4 and a virtio network card on user-mode networking (virtual_camera.py). Its init
scripts make the certificate, camera.json and the ONVIF folder, start lighttpd as its user and
the discovery responder; the test uses it from this machine through the forwarded ports: the
page's report and a save over HTTPS (the certificate pinned by the fingerprint the camera printed
at boot), ONVIF with the ONVIF password, no server as root, settings kept over a reboot, and power
cuts during saves, after each of which the file is the old or the new text whole and the page
reports it. (A Probe from outside is answered in test_busybox_init.py, whose network takes
multicast; user-mode networking here does not.)

Figures (boot to the page's first answer, requests against the host's, resident memory) go to
standard output and to camera-figures.json in pytest's folder, for bench/ and the notes.
"""

from __future__ import annotations

import base64
import hashlib
import http.client
import json
import os
import random
import ssl
import sys
import threading
import time
import uuid
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parents[1] / "tools"))
import virtual_camera as vc  # noqa: E402
from onvif_login import envelope  # noqa: E402

PAGE_PASSWORD = "page-" + uuid.uuid4().hex
ONVIF_PASSWORD = "onvif-" + uuid.uuid4().hex
CGI = "/cgi-bin/sensor.cgi"
TIMG = "http://www.onvif.org/ver20/imaging/wsdl"
TT = "http://www.onvif.org/ver10/schema"
# Power cuts during saves; CI may give fewer (CAMERA_POWER_CUTS) to keep its round's time.
POWER_CUTS = int(os.environ.get("CAMERA_POWER_CUTS", "20"))
# The longest a boot may take to the page's first answer on a loaded machine.
BOOT_LIMIT = 300
# Processes of the camera that may be root's: init, the test's console shell and its tool, the
# image daemon's stand-in.
ROOT_ALLOWED = {"init", "sh", "camera-ps", "awk", "imgsetd"}
FIGURES: dict[str, object] = {}

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="the disk image keeps the root's owners")


class Camera:
    def __init__(self, work: Path):
        self.work = work
        self.root, self.disk = work / "root", work / "disk.img"
        self.initrd = work / "initrd"
        self.emulator: vc.Emulator | None = None
        self.fingerprint = ""

    def boot(self) -> float:
        """Starts the emulator; returns the seconds to the page's first answer."""
        self.emulator = vc.Emulator(self.root, self.disk, self.initrd, self.work / "console.log")
        self.emulator.start()
        deadline = time.monotonic() + BOOT_LIMIT
        while time.monotonic() < deadline:
            if not self.emulator.alive():
                raise RuntimeError("the emulator ended:\n" + self.emulator.console_text())
            try:
                status, _ = self.request("GET", "/settings.json", timeout=5)
                if status == 200:
                    break
            except (OSError, http.client.HTTPException):
                # Not listening yet: the forwarded port refuses or resets until lighttpd binds.
                time.sleep(0.2)
        else:
            raise RuntimeError("no answer from the page:\n" + self.emulator.console_text())
        booted = time.monotonic() - self.emulator.started
        printed = [line for line in self.emulator.console_text().splitlines()
                   if line.startswith("SHA-256 fingerprint: ")]
        self.fingerprint = printed[-1].split(": ", 1)[1].strip()
        return booted

    def request(self, method: str, path: str, body: bytes | None = None, timeout: float = 60,
                password: str = PAGE_PASSWORD) -> tuple[int, bytes]:
        """Over HTTPS, with the page's login; the certificate must be the one whose fingerprint
        the camera printed (the certificate is self-signed for the camera's own names)."""
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        connection = http.client.HTTPSConnection("127.0.0.1", self.emulator.https_port,
                                                 context=context, timeout=timeout)
        try:
            connection.connect()
            served = hashlib.sha256(connection.sock.getpeercert(binary_form=True)).hexdigest()
            if self.fingerprint and served != self.fingerprint.replace(":", "").lower():
                raise AssertionError("the camera serves another certificate than it printed")
            token = base64.b64encode(f"admin:{password}".encode()).decode()
            headers = {"Authorization": f"Basic {token}"}
            if body is not None:
                headers["Content-Type"] = "application/x-www-form-urlencoded"
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def onvif(self, operation: str, password: str = ONVIF_PASSWORD) -> tuple[int, bytes]:
        connection = http.client.HTTPConnection("127.0.0.1", self.emulator.http_port, timeout=60)
        try:
            connection.request("POST", "/onvif/imaging_service",
                               body=envelope("admin", password, operation),
                               headers={"Content-Type": "application/soap+xml; charset=utf-8"})
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def stored(self) -> str:
        return self.emulator.shell("cat /sysconf/conf.img") + "\n"


@pytest.fixture(scope="module")
def camera(tmp_path_factory):
    work = tmp_path_factory.mktemp("emulated")
    made = time.monotonic()
    vc.firmware_build(work / "firmware")
    camera = Camera(work)
    vc.make_root(camera.root, work / "firmware", PAGE_PASSWORD, ONVIF_PASSWORD)
    vc.make_initrd(camera.root, camera.initrd)
    vc.make_disk(camera.root, camera.disk)
    FIGURES["build_and_root_seconds"] = round(time.monotonic() - made, 1)
    FIGURES["boot_to_page_seconds"] = round(camera.boot(), 1)
    try:
        yield camera
    finally:
        if camera.emulator is not None:
            camera.emulator.power_cut()
        print(json.dumps(FIGURES))
        (tmp_path_factory.getbasetemp() / "camera-figures.json").write_text(json.dumps(FIGURES))


def test_boot_made_the_certificate_the_facts_and_the_onvif_folder(camera):
    listing = camera.emulator.shell(
        "stat -c '%n %U %a' /etc/sensor-cgi/web-key.pem /tmp/onvif /var/www/camera.json")
    assert listing.splitlines() == ["/etc/sensor-cgi/web-key.pem root 600",
                                    "/tmp/onvif sensorweb 700", "/var/www/camera.json root 644"]
    facts = json.loads(camera.emulator.shell("cat /var/www/camera.json"))
    assert facts["onvif"]["paths"] == ["/onvif/device_service"]


def test_report_and_save_over_https_match_the_file_on_the_camera(camera):
    status, report = camera.request("GET", CGI)
    assert status == 200 and b"brightness" in report
    started = time.monotonic()
    status, answer = camera.request("POST", CGI, b"brightness=141&contrast=99")
    FIGURES["save_on_camera_seconds"] = round(time.monotonic() - started, 3)
    assert status == 200, answer
    stored = camera.stored()
    assert "IMG_BRIGHTNESS=141\n" in stored and "IMG_CONTRAST=99\n" in stored
    started = time.monotonic()
    status, again = camera.request("GET", CGI)
    FIGURES["report_on_camera_seconds"] = round(time.monotonic() - started, 3)
    assert status == 200 and again == answer != report
    assert camera.request("GET", CGI, password="guess")[0] == 401


def test_onvif_save_with_the_onvif_password(camera):
    before = camera.stored()
    body = (f'<SetImagingSettings xmlns="{TIMG}"><VideoSourceToken>VideoSource_1</VideoSourceToken>'
            f'<ImagingSettings><Brightness xmlns="{TT}">25</Brightness></ImagingSettings>'
            "</SetImagingSettings>")
    status, answer = camera.onvif(body)
    assert status == 200 and b"SetImagingSettingsResponse" in answer, answer
    after = camera.stored()
    assert after != before and "IMG_BRIGHTNESS=141\n" not in after
    read = (f'<GetImagingSettings xmlns="{TIMG}"><VideoSourceToken>VideoSource_1</VideoSourceToken>'
            "</GetImagingSettings>")
    status, answer = camera.onvif(read)
    assert status == 200 and b"Brightness" in answer, answer
    # The page's password is not ONVIF's.
    assert camera.onvif(read, password=PAGE_PASSWORD)[0] != 200


def test_no_server_runs_as_root(camera):
    rows = [line.split() for line in camera.emulator.shell("/usr/local/bin/camera-ps").splitlines()]
    found = {(name, int(uid)): int(rss) for name, uid, rss in rows}
    assert ("lighttpd", vc.WEB_UID) in found and ("onvif-discovery", 65534) in found, found
    assert {name for name, uid in found if uid == 0} <= ROOT_ALLOWED, found
    FIGURES["rss_kib"] = {"lighttpd": found[("lighttpd", vc.WEB_UID)],
                          "onvif-discovery": found[("onvif-discovery", 65534)]}


def test_reboot_keeps_the_settings(camera):
    status, before = camera.request("GET", CGI)
    stored = camera.stored()
    camera.emulator.shell("sync; reboot")
    camera.emulator.process.wait(timeout=BOOT_LIMIT)
    camera.boot()
    assert camera.stored() == stored
    assert camera.request("GET", CGI) == (status, before)


def test_power_cuts_during_saves_leave_the_old_or_the_new_file(camera):
    # The two texts a save may leave, and the report of each.
    texts, reports = {}, {}
    for value in (100, 200):
        assert camera.request("POST", CGI, f"brightness={value}".encode())[0] == 200
        texts[value] = camera.stored()
        reports[value] = camera.request("GET", CGI)
    whole = 0
    for cut in range(POWER_CUTS):
        stop = threading.Event()

        def save_forever() -> None:
            value = 100
            while not stop.is_set():
                value = 300 - value
                try:
                    camera.request("POST", CGI, f"brightness={value}".encode(), timeout=10)
                except (OSError, http.client.HTTPException):
                    return  # the power went
        saver = threading.Thread(target=save_forever)
        saver.start()
        time.sleep(random.uniform(0.05, 1.5))
        camera.emulator.power_cut()
        stop.set()
        saver.join()
        on_disk = vc.disk_file(camera.disk, "/sysconf/conf.img").decode()
        matches = [value for value, text in texts.items() if text == on_disk]
        assert matches, f"cut {cut}: the file is neither text:\n{on_disk}"
        camera.boot()
        assert camera.request("GET", CGI) == reports[matches[0]], f"cut {cut}"
        whole += 1
    FIGURES["power_cuts_whole"] = f"{whole} of {POWER_CUTS}"
