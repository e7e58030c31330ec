# -*- coding: utf-8 -*-
# A camera's image-settings interface as its settings page speaks it: the page's settings.json
# (the names, words, ranges and the request protocol, so that no vocabulary is copied here), the
# program's report, its answers (report, busy, reload, refusal lines) and the values it takes.
# Every failure is raised as CameraError with the sentence the task fails with.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import re
import time

from ansible.module_utils.common.text.converters import to_text
from ansible.module_utils.six import integer_types, string_types
from ansible.module_utils.six.moves.urllib.parse import urlencode, urlparse
from ansible_collections.sensorcgi.camera.plugins.module_utils.transport import (
    MAY_HAVE_TAKEN, Endpoint, TransportError, normal_fingerprint)

# Where the page finds them: beside itself, at the camera's document root.
SCHEMA_PATH = "/settings.json"
PROGRAM_PATH = "/cgi-bin/sensor.cgi"
HTTPS_PORT = 443

# The answers a task fails with.
BUSY = "the camera is busy with a focus run"
LOGIN_REFUSED = "login refused"
STORED_NOT_TOLD = ("the settings were stored, but the camera's image daemon was not told, so the "
                   "picture may still show the old settings (run state: reload once it is back)")

# Only the plain writing of a whole number is sent, as the page sends it: the program's own
# number rule would also take a decimal point or a leading zero and store them as it reads them.
SOUND_INTEGER = re.compile(r"^(0|-?[1-9][0-9]*)$")
# The refusal lines' causes in settings.json's protocol.refusals.
REFUSAL_CAUSES = ("range", "number", "words")


class CameraError(Exception):
    """A failure of one camera, said as the task fails with it; details go into the result
    (unreachable: the camera was not reached; changed: something was changed all the same)."""

    def __init__(self, message, **details):
        super(CameraError, self).__init__(message)
        self.message = message
        self.details = details


def read_schema(text):
    """settings.json's document, or CameraError when it is not the settings schema: settings
    each with a name and a kind, and the protocol's answers, modes and refusals."""
    try:
        document = json.loads(text)
        settings, protocol = document["settings"], document["protocol"]
        for setting in settings:
            if setting["kind"] == "words":
                setting["words"], setting["file_values"]
            else:
                setting["min"], setting["max"]
            to_text(setting["name"])
        protocol["answers"]["busy"], protocol["answers"]["reload"], protocol["set"]
        for cause in REFUSAL_CAUSES:
            protocol["refusals"][cause]
        if not isinstance(protocol["modes"], dict):
            raise TypeError("modes")
    except (ValueError, KeyError, TypeError):
        raise CameraError("the camera's %s is not the settings schema" % SCHEMA_PATH)
    return document


def interpret(schema, text):
    """What an answer is, as the page reads it: ("busy"|"reloaded"|"report", value) or
    ("lines", the program's lines)."""
    answers = schema["protocol"]["answers"]
    try:
        value = json.loads(text)
    except ValueError:
        value = None
    if isinstance(value, dict):
        if answers["busy"] in value:
            return "busy", value
        if answers["reload"] in value:
            return "reloaded", value
        if all(setting["name"] in value for setting in schema["settings"]):
            return "report", value
    return "lines", lines_of(text)


def only_settings(schema, report):
    """The report's settings, web names to texts."""
    return dict((setting["name"], to_text(report[setting["name"]]))
                for setting in schema["settings"])


def differences(stored, wanted):
    """The wanted values that are not stored."""
    return dict((name, value) for name, value in wanted.items() if stored.get(name) != value)


def setting_of(schema, name):
    for setting in schema["settings"]:
        if setting["name"] == name:
            return setting
    return None


def in_order(schema, values):
    """The values in the order of the camera's settings, as the page sends them."""
    return [(s["name"], values[s["name"]]) for s in schema["settings"] if s["name"] in values]


def unreached(schema, lines):
    """Whether the program's lines say that it could not tell the image daemon (settings.json's
    protocol.unreached: the cause, then where and the system's error)."""
    told = schema["protocol"].get("unreached")
    if not told:
        return False
    causes = "|".join(re.escape(cause) for cause in told["causes"])
    pattern = re.escape(told["line"]).replace(re.escape("%s"), "(%s)" % causes, 1)
    pattern = pattern.replace(re.escape("%d"), r"-?[0-9]+").replace(re.escape("%s"), ".*")
    return any(re.match("^%s$" % pattern, line) for line in lines)


