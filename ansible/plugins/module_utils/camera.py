# -*- coding: utf-8 -*-
# The camera's HTTPS interface as both modules speak it: the page's settings.json (the names,
# words, ranges and the request protocol, so that no vocabulary is copied here), the program's
# report, its answers (report, busy, reload, refusal lines), and the page's backup file.
# Every failure is raised as CameraError with the sentence the module fails with.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import hashlib
import json
import re
import socket
import ssl
import time
from contextlib import contextmanager

from ansible.module_utils import urls
from ansible.module_utils.common.text.converters import to_native, to_text
from ansible.module_utils.six import integer_types, string_types
from ansible.module_utils.six.moves.urllib.error import HTTPError, URLError
from ansible.module_utils.six.moves.urllib.parse import urlencode, urlparse

# Where the page finds them: beside itself, at the camera's document root.
SCHEMA_PATH = "/settings.json"
PROGRAM_PATH = "/cgi-bin/sensor.cgi"

# The page's backup file (web/page/rules.js): the mark, and the name it downloads as.
BACKUP_FORMAT = "image-settings"

# The answers a module fails with.
BUSY = "the camera is busy with a focus run"
LOGIN_REFUSED = "login refused"
UNREACHABLE = "unreachable"
STORED_NOT_TOLD = ("the settings were stored, but the camera's image daemon was not told, so the "
                   "picture may still show the old settings (run state: reload once it is back)")

# Only the plain writing of a whole number is sent, as the page sends it: the program's own
# number rule would also take a decimal point or a leading zero and store them as it reads them.
SOUND_INTEGER = re.compile(r"^(0|-?[1-9][0-9]*)$")

CONNECTION_ARGS = dict(
    url=dict(type="str", required=True),
    username=dict(type="str", default="admin"),
    password=dict(type="str", required=True, no_log=True),
    ca_path=dict(type="path"),
    fingerprint=dict(type="str"),
    validate_certs=dict(type="bool", default=True),
    timeout=dict(type="float", default=10),
)
CONNECTION_EXCLUSIVE = [("ca_path", "fingerprint")]


class CameraError(Exception):
    """A failure of one camera, said as the module fails with it."""

    def __init__(self, message, **details):
        super(CameraError, self).__init__(message)
        self.message = message
        self.details = details


def normal_fingerprint(text):
    """The SHA-256 fingerprint as 64 lower-case hex digits, from the form tools/web-cert and the
    demo print ("SHA-256 fingerprint: AB:CD:..."), with or without its colons; None if it is
    not one."""
    digits = re.sub(r"[\s:]", "", text.split("=")[-1].split(": ")[-1]).lower()
    return digits if re.match(r"^[0-9a-f]{64}$", digits) else None


class PinMismatch(ssl.SSLError):
    """The camera's certificate is not the pinned one."""

    def __str__(self):
        return self.args[0]


def pinned_socket_class(expected):
    """An SSL socket that refuses the connection, right after the handshake and before a byte of
    the request (and so of the login) is written, when the peer's certificate is not the pinned
    one."""

    class PinnedSocket(ssl.SSLSocket):
        def do_handshake(self, *args, **kwargs):
            super(PinnedSocket, self).do_handshake(*args, **kwargs)
            der = self.getpeercert(binary_form=True)
            seen = hashlib.sha256(der).hexdigest() if der else "none"
            if seen != expected:
                self.close()
                raise PinMismatch("certificate fingerprint mismatch: the camera presented SHA-256 %s, "
                                   "the play pins %s" % (colons(seen), colons(expected)))

    return PinnedSocket


def colons(digits):
    return ":".join(digits[i:i + 2] for i in range(0, len(digits), 2)).upper()


@contextmanager
def pinned_contexts(expected):
    """open_url in Ansible 2.14 takes no SSL context, so its context maker is wrapped for the one
    call: the context it makes for the request's own connection gets the pinning socket. A check
    on a connection of its own before the request would prove nothing about the next one."""
    original = urls.make_context

    def make_context(*args, **kwargs):
        context = original(*args, **kwargs)
        context.sslsocket_class = pinned_socket_class(expected)
        return context

    urls.make_context = make_context
    try:
        yield
    finally:
        urls.make_context = original


