"""Runs the real sensor.cgi as a web server would, inside a bubblewrap sandbox whose /sysconf,
/defconf and /tmp are private folders of one case, with a fake image daemon listening on the
case's tmp/trigger from outside the sandbox.

The program keeps its fixed paths; only the sandbox moves what they point at. Cases never touch
the machine's own /sysconf or /tmp, so they can run in parallel.
"""

from __future__ import annotations

import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
SAMPLES = REPO / "samples"

# The folders the program reaches by fixed path; each case gets its own copy of every one.
PRIVATE_DIRS = ("sysconf", "defconf", "tmp")
# The modes a camera gives its settings files and folders. A case sets them itself, whatever the
# umask and the modes the checkout gave the samples (a tarball may give 0664).
FILE_MODE = 0o644
FOLDER_MODE = 0o755
HEADER = b"Content-type: text/plain\r\nExpires: Thu, 01 Dec 1994 16:00:00 GMT\r\n\r\n"
# For sanitizer builds of the program (ignored by others), ahead of any options a case gives: it
# keeps every block until it exits, by design, so leak reports are noise; and a request for more
# memory than any machine has must fail as malloc fails, with the program's own message.
SANITIZER_DEFAULTS = {"ASAN_OPTIONS": "detect_leaks=0:allocator_may_return_null=1"}


def binary_path() -> str:
    """Where the sensor.cgi under test should be: $SENSOR_CGI, else the default build."""
    return os.environ.get("SENSOR_CGI", str(REPO / "build" / "default" / "sensor.cgi"))


def binary() -> str:
    """The sensor.cgi under test, which must exist."""
    path = binary_path()
    if not os.path.exists(path):
        raise RuntimeError(f"sensor.cgi not found at {path}; build it or set SENSOR_CGI")
    return path


def runner() -> list[str]:
    """Command prefix that runs the binary, such as an emulator for a cross build."""
    return os.environ.get("SENSOR_CGI_RUNNER", "").split()


def onvif_binary() -> str:
    """The onvif.cgi under test: $ONVIF_CGI, else the one beside sensor.cgi."""
    path = os.environ.get("ONVIF_CGI", os.path.join(os.path.dirname(binary_path()), "onvif.cgi"))
    if not os.path.exists(path):
        raise RuntimeError(f"onvif.cgi not found at {path}; build it or set ONVIF_CGI")
    return path


def hidden_host_paths() -> set[str]:
    """Host folders the tests need (the checkout, the binary's folder, a preload) that lie below
    one of the folders the sandbox makes private. One that does not exist is left out: a sandbox
    that runs no program of a build (the sandboxed unit tests of another preset, say) must not
    need that build."""
    wanted = {str(REPO), os.path.dirname(os.path.realpath(binary_path()))}
    if os.environ.get("ONVIF_CGI"):
        wanted.add(os.path.dirname(os.path.realpath(os.environ["ONVIF_CGI"])))
    for variable in ("CRASH_PRELOAD", "FAULT_PRELOAD"):
        if os.environ.get(variable):
            wanted.add(os.path.dirname(os.path.realpath(os.environ[variable])))
    hidden = set()
    for path in filter(os.path.isdir, wanted):
        for name in PRIVATE_DIRS:
            if path == "/" + name or path.startswith("/" + name + "/"):
                hidden.add(path)
    return hidden


@dataclass
class Message:
    """One connection to the fake daemon: everything it sent, and when it connected."""

    data: bytes
    connected_at: float


