"""The demo: the settings page and sensor.cgi behind lighttpd over HTTPS, with the image daemon
simulator, in a sandbox whose /sysconf, /defconf and /tmp are the folders of a persistent demo
folder (seeded from samples/ the first time). The daemon's messages show in the terminal; Ctrl-C
stops it all. The certificate is the one tools/web-cert makes at the first start, as a camera
does, kept in the demo folder's tls/ (--http serves plain HTTP instead). The page asks for a login
as on the camera: user admin, with a random password made at the first start and kept in the demo
folder (--password-file sets another). The demo camera's device file (samples/demo/onvif.conf)
names its snapshot, which tools/snapshot.py draws from the settings the simulator was last told,
and its stream (STREAM_URI), the same picture as H.264 over RTSP (tools/rtsp_stream.py);
camera.json (tools/camera-facts) gives the page the camera's own facts. See tools/demo, which
builds what is needed first.
"""

from __future__ import annotations

import argparse
import getpass
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import re
import time
import urllib.parse
from pathlib import Path

from sandbox import PRIVATE_DIRS, REPO, SAMPLES, Case, runner
from web_password import DEFAULT_USER, generated_password
from webserver import CGI_PATH, ONVIF_PATHS, WebServer, settings_schema

BUILD = REPO / "build" / "default"
DEVICE_FILE = REPO / "samples" / "demo" / "onvif.conf"
# Where the simulator keeps the settings the picture is drawn with (tools/imgsetd --live).
LIVE_SETTINGS = "/tmp/imgsetd.live"
SNAPSHOT_DRAWER = REPO / "tools" / "snapshot.py"
STREAMER = REPO / "tools" / "rtsp_stream.py"
# The stream the demo serves itself: on 127.0.0.1, at the port and path its device file names.
OWN_STREAM = re.compile(r"rtsp://127\.0\.0\.1:(\d+)(/[!-~]*)")


def seed(folder: Path, fresh: bool) -> None:
    """Fills the demo folder from samples/ unless it already holds stored settings."""
    if fresh and folder.exists():
        shutil.rmtree(folder)
    if not (folder / "sysconf" / "conf.img").exists():
        for name in PRIVATE_DIRS:
            source = SAMPLES / name
            if source.is_dir():
                shutil.copytree(source, folder / name, dirs_exist_ok=True)
    # A demo folder from before the device file came gets it too; one of the user's own stays.
    device = folder / "defconf" / "onvif.conf"
    if not device.exists():
        device.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(DEVICE_FILE, device)


def camera_facts(case: Case, tool: str, fingerprint: str | None, http_port: int | None,
                 onvif: bool) -> bytes | None:
    """camera.json as tools/camera-facts prints it from the case's device file, or None without
    the tool (a build without onvif.cgi)."""
    if not os.path.exists(tool):
        return None
    options = ["--user", DEFAULT_USER]
    if onvif:
        options += ["--onvif-path", ONVIF_PATHS["lighttpd"]]
    if http_port is not None:
        options += ["--http-port", str(http_port)]
    if fingerprint is not None:
        options += ["--fingerprint", fingerprint]
    command = case.bwrap_args() + runner() + [os.path.realpath(tool), *options]
    return subprocess.run(command, check=True, capture_output=True, stdin=subprocess.DEVNULL).stdout


def snapshot_program(facts: bytes | None) -> tuple[str, list[str]] | None:
    """The demo's snapshot at the path the device file names, when it is one of the server's CGI
    paths; an address elsewhere is the camera's own business."""
    address = json.loads(facts).get("snapshot", "") if facts else ""
    if not address.startswith("/cgi-bin/"):
        return None
    return address, ["/usr/bin/python3", str(SNAPSHOT_DRAWER), "--schema", "/www/settings.json",
                     "--live", LIVE_SETTINGS]


def demo_password(folder: Path, given: str | None, name: str = "password") -> str:
    """The login's password: the one given (then kept), else the kept one, else a new random one
    (then kept) in the demo folder's file of that name. Only the demo keeps the page's password in
    the clear: a camera keeps only its hash."""
    kept = folder / name
    if given is None and kept.exists():
        return kept.read_text().strip()
    password = given if given is not None else generated_password()
    if not password or "\n" in password:
        raise ValueError("the password is one line and not empty")
    kept.touch(mode=0o600)
    kept.write_text(password + "\n")
    return password


