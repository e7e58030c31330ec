"""onvif.cgi through the sandbox: the Imaging service reads what sensor.cgi reports, saves and
previews exactly as sensor.cgi's update mode does, gives the table's ranges, and refuses every
bad value, bad envelope and hostile document with its fault, changing nothing."""

import base64
import fcntl
import hashlib
import hmac
import json
import os
import re
import secrets
import select
import signal
import shutil
import subprocess
import sys
import time
import xml.etree.ElementTree as ET
from concurrent.futures import ThreadPoolExecutor, as_completed
from datetime import datetime, timedelta, timezone
from pathlib import Path
from zoneinfo import ZoneInfo

import pytest

from netns import own_network
from preloads import fault_preload
from sandbox import REPO, Case, lock_waiter, onvif_binary, wait_for_lock_waiter
import onvif_login


try:
    ONVIF = onvif_binary()
except RuntimeError:
    pytest.skip("onvif.cgi is not built in this configuration", allow_module_level=True)

ENV = "http://www.w3.org/2003/05/soap-envelope"
TT = "http://www.onvif.org/ver10/schema"
TIMG = "http://www.onvif.org/ver20/imaging/wsdl"
TDS = "http://www.onvif.org/ver10/device/wsdl"
TRT = "http://www.onvif.org/ver10/media/wsdl"
TEV = "http://www.onvif.org/ver10/events/wsdl"
NS = {"env": ENV, "tt": TT, "timg": TIMG, "tds": TDS, "trt": TRT}
SOAP = "application/soap+xml; charset=utf-8"
SAVE_MESSAGES = [b"TYPE=IMAGE,2A_WB_SAVE=1\n", b"TYPE=IMAGE,RELOAD=1\n"]
TOKEN = "VideoSource_1"
SCHEMA = json.loads((REPO / "web" / "settings.json").read_text())["settings"]
DIGEST = onvif_login.PASSWORD_DIGEST
USERS_FILE = "/sysconf/onvif.users"
# The program's own folder and its files.
PROGRAM_FOLDER = "/tmp/onvif"
NONCE_STORE = PROGRAM_FOLDER + "/nonces"
DIGEST_KEY = PROGRAM_FOLDER + "/digest-key"
FAILURE_TABLE = PROGRAM_FOLDER + "/failures"
# The deadline of a request body, as the program's own header sets it.
BODY_SECONDS = int(re.search(r"kBodyReadSeconds = (\d+);",
                             (REPO / "src" / "cgi_input.h").read_text()).group(1))
# The bounds of the credentials that the documentation promises, stated here on their own: a
# changed constant of the program must fail these tests, not move them along with it.
MAX_PASSWORD = 128
MAX_USERS_FILE = 4096
USER = "admin"
# A fresh password each run, with a colon inside: only the first colon of a users line ends the
# name.
PASSWORD = f"{secrets.token_urlsafe(9)}:{secrets.token_urlsafe(9)}"


def write_users(case: Case, text: str = f"# onvif.cgi\n{USER}:{PASSWORD}\n") -> None:
    case.write(USERS_FILE, text)
    os.chmod(case.path(USERS_FILE), 0o600)


def security_header(user: str = USER, password: str = PASSWORD, created: str | None = None,
                    nonce: bytes | None = None, password_type: str = DIGEST) -> str:
    return onvif_login.security_header(user, password, created, nonce, password_type)


def with_login(body: str, header: str | None = None) -> str:
    """The envelope with a login header of its own, unless it has a header already."""
    if "<S:Header" in body or "<S:Body>" not in body:
        return body
    return body.replace("<S:Body>", (header or security_header()) + "<S:Body>", 1)


def envelope(inner: str, header: str = "") -> str:
    # Prefixes of the sender's own choosing: the program must go by namespaces alone.
    return (
        f'<S:Envelope xmlns:S="{ENV}" xmlns:I="{TIMG}" xmlns:T="{TT}">'
        f"{header}<S:Body>{inner}</S:Body></S:Envelope>"
    )


def operation(name: str, inner: str = "", token: str = TOKEN) -> str:
    return envelope(f"<I:{name}><I:VideoSourceToken>{token}</I:VideoSourceToken>{inner}</I:{name}>")


def device(name: str, inner: str = "") -> str:
    return envelope(f'<D:{name} xmlns:D="{TDS}">{inner}</D:{name}>')


def media(name: str, inner: str = "") -> str:
    return envelope(f'<M:{name} xmlns:M="{TRT}">{inner}</M:{name}>')


def set_settings(settings: str, persist: str | None = None) -> str:
    flag = "" if persist is None else f"<I:ForcePersistence>{persist}</I:ForcePersistence>"
    return operation("SetImagingSettings", f"<I:ImagingSettings>{settings}</I:ImagingSettings>{flag}")


class Answer:
    def __init__(self, result):
        self.result = result
        head, _, self.body = result.stdout.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        assert lines[0].startswith("Status: "), result.stdout[:300]
        self.status = int(lines[0].split()[1])
        self.headers = dict(line.split(": ", 1) for line in lines[1:])
        if self.body:
            assert self.headers["Content-Type"] == SOAP
            assert int(self.headers["Content-Length"]) == len(self.body)
            self.xml = ET.fromstring(self.body)

    def fault(self) -> tuple:
        """(HTTP status, code, subcodes...) of a fault answer."""
        code = self.xml.find("env:Body/env:Fault/env:Code", NS)
        assert code is not None, self.body
        values = [code.findtext("env:Value", namespaces=NS)]
        sub = code.find("env:Subcode", NS)
        while sub is not None:
            values.append(sub.findtext("env:Value", namespaces=NS))
            sub = sub.find("env:Subcode", NS)
        return (self.status, *values)

    def find(self, path: str):
        return self.xml.find("env:Body/" + path, NS)


def call(case: Case, body: str | bytes, content_type: str = SOAP, env: dict | None = None,
         length: str | None = None, exit_status: int = 0, login: bool = True) -> Answer:
    """One request; a text envelope gets a fresh login first unless login is False."""
    if not case.path(USERS_FILE).exists():
        write_users(case)
    if login and isinstance(body, str):
        body = with_login(body)
    data = body.encode() if isinstance(body, str) else body
    variables = {
        "REQUEST_METHOD": "POST",
        "CONTENT_TYPE": content_type,
        "CONTENT_LENGTH": str(len(data)) if length is None else length,
    }
    variables.update(env or {})
    result = case.run(variables, stdin=data, program=ONVIF)
    assert result.status == exit_status, result
    return Answer(result)


def sensor_report(case: Case) -> dict:
    return case.get("").json()


def settings_of(answer: Answer) -> dict:
    """ImagingSettings as {path: text} of its leaves."""
    root = answer.find("timg:GetImagingSettingsResponse/timg:ImagingSettings")
    assert root is not None, answer.body
    leaves = {}

    def walk(element, path):
        children = list(element)
        if not children:
            leaves[path] = element.text
        for child in children:
            walk(child, f"{path}/{child.tag.split('}')[1]}" if path else child.tag.split("}")[1])

    walk(root, "")
    return leaves


# The mapping as the README states it, in the program's own steps: ONVIF path -> web name.
NUMBERS = {
    "Brightness": "brightness",
    "ColorSaturation": "saturation",
    "Contrast": "contrast",
    "Sharpness": "sharpness",
    "Exposure/MaxExposureTime": "max_exposure",
    "Exposure/ExposureTime": "man_exposure",
    "Exposure/MaxGain": "max_gain",
    "Exposure/Gain": "man_gain",
    "Exposure/Iris": "man_iris",
    "Extension/Extension/Extension/NoiseReduction/Level": "nf_level",
    "BacklightCompensation/Level": "blc",
}
MODES = {
    "Exposure/Mode": ("autoexposure", {"no": "MANUAL", "yes": "AUTO"}),
    "WhiteBalance/Mode": ("whitebalance", {"disabled": "MANUAL", "auto": "AUTO"}),
}


def test_settings_are_the_report_in_onvif_elements(case):
    report = sensor_report(case)
    shown = settings_of(call(case, operation("GetImagingSettings")))
    expected = {path: report[name] for path, name in NUMBERS.items()}
    expected.update({path: words[report[name]] for path, (name, words) in MODES.items()})
    expected["BacklightCompensation/Mode"] = "OFF" if report["blc"] == "0" else "ON"
    expected["WideDynamicRange/Mode"] = "OFF"  # the sample's ext_wdr is "disable"
    assert shown == expected


def test_options_are_the_table(case):
    answer = call(case, operation("GetOptions"))
    options = answer.find("timg:GetOptionsResponse/timg:ImagingOptions")
    by_name = {row["name"]: row for row in SCHEMA}
    ranges = dict(NUMBERS)
    del ranges["Extension/Extension/Extension/NoiseReduction/Level"]
    for path, name in ranges.items():
        element = options.find("/".join("tt:" + part for part in path.split("/")), NS)
        assert element is not None, path
        got = (float(element.findtext("tt:Min", namespaces=NS)),
               float(element.findtext("tt:Max", namespaces=NS)))
        assert got == (by_name[name]["min"], by_name[name]["max"]), path
    modes = lambda path: [m.text for m in options.findall(path, NS)]  # noqa: E731
    assert modes("tt:Exposure/tt:Mode") == ["MANUAL", "AUTO"]
    assert modes("tt:WhiteBalance/tt:Mode") == ["MANUAL", "AUTO"]
    assert modes("tt:BacklightCompensation/tt:Mode") == ["OFF", "ON"]
    assert modes("tt:WideDynamicRange/tt:Mode") == ["OFF", "ON"]
    wdr_levels = [int(v) for v in by_name["ext_wdr"]["file_values"][1:]]
    level = options.find("tt:WideDynamicRange/tt:Level", NS)
    assert (float(level.findtext("tt:Min", namespaces=NS)),
            float(level.findtext("tt:Max", namespaces=NS))) == (min(wdr_levels), max(wdr_levels))
    noise = "tt:Extension/tt:Extension/tt:Extension/tt:NoiseReductionOptions/tt:Level"
    assert options.findtext(noise, namespaces=NS) == "true"


# An ONVIF save and the sensor.cgi save of the same values, each from the samples.
SAVES = [
    pytest.param(
        "<T:Brightness>140</T:Brightness><T:Contrast> 1.2E2 </T:Contrast>"
        "<T:Exposure><T:Mode>MANUAL</T:Mode><T:Gain>5.0</T:Gain></T:Exposure>",
        "brightness=140&contrast=120&autoexposure=no&man_gain=5",
        id="numbers-and-mode",
    ),
    pytest.param(
        "<T:BacklightCompensation><T:Mode>ON</T:Mode><T:Level>3</T:Level></T:BacklightCompensation>"
        "<T:WhiteBalance><T:Mode>MANUAL</T:Mode></T:WhiteBalance>"
        "<T:Extension><T:Extension><T:Extension><T:NoiseReduction><T:Level>200</T:Level>"
        "</T:NoiseReduction></T:Extension></T:Extension></T:Extension>",
        "blc=3&whitebalance=disabled&nf_level=200",
        id="switch-white-balance-noise",
    ),
    pytest.param(
        "<T:WideDynamicRange><T:Mode>ON</T:Mode><T:Level>3</T:Level></T:WideDynamicRange>",
        "ext_wdr=high",
        id="wdr-level",
    ),
    pytest.param(
        "<T:BacklightCompensation><T:Mode>ON</T:Mode></T:BacklightCompensation>"
        "<T:WideDynamicRange><T:Mode>ON</T:Mode></T:WideDynamicRange>",
        "blc=1&ext_wdr=low",
        id="on-alone-takes-the-first-level",
    ),
]


@pytest.mark.parametrize("settings, form", SAVES)
@pytest.mark.parametrize("persist", [None, "true", "1"])
def test_a_save_is_sensor_cgis_save(settings, form, persist):
    onvif, page = Case.from_samples(), Case.from_samples()
    try:
        for c in (onvif, page):
            c.write("/sysconf/conf.img", c.read("/sysconf/conf.img").replace(b"SNR_TYPE=2", b"SNR_TYPE=1"))
            c.start_daemon()
        answer = call(onvif, set_settings(settings, persist))
        assert answer.status == 200 and answer.find("timg:SetImagingSettingsResponse") is not None
        page.post(form)
        assert onvif.read("/sysconf/conf.img") == page.read("/sysconf/conf.img")
        assert onvif.daemon.settled() == page.daemon.settled() == SAVE_MESSAGES
    finally:
        onvif.close()
        page.close()


def test_a_preview_sends_sensor_cgis_preview_string(case):
    before = case.read("/sysconf/conf.img")
    answer = call(case, set_settings(
        "<T:Brightness>90</T:Brightness><T:Exposure><T:Mode>MANUAL</T:Mode></T:Exposure>", "false"))
    assert answer.status == 200
    case.post("brightness=90&autoexposure=no&preview=1")
    onvif_message, page_message = case.daemon.settled()
    assert onvif_message == page_message == b"TYPE=IMAGE,IMG_BRIGHTNESS=90,2A_AEC_EN=0,\n"
    assert case.read("/sysconf/conf.img") == before


