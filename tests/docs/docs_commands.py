"""Every shell command of the docs, run: the fenced blocks of README.md and docs/*.md whose info
string is exactly `sh` are run in order, each as one bash script, against a demo of this test's
own, and each must end with status 0. A block marked `sh WORD` is left out and counted by its word
(`sh camera`: a real camera or a firmware tree; `sh long`: minutes of building or the whole test
run; `sh root`: a change to this machine's own network), and the test says how many it left out.

The commands run in a folder of their own that holds links to the checkout's files and, as
demo-data/, the folder of the demo this test started with tools/demo on free ports; the docs'
demo addresses (127.0.0.1:8080 and :8081) are given those ports, and DEMO_PORT names the first.
HOME is the folder's own, so what the commands install (an Ansible collection) stays there.

    tests/docs/docs_commands.py [--list] [FILE.md...]
        --list prints the blocks and runs nothing; FILE.md... in place of README.md and docs/*.md
    tests/docs/docs_commands.py --self-test
        shows on a planted doc that a command that stops working fails the run
"""

from __future__ import annotations

import os
import re
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
DOCS = [REPO / "README.md"] + sorted((REPO / "docs").glob("*.md"))
PAGE_PORT, PLAIN_PORT = 8080, 8081
BLOCK_SECONDS = 120
DEMO_READY = "Ctrl-C stops the demo."
DEMO_START_SECONDS = 120
DEMO_TRIES = 5

FENCE = re.compile(r"^```(.*)$")


@dataclass
class Block:
    path: Path
    line: int
    info: str
    text: str

    @property
    def where(self) -> str:
        shown = self.path.relative_to(REPO) if self.path.is_relative_to(REPO) else self.path
        return f"{shown}:{self.line}"


def blocks_of(path: Path) -> list[Block]:
    found = []
    lines = path.read_text().split("\n")
    at = 0
    while at < len(lines):
        opened = FENCE.match(lines[at])
        if opened is None:
            at += 1
            continue
        start, body = at + 1, []
        at += 1
        while at < len(lines) and not lines[at].startswith("```"):
            body.append(lines[at])
            at += 1
        if at == len(lines):
            raise SystemExit(f"{path}:{start}: a fenced block that never ends")
        found.append(Block(path, start, opened.group(1).strip(), "\n".join(body) + "\n"))
        at += 1
    return found


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def work_folder(root: Path) -> None:
    """Links to the checkout's files, but for demo-data/, which is this test's demo's."""
    for entry in REPO.iterdir():
        if entry.name not in (".git", "demo-data"):
            (root / entry.name).symlink_to(entry)
    (root / "home").mkdir()


def start_demo(root: Path) -> tuple[subprocess.Popen, int, int]:
    """tools/demo on free ports, once it has said it serves. A port free a moment ago may be
    taken before the demo binds it; the demo then ends, and other ports are tried."""
    for attempt in range(1, DEMO_TRIES + 1):
        page, plain = free_port(), free_port()
        demo = subprocess.Popen(
            ["setpriv", "--pdeathsig", "TERM", str(REPO / "tools" / "demo"), "--port", str(page),
             "--http-port", str(plain), "--data", str(root / "demo-data")],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            start_new_session=True)
        said = b""
        with selectors.DefaultSelector() as waiting:
            waiting.register(demo.stdout, selectors.EVENT_READ)
            deadline = time.monotonic() + DEMO_START_SECONDS
            while DEMO_READY.encode() not in said and time.monotonic() < deadline:
                if waiting.select(timeout=deadline - time.monotonic()):
                    chunk = os.read(demo.stdout.fileno(), 65536)
                    if not chunk:
                        break
                    said += chunk
        if DEMO_READY.encode() in said:
            return demo, page, plain
        stop_demo(demo)
        sys.stdout.write(f"docs: the demo's try {attempt} of {DEMO_TRIES} ended:\n"
                         + said.decode(errors="replace"))
        if attempt == DEMO_TRIES:
            raise SystemExit("docs: the demo did not start:\n" + said.decode(errors="replace"))
    raise AssertionError("unreachable")


def stop_demo(demo: subprocess.Popen) -> None:
    if demo.poll() is None:
        # As Ctrl-C would: the demo stops what it started; what is left then goes with its group.
        demo.send_signal(signal.SIGTERM)
        try:
            demo.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(demo.pid, signal.SIGKILL)
            demo.wait()
    demo.stdout.close()


def aimed(text: str, page: int, plain: int) -> str:
    return (text.replace(f"127.0.0.1:{PAGE_PORT}", f"127.0.0.1:{page}")
                .replace(f"127.0.0.1:{PLAIN_PORT}", f"127.0.0.1:{plain}"))


