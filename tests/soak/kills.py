"""Saves killed at random moments while other requests run: after every batch the settings file
is whole (each line the old or a newly saved value), every save that was answered is in it, and
after the next normal save no temporary copy is left. A reader outside the sandbox reads the file
all the while and must always find it whole.

Used by the end-to-end fault tests (tens of trials) and by the soak run (hundreds)."""

from __future__ import annotations

import json
import os
import random
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))

from sandbox import HEADER, Case  # noqa: E402

# Settings saved in the trials, each with its accepted range; one batch saves each at most once,
# so that the answered value of each is what the file must hold after the batch.
SETTINGS = {
    "brightness": ("IMG_BRIGHTNESS", 255),
    "contrast": ("IMG_CONTRAST", 255),
    "saturation": ("IMG_SATURATION", 255),
    "sharpness": ("IMG_SHARPNESS", 255),
    "nf_level": ("IMG_NF_LEVEL", 255),
    "blc": ("EXT_BLC", 8),
    "man_iris": ("2A_MAN_IRIS", 13),
    "man_exposure": ("2A_MAN_EXPOSURE", 12),
}
# A save rewrites the file some 10 to 40 ms after it starts (the sandbox first, then the lock)
# and then waits 1.2 s for its messages: most kills fall early, the rest anywhere.
EARLY_KILL = 0.04
LATE_KILL = 1.5
REQUEST_TIMEOUT = 30


@dataclass
class Figures:
    trials: int = 0  # saves killed
    killed_landed: int = 0  # killed after their rename: the new value is in the file
    copies_left: int = 0  # temporary copies that killed saves left for the next save to remove
    answered_saves: int = 0
    reports: int = 0
    reads: int = 0  # reads of the file by the outside reader
    broken_reads: list[str] = field(default_factory=list)
    failures: list[str] = field(default_factory=list)
    lost_saves: list[str] = field(default_factory=list)
    stray_files: list[str] = field(default_factory=list)

    def ok(self) -> bool:
        return not (self.broken_reads or self.failures or self.lost_saves or self.stray_files)

    def line(self) -> str:
        return (
            f"kills: {self.trials} saves killed ({self.killed_landed} after their rename, "
            f"{self.copies_left} copies left behind), {self.answered_saves} saves answered, "
            f"{self.reports} reports, {self.reads} reads of the file, "
            f"{len(self.broken_reads)} broken reads, {len(self.failures)} failures, "
            f"{len(self.lost_saves)} lost saves, {len(self.stray_files)} stray files"
        )


def parse(text: bytes, template: bytes, saved_keys=None) -> dict[str, bytes] | str:
    """The values of a settings file that must have the template's lines, where only the saved
    settings (by file key; those of SETTINGS unless given) may differ and each still holds a
    whole number, as every file value of a setting is; or what is wrong with it."""
    lines, expected = text.split(b"\n"), template.split(b"\n")
    if len(lines) != len(expected):
        return f"{len(lines)} lines instead of {len(expected)}"
    if saved_keys is None:
        saved_keys = [conf_key for conf_key, _ in SETTINGS.values()]
    keys = {conf_key.encode() for conf_key in saved_keys}
    values = {}
    for line, wanted in zip(lines, expected):
        key = wanted.split(b"=", 1)[0]
        if key in keys:
            if not line.startswith(key + b"=") or not line[len(key) + 1 :].isdigit():
                return f"line {line[:60]!r} where {key!r} belongs"
            values[key.decode()] = line[len(key) + 1 :]
        elif line != wanted:
            return f"line {line[:60]!r} instead of {wanted[:60]!r}"
    return values


class Reader(threading.Thread):
    """Reads the settings file from outside in a loop, as another process would."""

    def __init__(self, path: Path, template: bytes, figures, saved_keys=None):
        super().__init__(daemon=True)
        self.path, self.template, self.figures = path, template, figures
        self.saved_keys = saved_keys
        self.stopping = threading.Event()

    def run(self) -> None:
        while not self.stopping.is_set():
            try:
                text = self.path.read_bytes()
            except FileNotFoundError:
                self.figures.broken_reads.append("the file was missing")
                continue
            self.figures.reads += 1
            problem = parse(text, self.template, self.saved_keys)
            if isinstance(problem, str):
                self.figures.broken_reads.append(problem)
            time.sleep(0.001)

    def stop(self) -> None:
        self.stopping.set()
        self.join()


def start(case: Case, query: str) -> subprocess.Popen:
    """sensor.cgi in the case's sandbox, not waited for: a save as a POST of the form, a report
    (an empty query) by GET."""
    env = {"REQUEST_METHOD": "GET", "QUERY_STRING": ""}
    if query:
        env = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/x-www-form-urlencoded",
               "CONTENT_LENGTH": str(len(query))}
    command = case.command(env)
    # A group of its own, so that a kill reaches the program too, whatever bwrap has got to.
    proc = subprocess.Popen(
        command,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        start_new_session=True,
    )
    # A form is a few bytes, which the pipe holds whether or not the program has started.
    proc.stdin.write(query.encode())
    proc.stdin.close()
    proc.stdin = None  # so that communicate() leaves it alone
    return proc


