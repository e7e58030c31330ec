# -*- coding: utf-8 -*-
# The reading of a camera's settings.json, the interpreter of its answers, the values it takes
# the difference between stored and wanted settings, and what an answer's HTTP status says.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import copy
import json

import pytest

from ansible_collections.sensorcgi.camera.plugins.module_utils.camera import (
    Camera, CameraError, differences, interpret, parse_url, read_schema, refusal, unreached, wanted)


def test_the_cameras_own_schema_is_read(schema):
    document = read_schema(json.dumps(schema))
    assert [s["name"] for s in document["settings"]] == [s["name"] for s in schema["settings"]]


def spoiled(schema, change):
    document = copy.deepcopy(schema)
    change(document)
    return json.dumps(document)


@pytest.mark.parametrize("change", [
    lambda d: d.pop("settings"),
    lambda d: d["protocol"].pop("answers"),
    lambda d: d["protocol"]["refusals"].pop("range"),
    lambda d: d["settings"][0].pop("max"),
    lambda d: d["settings"][-1].update(kind="words", words=["a"]) or d["settings"][-1].pop(
        "file_values", None),
    lambda d: d["protocol"].update(modes=["reset"]),
    lambda d: d.update(settings=None),
], ids=["no settings", "no answers", "no range refusal", "range without max",
        "words without file values", "modes not an object", "settings null"])
def test_a_schema_that_is_not_the_settings_schema_is_refused(schema, change):
    with pytest.raises(CameraError) as refused:
        read_schema(spoiled(schema, change))
    assert refused.value.message == "the camera's /settings.json is not the settings schema"


@pytest.mark.parametrize("text", ["", "<html>404</html>", "[1, 2]", "null"])
def test_text_that_is_no_json_object_is_refused_as_a_schema(text):
    with pytest.raises(CameraError):
        read_schema(text)


def report_of(schema, **values):
    report = dict((s["name"], s["words"][0] if s["kind"] == "words" else s["min"])
                  for s in schema["settings"])
    report.update(values)
    return report


def test_answers_are_read_as_the_page_reads_them(schema):
    answers = schema["protocol"]["answers"]
    report = report_of(schema, brightness=140)
    cases = [
        (json.dumps({answers["busy"]: 1}), "busy"),
        (json.dumps({answers["reload"]: 1}), "reloaded"),
        (json.dumps(report), "report"),
        # A report that lacks a setting is not a report of this camera's settings.
        (json.dumps(dict((k, v) for k, v in report.items() if k != "brightness")), "lines"),
        ("brightness parameter out of range\r\ncheck_value = 300\n\nvar Error\n", "lines"),
        ("", "lines"),
    ]
    assert [interpret(schema, text)[0] for text, kind in cases] == [kind for text, kind in cases]
    assert interpret(schema, cases[4][0])[1] == ["brightness parameter out of range",
                                                 "check_value = 300", "var Error"]
    assert interpret(schema, cases[2][0])[1]["brightness"] == 140


def test_refusal_lines_name_their_setting_and_other_lines_stand_as_they_are(schema):
    refusals = schema["protocol"]["refusals"]
    for cause in ("range", "number", "words"):
        line = refusals[cause] % "contrast"
        error = refusal(schema, [line, "var Error"], {"contrast": "300"})
        assert error.details["setting"] == "contrast"
        assert error.message == "contrast: the camera refused 300 (%s), so nothing was changed" % line
    # A line in a refusal's form but of a name the camera lacks names nothing.
    error = refusal(schema, [refusals["range"] % "zoom"], {})
    assert "setting" not in error.details
    assert error.message == "the camera answered: " + refusals["range"] % "zoom"


def test_the_image_daemon_not_told_is_told_from_the_programs_lines(schema):
    told = schema["protocol"]["unreached"]
    line = told["line"].replace("%s", told["causes"][1], 1).replace("%d", "-1").replace(
        "%s", "Connection refused")
    assert unreached(schema, ["var Error", line])
    assert not unreached(schema, [schema["protocol"]["refusals"]["range"] % "brightness"])
    assert not unreached(schema, ["Something else(-1): Connection refused"])
    without = copy.deepcopy(schema)
    without["protocol"].pop("unreached")
    assert not unreached(without, [line])


