"""Runs one request through sensor.cgi in a sandbox seeded with samples/ and prints the raw
response, the exit status and what the image daemon was told. See tools/try-request."""

import sys

from sandbox import Case


USAGE = """usage: tools/try-request [--post] [TEXT]
  tools/try-request                          the report (a GET with an empty query string)
  tools/try-request 'brightness=140'         a GET with that query string (only a report: a
                                             change by GET is refused)
  tools/try-request --post 'brightness=140'  a POST with that form body
"""


def main(argv: list[str]) -> int:
    if argv[:1] in (["--help"], ["-h"]):
        sys.stdout.write(USAGE)
        return 0
    post = bool(argv) and argv[0] == "--post"
    if post:
        argv = argv[1:]
    if len(argv) > 1 or (argv and argv[0].startswith("-")):
        sys.stderr.write(USAGE)
        return 2
    text = argv[0] if argv else ""
    case = Case.from_samples()
    daemon = case.start_daemon()
    try:
        result = case.post(text) if post else case.get(text)
        sys.stdout.write("--- response (raw bytes, \\r shown as \\r) ---\n")
        sys.stdout.write(result.stdout.decode("latin-1").replace("\r", "\\r") + "\n")
        sys.stdout.write(f"--- exit status: {result.status} ---\n")
        for number, payload in enumerate(daemon.payloads(), 1):
            sys.stdout.write(f"--- image daemon, connection {number}: {payload!r}\n")
        if result.stderr:
            sys.stdout.write("--- standard error ---\n" + result.stderr.decode("latin-1"))
    finally:
        case.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