def kill(proc: subprocess.Popen) -> None:
    """SIGKILL to the sandbox and the program in it at once."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass  # it had ended


def check_answer(out: bytes, status: int, figures: Figures, what: str) -> dict | None:
    """The report of a completed request, or None after noting why it is not one."""
    if status != 0 or not out.startswith(HEADER):
        figures.failures.append(f"{what}: status {status}, {out[-200:]!r}")
        return None
    try:
        report = json.loads(out[len(HEADER) :])
    except ValueError:
        figures.failures.append(f"{what}: no JSON object in {out[-200:]!r}")
        return None
    if len(report) != 25:
        figures.failures.append(f"{what}: {len(report)} settings reported")
        return None
    return report


def stray(case: Case, allowed: set[str]) -> list[str]:
    return sorted(set(os.listdir(case.path("/sysconf"))) - allowed)


def run_trials(trials: int, concurrency: int = 8, seed: int | None = None) -> Figures:
    """Kills `trials` saves; returns the figures (check .ok())."""
    rng = random.Random(seed)
    figures = Figures()
    case = Case.from_samples()
    case.start_daemon()
    conf = case.path("/sysconf/conf.img")
    template = conf.read_bytes()
    allowed = set(os.listdir(case.path("/sysconf")))
    current = parse(template, template)
    assert isinstance(current, dict)
    reader = Reader(conf, template, figures)
    reader.start()
    try:
        while figures.trials < trials:
            # Each batch: one save per setting, most of them killed, beside two reports.
            saves = []
            for name in rng.sample(sorted(SETTINGS), concurrency):
                conf_key, high = SETTINGS[name]
                value = rng.choice([v for v in range(high + 1) if str(v).encode() != current[conf_key]])
                delay = None
                if rng.random() < 0.7:
                    delay = rng.uniform(0, EARLY_KILL) if rng.random() < 0.8 else rng.uniform(0, LATE_KILL)
                proc = start(case, f"{name}={value}")
                # Each save dies its delay after it was started, while the others start and run.
                timer = None if delay is None else threading.Timer(delay, kill, [proc])
                if timer is not None:
                    timer.start()
                saves.append((name, conf_key, str(value), timer, proc))
            reports = [start(case, "") for _ in range(2)]
            for name, conf_key, value, timer, proc in saves:
                out, _ = proc.communicate(timeout=REQUEST_TIMEOUT)
                if timer is not None:
                    timer.join()
                killed = proc.returncode == -9
                if timer is not None and killed:
                    figures.trials += 1
                    continue
                # Killed too late to matter: the save had completed and must be in the file.
                report = check_answer(out, proc.returncode, figures, f"save {name}={value}")
                if report is not None:
                    figures.answered_saves += 1
                    if report[name] != value:
                        figures.failures.append(f"save {name}={value} reported {report[name]}")
            for proc in reports:
                out, _ = proc.communicate(timeout=REQUEST_TIMEOUT)
                if check_answer(out, proc.returncode, figures, "report") is not None:
                    figures.reports += 1
            # The file after the batch: answered saves present, killed ones old or new.
            after = parse(conf.read_bytes(), template)
            if isinstance(after, str):
                figures.broken_reads.append(f"after a batch: {after}")
                break
            saved_keys = {conf_key for _, conf_key, _, _, _ in saves}
            for conf_key, held in after.items():
                if conf_key not in saved_keys and held != current[conf_key]:
                    figures.failures.append(f"{conf_key} changed to {held!r} by no save")
            for name, conf_key, value, _, proc in saves:
                answered = proc.returncode == 0
                if answered and after[conf_key] != value.encode():
                    figures.lost_saves.append(f"{name}={value} (file holds {after[conf_key]!r})")
                elif not answered and after[conf_key] not in (current[conf_key], value.encode()):
                    figures.failures.append(f"{name} holds {after[conf_key]!r} after a killed save")
                elif not answered and after[conf_key] == value.encode():
                    figures.killed_landed += 1
            figures.copies_left += len(stray(case, allowed))
            current = after
        # The next normal save removes whatever copies the killed ones left.
        name = "brightness"
        value = "1" if current["IMG_BRIGHTNESS"] != b"1" else "2"
        proc = start(case, f"{name}={value}")
        out, _ = proc.communicate(timeout=REQUEST_TIMEOUT)
        report = check_answer(out, proc.returncode, figures, "the last save")
        if report is not None and report[name] != value:
            figures.lost_saves.append(f"the last save {name}={value}")
        figures.stray_files = stray(case, allowed)
    finally:
        reader.stop()
        case.close()
    return figures


if __name__ == "__main__":
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    result = run_trials(count)
    print(result.line())
    for problem in (result.broken_reads + result.failures + result.lost_saves + result.stray_files)[:20]:
        print("  ", problem)
    sys.exit(0 if result.ok() else 1)
