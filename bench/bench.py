"""The budgets of sensor.cgi, measured: size of the stripped armhf binary; for a report request
the CPU instructions, wall time and peak memory of the host build linked as the target and of a
plain Release build, next to a lean C program that prints the same bytes; the CPU cost of a
save and a preview request; and the memory ceiling of a form body: the peak memory of the
largest bodies the program's bound lets in, in the shapes that cost most to decode, and of one
over the bound; and the wall time of the Ansible collection converging a fleet of demo cameras
against one save. Prints one table; exits 1 when a budget is missed. bench/run builds everything
and calls it.

Every program runs in the same bubblewrap sandbox layout as the end-to-end tests (private
/sysconf, /defconf, /tmp seeded from samples/), so nothing touches the machine's own paths, and
both programs are measured by the same runner inside the same sandbox.
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import os
import re
import secrets
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tools"))

from sandbox import Case  # noqa: E402
from table import print_table  # noqa: E402
from guess_rate import (AT_ONCE, GUESS_CEILING_PER_SECOND, MANY_CEILING_PER_SECOND,  # noqa: E402
                        SECONDS, SOURCES, rate_behind)

SIZE_BUDGET_KIB = 160
INSTRUCTIONS_BUDGET = 1.30
WALL_BUDGET = 1.25
MEMORY_BUDGET = 1.20

VALGRIND = shutil.which("valgrind") or "valgrind"
# onvif.cgi against sensor.cgi of the same build (host-size and plain Release): a
# GetImagingSettings against a report, a SetImagingSettings save against a save of the same value.
ONVIF_READ_BUDGET = 1.5
ONVIF_SAVE_BUDGET = 1.3
# GetNetworkInterfaces asks the system for its addresses (netlink): its wall time against a read
# of the image settings, each a whole run in its sandbox. A wait on the system that runs to its
# limit (a second) is far past it.
ONVIF_INTERFACES_BUDGET = 1.5
ONVIF_WALL_RUNS = 15
# The login of the run, made fresh: its length (14 characters) is what the digests cost.
ONVIF_USER, ONVIF_PASSWORD = "admin", secrets.token_urlsafe(10)

# A fleet of demo cameras converged by ansible-playbook with as many forks as cameras, against
# one camera's single save with curl: the saves run side by side, so the fleet costs about one
# save's wait (1.2 s by design) and Ansible's own start, never a save per camera.
FLEET_CAMERAS = 12
FLEET_BUDGET = 3.0

# The bound on a form body, as the program's own header sets it.
BODY_LIMIT = int(re.search(r"kRequestBodyLimit = (\d+);",
                           (REPO / "src" / "cgi_input.h").read_text()).group(1))
# The peak heap of the costliest body the bound lets in (DHAT's count: exact, where the peak
# resident memory varies by a few hundred KiB with the runner's own).
BODY_HEAP_BUDGET_KIB = 64


@dataclass(frozen=True)
class Request:
    env: dict[str, str]
    body: bytes | None = None


def form(body: bytes, **headers: str) -> Request:
    return Request({"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/x-www-form-urlencoded",
                    "CONTENT_LENGTH": str(len(body)), **headers}, body)


REPORT = Request({"REQUEST_METHOD": "GET", "QUERY_STRING": ""})
SAVE = form(b"brightness=140")
PREVIEW = form(b"brightness=140&preview=1")


def onvif_request(operation: str, service: str = "http://www.onvif.org/ver20/imaging/wsdl") -> Request:
    """One ONVIF request of the service with a fresh login, as a client sends it."""
    qualified = operation.replace(">", f' xmlns="{service}">', 1)
    nonce = os.urandom(16)
    created = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z")
    digest = base64.b64encode(hashlib.sha1(nonce + created.encode() + ONVIF_PASSWORD.encode())
                              .digest()).decode()
    body = (
        '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Header>'
        '<Security s:mustUnderstand="1" xmlns="http://docs.oasis-open.org/wss/2004/01/'
        'oasis-200401-wss-wssecurity-secext-1.0.xsd"><UsernameToken>'
        f"<Username>{ONVIF_USER}</Username><Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
        f'oasis-200401-wss-username-token-profile-1.0#PasswordDigest">{digest}</Password>'
        f"<Nonce>{base64.b64encode(nonce).decode()}</Nonce><Created xmlns=\"http://docs.oasis-open"
        f'.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd">{created}</Created>'
        "</UsernameToken></Security></s:Header><s:Body>"
        f"<{qualified}"
        "</s:Body></s:Envelope>"
    ).encode()
    return Request({"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/soap+xml; charset=utf-8",
                    "CONTENT_LENGTH": str(len(body))}, body)


ONVIF_READ = "GetImagingSettings><VideoSourceToken>VideoSource_1</VideoSourceToken></GetImagingSettings>"
ONVIF_INTERFACES = "GetNetworkInterfaces></GetNetworkInterfaces>"
DEVICE_SERVICE = "http://www.onvif.org/ver10/device/wsdl"
ONVIF_SAVE = ("SetImagingSettings><VideoSourceToken>VideoSource_1</VideoSourceToken><ImagingSettings>"
              '<Brightness xmlns="http://www.onvif.org/ver10/schema">140</Brightness>'
              "</ImagingSettings></SetImagingSettings>")


def filled(piece: bytes, start: bytes = b"", size: int = BODY_LIMIT) -> bytes:
    """start, then piece repeated up to size bytes (the last one cut there)."""
    return (start + piece * (size // len(piece) + 1))[:size]


# Bodies of exactly the bound, each in a shape that makes the decoder work hardest in its own way;
# then 8 MiB, over the bound and sent for another site, which the program refuses unread.
EIGHT_MIB = 8 << 20
BODIES = (
    ("the most pairs (a& repeated)", form(filled(b"a&"))),
    ("every byte escaped (one value)", form(filled(b"%30", b"brightness="))),
    ("one name of the whole body", form(filled(b"x"))),
    ("a save padded with unknown names", form(filled(b"&pad=1", b"brightness=140"))),
    ("8 MiB, over the bound", form(filled(b"a&", size=EIGHT_MIB))),
    ("8 MiB, sent for another site", form(filled(b"a&", size=EIGHT_MIB),
                                          HTTP_SEC_FETCH_SITE="cross-site")),
)


@dataclass
class Runs:
    wall_us: list[float]
    cpu_us: list[float]  # user + system
    peak_kib: list[int]
    statuses: set[int]

    @property
    def wall_median(self) -> float:
        return statistics.median(self.wall_us)

    @property
    def cpu_mean(self) -> float:
        return statistics.fmean(self.cpu_us)

    @property
    def peak_median(self) -> float:
        return statistics.median(self.peak_kib)


def in_sandbox(case: Case, env: dict[str, str], command: list[str]) -> list[str]:
    args = case.bwrap_args() + ["--clearenv"]
    for name, value in env.items():
        args += ["--setenv", name, value]
    return args + command


def input_option(case: Case, request: Request) -> list[str]:
    """The runner's option that gives every run the request's body, kept in the sandbox's /tmp."""
    if request.body is None:
        return []
    case.write("/tmp/bench-body", request.body)
    return ["-i", "/tmp/bench-body"]


