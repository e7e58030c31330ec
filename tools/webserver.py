"""Runs a real web server, lighttpd or busybox httpd, inside the bubblewrap sandbox of one Case,
serving the settings page and sensor.cgi as the camera does. The server and every CGI process it
starts see the case's private /sysconf, /defconf and /tmp at the program's fixed paths.

Inside the sandbox the document root /www is a fresh tmpfs holding the page's files, the
settings schema (settings.json) and cgi-bin/sensor.cgi, each bound read-only from the host, so
nothing is copied and the page's files stay the ones in the repository.

Both servers ask for the login of their shipped configuration: the user and password given, or
admin with a random password (WebServer.login), whose hash web_password writes into the case's
folder (the lighttpd password file, or the busybox configuration with its login line set).
"""

from __future__ import annotations

import base64
import os
import secrets
import shlex
import socket
import subprocess
import time

from sandbox import REPO, SANITIZER_DEFAULTS, Case, binary, runner
from web_password import DEFAULT_USER, set_busybox, set_lighttpd

PAGE = REPO / "web" / "page"
SERVERS = REPO / "web" / "servers"
DOCROOT = "/www"
CONF_DIR = "/www-conf"
# The case's login files: the lighttpd password file, the busybox configuration with its login.
AUTH_DIR = "/www-auth"
CGI_PATH = "/cgi-bin/sensor.cgi"
SERVER_KINDS = ("lighttpd", "busybox")


def free_port() -> int:
    """A port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def settings_schema(tool: str | None = None) -> bytes:
    """Output of tools/settings-schema: $SETTINGS_SCHEMA, else the default build."""
    path = tool or os.environ.get(
        "SETTINGS_SCHEMA", str(REPO / "build" / "default" / "tools" / "settings-schema")
    )
    # A cross build's tool runs through the same emulator as the program.
    return subprocess.run(runner() + [path], check=True, capture_output=True).stdout


class WebServer:
    """One server process in the case's sandbox on 127.0.0.1:port.

    output: where the server's own stdout and stderr go (a file object), or None for a log file
    in the case's folder (read it with log()).
    password: the login's password (user admin); None makes a random one.
    """

    def __init__(
        self,
        case: Case,
        kind: str = "lighttpd",
        port: int | None = None,
        schema: bytes | None = None,
        output=None,
        password: str | None = None,
    ):
        if kind not in SERVER_KINDS:
            raise ValueError(f"unknown server {kind}")
        self.case = case
        self.kind = kind
        self.port = port
        self.schema = settings_schema() if schema is None else schema
        self.output = output
        self.process: subprocess.Popen | None = None
        self._log_path = case.root / f"{kind}.log"
        self.login = (DEFAULT_USER, password if password is not None else secrets.token_urlsafe(12))

    def authorization(self, login: tuple[str, str] | None = None) -> dict[str, str]:
        """The header that logs in: with the server's login, or the one given."""
        user, password = login or self.login
        token = base64.b64encode(f"{user}:{password}".encode()).decode()
        return {"Authorization": "Basic " + token}

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def url(self, path: str = "/") -> str:
        return self.base_url + path

    def log(self) -> str:
        return self._log_path.read_text(errors="replace") if self._log_path.exists() else ""

    def _docroot_binds(self) -> list[str]:
        site = self.case.root / "site"
        site.mkdir(exist_ok=True)
        (site / "settings.json").write_bytes(self.schema)
        args = ["--tmpfs", DOCROOT]
        for item in sorted(PAGE.iterdir()):
            if item.is_file():
                args += ["--ro-bind", str(item), f"{DOCROOT}/{item.name}"]
        args += ["--ro-bind", str(site / "settings.json"), f"{DOCROOT}/settings.json"]
        program = os.path.realpath(binary())
        command = runner()
        if command:
            # An emulator runs the program: the server starts a script that hands it over.
            wrapper = site / "sensor.cgi"
            wrapper.write_text(
                "#!/bin/sh\nexec " + shlex.join(command + ["/www-bin/sensor.cgi"]) + "\n"
            )
            wrapper.chmod(0o755)
            args += ["--ro-bind", program, "/www-bin/sensor.cgi"]
            program = str(wrapper)
        args += ["--ro-bind", program, DOCROOT + CGI_PATH]
        args += ["--ro-bind", str(SERVERS), CONF_DIR]
        auth = self.case.root / "auth"
        if self.kind == "lighttpd":
            set_lighttpd(auth / "users", *self.login)
        else:
            set_busybox(auth / "httpd.conf", *self.login, template=SERVERS / "busybox-httpd.conf")
        args += ["--ro-bind", str(auth), AUTH_DIR]
        return args

    def _command(self) -> list[str]:
        command = self.case.bwrap_args() + self._docroot_binds()
        command += ["--clearenv", "--setenv", "PATH", "/usr/sbin:/usr/bin:/sbin:/bin"]
        asan_options = SANITIZER_DEFAULTS["ASAN_OPTIONS"]
        if self.kind == "lighttpd":
            command += ["--setenv", "SENSOR_WEB_PORT", str(self.port)]
            command += ["--setenv", "SENSOR_WEB_ROOT", DOCROOT]
            command += ["--setenv", "SENSOR_WEB_USERS", f"{AUTH_DIR}/users"]
            command += ["--setenv", "SENSOR_WEB_ASAN_OPTIONS", asan_options]
            command += ["lighttpd", "-D", "-f", f"{CONF_DIR}/lighttpd.conf"]
        else:
            # busybox httpd hands its own environment on to every CGI it starts.
            command += ["--setenv", "ASAN_OPTIONS", asan_options]
            command += ["busybox", "httpd", "-f", "-p", f"127.0.0.1:{self.port}", "-h", DOCROOT]
            command += ["-c", f"{AUTH_DIR}/httpd.conf"]
        return command

    def start(self, timeout: float = 10) -> "WebServer":
        """Starts the server and returns once it accepts connections. Without a port of its own
        it takes a free one, and another one should that be taken in between."""
        tries = 1 if self.port is not None else 3
        fixed = self.port is not None
        for attempt in range(tries):
            if not fixed:
                self.port = free_port()
            out = self.output if self.output is not None else open(self._log_path, "ab")
            self.process = subprocess.Popen(
                self._command(), stdin=subprocess.DEVNULL, stdout=out, stderr=out
            )
            if self.output is None:
                out.close()
            if self._wait_ready(timeout):
                return self
            self.stop()
            if attempt == tries - 1:
                raise RuntimeError(
                    f"{self.kind} did not start on port {self.port}:\n{self.log()}"
                )
        return self

    def _wait_ready(self, timeout: float) -> bool:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return True
            except OSError:
                time.sleep(0.02)
        return False

    def stop(self) -> None:
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None
