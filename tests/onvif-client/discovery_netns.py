"""The discovery responder's scenarios, run inside a network namespace of test_discovery.py's own
(unshare -rn) whose loopback takes multicast: the responder runs in a bubblewrap sandbox with the
case's /defconf, as an unprivileged user, and this script reports what it saw as one JSON line
for the test to judge.
    python3 discovery_netns.py SCENARIO CASE_ROOT RESPONDER [OPTIONS...]
SCENARIO: clients (Hello, both npm probes, Bye), hostile (bad packets, a flood, a spoofed
sender), silent (DISCOVERABLE=0), follow (the settings file onvif.cgi writes, changed while the
responder runs)."""

from __future__ import annotations

import json
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import uuid
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tools"))

from sandbox import Case  # noqa: E402

GROUP = "239.255.255.250"
PORT = 3702
WAIT = 10  # seconds any one awaited datagram may take on a loaded machine
DISCOVERY = "http://schemas.xmlsoap.org/ws/2005/04/discovery"
# An unprivileged user of the sandbox's own user namespace.
NOBODY = "65534"


def probe(message_id: str, body: str = "<d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe>",
          action: str = "Probe", prolog: str = "") -> bytes:
    return (prolog + '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"'
            ' xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing"'
            f' xmlns:d="{DISCOVERY}" xmlns:dn="http://www.onvif.org/ver10/network/wsdl">'
            f"<s:Header><a:MessageID>{message_id}</a:MessageID>"
            f"<a:Action>{DISCOVERY}/{action}</a:Action></s:Header>"
            f"<s:Body>{body}</s:Body></s:Envelope>").encode()


def observer() -> socket.socket:
    """A socket in the group on the loopback, as another device listening would be."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("0.0.0.0", PORT))
    mreqn = (socket.inet_aton(GROUP) + socket.inet_aton("0.0.0.0")
             + struct.pack("=i", socket.if_nametoindex("lo")))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreqn)
    sock.settimeout(WAIT)
    return sock


def sender(address: str = "127.0.0.1") -> socket.socket:
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, 0))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
    sock.settimeout(WAIT)
    return sock


def wait_for(sock: socket.socket, word: bytes) -> bytes:
    """The next datagram that holds word; what came before it is left behind."""
    while True:
        data = sock.recv(65536)
        if word in data:
            return data


def start(case_root: str, responder: str, options: list[str]) -> subprocess.Popen:
    case = Case(root=Path(case_root))
    command = case.command(binds=["--unshare-user", "--uid", NOBODY, "--gid", NOBODY],
                           program=responder) + options
    return subprocess.Popen(command, stderr=subprocess.PIPE)


def innermost(pid: int) -> int:
    """The last of the process's line of children: the responder below bubblewrap's own."""
    for _ in range(8):
        children = Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
        if not children:
            return pid
        pid = int(children[0])
    return pid


def stop(process: subprocess.Popen) -> tuple[int, str]:
    # Bubblewrap passes no signal on: the responder itself is told to stop, as init would.
    os.kill(innermost(process.pid), signal.SIGTERM)
    _, err = process.communicate(timeout=WAIT)
    return process.returncode, err.decode(errors="replace")


def spoofed(source: str, port: int, payload: bytes) -> bytes:
    """An IPv4 UDP datagram to the group that claims to come from source:port (the checksum 0,
    which IPv4 allows)."""
    udp = struct.pack("!HHHH", port, PORT, 8 + len(payload), 0) + payload
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 1, socket.IPPROTO_UDP, 0,
                         socket.inet_aton(source), socket.inet_aton(GROUP))
    return header + udp


def drain(sock: socket.socket) -> list[bytes]:
    got = []
    while select.select([sock], [], [], 0)[0]:
        got.append(sock.recv(65536))
    return got


def clients(case_root: str, responder: str, options: list[str]) -> dict:
    watch = observer()
    process = start(case_root, responder, options)
    report: dict = {"hello": wait_for(watch, b"/discovery/Hello").decode()}
    for client in ("onvif", "node-onvif"):
        done = subprocess.run(["node", str(HERE / "probe.js"), client], capture_output=True,
                              text=True, timeout=60)
        report[client] = json.loads(done.stdout.strip().splitlines()[-1]) if done.stdout else {
            "error": done.stderr}
    # A Resolve by the address the Hello gave.
    hello = report["hello"]
    address = hello.split("<a:Address>", 1)[1].split("</a:Address>", 1)[0]
    ask = sender()
    ask.sendto(probe(f"urn:uuid:{uuid.uuid4()}", action="Resolve",
                     body=f"<d:Resolve><a:EndpointReference><a:Address>{address}</a:Address>"
                          "</a:EndpointReference></d:Resolve>"), (GROUP, PORT))
    report["resolve"] = ask.recv(65536).decode()
    report["status"], report["stderr"] = stop(process)
    report["bye"] = wait_for(watch, b"/discovery/Bye").decode()
    return report


def hostile(case_root: str, responder: str, options: list[str]) -> dict:
    watch = observer()
    process = start(case_root, responder, options)
    wait_for(watch, b"/discovery/Hello")
    report: dict = {}
    attacker = sender()
    bad = {
        "oversize": probe("urn:uuid:big", body="<d:Probe/>" + " " * 5000),
        "doctype": probe("urn:uuid:dtd", prolog='<!DOCTYPE s:Envelope [<!ENTITY e "x">]>'),
        "billion laughs": probe("urn:uuid:laughs", prolog='<!DOCTYPE s:Envelope [<!ENTITY a "aaaa">'
                                '<!ENTITY b "&a;&a;&a;&a;">]>', body="<d:Probe>&b;</d:Probe>"),
        "deep": probe("urn:uuid:deep", body="<d:Probe>" + "<x>" * 40 + "</x>" * 40 + "</d:Probe>"),
        "unknown action": probe("urn:uuid:other", action="Subscribe", body="<d:Subscribe/>"),
        "a type not served": probe("urn:uuid:display", body="<d:Probe><d:Types>dn:NetworkVideoDisplay"
                                   "</d:Types></d:Probe>"),
        "not XML": b"\x00\xff" * 100,
    }
    for payload in bad.values():
        attacker.sendto(payload, (GROUP, PORT))
    # Datagrams are served in order: once this one is answered, the ones before it were read.
    attacker.sendto(probe("urn:uuid:good"), (GROUP, PORT))
    first = attacker.recv(65536)
    report["answered_first"] = "urn:uuid:good" if b"urn:uuid:good" in first else first.decode(errors="replace")

    # A flood from one address, from many ports: its bucket is spent once.
    flood = [sender() for _ in range(10)]
    for i in range(60):
        flood[i % len(flood)].sendto(probe(f"urn:uuid:flood-{i}"), (GROUP, PORT))
    marker = sender("127.0.0.2")
    marker.sendto(probe("urn:uuid:after-flood"), (GROUP, PORT))
    wait_for(marker, b"urn:uuid:after-flood")
    report["flood_answers"] = sum(len(drain(s)) for s in flood) + len(drain(attacker))

    # Probes that claim to come from a victim: the victim gets its burst and no more.
    victim = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    victim.bind(("127.0.0.9", 40000))
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    for i in range(60):
        raw.sendto(spoofed("127.0.0.9", 40000, probe(f"urn:uuid:spoof-{i}")), (GROUP, 0))
    marker.sendto(probe("urn:uuid:after-spoof"), (GROUP, PORT))
    wait_for(marker, b"urn:uuid:after-spoof")
    answers = drain(victim)
    report["victim_answers"] = len(answers)
    report["victim_bytes"] = sum(len(a) for a in answers)
    report["status"], report["stderr"] = stop(process)
    return report


def silent(case_root: str, responder: str, options: list[str]) -> dict:
    watch = observer()
    process = start(case_root, responder, options)
    line = process.stderr.readline().decode(errors="replace")
    asker = sender()
    asker.sendto(probe("urn:uuid:anyone"), (GROUP, PORT))
    # Nothing of the responder's is on the port: a socket without SO_REUSEADDR can take it.
    try:
        plain = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        plain.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        plain.bind(("::", PORT))
        port_taken = False
    except OSError:
        port_taken = True
    status, err = stop(process)
    return {"line": line, "port_taken": port_taken, "status": status, "stderr": err,
            "announced": [d.decode(errors="replace") for d in drain(watch)
                          if b"/discovery/Hello" in d or b"Matches" in d]}


def write_settings(case_root: str, text: str) -> None:
    """The settings file replaced whole, as onvif.cgi's saver does (a copy renamed over it)."""
    folder = Path(case_root) / "sysconf"
    copy = folder / "onvif-discovery.conf.new"
    copy.write_text(text)
    copy.chmod(0o644)
    os.replace(copy, folder / "onvif-discovery.conf")