def sample_case() -> Case:
    case = Case.from_samples()
    case.start_daemon()
    return case


def spawn_runs(spawner: Path, request: Request, programs: list[Path], runs: int,
               warmup: int) -> tuple[list[Runs], int]:
    """Runs the programs round-robin in one fresh sandbox; their runs and the runner's own peak."""
    case = sample_case()
    try:
        command = [str(spawner), *input_option(case, request), str(runs), str(warmup)]
        done = subprocess.run(
            in_sandbox(case, request.env, command + [str(p) for p in programs]),
            capture_output=True, text=True, timeout=600, check=True)
    finally:
        case.close()
    results = [Runs([], [], [], set()) for _ in programs]
    for line in done.stdout.splitlines():
        index, wall_ns, user_us, sys_us, peak, status = (int(x) for x in line.split())
        r = results[index]
        r.wall_us.append(wall_ns / 1000)
        r.cpu_us.append(user_us + sys_us)
        r.peak_kib.append(peak)
        r.statuses.add(status)
    floor = int(re.search(r"runner-peak-kib (\d+)", done.stderr).group(1))
    return results, floor


def valgrind_count(request: Request, program: Path, tool: str, pattern: str) -> int:
    """The number that pattern finds in what the valgrind tool says of one run."""
    case = sample_case()
    # onvif.cgi's login, which sensor.cgi never reads.
    case.write("/sysconf/onvif.users", f"{ONVIF_USER}:{ONVIF_PASSWORD}\n")
    os.chmod(case.path("/sysconf/onvif.users"), 0o600)
    try:
        done = subprocess.run(
            in_sandbox(case, request.env, [VALGRIND, f"--tool={tool}", f"--{tool}-out-file=/dev/null",
                                           str(program)]),
            input=(request.body or b""), capture_output=True, timeout=600)
    finally:
        case.close()
    said = done.stderr.decode(errors="replace")
    found = re.search(pattern, said)
    if found is None:
        sys.exit(f"{tool} gave no count for {program}:\n{said}")
    if request.env.get("CONTENT_TYPE", "").startswith("application/soap+xml") and \
            not done.stdout.startswith(b"Status: 200 "):
        sys.exit(f"{program} did not answer 200 under {tool}:\n{done.stdout[:600]!r}")
    return int(found.group(1).replace(",", ""))