def read_password(source: str) -> str:
    """The first line of a file, or of standard input for "-" (asked for at a terminal)."""
    if source != "-":
        with open(source) as given:
            return given.readline().rstrip("\r\n")
    if sys.stdin.isatty():
        return getpass.getpass("Password for the demo's login: ")
    return sys.stdin.readline().rstrip("\r\n")


def remove_socket(case: Case) -> None:
    socket_file = case.path("/tmp/trigger")
    if socket_file.is_socket():
        socket_file.unlink()


def reset_options(schema: bytes) -> list[str]:
    """Has the simulator restore the factory file on a reset as the camera's daemon does, keeping
    the setting that the program's reset answer reports as stored."""
    document = json.loads(schema)
    keeps = document["reset"]["keeps"]
    key = next(setting["key"] for setting in document["settings"] if setting["name"] == keeps)
    return ["--settings", "/sysconf/conf.img", "--factory", "/defconf/conf.img", "--keep", key]


def start_daemon(case: Case, imgsetd: str, schema: bytes, output=None) -> subprocess.Popen:
    """The image daemon simulator on the sandbox's /tmp/trigger, printing to this terminal (or
    to output, a file)."""
    remove_socket(case)
    program, *options = shlex.split(imgsetd)
    options += reset_options(schema) + ["--live", LIVE_SETTINGS]
    # Bound in by itself, so that it is found wherever the build folder lies (even below /tmp,
    # which the sandbox replaces).
    inside = "/demo-bin/" + os.path.basename(program)
    command = case.bwrap_args() + ["--ro-bind", os.path.realpath(program), inside, inside, *options]
    return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=output)


def wait_for_socket(case: Case, daemon: subprocess.Popen, timeout: float = 30) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if daemon.poll() is not None:
            return False
        if case.path("/tmp/trigger").exists():
            return True
        time.sleep(0.02)
    return False


# Multicast on the loopback and the route discovery's group takes.
DISCOVERY_HINT = ("ip link set lo multicast on && "
                  "ip route add 239.255.255.250/32 dev lo src 127.0.0.1")


def discovery_blocker() -> str | None:
    """Why the responder cannot be found on this machine's loopback, or None when it can."""
    # ip, not /sys: sysfs shows the network namespace it was mounted in, not the demo's.
    if shutil.which("ip") is None:
        return "ip (iproute2) is not installed"
    link = subprocess.run(["ip", "-o", "link", "show", "lo"], capture_output=True, text=True)
    if ",MULTICAST" not in link.stdout and "<MULTICAST" not in link.stdout:
        return "the loopback takes no multicast"
    route = subprocess.run(["ip", "route", "get", "239.255.255.250"], capture_output=True, text=True)
    if route.returncode != 0 or " dev lo " not in route.stdout + " ":
        return "the discovery group is not routed through the loopback"
    return None


def start_discovery(case: Case, program: str, onvif_url: str) -> tuple[subprocess.Popen | None, str]:
    """onvif-discovery on the loopback alone, naming the demo's ONVIF address; or why not. Its
    Hello and answers never leave this machine. IPv4 alone: the demo's server listens on
    127.0.0.1, not on [::1]."""
    if not os.path.exists(program):
        return None, f"not running: {program} is not built"
    blocker = discovery_blocker()
    if blocker is not None:
        return None, f"not running: {blocker} (as root: {DISCOVERY_HINT})"
    address = urllib.parse.urlsplit(onvif_url)
    # As an unprivileged user of its own sandbox's user namespace, whoever runs the demo.
    user = ["--unshare-user", "--uid", "65534", "--gid", "65534"] if os.geteuid() == 0 else []
    command = case.command(binds=user, program=program) + [
        "-4", "-i", "lo", "-p", str(address.port or 80), "-s", address.path]
    return subprocess.Popen(command), "on the loopback: a WS-Discovery probe finds the ONVIF address"


def stream_address(case: Case, port: int | None) -> tuple[int, str] | str:
    """The port and path of the stream the device file's STREAM_URI names, or why the demo serves
    none. A port given is written into the demo folder's device file first, so that ONVIF clients
    are sent where it streams."""
    device = case.path("/defconf/onvif.conf")
    text = device.read_text(errors="replace") if device.exists() else ""
    found = re.search(r"^STREAM_URI=(.*)$", text, re.MULTILINE)
    if found is None:
        return "not running: the device file names no STREAM_URI"
    own = OWN_STREAM.fullmatch(found.group(1).strip())
    if own is None:
        return f"not running: {found.group(1).strip()} is not the demo's own (rtsp://127.0.0.1:PORT/PATH)"
    if port is not None and port != int(own.group(1)):
        uri = f"rtsp://127.0.0.1:{port}{own.group(2)}"
        device.write_text(text[:found.start()] + f"STREAM_URI={uri}" + text[found.end():])
        return port, own.group(2)
    return int(own.group(1)), own.group(2)


