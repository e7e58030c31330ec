"""Runs a real web server, lighttpd or busybox httpd, inside the bubblewrap sandbox of one Case,
serving the settings page and sensor.cgi as the camera does. The server and every CGI process it
starts see the case's private /sysconf, /defconf and /tmp at the program's fixed paths.

Inside the sandbox the document root /www is a fresh tmpfs holding the page's files, the
settings schema (settings.json) and cgi-bin/sensor.cgi, each bound read-only from the host, so
nothing is copied and the page's files stay the ones in the repository.

Both servers ask for the login of their shipped configuration: the user and password given, or
admin with a random password (WebServer.login), whose hash web_password writes into the case's
folder (the lighttpd password file, or the busybox configuration with its login line set).

With TLS (lighttpd's default, as shipped), lighttpd serves web/servers/lighttpd.conf: HTTPS on the
port, and a second port (http_port) that only redirects to it; without, lighttpd-http.conf. Each is
the shipped file as it stands; what the test sets is its one place of settings,
lighttpd-settings.conf, with the test's own address, ports, folders and login file in its var.
lines, and no user to become (the sandbox's user stays the server's); and the test adds a file of
its own that includes the shipped one and hands a sanitizer build its options. busybox
httpd has no TLS: with it, stunnel serves web/servers/stunnel.conf on the port and hands each
connection to busybox httpd on a port of its own. The certificate is the one in the case's tls/
folder, made there by tools/web-cert when missing (the demo keeps its own so).
"""

from __future__ import annotations

import base64
import contextlib
import grp
import http.client
import json
import os
import pwd
import re
import ssl
import secrets
import select
import shlex
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

from sandbox import REPO, SANITIZER_DEFAULTS, Case, binary, onvif_binary, runner
from web_password import DEFAULT_USER, set_busybox, set_lighttpd, set_onvif

PAGE = REPO / "web" / "page"
SERVERS = REPO / "web" / "servers"
DOCROOT = "/www"
CONF_DIR = "/www-conf"
# The case's login files: the lighttpd password file, the busybox configuration with its login.
AUTH_DIR = "/www-auth"
CGI_PATH = "/cgi-bin/sensor.cgi"
ONVIF_CGI_PATH = "/cgi-bin/onvif.cgi"
# Where an ONVIF client is sent: lighttpd routes ONVIF's fixed Device service path
# to onvif.cgi; busybox httpd runs programs only from its cgi-bin folder.
ONVIF_PATHS = {"lighttpd": "/onvif/device_service", "busybox": ONVIF_CGI_PATH}
# onvif.cgi's credentials file, in the case's /sysconf.
ONVIF_USERS = "/sysconf/onvif.users"
# busybox httpd's own server for onvif.cgi (see web/servers/busybox-onvif.conf).
ONVIF_DOCROOT = "/www-onvif"
SERVER_KINDS = ("lighttpd", "busybox")
TLS_DIR = "/www-tls"
# The lines of the shipped stunnel configuration that name where it listens, what it serves and
# whom it becomes.
STUNNEL_SETTINGS = ("accept", "connect", "cert", "key", "setuid", "setgid")
# The test's own addition to the shipped lighttpd configuration, beside it in CONF_DIR.
LIGHTTPD_TEST_CONF = "lighttpd-test.conf"


def make_certificate(folder: Path) -> tuple[Path, Path, str]:
    """The certificate and key in folder, made by tools/web-cert where missing, and its SHA-256
    fingerprint as the tool prints it."""
    cert, key = folder / "cert.pem", folder / "key.pem"
    done = subprocess.run(
        [str(REPO / "tools" / "web-cert"), "--name", "localhost", "--address", "127.0.0.1",
         str(cert), str(key)], check=True, capture_output=True, text=True)
    return cert, key, done.stdout.strip().rsplit(" ", 1)[-1]


def stunnel_text(template: str, settings: dict[str, str]) -> str:
    """The stunnel configuration with the given service settings in place of the shipped ones."""
    for name, value in settings.items():
        template, count = re.subn(rf"^{name} = .*$", f"{name} = {value}", template, count=1,
                                  flags=re.M)
        if count != 1:
            raise ValueError(f"stunnel configuration without a {name} line")
    return template