class Camera:
    """One camera reached at url, with the module's connection options."""

    def __init__(self, params):
        parsed = urlparse(params["url"])
        # Basic authentication sends the password with every request: never in the clear.
        if parsed.scheme != "https" or not parsed.hostname:
            raise CameraError("url must be https://CAMERA[:PORT], not %s" % params["url"])
        self.base = "%s://%s" % (parsed.scheme, parsed.netloc.rsplit("@", 1)[-1])
        # The page's backup names the camera as the browser's location.host: host[:port].
        self.host = parsed.netloc.rsplit("@", 1)[-1]
        self.params = params
        self.pin = None
        if params.get("fingerprint"):
            self.pin = normal_fingerprint(params["fingerprint"])
            if self.pin is None:
                raise CameraError("fingerprint must be a SHA-256 fingerprint (64 hex digits, colons "
                                  "allowed), not %s" % params["fingerprint"])
        self._schema = None

    def _open(self, method, path, form=None):
        """The answer's status and text. A 401 is the login refused; no answer at all, the camera
        unreachable."""
        params = self.params
        data = urlencode(form) if form is not None else None
        headers = {"Content-Type": "application/x-www-form-urlencoded"} if form is not None else {}
        # A pin stands in for the certificate authority and the names: the camera's own
        # self-signed certificate is checked by its digest alone.
        validate = params["validate_certs"] and self.pin is None
        try:
            with pinned_contexts(self.pin) if self.pin else _nothing():
                response = urls.open_url(
                    self.base + path, data=data, method=method, headers=headers,
                    url_username=params["username"], url_password=params["password"],
                    force_basic_auth=True, validate_certs=validate, ca_path=params.get("ca_path"),
                    timeout=params["timeout"], follow_redirects="none", use_proxy=False,
                    use_netrc=False, http_agent="sensorcgi.camera")
                return response.getcode(), to_text(response.read(), errors="surrogate_or_replace")
        except HTTPError as error:
            if error.code == 401:
                raise CameraError(LOGIN_REFUSED, status=401)
            body = to_text(error.read() or b"", errors="surrogate_or_replace") if error.fp else ""
            raise CameraError("the camera answered HTTP %d" % error.code, status=error.code,
                              camera_said=lines_of(body))
        except URLError as error:
            if isinstance(error.reason, PinMismatch):
                raise CameraError(to_native(error.reason))
            raise CameraError("%s: %s" % (UNREACHABLE, to_native(error.reason)))
        except PinMismatch as error:
            raise CameraError(to_native(error))
        except socket.timeout:
            # The request went out: a save may be stored all the same, and the next run sees it.
            raise CameraError("%s: no answer within %g s%s" % (
                UNREACHABLE, params["timeout"],
                " (the camera may have taken the request)" if form is not None else ""))
        except (ssl.SSLError, OSError) as error:
            raise CameraError("%s: %s" % (UNREACHABLE, to_native(error)))

    def schema(self):
        """The camera's settings.json: the settings it has and the protocol it speaks."""
        if self._schema is None:
            status, text = self._open("GET", SCHEMA_PATH)
            try:
                document = json.loads(text)
                document["settings"], document["protocol"]["answers"]
            except (ValueError, KeyError, TypeError):
                raise CameraError("the camera's %s is not the settings schema" % SCHEMA_PATH)
            self._schema = document
        return self._schema

    def setting(self, name):
        for setting in self.schema()["settings"]:
            if setting["name"] == name:
                return setting
        return None

    def interpret(self, text):
        """What an answer is, as the page reads it: ("busy"|"reloaded"|"report", value) or
        ("lines", the program's lines)."""
        answers = self.schema()["protocol"]["answers"]
        try:
            value = json.loads(text)
        except ValueError:
            value = None
        if isinstance(value, dict):
            if answers["busy"] in value:
                return "busy", value
            if answers["reload"] in value:
                return "reloaded", value
            if all(setting["name"] in value for setting in self.schema()["settings"]):
                return "report", value
        return "lines", lines_of(text)

    def report(self):
        """The stored settings, web names to values as the report gives them."""
        status, text = self._open("GET", PROGRAM_PATH)
        kind, value = self.interpret(text)
        if kind != "report":
            raise CameraError("the camera gave no report", camera_said=lines_of(text))
        return self.only_settings(value)

    def only_settings(self, report):
        return dict((setting["name"], to_text(report[setting["name"]]))
                    for setting in self.schema()["settings"])

    def post(self, form, retries=0, delay=5, sleep=time.sleep):
        """Sends one request with parameters; while the camera is busy it is sent again, at most
        retries more times, delay seconds apart. Returns (kind, value) of the answer."""
        attempts = 0
        while True:
            status, text = self._open("POST", PROGRAM_PATH, form)
            kind, value = self.interpret(text)
            if kind != "busy":
                return kind, value
            if attempts >= retries:
                raise CameraError("%s, so nothing was changed (%d %s)" % (
                    BUSY, attempts + 1, "try" if attempts == 0 else "tries"), busy=True)
            attempts += 1
            sleep(delay)

    def unreached(self, lines):
        """Whether the program's lines say that it could not tell the image daemon (settings.json's
        protocol.unreached: the cause, then where and the system's error)."""
        unreached = self.schema()["protocol"].get("unreached")
        if not unreached:
            return False
        causes = "|".join(re.escape(cause) for cause in unreached["causes"])
        pattern = re.escape(unreached["line"]).replace(re.escape("%s"), "(%s)" % causes, 1)
        pattern = pattern.replace(re.escape("%d"), r"-?[0-9]+").replace(re.escape("%s"), ".*")
        return any(re.match("^%s$" % pattern, line) for line in lines)

    def mode(self, name):
        """The form that sets one of the program's modes (reset, reload, preview)."""
        protocol = self.schema()["protocol"]
        return {protocol["modes"][name]: protocol["set"]}

    def refusal(self, lines, sent):
        """The program's refusal of a save, as a sentence naming the setting it names; any other
        lines (such as an image daemon it could not reach, after the file was stored) as they
        stand."""
        refusals = self.schema()["protocol"]["refusals"]
        for line in lines:
            for cause in ("range", "number", "words"):
                found = line_pattern(refusals[cause]).match(line)
                if found and self.setting(found.group(1)):
                    name = found.group(1)
                    return CameraError("%s: the camera refused %s (%s), so nothing was changed" % (
                        name, sent.get(name, "the value"), line), setting=name, camera_said=lines)
        return CameraError("the camera answered: %s" % " / ".join(lines or ["nothing"]),
                           camera_said=lines)

    def wanted(self, settings):
        """The play's settings as the texts the program takes, or the sentence why one cannot be
        sent. Numbers or words, as the page sends them; a boolean for a setting of two words stored
        as 0 and 1 (mirror on/off, autoexposure yes/no): false is the word stored as 0."""
        texts = {}
        for name, value in settings.items():
            setting = self.setting(name)
            if setting is None:
                raise CameraError("%s: the camera has no such setting (it has %s)" % (
                    name, ", ".join(s["name"] for s in self.schema()["settings"])), setting=name)
            texts[name] = value_text(setting, value)
        return texts


