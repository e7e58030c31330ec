"""The harness itself: a report through the real binary in the sandbox."""

from sandbox import HEADER


def test_report_of_the_sample_settings(case):
    result = case.get("")
    assert result.status == 0
    assert result.stdout.startswith(HEADER)
    assert result.body.startswith(b'{"brightness":"128", ') and result.body.endswith(b'"man_iris":"7"}')
    assert case.daemon.payloads() == []


def test_missing_settings_file(bare_case):
    result = bare_case.get("")
    assert (result.body, result.status) == (b"read conf error\r\n", 255)