class FakeDaemon:
    """Listens on the case's tmp/trigger, reads each connection to its end and records it.

    reply: bytes written as soon as a connection is accepted (before reading).
    close_at_once: close each connection right after accepting it, reading nothing.
    """

    def __init__(self, path: Path, reply: bytes = b"", close_at_once: bool = False):
        self.path = path
        self.reply = reply
        self.close_at_once = close_at_once
        self.messages: list[Message] = []
        self._lock = threading.Lock()
        # Probes are connections from this process that mark how far the accept loop has got.
        self._probes = threading.Condition(self._lock)
        self._probes_sent = 0
        self._probes_seen = 0
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.bind(str(path))
        self._sock.listen(16)
        self._stopping = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            if self._stopping:
                conn.close()
                return
            if self._is_probe(conn):
                conn.close()
                with self._probes:
                    self._probes_seen += 1
                    self._probes.notify_all()
                continue
            connected_at = time.monotonic()
            with conn:
                if self.close_at_once:
                    with self._lock:
                        self.messages.append(Message(b"", connected_at))
                    continue
                if self.reply:
                    try:
                        conn.sendall(self.reply)
                    except OSError:
                        pass  # the program may have sent its line and gone before the reply
                chunks = []
                conn.settimeout(10)
                try:
                    while chunk := conn.recv(4096):
                        chunks.append(chunk)
                except OSError:
                    pass
            with self._lock:
                self.messages.append(Message(b"".join(chunks), connected_at))

    @staticmethod
    def _is_probe(conn: socket.socket) -> bool:
        creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
        return struct.unpack("3i", creds)[0] == os.getpid()

    def payloads(self) -> list[bytes]:
        with self._lock:
            return [m.data for m in self.messages]

    def settled(self, timeout: float = 30) -> list[bytes]:
        """The payloads once every connection made before this call has been read to its end.

        Connections are served in the order they were made, so when a probe made now has been
        accepted, every earlier one is recorded. Call it after the program has ended."""
        with self._probes:
            self._probes_sent += 1
            wanted = self._probes_sent
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
            probe.connect(str(self.path))
        with self._probes:
            if not self._probes.wait_for(lambda: self._probes_seen >= wanted, timeout):
                raise TimeoutError("the fake daemon did not get through its connections")
            return [m.data for m in self.messages]

    def stop(self) -> None:
        self._stopping = True
        try:
            # Wake the accept loop so the thread ends.
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as poke:
                poke.connect(str(self.path))
        except OSError:
            pass
        self._sock.close()
        self._thread.join(timeout=5)


class LogListener:
    """A system log socket, as syslogd keeps at /dev/log: a datagram socket outside the sandbox
    that records every message the program sends, for Case to bind at the sandbox's /dev/log."""

    def __init__(self, path: Path):
        self.path = path
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._sock.bind(str(path))
        self._sock.settimeout(0)

    def messages(self) -> list[bytes]:
        """The messages received since the last call, each as sent ("<PRI>time ident[pid]: ...")."""
        received = []
        while True:
            try:
                received.append(self._sock.recv(65536))
            except BlockingIOError:
                return received

    def close(self) -> None:
        self._sock.close()


def lock_waiter(path: Path) -> bool:
    """Whether some process waits for a flock() lock on the file or folder at path, as
    /proc/locks shows it."""
    inode = f":{os.stat(path).st_ino} "
    with open("/proc/locks") as locks:
        return any("->" in line and inode in line for line in locks)


def wait_for_lock_waiter(path: Path, running: subprocess.Popen | None = None) -> None:
    """Returns once some process waits for a flock() lock on path; running: a process that must
    not end meanwhile."""
    deadline = time.monotonic() + 60
    while not lock_waiter(path):
        if running is not None:
            assert running.poll() is None, f"it ended without waiting for the lock on {path}"
        assert time.monotonic() < deadline, f"nothing waited for the lock on {path}"
        time.sleep(0.01)


@dataclass
class Result:
    stdout: bytes
    stderr: bytes
    status: int  # as the web server sees it: 255 for -1; negative for a signal
    seconds: float

    @property
    def body(self) -> bytes:
        """stdout behind the header block (which must be there)."""
        assert self.stdout.startswith(HEADER), self.stdout[:200]
        return self.stdout[len(HEADER):]

    def json(self):
        """The body read as the JSON object it must be."""
        return json.loads(self.body.decode("utf-8"))