def test_each_side_shows_the_others_save(case):
    case.post("brightness=77&ext_wdr=medium")
    shown = settings_of(call(case, operation("GetImagingSettings")))
    assert shown["Brightness"] == "77"
    assert (shown["WideDynamicRange/Mode"], shown["WideDynamicRange/Level"]) == ("ON", "2")
    call(case, set_settings("<T:Sharpness>33</T:Sharpness>"))
    report = sensor_report(case)
    assert (report["sharpness"], report["brightness"], report["ext_wdr"]) == ("33", "77", "medium")


def test_nothing_to_change_saves_nothing(case):
    before = case.read("/sysconf/conf.img")
    # WDR is off in the samples: OFF alone asks for what is stored, and is still a save.
    answer = call(case, set_settings(""))
    assert answer.status == 200
    assert case.read("/sysconf/conf.img") == before
    assert case.daemon.settled() == []


SENDER_SETTINGS = (400, "env:Sender", "ter:InvalidArgVal", "ter:SettingsInvalid")
NO_SOURCE = (400, "env:Sender", "ter:InvalidArgVal", "ter:NoSource")
NOT_SUPPORTED = (500, "env:Receiver", "ter:ActionNotSupported")
WELL_FORMED = (400, "env:Sender", "ter:WellFormed")
BOUNDS = (400, "env:Sender", "ter:InvalidArgs")
VERSION = (500, "env:VersionMismatch")

BOMB = (
    '<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol">'
    + "".join(f'<!ENTITY lol{i} "{("&lol" + (str(i - 1) if i > 1 else "") + ";") * 10}">' for i in range(1, 10))
    + "]>"
)

FAULTS = [
    # values that are not a whole number in the program's range
    *[pytest.param(set_settings(f"<T:Brightness>{v}</T:Brightness>"), SENDER_SETTINGS, id=f"brightness-{v}")
      for v in ("140.5", "256", "-1", "abc", "INF", "NaN", "1e400", "0x10", "", "1 2")],
    pytest.param(set_settings("<T:Brightness>100</T:Brightness><T:Contrast>300</T:Contrast>"),
                 SENDER_SETTINGS, id="all-or-nothing"),
    pytest.param(set_settings("<T:Exposure><T:Mode>auto</T:Mode></T:Exposure>"), SENDER_SETTINGS,
                 id="mode-word-case"),
    pytest.param(set_settings("<T:WideDynamicRange><T:Mode>OFF</T:Mode><T:Level>2</T:Level></T:WideDynamicRange>"),
                 SENDER_SETTINGS, id="wdr-level-with-off"),
    pytest.param(set_settings("<T:WideDynamicRange><T:Mode>ON</T:Mode><T:Level>4</T:Level></T:WideDynamicRange>"),
                 SENDER_SETTINGS, id="wdr-level-out-of-range"),
    pytest.param(set_settings("<T:BacklightCompensation><T:Mode>OFF</T:Mode><T:Level>3</T:Level></T:BacklightCompensation>"),
                 SENDER_SETTINGS, id="blc-level-with-off"),
    pytest.param(set_settings("<T:BacklightCompensation><T:Level>3</T:Level></T:BacklightCompensation>"),
                 SENDER_SETTINGS, id="blc-without-mode"),
    pytest.param(set_settings("<T:IrCutFilter>AUTO</T:IrCutFilter>"), SENDER_SETTINGS, id="no-such-setting"),
    pytest.param(set_settings("<T:Exposure><T:MinGain>1</T:MinGain></T:Exposure>"), SENDER_SETTINGS,
                 id="no-such-exposure-setting"),
    pytest.param(set_settings("<T:Brightness>1</T:Brightness><T:Brightness>2</T:Brightness>"),
                 SENDER_SETTINGS, id="given-twice"),
    pytest.param(set_settings('<Brightness xmlns="urn:other">1</Brightness>'), SENDER_SETTINGS,
                 id="setting-in-another-namespace"),
    pytest.param(set_settings("<T:Brightness>1</T:Brightness>", "maybe"),
                 (400, "env:Sender", "ter:InvalidArgVal"), id="force-persistence-word"),
    # the video source and the operations
    pytest.param(set_settings("<T:Brightness>1</T:Brightness>").replace(TOKEN, "VideoSource_2"), NO_SOURCE,
                 id="set-other-source"),
    pytest.param(operation("GetImagingSettings", token="x"), NO_SOURCE, id="get-other-source"),
    pytest.param(operation("GetOptions", token=""), NO_SOURCE, id="options-empty-token"),
    pytest.param(operation("Move", "<I:Focus/>"), (*NOT_SUPPORTED, "ter:NoImagingForSource"), id="move"),
    pytest.param(operation("Stop"), (*NOT_SUPPORTED, "ter:NoImagingForSource"), id="stop"),
    pytest.param(envelope("<I:GetPresets/>"), NOT_SUPPORTED, id="presets"),
    pytest.param(envelope("<I:FlyToTheMoon/>"), (400, "env:Sender", "ter:UnknownAction"), id="unknown-operation"),
    pytest.param(envelope('<X:GetImagingSettings xmlns:X="http://www.onvif.org/ver10/imaging/wsdl"/>'),
                 (400, "env:Sender", "ter:UnknownAction"), id="operation-in-wrong-namespace"),
    # envelopes
    pytest.param(operation("GetStatus").replace(ENV, "http://schemas.xmlsoap.org/soap/envelope/"), VERSION,
                 id="soap-1.1"),
    pytest.param(operation("GetStatus").replace(ENV, "urn:not-soap"), VERSION, id="envelope-wrong-namespace"),
    pytest.param(f'<Envelope xmlns="{ENV}"><Header/></Envelope>', (400, "env:Sender", "ter:Tag"), id="no-body"),
    pytest.param(f'<Envelope xmlns="{ENV}"><Body/></Envelope>', (400, "env:Sender", "ter:Tag"), id="empty-body"),
    pytest.param(envelope("<I:GetStatus/>", f'<S:Header><X:Lock xmlns:X="urn:x" S:mustUnderstand="true"/></S:Header>'),
                 (500, "env:MustUnderstand"), id="must-understand"),
    # hostile documents
    pytest.param(f'<!DOCTYPE x><S:Envelope xmlns:S="{ENV}"><S:Body/></S:Envelope>', WELL_FORMED, id="doctype"),
    pytest.param(BOMB + set_settings("<T:Brightness>&lol9;</T:Brightness>").replace("<S:Envelope", "<S:Envelope", 1),
                 WELL_FORMED, id="entity-bomb"),
    pytest.param('<!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]>'
                 + set_settings("<T:Brightness>&e;</T:Brightness>"), WELL_FORMED, id="external-entity"),
    pytest.param(set_settings("<T:Brightness>&e;</T:Brightness>"), WELL_FORMED, id="undeclared-entity"),
    # Unclosed, so that the document stays within the body's bound: the depth is refused first.
    pytest.param(envelope("<a>" * 10000), BOUNDS, id="10000-nested"),
    pytest.param(envelope("<I:GetStatus>" + "<x/>" * 300 + "</I:GetStatus>"), BOUNDS, id="300-elements"),
    pytest.param(set_settings(f"<T:Brightness>{' ' * 2000}1</T:Brightness>"), BOUNDS, id="long-text"),
    pytest.param(operation("GetStatus")[:-20], WELL_FORMED, id="truncated"),
    pytest.param("\x00garbage", WELL_FORMED, id="not-xml"),
]


@pytest.mark.parametrize("body, expected", FAULTS)
def test_refusals_change_nothing(case, body, expected):
    before = case.read("/sysconf/conf.img")
    assert call(case, body).fault() == expected
    assert case.read("/sysconf/conf.img") == before
    assert case.daemon.settled() == []


def switch_on_alone(name: str) -> str:
    return f"<T:{name}><T:Mode>ON</T:Mode></T:{name}>"


# A switch that is on already: ON alone then asks for nothing new, so only the element's own
# repetition can tell that it came twice.
SWITCHES_ON = {b"EXT_BLC=0\n": b"EXT_BLC=3\n", b"EXT_WDR=0\n": b"EXT_WDR=2\n"}


@pytest.mark.parametrize(
    "settings, twice",
    [
        pytest.param(switch_on_alone("WideDynamicRange") * 2, "WideDynamicRange", id="wdr-on-alone"),
        pytest.param(switch_on_alone("WideDynamicRange")
                     + "<T:WideDynamicRange><T:Mode>OFF</T:Mode></T:WideDynamicRange>",
                     "WideDynamicRange", id="wdr-on-then-off"),
        pytest.param(switch_on_alone("BacklightCompensation")
                     + "<T:BacklightCompensation><T:Mode>OFF</T:Mode></T:BacklightCompensation>",
                     "BacklightCompensation", id="blc-on-then-off"),
        pytest.param("<T:WideDynamicRange><T:Mode>ON</T:Mode><T:Mode>OFF</T:Mode></T:WideDynamicRange>",
                     "WideDynamicRange/Mode", id="wdr-mode"),
        pytest.param("<T:BacklightCompensation><T:Mode>ON</T:Mode><T:Level>2</T:Level><T:Level>5</T:Level>"
                     "</T:BacklightCompensation>", "BacklightCompensation/Level", id="blc-level"),
        pytest.param("<T:Brightness>1</T:Brightness><T:Brightness>2</T:Brightness>", "Brightness",
                     id="number"),
        pytest.param("<T:Exposure><T:Mode>MANUAL</T:Mode></T:Exposure><T:Exposure><T:Gain>3</T:Gain></T:Exposure>",
                     "Exposure", id="group"),
        pytest.param("<T:Extension><T:Extension><T:Extension><T:NoiseReduction><T:Level>1</T:Level>"
                     "<T:Level>2</T:Level></T:NoiseReduction></T:Extension></T:Extension></T:Extension>",
                     "Extension/Extension/Extension/NoiseReduction/Level", id="nested"),
    ],
)
def test_an_element_given_twice_is_refused(case, settings, twice):
    stored = case.read("/sysconf/conf.img")
    for off, on in SWITCHES_ON.items():
        stored = stored.replace(off, on)
    case.write("/sysconf/conf.img", stored)
    answer = call(case, set_settings(settings))
    assert answer.fault() == SENDER_SETTINGS
    assert reason_of(answer) == f"{twice} is given twice"
    assert case.read("/sysconf/conf.img") == stored
    assert case.daemon.settled() == []


# Characters of two and three bytes, each cut at every byte it has (an element's name holds no
# four-byte character: the parser refuses them there).
@pytest.mark.parametrize("character", ["é", "漢"])
@pytest.mark.parametrize("lead", ["", "a", "aa", "aaa"])
# A leaf, and a group whose path is formatted on its own first.
@pytest.mark.parametrize("inner", ["1", "<T:Level>1</T:Level>"])
def test_a_long_reason_is_cut_where_a_character_begins(case, character, lead, inner):
    name = lead + character * 200
    whole = f"{name} is no imaging setting of this camera"
    # The answer is parsed as XML on its way in: a split character would make it no document.
    answer = call(case, set_settings(f"<T:{name}>{inner}</T:{name}>"))
    assert answer.fault() == SENDER_SETTINGS
    reason = reason_of(answer)
    assert whole.startswith(reason)
    assert len(whole.encode()) > 255 >= len(reason.encode()) > 255 - len(character.encode())


@pytest.mark.parametrize(
    "variables, data, expected",
    [
        pytest.param({"CONTENT_LENGTH": "40000"}, b"<x/>" * 10000, (413, "env:Sender", "ter:InvalidArgs"),
                     id="over-the-bound"),
        pytest.param({"CONTENT_LENGTH": "5000"}, operation("GetStatus").encode(), WELL_FORMED, id="cut-short"),
        pytest.param({"CONTENT_LENGTH": "-1"}, b"", WELL_FORMED, id="negative-length"),
        pytest.param({"CONTENT_LENGTH": ""}, b"", WELL_FORMED, id="no-length"),
        pytest.param({"CONTENT_TYPE": "text/xml"}, set_settings("<T:Brightness>1</T:Brightness>").encode(),
                     (415, "env:Sender", "ter:OperationProhibited"), id="change-as-text-xml"),
        pytest.param({"CONTENT_TYPE": "application/x-www-form-urlencoded"},
                     set_settings("<T:Brightness>1</T:Brightness>").encode(),
                     (415, "env:Sender", "ter:OperationProhibited"), id="change-as-form"),
        pytest.param({"HTTP_SEC_FETCH_SITE": "cross-site"}, set_settings("<T:Brightness>1</T:Brightness>").encode(),
                     (400, "env:Sender", "ter:OperationProhibited"), id="cross-site"),
        pytest.param({"HTTP_ORIGIN": "http://evil.example", "HTTP_HOST": "camera"},
                     set_settings("<T:Brightness>1</T:Brightness>").encode(),
                     (400, "env:Sender", "ter:OperationProhibited"), id="other-origin"),
    ],
)
def test_transport_refusals_change_nothing(case, variables, data, expected):
    write_users(case)
    data = with_login(data.decode()).encode() if b"<S:Body>" in data else data
    before = case.read("/sysconf/conf.img")
    env = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": SOAP, "CONTENT_LENGTH": str(len(data)), **variables}
    assert Answer(case.run(env, stdin=data, program=ONVIF)).fault() == expected
    assert case.read("/sysconf/conf.img") == before
    assert case.daemon.settled() == []