def counted_out(blocks: list[Block]) -> dict[str, int]:
    """The blocks left out, by the word that marks them."""
    left_out: dict[str, int] = {}
    for block in blocks:
        words = block.info.split()
        if len(words) > 1 and words[0] == "sh":
            mark = " ".join(words[1:])
            left_out[mark] = left_out.get(mark, 0) + 1
    return left_out


def run_blocks(runnable: list[Block]) -> list[Block]:
    """Runs each block against a demo of this run's own; the blocks that failed."""
    failed = []
    with tempfile.TemporaryDirectory(prefix="docs-") as temp:
        root = Path(temp)
        work_folder(root)
        demo, page, plain = start_demo(root)
        env = dict(os.environ, HOME=str(root / "home"), PWD=str(root), DEMO_PORT=str(page))
        try:
            for block in runnable:
                started = time.monotonic()
                try:
                    done = subprocess.run(["bash", "-euo", "pipefail", "-c",
                                           aimed(block.text, page, plain)],
                                          cwd=root, env=env, stdin=subprocess.DEVNULL,
                                          capture_output=True, text=True, timeout=BLOCK_SECONDS,
                                          check=False)
                    status, output = done.returncode, done.stdout + done.stderr
                except subprocess.TimeoutExpired as expired:
                    status = f"no end within {BLOCK_SECONDS} s"
                    output = (expired.stdout or b"").decode(errors="replace")
                took = time.monotonic() - started
                print(f"docs: {block.where}: {'ok' if status == 0 else 'FAILED'} ({took:.1f} s)")
                if status != 0:
                    failed.append(block)
                    print(f"--- the block:\n{block.text}--- status {status}; what it said:\n"
                          f"{output}---")
        finally:
            stop_demo(demo)
    return failed


PLANTED = """# Planted

```sh
curl -sSf --cacert demo-data/tls/cert.pem -u "admin:$(cat demo-data/password)" \\
    https://127.0.0.1:8080/cgi-bin/sensor.cgi | grep -q '"brightness"'
```

```sh
curl -sSf --cacert demo-data/tls/cert.pem -u admin:not-the-password https://127.0.0.1:8080/
```

```sh
false
true
```

```sh
false | cat
```

```sh camera
exit 1
```

```yaml
exit: 1
```
"""


def self_test() -> int:
    """A planted doc: the command that works passes, each that stops working fails (a refused
    login, a failure before the block's last line, one inside a pipe), a marked block is counted
    and not run, and a block of another language is neither."""
    with tempfile.TemporaryDirectory(prefix="docs-planted-") as temp:
        planted = Path(temp) / "planted.md"
        planted.write_text(PLANTED)
        blocks = blocks_of(planted)
        runnable = [b for b in blocks if b.info == "sh"]
        failed = run_blocks(runnable)
    lines = [b.line for b in failed]
    if [b.line for b in runnable] != [3, 8, 12, 17] or lines != [8, 12, 17] or \
            counted_out(blocks) != {"camera": 1}:
        print(f"docs self-test: expected blocks 3, 8, 12, 17 run and 8, 12, 17 failed, one "
              f"camera block left out; got {[b.line for b in runnable]} run, {lines} failed, "
              f"{counted_out(blocks)} left out")
        return 1
    print("docs self-test: the working block passes, each broken one fails, the marked one is "
          "left out and counted")
    return 0


def main(argv: list[str]) -> int:
    if argv[1:] == ["--self-test"]:
        return self_test()
    listing = argv[1:2] == ["--list"]
    files = [Path(a).resolve() for a in argv[1 + listing:]] or DOCS
    blocks = [b for path in files for b in blocks_of(path)]
    runnable = [b for b in blocks if b.info == "sh"]
    left_out = counted_out(blocks)
    if listing:
        for block in runnable:
            print(f"--- {block.where}\n{block.text}", end="")
    counted = ", ".join(f"{n} {word}" for word, n in sorted(left_out.items())) or "none"
    print(f"docs: {len(runnable)} blocks of commands to run in {len(files)} files; "
          f"left out: {counted}")
    if listing:
        return 0
    if not runnable:
        print("docs: no block of commands found")
        return 1
    failed = run_blocks(runnable)
    if failed:
        print(f"docs: {len(failed)} of {len(runnable)} blocks failed: "
              + ", ".join(b.where for b in failed))
        return 1
    print(f"docs: all {len(runnable)} blocks ran; left out: {counted}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
