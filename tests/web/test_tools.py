"""The login and certificate tools an integrator runs: tools/web-cert makes the first certificate
(self-signed ECDSA P-256 with the camera's names, the key its owner's alone, the fingerprint
printed) and keeps an existing one; tools/web-password --generate makes a long random password
and writes only its hash; the demo serves HTTPS with a certificate of its own, takes its password
from a file or standard input, and shows it in no process's command line."""

import base64
import os
import re
import socket
import ssl
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest

from sandbox import REPO
from webserver import free_port

WEB_CERT = str(REPO / "tools" / "web-cert")


def openssl(*args: str, text: str | None = None) -> str:
    return subprocess.run(["openssl", *args], input=text, capture_output=True, text=True,
                          check=True).stdout


def fingerprint_of(cert: Path) -> str:
    return openssl("x509", "-in", str(cert), "-noout", "-fingerprint", "-sha256").split("=")[1].strip()


def test_web_cert_makes_a_first_certificate_and_keeps_it(tmp_path: Path):
    cert, key = tmp_path / "tls" / "cert.pem", tmp_path / "tls" / "key.pem"
    # Even with a umask that would leave it open to all, the key is the owner's alone.
    done = subprocess.run(["sh", "-c", 'umask 0; exec "$0" "$@"', WEB_CERT, "--name",
                           "camera.local", "--address", "192.0.2.7", str(cert), str(key)],
                          capture_output=True, text=True, check=True)
    assert done.stdout == f"SHA-256 fingerprint: {fingerprint_of(cert)}\n"
    assert (key.stat().st_mode & 0o777, cert.stat().st_mode & 0o777) == (0o600, 0o644)
    text = openssl("x509", "-in", str(cert), "-noout", "-text")
    assert "NIST CURVE: P-256" in text and "ecdsa-with-SHA256" in text
    assert re.search(r"Basic Constraints: critical\s+CA:FALSE", text)
    assert "TLS Web Server Authentication" in text
    names = re.search(r"Subject Alternative Name:\s*\n\s*(.*)", text).group(1).split(", ")
    host = socket.gethostname()
    assert {"DNS:camera.local", "IP Address:192.0.2.7", "IP Address:127.0.0.1"} <= set(names)
    if host != "localhost":
        assert f"DNS:{host}" in names
    assert len(names) == len(set(names))
    # The key belongs to the certificate.
    assert openssl("pkey", "-in", str(key), "-pubout") == openssl(
        "x509", "-in", str(cert), "-noout", "-pubkey")
    # An existing pair is kept, and its fingerprint printed again.
    before = cert.read_bytes(), key.read_bytes()
    again = subprocess.run([WEB_CERT, str(cert), str(key)], capture_output=True, text=True,
                           check=True)
    assert again.stdout == done.stdout
    assert (cert.read_bytes(), key.read_bytes()) == before
    assert sorted(p.name for p in cert.parent.iterdir()) == ["cert.pem", "key.pem"]


def test_web_cert_under_an_open_umask_and_with_an_open_key(tmp_path: Path):
    """The folders it makes are nobody else's to write, whatever the umask; a kept key that others
    can read is named, and kept as it is."""
    cert, key = tmp_path / "new" / "cert.pem", tmp_path / "keys" / "key.pem"
    subprocess.run(["sh", "-c", 'umask 0; exec "$0" "$@"', WEB_CERT, str(cert), str(key)],
                   capture_output=True, text=True, check=True)
    for folder in (cert.parent, key.parent):
        assert folder.stat().st_mode & 0o022 == 0, oct(folder.stat().st_mode)
    assert key.stat().st_mode & 0o777 == 0o600
    for mode, warned in ((0o600, False), (0o640, True), (0o604, True)):
        os.chmod(key, mode)
        done = subprocess.run([WEB_CERT, str(cert), str(key)], capture_output=True, text=True,
                              check=True)
        assert done.stdout.startswith("SHA-256 fingerprint: ")
        assert ("can be read by others" in done.stderr) == warned, (oct(mode), done.stderr)
        assert key.stat().st_mode & 0o777 == mode


def test_web_password_makes_onvifs_own_random_password(tmp_path: Path):
    users = tmp_path / "onvif.users"
    made = set()
    for _ in range(2):
        done = subprocess.run([sys.executable, str(REPO / "tools" / "web_password.py"), "--onvif",
                               str(users), "--generate"], capture_output=True, text=True,
                              check=True)
        password = done.stdout.strip()
        assert re.fullmatch(r"[A-Za-z0-9_-]{24}", password) and done.stdout.count("\n") == 1
        assert users.read_text() == f"admin:{password}\n"
        assert users.stat().st_mode & 0o777 == 0o600
        made.add(password)
    assert len(made) == 2


def test_web_password_takes_a_crlf_line_without_its_cr(tmp_path: Path):
    users = tmp_path / "onvif.users"
    subprocess.run([sys.executable, str(REPO / "tools" / "web_password.py"), "--onvif",
                    str(users), "--password-stdin"], input="s3cret-pass\r\n", text=True,
                   check=True)
    assert users.read_bytes() == b"admin:s3cret-pass\n"


