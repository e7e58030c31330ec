"""A fleet of demo cameras for the Ansible collection's tests and benchmarks: each the demo's
sandbox (lighttpd over HTTPS, sensor.cgi, the image daemon simulator, its own settings folders
seeded from samples/ and its own certificate and password) on ports of its own, and the
collection installed from ansible/ as its README says, with ansible-playbook run against them
through ansible-runner. Site: the same cameras each in a network namespace of its own on one
bridge, with the discovery responder, reached by their own addresses from the recorder's
namespace (root).
"""

from __future__ import annotations

import ctypes
import json
import os
import random
import re
import secrets
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import uuid
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path

import ansible_runner
from demo import BUILD, remove_socket, start_daemon, wait_for_socket
from sandbox import REPO, Case
from webserver import WebServer, settings_schema

COLLECTION = REPO / "ansible"
# How long a message the image daemon simulator answered may take to be written down, on a
# loaded machine.
HEARD_WITHIN = 30


class FleetCamera:
    """One camera: its sandbox, its image daemon simulator (messages in daemon.log) and its
    lighttpd."""

    def __init__(self, name: str, schema: bytes, imgsetd: str):
        self.name = name
        self.case = Case.from_samples()
        self.password = secrets.token_urlsafe(12)
        self._log = open(self.case.root / "daemon.log", "wb")
        self._daemon_command = (imgsetd, schema)
        self.start_daemon()
        self.server = WebServer(self.case, "lighttpd", schema=schema, password=self.password,
                                tls=True).start()
        self.url = self.server.base_url
        self.fingerprint = self.server.fingerprint
        self.certificate = str(self.server.certificate)

    def stored(self) -> bytes:
        return self.case.read("/sysconf/conf.img")

    def messages(self) -> list[str]:
        """The image daemon's messages so far, as the simulator printed them."""
        return (self.case.root / "daemon.log").read_text(errors="replace").splitlines()

    def heard(self, text: str, since: int = 0, within: float = HEARD_WITHIN) -> list[str]:
        """The messages once one after the first since holds text: the simulator answers a
        message first and writes it down after, so a run that has ended may not show it yet."""
        deadline = time.monotonic() + within
        while True:
            messages = self.messages()
            if any(text in message for message in messages[since:]):
                return messages
            if time.monotonic() > deadline:
                raise AssertionError(f"{self.name}: no {text} heard, only {messages[since:]}")
            time.sleep(0.01)

    def start_daemon(self) -> None:
        self.daemon = start_daemon(self.case, *self._daemon_command, output=self._log)
        if not wait_for_socket(self.case, self.daemon):
            raise RuntimeError(f"{self.name}: the image daemon simulator did not start")

    def stop_daemon(self) -> None:
        """Ends the image daemon simulator, as a daemon that died: its socket stays behind."""
        self.daemon.terminate()
        self.daemon.wait(timeout=30)

    def stop_server(self) -> None:
        self.server.stop()

    def start_server(self) -> None:
        """Serves again, on a free port: its own may have been taken meanwhile."""
        self.server.port = None
        self.server.start()
        self.url = self.server.base_url

    def close(self) -> None:
        self.server.stop()
        if self.daemon.poll() is None:
            self.daemon.terminate()
            self.daemon.wait(timeout=30)
        self._log.close()
        remove_socket(self.case)
        shutil.rmtree(self.case.root, ignore_errors=True)


