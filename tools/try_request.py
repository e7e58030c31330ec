"""Runs one request through sensor.cgi in a sandbox seeded with samples/ and prints the raw
response, the exit status and what the image daemon was told. See tools/try-request."""

import sys

from sandbox import Case


def main(argv: list[str]) -> int:
    post = bool(argv) and argv[0] == "--post"
    if post:
        argv = argv[1:]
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