def refusal(schema, lines, sent):
    """The program's refusal of a save, as a sentence naming the setting it names; any other
    lines as they stand."""
    refusals = schema["protocol"]["refusals"]
    for line in lines:
        for cause in REFUSAL_CAUSES:
            found = line_pattern(refusals[cause]).match(line)
            if found and setting_of(schema, found.group(1)):
                name = found.group(1)
                return CameraError("%s: the camera refused %s (%s), so nothing was changed" % (
                    name, sent.get(name, "the value"), line), setting=name, camera_said=lines)
    return CameraError("the camera answered: %s" % " / ".join(lines or ["nothing"]),
                       camera_said=lines)


def wanted(schema, settings):
    """The play's settings as the texts the program takes, or the sentence why one cannot be
    sent. Numbers or words, as the page sends them; a boolean for a setting of two words stored
    as 0 and 1 (mirror on/off, autoexposure yes/no): false is the word stored as 0."""
    texts = {}
    for name, value in settings.items():
        setting = setting_of(schema, name)
        if setting is None:
            raise CameraError("%s: the camera has no such setting (it has %s)" % (
                name, ", ".join(s["name"] for s in schema["settings"])), setting=name)
        texts[name] = value_text(setting, value)
    return texts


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


def parse_url(url):
    """(host, port, host as the page's location.host names it) of https://CAMERA[:PORT]."""
    try:
        parsed = urlparse(url)
        port = parsed.port or HTTPS_PORT
    except ValueError:
        parsed, port = None, None
    # Basic authentication sends the password with every request: never in the clear.
    if parsed is None or parsed.scheme != "https" or not parsed.hostname or parsed.path not in (
            "", "/") or parsed.username is not None:
        raise CameraError("url must be https://CAMERA[:PORT], not %s" % url)
    return parsed.hostname, port, parsed.netloc


def fingerprint_of(params):
    if not params.get("fingerprint"):
        return None
    pin = normal_fingerprint(params["fingerprint"])
    if pin is None:
        raise CameraError("fingerprint must be a SHA-256 fingerprint (64 hex digits, colons "
                          "allowed), not %s" % params["fingerprint"])
    return pin


class Camera:
    """One camera reached at url, with the task's connection options. Made before any request,
    so that a wrong url or fingerprint fails first."""

    def __init__(self, params, endpoint_class=Endpoint):
        host, port, self.host = parse_url(params["url"])
        self.endpoint = endpoint_class(host, port, params["username"], params["password"],
                                       params["timeout"], pin=fingerprint_of(params),
                                       ca_path=params.get("ca_path"),
                                       validate_certs=params["validate_certs"])
        self._schema = None

    def _open(self, method, path, form=None):
        """The answer's text. A 401 is the login refused; no answer at all, the camera
        unreachable."""
        body = urlencode(form) if form is not None else None
        try:
            status, data = self.endpoint.request(method, path, body)
        except TransportError as error:
            raise CameraError(error.message, unreachable=error.unreachable)
        text = to_text(data, errors="surrogate_or_replace")
        if status == 401:
            raise CameraError(LOGIN_REFUSED, status=status)
        if not 200 <= status < 300:
            # A web server answers 5xx for a program that ended without an answer, which a save
            # may have been stored before.
            raise CameraError("the camera answered HTTP %d%s" % (
                status, MAY_HAVE_TAKEN if form is not None and status >= 500 else ""),
                status=status, camera_said=lines_of(text))
        return text

    def schema(self):
        """The camera's settings.json: the settings it has and the protocol it speaks."""
        if self._schema is None:
            self._schema = read_schema(self._open("GET", SCHEMA_PATH))
        return self._schema

    def report(self):
        """The stored settings, web names to values as the report gives them."""
        text = self._open("GET", PROGRAM_PATH)
        kind, value = interpret(self.schema(), text)
        if kind != "report":
            raise CameraError("the camera gave no report", camera_said=lines_of(text))
        return only_settings(self.schema(), value)

    def post(self, form, retries=0, delay=5, sleep=time.sleep):
        """Sends one request with parameters; while the camera is busy it is sent again, at most
        retries more times, delay seconds apart. Returns (kind, value) of the answer."""
        attempts = 0
        while True:
            kind, value = interpret(self.schema(), self._open("POST", PROGRAM_PATH, form))
            if kind != "busy":
                return kind, value
            if attempts >= retries:
                raise CameraError("%s, so nothing was changed (%d %s)" % (
                    BUSY, attempts + 1, "try" if attempts == 0 else "tries"), busy=True)
            attempts += 1
            sleep(delay)

    def close(self):
        """Ends the connection the camera kept open, if any."""
        self.endpoint.close()

    def mode(self, name):
        """The form that sets one of the program's modes (reset, reload, preview)."""
        protocol = self.schema()["protocol"]
        return [(protocol["modes"][name], protocol["set"])]
