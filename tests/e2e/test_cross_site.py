"""Requests another site makes the owner's browser send, through the real sensor.cgi: a request
with parameters that the browser marks as sent for another origin (Sec-Fetch-Site, or without it
an Origin that is not the Host) is refused with one line, status -1, no file written and nothing
sent to the image daemon, busy or not. Same-origin and typed requests, requests without either
header and every plain report keep today's answer byte for byte."""

import pytest

from sandbox import Case

REFUSED = b"cross-site request refused\r\n"
FORM = "brightness=0&mirror=on"
HOST = "192.0.2.10:8080"
SAME = "http://" + HOST
FOREIGN = "http://evil.example"


def request(case: Case, method: str, query: str, headers: dict[str, str]):
    env = {f"HTTP_{name}": value for name, value in headers.items()}
    if method == "POST":
        return case.post(query, env=env)
    return case.run({"REQUEST_METHOD": "GET", "QUERY_STRING": query, **env})


# method, parameters, HTTP_* headers as the browser would send them
REFUSED_ROWS = {
    "form-post-cross-site": (
        "POST", FORM, {"SEC_FETCH_SITE": "cross-site", "ORIGIN": FOREIGN, "HOST": HOST}),
    # Another port of the same name, or a sibling name: the same site, another origin.
    "form-post-same-site": (
        "POST", FORM, {"SEC_FETCH_SITE": "same-site", "ORIGIN": "http://192.0.2.10:9000",
                       "HOST": HOST}),
    "origin-of-another-host": ("POST", FORM, {"ORIGIN": FOREIGN, "HOST": HOST}),
    "origin-of-another-port": ("POST", FORM, {"ORIGIN": "http://192.0.2.10:9000", "HOST": HOST}),
    "origin-with-default-port-written": (
        "POST", FORM, {"ORIGIN": "http://192.0.2.10:80", "HOST": "192.0.2.10"}),
    # Sandboxed frames and some redirects send the opaque origin.
    "opaque-origin": ("POST", FORM, {"ORIGIN": "null", "HOST": HOST}),
    "origin-without-host": ("POST", FORM, {"ORIGIN": SAME}),
    "origin-with-an-empty-fetch-site": (
        "POST", FORM, {"SEC_FETCH_SITE": "", "ORIGIN": FOREIGN, "HOST": HOST}),
    "unknown-fetch-site": ("POST", FORM, {"SEC_FETCH_SITE": "elsewhere", "HOST": HOST}),
    # What an <img src="...sensor.cgi?..."> on another page sends: no Origin at all.
    "img-get-save": ("GET", "brightness=0", {"SEC_FETCH_SITE": "cross-site", "HOST": HOST}),
    "img-get-reset": ("GET", "reset=1", {"SEC_FETCH_SITE": "cross-site", "HOST": HOST}),
    "cross-site-preview": (
        "POST", "preview=1&brightness=0", {"SEC_FETCH_SITE": "cross-site", "HOST": HOST}),
    "cross-site-reload": ("GET", "reload=1", {"SEC_FETCH_SITE": "cross-site", "HOST": HOST}),
    # Refused before validation: nothing of the request is looked at.
    "cross-site-refusable-value": (
        "GET", "brightness=300", {"SEC_FETCH_SITE": "cross-site", "HOST": HOST}),
}


@pytest.mark.parametrize("method, query, headers", REFUSED_ROWS.values(), ids=REFUSED_ROWS)
def test_refused(case, method, query, headers):
    stored = case.read("/sysconf/conf.img")
    result = request(case, method, query, headers)
    assert (result.body, result.status) == (REFUSED, 255)
    assert case.read("/sysconf/conf.img") == stored
    assert case.daemon.settled() == []


def test_refused_while_busy(case):
    """The refusal stands before the busy test: another site learns nothing of the camera's
    state and its request is refused whenever it comes."""
    case.write("/tmp/PushFocusRunning", "")
    result = request(case, "POST", FORM, {"SEC_FETCH_SITE": "cross-site", "HOST": HOST})
    assert (result.body, result.status) == (REFUSED, 255)
    assert case.daemon.settled() == []


PASSED_ROWS = {
    "same-origin": ("POST", FORM, {"SEC_FETCH_SITE": "same-origin", "ORIGIN": SAME, "HOST": HOST}),
    # Typed into the address bar or opened from a bookmark.
    "typed": ("POST", FORM, {"SEC_FETCH_SITE": "none", "HOST": HOST}),
    # The fetch metadata decides when the browser sends it.
    "fetch-site-before-origin": (
        "POST", FORM, {"SEC_FETCH_SITE": "same-origin", "ORIGIN": FOREIGN, "HOST": HOST}),
    "origin-of-this-host": ("POST", FORM, {"ORIGIN": SAME, "HOST": HOST}),
    "empty-origin": ("POST", FORM, {"ORIGIN": "", "HOST": HOST}),
    "no-browser-headers": ("POST", FORM, {}),
    "host-alone": ("POST", FORM, {"HOST": HOST}),
    # Another site may make the browser fetch the report, but cannot read it.
    "cross-site-report": ("GET", "", {"SEC_FETCH_SITE": "cross-site", "ORIGIN": FOREIGN,
                                      "HOST": HOST}),
}


@pytest.mark.parametrize("method, query, headers", PASSED_ROWS.values(), ids=PASSED_ROWS)
def test_passed_as_without_headers(case, method, query, headers):
    reference = Case.from_samples()
    reference.start_daemon()
    try:
        expected = request(reference, method, query, {})
        expected_file = reference.read("/sysconf/conf.img")
        expected_sent = reference.daemon.settled()
    finally:
        reference.close()
    result = request(case, method, query, headers)
    assert (result.stdout, result.status) == (expected.stdout, expected.status)
    assert case.read("/sysconf/conf.img") == expected_file
    assert case.daemon.settled() == expected_sent
    if query:
        assert b'"brightness":"0"' in result.body
        assert expected_sent == [b"TYPE=IMAGE,2A_WB_SAVE=1\n", b"TYPE=IMAGE,RELOAD=1\n"]
