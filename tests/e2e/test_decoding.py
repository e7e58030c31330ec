"""Decoding of the CGI request as the real sensor.cgi does it: the refusals with their exact lines
and status, what a POST body and a query string decode to, and how the decoded pairs choose the
mode (the report, the reset mode, or the update mode's refusal of a request with nothing to
check)."""

import pytest

from sandbox import HEADER

FORM = "application/x-www-form-urlencoded"
RESET_SENT = [b"TYPE=IMAGE,RESET=1\n"]
NOTHING_TO_CHECK = b"var Error\r\n"

UNSUPPORTED_METHOD = b"getcgivars(): unsupported REQUEST_METHOD\n"
UNSUPPORTED_TYPE = b"getcgivars(): Unsupported Content-Type.\n"
NO_LENGTH = b"getcgivars(): No Content-Length was sent with the POST request.\n"
NEGATIVE_LENGTH = b"getcgivars(): Negative Content-Length was sent with the POST request.\n"
SHORT_BODY = b"Couldn't read CGI input from STDIN.\n"


def fillers(count: int) -> str:
    """count distinct names that are not registered settings."""
    return "&".join(f"x{n}=1" for n in range(count))


def post_env(content_type=FORM, content_length="7", **extra):
    env = {"REQUEST_METHOD": "POST"}
    if content_type is not None:
        env["CONTENT_TYPE"] = content_type
    if content_length is not None:
        env["CONTENT_LENGTH"] = content_length
    env.update(extra)
    return env


def refusal(name, env, line, body=b"reset=1", stdin_open=True):
    return pytest.param(env, body, stdin_open, line, id=name)


# Standard input stays open behind the body in the rows that must be refused before anything is
# read: a program that read anyway would wait there until the run times out.
@pytest.mark.parametrize(
    "env, body, stdin_open, line",
    [
        refusal("method-unset", {}, UNSUPPORTED_METHOD),
        refusal("method-lowercase-get", {"REQUEST_METHOD": "get"}, UNSUPPORTED_METHOD),
        refusal("method-lowercase-post", post_env(REQUEST_METHOD="post"), UNSUPPORTED_METHOD),
        refusal("method-put", {"REQUEST_METHOD": "PUT"}, UNSUPPORTED_METHOD),
        refusal("method-empty", {"REQUEST_METHOD": ""}, UNSUPPORTED_METHOD),
        refusal("type-with-charset", post_env(FORM + "; charset=UTF-8"), UNSUPPORTED_TYPE),
        refusal("type-unset", post_env(None), UNSUPPORTED_TYPE),
        refusal("type-multipart", post_env("multipart/form-data"), UNSUPPORTED_TYPE),
        refusal("type-trailing-blank", post_env(FORM + " "), UNSUPPORTED_TYPE),
        refusal("length-0", post_env(content_length="0"), NO_LENGTH),
        refusal("length-unset", post_env(content_length=None), NO_LENGTH),
        refusal("length-empty", post_env(content_length=""), NO_LENGTH),
        refusal("length-no-digits", post_env(content_length="abc"), NO_LENGTH),
        refusal("length-negative", post_env(content_length="-7"), NEGATIVE_LENGTH),
        refusal("length-blank-minus-1", post_env(content_length=" -1"), NEGATIVE_LENGTH),
        refusal("body-one-byte-short", post_env(content_length="8"), SHORT_BODY, stdin_open=False),
        refusal("body-missing", post_env(content_length="5"), SHORT_BODY, b"", stdin_open=False),
    ],
)
def test_refused_requests(case, env, body, stdin_open, line):
    before = case.read("/sysconf/conf.img")
    result = case.run(env, stdin=body, stdin_open=stdin_open, timeout=10)
    assert result.stdout == HEADER + line
    assert result.status == 255
    assert case.daemon.settled() == []
    assert case.read("/sysconf/conf.img") == before


def accepted(name, env, body, sent=()):
    return pytest.param(env, body, list(sent), id=name)