def follow(case_root: str, responder: str, options: list[str]) -> dict:
    watch = observer()
    process = start(case_root, responder, options)
    wait_for(watch, b"/discovery/Hello")
    report: dict = {}
    scoped = ("<d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types>"
              "<d:Scopes>onvif://www.onvif.org/location/hall</d:Scopes></d:Probe>")
    # A configurable scope matched once it is set: the change is queued before the Probe is.
    write_settings(case_root, "SCOPES=onvif://www.onvif.org/location/hall\n")
    asker = sender()
    asker.sendto(probe("urn:uuid:scoped", body=scoped), (GROUP, PORT))
    report["scoped"] = wait_for(asker, b"urn:uuid:scoped").decode()
    # Switched off: a Bye, and a Probe then goes unanswered (it would be answered before the one
    # sent after the switch back, which is).
    write_settings(case_root, "DISCOVERABLE=0\nSCOPES=onvif://www.onvif.org/location/hall\n")
    report["bye"] = wait_for(watch, b"/discovery/Bye").decode()
    late = sender("127.0.0.3")
    late.sendto(probe("urn:uuid:while-silent"), (GROUP, PORT))
    write_settings(case_root, "DISCOVERABLE=1\n")
    report["hello"] = wait_for(watch, b"/discovery/Hello").decode()
    late.sendto(probe("urn:uuid:after"), (GROUP, PORT))
    report["answers"] = [late.recv(65536).decode()]
    report["answers"] += [d.decode() for d in drain(late)]
    report["status"], report["stderr"] = stop(process)
    return report


if __name__ == "__main__":
    scenario, root, program, *rest = sys.argv[1:]
    result = {"clients": clients, "hostile": hostile, "silent": silent, "follow": follow}[scenario](root, program, rest)
    print(json.dumps(result))