@pytest.mark.parametrize("sent", [pytest.param(0, id="no-body-held-open"),
                                  pytest.param(40, id="part-of-the-body-held-open")])
def test_a_body_that_stalls_is_answered_at_the_deadline(case, sent):
    write_users(case)
    data = with_login(set_settings("<T:Brightness>1</T:Brightness>")).encode()
    before = case.read("/sysconf/conf.img")
    env = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": SOAP, "CONTENT_LENGTH": str(len(data))}
    result = case.run(env, stdin=data[:sent], stdin_open=True, program=ONVIF)
    assert Answer(result).fault() == WELL_FORMED
    # The deadline is the program's own fixed wait, the one sensor.cgi's form bodies have.
    assert BODY_SECONDS <= result.seconds < BODY_SECONDS + 5
    assert case.read("/sysconf/conf.img") == before
    assert case.daemon.settled() == []


def test_reads_pass_in_any_content_type(case):
    answer = call(case, operation("GetOptions"), content_type="text/xml")
    assert answer.status == 200


def test_refused_logins_change_nothing(case):
    write_users(case)
    before = case.read("/sysconf/conf.img")
    change = set_settings("<T:Brightness>1</T:Brightness>")
    long_ago = (datetime.now(timezone.utc) - timedelta(minutes=6)).strftime("%Y-%m-%dT%H:%M:%SZ")
    ahead = (datetime.now(timezone.utc) + timedelta(minutes=6)).strftime("%Y-%m-%dT%H:%M:%SZ")
    offset = (datetime.now(timezone.utc) + timedelta(hours=2)).strftime("%Y-%m-%dT%H:%M:%S+02:00")
    text_type = DIGEST.replace("PasswordDigest", "PasswordText")
    refused = {
        "none": change,
        "wrong-password": with_login(change, security_header(password=PASSWORD[:-1])),
        "unknown-user": with_login(change, security_header(user="root")),
        "created-6-minutes-ago": with_login(change, security_header(created=long_ago)),
        "created-6-minutes-ahead": with_login(change, security_header(created=ahead)),
        "password-text": with_login(change, security_header(password_type=text_type)),
        "empty-nonce": with_login(change, security_header(nonce=b"")),
        "created-not-a-time": with_login(change, security_header(created="yesterday")),
    }
    for name, body in refused.items():
        assert call(case, body, login=False).fault() == (400, "env:Sender", "ter:NotAuthorized"), name
    assert case.read("/sysconf/conf.img") == before
    assert case.daemon.settled() == []
    # An offset is a time like any other.
    assert call(case, with_login(operation("GetStatus"), security_header(created=offset)), login=False).status == 200


def test_no_credentials_file_refuses_every_login(case):
    assert not case.path(USERS_FILE).exists()
    answer = case.run({"REQUEST_METHOD": "POST", "CONTENT_TYPE": SOAP,
                       "CONTENT_LENGTH": str(len(with_login(operation("GetStatus")).encode()))},
                      stdin=with_login(operation("GetStatus")).encode(), program=ONVIF)
    assert Answer(answer).fault() == (400, "env:Sender", "ter:NotAuthorized")


# Every operation of the service, and whether it answers before a login.
OPERATIONS = [
    (envelope("<I:GetServiceCapabilities/>"), True),
    (operation("GetImagingSettings"), False),
    (set_settings("<T:Brightness>1</T:Brightness>"), False),
    (set_settings("<T:Brightness>1</T:Brightness>", "false"), False),
    (operation("GetOptions"), False),
    (operation("GetMoveOptions"), False),
    (operation("GetStatus"), False),
    (operation("Move", "<I:Focus/>"), False),
    (operation("Stop"), False),
    (operation("GetPresets"), False),
    (operation("GetCurrentPreset"), False),
    (operation("SetCurrentPreset", "<I:PresetToken>p</I:PresetToken>"), False),
    (device("GetSystemDateAndTime"), True),
    (device("GetCapabilities"), True),
    (device("GetServices", "<D:IncludeCapability>true</D:IncludeCapability>"), True),
    (device("GetServiceCapabilities"), True),
    (device("GetDeviceInformation"), False),
    (device("GetHostname"), True),
    (device("GetDNS"), False),
    (device("GetNTP"), False),
    (device("GetScopes"), False),
    (device("GetNetworkInterfaces"), False),
    (media("GetServiceCapabilities"), True),
    (media("GetVideoSources"), False),
    (media("GetProfiles"), False),
    (media("GetProfile", "<M:ProfileToken>Profile_1</M:ProfileToken>"), False),
]


@pytest.mark.parametrize("body, pre_auth", OPERATIONS)
def test_only_pre_authentication_operations_answer_without_login(case, body, pre_auth):
    header = security_header()
    # A logged-in request takes the nonce; what it changed is the baseline.
    assert call(case, with_login(body, header), login=False).status in (200, 400, 500)
    before, sent = case.read("/sysconf/conf.img"), case.daemon.settled()
    refused = {
        "none": body,
        "wrong-password": with_login(body, security_header(password=PASSWORD + "x")),
        "replayed-nonce": with_login(body, header),
    }
    for name, request in refused.items():
        answer = call(case, request, login=False)
        if pre_auth:
            assert answer.status == 200, name
        else:
            assert answer.fault() == (400, "env:Sender", "ter:NotAuthorized"), name
    assert case.read("/sysconf/conf.img") == before
    assert case.daemon.settled() == sent


def test_a_nonce_is_taken_once(case):
    header = security_header()
    first = call(case, with_login(operation("GetOptions"), header), login=False)
    again = call(case, with_login(operation("GetOptions"), header), login=False)
    assert first.status == 200
    assert again.fault() == (400, "env:Sender", "ter:NotAuthorized")


def test_concurrent_requests_with_one_nonce_pass_once(case):
    write_users(case)
    body = with_login(set_settings("<T:Brightness>99</T:Brightness>", "false")).encode()
    env = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": SOAP, "CONTENT_LENGTH": str(len(body))}
    commands = [case.command(env, program=ONVIF) for _ in range(8)]
    with ThreadPoolExecutor(8) as pool:
        outputs = list(pool.map(lambda c: subprocess.run(c, input=body, capture_output=True).stdout, commands))
    statuses = sorted(out.split(b"\r\n", 1)[0] for out in outputs)
    assert statuses == [b"Status: 200 OK"] + [b"Status: 400 Bad Request"] * 7
    assert case.daemon.settled() == [b"TYPE=IMAGE,IMG_BRIGHTNESS=99,\n"]


def soap_env(body: bytes) -> dict:
    return {"REQUEST_METHOD": "POST", "CONTENT_TYPE": SOAP, "CONTENT_LENGTH": str(len(body))}


def test_a_login_waits_for_the_nonce_store(case):
    """The store is locked for each take: while another holds it, a login does not answer, and
    it answers once the lock is let go."""
    write_users(case)
    store = case.write(NONCE_STORE, b"", mode=0o600)
    body = with_login(operation("GetStatus")).encode()
    with open(store, "rb+") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        login = subprocess.Popen(case.command(soap_env(body), program=ONVIF), stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE)
        try:
            with login.stdin:
                login.stdin.write(body)
            login.stdin = None  # so that communicate() leaves it alone
            wait_for_lock_waiter(store, login)
        finally:
            fcntl.flock(held, fcntl.LOCK_UN)
        out, _ = login.communicate(timeout=60)
    assert out.startswith(b"Status: 200 OK\r\n"), out


def read_answer(process: subprocess.Popen) -> bytes:
    """One whole answer from the process's standard output, which it may keep open after it."""
    data = b""
    deadline = time.monotonic() + 60
    while True:
        head, gap, body = data.partition(b"\r\n\r\n")
        if gap:
            length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
            if len(body) >= length:
                return data
        left = deadline - time.monotonic()
        assert left > 0 and select.select([process.stdout], [], [], left)[0], data
        chunk = os.read(process.stdout.fileno(), 65536)
        assert chunk, data
        data += chunk


def test_a_read_answers_while_another_clients_change_waits(case):
    """A change that has answered waits for the WDR level to settle (3 s on this sensor) before
    it ends: the nonce store it logged in through must not stay locked meanwhile. The change is
    held in that wait, stopped, for as long as another client's read takes."""
    write_users(case)
    change = with_login(set_settings(
        "<T:WideDynamicRange><T:Mode>ON</T:Mode><T:Level>3</T:Level></T:WideDynamicRange>")).encode()
    changing = subprocess.Popen(case.command(soap_env(change), program=ONVIF), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, start_new_session=True)
    try:
        with changing.stdin:
            changing.stdin.write(change)
        changing.stdin = None
        answer = read_answer(changing)
        assert answer.startswith(b"Status: 200 OK\r\n"), answer
        os.killpg(changing.pid, signal.SIGSTOP)
        try:
            assert changing.poll() is None, "the change ended before its settle wait"
            with ThreadPoolExecutor(1) as pool:
                reading = pool.submit(call, case, operation("GetImagingSettings"))
                try:
                    while not reading.done():
                        assert not lock_waiter(case.path(NONCE_STORE)), \
                            "the read waits for the store the change holds"
                        time.sleep(0.01)
                finally:
                    os.killpg(changing.pid, signal.SIGCONT)
                assert reading.result().status == 200
        finally:
            os.killpg(changing.pid, signal.SIGCONT)
        changing.communicate(timeout=60)
    finally:
        if changing.poll() is None:
            os.killpg(changing.pid, signal.SIGKILL)
            changing.wait()
    assert changing.returncode == 0
    assert case.daemon.settled() == SAVE_MESSAGES


def users_text(password: str, size: int | None = None) -> bytes:
    """The users file naming the user first, padded with a comment to size bytes."""
    line = f"{USER}:{password}\n".encode()
    if size is None:
        return line
    return line + b"#" * (size - len(line) - 1) + b"\n"