class Fleet:
    """count cameras, cam01 on; the collection installed into a folder of
    the fleet's own."""

    def __init__(self, count: int, imgsetd: str | None = None):
        self.folder = Path(tempfile.mkdtemp(prefix="fleet-"))
        self.schema = settings_schema()
        imgsetd = imgsetd or os.environ.get("IMGSETD", str(BUILD / "tools" / "imgsetd"))
        names = [f"cam{i:02d}" for i in range(1, count + 1)]
        self.cameras: dict[str, FleetCamera] = {}
        self._runs = 0
        try:
            # One after the other from this thread: the sandboxes end with the thread that
            # started them (bwrap --die-with-parent).
            for name in names:
                self.cameras[name] = FleetCamera(name, self.schema, imgsetd)
            self.collections = self.folder / "collections"
            self.run(["ansible-galaxy", "collection", "install", "--force", str(COLLECTION),
                      "-p", str(self.collections)])
        except BaseException:
            self.close()
            raise

    def environment(self) -> dict[str, str]:
        env = dict(os.environ)
        env.update({
            "ANSIBLE_COLLECTIONS_PATH": str(self.collections),
            "ANSIBLE_LOCAL_TEMP": str(self.folder / "ansible-tmp"),
            "ANSIBLE_HOME": str(self.folder / "ansible-home"),
            "ANSIBLE_NOCOLOR": "1",
            "ANSIBLE_FORCE_COLOR": "0",
            "ANSIBLE_HOST_KEY_CHECKING": "0",
            "ANSIBLE_RETRY_FILES_ENABLED": "0",
            # Only ansible-core and this collection: not the collections a machine may carry
            # beside it on Python's path (Debian's ansible package).
            "ANSIBLE_COLLECTIONS_SCAN_SYS_PATH": "0",
        })
        return env

    def run(self, command: list[str], check: bool = True, cwd: Path | None = None,
            input: str | None = None) -> subprocess.CompletedProcess:
        done = subprocess.run(command, env=self.environment(), capture_output=True, text=True,
                              cwd=cwd or self.folder, input=input)
        if check and done.returncode != 0:
            raise AssertionError(f"{command[0]} ended with {done.returncode}:\n{done.stdout}\n"
                                 f"{done.stderr}")
        return done

    def inventory(self, passwords: dict[str, str] | None = None) -> Path:
        """The inventory of every camera, pinned by fingerprint or trusting its certificate
        (every other camera), with its password unless passwords gives another."""
        hosts = {}
        for index, (name, camera) in enumerate(self.cameras.items()):
            host = {"camera_url": camera.url,
                    "camera_password": (passwords or {}).get(name, camera.password)}
            if index % 2 == 0:
                host["camera_fingerprint"] = camera.fingerprint
            else:
                host["camera_ca"] = camera.certificate
            hosts[name] = host
        path = self.folder / "inventory.json"
        path.write_text(json.dumps({"cameras": {"hosts": hosts}}, indent=1))
        return path

    # The strategy of the plays: Ansible's own here, the collection's where a site's plays run.
    strategy: str | None = None

    def playbook(self, name: str, tasks: list[dict]) -> Path:
        """A play of the tasks over every camera; each task is given the camera's connection
        options but those it sets to None. The play names no connection: the collection's work
        runs on the control node all the same, and a task that reached for the inventory's
        hosts (cam01...) would fail."""
        connection = {
            "url": "{{ camera_url }}", "password": "{{ camera_password }}",
            "fingerprint": "{{ camera_fingerprint | default(omit) }}",
            "ca_path": "{{ camera_ca | default(omit) }}",
        }
        for task in tasks:
            for module, options in task.items():
                if module.startswith("sensorcgi.camera."):
                    merged = {**connection, **options}
                    task[module] = {k: v for k, v in merged.items() if v is not None}
        play = [{"name": name, "hosts": "cameras", "gather_facts": False, "tasks": tasks}]
        if self.strategy:
            play[0]["strategy"] = self.strategy
        path = self.folder / f"{name}.yml"
        path.write_text(json.dumps(play, indent=1))
        return path

    def play(self, playbook: Path, *options: str, passwords: dict[str, str] | None = None,
             forks: int | None = None) -> Played:
        """ansible-playbook with forks equal to the cameras, run through ansible-runner: its job
        events carry every task's result per host, whatever stdout callback the machine has."""
        self._runs += 1
        private = self.folder / "runs" / str(self._runs)
        private.mkdir(parents=True)
        runner = ansible_runner.run(
            private_data_dir=str(private), playbook=str(playbook),
            inventory=str(self.inventory(passwords)), envvars=self.environment(),
            forks=forks or len(self.cameras), cmdline=" ".join(shlex.quote(o) for o in options),
            quiet=True, suppress_env_files=True)
        output = runner.stdout.read().replace("\r\n", "\n")
        return Played(runner.rc, output, list(runner.events))

    def close(self) -> None:
        with ThreadPoolExecutor(max_workers=max(1, len(self.cameras))) as pool:
            list(pool.map(FleetCamera.close, self.cameras.values()))
        shutil.rmtree(self.folder, ignore_errors=True)


@dataclass
class Played:
    """A run of ansible-playbook: its exit status, its text output (the default callback's) and
    ansible-runner's job events."""

    returncode: int
    stdout: str
    events: list[dict] = field(repr=False)

    @property
    def stderr(self) -> str:
        # ansible-runner runs ansible-playbook on a terminal, which carries both.
        return ""


# The job events of a task's end on one host, and what its result says then (the events' results
# leave out what the event's name says).
ENDINGS = {"runner_on_ok": {}, "runner_on_failed": {"failed": True},
           "runner_on_unreachable": {"unreachable": True}, "runner_on_skipped": {"skipped": True}}