@pytest.mark.parametrize(
    "env, body, sent",
    [
        accepted("form-type-in-capitals", post_env(FORM.upper(), "1"), b"&"),
        accepted("bytes-behind-length-unread", post_env(content_length="4"), b"&&&&reset=1"),
        accepted("length-cuts-a-value", post_env(content_length="7"), b"reset=11", RESET_SENT),
        accepted("length-blank-and-sign", post_env(content_length=" +4"), b"&&&&reset=1"),
        accepted("length-digits-then-text", post_env(content_length="4xyz"), b"&&&&reset=1"),
        accepted("nul-ends-the-body", post_env(content_length="10"), b"&&\0reset=1"),
        accepted("query-ignored", post_env(content_length="1", QUERY_STRING="reset=1"), b"&"),
        accepted("body-not-query", post_env(QUERY_STRING="&"), b"reset=1", RESET_SENT),
        accepted("head-empty-query", {"REQUEST_METHOD": "HEAD", "QUERY_STRING": ""}, b""),
    ],
)
def test_accepted_requests_decode_what_they_should(case, env, body, sent):
    """A request whose decoded input has no pair gets the report; one that decodes to reset=1
    runs the reset mode. Standard input stays open: nothing past the length is waited for."""
    report = case.get("")
    assert report.status == 0
    result = case.run(env, stdin=body, stdin_open=True, timeout=10)
    assert result.status == 0, result.stdout
    assert case.daemon.settled() == sent
    if sent:
        assert result.json()["nf_level"] == "128"  # the reset mode's factory report
    else:
        assert result.stdout == report.stdout


@pytest.mark.parametrize(
    "query",
    [
        pytest.param("", id="empty"),
        pytest.param("&&&", id="only-separators"),
        pytest.param("&", id="one-separator"),
    ],
)
def test_get_without_pairs_gets_the_report(case, query):
    result = case.send(query)
    assert result.status == 0
    assert result.json()["brightness"] == "128"
    assert case.daemon.settled() == []


@pytest.mark.parametrize(
    "query, is_reset",
    [
        pytest.param("reset=%31", True, id="escaped-value"),
        pytest.param("%72eset=1", True, id="escaped-name"),
        pytest.param("r%65s%65t=1", True, id="escapes-inside-a-name"),
        pytest.param("&&reset=1&&", True, id="empty-fields-dropped"),
        pytest.param("foo&reset=1", True, id="field-without-equals-before"),
        pytest.param("reset=1&reset=0", True, id="repeated-first-wins-1"),
        pytest.param("reset=0&reset=1", False, id="repeated-first-wins-0"),
        pytest.param("reset%3D1", False, id="escaped-equals-stays-in-name"),
        pytest.param("x=%26reset%3D1", False, id="escaped-separators-do-not-split"),
        pytest.param("+reset=1", False, id="plus-is-a-blank-in-a-name"),
        pytest.param("reset=%2B1", False, id="escaped-plus"),
        pytest.param("reset=1%00", True, id="decoded-nul-ends-the-value"),
        pytest.param("Reset=1", False, id="names-are-case-sensitive"),
        pytest.param("reset", False, id="no-equals-empty-value"),
        # 14 names that are not registered fit behind the 25 settings; a 15th is dropped.
        pytest.param(fillers(13) + "&reset=1", True, id="reset-as-14th-unknown-name"),
        pytest.param(fillers(14) + "&reset=1", False, id="reset-as-15th-unknown-name-dropped"),
        pytest.param(fillers(30) + "&reset=1", False, id="many-unknown-names"),
        pytest.param("reset=1&" + fillers(30), True, id="reset-before-many-unknown-names"),
    ],
)
def test_decoded_pairs_choose_the_mode(case, query, is_reset):
    before = case.read("/sysconf/conf.img")
    result = case.send(query)
    if is_reset:
        assert result.status == 0
        assert result.json()["nf_level"] == "128"  # the factory file's, not the stored 64
        assert case.daemon.settled() == RESET_SENT
    else:
        assert result.stdout == HEADER + NOTHING_TO_CHECK
        assert result.status == 255
        assert case.daemon.settled() == []
    # Neither the reset mode nor a refusal stores anything.
    assert case.read("/sysconf/conf.img") == before
