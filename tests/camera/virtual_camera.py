"""An emulated armhf camera for the tests of tests/camera/: a root of Debian's armhf packages
(mmdebstrap, unpacked only: no package's scripts run, so no foreign code runs on this machine),
the project's armhf firmware build installed into it by cmake --install, busybox init as its PID 1
running the S?? scripts, an ext4 disk image of it, and qemu-system-arm -M virt booting Debian's
armmp kernel from that root with an initrd made here of busybox and the kernel's own virtio and
ext4 modules. The disk is opened with cache=writethrough, so that every flush of the guest has
reached the image file when it returns, and a kill of the emulator is a power cut.

The integrator's own part of the root, which a firmware system would bring, is small and here:
inittab, rcS (mounts, the network's static address, each S?? script in order), the first-boot
provisioning of docs/integrating.md as S10, the web user, the factory settings, and the image
daemon (S40: the project's simulator, tools/imgsetd of the same build, as root on /tmp/trigger,
its socket open to the web user); and, for the
test alone, a root shell on the serial console (as a debug port would give), through which the
test looks at the running camera (camera-ps: each process's name, user and resident memory).
"""

from __future__ import annotations

import os
import re
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
SYSROOT = Path(os.environ.get("ARMHF_SYSROOT", REPO / "build" / "sysroot-armhf"))
PACKAGES = ("linux-image-armmp", "busybox-static", "lighttpd", "lighttpd-mod-openssl",
            "lighttpd-mod-deflate", "openssl", "base-files", "base-passwd")
# The kernel's modules the initrd loads to reach the root disk; their dependencies come along.
# crc32c_generic: ext4 asks for the algorithm by name, which no depends= line says.
ROOT_MODULES = ("virtio_mmio", "virtio_blk", "crc32c_generic", "ext4")
# And the root's rcS loads to reach the network.
NET_MODULES = ("virtio_net",)
WEB_UID = 380
GUEST_ADDRESS = "10.0.2.15"
DISK_SIZE = "512M"
# The kernel's modules, in load order, that rcS loads (no depmod runs for the root).
NET_MODULES_LIST = "etc/camera-net-modules"

INITRD_INIT = """#!/bin/sh
/bin/busybox mkdir -p /proc /sys /dev /root /bin
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t devtmpfs dev /dev
for module in $(cat /modules.order); do insmod "/modules/$module"; done
# The disk appears once its driver has found it.
while [ ! -b /dev/vda ]; do sleep 0.1; done
mount -t ext4 -o rw /dev/vda /root
mount --move /dev /root/dev
umount /proc
exec switch_root /root /sbin/init
"""

INITTAB = """::sysinit:/etc/init.d/rcS
::respawn:/bin/sh
::shutdown:/bin/umount -a -r
"""

RCS = f"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs -o mode=0755 tmpfs /run
hostname camera
for module in $(cat /{NET_MODULES_LIST}); do insmod "$module"; done
ip link set lo up
ip addr add {GUEST_ADDRESS}/24 dev eth0
ip link set eth0 up
ip route add default via 10.0.2.2
for script in /etc/init.d/S??*; do
    [ -x "$script" ] && "$script" start
done
"""

# The image daemon's stand-in, as root; the socket is made under its umask, so 0 lets the web
# user connect.
S40_IMAGE_DAEMON = """#!/bin/sh
[ "$1" = start ] || exit 0
umask 0
start-stop-daemon -S -b -x /usr/sbin/imgsetd -- /tmp/trigger
"""

# The test's own: each process's name, user and resident memory (KiB), from /proc; kernel
# threads, which hold no memory of their own, left out.
CAMERA_PS = """#!/bin/sh
for status in /proc/[0-9]*/status; do
    awk '/^Name:/ { name = $2 } /^Uid:/ { uid = $2 } /^VmRSS:/ { rss = $2 }
         END { if (rss) print name, uid, rss }' "$status" 2>/dev/null
