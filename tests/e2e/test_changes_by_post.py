"""Changes by POST only, through the real sensor.cgi: a GET or HEAD that names a setting or a
control parameter (reset, reload, preview), whatever its value, changes no file, sends the image
daemon nothing and is answered with the header block and one line; one that names neither is the
report, as a GET without parameters is. The same forms sent by POST change what they always did.
A build with SENSOR_CHANGES_BY_GET changes by GET as before."""

import os

import pytest

from sandbox import HEADER, Case

USE_POST = b"use POST to change settings\r\n"
SAVE_SENT = [b"TYPE=IMAGE,2A_WB_SAVE=1\n", b"TYPE=IMAGE,RELOAD=1\n"]

# Every changing parameter, with what its form does when it is posted.
CHANGES = {
    "value": ("brightness=140", SAVE_SENT),
    "word": ("mirror=on", SAVE_SENT),
    "several": ("brightness=2&mirror=on", SAVE_SENT),
    "reset": ("reset=1", [b"TYPE=IMAGE,RESET=1\n"]),
    "reload": ("reload=1", [b"TYPE=IMAGE,RELOAD=1\n"]),
    "preview": ("preview=1&brightness=60", [b"TYPE=IMAGE,IMG_BRIGHTNESS=60,\n"]),
    # Named, though no value would pass or set a mode: still a change asked for by GET.
    "refused-value": ("brightness=300", []),
    "reset-0": ("reset=0", []),
    "preview-alone": ("preview=1", []),
    "behind-unknown-names": ("x=1&flip=on", SAVE_SENT),
    "escaped-name": ("%72eset=1", [b"TYPE=IMAGE,RESET=1\n"]),
}


def files(case: Case) -> dict[str, bytes]:
    return {fixed: case.read(fixed) for fixed in ("/sysconf/conf.img", "/defconf/conf.img")}


def stored_on_sensor_type_1(case: Case) -> None:
    conf = case.read("/sysconf/conf.img").replace(b"SNR_TYPE=2\n", b"SNR_TYPE=1\n")
    case.write("/sysconf/conf.img", conf)


@pytest.mark.parametrize("method", ["GET", "HEAD"])
@pytest.mark.parametrize("query, _", CHANGES.values(), ids=CHANGES)
def test_a_change_by_get_or_head_changes_nothing(case, method, query, _):
    case.write("/tmp/PushFocusRunning", "")  # the refusal stands before the busy answer
    before = files(case)
    result = case.run({"REQUEST_METHOD": method, "QUERY_STRING": query})
    assert (result.stdout, result.status) == (HEADER + USE_POST, 255)
    assert case.daemon.settled() == []
    assert files(case) == before


@pytest.mark.parametrize("query, sent", CHANGES.values(), ids=CHANGES)
def test_the_same_form_by_post_changes_what_it_always_did(case, query, sent):
    stored_on_sensor_type_1(case)
    result = case.post(query)
    assert case.daemon.settled() == sent
    assert result.status == (0 if sent else 255)


@pytest.mark.parametrize(
    "method, query",
    [
        pytest.param("GET", "", id="get-empty"),
        pytest.param("GET", None, id="get-without-query-string"),
        pytest.param("GET", "_=1703376000", id="get-cache-buster"),
        pytest.param("GET", "Reset=1&brightnes=1", id="get-names-of-nothing"),
        pytest.param("HEAD", "", id="head-empty"),
        pytest.param("HEAD", "foo", id="head-unknown-name"),
    ],
)
def test_a_get_or_head_without_a_change_is_the_report(case, method, query):
    report = case.get("")
    env = {"REQUEST_METHOD": method} | ({} if query is None else {"QUERY_STRING": query})
    result = case.run(env)
    assert (result.stdout, result.status) == (report.stdout, 0)
    assert result.json()["brightness"] == "128"
    assert case.daemon.settled() == []


def changes_by_get_binary() -> str:
    path = os.environ.get("SENSOR_CGI_CHANGES_BY_GET")
    if not path:
        pytest.skip("no SENSOR_CGI_CHANGES_BY_GET build given")
    return path


def test_the_build_option_keeps_changes_by_get(case, monkeypatch):
    monkeypatch.setenv("SENSOR_CGI", changes_by_get_binary())
    stored_on_sensor_type_1(case)
    result = case.get("brightness=140&mirror=on")
    assert result.status == 0
    assert (result.json()["brightness"], result.json()["mirror"]) == ("140", "on")
    assert b"IMG_BRIGHTNESS=140\n" in case.read("/sysconf/conf.img")
    assert case.daemon.settled() == SAVE_SENT
    # Only names of nothing stay the update mode's refusal, as they always were.
    assert case.get("foo").stdout == HEADER + b"var Error\r\n"
    # Another site is still refused.
    cross = case.run({"REQUEST_METHOD": "GET", "QUERY_STRING": "reset=1",
                      "HTTP_SEC_FETCH_SITE": "cross-site"})
    assert cross.body == b"cross-site request refused\r\n"
    assert case.daemon.settled() == SAVE_SENT
