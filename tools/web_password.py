"""Sets the login of the settings page in the web server configurations of web/servers: the
password file of lighttpd (mod_authn_file, htpasswd form: one USER:HASH line) or the `/:USER:HASH`
line of a busybox httpd configuration. Only a SHA-512 crypt hash ($6$, from `openssl passwd -6`)
is written, never the password; both servers check it with the C library's crypt.
See tools/web-password.
"""

from __future__ import annotations

import argparse
import getpass
import os
import re
import secrets
import subprocess
import sys
import tempfile
from pathlib import Path

DEFAULT_USER = "admin"
# The line of the shipped busybox configuration that locks the page until a password is set: no
# password gives this "hash".
LOCKED_LINE = re.compile(r"^/:[^:\n]*:[^\n]*$", re.M)
# A user name may not hold the separators of either file.
USER_NAME = re.compile(r"[A-Za-z0-9._-]+")
# onvif.cgi's bounds of a login, as its header sets them: a longer name or password could never
# log in there, so it is refused here.
ONVIF_BOUNDS = (Path(__file__).resolve().parents[1] / "src" / "onvif" / "login_store.h").read_text()
ONVIF_MAX_USER = int(re.search(r"kMaxUserBytes = (\d+);", ONVIF_BOUNDS).group(1))
ONVIF_MAX_PASSWORD = int(re.search(r"kMaxPasswordBytes = (\d+);", ONVIF_BOUNDS).group(1))
# Random bytes of a made password: 144 bits, 24 characters. Neither web server bounds how many
# guesses a second it answers, so only the password's length stands against guessing.
GENERATED_BYTES = 18


def generated_password() -> str:
    """A long random password, for one device."""
    return secrets.token_urlsafe(GENERATED_BYTES)


def password_hash(password: str) -> str:
    """The SHA-512 crypt hash of the password, with a new random salt."""
    if "\n" in password or not password:
        raise ValueError("a password is one line and not empty")
    done = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password.encode(),
                          capture_output=True, check=True)
    return done.stdout.decode().strip()


def _replace(path: Path, text: str, mode: int) -> None:
    """Writes text to path through a synced copy renamed over it: never a half-written file."""
    path.parent.mkdir(parents=True, exist_ok=True)
    fd, temporary = tempfile.mkstemp(prefix="." + path.name + ".", dir=path.parent)
    try:
        with os.fdopen(fd, "w") as out:
            out.write(text)
            out.flush()
            os.fsync(out.fileno())
        os.chmod(temporary, mode)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def check_user(user: str) -> str:
    if not USER_NAME.fullmatch(user):
        raise ValueError(f"user name {user!r}: letters, digits, '.', '_' and '-' only")
    return user


def set_lighttpd(users_file: Path, user: str, password: str) -> None:
    """The lighttpd password file holding this one user. Readable by its owner and group only:
    lighttpd reads it as its own user, so give it that group on the camera."""
    _replace(users_file, f"{check_user(user)}:{password_hash(password)}\n", 0o640)


def set_onvif(users_file: Path, user: str, password: str) -> None:
    """onvif.cgi's credentials file (/sysconf/onvif.users on the camera) holding this one user.
    A WS-Security digest is made from the password itself, so the file holds it as it stands:
    readable by its owner only, the user the web server runs the program as."""
    if "\n" in password or not password:
        raise ValueError("a password is one line and not empty")
    if len(user.encode()) > ONVIF_MAX_USER:
        raise ValueError(f"onvif.cgi takes a user name of at most {ONVIF_MAX_USER} bytes")
    if len(password.encode()) > ONVIF_MAX_PASSWORD:
        raise ValueError(f"onvif.cgi takes a password of at most {ONVIF_MAX_PASSWORD} bytes")
    _replace(users_file, f"{check_user(user)}:{password}\n", 0o600)


def busybox_text(conf_text: str, user: str, password: str) -> str:
    """The busybox httpd configuration with its login line for the whole site set to this user."""
    line = f"/:{check_user(user)}:{password_hash(password)}"
    if LOCKED_LINE.search(conf_text) is None:
        return conf_text.rstrip("\n") + "\n" + line + "\n"
    return LOCKED_LINE.sub(lambda _: line, conf_text, count=1)


def set_busybox(conf: Path, user: str, password: str, template: Path | None = None) -> None:
    """Writes conf from template (default: conf itself) with the login line set."""
    text = (template or conf).read_text()
    _replace(conf, busybox_text(text, user, password), 0o600)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="tools/web-password",
                                     description=__doc__.split("\n\n")[0])
    target = parser.add_mutually_exclusive_group(required=True)
    target.add_argument("--lighttpd", type=Path, metavar="FILE",
                        help="the password file lighttpd.conf names (written whole)")
    target.add_argument("--busybox", type=Path, metavar="CONF",
                        help="a busybox httpd configuration (its login line is replaced)")
    target.add_argument("--onvif", type=Path, metavar="FILE",
                        help="onvif.cgi's credentials file (written whole, mode 0600)")
    parser.add_argument("--from", dest="template", type=Path, metavar="CONF",
                        help="with --busybox: start from this configuration, such as "
                             "web/servers/busybox-httpd.conf")
    parser.add_argument("--user", default=DEFAULT_USER,
                        help=f"the login name (default {DEFAULT_USER})")
    source = parser.add_mutually_exclusive_group()
    source.add_argument("--password-stdin", action="store_true",
                        help="read the password from the first line of standard input")
    source.add_argument("--generate", action="store_true",
                        help="make a long random password and print it, once")
    args = parser.parse_args(argv)
    if args.generate:
        password = generated_password()
    elif args.password_stdin:
        # A line ended by CRLF (a file from another system) is the password without its CR.
        password = sys.stdin.readline().rstrip("\r\n")
    elif not sys.stdin.isatty():
        # getpass would read the line from standard input without a word, or end in a traceback.
        sys.stderr.write("web-password: no terminal to ask for the password at: give "
                         "--password-stdin (the first line of standard input) or --generate; "
                         "nothing written\n")
        return 2
    else:
        try:
            password = getpass.getpass("New password: ")
            again = getpass.getpass("Again: ")
        except (EOFError, KeyboardInterrupt):
            sys.stderr.write("\nweb-password: no password given; nothing written\n")
            return 1
        if again != password:
            sys.stderr.write("web-password: the two passwords differ; nothing written\n")
            return 1
    try:
        if args.lighttpd:
            set_lighttpd(args.lighttpd, args.user, password)
        elif args.onvif:
            set_onvif(args.onvif, args.user, password)
        else:
            set_busybox(args.busybox, args.user, password, args.template)
    except (ValueError, OSError, subprocess.CalledProcessError) as error:
        sys.stderr.write(f"web-password: {error}\n")
        return 1
    if args.generate:
        print(password, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