@pytest.mark.parametrize("password, taken", [("p" * 128, True), ("p" * 129, False),
                                             ("\u00e9" * 64, True), ("\u00e9" * 64 + "x", False)],
                         ids=["longest", "one-over", "longest-in-two-byte-characters", "one-byte-over"])
def test_web_password_takes_the_longest_password_onvif_promises(tmp_path: Path, password: str, taken: bool):
    """128 bytes, the bound the documentation promises, stated here on its own."""
    users = tmp_path / "onvif.users"
    done = subprocess.run([sys.executable, str(REPO / "tools" / "web_password.py"), "--onvif",
                           str(users), "--password-stdin"], input=password + "\n", text=True,
                          capture_output=True)
    assert (done.returncode == 0) == taken, done.stderr
    assert users.exists() == taken


def test_web_password_makes_a_long_random_password(tmp_path: Path):
    users = tmp_path / "users"
    made = []
    for _ in range(2):
        done = subprocess.run([sys.executable, str(REPO / "tools" / "web_password.py"),
                               "--generate", "--lighttpd", str(users)],
                              capture_output=True, text=True, check=True)
        password = done.stdout.strip()
        assert re.fullmatch(r"[A-Za-z0-9_-]{24}", password)
        user, hashed = users.read_text().strip().split(":")
        salt = hashed.split("$")[2]
        assert user == "admin" and password not in users.read_text()
        assert openssl("passwd", "-6", "-salt", salt, "-stdin", text=password).strip() == hashed
        made.append(password)
    assert made[0] != made[1]


def test_web_password_without_a_terminal_says_what_to_give(tmp_path: Path):
    users = tmp_path / "users"
    done = subprocess.run([sys.executable, str(REPO / "tools" / "web_password.py"), "--lighttpd",
                           str(users)], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    assert done.returncode == 2
    assert "--password-stdin" in done.stderr and "Traceback" not in done.stderr
    assert not users.exists()


def test_try_request_help_runs_no_request():
    done = subprocess.run([sys.executable, str(REPO / "tools" / "try_request.py"), "--help"],
                          capture_output=True, text=True, check=True)
    assert done.stdout.startswith("usage: tools/try-request") and "exit status" not in done.stdout


def start_demo(folder: Path, *options: str, stdin: str | None = None) -> tuple[subprocess.Popen, str]:
    """The demo on a free port, and what it printed up to its banner's end."""
    demo = subprocess.Popen(
        [sys.executable, str(REPO / "tools" / "demo.py"), "--port", str(free_port()),
         "--http-port", str(free_port()), "--rtsp-port", str(free_port()), "--data", str(folder),
         *options],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    demo.stdin.write(stdin or "")
    demo.stdin.close()
    shown = ""
    for line in demo.stdout:
        shown += line
        if line.startswith("The image daemon's messages follow"):
            return demo, shown
    demo.wait()
    raise AssertionError(f"the demo ended:\n{shown}")


def stop_demo(demo: subprocess.Popen) -> None:
    demo.terminate()
    demo.stdout.read()
    demo.wait(timeout=30)


def command_lines() -> list[bytes]:
    lines = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                lines.append((entry / "cmdline").read_bytes())
            except OSError:
                pass  # ended meanwhile
    return lines


@pytest.mark.skipif(not os.environ.get("IMGSETD"), reason="needs the built image daemon simulator")
def test_the_demo_serves_https_with_a_certificate_of_its_own(tmp_path: Path):
    folder = tmp_path / "demo"
    password = "a password of its own " + str(time.monotonic_ns())
    demo, shown = start_demo(folder, "--password-file", "-", stdin=password + "\n")
    try:
        cert, key = folder / "tls" / "cert.pem", folder / "tls" / "key.pem"
        assert key.stat().st_mode & 0o777 == 0o600
        url = re.search(r"settings page +(\S+)", shown).group(1)
        assert url.startswith("https://127.0.0.1:")
        assert f"SHA-256 {fingerprint_of(cert)}" in shown
        assert f"password {password} " in shown
        # Nothing the demo started shows the password in its command line.
        assert all(password.encode() not in line for line in command_lines())
        context = ssl.create_default_context(cafile=str(cert))
        request = urllib.request.Request(url + "cgi-bin/sensor.cgi")
        login = f"admin:{password}".encode()
        request.add_header("Authorization", "Basic " + base64.b64encode(login).decode())
        with urllib.request.urlopen(request, context=context, timeout=30) as reply:
            assert reply.read().startswith(b'{"brightness":"128"')
    finally:
        stop_demo(demo)
    # The next start keeps the certificate and the password.
    demo, again = start_demo(folder)
    try:
        assert f"SHA-256 {fingerprint_of(cert)}" in again and f"password {password} " in again
    finally:
        stop_demo(demo)
    # --http serves plain HTTP, the password from a file.
    given = tmp_path / "password"
    given.write_text("another\n")
    demo, plain = start_demo(folder, "--http", "--password-file", str(given))
    try:
        url = re.search(r"settings page +(\S+)", plain).group(1)
        assert url.startswith("http://127.0.0.1:") and "certificate" not in plain
        request = urllib.request.Request(url)
        request.add_header("Authorization", "Basic " + base64.b64encode(b"admin:another").decode())
        with urllib.request.urlopen(request, timeout=30) as reply:
            assert reply.status == 200
    finally:
        stop_demo(demo)