done
"""


def run(command: list[str], **options) -> subprocess.CompletedProcess:
    done = subprocess.run(command, capture_output=True, text=True, **options)
    if done.returncode != 0:
        raise RuntimeError(f"{command}\n{done.stdout}\n{done.stderr}")
    return done


def firmware_build(build: Path) -> None:
    """The armhf firmware build with ONVIF, the page and the sysv service files, as
    docs/integrating.md gives it."""
    if not (SYSROOT / "usr").is_dir():
        raise RuntimeError(f"no armhf sysroot at {SYSROOT}: run tools/armhf-sysroot")
    run(["cmake", "--preset", "armhf", "-S", str(REPO), "-B", str(build),
         f"-DCMAKE_SYSROOT={SYSROOT}", "-DCMAKE_INSTALL_PREFIX=/usr", "-DBUILD_TESTING=OFF",
         "-DSENSOR_CGI_INSTALL_DIR=/var/www/cgi-bin", "-DSENSOR_INSTALL_PAGE=ON",
         "-DSENSOR_PAGE_INSTALL_DIR=/var/www", "-DSENSOR_BUILD_ONVIF=ON",
         "-DSENSOR_WEB_USER=sensorweb", "-DSENSOR_WEB_SERVICES=sysv",
         "-DSENSOR_WEB_SYSV_SCRIPT_NAME=S50sensor-web", "-DSENSOR_DISCOVERY_SERVICES=sysv",
         "-DSENSOR_SYSV_SCRIPT_NAME=S60onvif-discovery"], cwd=REPO)
    run(["cmake", "--build", str(build)])


def provisioning_step() -> str:
    """The first-boot provisioning block of docs/integrating.md, as it stands there."""
    text = (REPO / "docs" / "integrating.md").read_text()
    found = re.search(r"```sh camera\n(# First boot, as root:.*?)```", text, re.S)
    if not found:
        raise RuntimeError("docs/integrating.md has no first-boot block")
    return found.group(1)


def make_root(root: Path, build: Path, page_password: str, onvif_password: str) -> None:
    """The camera's root: Debian's armhf packages unpacked, the firmware installed, the
    integrator's part added."""
    run(["mmdebstrap", "--variant=extract", "--architectures=armhf",
         "--include=" + ",".join(PACKAGES), "bookworm", str(root)])
    run(["cmake", "--install", str(build)], env=dict(os.environ, DESTDIR=str(root)))
    # busybox's applets where the root has no program of that name.
    applets = run(["qemu-arm-static", str(root / "bin" / "busybox"), "--list-full"]).stdout
    for applet in applets.split():
        link = root / applet
        if not link.exists() and not link.is_symlink():
            link.parent.mkdir(parents=True, exist_ok=True)
            link.symlink_to("/bin/busybox")
    base = root / "usr" / "share" / "base-passwd"
    passwd = (base / "passwd.master").read_text()
    group = (base / "group.master").read_text()
    (root / "etc" / "passwd").write_text(
        passwd + f"sensorweb:x:{WEB_UID}:{WEB_UID}:camera settings web server:/:/bin/false\n")
    (root / "etc" / "group").write_text(group + f"sensorweb:x:{WEB_UID}:\n")
    (root / "etc" / "inittab").write_text(INITTAB)
    init_d = root / "etc" / "init.d"
    tool = root / "usr" / "local" / "bin" / "camera-ps"
    tool.parent.mkdir(parents=True, exist_ok=True)
    tool.write_text(CAMERA_PS)
    os.chmod(tool, 0o755)
    version = kernel_version(root)
    modules = module_order(root / "lib" / "modules" / version, NET_MODULES)
    (root / NET_MODULES_LIST).write_text("".join(f"/{m.relative_to(root)}\n" for m in modules))
    shutil.copy(build / "tools" / "imgsetd", root / "usr" / "sbin" / "imgsetd")
    scripts = {"rcS": RCS, "S40imgsetd": S40_IMAGE_DAEMON,
               "S10sensor-provision": ("#!/bin/sh\n[ \"$1\" = start ] || exit 0\n"
                                       f"PAGE_PASSWORD='{page_password}'\n"
                                       f"ONVIF_PASSWORD='{onvif_password}'\n"
                                       + provisioning_step())}
    for name, text in scripts.items():
        (init_d / name).write_text(text)
        os.chmod(init_d / name, 0o755)
    for folder in ("sysconf", "defconf"):
        (root / folder).mkdir(exist_ok=True)
        os.chmod(root / folder, 0o755)
        shutil.copy(REPO / "samples" / folder / "conf.img", root / folder / "conf.img")
        # As a firmware image holds it, whatever the checkout's modes.
        os.chmod(root / folder / "conf.img", 0o644)
    (root / "sbin" / "init").unlink(missing_ok=True)
    (root / "sbin" / "init").symlink_to("/bin/busybox")


def kernel_version(root: Path) -> str:
    return next((root / "boot").glob("vmlinuz-*")).name.removeprefix("vmlinuz-")


def module_order(folder: Path, names: tuple[str, ...]) -> list[Path]:
    """The modules named and every module they depend on, each after its dependencies (from
    the depends= line of each module's own .modinfo)."""
    files = {path.name.removesuffix(".ko").replace("-", "_"): path for path in folder.rglob("*.ko")}
    order: list[Path] = []

    def add(name: str) -> None:
        path = files[name.replace("-", "_")]
        if path in order:
            return
        found = re.search(rb"\0depends=([^\0]*)\0", b"\0" + path.read_bytes())
        for dependency in filter(None, (found.group(1).decode().split(",") if found else [])):
            add(dependency)
        order.append(path)

    for name in names:
        add(name)
    return order