@pytest.mark.parametrize("value,text", [
    (140, "140"), ("140", "140"), (0, "0"), (255, "255"),
])
def test_whole_numbers_in_range_are_sent_as_written(schema, value, text):
    assert wanted(schema, {"brightness": value}) == {"brightness": text}


@pytest.mark.parametrize("settings,sentence", [
    ({"brightness": 256}, "brightness: takes a whole number from 0 to 255, not 256"),
    ({"brightness": -1}, "brightness: takes a whole number from 0 to 255, not -1"),
    ({"brightness": "0140"}, "brightness: takes a whole number from 0 to 255, not 0140"),
    ({"brightness": "14.0"}, "brightness: takes a whole number from 0 to 255, not 14.0"),
    ({"brightness": 1.5}, "brightness: takes a whole number from 0 to 255, not 1.5"),
    ({"brightness": True}, "brightness: takes a whole number from 0 to 255, not True"),
    ({"deflicker": True}, "deflicker: takes one of 50, 60, not a boolean (quote the value)"),
    ({"ext_wdr": "max"}, "ext_wdr: takes one of disable, low, medium, high, not max"),
    ({"ext_wdr": None}, "ext_wdr: takes one of disable, low, medium, high, not None"),
])
def test_values_the_camera_would_refuse_are_refused_before_sending(schema, settings, sentence):
    with pytest.raises(CameraError) as refused:
        wanted(schema, settings)
    assert refused.value.message == sentence
    assert refused.value.details["setting"] == list(settings)[0]


def test_booleans_are_the_words_stored_as_0_and_1(schema):
    assert wanted(schema, {"mirror": True, "flip": False}) == {"mirror": "on", "flip": "off"}
    assert wanted(schema, {"deflicker": 50, "mirror": "on"}) == {
        "deflicker": "50", "mirror": "on"}


def test_a_name_the_camera_lacks_is_named_with_those_it_has(schema):
    with pytest.raises(CameraError) as refused:
        wanted(schema, {"brightnes": 140})
    assert refused.value.message.startswith("brightnes: the camera has no such setting (it has "
                                            "brightness, contrast, ")


def test_differences_are_the_wanted_values_not_stored():
    stored = {"brightness": "128", "mirror": "off", "flip": "off"}
    assert differences(stored, {"brightness": "128", "mirror": "on"}) == {"mirror": "on"}
    assert differences(stored, {"brightness": "128"}) == {}
    assert differences(stored, {}) == {}


@pytest.mark.parametrize("url,parsed", [
    ("https://192.0.2.11", ("192.0.2.11", 443, "192.0.2.11")),
    ("https://cam.example:8443/", ("cam.example", 8443, "cam.example:8443")),
    ("https://[2001:db8::1]:8443", ("2001:db8::1", 8443, "[2001:db8::1]:8443")),
])
def test_urls_name_the_camera(url, parsed):
    assert parse_url(url) == parsed


@pytest.mark.parametrize("url", [
    "http://192.0.2.11", "https://", "https://admin:pw@192.0.2.11", "https://cam/cgi-bin/x",
    "https://cam:99999", "192.0.2.11",
])
def test_urls_that_would_send_the_login_elsewhere_or_in_the_clear_are_refused(url):
    with pytest.raises(CameraError) as refused:
        parse_url(url)
    assert refused.value.message == "url must be https://CAMERA[:PORT], not %s" % url


class Answering:
    """An endpoint that answers every request with one status and no body."""

    def __init__(self, status):
        self.status = status

    def request(self, method, path, body=None):
        return self.status, b""


@pytest.mark.parametrize("method,form,status,message", [
    ("POST", [("brightness", "1")], 500,
     "the camera answered HTTP 500 (the camera may have taken the request)"),
    ("POST", [("brightness", "1")], 404, "the camera answered HTTP 404"),
    ("GET", None, 500, "the camera answered HTTP 500"),
])
def test_a_save_the_web_server_answered_for_may_have_been_taken(method, form, status, message):
    camera = Camera({"url": "https://192.0.2.11", "username": "admin", "password": "x",
                     "timeout": 5, "fingerprint": None, "validate_certs": True},
                    endpoint_class=lambda *connection, **options: Answering(status))
    with pytest.raises(CameraError) as refused:
        camera._open(method, "/cgi-bin/sensor.cgi", form)
    assert refused.value.message == message and refused.value.details["status"] == status