@contextmanager
def _nothing():
    yield


def value_text(setting, value):
    name = setting["name"]
    if setting["kind"] == "words":
        words, stored = setting["words"], setting["file_values"]
        if isinstance(value, bool):
            if sorted(stored) != ["0", "1"]:
                raise CameraError("%s: takes one of %s, not a boolean (quote the value)" % (
                    name, ", ".join(words)), setting=name)
            return words[stored.index("1" if value else "0")]
        text = to_text(value) if isinstance(value, string_types + integer_types) else None
        if text not in words:
            raise CameraError("%s: takes one of %s, not %s" % (name, ", ".join(words), value),
                              setting=name)
        return text
    if isinstance(value, bool) or not isinstance(value, string_types + integer_types):
        raise CameraError("%s: takes a whole number from %d to %d, not %s" % (
            name, setting["min"], setting["max"], value), setting=name)
    text = to_text(value)
    if not SOUND_INTEGER.match(text) or not setting["min"] <= int(text) <= setting["max"]:
        raise CameraError("%s: takes a whole number from %d to %d, not %s" % (
            name, setting["min"], setting["max"], text), setting=name)
    return text


def line_pattern(printf_format):
    """A refusal line's printf format as a pattern for the whole line: %s and %p take a word, %d
    a number."""
    escaped = re.escape(printf_format)
    escaped = escaped.replace(re.escape("%s"), r"(\S+)").replace(re.escape("%p"), r"(\S+)")
    return re.compile("^%s$" % escaped.replace(re.escape("%d"), r"(-?[0-9]+)"))


def lines_of(text):
    return [line.rstrip("\r") for line in text.split("\n") if line.rstrip("\r")]


def differences(stored, wanted):
    return dict((name, value) for name, value in wanted.items() if stored.get(name) != value)


# ---- the page's backup file ----

def backup_text(camera, stored, day):
    """The page's backup of the stored settings (rules.js makeBackup): its text, settings in the
    schema's order, the day as YYYY-MM-DD."""
    schema = camera.schema()
    document = {
        "format": BACKUP_FORMAT,
        "version": schema["version"],
        "host": camera.host,
        "date": day,
        "settings": dict((s["name"], stored[s["name"]]) for s in schema["settings"]),
    }
    # JSON.stringify(document, null, 1) writes the same: keys in order, ": " and one blank a level.
    return json.dumps(document, indent=1, ensure_ascii=False) + "\n"


def backup_name(host, day):
    """The name the page downloads it as."""
    return "%s-%s-%s.json" % (BACKUP_FORMAT, re.sub(r"[^A-Za-z0-9.-]", "-", host), day)


def read_backup(camera, text, path):
    """The settings of a backup file, judged as the page's restore judges it: the format, the
    camera's version, an object of texts, only names the camera has. Its values are the
    program's to judge."""
    try:
        document = json.loads(text)
    except ValueError:
        document = None
    settings = document.get("settings") if isinstance(document, dict) else None
    if (not isinstance(document, dict) or document.get("format") != BACKUP_FORMAT
            or not isinstance(settings, dict)
            or not all(isinstance(v, string_types) for v in settings.values())):
        raise CameraError("%s is not a backup of image settings" % path)
    version = camera.schema()["version"]
    if document.get("version") != version:
        raise CameraError("%s is a backup of version %s; the camera is version %s" % (
            path, document.get("version"), version))
    unknown = [name for name in settings if camera.setting(name) is None]
    if unknown:
        raise CameraError("%s names settings the camera has not: %s" % (path, ", ".join(unknown)))
    return dict((name, to_text(value)) for name, value in settings.items())


def fail(module, error, **result):
    """Ends the task failed: the camera stores all of a save or none, so nothing was changed
    unless the error says so; the settings read before are left out, the values that were to be
    sent kept."""
    result.pop("settings", None)
    result["changed"] = False
    result.update(error.details)
    module.fail_json(msg=error.message, **result)