def task_results(done: Played) -> list[dict[str, dict]]:
    """For each task of the run, in order, host name to its result."""
    tasks: dict[str, dict[str, dict]] = {}
    for event in done.events:
        data = event.get("event_data", {})
        if event["event"] == "playbook_on_task_start":
            tasks.setdefault(data["task_uuid"], {})
        elif event["event"] in ENDINGS:
            result = {**data.get("res", {}), **ENDINGS[event["event"]]}
            tasks.setdefault(data["task_uuid"], {})[data["host"]] = result
    if not tasks:
        raise AssertionError(f"ansible-playbook ran no task:\n{done.stdout}")
    return list(tasks.values())


# ---- a site: each camera in a network namespace of its own, on one bridge ----

CLONE_NEWNET = 0x40000000
_LIBC = ctypes.CDLL(None, use_errno=True)
# The site's LAN: the recorder (the control node) at .0.1, the cameras from .1.1 on.
SITE_NET = "10.99"
SITE_PREFIX = 16
RECORDER_ADDRESS = f"{SITE_NET}.0.1"
MULTICAST = "224.0.0.0/4"
# The ports a camera serves on its own address: HTTPS for the page and plain HTTP for ONVIF.
HTTPS_PORT, HTTP_PORT = 443, 80
# An unprivileged user of the responder's own user namespace.
NOBODY = "65534"
# The most cameras one LAN of the site holds (10.99.1.1 to 10.99.250.250).
MOST_CAMERAS = 250 * 250


def _setns(fd: int) -> None:
    if _LIBC.setns(fd, CLONE_NEWNET) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))


def new_network() -> int:
    """A new network namespace, held by the file descriptor returned: no name in /run/netns,
    whose mounts every sandbox that binds the host's /run would see come and go."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        if _LIBC.unshare(CLONE_NEWNET) != 0:
            error = ctypes.get_errno()
            raise OSError(error, os.strerror(error))
        return os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    finally:
        _setns(own)
        os.close(own)


@contextmanager
def network_of(namespace: int):
    """This thread in the network namespace of the file descriptor, and back to its own at the
    end: a process it starts meanwhile stays in that namespace."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        _setns(namespace)
        yield
    finally:
        _setns(own)
        os.close(own)


def ip_batch(commands: list[str], namespaces: tuple[int, ...] = ()) -> None:
    """ip's commands, in this thread's network namespace; the namespaces' descriptors are
    /proc/self/fd/N to them."""
    subprocess.run(["ip", "-batch", "-"], input="\n".join(commands) + "\n", text=True,
                   check=True, capture_output=True, pass_fds=namespaces)


def camera_address(index: int) -> str:
    return f"{SITE_NET}.{1 + (index - 1) // 250}.{1 + (index - 1) % 250}"


class SiteCamera(FleetCamera):
    """A fleet camera in a network namespace of its own, reached at its own address on the
    site's bridge: the web server's HTTPS and plain-HTTP ports are forwarded there from 443 and
    80, and the discovery responder answers there."""

    def __init__(self, name: str, namespace: int, address: str, schema: bytes, imgsetd: str,
                 responder: str):
        self.namespace, self.address, self._responder = namespace, address, responder
        # What /proc/PID/ns/net of the camera's processes names.
        self.network_inode = os.fstat(namespace).st_ino
        self.discovery: subprocess.Popen | None = None
        with network_of(namespace):
            super().__init__(name, schema, imgsetd)
            self._forward()
            self.start_discovery()
        self.url = f"https://{address}"

    def _forward(self) -> None:
        """The camera's own ports to the server on its loopback (the kernel forwards to the
        loopback only with route_localnet)."""
        subprocess.run(["sysctl", "-qw", "net.ipv4.conf.eth0.route_localnet=1"], check=True)
        rules = (f"flush ruleset\ntable ip camera {{\n chain forward {{\n"
                 f"  type nat hook prerouting priority dstnat;\n"
                 f"  ip daddr {self.address} tcp dport {HTTPS_PORT} dnat to 127.0.0.1:{self.server.port}\n"
                 f"  ip daddr {self.address} tcp dport {HTTP_PORT} dnat to 127.0.0.1:{self.server.http_port}\n"
                 f" }}\n}}\n")
        subprocess.run(["nft", "-f", "-"], input=rules, text=True, check=True)

    def start_discovery(self) -> None:
        command = self.case.command(binds=["--unshare-user", "--uid", NOBODY, "--gid", NOBODY],
                                    program=self._responder)
        with open(self.case.root / "discovery.log", "ab") as log:
            self.discovery = subprocess.Popen(command + ["-p", str(HTTP_PORT), "-i", "eth0"],
                                              stdin=subprocess.DEVNULL, stdout=log, stderr=log)

    def start_server(self) -> None:
        with network_of(self.namespace):
            super().start_server()
            self._forward()
        self.url = f"https://{self.address}"

    def start_daemon(self) -> None:
        with network_of(self.namespace):
            super().start_daemon()

    def power_on(self) -> None:
        """After a power loss: the daemon, the web server and the responder started again."""
        self.server.stop()
        self.start_daemon()
        self.start_server()
        with network_of(self.namespace):
            self.start_discovery()

    def close(self) -> None:
        if self.discovery is not None and self.discovery.poll() is None:
            self.discovery.terminate()
            self.discovery.wait(timeout=30)
        super().close()


