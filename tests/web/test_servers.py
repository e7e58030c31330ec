"""sensor.cgi behind the web servers cameras use, lighttpd (mod_cgi) and busybox httpd, driven over
real HTTP on 127.0.0.1: every test runs once under each server. The server turns the program's
header block into HTTP headers and passes the body through byte for byte; the CGI environment it
builds (REQUEST_METHOD, QUERY_STRING, CONTENT_TYPE, CONTENT_LENGTH) must lead to the same answer
as the program gives when run directly."""

import json

import pytest

SAMPLE_REPORT_START = b'{"brightness":"128", "contrast":"128", '
SAVE_MESSAGES = [b"TYPE=IMAGE,2A_WB_SAVE=1\n", b"TYPE=IMAGE,RELOAD=1\n"]


def assert_plain_text(reply):
    assert reply.status == 200
    # Taken from the program's own header block, which says "Content-type".
    assert reply.headers["Content-Type"] == "text/plain"
    assert reply.headers["Expires"] == "Thu, 01 Dec 1994 16:00:00 GMT"


def test_report_by_get(served):
    stored = served.case.read("/sysconf/conf.img")
    reply = served.get()
    assert_plain_text(reply)
    assert reply.body.startswith(SAMPLE_REPORT_START)
    assert reply.body.endswith(b'"man_iris":"7"}')
    # Byte for byte what the program writes behind its header block when run directly.
    assert reply.body == served.case.get("").body
    assert served.messages() == []
    assert served.case.read("/sysconf/conf.img") == stored


def test_save_by_post_form_body(served):
    stored = served.case.read("/sysconf/conf.img").decode()
    reply = served.post("brightness=140&mirror=on")
    assert_plain_text(reply)
    report = json.loads(reply.body)
    assert (report["brightness"], report["mirror"], report["contrast"]) == ("140", "on", "128")
    expected = stored.replace("IMG_BRIGHTNESS=128\n", "IMG_BRIGHTNESS=140\n")
    expected = expected.replace("IMG_MIRROR=0\n", "IMG_MIRROR=1\n")
    assert served.case.read("/sysconf/conf.img").decode() == expected
    assert served.messages() == SAVE_MESSAGES
    # The answer is the report of the file as now stored.
    assert reply.body == served.get().body


def test_preview_sends_one_command_and_keeps_the_file(served):
    stored = served.case.read("/sysconf/conf.img")
    before = served.get().body
    reply = served.post("preview=1&brightness=60&flip=on")
    assert_plain_text(reply)
    assert reply.body == before
    assert served.messages() == [b"TYPE=IMAGE,IMG_BRIGHTNESS=60,IMG_FLIP=1,\n"]
    assert served.case.read("/sysconf/conf.img") == stored


@pytest.mark.parametrize(
    "method, form, body",
    [
        (
            "POST",
            "brightness=300",
            b"brightness parameter out of range\r\ncheck_value = 300\r\n"
            b"check_range = (nil) ~ 0xff\r\nvar Error\r\n",
        ),
        ("POST", "brightness=140&mirror=On", b"mirror parameter not vaild\r\nvar Error\r\n"),
        ("POST", "man_iris=abc", b"man_iris parameter must number\r\nvar Error\r\n"),
        ("POST", "preview=1", b"var Error\r\n"),
    ],
    ids=["range-by-post", "word-by-post", "number-by-post", "nothing-to-validate"],
)
def test_refused_value(served, method, form, body):
    stored = served.case.read("/sysconf/conf.img")
    reply = served.get(form) if method == "GET" else served.post(form)
    # The program ends with status -1, yet its answer is complete: the server sends it as it is.
    assert_plain_text(reply)
    assert reply.body == body
    assert served.messages() == []
    assert served.case.read("/sysconf/conf.img") == stored


def test_busy_answer(served):
    stored = served.case.read("/sysconf/conf.img")
    served.case.write("/tmp/PushFocusRunning", "")
    reply = served.post("brightness=140")
    assert_plain_text(reply)
    assert reply.body == b'{"busy":"yes"}\r\n'
    # A request without parameters still gets the report.
    assert served.get().body.startswith(SAMPLE_REPORT_START)
    assert served.messages() == []
    assert served.case.read("/sysconf/conf.img") == stored


def test_reset_reports_the_factory_settings(served):
    stored = served.case.read("/sysconf/conf.img")
    reply = served.post("reset=1&brightness=300")
    assert_plain_text(reply)
    report = json.loads(reply.body)
    # Factory nf_level and blc (the stored ones are 64 and 0), with the stored deflicker.
    assert (report["nf_level"], report["blc"], report["deflicker"]) == ("128", "4", "60")
    assert (report["brightness"], report["whitebalance"], len(report)) == ("128", "auto", 25)
    assert served.messages() == [b"TYPE=IMAGE,RESET=1\n"]
    assert served.case.read("/sysconf/conf.img") == stored


def test_reload(served):
    # A sensor that needs no settle time, so the answer comes at once.
    conf = served.case.read("/sysconf/conf.img").replace(b"SNR_TYPE=2\n", b"SNR_TYPE=1\n")
    served.case.write("/sysconf/conf.img", conf)
    reply = served.post("reload=1")
    assert_plain_text(reply)
    assert reply.body == b'{"reload":"1"}'
    assert served.messages() == [b"TYPE=IMAGE,RELOAD=1\n"]
    assert served.case.read("/sysconf/conf.img") == conf
