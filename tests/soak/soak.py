#!/usr/bin/python3
"""Soak of sensor.cgi behind lighttpd on 127.0.0.1: parallel clients send a bounded number of
mixed requests (reports, saves, previews, refusals) against one settings file, while a reader
outside the sandbox reads the file in a loop. Every response must be well formed, every read of
the file whole, and at the end every setting must hold the last value whose save was answered.

Each client owns settings of its own and sends one request at a time, so the last answered save
of a setting is known; a save that got no answer may or may not have landed, so a setting may
also hold a value a later unanswered save of its owner sent. Optionally, saves killed at random
moments follow (kills.py).

    tests/soak/soak.py [--requests 3000] [--clients 16] [--kill-trials 0] [--seed N]

Prints its figures and exits 0 when nothing failed and no save was lost. The settings page's
server configuration and launch code are reused (tools/webserver.py)."""

from __future__ import annotations

import argparse
import http.client
import json
import random
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tools"))
sys.path.insert(0, str(HERE))

import kills  # noqa: E402
from sandbox import Case  # noqa: E402
from webserver import CGI_PATH, WebServer  # noqa: E402

# The settings the clients own, with their file key and either the highest accepted number or
# the accepted words with the file value of each: the kill trials' numbers and more. Settings
# whose saves set off the 3 s settle wait (ext_wdr) stay out, so that the load stays the
# program's own work.
SETTINGS = {
    **kills.SETTINGS,
    "max_exposure": ("2A_MAX_EXPOSURE", 4),
    "max_gain": ("2A_MAX_GAIN", 6),
    "man_gain": ("2A_MAN_GAIN", 6),
    "limit_upper": ("2A_LIMIT_UPPER", 4),
    "limit_lower": ("2A_LIMIT_LOWER", 4),
    "whitebalance": ("2A_AWB_EN", {"disabled": "0", "auto": "1"}),
    "mirror": ("IMG_MIRROR", {"off": "0", "on": "1"}),
    "deflicker": ("2A_DEFLICKER", {"50": "50", "60": "60"}),
}
# What a client sends, by weight.
MIX = (("save", 30), ("report", 30), ("preview", 20), ("refusal", 20))
REQUEST_TIMEOUT = 30
CONF_KEYS = [conf_key for conf_key, _ in SETTINGS.values()]


def file_value(name: str, word: str) -> str:
    accepted = SETTINGS[name][1]
    return word if isinstance(accepted, int) else accepted[word]


def values_of(name: str) -> list[str]:
    accepted = SETTINGS[name][1]
    return [str(v) for v in range(accepted + 1)] if isinstance(accepted, int) else list(accepted)


def refusal(name: str) -> tuple[str, bytes]:
    """A value the check refuses, and the exact body of the refusal."""
    accepted = SETTINGS[name][1]
    if isinstance(accepted, int):
        lines = (
            f"{name} parameter out of range\r\ncheck_value = {accepted + 1}\r\n"
            f"check_range = (nil) ~ {hex(accepted)}\r\n"
        )
        return str(accepted + 1), (lines + "var Error\r\n").encode()
    return "bogus", f"{name} parameter not vaild\r\nvar Error\r\n".encode()