@dataclass
class Case:
    """Private /sysconf, /defconf and /tmp of one run, seeded from samples/ by default."""

    root: Path = field(default_factory=lambda: Path(tempfile.mkdtemp(prefix="scgi-")))
    daemon: FakeDaemon | None = None
    # The socket bound at the sandbox's /dev/log: the harness's listener, or a real syslogd's.
    # Without one the sandbox has no /dev/log, as a camera without syslogd.
    log_socket: Path | None = None
    log: LogListener | None = None

    def __post_init__(self) -> None:
        for name in PRIVATE_DIRS:
            (self.root / name).mkdir(exist_ok=True)
            os.chmod(self.root / name, FOLDER_MODE)

    @classmethod
    def from_samples(cls) -> "Case":
        """The samples' files with FILE_MODE in folders with FOLDER_MODE."""
        case = cls()
        for name in PRIVATE_DIRS:
            src = SAMPLES / name
            if src.is_dir():
                shutil.copytree(src, case.root / name, dirs_exist_ok=True)
                for folder, folders, files in os.walk(case.root / name):
                    for entry in folders:
                        os.chmod(os.path.join(folder, entry), FOLDER_MODE)
                    for entry in files:
                        os.chmod(os.path.join(folder, entry), FILE_MODE)
        return case

    def path(self, fixed: str) -> Path:
        """Where the program's fixed path (such as /sysconf/conf.img) lies in this case."""
        return self.root / fixed.lstrip("/")

    def make_folders(self, fixed: str) -> Path:
        """The folder at a fixed path and those above it, each made with FOLDER_MODE whatever the
        umask (a folder others may write is one the programs refuse)."""
        target = self.path(fixed)
        missing = []
        folder = target
        while not folder.exists():
            missing.append(folder)
            folder = folder.parent
        for folder in reversed(missing):
            folder.mkdir()
            os.chmod(folder, FOLDER_MODE)
        return target

    def write(self, fixed: str, data: bytes | str, mode: int = FILE_MODE) -> Path:
        """Writes the file at a fixed path and gives it the mode, whatever it had before; folders
        it makes get FOLDER_MODE."""
        target = self.path(fixed)
        self.make_folders(os.path.dirname(fixed))
        target.write_bytes(data.encode() if isinstance(data, str) else data)
        os.chmod(target, mode)
        return target

    def read(self, fixed: str) -> bytes:
        return self.path(fixed).read_bytes()

    def start_daemon(self, **options) -> FakeDaemon:
        self.daemon = FakeDaemon(self.path("/tmp/trigger"), **options)
        return self.daemon

    def listen_log(self) -> LogListener:
        """A system log socket at the sandbox's /dev/log for every later run."""
        self.log = LogListener(self.root / "dev-log")
        self.log_socket = self.log.path
        return self.log

    def leave_dead_trigger(self) -> Path:
        """A socket file at /tmp/trigger that nobody listens on, as a daemon that died leaves."""
        path = self.path("/tmp/trigger")
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as dead:
            dead.bind(str(path))
        return path

    def host_mount_points(self) -> set[str]:
        """Folders (relative to the case's root) that the sandbox creates in the case's private
        folders to show hidden host paths again; they are the harness's, not the program's."""
        points = set()
        for path in hidden_host_paths():
            parts = Path(path).relative_to("/").parts
            points.add(str(Path(*parts[:2])))
        return points

    def bwrap_args(self, readonly: tuple[str, ...] = (), caps: tuple[str, ...] = ()) -> list[str]:
        """bwrap options: the host read-only, the case's folders at the fixed paths, no
        capabilities (so root inside obeys file permissions, as the web server's user does)
        but the ones given (such as CAP_CHOWN)."""
        args = ["bwrap", "--die-with-parent", "--unshare-pid", "--cap-drop", "ALL"]
        for cap in caps:
            args += ["--cap-add", cap]
        for entry in sorted(os.listdir("/")):
            if entry in ("proc", "dev", "tmp", "sys") or entry in PRIVATE_DIRS:
                continue
            full = "/" + entry
            if os.path.islink(full):
                args += ["--symlink", os.readlink(full), full]
            elif os.path.isdir(full):
                args += ["--ro-bind", full, full]
        args += ["--dev", "/dev", "--proc", "/proc"]
        # The case's own system files (resolver, time servers, time zone), laid over the host's
        # /etc where a test writes any.
        if (self.root / "etc").is_dir():
            args += ["--overlay-src", "/etc", "--overlay-src", str(self.root / "etc"), "--ro-overlay", "/etc"]
        if self.log_socket is not None:
            args += ["--bind", str(self.log_socket), "/dev/log"]
        for name in PRIVATE_DIRS:
            bind = "--ro-bind" if name in readonly else "--bind"
            args += [bind, str(self.root / name), "/" + name]
        # A checkout or build below /tmp (as a CI clone may be) would be hidden by the private
        # /tmp: show it again at its own path, read-only.
        for path in sorted(hidden_host_paths()):
            args += ["--ro-bind", path, path]
        return args

    def command(
        self,
        env: dict[str, str] | None = None,
        readonly: tuple[str, ...] = (),
        binds: list[str] | tuple[str, ...] = (),
        wrapper: list[str] | tuple[str, ...] = (),
        caps: tuple[str, ...] = (),
        program: str | None = None,
    ) -> list[str]:
        """The command line that runs sensor.cgi (or the program given) in this case's sandbox
        with exactly the CGI environment given, ahead of which come the sanitizer defaults.

        binds: further bwrap options, such as a folder of the harness's own; wrapper: a command
        inside the sandbox that is handed the program's command line as its arguments; caps:
        capabilities the program keeps."""
        command = self.bwrap_args(readonly, caps) + list(binds) + ["--clearenv"]
        env = dict(env or {})
        for name, value in SANITIZER_DEFAULTS.items():
            env[name] = value + (":" + env[name] if name in env else "")
        for name, value in env.items():
            command += ["--setenv", name, value]
        return command + list(wrapper) + runner() + [program or binary()]

    def run(
        self,
        env: dict[str, str] | None = None,
        stdin: bytes = b"",
        readonly: tuple[str, ...] = (),
        timeout: float = 30,
        stdin_open: bool = False,
        caps: tuple[str, ...] = (),
        program: str | None = None,
    ) -> Result:
        """Runs sensor.cgi once with exactly the CGI environment given (nothing else is set).

        stdin_open: keep standard input open behind the data, as a web server's connection may
        stay, so that a read past the data waits (and the run times out) instead of ending."""
        command = self.command(env, readonly, caps=caps, program=program)
        started = time.monotonic()
        if not stdin_open:
            done = subprocess.run(command, input=stdin, capture_output=True, timeout=timeout)
            return Result(done.stdout, done.stderr, done.returncode, time.monotonic() - started)
        with subprocess.Popen(
            command,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            bufsize=0,
        ) as proc:
            writer, proc.stdin = proc.stdin, None  # so that communicate() leaves it open
            try:
                try:
                    view = memoryview(stdin)
                    while view:
                        view = view[writer.write(view):]
                except BrokenPipeError:
                    pass  # it ended without reading all of it, which the result shows
                try:
                    out, err = proc.communicate(timeout=timeout)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    raise
            finally:
                writer.close()
        return Result(out, err, proc.returncode, time.monotonic() - started)

    def get(self, query: str | None, **kwargs) -> Result:
        env = {"REQUEST_METHOD": "GET"}
        if query is not None:
            env["QUERY_STRING"] = query
        return self.run(env, **kwargs)

    def post(self, body: bytes | str, content_length: str | None = None, **kwargs) -> Result:
        data = body.encode() if isinstance(body, str) else body
        env = {
            "REQUEST_METHOD": "POST",
            "CONTENT_TYPE": "application/x-www-form-urlencoded",
            "CONTENT_LENGTH": str(len(data)) if content_length is None else content_length,
        }
        env.update(kwargs.pop("env", {}))
        return self.run(env, stdin=data, **kwargs)

    def send(self, form: str | None, env: dict[str, str] | None = None, **kwargs) -> Result:
        """A request as the page makes it: the report by GET when there is nothing to send (None:
        a GET without QUERY_STRING), any other form as a POST body, since GET and HEAD change
        nothing. env: further CGI variables."""
        if form:
            return self.post(form, env=dict(env or {}), **kwargs)
        query = {} if form is None else {"QUERY_STRING": form}
        return self.run({"REQUEST_METHOD": "GET", **query, **(env or {})}, **kwargs)

    def close(self) -> None:
        if self.daemon is not None:
            self.daemon.stop()
        if self.log is not None:
            self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)