def cpio_newc(entries: list[tuple[str, int, bytes]]) -> bytes:
    """A newc cpio archive of (name, mode, content) entries, as the kernel unpacks an initrd."""
    out = bytearray()

    def entry(name: str, mode: int, data: bytes, number: int) -> None:
        encoded = name.encode() + b"\0"
        header = "070701" + "".join(f"{value:08x}" for value in (
            number, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(encoded), 0))
        out.extend(header.encode() + encoded)
        out.extend(b"\0" * (-len(out) % 4))
        out.extend(data)
        out.extend(b"\0" * (-len(out) % 4))

    for number, (name, mode, data) in enumerate(entries, start=1):
        entry(name, mode, data, number)
    entry("TRAILER!!!", 0, b"", 0)
    return bytes(out)


def make_initrd(root: Path, initrd: Path) -> None:
    version = kernel_version(root)
    modules = module_order(root / "lib" / "modules" / version, ROOT_MODULES)
    entries = [("bin", 0o040755, b""), ("modules", 0o040755, b""),
               ("bin/busybox", 0o100755, (root / "bin" / "busybox").read_bytes()),
               ("bin/sh", 0o120777, b"busybox"),
               ("init", 0o100755, INITRD_INIT.encode()),
               ("modules.order", 0o100644, "".join(f"{m.name}\n" for m in modules).encode())]
    entries += [(f"modules/{m.name}", 0o100644, m.read_bytes()) for m in modules]
    initrd.write_bytes(cpio_newc(entries))


def make_disk(root: Path, disk: Path) -> None:
    """An ext4 image holding the root, owners and modes as they are."""
    disk.unlink(missing_ok=True)
    run(["mkfs.ext4", "-q", "-L", "camera", "-d", str(root), str(disk), DISK_SIZE])


def disk_file(disk: Path, path: str) -> bytes:
    """A file of the powered-off camera's disk, after the journal replay its next mount would
    make (e2fsck -p; exit 0 or 1: nothing left to fix)."""
    checked = subprocess.run(["e2fsck", "-p", str(disk)], capture_output=True, text=True)
    if checked.returncode not in (0, 1):
        raise RuntimeError(f"e2fsck: {checked.returncode}\n{checked.stdout}{checked.stderr}")
    return subprocess.run(["debugfs", "-R", f"cat {path}", str(disk)], capture_output=True,
                          check=True).stdout


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Emulator:
    """One boot of the camera in qemu-system-arm, its console in a file and on a socket (the
    test's shell), its HTTPS and HTTP ports forwarded to ports of 127.0.0.1."""

    def __init__(self, root: Path, disk: Path, initrd: Path, console: Path):
        self.kernel = next((root / "boot").glob("vmlinuz-*"))
        self.disk, self.initrd, self.console = disk, initrd, console
        self.serial = console.with_suffix(".sock")
        self.shell_socket: socket.socket | None = None
        self.commands = 0
        self.https_port = self.http_port = 0
        self.process: subprocess.Popen | None = None
        self.started = 0.0

    def start(self) -> None:
        self.https_port, self.http_port = free_port(), free_port()
        forwards = (f"hostfwd=tcp:127.0.0.1:{self.https_port}-:443,"
                    f"hostfwd=tcp:127.0.0.1:{self.http_port}-:80")
        self.console.write_bytes(b"")
        self.serial.unlink(missing_ok=True)
        self.started = time.monotonic()
        self.process = subprocess.Popen(
            ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-smp", "2", "-m", "512",
             "-nographic", "-monitor", "none", "-no-reboot",
             "-chardev", f"socket,id=console,path={self.serial},server=on,wait=off,"
                         f"logfile={self.console}",
             "-serial", "chardev:console",
             "-kernel", str(self.kernel), "-initrd", str(self.initrd),
             "-append", "console=ttyAMA0 panic=-1 quiet",
             "-drive", f"file={self.disk},format=raw,if=none,id=disk,cache=writethrough",
             "-device", "virtio-blk-device,drive=disk",
             "-netdev", f"user,id=net,{forwards}", "-device", "virtio-net-device,netdev=net"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def console_text(self) -> str:
        return self.console.read_text(errors="replace")

    def alive(self) -> bool:
        return self.process is not None and self.process.poll() is None

    def shell(self, command: str, timeout: float = 120) -> str:
        """command's output from the camera's console shell."""
        if self.shell_socket is None:
            self.shell_socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.shell_socket.connect(str(self.serial))
        self.commands += 1
        begin, end = f"camera-begin-{self.commands}", f"camera-end-{self.commands}"
        self.shell_socket.sendall(f"echo {begin}; {command}; echo {end}\n".encode())
        self.shell_socket.settimeout(timeout)
        received = b""
        while True:
            lines = received.decode(errors="replace").replace("\r", "").split("\n")
            if end in lines:
                return "\n".join(lines[lines.index(begin) + 1:lines.index(end)])
            chunk = self.shell_socket.recv(65536)
            if not chunk:
                raise RuntimeError("the camera's console closed")
            received += chunk

    def power_cut(self) -> None:
        """SIGKILL: the emulator gone at once, the disk image as the guest's flushes left it."""
        if self.shell_socket is not None:
            self.shell_socket.close()
            self.shell_socket = None
        if self.process is not None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()
            self.process = None