def lighttpd_settings(template: str, settings: dict[str, str | int]) -> str:
    """lighttpd-settings.conf with the given var. lines in place of the shipped ones: a string
    quoted, a number as it stands."""
    for name, value in settings.items():
        text = str(value) if isinstance(value, int) else f'"{value}"'
        template, count = re.subn(rf"^var\.{name} = .*$", f"var.{name} = {text}", template,
                                  count=1, flags=re.M)
        if count != 1:
            raise ValueError(f"lighttpd settings without a var.{name} line")
    return template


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
    onvif_password: onvif.cgi's own password (user admin, in its credentials file), never the
    page's; None makes a random one.
    tls: HTTPS (lighttpd itself; busybox behind stunnel); None: as shipped, lighttpd with TLS.
    hsts: the Strict-Transport-Security value lighttpd sends over TLS ("" sends none).
    http_port: with TLS, the plain-HTTP port (lighttpd's redirect and ONVIF; busybox's own behind
    stunnel); None takes a free one.
    plain_onvif: with TLS, lighttpd's plain-HTTP port serves onvif.cgi too (as shipped).
    camera_facts: camera.json for the document root (tools/camera-facts), or None for none.
    snapshot: a CGI path below /cgi-bin/ and the command inside the sandbox that answers it (the
    demo's snapshot), or None.
    """

    def __init__(
        self,
        case: Case,
        kind: str = "lighttpd",
        port: int | None = None,
        schema: bytes | None = None,
        output=None,
        password: str | None = None,
        tls: bool | None = None,
        onvif_password: str | None = None,
        hsts: str = "",
        http_port: int | None = None,
        plain_onvif: bool = True,
        camera_facts: bytes | None = None,
        snapshot: tuple[str, list[str]] | None = None,
    ):
        if kind not in SERVER_KINDS:
            raise ValueError(f"unknown server {kind}")
        self.case = case
        self.kind = kind
        self.port = port
        # busybox httpd's second server, for onvif.cgi.
        self.onvif_port: int | None = None
        self.schema = settings_schema() if schema is None else schema
        self.output = output
        self.process: subprocess.Popen | None = None
        self._sandbox: int | None = None
        self._sandbox_pid: int | None = None
        self._log_path = case.root / f"{kind}.log"
        self.login = (DEFAULT_USER, password if password is not None else secrets.token_urlsafe(12))
        self.onvif_login = (DEFAULT_USER, onvif_password if onvif_password is not None
                            else secrets.token_urlsafe(12))
        self.tls = (kind == "lighttpd") if tls is None else tls
        self.hsts = hsts
        self._given_http_port = http_port
        self.plain_onvif = plain_onvif
        self.camera_facts = camera_facts
        self.snapshot = snapshot
        # lighttpd's plain-HTTP port of the redirect; busybox's own port behind stunnel.
        self.http_port: int | None = None
        self.inner_port: int | None = None
        self.stunnel: subprocess.Popen | None = None
        self.certificate: Path | None = None
        self.key: Path | None = None
        self.fingerprint: str | None = None
        if self.tls:
            self.certificate, self.key, self.fingerprint = make_certificate(case.root / "tls")
        try:
            self.onvif_program: str | None = onvif_binary()
        except RuntimeError:
            self.onvif_program = None  # a build without onvif.cgi serves sensor.cgi alone

    def authorization(self, login: tuple[str, str] | None = None) -> dict[str, str]:
        """The header that logs in: with the server's login, or the one given."""
        user, password = login or self.login
        token = base64.b64encode(f"{user}:{password}".encode()).decode()
        return {"Authorization": "Basic " + token}

    @property
    def scheme(self) -> str:
        return "https" if self.tls else "http"

    @property
    def base_url(self) -> str:
        return f"{self.scheme}://127.0.0.1:{self.port}"

    def ssl_context(self) -> ssl.SSLContext:
        """A client context that trusts the server's certificate alone, names checked."""
        return ssl.create_default_context(cafile=str(self.certificate))

    def connection(self, timeout: float = 30) -> http.client.HTTPConnection:
        """A connection to the served site, over TLS with the server's certificate trusted."""
        if self.tls:
            return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout,
                                               context=self.ssl_context())
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def socket(self, timeout: float = 30) -> socket.socket:
        """A connected socket to the served site, for a request written by hand: over TLS with
        the server's certificate trusted, as connection() is."""
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        if not self.tls:
            return raw
        return self.ssl_context().wrap_socket(raw, server_hostname="127.0.0.1")

    def url(self, path: str = "/") -> str:
        return self.base_url + path

    @property
    def onvif_url(self) -> str:
        """Where an ONVIF client is sent on this server: over plain HTTP, as ONVIF clients are
        (lighttpd's plain-HTTP port serves onvif.cgi beside its redirect)."""
        if self.kind == "busybox":
            return f"http://127.0.0.1:{self.onvif_port}{ONVIF_CGI_PATH}"
        port = self.http_port if self.tls else self.port
        return f"http://127.0.0.1:{port}{ONVIF_PATHS[self.kind]}"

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
        if self.camera_facts is not None:
            (site / "camera.json").write_bytes(self.camera_facts)
            args += ["--ro-bind", str(site / "camera.json"), f"{DOCROOT}/camera.json"]
        if self.snapshot is not None:
            served_at, command = self.snapshot
            wrapper = site / "snapshot.cgi"
            wrapper.write_text("#!/bin/sh\nexec " + shlex.join(command) + "\n")
            wrapper.chmod(0o755)
            args += ["--ro-bind", str(wrapper), DOCROOT + served_at]
        programs = [(binary(), CGI_PATH)]
        if self.onvif_program is not None:
            programs.append((self.onvif_program, ONVIF_CGI_PATH))
            # A login of its own, in the file onvif.cgi reads: one guessed ONVIF password must
            # not open the page too.
            set_onvif(self.case.path(ONVIF_USERS), *self.onvif_login)
        for path, served_at in programs:
            program = os.path.realpath(path)
            name = os.path.basename(served_at)
            command = runner()
            if command:
                # An emulator runs the program: the server starts a script that hands it over.
                wrapper = site / name
                wrapper.write_text(
                    "#!/bin/sh\nexec " + shlex.join(command + [f"/www-bin/{name}"]) + "\n"
                )
                wrapper.chmod(0o755)
                args += ["--ro-bind", program, f"/www-bin/{name}"]
                program = str(wrapper)
            args += ["--ro-bind", program, DOCROOT + served_at]
            if self.kind == "busybox" and served_at == ONVIF_CGI_PATH:
                args += ["--tmpfs", ONVIF_DOCROOT, "--ro-bind", program, ONVIF_DOCROOT + served_at]
        args += ["--tmpfs", CONF_DIR]
        for item in sorted(SERVERS.iterdir()):
            if item.name != "lighttpd-settings.conf":
                args += ["--ro-bind", str(item), f"{CONF_DIR}/{item.name}"]
        if self.kind == "lighttpd":
            for name, text in self._lighttpd_files().items():
                (site / name).write_text(text)
                args += ["--ro-bind", str(site / name), f"{CONF_DIR}/{name}"]
        auth = self.case.root / "auth"
        if self.kind == "lighttpd":
            set_lighttpd(auth / "users", *self.login)
        else:
            set_busybox(auth / "httpd.conf", *self.login, template=SERVERS / "busybox-httpd.conf")
        args += ["--ro-bind", str(auth), AUTH_DIR]
        if self.tls and self.kind == "lighttpd":
            args += ["--ro-bind", str(self.certificate.parent), TLS_DIR]
        return args

    def _lighttpd_files(self) -> dict[str, str]:
        """The test's lighttpd-settings.conf, and its own addition that includes the shipped
        configuration: lighttpd resolves an include beside the file it was started with."""
        settings: dict[str, str | int] = {
            "address": "127.0.0.1", "web_root": DOCROOT, "web_users": f"{AUTH_DIR}/users",
            "web_user": "", "web_group": "", "hsts": self.hsts,
            "plain_onvif": ONVIF_CGI_PATH if self.plain_onvif else "off",
        }
        if self.tls:
            settings |= {"https_port": self.port, "http_port": self.http_port,
                         "web_cert": f"{TLS_DIR}/{self.certificate.name}",
                         "web_key": f"{TLS_DIR}/{self.key.name}"}
        else:
            settings["http_port"] = self.port
        shipped = "lighttpd.conf" if self.tls else "lighttpd-http.conf"
        # A sanitizer build keeps its blocks until it exits by design, so its leak reports are
        # noise; a plain build ignores the variable.
        addition = (f'include "{shipped}"\n'
                    'setenv.set-environment += ( "ASAN_OPTIONS" => '
                    f'"{SANITIZER_DEFAULTS["ASAN_OPTIONS"]}" )\n')
        template = (SERVERS / "lighttpd-settings.conf").read_text()
        return {"lighttpd-settings.conf": lighttpd_settings(template, settings),
                LIGHTTPD_TEST_CONF: addition}

    def _command(self) -> list[str]:
        command = self.case.bwrap_args() + self._docroot_binds()
        command += ["--clearenv", "--setenv", "PATH", "/usr/sbin:/usr/bin:/sbin:/bin"]
        asan_options = SANITIZER_DEFAULTS["ASAN_OPTIONS"]
        if self.kind == "lighttpd":
            command += ["lighttpd", "-D", "-f", f"{CONF_DIR}/{LIGHTTPD_TEST_CONF}"]
        else:
            # busybox httpd hands its own environment on to every CGI it starts.
            command += ["--setenv", "ASAN_OPTIONS", asan_options]
            own_port = self.inner_port if self.tls else self.port
            page = ["busybox", "httpd", "-f", "-p", f"127.0.0.1:{own_port}", "-h", DOCROOT,
                    "-c", f"{AUTH_DIR}/httpd.conf"]
            if self.onvif_program is None:
                command += page
            else:
                # busybox httpd hands an Authorization header that is not Basic on to the
                # program (HTTP_AUTHORIZATION), so onvif.cgi may answer HTTP Digest itself.
                onvif = ["env", "ONVIF_HTTP_DIGEST=on", "busybox", "httpd", "-f", "-p",
                         f"127.0.0.1:{self.onvif_port}", "-h", ONVIF_DOCROOT,
                         "-c", f"{CONF_DIR}/busybox-onvif.conf"]
                # Both in the one sandbox, which ends them together.
                command += ["sh", "-c", f"{shlex.join(onvif)} & exec {shlex.join(page)}"]
        return command

    def start(self, timeout: float = 30) -> "WebServer":
        """Starts the server and returns once it has answered a request of its own login: it is
        then ready for every request, and it is this server that answers, not another one that
        took the port meanwhile. Without a port of its own it takes a free one, and another one
        should that be taken in between."""
        tries = 1 if self.port is not None else 3
        fixed = self.port is not None
        for attempt in range(tries):
            if not fixed:
                self.port = free_port()
            if self.tls:
                self.http_port = self.inner_port = self._given_http_port or free_port()
            if self.kind == "busybox" and self.onvif_program is not None:
                self.onvif_port = free_port()
            out = self.output if self.output is not None else open(self._log_path, "ab")
            info_read, info_write = os.pipe()
            try:
                # bwrap writes the sandbox's first process, the one whose end takes every other
                # process of the sandbox along, to the info pipe before it starts the server.
                command = self._command()
                command[1:1] = ["--info-fd", str(info_write)]
                self.process = subprocess.Popen(
                    command, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                    pass_fds=(info_write,)
                )
                if self.tls and self.kind == "busybox":
                    self.stunnel = self._start_stunnel(out)
            finally:
                os.close(info_write)
                if self.output is None:
                    out.close()
            with os.fdopen(info_read, "rb") as info:
                self._sandbox, self._sandbox_pid = self._sandbox_of(info.read())
            if self._wait_ready(timeout):
                return self
            self.stop()
            if attempt == tries - 1:
                raise RuntimeError(
                    f"{self.kind} did not start on port {self.port}:\n{self.log()}"
                )
        return self

    def _start_stunnel(self, out) -> subprocess.Popen:
        """stunnel with the shipped configuration, outside the sandbox: it only passes bytes on."""
        conf = self.case.root / "stunnel.conf"
        conf.write_text(stunnel_text((SERVERS / "stunnel.conf").read_text(), {
            "accept": f"127.0.0.1:{self.port}",
            "connect": f"127.0.0.1:{self.inner_port}",
            "cert": str(self.certificate),
            "key": str(self.key),
            # The test's own user stays stunnel's.
            "setuid": pwd.getpwuid(os.getuid()).pw_name,
            "setgid": grp.getgrgid(os.getgid()).gr_name,
        }))
        return subprocess.Popen(["stunnel4", str(conf)], stdin=subprocess.DEVNULL,
                                stdout=out, stderr=out)

    @staticmethod
    def _sandbox_of(info: bytes) -> tuple[int | None, int | None]:
        """A pidfd of the sandbox's first process (from bwrap's --info-fd) and its pid; None
        when bwrap ended before it started one."""
        try:
            pid = json.loads(info)["child-pid"]
            return os.pidfd_open(pid), pid
        except (ValueError, KeyError, ProcessLookupError):
            return None, None

    def processes(self) -> set[int]:
        """The live processes of the sandbox (its pid namespace), zombies left out: the server's
        own, and every request's (a busybox httpd child, a CGI program) while it runs."""
        namespace = os.readlink(f"/proc/{self._sandbox_pid}/ns/pid")
        found = set()
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.readlink(f"/proc/{entry}/ns/pid") != namespace:
                    continue
                with open(f"/proc/{entry}/stat", "rb") as stat:
                    if stat.read().rpartition(b")")[2].split()[0] != b"Z":
                        found.add(int(entry))
            except OSError:
                pass  # ended meanwhile
        return found

    def wait_until_only(self, idle: set[int], timeout: float = 60) -> None:
        """Returns once no process but those of idle is left in the sandbox: every request's
        process has ended. Waits on each one's end (a pidfd), not for a time."""
        deadline = time.monotonic() + timeout
        while extra := self.processes() - idle:
            fds = []
            try:
                for pid in extra:
                    try:
                        fds.append(os.pidfd_open(pid))
                    except ProcessLookupError:
                        pass
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"processes {sorted(extra)} still run in the sandbox")
                if fds:
                    select.select(fds, [], [], left)
            finally:
                for fd in fds:
                    os.close(fd)

    def _wait_ready(self, timeout: float) -> bool:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            if self.stunnel is not None and self.stunnel.poll() is not None:
                return False
            connection = self.connection(timeout=5)
            try:
                connection.request("GET", "/settings.json", headers=self.authorization())
                response = connection.getresponse()
                if response.status == 200 and response.read() == self.schema:
                    if self.onvif_port is None or self._onvif_ready():
                        return True
            except OSError:
                pass  # not listening yet
            except http.client.HTTPException:
                pass  # not answering yet
            finally:
                connection.close()
            time.sleep(0.02)
        return False

    def _onvif_ready(self) -> bool:
        """busybox httpd's onvif.cgi server answers an operation that needs no login."""
        body = (
            '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body>'
            '<GetSystemDateAndTime xmlns="http://www.onvif.org/ver10/device/wsdl"/>'
            "</s:Body></s:Envelope>"
        )
        connection = http.client.HTTPConnection("127.0.0.1", self.onvif_port, timeout=5)
        try:
            connection.request("POST", ONVIF_CGI_PATH, body=body,
                               headers={"Content-Type": "application/soap+xml"})
            return connection.getresponse().status == 200
        except (OSError, http.client.HTTPException):
            return False
        finally:
            connection.close()

    def stop(self) -> None:
        """Ends the server and every CGI process it started, and returns once they have all
        ended, so that the port is free again and nothing is left running."""
        if self.stunnel is not None:
            self.stunnel.terminate()
            self.stunnel.wait()
            self.stunnel = None
        if self.process is None:
            return
        if self._sandbox is not None:
            # The kernel ends every process of the sandbox with its first one, and the first
            # one's exit is seen only once they have all gone.
            try:
                signal.pidfd_send_signal(self._sandbox, signal.SIGKILL)
            except ProcessLookupError:
                pass
            ended = select.select([self._sandbox], [], [], 60)[0]
            os.close(self._sandbox)
            self._sandbox = None
            if not ended:
                raise RuntimeError(f"{self.kind}'s sandbox did not end")
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process = None


@contextlib.contextmanager
def serving(case: Case, kind: str, **options):
    """A server of this kind over the case, started; at the end, passed or failed, the server
    stopped, what it said written to standard error (which pytest shows with a failing test) and
    the case closed."""
    server = WebServer(case, kind, **options)
    try:
        server.start()
        yield server
    finally:
        try:
            server.stop()
        finally:
            sys.stderr.write(server.log())
            case.close()