def network_pids(inode: int) -> list[int]:
    """The processes whose network namespace is the one of the inode."""
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.stat(f"/proc/{entry}/ns/net").st_ino == inode:
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


def kill_all(inode: int) -> None:
    for pid in network_pids(inode):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class Site(Fleet):
    """count cameras, cam001 on, each in a network namespace of its own with its own address on
    one bridge (itself in a namespace of the site's own), and this process's main thread in the
    recorder's namespace on the same bridge: the control node, as on a real LAN. Its plays run
    as the examples' do, with the collection's strategy. Needs root."""

    strategy = "sensorcgi.camera.free"

    def __init__(self, count: int, imgsetd: str | None = None, responder: str | None = None):
        if not 0 < count <= MOST_CAMERAS:
            raise ValueError(f"a site holds 1 to {MOST_CAMERAS} cameras")
        self.folder = Path(tempfile.mkdtemp(prefix="site-"))
        self.schema = settings_schema()
        self.cameras = {}
        self._runs = 0
        self.namespaces: list[int] = []
        self._home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        imgsetd = imgsetd or os.environ.get("IMGSETD", str(BUILD / "tools" / "imgsetd"))
        responder = responder or os.environ.get("ONVIF_DISCOVERY", str(BUILD / "onvif-discovery"))
        names = {f"cam{i:03d}": i for i in range(1, count + 1)}
        try:
            self._make_network(names)
            for (name, index), namespace in zip(names.items(), self.namespaces[2:]):
                self.cameras[name] = SiteCamera(name, namespace, camera_address(index),
                                                self.schema, imgsetd, responder)
            self.collections = self.folder / "collections"
            self.run(["ansible-galaxy", "collection", "install", "--force", str(COLLECTION),
                      "-p", str(self.collections)])
        except BaseException:
            self.close()
            raise

    def _make_network(self, names: dict[str, int]) -> None:
        for _ in range(2 + len(names)):
            self.namespaces.append(new_network())
        site, recorder, cameras = self.namespaces[0], self.namespaces[1], self.namespaces[2:]
        # Multicast floods the bridge, as on a switch that does not snoop.
        links = ["link add br0 type bridge mcast_snooping 0", "link set br0 up",
                 f"link add rec type veth peer name eth0 netns /proc/self/fd/{recorder}",
                 "link set rec master br0 up"]
        for index, namespace in zip(names.values(), cameras):
            links += [f"link add c{index} type veth peer name eth0 netns /proc/self/fd/{namespace}",
                      f"link set c{index} master br0 up"]
        with network_of(site):
            ip_batch(links, tuple(self.namespaces[1:]))
        for namespace, address in [(recorder, RECORDER_ADDRESS)] + [
                (namespace, camera_address(i)) for i, namespace in zip(names.values(), cameras)]:
            with network_of(namespace):
                ip_batch(["link set lo up", "link set eth0 up",
                          f"addr add {address}/{SITE_PREFIX} dev eth0",
                          f"route add {MULTICAST} dev eth0"])
        # The control node's thread stays in the recorder's namespace.
        _setns(recorder)

    def inventory(self, passwords: dict[str, str] | None = None) -> Path:
        """Every camera by its address, pinned by its fingerprint."""
        hosts = {name: {"camera_url": camera.url, "camera_fingerprint": camera.fingerprint,
                        "camera_password": (passwords or {}).get(name, camera.password)}
                 for name, camera in self.cameras.items()}
        path = self.folder / "inventory.json"
        path.write_text(json.dumps({"cameras": {"hosts": hosts}}, indent=1))
        return path

    def power_loss(self, camera: SiteCamera) -> None:
        """Every process of the camera's namespace killed at once."""
        kill_all(camera.network_inode)

    def close(self) -> None:
        try:
            super().close()
        finally:
            _setns(self._home)
            os.close(self._home)
            # A namespace ends with the last process in it and the last descriptor of it.
            for namespace in self.namespaces:
                kill_all(os.fstat(namespace).st_ino)
                os.close(namespace)


# ---- the recorder's discovery client ----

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


def udp_loss(site: "Site", percent: int | None) -> None:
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