# The bounds of a login, each at its edge: the password in bytes (however many characters) and
# the users file, which is read whole or not at all. A password row's file is written by
# tools/web-password --onvif where the tool takes it, else by hand.
CREDENTIALS = {
    "longest-password": ("p" * MAX_PASSWORD, None, True),
    "password-one-over": ("p" * (MAX_PASSWORD + 1), None, False),
    "longest-password-in-two-byte-characters": ("\u00e9" * (MAX_PASSWORD // 2), None, True),
    "password-one-byte-over-in-fewer-characters": ("\u00e9" * (MAX_PASSWORD // 2) + "x", None, False),
    "largest-users-file": (PASSWORD, MAX_USERS_FILE, True),
    "users-file-one-over": (PASSWORD, MAX_USERS_FILE + 1, False),
}


@pytest.mark.parametrize("password, size, accepted", CREDENTIALS.values(), ids=CREDENTIALS)
def test_credential_bounds(case, tmp_path, password, size, accepted):
    body = operation("GetStatus")
    if size is None:
        written = tmp_path / "onvif.users"
        tool = subprocess.run([sys.executable, str(REPO / "tools" / "web_password.py"), "--onvif",
                               str(written), "--password-stdin"], input=password + "\n",
                              capture_output=True, text=True)
        assert (tool.returncode == 0) == accepted, tool.stderr
        if accepted:
            assert written.read_bytes() == users_text(password)
            assert os.stat(written).st_mode & 0o777 == 0o600
        else:
            assert not written.exists() and "bytes" in tool.stderr
    write_users(case, users_text(password, size).decode())
    token = call(case, with_login(body, security_header(password=password)), login=False)
    challenge = challenges(call(case, body, env=DIGEST_ON, login=False))[0]
    digest = call(case, body, env={**DIGEST_ON, "HTTP_AUTHORIZATION": digest_header(challenge, password=password)},
                  login=False)
    if accepted:
        assert (token.status, digest.status) == (200, 200)
    else:
        assert token.fault() == (400, "env:Sender", "ter:NotAuthorized")
        assert digest.fault() == (401, "env:Sender", "ter:NotAuthorized")


# Where the answer goes when it cannot be written: a reader that has gone (with SIGPIPE ignored,
# as a web server may leave it, the write gets EPIPE), a full disk, an I/O error.
UNWRITABLE = {
    "reader-gone": ("pipe", False, {}),
    "reader-gone-sigpipe-ignored": ("pipe", True, {}),
    "disk-full": ("/dev/full", True, {}),
    "io-error": (os.devnull, True, {"FAULT_WRITE_ERRNO": "5"}),
}


@pytest.mark.parametrize("output, ignore_sigpipe, faults", UNWRITABLE.values(), ids=UNWRITABLE)
@pytest.mark.parametrize("kind", ["envelope", "plain"])
def test_an_answer_that_cannot_be_written_ends_the_program(case, output, ignore_sigpipe, faults, kind):
    write_users(case)
    body = with_login(operation("GetStatus")).encode() if kind == "envelope" else b""
    env = soap_env(body) if kind == "envelope" else {"REQUEST_METHOD": "GET"}
    if faults:
        env = fault_preload(env | faults)
    if output == "pipe":
        reader, out = os.pipe()
        os.close(reader)
    else:
        out = os.open(output, os.O_WRONLY)
    try:
        # Python ignores SIGPIPE itself; a child it starts keeps that unless it is restored.
        program = subprocess.Popen(case.command(env, program=ONVIF), stdin=subprocess.PIPE, stdout=out,
                                   stderr=subprocess.PIPE, start_new_session=True,
                                   restore_signals=not ignore_sigpipe)
    finally:
        os.close(out)
    try:
        _, err = program.communicate(body, timeout=30)
    except subprocess.TimeoutExpired:
        os.killpg(program.pid, signal.SIGKILL)
        program.wait()
        raise AssertionError("onvif.cgi did not end when its answer could not be written")
    assert err == b""


def test_only_post(case):
    answer = Answer(case.run({"REQUEST_METHOD": "GET"}, program=ONVIF))
    assert (answer.status, answer.headers["Allow"], answer.body) == (405, "POST", b"")


def test_busy_camera_changes_nothing(case):
    case.write("/tmp/PushFocusRunning", "")
    before = case.read("/sysconf/conf.img")
    assert call(case, set_settings("<T:Brightness>1</T:Brightness>")).fault() == (500, "env:Receiver", "ter:Action")
    assert case.read("/sysconf/conf.img") == before
    assert case.daemon.settled() == []


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file another owner needs root")
def test_another_users_busy_marker_does_not_count(case):
    # Anyone may create files in /tmp: the marker of a user the camera does not trust is no sign.
    marker = case.write("/tmp/PushFocusRunning", "")
    os.chown(marker, 65534, 65534)
    answer = call(case, set_settings("<T:Brightness>1</T:Brightness>"))
    assert answer.find("timg:SetImagingSettingsResponse") is not None
    assert b"IMG_BRIGHTNESS=1\n" in case.read("/sysconf/conf.img")
    assert case.daemon.settled() == SAVE_MESSAGES


def test_unreachable_daemon_still_answers(samples_only):
    # The save is written, then the image daemon cannot be told: the answer says so, and the
    # process ends with status 1 as sensor.cgi's does.
    answer = call(samples_only, set_settings("<T:Brightness>12</T:Brightness>"), exit_status=1)
    assert answer.fault() == (500, "env:Receiver", "ter:Action")
    assert b"IMG_BRIGHTNESS=12\n" in samples_only.read("/sysconf/conf.img")


def reason_of(answer: Answer) -> str:
    return answer.xml.findtext("env:Body/env:Fault/env:Reason/env:Text", namespaces=NS)


def busy(case: Case) -> None:
    case.write("/tmp/PushFocusRunning", "")


def read_only_settings(case: Case) -> None:
    os.chmod(case.path("/sysconf/conf.img"), 0o444)


def no_daemon(case: Case) -> None:
    """No listener at /tmp/trigger: the case's daemon is never started."""


# Each way a change can fail, with the fault, the reason's telling words, whether the settings
# file changed, and the exit status.
OUTCOMES = {
    "refused value": (lambda case: None, "<T:Brightness>300</T:Brightness>",
                      (400, "env:Sender", "ter:InvalidArgVal", "ter:SettingsInvalid"),
                      "Brightness must be a whole number from 0 to 255", False, 0),
    "busy": (busy, "<T:Brightness>12</T:Brightness>", (500, "env:Receiver", "ter:Action"),
             "busy", False, 0),
    "not stored": (read_only_settings, "<T:Brightness>12</T:Brightness>",
                   (500, "env:Receiver", "ter:Action"),
                   "could not be stored: the settings file may not be written", False, 0),
    "stored, daemon not told": (no_daemon, "<T:Brightness>12</T:Brightness>",
                                (500, "env:Receiver", "ter:Action"),
                                "stored, but the image daemon was not told: no connection", True, 1),
}


def test_each_failed_change_has_its_own_fault():
    reasons = {}
    for name, (arrange, settings, fault, words, stored, exit_status) in OUTCOMES.items():
        case = Case.from_samples()
        try:
            if arrange is not no_daemon:
                case.start_daemon()
            arrange(case)
            before = case.read("/sysconf/conf.img")
            answer = call(case, set_settings(settings), exit_status=exit_status)
            assert answer.fault() == fault, name
            reasons[name] = reason_of(answer)
            assert words in reasons[name], (name, reasons[name])
            after = case.read("/sysconf/conf.img")
            assert (b"IMG_BRIGHTNESS=12\n" in after if stored else after == before), name
            if case.daemon is not None:
                assert case.daemon.settled() == [], name
        finally:
            case.close()
    assert len(set(reasons.values())) == len(OUTCOMES), reasons


def test_a_preview_that_cannot_be_sent_says_so(samples_only):
    before = samples_only.read("/sysconf/conf.img")
    answer = call(samples_only, set_settings("<T:Brightness>12</T:Brightness>", persist="false"),
                  exit_status=1)
    assert answer.fault() == (500, "env:Receiver", "ter:Action")
    assert reason_of(answer).startswith("The preview could not be sent to the image daemon: ")
    assert samples_only.read("/sysconf/conf.img") == before


def test_the_audit_line_names_onvif_cgi_and_the_login(case):
    case.listen_log()
    answer = call(case, set_settings("<T:Brightness>12</T:Brightness>"),
                  env={"REMOTE_ADDR": "192.0.2.7", "REMOTE_USER": "someone-else"})
    assert answer.find("timg:SetImagingSettingsResponse") is not None
    [message] = case.log.messages()
    match = re.fullmatch(rb"<13>\w{3} [ \d]\d \d\d:\d\d:\d\d onvif\.cgi\[\d+\]: (.*)", message)
    assert match, message
    assert match[1] == f"save by {USER} from 192.0.2.7: brightness 128 -> 12".encode()


def test_unreadable_settings_file(bare_case):
    assert call(bare_case, operation("GetImagingSettings")).fault() == (500, "env:Receiver", "ter:Action")


def test_focus_less_camera(case):
    moves = call(case, operation("GetMoveOptions"))
    assert list(moves.find("timg:GetMoveOptionsResponse/timg:MoveOptions")) == []
    status = call(case, operation("GetStatus"))
    assert list(status.find("timg:GetStatusResponse/timg:Status")) == []
    capabilities = call(case, envelope("<I:GetServiceCapabilities/>"))
    assert capabilities.find("timg:GetServiceCapabilitiesResponse/timg:Capabilities").attrib == {
        "ImageStabilization": "false", "Presets": "false", "AdaptablePreset": "false"}


# --- the Device and Media services a client finds the Imaging service through ---

def test_clock_is_the_cameras_in_utc(case):
    before = datetime.now(timezone.utc).replace(microsecond=0)
    answer = call(case, device("GetSystemDateAndTime"), login=False)
    after = datetime.now(timezone.utc)
    utc = answer.find("tds:GetSystemDateAndTimeResponse/tds:SystemDateAndTime/tt:UTCDateTime")
    number = lambda path: int(utc.findtext(path, namespaces=NS))  # noqa: E731
    shown = datetime(number("tt:Date/tt:Year"), number("tt:Date/tt:Month"), number("tt:Date/tt:Day"),
                     number("tt:Time/tt:Hour"), number("tt:Time/tt:Minute"), number("tt:Time/tt:Second"),
                     tzinfo=timezone.utc)
    assert before <= shown <= after


SITE = {"HTTP_HOST": "192.0.2.7:8080", "REQUEST_URI": "/onvif/device_service?x=1"}


@pytest.mark.parametrize(
    "variables, address",
    [
        pytest.param(SITE, "http://192.0.2.7:8080/onvif/device_service", id="host-and-path"),
        pytest.param({**SITE, "HTTPS": "on"}, "https://192.0.2.7:8080/onvif/device_service", id="https"),
        pytest.param({"HTTP_HOST": "[2001:db8::1]", "REQUEST_URI": "/cgi-bin/onvif.cgi"},
                     "http://[2001:db8::1]/cgi-bin/onvif.cgi", id="ipv6"),
        pytest.param({"SERVER_NAME": "camera", "SERVER_PORT": "81", "SCRIPT_NAME": "/cgi-bin/onvif.cgi"},
                     "http://camera:81/cgi-bin/onvif.cgi", id="no-host-header"),
        pytest.param({"HTTP_HOST": 'evil"/><x', "SERVER_NAME": "camera", "SERVER_PORT": "80",
                      "REQUEST_URI": "/onvif/<&>"},
                     "http://camera:80/onvif/<&>", id="hostile-host-and-path"),
    ],
)
def test_addresses_come_from_the_request(case, variables, address):
    services = call(case, device("GetServices", "<D:IncludeCapability>false</D:IncludeCapability>"),
                    env=variables, login=False)
    listed = services.find("tds:GetServicesResponse").findall("tds:Service", NS)
    assert [s.findtext("tds:Namespace", namespaces=NS) for s in listed] == [TDS, TRT, TIMG, TEV]
    assert {s.findtext("tds:XAddr", namespaces=NS) for s in listed} == {address}
    assert all(s.find("tds:Capabilities", NS) is None for s in listed)
    capabilities = call(case, device("GetCapabilities"), env=variables, login=False)
    root = capabilities.find("tds:GetCapabilitiesResponse/tds:Capabilities")
    assert {c.tag.split("}")[1]: c.findtext("tt:XAddr", namespaces=NS) for c in root} == {
        "Device": address, "Events": address, "Imaging": address, "Media": address}


def test_services_with_their_capabilities(case):
    services = call(case, device("GetServices", "<D:IncludeCapability>true</D:IncludeCapability>"), login=False)
    by_namespace = {s.findtext("tds:Namespace", namespaces=NS): s
                    for s in services.find("tds:GetServicesResponse").findall("tds:Service", NS)}
    imaging = by_namespace[TIMG].find("tds:Capabilities/timg:Capabilities", NS)
    own = call(case, envelope("<I:GetServiceCapabilities/>"), login=False)
    assert imaging.attrib == own.find("timg:GetServiceCapabilitiesResponse/timg:Capabilities").attrib
    security = by_namespace[TDS].find("tds:Capabilities/tds:Capabilities/tds:Security", NS)
    assert (security.get("UsernameToken"), security.get("HttpDigest")) == ("true", "false")
    streaming = by_namespace[TRT].find("tds:Capabilities/trt:Capabilities/trt:StreamingCapabilities", NS)
    assert streaming.get("NoRTSPStreaming") == "true"


def test_capabilities_of_one_category(case):
    only = call(case, device("GetCapabilities", "<D:Category>Imaging</D:Category>"), login=False)
    assert [c.tag.split("}")[1] for c in only.find("tds:GetCapabilitiesResponse/tds:Capabilities")] == ["Imaging"]
    none = call(case, device("GetCapabilities", "<D:Category>PTZ</D:Category>"), login=False)
    assert none.fault() == (500, "env:Receiver", "ter:ActionNotSupported", "ter:NoSuchService")


DEVICE_FILE = "/defconf/onvif.conf"
INFORMATION = ["Manufacturer", "Model", "FirmwareVersion", "SerialNumber", "HardwareId"]


def information(case) -> list:
    answer = call(case, device("GetDeviceInformation"))
    return [answer.find(f"tds:GetDeviceInformationResponse/tds:{name}").text for name in INFORMATION]


# The camera's network, in a namespace of the test's own: the host's interfaces may be the
# loopback alone. eth1 comes first by index and after eth0 by name; the far ends of the pairs
# (peer0, peer1) are down.
CAMERA_NETWORK = """
ip link add eth1 address 02:00:00:00:00:0a type veth peer name peer1 address 02:00:00:00:00:1a
ip link add eth0 address 02:00:00:00:00:0b type veth peer name peer0 address 02:00:00:00:00:1b
ip link set eth1 up
ip link set eth0 up
ip addr add 198.51.100.7/25 dev eth1
ip addr add 192.0.2.9/24 dev eth1 valid_lft 600 preferred_lft 600
ip addr add 2001:db8::7/64 dev eth1 nodad
ip addr add 203.0.113.5/24 dev eth0
"""


def system_interfaces() -> list[dict]:
    """The interfaces that are up with a hardware address, as iproute2 lists them (by index)."""
    listed = json.loads(subprocess.run(["ip", "-j", "addr"], capture_output=True, check=True).stdout)
    return [i for i in sorted(listed, key=lambda i: i["ifindex"])
            if i.get("link_type") != "loopback" and "UP" in i["flags"] and len(i.get("address", "").split(":")) == 6]


def test_device_information_is_the_integrators(case):
    # Without a serial number of the device file's, the first hardware address is the camera's.
    first = "02000000000A"
    with own_network(CAMERA_NETWORK):
        assert information(case) == ["Camera", "Camera", "unknown", first, "unknown"]
        case.write(DEVICE_FILE, "# written by the firmware build\nMANUFACTURER=Example & Co <x>\r\nMODEL=C-1\n"
                   f"FIRMWARE_VERSION=1.2.3\nSERIAL_NUMBER=SN-{'9' * 62}\nHARDWARE_ID=\nVIDEO_WIDTH=1280\n")
        # Too long or empty: the default stays.
        assert information(case) == ["Example & Co <x>", "C-1", "1.2.3", first, "unknown"]
        case.write(DEVICE_FILE, "SERIAL_NUMBER=SN-0042\n")
        assert information(case)[3] == "SN-0042"


def test_device_information_of_any_bytes_is_well_formed(case):
    """A control byte or a byte that is no UTF-8 in the device file: the answer is still XML
    (Answer parses it), showing U+FFFD where XML could not carry the byte."""
    case.write(DEVICE_FILE, b"MANUFACTURER=Cam\x1b[1m\nMODEL=Caf\xe9\nFIRMWARE_VERSION=1.\x00\n")
    maker, model = information(case)[:2]
    assert (maker, model) == ("Cam\ufffd[1m", "Caf\ufffd")


def test_one_video_source_and_one_profile_naming_it(case):
    case.write(DEVICE_FILE, "VIDEO_WIDTH=1280\nVIDEO_HEIGHT=720\nVIDEO_FRAMERATE=30\nVIDEO_HEIGHT=x\n"
               "VIDEO_ENCODING=JPEG\nVIDEO_ENCODING=GIF\n")
    sources = call(case, media("GetVideoSources")).find("trt:GetVideoSourcesResponse").findall("trt:VideoSources", NS)
    assert [(s.get("token"), s.findtext("tt:Framerate", namespaces=NS), s.findtext("tt:Resolution/tt:Width", namespaces=NS),
             s.findtext("tt:Resolution/tt:Height", namespaces=NS)) for s in sources] == [(TOKEN, "30", "1280", "720")]
    profiles = call(case, media("GetProfiles")).find("trt:GetProfilesResponse").findall("trt:Profiles", NS)
    assert len(profiles) == 1
    configuration = profiles[0].find("tt:VideoSourceConfiguration", NS)
    assert configuration.findtext("tt:SourceToken", namespaces=NS) == TOKEN
    assert configuration.find("tt:Bounds", NS).attrib == {"x": "0", "y": "0", "width": "1280", "height": "720"}
    # The encoder a client needs in a profile before it takes it for the source.
    encoder = profiles[0].find("tt:VideoEncoderConfiguration", NS)
    assert (encoder.findtext("tt:Encoding", namespaces=NS), encoder.findtext("tt:Resolution/tt:Width", namespaces=NS),
            encoder.findtext("tt:RateControl/tt:FrameRateLimit", namespaces=NS)) == ("JPEG", "1280", "30")
    token = profiles[0].get("token")
    one = call(case, media("GetProfile", f"<M:ProfileToken>{token}</M:ProfileToken>"))
    assert one.find("trt:GetProfileResponse/trt:Profile").get("token") == token
    other = call(case, media("GetProfile", "<M:ProfileToken>Profile_9</M:ProfileToken>"))
    assert other.fault() == (400, "env:Sender", "ter:InvalidArgVal", "ter:NoProfile")


SNAPSHOT = '<M:ProfileToken>Profile_1</M:ProfileToken>'


@pytest.mark.parametrize(
    "named, env, address",
    [
        # A path of this server is the snapshot program, which the program answers for itself,
        # beside the services or at its own address (a server that runs it only below cgi-bin).
        pytest.param("/cgi-bin/snapshot.cgi",
                     {"HTTP_HOST": "192.0.2.7:8080", "HTTPS": "on", "REQUEST_URI": "/onvif/media_service"},
                     "https://192.0.2.7:8080/onvif/snapshot", id="path-on-this-server"),
        pytest.param("/cgi-bin/snapshot.cgi", {"HTTP_HOST": "192.0.2.7", "REQUEST_URI": "/cgi-bin/onvif.cgi?x"},
                     "http://192.0.2.7/cgi-bin/onvif.cgi?snapshot", id="path-behind-cgi-bin"),
        pytest.param("http://192.0.2.8/still.jpg?size=1&q=2", {"HTTP_HOST": "192.0.2.7"},
                     "http://192.0.2.8/still.jpg?size=1&q=2", id="address-as-named"),
    ],
)
def test_snapshot_address_is_the_device_files(case, named, env, address):
    case.write(DEVICE_FILE, f"SNAPSHOT_URI={named}\n")
    answer = call(case, media("GetSnapshotUri", SNAPSHOT), env=env)
    uri = answer.find("trt:GetSnapshotUriResponse/trt:MediaUri")
    assert (uri.findtext("tt:Uri", namespaces=NS), uri.findtext("tt:InvalidAfterConnect", namespaces=NS)) == (address, "false")
    other = call(case, media("GetSnapshotUri", "<M:ProfileToken>Profile_9</M:ProfileToken>"), env=env)
    assert other.fault() == (400, "env:Sender", "ter:InvalidArgVal", "ter:NoProfile")


def test_snapshot_unoffered_without_an_address(case):
    # None named, or one over the device file's length limit.
    for device_file in ("MODEL=C-1\n", f"SNAPSHOT_URI=/{'x' * 64}\n"):
        case.write(DEVICE_FILE, device_file)
        assert call(case, media("GetSnapshotUri", SNAPSHOT)).fault() == (500, "env:Receiver", "ter:ActionNotSupported")


NOT_OFFERED = [device(name) for name in (
    "SetHostname", "SetHostnameFromDHCP", "SetDNS", "SetNTP", "SetNetworkInterfaces", "SetNetworkDefaultGateway",
    "CreateUsers", "GetUsers", "GetSystemLog", "UpgradeSystemFirmware",
)] + [media("GetStreamUri", "<M:ProfileToken>Profile_1</M:ProfileToken>"), media("CreateProfile")]


@pytest.mark.parametrize("name, words", [("SetSystemDateAndTime", "set by its firmware"),
                                         ("SystemReboot", "restarts only through its own firmware"),
                                         ("SetSystemFactoryDefault", "restored only through its own firmware")])
def test_the_firmwares_own_operations_are_prohibited_with_a_reason(case, name, words):
    body = device(name, "<D:DateTimeType>Manual</D:DateTimeType><D:DaylightSavings>false</D:DaylightSavings>"
                  if name == "SetSystemDateAndTime" else "")
    assert call(case, body, login=False).fault() == (400, "env:Sender", "ter:NotAuthorized")
    answer = call(case, body)
    assert answer.fault() == (400, "env:Sender", "ter:OperationProhibited")
    assert words in answer.find("env:Fault/env:Reason/env:Text").text
    assert case.daemon.settled() == []


@pytest.mark.parametrize("body", NOT_OFFERED, ids=lambda body: re.search(r"<[DM]:(\w+)", body).group(1))
def test_optional_operations_not_offered(case, body):
    """Home Assistant carries on past a fault whose reason has the words "not implemented"; the
    code is the Core document's for an optional action."""
    before = case.read("/sysconf/conf.img")
    # An operation of the table answers so only after the login it asks for.
    for login in (True,) if "GetStreamUri" in body else (True, False):
        answer = call(case, body, login=login)
        assert answer.fault() == (500, "env:Receiver", "ter:ActionNotSupported")
        assert "not implemented" in answer.find("env:Fault/env:Reason/env:Text").text
    assert case.read("/sysconf/conf.img") == before
    assert case.daemon.settled() == []


def test_imaging_alone(case):
    case.write(DEVICE_FILE, "SERVICES=imaging\n")
    for body in (device("GetSystemDateAndTime"), device("GetServices"), media("GetProfiles")):
        assert call(case, body).fault() == (500, "env:Receiver", "ter:ActionNotSupported")
    assert call(case, operation("GetImagingSettings")).status == 200


# --- HTTP Digest, where the server passes the Authorization header ---

DIGEST_ON = {"ONVIF_HTTP_DIGEST": "on", "REQUEST_URI": "/onvif/device_service"}


def challenges(answer: Answer) -> list[dict]:
    """The WWW-Authenticate challenges of a 401, each as its parameters."""
    assert answer.status == 401, answer.body
    raw = answer.result.stdout.partition(b"\r\n\r\n")[0].decode().split("\r\n")
    lines = [line.split(": ", 1)[1] for line in raw if line.startswith("WWW-Authenticate: ")]
    parsed = []
    for line in lines:
        assert line.startswith("Digest ")
        parsed.append({k.strip(): v.strip('"') for k, v in
                       (part.split("=", 1) for part in line[len("Digest "):].split(", "))})
    return parsed


def digest_header(challenge: dict, user: str = USER, password: str = PASSWORD, nc: str = "00000001",
                  cnonce: str = "0a4f113b", uri: str = "/onvif/device_service", method: str = "POST") -> str:
    algorithm = challenge["algorithm"]
    h = (lambda text: hashlib.sha256(text.encode()).hexdigest()) if algorithm == "SHA-256" else \
        (lambda text: hashlib.md5(text.encode()).hexdigest())
    ha1 = h(f"{user}:{challenge['realm']}:{password}")
    ha2 = h(f"{method}:{uri}")
    response = h(f"{ha1}:{challenge['nonce']}:{nc}:{cnonce}:auth:{ha2}")
    return (f'Digest username="{user}", realm="{challenge["realm"]}", nonce="{challenge["nonce"]}", '
            f'uri="{uri}", algorithm={algorithm}, qop=auth, nc={nc}, cnonce="{cnonce}", response="{response}"')


def test_digest_challenge_and_login(case):
    change = set_settings("<T:Brightness>90</T:Brightness>")
    offered = challenges(call(case, change, env=DIGEST_ON, login=False))
    assert [c["algorithm"] for c in offered] == ["SHA-256", "MD5"]
    assert all(c["qop"] == "auth,auth-int" and c["realm"] == "ONVIF" and "stale" not in c for c in offered)
    # A refusal with a challenge changed nothing; each algorithm's login saves.
    assert case.daemon.settled() == []
    for number, challenge in enumerate(offered):
        header = digest_header(challenge, nc=f"0000000{number + 1}")
        answer = call(case, change, env={**DIGEST_ON, "HTTP_AUTHORIZATION": header}, login=False)
        assert answer.status == 200, answer.body
    assert b"IMG_BRIGHTNESS=90\n" in case.read("/sysconf/conf.img")
    assert case.daemon.settled() == SAVE_MESSAGES * 2
    # The Device service says so, and the operations before a login still need none.
    capabilities = call(case, device("GetServiceCapabilities"), env=DIGEST_ON, login=False)
    security = capabilities.find("tds:GetServiceCapabilitiesResponse/tds:Capabilities/tds:Security")
    assert security.get("HttpDigest") == "true"
    assert call(case, device("GetSystemDateAndTime"), env=DIGEST_ON, login=False).status == 200


def test_digest_refusals(case):
    body = operation("GetImagingSettings")
    challenge = challenges(call(case, body, env=DIGEST_ON, login=False))[0]
    good = digest_header(challenge)
    refused = {
        "wrong-password": digest_header(challenge, password=PASSWORD + "x"),
        "unknown-user": digest_header(challenge, user="root"),
        "other-uri": digest_header(challenge, uri="/cgi-bin/onvif.cgi"),
        "other-method": digest_header(challenge, method="GET"),
        "foreign-nonce": digest_header({**challenge, "nonce": "0" * 48}),
        "other-realm": digest_header({**challenge, "realm": "camera"}),
        "no-qop": good.replace("qop=auth, ", ""),
        "unknown-algorithm": good.replace("algorithm=SHA-256", "algorithm=SHA-512"),
        "malformed": 'Digest username="admin, realm',
    }
    for name, header in refused.items():
        answer = call(case, body, env={**DIGEST_ON, "HTTP_AUTHORIZATION": header}, login=False)
        assert answer.fault() == (401, "env:Sender", "ter:NotAuthorized"), name
        assert challenges(answer), name
    answer = call(case, body, env={**DIGEST_ON, "HTTP_AUTHORIZATION": good}, login=False)
    assert answer.status == 200
    # The same nonce, count and client nonce again: a replay.
    again = call(case, body, env={**DIGEST_ON, "HTTP_AUTHORIZATION": good}, login=False)
    assert again.fault() == (401, "env:Sender", "ter:NotAuthorized")
    assert "used before" in again.find("env:Fault/env:Reason/env:Text").text
    # The next count of the same nonce is a new request.
    assert call(case, body, env={**DIGEST_ON, "HTTP_AUTHORIZATION": digest_header(challenge, nc="00000002")},
                login=False).status == 200
    # Digest first, then the WS-Security token: a right Digest does not pass a wrong token.
    both = with_login(body, security_header(password=PASSWORD + "x"))
    answer = call(case, both, env={**DIGEST_ON, "HTTP_AUTHORIZATION": digest_header(challenge, nc="00000003")},
                  login=False)
    assert answer.fault() == (400, "env:Sender", "ter:NotAuthorized")


def test_digest_nonce_goes_stale(case):
    body = operation("GetStatus")
    challenge = challenges(call(case, body, env=DIGEST_ON, login=False))[0]
    # The nonce's time, six minutes earlier, keeps its keyed hash: no longer the program's.
    old = f"{int(challenge['nonce'][:16], 16) - 360:016x}" + challenge["nonce"][16:]
    forged = call(case, body, env={**DIGEST_ON, "HTTP_AUTHORIZATION": digest_header({**challenge, "nonce": old})},
                  login=False)
    assert "stale" not in challenges(forged)[0]
    # The program's own nonce from six minutes ago: the key is a file of the sandbox's /tmp, so
    # the test makes that nonce with it.
    key = case.read(DIGEST_KEY)
    assert len(key) == 32 and os.stat(case.path(DIGEST_KEY)).st_mode & 0o777 == 0o600
    assert os.stat(case.path(PROGRAM_FOLDER)).st_mode & 0o777 == 0o700
    when = (int(challenge["nonce"][:16], 16) - 360).to_bytes(8, "big")
    stale_nonce = when.hex() + hmac.new(key, when, hashlib.sha256).digest()[:16].hex()
    answer = call(case, body, env={**DIGEST_ON, "HTTP_AUTHORIZATION": digest_header({**challenge, "nonce": stale_nonce})},
                  login=False)
    assert [c.get("stale") for c in challenges(answer)] == ["true", "true"]


def test_without_the_servers_word_no_challenge(case):
    # A server not started with the word may not pass the header: a request without a login is
    # a WS-Security refusal.
    answer = call(case, operation("GetStatus"), env={"REQUEST_URI": "/cgi-bin/onvif.cgi"}, login=False)
    assert answer.fault() == (400, "env:Sender", "ter:NotAuthorized")
    assert "WWW-Authenticate" not in answer.headers


# --- logins: the program's own files, the refusal delay and budget, the body under a login ---

OTHER_USER = 65534  # nobody
needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="giving a file another owner needs root")
REFUSAL_SECONDS = 1.0
UNAVAILABLE = (503, "env:Receiver")


def reason(answer: Answer) -> str:
    return answer.find("env:Fault/env:Reason/env:Text").text


def at_path(case: Case, fixed: str, kind: str) -> None:
    """Another user's file, a link or a FIFO at a fixed path, where the program's own or nothing
    was."""
    path = case.path(fixed)
    case.make_folders(os.path.dirname(fixed))
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path)
    else:
        path.unlink(missing_ok=True)
    if kind == "fifo":
        os.mkfifo(path, 0o600)
    elif kind == "link":
        target = case.path("/tmp/elsewhere")
        if fixed == PROGRAM_FOLDER:
            target.mkdir(mode=0o700, exist_ok=True)
        else:
            target.write_bytes(b"")
        path.symlink_to("/tmp/elsewhere")
    elif fixed == PROGRAM_FOLDER:
        path.mkdir()
        os.chmod(path, 0o700)
        os.chown(path, OTHER_USER, OTHER_USER)
    else:
        path.write_bytes(b"")
        os.chmod(path, 0o666)
        os.chown(path, OTHER_USER, OTHER_USER)


@needs_root
@pytest.mark.parametrize("kind", ["other-user", "link", "fifo"])
@pytest.mark.parametrize("fixed", [PROGRAM_FOLDER, NONCE_STORE])
def test_a_store_that_is_not_the_programs_is_no_store(case, fixed, kind):
    call(case, device("GetSystemDateAndTime"), login=False)  # the folder made, empty
    at_path(case, fixed, kind)
    answer = call(case, operation("GetStatus"))
    # Not a wrong password: the camera says it cannot check for replays.
    assert answer.fault() == UNAVAILABLE, answer.body
    assert "replays" in reason(answer)
    # The folder's own modes are checked too: one that others can write is not the program's.
    if fixed == PROGRAM_FOLDER and kind == "other-user":
        os.chown(case.path(PROGRAM_FOLDER), 0, 0)
        os.chmod(case.path(PROGRAM_FOLDER), 0o777)
        assert call(case, operation("GetStatus")).fault() == UNAVAILABLE


def test_a_full_tmp_is_said_as_such(case):
    """No room for the nonce store: refused with the true reason, not taken for a wrong password
    or a store of another's; once there is room, nothing half-made is taken for a store."""
    answer = call(case, operation("GetStatus"), env=fault_preload({"FAULT_NO_ROOM": "1"}))
    assert answer.fault() == UNAVAILABLE, answer.body
    assert "/tmp is full" in reason(answer)
    assert call(case, operation("GetStatus")).status == 200


def test_a_users_file_that_fails_part_way_refuses_at_once(case):
    """A worn flash block under the users file: the read fails after its first bytes. The login
    is refused as a wrong one and the program ends; it never retries the failing read."""
    write_users(case, "# a comment longer than the good bytes\n" + f"{USER}:{PASSWORD}\n")
    body = with_login(operation("GetStatus")).encode()
    env = fault_preload(soap_env(body) | {"FAULT_READ_PATH": USERS_FILE, "FAULT_READ_GOOD": "16"})
    program = subprocess.Popen(case.command(env, program=ONVIF), stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, start_new_session=True)
    try:
        out, _ = program.communicate(body, timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(program.pid, signal.SIGKILL)
        program.wait()
        raise AssertionError("onvif.cgi kept reading a users file whose read fails")
    assert program.returncode == 0
    assert out.startswith(b"Status: 400 "), out[:200]
    assert b"ter:NotAuthorized" in out


@needs_root
@pytest.mark.parametrize("kind", ["other-user", "link", "fifo"])
def test_a_digest_key_that_is_not_the_programs_gives_no_challenge(case, kind):
    challenge = challenges(call(case, operation("GetStatus"), env=DIGEST_ON, login=False))[0]
    at_path(case, DIGEST_KEY, kind)
    answer = call(case, operation("GetStatus"), env=DIGEST_ON, login=False)
    assert answer.fault() == (400, "env:Sender", "ter:NotAuthorized")
    assert "WWW-Authenticate" not in answer.headers
    # A login to a challenge of the key before: not a wrong password, the camera's own trouble.
    login = {**DIGEST_ON, "HTTP_AUTHORIZATION": digest_header(challenge)}
    answer = call(case, operation("GetStatus"), env=login, login=False)
    assert answer.fault() == UNAVAILABLE and "replays" in reason(answer)
    # The token login needs no key.
    assert call(case, operation("GetStatus"), env=DIGEST_ON).status == 200


@needs_root
@pytest.mark.parametrize("kind", ["other-user", "link", "fifo"])
def test_a_failure_table_that_is_not_the_programs_is_left_alone(case, kind):
    call(case, device("GetSystemDateAndTime"), login=False)
    at_path(case, FAILURE_TABLE, kind)
    before = os.lstat(case.path(FAILURE_TABLE))
    wrong = with_login(operation("GetStatus"), security_header(password=PASSWORD + "x"))
    assert call(case, wrong, login=False).fault() == (400, "env:Sender", "ter:NotAuthorized")
    assert call(case, operation("GetStatus")).status == 200
    after = os.lstat(case.path(FAILURE_TABLE))
    assert (after.st_mode, after.st_uid, after.st_size) == (before.st_mode, before.st_uid, before.st_size)


@needs_root
@pytest.mark.parametrize(
    "kind, owner, mode, believed",
    [
        pytest.param("file", 0, 0o600, True, id="roots-own"),
        pytest.param("file", OTHER_USER, 0o666, False, id="another-users-0666"),
        pytest.param("file", OTHER_USER, 0o600, False, id="another-users"),
        pytest.param("file", 0, 0o620, False, id="group-writable"),
        pytest.param("file", 0, 0o666, False, id="writable-by-all"),
        pytest.param("fifo", 0, 0o600, False, id="fifo"),
        pytest.param("link", 0, 0o600, False, id="link"),
    ],
)
def test_the_users_file_is_believed_only_from_a_trusted_sole_writer(case, kind, owner, mode, believed):
    path = case.path(USERS_FILE)
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "link":
        write_users(case)
        os.rename(path, case.path("/sysconf/users.real"))
        path.symlink_to("users.real")
    else:
        write_users(case)
    if kind != "link":
        os.chmod(path, mode)
        os.chown(path, owner, owner)
    body = with_login(operation("GetStatus")).encode()
    env = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": SOAP, "CONTENT_LENGTH": str(len(body))}
    # A FIFO nobody writes must not hold the program: the run has a time limit of its own.
    answer = Answer(case.run(env, stdin=body, program=ONVIF, timeout=20))
    if believed:
        assert answer.status == 200
    else:
        assert answer.fault() == (400, "env:Sender", "ter:NotAuthorized")


def test_a_refused_login_takes_its_delay(case):
    change = set_settings("<T:Brightness>3</T:Brightness>")
    wrong_token = with_login(change, security_header(password=PASSWORD + "x"))
    answer = call(case, wrong_token, login=False)
    assert answer.fault() == (400, "env:Sender", "ter:NotAuthorized")
    assert answer.result.seconds >= REFUSAL_SECONDS
    challenge = challenges(call(case, change, env=DIGEST_ON, login=False))[0]
    wrong_digest = {**DIGEST_ON, "HTTP_AUTHORIZATION": digest_header(challenge, password="guess")}
    answer = call(case, change, env=wrong_digest, login=False)
    assert answer.fault() == (401, "env:Sender", "ter:NotAuthorized")
    assert answer.result.seconds >= REFUSAL_SECONDS
    assert case.daemon.settled() == []


def test_an_address_that_guesses_is_slowed_and_no_other(case):
    write_users(case)
    guesser = {"REMOTE_ADDR": "192.0.2.1"}
    wrong = with_login(operation("GetStatus"), security_header(password=PASSWORD + "x"))
    # More guesses at once from one address than its budget and its longest wait hold: the
    # last ones find its turn too far off.
    at_once = 24
    with ThreadPoolExecutor(at_once) as pool:
        guesses = [pool.submit(call, case, wrong, env=guesser, login=False) for _ in range(at_once)]
        first_stopped = None
        for done in as_completed(guesses):
            if done.result().status == 503:
                first_stopped = done.result()
                break
        assert first_stopped is not None and first_stopped.fault() == UNAVAILABLE
        assert int(first_stopped.headers["Retry-After"]) >= 1 and "refused logins" in reason(first_stopped)
        # Its right password then waits its turn too, or is told to come back, as a guess is.
        right = call(case, operation("GetStatus"), env=guesser)
        assert right.status == 200 and right.result.seconds >= 1 or right.fault() == UNAVAILABLE
        # Another address logs in meanwhile, and its own wrong guess is an ordinary refusal.
        other = {"REMOTE_ADDR": "198.51.100.7"}
        assert call(case, operation("GetStatus"), env=other).status == 200
        assert call(case, wrong, env=other, login=False).fault() == (400, "env:Sender", "ter:NotAuthorized")
        refusals = {guess.result().fault() for guess in guesses}
    assert refusals == {(400, "env:Sender", "ter:NotAuthorized"), UNAVAILABLE}


def auth_int_header(challenge: dict, body: bytes, nc: str = "00000001", uri: str = "/onvif/device_service") -> str:
    h = lambda data: hashlib.sha256(data).hexdigest()  # noqa: E731
    ha1 = h(f"{USER}:{challenge['realm']}:{PASSWORD}".encode())
    ha2 = h(f"POST:{uri}:".encode() + h(body).encode())
    response = h(f"{ha1}:{challenge['nonce']}:{nc}:0a4f113b:auth-int:{ha2}".encode())
    return (f'Digest username="{USER}", realm="{challenge["realm"]}", nonce="{challenge["nonce"]}", '
            f'uri="{uri}", algorithm=SHA-256, qop=auth-int, nc={nc}, cnonce="0a4f113b", response="{response}"')


def test_digest_auth_int_covers_the_body(case):
    save = set_settings("<T:Brightness>77</T:Brightness>").encode()
    read = operation("GetImagingSettings").encode()
    challenge = challenges(call(case, read, env=DIGEST_ON, login=False))[0]
    assert challenge["algorithm"] == "SHA-256"
    header = auth_int_header(challenge, save)
    assert call(case, save, env={**DIGEST_ON, "HTTP_AUTHORIZATION": header}, login=False).status == 200
    assert b"IMG_BRIGHTNESS=77\n" in case.read("/sysconf/conf.img")
    # The login of one body does not carry another.
    other = set_settings("<T:Brightness>11</T:Brightness>").encode()
    header = auth_int_header(challenge, read, nc="00000002")
    answer = call(case, other, env={**DIGEST_ON, "HTTP_AUTHORIZATION": header}, login=False)
    assert answer.fault() == (401, "env:Sender", "ter:NotAuthorized")
    assert b"IMG_BRIGHTNESS=77\n" in case.read("/sysconf/conf.img")
    assert case.daemon.settled() == SAVE_MESSAGES


@pytest.mark.parametrize("read_only", [False, True])
def test_plain_http_read_only_takes_changes_only_over_https_or_auth_int(case, read_only):
    if read_only:
        case.write(DEVICE_FILE, "MODEL=C-1\nPLAIN_HTTP=read-only\n")
    save = set_settings("<T:Brightness>77</T:Brightness>").encode()
    read = operation("GetImagingSettings").encode()
    challenge = challenges(call(case, read, env=DIGEST_ON, login=False))[0]
    auth = {**DIGEST_ON, "HTTP_AUTHORIZATION": digest_header(challenge)}
    auth_int = {**DIGEST_ON, "HTTP_AUTHORIZATION": auth_int_header(challenge, save, nc="00000002")}
    prohibited = (403, "env:Sender", "ter:OperationProhibited")
    # (how the change comes, whether it is taken with the setting on)
    rows = [
        ("a token over plain HTTP", save.decode(), {}, False),
        ("Digest auth over plain HTTP", save, auth, False),
        ("Digest auth-int over plain HTTP", save, auth_int, True),
        ("a token over HTTPS", save.decode(), {"HTTPS": "on"}, True),
    ]
    for what, body, env, taken_read_only in rows:
        answer = call(case, body, env=env, login=isinstance(body, str))
        if not read_only or taken_read_only:
            assert answer.status == 200, (what, answer.body)
        else:
            assert answer.fault() == prohibited, what
            assert "HTTPS" in reason(answer)
    # Reads answer over plain HTTP either way.
    assert call(case, read.decode()).status == 200
    expected_saves = 4 if not read_only else 2
    assert case.daemon.settled() == SAVE_MESSAGES * expected_saves


LOGINS_IN_A_MINUTE = 1200


def test_a_minutes_logins_at_a_recorders_rate_are_all_answered(case):
    # A recorder polling 20 times a second for a minute, sent as fast as the program answers.
    write_users(case)
    body = operation("GetStatus")
    headers = [security_header() for _ in range(LOGINS_IN_A_MINUTE)]

    def login(header: str) -> int:
        return call(case, with_login(body, header), login=False).status

    with ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        statuses = list(pool.map(login, headers))
    assert statuses.count(200) == LOGINS_IN_A_MINUTE
    # Every one of them is still refused when replayed.
    for header in headers[:: LOGINS_IN_A_MINUTE // 4]:
        again = call(case, with_login(body, header), login=False)
        assert again.fault() == (400, "env:Sender", "ter:NotAuthorized")
        assert "used before" in reason(again)


def test_a_body_is_judged_after_the_digest_challenge(case):
    """libcurl's first POST has an empty body and waits for the challenge; whatever the body, a
    request without a Digest login that passes gets the challenge, and with one, the body's own
    fault."""
    bodies = {
        "empty": (b"", "0"),
        "no-length": (b"", None),
        "malformed": (b"<S:Envelope", None),
        "too-large": (b"", str(10 ** 9)),
    }
    for name, (data, length) in bodies.items():
        variables = dict(DIGEST_ON)
        answer = call(case, data, env=variables, login=False, length=length)
        assert challenges(answer), name
        assert answer.fault() == (401, "env:Sender", "ter:NotAuthorized"), name
    challenge = challenges(call(case, b"", env=DIGEST_ON, login=False, length="0"))[0]
    for number, (name, (data, length)) in enumerate(bodies.items()):
        header = digest_header(challenge, nc=f"{number + 1:08x}")
        answer = call(case, data, env={**DIGEST_ON, "HTTP_AUTHORIZATION": header}, login=False, length=length)
        assert answer.status in (400, 413) and answer.fault()[1] == "env:Sender", name
    # A wrong login with an empty body: the challenge again, not the body's fault.
    wrong = digest_header(challenge, password=PASSWORD + "x", nc="00000009")
    assert challenges(call(case, b"", env={**DIGEST_ON, "HTTP_AUTHORIZATION": wrong}, login=False, length="0"))
    # Without the server's word there is no challenge to give: the body's fault, as before.
    assert call(case, b"", login=False, length="0").fault() == (400, "env:Sender", "ter:WellFormed")
    assert case.daemon.settled() == []


@pytest.mark.parametrize("software, closes", [
    ("busybox httpd/1.35.0", True),
    ("lighttpd/1.4.69", False),
    (None, False),
])
def test_connection_close_where_the_server_closes(case, software, closes):
    env = {"SERVER_SOFTWARE": software} if software else {}
    for body in (device("GetSystemDateAndTime"), device("GetDeviceInformation"), device("SetNTP")):
        answer = call(case, body, env=env, login=True)
        assert answer.headers.get("Connection") == ("close" if closes else None)
    plain = case.run({"REQUEST_METHOD": "GET", **env}, program=ONVIF)
    assert (b"Connection: close\r\n" in plain.stdout.partition(b"\r\n\r\n")[0]) == closes


# --- the device facts a recorder reads ---

def texts(element, path: str) -> list:
    return [e.text for e in element.findall(path, NS)]


def hosts(element, path: str) -> list:
    """(Type, address) of each IPAddress or NetworkHost element."""
    return [(e.findtext("tt:Type", namespaces=NS),
             e.findtext("tt:IPv4Address", namespaces=NS) or e.findtext("tt:IPv6Address", namespaces=NS)
             or e.findtext("tt:DNSname", namespaces=NS)) for e in element.findall(path, NS)]


def test_hostname_is_the_kernels(case):
    import socket

    answer = call(case, device("GetHostname"), login=False)
    information = answer.find("tds:GetHostnameResponse/tds:HostnameInformation")
    assert (information.findtext("tt:FromDHCP", namespaces=NS), information.findtext("tt:Name", namespaces=NS)) == (
        "false", socket.gethostname())


def test_name_servers_and_search_domains_are_the_resolvers(case):
    case.write("/etc/resolv.conf", "# written by udhcpc\nsearch lan example.com\nnameserver 192.0.2.53\n"
               "  nameserver\t2001:db8::53 # second\nnameserver bad<x>\nnameserver\noptions ndots:2\n")
    dns = call(case, device("GetDNS")).find("tds:GetDNSResponse/tds:DNSInformation")
    assert dns.findtext("tt:FromDHCP", namespaces=NS) == "false"
    assert texts(dns, "tt:SearchDomain") == ["lan", "example.com"]
    assert hosts(dns, "tt:DNSManual") == [("IPv4", "192.0.2.53"), ("IPv6", "2001:db8::53")]


@pytest.mark.parametrize("conf, servers, kind", [
    (None, [], "Manual"),
    ("# busybox ntpd and ntpd alike\nserver 192.0.2.123 iburst\npool pool.example.org\nserver 2001:db8::123\n"
     "restrict default\n", [("IPv4", "192.0.2.123"), ("IPv6", "2001:db8::123"), ("DNS", "pool.example.org")], "NTP"),
])
def test_time_servers_and_the_clocks_type(case, conf, servers, kind):
    if conf is not None:
        case.write("/etc/ntp.conf", conf)
    ntp = call(case, device("GetNTP")).find("tds:GetNTPResponse/tds:NTPInformation")
    assert hosts(ntp, "tt:NTPManual") == servers
    clock = call(case, device("GetSystemDateAndTime"), login=False)
    assert clock.find("tds:GetSystemDateAndTimeResponse/tds:SystemDateAndTime/tt:DateTimeType").text == kind


def zone_rule(name: str) -> str:
    """The rule a zone file ends with, on a line of its own."""
    return (Path("/usr/share/zoneinfo") / name).read_bytes().rstrip(b"\n").rsplit(b"\n", 1)[1].decode()


def shown_time(clock, element: str) -> datetime:
    when = clock.find(f"tt:{element}", NS)
    number = lambda path: int(when.findtext(path, namespaces=NS))  # noqa: E731
    return datetime(number("tt:Date/tt:Year"), number("tt:Date/tt:Month"), number("tt:Date/tt:Day"),
                    number("tt:Time/tt:Hour"), number("tt:Time/tt:Minute"), number("tt:Time/tt:Second"))


CET = "CET-1CEST,M3.5.0,M10.5.0/3"
NZ = "NZST-12NZDT,M9.5.0,M4.1.0/3"


@pytest.mark.parametrize("env, tz_file, rule, zone", [
    pytest.param({"TZ": "XYZ-5"}, None, "XYZ-5", timezone(timedelta(hours=5)), id="tz-rule"),
    pytest.param({"TZ": CET}, "EST5EDT\n", CET, ZoneInfo("Europe/Paris"), id="tz-before-file"),
    pytest.param({"TZ": ":America/New_York"}, None, zone_rule("America/New_York"), ZoneInfo("America/New_York"),
                 id="tz-names-zone-file"),
    pytest.param({}, "JST-9\n", "JST-9", timezone(timedelta(hours=9)), id="etc-tz"),
    pytest.param({"TZ": ""}, NZ + "\r\n", NZ, ZoneInfo("Pacific/Auckland"), id="empty-tz-then-file"),
])
def test_local_time_and_its_zone(case, env, tz_file, rule, zone):
    if tz_file is not None:
        case.write("/etc/TZ", tz_file)
    answer = call(case, device("GetSystemDateAndTime"), env=env, login=False)
    clock = answer.find("tds:GetSystemDateAndTimeResponse/tds:SystemDateAndTime")
    assert clock.findtext("tt:TimeZone/tt:TZ", namespaces=NS) == rule
    # The local time is the UTC time of the same moment in that zone, as Python's zone data has it.
    expected = shown_time(clock, "UTCDateTime").replace(tzinfo=timezone.utc).astimezone(zone)
    assert shown_time(clock, "LocalDateTime") == expected.replace(tzinfo=None)
    assert clock.findtext("tt:DaylightSavings", namespaces=NS) == ("true" if expected.dst() else "false")


def scopes_of(case: Case) -> list[tuple[str, str]]:
    answer = call(case, device("GetScopes")).find("tds:GetScopesResponse")
    return [(s.findtext("tt:ScopeDef", namespaces=NS), s.findtext("tt:ScopeItem", namespaces=NS))
            for s in answer.findall("tds:Scopes", NS)]


def test_scopes_are_the_discovery_responders(case):
    """GetScopes gives the scopes a discovery Probe is matched against: the defaults from the
    device file's MODEL and NAME (Profile S's only with a stream, and the first hardware
    address), or its SCOPES in their place."""
    macs = [i["address"] for i in system_interfaces() if i["address"] != "00:00:00:00:00:00"]
    mac = ["mac/" + macs[0]] if macs else []
    fixed = lambda names: [("Fixed", "onvif://www.onvif.org/" + s) for s in names]  # noqa: E731
    assert scopes_of(case) == fixed(["type/video_encoder", "hardware/Camera", "name/Camera"] + mac)
    case.write(DEVICE_FILE, "MODEL=C 1/b\nNAME=Hall & door\nSTREAM_URI=rtsp://192.0.2.7/live\n")
    assert scopes_of(case) == fixed(["type/video_encoder", "Profile/Streaming", "hardware/C%201%2Fb",
                                     "name/Hall%20%26%20door"] + mac)
    case.write(DEVICE_FILE, "SCOPES=onvif://www.onvif.org/location/hall onvif://www.onvif.org/name/cam%201\n")
    assert scopes_of(case) == [("Fixed", "onvif://www.onvif.org/location/hall"), ("Fixed", "onvif://www.onvif.org/name/cam%201")]


SETTINGS_FILE = "/sysconf/onvif-discovery.conf"
FIXED = ["onvif://www.onvif.org/name/cam"]


def scope_items(element: str, scopes: list[str]) -> str:
    return "".join(f"<D:{element}>{s}</D:{element}>" for s in scopes)


def test_configurable_scopes_are_kept_in_the_programs_file(case):
    case.write(DEVICE_FILE, "SCOPES=" + " ".join(FIXED) + "\n")
    hall, door, roof = (f"onvif://www.onvif.org/location/{n}" for n in ("hall", "door", "roof"))
    assert call(case, device("SetScopes", scope_items("Scopes", [hall, door, FIXED[0]]))).status == 200
    # A scope the camera has already (fixed, or added) is not listed twice.
    assert call(case, device("AddScopes", scope_items("ScopeItem", [door, roof]))).status == 200
    assert scopes_of(case) == [("Fixed", FIXED[0])] + [("Configurable", s) for s in (hall, door, roof)]
    removed = call(case, device("RemoveScopes", scope_items("ScopeItem", [door])))
    assert [e.text for e in removed.find("tds:RemoveScopesResponse")] == [door]
    # Written whole, readable by the responder (another user).
    assert case.read(SETTINGS_FILE) == f"SCOPES={hall} {roof}\n".encode()
    assert case.path(SETTINGS_FILE).stat().st_mode & 0o777 == 0o644
    refusals = [
        (device("RemoveScopes", scope_items("ScopeItem", [hall, FIXED[0]])),
         (400, "env:Sender", "ter:OperationProhibited", "ter:FixedScope")),
        (device("RemoveScopes", scope_items("ScopeItem", [hall, door])), (400, "env:Sender", "ter:InvalidArgVal", "ter:NoScope")),
        (device("AddScopes", scope_items("ScopeItem", [f"{hall}/{i}" for i in range(15)])),
         (500, "env:Receiver", "ter:Action", "ter:TooManyScopes")),
        (device("SetScopes", scope_items("Scopes", ["onvif://www.onvif.org/" + "x" * 76 + str(i) for i in range(6)])),
         (500, "env:Receiver", "ter:Action", "ter:TooManyScopes")),
        (device("SetScopes", scope_items("Scopes", ["onvif://www.onvif.org/" + "x" * 120])), (400, "env:Sender", "ter:InvalidArgVal")),
        (device("AddScopes", scope_items("ScopeItem", ["onvif://www.onvif.org/a<b"])), (400, "env:Sender", "ter:InvalidArgVal")),
    ]
    for body, fault in refusals:
        assert call(case, body.replace("a<b", "a&lt;b")).fault() == fault, body
    assert call(case, device("SetScopes", scope_items("Scopes", [door])), login=False).fault() == (
        400, "env:Sender", "ter:NotAuthorized")
    assert case.read(SETTINGS_FILE) == f"SCOPES={hall} {roof}\n".encode()
    assert call(case, device("SetScopes")).status == 200
    assert scopes_of(case) == [("Fixed", FIXED[0])]
    # A file over its bounds is not believed.
    case.write(SETTINGS_FILE, "SCOPES=" + " ".join(f"{hall}/{i}" for i in range(17)) + "\n")
    assert scopes_of(case) == [("Fixed", FIXED[0])]


def test_discovery_mode_is_switched_in_the_programs_file(case):
    mode = lambda: call(case, device("GetDiscoveryMode")).find(  # noqa: E731
        "tds:GetDiscoveryModeResponse/tds:DiscoveryMode").text
    resolve = lambda: call(case, device("GetCapabilities"), login=False).find(  # noqa: E731
        "tds:GetCapabilitiesResponse/tds:Capabilities/tt:Device/tt:System/tt:DiscoveryResolve").text
    assert (mode(), resolve()) == ("Discoverable", "true")
    set_mode = lambda word: call(case, device("SetDiscoveryMode", f"<D:DiscoveryMode>{word}</D:DiscoveryMode>"))  # noqa: E731
    assert set_mode("NonDiscoverable").status == 200
    assert (mode(), resolve()) == ("NonDiscoverable", "false")
    assert case.read(SETTINGS_FILE) == b"DISCOVERABLE=0\nSCOPES=\n"
    assert set_mode("Sometimes").fault() == (400, "env:Sender", "ter:InvalidArgVal")
    # The program's file over the device file's word.
    case.write(DEVICE_FILE, "DISCOVERABLE=0\n")
    assert set_mode("Discoverable").status == 200 and mode() == "Discoverable"
    case.path(SETTINGS_FILE).unlink()
    assert mode() == "NonDiscoverable"


@pytest.mark.parametrize("setup, served", [
    ("", True),
    ("<M:StreamSetup><S:Stream>RTP-Unicast</S:Stream><S:Transport><S:Protocol>RTSP</S:Protocol></S:Transport></M:StreamSetup>", True),
    ("<M:StreamSetup><S:Stream>RTP-Unicast</S:Stream><S:Transport><S:Protocol>UDP</S:Protocol></S:Transport></M:StreamSetup>", True),
    ("<M:StreamSetup><S:Stream>RTP-Multicast</S:Stream><S:Transport><S:Protocol>UDP</S:Protocol></S:Transport></M:StreamSetup>", False),
    ("<M:StreamSetup><S:Stream>RTP-Unicast</S:Stream><S:Transport><S:Protocol>HTTP</S:Protocol></S:Transport></M:StreamSetup>", False),
    ("<M:StreamSetup><S:Stream>RTP-Unicast</S:Stream><S:Transport><S:Protocol>RTSP</S:Protocol>"
     "<S:Tunnel><S:Protocol>HTTP</S:Protocol></S:Tunnel></S:Transport></M:StreamSetup>", False),
    ("<M:StreamSetup><S:Stream>Carrier-Pigeon</S:Stream><S:Transport><S:Protocol>RTSP</S:Protocol></S:Transport></M:StreamSetup>", False),
    ("<M:StreamSetup/>", False),
])
def test_stream_address_is_the_device_files(case, setup, served):
    uri = "rtsp://192.0.2.7:554/live?ch=1&q=high"
    case.write(DEVICE_FILE, f"STREAM_URI={uri}\n")
    inner = setup.replace("<M:StreamSetup>", f'<M:StreamSetup xmlns:S="{TT}">') + "<M:ProfileToken>Profile_1</M:ProfileToken>"
    answer = call(case, media("GetStreamUri", inner))
    if not served:
        assert answer.fault() == (400, "env:Sender", "ter:InvalidArgVal", "ter:InvalidStreamSetup")
        return
    media_uri = answer.find("trt:GetStreamUriResponse/trt:MediaUri")
    assert (media_uri.findtext("tt:Uri", namespaces=NS), media_uri.findtext("tt:Timeout", namespaces=NS)) == (uri, "PT0S")
    other = call(case, media("GetStreamUri", "<M:ProfileToken>Profile_9</M:ProfileToken>"))
    assert other.fault() == (400, "env:Sender", "ter:InvalidArgVal", "ter:NoProfile")


@pytest.mark.parametrize(
    "device_file, snapshot, rtsp",
    [
        pytest.param("MODEL=C-1\n", "false", False, id="neither"),
        pytest.param("SNAPSHOT_URI=/cgi-bin/snapshot.cgi\n", "true", False, id="snapshot"),
        pytest.param("STREAM_URI=rtsp://192.0.2.7:554/live\n", "false", True, id="rtsp-stream"),
        pytest.param("STREAM_URI=rtsps://192.0.2.7:322/live\n", "false", True, id="rtsps-stream"),
        pytest.param("STREAM_URI=RTSP://192.0.2.7/live\nSNAPSHOT_URI=http://192.0.2.7/s.jpg\n", "true", True,
                     id="both"),
        # A stream that is no RTSP server's says nothing of RTSP.
        pytest.param("STREAM_URI=http://192.0.2.7/video.mjpg\n", "false", False, id="http-stream"),
    ],
)
def test_media_capabilities_follow_the_device_file(case, device_file, snapshot, rtsp):
    case.write(DEVICE_FILE, device_file)
    own = call(case, media("GetServiceCapabilities"), login=False).find(
        "trt:GetServiceCapabilitiesResponse/trt:Capabilities")
    assert own.get("SnapshotUri") == snapshot
    streaming = own.find("trt:StreamingCapabilities", NS)
    assert (streaming.get("RTP_RTSP_TCP"), streaming.get("NoRTSPStreaming")) == (
        ("true", "false") if rtsp else ("false", "true"))
    assert (streaming.get("RTPMulticast"), streaming.get("RTP_TCP")) == ("false", "false")
    services = call(case, device("GetServices", "<D:IncludeCapability>true</D:IncludeCapability>"), login=False)
    listed = {s.findtext("tds:Namespace", namespaces=NS): s
              for s in services.find("tds:GetServicesResponse").findall("tds:Service", NS)}
    assert ET.tostring(listed[TRT].find("tds:Capabilities/trt:Capabilities", NS)) == ET.tostring(own)
    old_style = call(case, device("GetCapabilities", "<D:Category>Media</D:Category>"), login=False).find(
        "tds:GetCapabilitiesResponse/tds:Capabilities/tt:Media/tt:StreamingCapabilities")
    assert old_style.findtext("tt:RTP_RTSP_TCP", namespaces=NS) == ("true" if rtsp else "false")


def test_device_capabilities_with_system_and_versions(case):
    answer = call(case, device("GetCapabilities", "<D:Category>Device</D:Category>"), login=False)
    system = answer.find("tds:GetCapabilitiesResponse/tds:Capabilities/tt:Device/tt:System")
    version = system.find("tt:SupportedVersions", NS)
    services = call(case, device("GetServices"), login=False).find("tds:GetServicesResponse/tds:Service/tds:Version")
    assert (version.findtext("tt:Major", namespaces=NS), version.findtext("tt:Minor", namespaces=NS)) == (
        services.findtext("tt:Major", namespaces=NS), services.findtext("tt:Minor", namespaces=NS))
    assert [e.tag.split("}")[1] for e in system] == ["DiscoveryResolve", "DiscoveryBye", "RemoteDiscovery",
                                                      "SystemBackup", "SystemLogging", "FirmwareUpgrade",
                                                      "SupportedVersions"]


def interfaces_of(answer: Answer) -> list:
    """(token, enabled, name, hardware address, IPv4 DHCP, IPv4 fixed, IPv4 leased, IPv6 addresses)."""
    shown = []
    for item in answer.find("tds:GetNetworkInterfacesResponse").findall("tds:NetworkInterfaces", NS):
        pair = lambda e: (e.findtext("tt:Address", namespaces=NS), int(e.findtext("tt:PrefixLength", namespaces=NS)))  # noqa: E731
        v6 = item.find("tt:IPv6/tt:Config", NS)
        shown.append((item.get("token"), item.findtext("tt:Enabled", namespaces=NS), item.findtext("tt:Info/tt:Name", namespaces=NS),
                      item.findtext("tt:Info/tt:HwAddress", namespaces=NS),
                      item.findtext("tt:IPv4/tt:Config/tt:DHCP", namespaces=NS),
                      sorted(map(pair, item.findall("tt:IPv4/tt:Config/tt:Manual", NS))),
                      sorted(map(pair, item.findall("tt:IPv4/tt:Config/tt:FromDHCP", NS))),
                      sorted(pair(e) for e in v6 if e.tag.split("}")[1] in ("Manual", "LinkLocal", "FromRA"))))
    return shown


def test_network_interfaces_are_the_systems(case):
    with own_network(CAMERA_NETWORK):
        answer = call(case, device("GetNetworkInterfaces"))
        listed = system_interfaces()
    assert [i["ifname"] for i in listed] == ["eth1", "eth0"]
    expected = []
    for i in listed:
        addresses = i["addr_info"]
        fixed4 = sorted((a["local"], a["prefixlen"]) for a in addresses
                        if a["family"] == "inet" and a.get("valid_life_time", 2 ** 32 - 1) == 2 ** 32 - 1)
        leased4 = sorted((a["local"], a["prefixlen"]) for a in addresses
                         if a["family"] == "inet" and a.get("valid_life_time", 2 ** 32 - 1) != 2 ** 32 - 1)[:1]
        expected.append((i["ifname"], "true", i["ifname"], i["address"],
                         "true" if leased4 else "false", fixed4, leased4,
                         sorted((a["local"], a["prefixlen"]) for a in addresses if a["family"] == "inet6")))
    assert interfaces_of(answer) == expected


def test_network_interfaces_of_a_namespace_with_a_lease(case):
    """A network of the test's own: a fixed address, one with a DHCP client's lease time, IPv6
    addresses with and without a lifetime; an interface that is down is left out."""
    setup = ("ip link add cam0 address 02:00:00:00:00:0a type veth peer name cam1 address 02:00:00:00:00:0b && "
             "ip link set cam0 up && "
             "ip addr add 198.51.100.7/25 dev cam0 && "
             "ip addr add 192.0.2.9/24 dev cam0 valid_lft 600 preferred_lft 600 && "
             "ip addr add 2001:db8::7/64 dev cam0 nodad && "
             "ip addr add 2001:db8:1::9/64 dev cam0 valid_lft 600 preferred_lft 600 nodad && "
             "exec \"$@\"")
    write_users(case)
    body = with_login(device("GetNetworkInterfaces")).encode()
    command = ["unshare", "--net", "sh", "-c", setup, "sh"] + case.command(
        {"REQUEST_METHOD": "POST", "CONTENT_TYPE": SOAP, "CONTENT_LENGTH": str(len(body))}, program=ONVIF)
    done = subprocess.run(command, input=body, capture_output=True, timeout=30)
    assert done.returncode == 0, done.stderr
    shown = {item[0]: item for item in interfaces_of(Answer(done))}
    assert shown["cam0"][:7] == ("cam0", "true", "cam0", "02:00:00:00:00:0a", "true", [("198.51.100.7", 25)],
                            [("192.0.2.9", 24)])
    assert {("2001:db8::7", 64), ("2001:db8:1::9", 64)} <= set(shown["cam0"][7])
    assert "cam1" not in shown
    ipv6 = next(item for item in Answer(done).find("tds:GetNetworkInterfacesResponse")
                if item.get("token") == "cam0").find("tt:IPv6/tt:Config", NS)
    assert ipv6.findtext("tt:DHCP", namespaces=NS) == "Auto"
    assert [e.findtext("tt:Address", namespaces=NS) for e in ipv6.findall("tt:FromRA", NS)] == ["2001:db8:1::9"]


def test_discovery_capabilities_follow_the_device_file(case):
    """GetCapabilities' Device entry and the service's own capabilities say the same."""
    def system():
        answer = call(case, device("GetCapabilities", "<D:Category>Device</D:Category>"), login=False)
        found = answer.find("tds:GetCapabilitiesResponse/tds:Capabilities/tt:Device/tt:System")
        listed = (found.findtext("tt:DiscoveryResolve", namespaces=NS), found.findtext("tt:DiscoveryBye", namespaces=NS))
        answer = call(case, device("GetServiceCapabilities"), login=False)
        own = answer.find("tds:GetServiceCapabilitiesResponse/tds:Capabilities/tds:System")
        assert (own.get("DiscoveryResolve"), own.get("DiscoveryBye")) == listed
        return listed

    assert system() == ("true", "true")
    case.write(DEVICE_FILE, "DISCOVERABLE=0\n")
    assert system() == ("false", "false")