def instructions(request: Request, program: Path) -> int:
    """Instructions of one run as callgrind counts them, the dynamic loader's included."""
    return valgrind_count(request, program, "callgrind", r"Collected : (\d+)")


def peak_heap(request: Request, program: Path) -> int:
    """The most heap in use at once in one run, in bytes, as valgrind's DHAT counts it."""
    return valgrind_count(request, program, "dhat", r"At t-gmax: ([\d,]+) bytes")


def output_of(request: Request, program: Path) -> bytes:
    case = sample_case()
    try:
        return subprocess.run(in_sandbox(case, request.env, [str(program)]), input=request.body,
                              capture_output=True, timeout=60).stdout
    finally:
        case.close()


def onvif_wall_ms(operation: str, service: str, program: Path, runs: int) -> float:
    """Median wall time of whole runs of the operation, each with its own login, in one sandbox
    (its start included: it is the same for every operation)."""
    case = sample_case()
    case.write("/sysconf/onvif.users", f"{ONVIF_USER}:{ONVIF_PASSWORD}\n")
    os.chmod(case.path("/sysconf/onvif.users"), 0o600)
    times = []
    try:
        for _ in range(runs):
            request = onvif_request(operation, service)
            started = time.monotonic()
            done = subprocess.run(in_sandbox(case, request.env, [str(program)]), input=request.body,
                                  capture_output=True, timeout=60)
            times.append((time.monotonic() - started) * 1000)
            if not done.stdout.startswith(b"Status: 200 "):
                sys.exit(f"{program} did not answer {operation.split('>')[0]}:\n{done.stdout[:600]!r}")
    finally:
        case.close()
    return statistics.median(times)


def stripped_size(binary: Path, strip: str) -> int:
    with tempfile.TemporaryDirectory() as folder:
        copy = Path(folder) / binary.name
        subprocess.run([strip, "-o", str(copy), str(binary)], check=True)
        return copy.stat().st_size


def needed(binary: Path, readelf: str) -> list[str]:
    dynamic = subprocess.run([readelf, "-d", str(binary)], capture_output=True, text=True,
                             check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)


