"""An honest WS-Discovery prober's answers while forged senders flood onvif-discovery: in a
network namespace of its own (unshare -rn) whose loopback takes multicast, the responder in the
test sandbox; FORGED made-up addresses of the loopback's network send matching Probes to the group
at about RATE a second between them (raw IPv4 datagrams), while one client probes once a second
from an address of its own, PROBES times, each answer awaited up to a second. The same client is
measured first with no flood. Prints one table (answers of the honest client, the flood's rate,
the responder's answers a second over all); exits 1 when the flood leaves the honest client fewer
than FLOOR of its quiet answers, or the responder sends more than its bound over all.
    bench/discovery_flood.py [--discovery PATH] [--probes N]
"""

from __future__ import annotations

import argparse
import os
import socket
import struct
import subprocess
import sys
import time
import uuid
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tools"))

from sandbox import FILE_MODE, Case  # noqa: E402
from table import print_table  # noqa: E402

GROUP, PORT = "239.255.255.250", 3702
FORGED, RATE = 50, 1900
HONEST = "127.0.0.200"
FLOOR = 0.9
# The responder's bound over all senders (sender_limit.h): answers a second, and at once.
ALL_PER_SECOND, ALL_BURST = 10, 32
NETWORK = ("ip link set lo up && ip link set lo multicast on && "
           "ip route add 239.0.0.0/8 dev lo src 127.0.0.1")
PROBE = ('<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"'
         ' xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing"'
         ' xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery"'
         ' xmlns:dn="http://www.onvif.org/ver10/network/wsdl">'
         "<s:Header><a:MessageID>{id}</a:MessageID>"
         "<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action></s:Header>"
         "<s:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></s:Body>"
         "</s:Envelope>")


def spoofed(source: str, payload: bytes) -> bytes:
    udp = struct.pack("!HHHH", 40000, PORT, 8 + len(payload), 0) + payload
    return struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 1, socket.IPPROTO_UDP, 0,
                       socket.inet_aton(source), socket.inet_aton(GROUP)) + udp


def flood(seconds: float) -> None:
    """Inside the namespace: the forged Probes, paced every 10 ms; prints how many it sent."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    packets = [spoofed(f"127.0.1.{i + 1}", PROBE.format(id=f"urn:uuid:{uuid.uuid4()}").encode())
               for i in range(FORGED)]
    started = time.monotonic()
    sent = 0
    while (elapsed := time.monotonic() - started) < seconds:
        while sent < elapsed * RATE:
            raw.sendto(packets[sent % FORGED], (GROUP, 0))
            sent += 1
        time.sleep(0.01)
    print(sent / (time.monotonic() - started), flush=True)


def out_datagrams() -> int:
    lines = [line.split() for line in Path("/proc/net/snmp").read_text().splitlines()
             if line.startswith("Udp:")]
    return dict(zip(lines[0][1:], map(int, lines[1][1:])))["OutDatagrams"]


def honest(probes: int) -> int:
    asker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    asker.bind((HONEST, 0))
    asker.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(HONEST))
    answered = 0
    for _ in range(probes):
        started = time.monotonic()
        message_id = f"urn:uuid:{uuid.uuid4()}".encode()
        asker.sendto(PROBE.format(id=message_id.decode()).encode(), (GROUP, PORT))
        while (left := 1.0 - (time.monotonic() - started)) > 0:
            asker.settimeout(left)
            try:
                if message_id in asker.recv(65536):
                    answered += 1
                    break
            except socket.timeout:
                break
        time.sleep(max(0.0, 1.0 - (time.monotonic() - started)))
    return answered


def inside(responder: str, probes: int) -> None:
    """Inside the namespace: the responder, the quiet run, then the flooded one."""
    case = Case()
    case.write("/defconf/onvif.conf", "ENDPOINT_UUID=0a1b2c3d-0000-4000-8000-0000000000f1\n",
               FILE_MODE)
    command = case.command(binds=["--unshare-user", "--uid", "65534", "--gid", "65534"],
                           program=responder) + ["-i", "lo"]
    process = subprocess.Popen(command, stderr=subprocess.PIPE, text=True)
    try:
        if not any("answering on" in line for line in process.stderr):
            raise SystemExit(f"{responder} did not start")
        quiet = honest(probes)
        before, started = out_datagrams(), time.monotonic()
        flooder = subprocess.Popen([sys.executable, __file__, "--flood", str(probes + 1)],
                                   stdout=subprocess.PIPE, text=True)
        flooded = honest(probes)
        rate = float(flooder.communicate()[0])
        # The honest prober's own Probes leave from this namespace too.
        answers = (out_datagrams() - before - probes) / (time.monotonic() - started)
    finally:
        process.terminate()  # bubblewrap's own end takes the responder with it
        process.wait()
    print(f"{quiet} {flooded} {rate:.0f} {answers:.1f}")


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--discovery", default=str(REPO / "build" / "default" / "onvif-discovery"))
    parser.add_argument("--probes", type=int, default=20)
    parser.add_argument("--flood", type=float, help=argparse.SUPPRESS)
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.flood is not None:
        flood(args.flood)
        return 0
    if args.inside:
        inside(os.path.realpath(args.discovery), args.probes)
        return 0
    done = subprocess.run(["unshare", "-rn", "sh", "-c", NETWORK + ' && exec "$@"', "sh",
                           sys.executable, __file__, "--inside", "--discovery", args.discovery,
                           "--probes", str(args.probes)], capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        return 1
    quiet, flooded, rate, answers = done.stdout.split()[-4:]
    # The flooded run lasts about a second a probe: the burst counts once over it.
    bound = ALL_PER_SECOND + ALL_BURST / args.probes
    ok = int(quiet) > 0 and int(flooded) >= FLOOR * int(quiet) and float(answers) <= bound
    print_table(("onvif-discovery under a forged flood", "measured", "bound"), [
        ("honest prober's answers, no flood", f"{quiet} of {args.probes}", ""),
        (f"honest prober's answers, {FORGED} forged senders", f"{flooded} of {args.probes}",
         f"at least {FLOOR:.0%} of the quiet ones"),
        ("the flood's Probes a second", rate, f"about {RATE}"),
        ("the responder's answers a second over all, flooded", answers,
         f"{ALL_PER_SECOND} (and a burst of {ALL_BURST})"),
    ])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