@dataclass
class Figures:
    requests: int = 0
    by_kind: dict[str, int] = field(default_factory=dict)
    answered_saves: int = 0
    failures: list[str] = field(default_factory=list)
    lost_saves: list[str] = field(default_factory=list)
    reads: int = 0
    broken_reads: list[str] = field(default_factory=list)
    seconds: float = 0.0
    latencies: dict[str, list[float]] = field(default_factory=dict)
    lock: threading.Lock = field(default_factory=threading.Lock)

    def note(self, kind: str, seconds: float, failure: str | None) -> None:
        with self.lock:
            self.requests += 1
            self.by_kind[kind] = self.by_kind.get(kind, 0) + 1
            self.latencies.setdefault(kind, []).append(seconds)
            if failure:
                self.failures.append(failure)

    def lines(self) -> list[str]:
        rate = self.requests / self.seconds if self.seconds else 0.0
        kinds = ", ".join(f"{n} {k}s" for k, n in sorted(self.by_kind.items()))
        result = [
            f"soak: {self.requests} requests in {self.seconds:.1f} s ({rate:.1f}/s: {kinds}), "
            f"{len(self.failures)} failures, {self.answered_saves} saves answered, "
            f"{len(self.lost_saves)} lost saves, {self.reads} reads of the file, "
            f"{len(self.broken_reads)} broken reads"
        ]
        for kind, times in sorted(self.latencies.items()):
            times = sorted(times)
            median, worst = times[len(times) // 2], times[-1]
            result.append(f"soak: {kind} latency median {median * 1000:.0f} ms, worst {worst * 1000:.0f} ms")
        return result


class Client(threading.Thread):
    """Sends its share of requests one at a time; saves and previews touch its own settings."""

    def __init__(self, port: int, owned: list[str], count: int, rng: random.Random,
                 figures: Figures, login: dict[str, str]):
        super().__init__(daemon=True)
        self.port, self.owned, self.count, self.rng, self.figures = port, owned, count, rng, figures
        self.login = login  # the header that logs in
        self.answered: dict[str, str] = {}  # setting -> last web value whose save was answered
        self.unanswered: dict[str, set[str]] = {name: set() for name in owned}  # sent since

    def request(self, query: str, post: bool) -> tuple[int, str, bytes]:
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=REQUEST_TIMEOUT)
        try:
            if post:
                headers = {"Content-Type": "application/x-www-form-urlencoded", **self.login}
                connection.request("POST", CGI_PATH, query.encode(), headers)
            else:
                path = CGI_PATH + ("?" + query if query else "")
                connection.request("GET", path, headers=self.login)
            response = connection.getresponse()
            return response.status, response.getheader("Content-Type", ""), response.read()
        finally:
            connection.close()

    def report(self, kind: str, status: int, ctype: str, body: bytes) -> tuple[dict | None, str | None]:
        if status != 200 or not ctype.startswith("text/plain"):
            return None, f"{kind}: HTTP {status} {ctype!r} {body[-200:]!r}"
        try:
            values = json.loads(body)
        except ValueError:
            return None, f"{kind}: not a report: {body[-200:]!r}"
        if not isinstance(values, dict) or len(values) != 25:
            return None, f"{kind}: {len(values)} settings in {body[-200:]!r}"
        return values, None

    def run(self) -> None:
        kinds = [k for k, _ in MIX]
        weights = [w for _, w in MIX]
        for _ in range(self.count):
            kind = self.rng.choices(kinds, weights)[0]
            name = self.rng.choice(self.owned)
            post = True  # changes are made by POST only; a report is asked for by GET
            last = self.answered.get(name)
            started = time.monotonic()
            failure = None
            try:
                if kind == "report":
                    _, failure = self.report(kind, *self.request("", post=False))
                elif kind == "save":
                    value = self.rng.choice([v for v in values_of(name) if v != last])
                    self.unanswered[name].add(value)
                    values, failure = self.report(kind, *self.request(f"{name}={value}", post))
                    if values is not None and values[name] != value:
                        failure = f"save {name}={value} answered with {values[name]!r}"
                    elif values is not None:
                        self.answered[name] = value
                        self.unanswered[name] = set()
                        with self.figures.lock:
                            self.figures.answered_saves += 1
                elif kind == "preview":
                    value = self.rng.choice(values_of(name))
                    values, failure = self.report(kind, *self.request(f"preview=1&{name}={value}", post))
                    # A preview reports what is stored: the owner's last answered save.
                    if values is not None and last is not None and values[name] != last:
                        failure = f"preview of {name} reported {values[name]!r}, stored {last!r}"
                else:
                    value, expected = refusal(name)
                    status, ctype, body = self.request(f"{name}={value}", post)
                    if (status, body) != (200, expected) or not ctype.startswith("text/plain"):
                        failure = f"refusal {name}={value}: HTTP {status} {body[-200:]!r}"
            except (OSError, http.client.HTTPException) as error:
                failure = f"{kind} {name}: {error!r}"
            self.figures.note(kind, time.monotonic() - started, failure)


def check_final(conf: bytes, template: bytes, clients: list[Client], figures: Figures) -> None:
    values = kills.parse(conf, template, CONF_KEYS)
    if isinstance(values, str):
        figures.broken_reads.append(f"at the end: {values}")
        return
    for client in clients:
        for name in client.owned:
            conf_key = SETTINGS[name][0]
            held = values[conf_key].decode()
            last = client.answered.get(name)
            allowed = {file_value(name, v) for v in client.unanswered[name]}
            if last is not None:
                allowed.add(file_value(name, last))
            else:
                allowed.add(kills.parse(template, template, [conf_key])[conf_key].decode())
            if held not in allowed:
                figures.lost_saves.append(f"{name}: file holds {held}, last answered save {last}")


def soak(requests: int, clients: int, seed: int) -> Figures:
    rng = random.Random(seed)
    figures = Figures()
    case = Case.from_samples()
    case.start_daemon()
    server = WebServer(case, "lighttpd", schema=b"{}")
    conf = case.path("/sysconf/conf.img")
    template = conf.read_bytes()
    reader = kills.Reader(conf, template, figures, CONF_KEYS)
    try:
        server.start()
        names = list(SETTINGS)
        rng.shuffle(names)
        # Every setting has one owner; with fewer clients than settings some own two.
        owned = [names[i::clients] for i in range(clients)]
        workers = [
            Client(server.port, owned[i], requests // clients + (i < requests % clients),
                   random.Random(rng.random()), figures, server.authorization())
            for i in range(clients)
            if owned[i]
        ]
        reader.start()
        started = time.monotonic()
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        figures.seconds = time.monotonic() - started
        reader.stop()
        check_final(conf.read_bytes(), template, workers, figures)
    finally:
        if reader.is_alive():
            reader.stop()
        server.stop()
        case.close()
    return figures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--requests", type=int, default=3000)
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--kill-trials", type=int, default=0)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    print(f"soak: seed {seed}, {args.requests} requests from {args.clients} clients", flush=True)
    figures = soak(args.requests, args.clients, seed)
    for line in figures.lines():
        print(line)
    problems = figures.failures + figures.lost_saves + figures.broken_reads
    ok = not problems
    if args.kill_trials:
        killed = kills.run_trials(args.kill_trials, seed=seed)
        print(killed.line())
        problems += killed.broken_reads + killed.failures + killed.lost_saves + killed.stray_files
        ok = ok and killed.ok()
    for problem in problems[:20]:
        print("  ", problem)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