def fleet_times(build: Path, cameras: int, runs: int) -> tuple[float, float, float]:
    """Medians of runs: the wall time of a single save of one camera with curl, of
    ansible-playbook converging every camera of the fleet (each a change), and of one that finds
    nothing to change."""
    os.environ.update({"SENSOR_CGI": str(build / "sensor.cgi"),
                       "IMGSETD": str(build / "tools" / "imgsetd"),
                       "SETTINGS_SCHEMA": str(build / "tools" / "settings-schema")})
    from fleet import Fleet, task_results

    fleet = Fleet(cameras)
    try:
        camera = next(iter(fleet.cameras.values()))
        saves, converges, idle = [], [], []
        for run in range(runs):
            value = 140 + run % 2
            started = time.monotonic()
            done = subprocess.run(
                ["curl", "-sS", "--cacert", camera.certificate, "-u", f"admin:{camera.password}",
                 "-d", f"brightness={value + 2}", camera.url + "/cgi-bin/sensor.cgi"],
                capture_output=True, check=True)
            saves.append(time.monotonic() - started)
            if not done.stdout.endswith(b"}"):
                sys.exit(f"the single save did not answer with the report: {done.stdout!r}")
            playbook = fleet.playbook("converge", [{"sensorcgi.camera.image_settings": {
                "settings": {"brightness": value}}}])
            for times, changes in ((converges, cameras), (idle, 0)):
                started = time.monotonic()
                done = fleet.play(playbook)
                times.append(time.monotonic() - started)
                changed = sum(1 for result in task_results(done)[0].values() if result["changed"])
                if done.returncode != 0 or changed != changes:
                    sys.exit(f"the fleet's run changed {changed} cameras, not {changes}:\n"
                             f"{done.stdout[-2000:]}{done.stderr[-2000:]}")
        return statistics.median(saves), statistics.median(converges), statistics.median(idle)
    finally:
        fleet.close()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cgi", type=Path, required=True, help="host sensor.cgi, linked as the target")
    parser.add_argument("--plain-cgi", type=Path, required=True,
                        help="host sensor.cgi of a plain Release build, without a preset")
    parser.add_argument("--c-program", type=Path, required=True, help="the C yardstick")
    parser.add_argument("--spawner", type=Path, required=True, help="the benchmark's runner")
    parser.add_argument("--armhf-cgi", type=Path, required=True, help="the armhf sensor.cgi")
    parser.add_argument("--onvif-cgi", type=Path, help="host onvif.cgi, linked as the target")
    parser.add_argument("--plain-onvif-cgi", type=Path,
                        help="host onvif.cgi of a plain Release build, without a preset")
    parser.add_argument("--armhf-onvif-cgi", type=Path, help="the armhf onvif.cgi")
    parser.add_argument("--runs", type=int, default=1000, help="measured report runs of each")
    parser.add_argument("--save-runs", type=int, default=5)
    parser.add_argument("--preview-runs", type=int, default=50)
    parser.add_argument("--body-runs", type=int, default=5, help="runs of each bounded body")
    parser.add_argument("--fleet-build", type=Path,
                        help="the build (sensor.cgi, tools/imgsetd, tools/settings-schema) of the "
                             "fleet of demo cameras that the Ansible collection converges")
    parser.add_argument("--fleet-runs", type=int, default=3)
    args = parser.parse_args()

    yardstick = args.c_program.resolve()
    # The budgets hold for both builds: the one linked as the target, and the one an integrator
    # gets without a preset.
    builds = (("host-size", args.cgi.resolve()), ("plain Release", args.plain_cgi.resolve()))
    cgi = builds[0][1]
    for name, program in builds:
        if output_of(REPORT, program) != output_of(REPORT, yardstick):
            sys.exit(f"the C program's report differs from the {name} sensor.cgi's; the "
                     "comparison would be void")

    rows: list[tuple[str, str, str, str, str, str]] = []
    missed = []

    def budget_row(label, ours, theirs, shown, limit):
        ratio = ours / theirs
        ok = ratio <= limit
        if not ok:
            missed.append(label)
        rows.append((label, shown(ours), shown(theirs), f"{ratio:.2f}", f"<= {limit:.2f}x",
                     "ok" if ok else "MISSED"))

    size = stripped_size(args.armhf_cgi, "arm-linux-gnueabihf-strip")
    size_ok = size <= SIZE_BUDGET_KIB * 1024
    if not size_ok:
        missed.append("size")
    rows.append(("size of the stripped armhf sensor.cgi", f"{size / 1024:.1f} KiB", "", "",
                 f"<= {SIZE_BUDGET_KIB} KiB", "ok" if size_ok else "MISSED"))

    ir_c = instructions(REPORT, yardstick)
    ir_reports = {}  # each build's, for onvif.cgi's rows
    for name, program in builds:
        ir = instructions(REPORT, program)
        ir_reports[name] = ir
        budget_row(f"report ({name}): instructions (callgrind)", ir, ir_c, lambda v: f"{v:,}",
                   INSTRUCTIONS_BUDGET)

    programs = [program for _, program in builds] + [yardstick]
    all_runs, floor = spawn_runs(args.spawner.resolve(), REPORT, programs, args.runs,
                                 warmup=max(10, args.runs // 20))
    runs_c = all_runs[-1]
    for name, r in zip([f"sensor.cgi ({name})" for name, _ in builds] + ["C program"], all_runs):
        if r.statuses != {0}:
            sys.exit(f"{name} ended with status {sorted(r.statuses)} in the report runs")
    for (name, _), runs_cgi in zip(builds, all_runs):
        budget_row(f"report ({name}): wall time, median of {args.runs}", runs_cgi.wall_median,
                   runs_c.wall_median, lambda v: f"{v:.0f} us", WALL_BUDGET)
        budget_row(f"report ({name}): peak resident memory", runs_cgi.peak_median,
                   runs_c.peak_median, lambda v: f"{v:.0f} KiB", MEMORY_BUDGET)
        rows.append((f"report ({name}): CPU time user+sys, mean", f"{runs_cgi.cpu_mean:.0f} us",
                     f"{runs_c.cpu_mean:.0f} us", f"{runs_cgi.cpu_mean / runs_c.cpu_mean:.2f}",
                     "", ""))

    for label, request, count in (("save", SAVE, args.save_runs), ("preview", PREVIEW,
                                                                   args.preview_runs)):
        if not output_of(request, cgi).endswith(b"}"):
            sys.exit(f"sensor.cgi did not answer the {label} with its report")
        (r,), _ = spawn_runs(args.spawner.resolve(), request, [cgi], count, warmup=1)
        if r.statuses != {0}:
            sys.exit(f"sensor.cgi ended with status {sorted(r.statuses)} in the {label} runs")
        rows.append((f"{label}: CPU time user+sys, mean of {count}", f"{r.cpu_mean:.0f} us", "",
                     "", "", f"(wall {r.wall_median / 1000:.0f} ms with its waits)"))
        rows.append((f"{label}: peak resident memory, most of {count}; peak heap (DHAT)",
                     f"{max(r.peak_kib)} KiB; {peak_heap(request, cgi):,} B", "", "", "", ""))
        rows.append((f"{label}: instructions (callgrind)", f"{instructions(request, cgi):,}", "",
                     "", "", ""))

    # The memory ceiling of a form body: the costliest the bound lets in.
    ceiling = 0
    for label, request in BODIES:
        (r,), _ = spawn_runs(args.spawner.resolve(), request, [cgi], args.body_runs, warmup=1)
        heap = peak_heap(request, cgi)
        if len(request.body) <= BODY_LIMIT:
            ceiling = max(ceiling, heap)
        rows.append((f"body of {len(request.body)} B, {label}: peak resident memory, most of "
                     f"{args.body_runs}; peak heap (DHAT)", f"{max(r.peak_kib)} KiB; {heap:,} B",
                     "", "", "", f"(exit status {', '.join(str(s) for s in sorted(r.statuses))})"))
    ceiling_ok = ceiling <= BODY_HEAP_BUDGET_KIB * 1024
    if not ceiling_ok:
        missed.append("body memory ceiling")
    rows.append((f"memory ceiling of a body of at most {BODY_LIMIT} B: its peak heap",
                 f"{ceiling:,} B", "", "", f"<= {BODY_HEAP_BUDGET_KIB} KiB",
                 "ok" if ceiling_ok else "MISSED"))

    # Each build's onvif.cgi against its own sensor.cgi, whose figures stand in the C program's
    # column.
    onvif_builds = [(name, onvif.resolve(), cgi_of) for (name, cgi_of), onvif in
                    zip(builds, (args.onvif_cgi, args.plain_onvif_cgi)) if onvif]
    for name, onvif, cgi_of in onvif_builds:
        budget_row(f"onvif.cgi ({name}) GetImagingSettings vs sensor.cgi report: instructions",
                   instructions(onvif_request(ONVIF_READ), onvif), ir_reports[name],
                   lambda v: f"{v:,}", ONVIF_READ_BUDGET)
        budget_row(f"onvif.cgi ({name}) SetImagingSettings save vs sensor.cgi save: instructions",
                   instructions(onvif_request(ONVIF_SAVE), onvif), instructions(SAVE, cgi_of),
                   lambda v: f"{v:,}", ONVIF_SAVE_BUDGET)
        budget_row(f"onvif.cgi ({name}) GetNetworkInterfaces vs GetImagingSettings: wall time, "
                   f"median of {ONVIF_WALL_RUNS}",
                   onvif_wall_ms(ONVIF_INTERFACES, DEVICE_SERVICE, onvif, ONVIF_WALL_RUNS),
                   onvif_wall_ms(ONVIF_READ, "http://www.onvif.org/ver20/imaging/wsdl", onvif,
                                 ONVIF_WALL_RUNS),
                   lambda v: f"{v:.1f} ms", ONVIF_INTERFACES_BUDGET)
        # Guessing the ONVIF password through each server as shipped.
        os.environ["SENSOR_CGI"], os.environ["ONVIF_CGI"] = str(cgi), str(onvif)
        for kind in ("lighttpd", "busybox"):
            rate, unchecked = rate_behind(kind)
            within = rate <= GUESS_CEILING_PER_SECOND
            if not within:
                missed.append(f"ONVIF guesses behind {kind}")
            rows.append((f"onvif.cgi wrong logins checked per second behind {kind}, {AT_ONCE} at "
                         f"once for {SECONDS} s ({unchecked} more told to come back)",
                         f"{rate:.1f}/s", "", "", f"<= {GUESS_CEILING_PER_SECOND}/s",
                         "ok" if within else "MISSED"))
        # From many addresses (busybox's configuration lets only 127.0.0.1 in).
        rate, unchecked = rate_behind("lighttpd", SOURCES)
        within = rate <= MANY_CEILING_PER_SECOND
        if not within:
            missed.append("ONVIF guesses from many addresses")
        rows.append((f"onvif.cgi wrong logins checked per second behind lighttpd from {SOURCES} "
                     f"addresses, {AT_ONCE} at once for {SECONDS} s ({unchecked} more told to come "
                     "back)", f"{rate:.1f}/s", "", "", f"<= {MANY_CEILING_PER_SECOND}/s",
                     "ok" if within else "MISSED"))
    if args.armhf_onvif_cgi:
        size = stripped_size(args.armhf_onvif_cgi, "arm-linux-gnueabihf-strip")
        rows.append(("size of the stripped armhf onvif.cgi", f"{size / 1024:.1f} KiB", "", "", "",
                     ""))

    if args.fleet_build:
        save, converge, idle = fleet_times(args.fleet_build.resolve(), FLEET_CAMERAS,
                                           args.fleet_runs)
        budget_row(f"fleet: {FLEET_CAMERAS} cameras converged by ansible-playbook, forks "
                   f"{FLEET_CAMERAS}, vs one save with curl: wall time, median of "
                   f"{args.fleet_runs}", converge, save, lambda v: f"{v:.2f} s", FLEET_BUDGET)
        rows.append((f"fleet: {FLEET_CAMERAS} cameras with nothing to change (reads only)",
                     f"{idle:.2f} s", "", "", "", ""))

    header = ("measure", "sensor.cgi", "C program", "ratio", "budget", "result")
    print_table(header, rows)
    print()
    print(f"armhf sensor.cgi needs at run time: {', '.join(needed(args.armhf_cgi, 'arm-linux-gnueabihf-readelf'))}")
    for name, program in builds:
        print(f"host sensor.cgi ({name}) needs at run time: "
              f"{', '.join(needed(program, 'readelf'))}")
    if args.armhf_onvif_cgi:
        print(f"armhf onvif.cgi needs at run time: "
              f"{', '.join(needed(args.armhf_onvif_cgi, 'arm-linux-gnueabihf-readelf'))}")
    print(f"peak memory floor of the runner itself: {floor} KiB")
    if missed:
        print(f"budgets missed: {', '.join(missed)}")
        return 1
    print("all budgets hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