def start_stream(case: Case, schema: bytes, port: int | None) -> tuple[subprocess.Popen | None, str]:
    """tools/rtsp_stream.py on the port and path the device file names, drawing the picture from
    the settings the simulator was last told; or why not."""
    address = stream_address(case, port)
    if isinstance(address, str):
        return None, address
    schema_file = case.path("/tmp/stream-settings.json")
    schema_file.write_bytes(schema)
    stream = subprocess.Popen(
        ["/usr/bin/python3", str(STREAMER), "--schema", str(schema_file),
         "--live", str(case.path(LIVE_SETTINGS)), "--port", str(address[0]), "--path", address[1]],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    said = stream.stdout.readline()
    if not said.startswith("streaming "):
        stream.wait()
        return None, (f"not running on 127.0.0.1:{address[0]}: tools/rtsp_stream.py did not start"
                      " (its messages are above; another port with --rtsp-port)")
    return stream, said.split()[1] + " (H.264 of the same picture, no login)"


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="tools/demo", description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, default=8080, help="port on 127.0.0.1 (default 8080)")
    parser.add_argument("--data", type=Path, default=REPO / "demo-data",
                        help="the demo folder (default demo-data/ in the repository)")
    parser.add_argument("--fresh", action="store_true",
                        help="start again from the sample settings files (and a new password)")
    parser.add_argument("--password-file", metavar="FILE",
                        help="the login's password from now on (user admin): the first line of "
                             "FILE, or of standard input for - (asked for at a terminal)")
    parser.add_argument("--password", metavar="P",
                        help="the same, given on the command line, where every user of this "
                             "machine can read it (ps, /proc/PID/cmdline): for scripts")
    parser.add_argument("--http", action="store_true",
                        help="serve plain HTTP (lighttpd-http.conf) on --port instead of HTTPS")
    parser.add_argument("--http-port", type=int, default=8081,
                        help="with HTTPS, the plain-HTTP port on 127.0.0.1, which redirects to it "
                             "and serves ONVIF clients (default 8081)")
    parser.add_argument("--rtsp-port", type=int,
                        help="the stream's port on 127.0.0.1 (default: the one the device file's "
                             "STREAM_URI names, 8554 as shipped), written into the demo folder's "
                             "device file")
    parser.add_argument("--imgsetd", default=os.environ.get("IMGSETD", str(BUILD / "tools" / "imgsetd")),
                        help="command of the image daemon simulator")
    parser.add_argument("--discovery", default=os.environ.get(
        "ONVIF_DISCOVERY", str(BUILD / "onvif-discovery")),
                        help="the WS-Discovery responder, started on the loopback")
    parser.add_argument("--schema-tool", default=os.environ.get(
        "SETTINGS_SCHEMA", str(BUILD / "tools" / "settings-schema")),
                        help="the tool that prints settings.json")
    parser.add_argument("--facts-tool", default=os.environ.get(
        "CAMERA_FACTS", str(BUILD / "tools" / "camera-facts")),
                        help="the tool that prints camera.json")
    args = parser.parse_args(argv)
    os.environ.setdefault("SENSOR_CGI", str(BUILD / "sensor.cgi"))

    if args.password is not None and args.password_file is not None:
        parser.error("--password and --password-file: one or the other")
    folder = args.data.resolve()
    seed(folder, args.fresh)
    try:
        given = args.password
        if args.password_file is not None:
            given = read_password(args.password_file)
        password = demo_password(folder, given)
        # ONVIF's own, made once: one guessed password must not open both.
        onvif_password = demo_password(folder, None, "onvif-password")
    except (ValueError, OSError) as error:
        parser.error(str(error))
    case = Case(root=folder)
    # onvif.cgi's own folder, as the camera's init script makes it at boot.
    onvif_folder = case.path("/tmp/onvif")
    onvif_folder.mkdir(mode=0o700, exist_ok=True)
    os.chmod(onvif_folder, 0o700)
    def stop(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    schema = settings_schema(args.schema_tool)
    daemon = start_daemon(case, args.imgsetd, schema)
    server = None
    discovery = None
    stream = None
    try:
        if not wait_for_socket(case, daemon):
            sys.stderr.write("demo: the image daemon simulator did not start\n")
            return 1
        server = WebServer(case, "lighttpd", port=args.port, schema=schema,
                           output=sys.stderr.buffer, password=password, tls=not args.http,
                           onvif_password=onvif_password,
                           http_port=None if args.http else args.http_port)
        facts = camera_facts(case, args.facts_tool, server.fingerprint,
                             None if args.http else args.http_port,
                             server.onvif_program is not None)
        server.camera_facts = facts
        server.snapshot = snapshot_program(facts)
        try:
            server.start()
        except RuntimeError:
            sys.stderr.write(f"demo: lighttpd did not start on 127.0.0.1:{args.port} (its messages "
                             "are above); if a port is taken, choose another with --port or "
                             "--http-port.\n")
            return 1
        discovery_note = ""
        if server.onvif_program is not None:
            discovery, state = start_discovery(case, args.discovery, server.onvif_url)
            discovery_note = f"  discovery        {state}\n"
        stream, stream_note = start_stream(case, schema, args.rtsp_port)
        shown = os.path.relpath(folder) if folder.is_relative_to(Path.cwd()) else str(folder)
        if server.tls:
            trust = f"--cacert {shown}/tls/cert.pem "
            tls = (f"  certificate      SHA-256 {server.fingerprint}\n"
                   f"                   (self-signed, {shown}/tls/cert.pem: check it in the"
                   f" browser's warning before going on)\n"
                   f"  plain HTTP       http://127.0.0.1:{server.http_port}/ redirects to HTTPS\n")
        else:
            trust = ""
            tls = "  plain HTTP       the password crosses the network readable (--http)\n"
        print(
            f"\nsensor.cgi demo\n"
            f"  settings page    {server.url('/')}\n"
            f"{tls}"
            f"  login            user {DEFAULT_USER}, password {password}"
            f" (kept in {shown}/password; --password-file sets another)\n"
            f"  the program      {server.url(CGI_PATH)}"
            f" (curl {trust}-u {DEFAULT_USER}:{password} ...)\n"
            + (f"  ONVIF            {server.onvif_url} (the Device service; user {DEFAULT_USER},"
               f" password {onvif_password}; its own, kept in {shown}/onvif-password; a"
               f" WS-Security or HTTP Digest login; {shown}/sysconf/onvif.users)\n"
               if server.onvif_program is not None else "")
            + discovery_note
            + (f"  snapshot         {server.url(server.snapshot[0])} (drawn from the settings the"
               f" image daemon was last told)\n" if server.snapshot is not None else "")
            + f"  stream           {stream_note}\n"
            + f"  demo folder      {shown}/ (sysconf/conf.img holds the stored settings)\n"
            f"  busy answer      touch {shown}/tmp/PushFocusRunning (remove it to end)\n"
            f"The image daemon's messages follow. Ctrl-C stops the demo.\n",
            flush=True,
        )
        while True:
            # Either process ending ends the demo.
            if daemon.poll() is not None:
                sys.stderr.write("demo: the image daemon simulator stopped\n")
                return 1
            if server.process is None or server.process.poll() is not None:
                sys.stderr.write("demo: lighttpd stopped\n")
                return 1
            try:
                daemon.wait(timeout=0.5)
            except subprocess.TimeoutExpired:
                pass
    except KeyboardInterrupt:
        print("\ndemo: stopped", flush=True)
        return 0
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if discovery is not None and discovery.poll() is None:
            # Bubblewrap passes no signal on: the responder itself is told, and says Bye.
            responder = discovery.pid
            for _ in range(8):
                children = Path(f"/proc/{responder}/task/{responder}/children")
                below = children.read_text().split() if children.exists() else []
                if not below:
                    break
                responder = int(below[0])
            os.kill(responder, signal.SIGTERM)
            try:
                discovery.wait(timeout=5)
            except subprocess.TimeoutExpired:
                discovery.kill()
                discovery.wait()
        if stream is not None:
            stream.terminate()
            stream.wait()
        if server is not None:
            server.stop()
        if daemon.poll() is None:
            daemon.terminate()
            try:
                daemon.wait(timeout=5)
            except subprocess.TimeoutExpired:
                daemon.kill()
                daemon.wait()
        # The sandbox ends the simulator without a word, so its socket file stays behind.
        remove_socket(case)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
