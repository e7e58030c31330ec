"""The discovery responder's scenarios, run inside a network namespace of test_discovery.py's own
(unshare -rn) whose loopback takes multicast: the responder runs in a bubblewrap sandbox with the
case's /defconf, as an unprivileged user, and this script reports what it saw as one JSON line
for the test to judge.
    python3 discovery_netns.py SCENARIO CASE_ROOT RESPONDER [OPTIONS...]
SCENARIO: clients (Hello, both npm probes, Bye), hostile (bad packets, a flood, a spoofed
sender), silent (DISCOVERABLE=0), lan (a second namespace joined to this one by a veth pair, as
another machine on the camera's network: what the responder answers there and what it names),
follow (the settings file onvif.cgi writes, changed while the responder runs)."""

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


# The camera's side of the veth pair and the other machine's, on one network, with a global IPv6
# address beside the link-local ones. OUTSIDE is the other machine's second address, off the
# camera's network (a router's client, say), routed to it through the veth.
CAMERA, CAMERA6, CAMERA_LINK = "192.0.2.1", "2001:db8::1", "fe80::1"
PEER, PEER_LINK, OUTSIDE = "192.0.2.2", "fe80::2", "198.51.100.9"
GROUP6 = "ff02::c"


def ip(*commands: str) -> None:
    for command in commands:
        subprocess.run(["ip", *command.split()], check=True)


def peer_side(channel: int) -> None:
    """Runs in the other machine's namespace: waits for its end of the pair, gives it its
    addresses, and hands its sockets over the channel; then holds the namespace until told."""
    ip("link set lo up")
    print("ready", flush=True)
    sys.stdin.readline()
    ip("link set peer0 addrgenmode none", f"addr add {PEER}/24 dev peer0",
       f"addr add {OUTSIDE}/32 dev peer0", f"addr add {PEER_LINK}/64 dev peer0 nodad",
       "link set peer0 up", "-6 route add ff00::/8 dev peer0 table local")
    index = socket.if_nametoindex("peer0")
    sockets = []
    for address in (PEER, OUTSIDE):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((address, 0))
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF,
                        socket.inet_aton(GROUP) + socket.inet_aton(address) + struct.pack("=i", index))
        sockets.append(sock)
    six = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    six.bind((PEER_LINK, 0, 0, index))
    six.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, index)
    sockets.append(six)
    group = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    group.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    group.bind((GROUP, PORT))
    group.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     socket.inet_aton(GROUP) + socket.inet_aton("0.0.0.0") + struct.pack("=i", index))
    sockets.append(group)
    out = socket.socket(fileno=channel)
    socket.send_fds(out, [str(index).encode()], [s.fileno() for s in sockets])
    sys.stdin.readline()


class Peer:
    """The other machine: its namespace held by a helper, its sockets in this process (a socket
    keeps the namespace it was made in). v4, outside, v6: senders; group: in the group on its
    link, as a client waiting for Hello."""

    def __init__(self):
        mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        self.helper = subprocess.Popen(
            ["unshare", "-n", sys.executable, __file__, "peer", str(theirs.fileno())],
            pass_fds=[theirs.fileno()], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        theirs.close()
        assert self.helper.stdout.readline().strip() == "ready"
        ip(f"link add cam0 type veth peer name peer0 netns {self.helper.pid}",
           "link set cam0 addrgenmode none", f"addr add {CAMERA}/24 dev cam0",
           f"addr add {CAMERA6}/64 dev cam0 nodad", f"addr add {CAMERA_LINK}/64 dev cam0 nodad",
           "link set cam0 up", "route add 198.51.100.0/24 dev cam0")
        self.helper.stdin.write("go\n")
        self.helper.stdin.flush()
        mine.settimeout(WAIT * 3)
        index, fds, _, _ = socket.recv_fds(mine, 16, 8)
        self.index = int(index)  # peer0's, in the other namespace
        self.v4, self.outside, self.v6, self.group = (socket.socket(fileno=fd) for fd in fds)
        for sock in (self.v4, self.outside, self.v6, self.group):
            sock.settimeout(WAIT)

    def close(self) -> None:
        self.helper.stdin.close()
        self.helper.wait(timeout=WAIT)


def udp_counters() -> dict[str, int]:
    """This namespace's UDP counters: InDatagrams counts each datagram put on a socket's queue,
    OutDatagrams each one sent."""
    lines = [line.split() for line in Path("/proc/net/snmp").read_text().splitlines()
             if line.startswith("Udp:")]
    return dict(zip(lines[0][1:], map(int, lines[1][1:])))


def delivered(before: dict[str, int], count: int) -> None:
    """Waits until count more datagrams were put on this namespace's sockets' queues."""
    deadline = WAIT * 100
    while udp_counters()["InDatagrams"] - before["InDatagrams"] < count:
        deadline -= 1
        assert deadline > 0, "the datagrams never arrived"
        select.select([], [], [], 0.01)


def silence(before: dict[str, int], marker: socket.socket, to: tuple, own: int) -> int:
    """Once the datagrams sent since before were queued, a marker Probe that must be answered:
    its answer read, those before it were read too (the responder serves in order). What this
    namespace sent since before besides that answer and own datagrams of the test's: the
    responder's answers to what it should not have answered."""
    marker.sendto(probe("urn:uuid:marker"), to)
    wait_for(marker, b"urn:uuid:marker")
    return udp_counters()["OutDatagrams"] - before["OutDatagrams"] - own - 1


def xaddrs_of(answer: bytes) -> list[str]:
    text = answer.decode(errors="replace")
    return text.split("<d:XAddrs>", 1)[1].split("</d:XAddrs>", 1)[0].split() if "<d:XAddrs>" in text else []


def lan(case_root: str, responder: str, options: list[str]) -> dict:
    peer = Peer()
    report: dict = {}
    # Another program of the camera in the group on the LAN: the kernel then takes the group's
    # datagrams in on it, for every socket of the port that does not say otherwise.
    bystander = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    bystander.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    bystander.bind((GROUP, PORT))
    bystander.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                         socket.inet_aton(GROUP) + socket.inet_aton(CAMERA) + struct.pack("=i", 0))
    bystander.settimeout(WAIT)

    # A responder on the loopback alone: silent to the LAN, by multicast and by unicast.
    watch = observer()
    process = start(case_root, responder, options + ["-i", "lo"])
    report["lo_hello"] = xaddrs_of(wait_for(watch, b"/discovery/Hello"))
    before = udp_counters()
    peer.v4.sendto(probe("urn:uuid:lan-multicast"), (GROUP, PORT))
    peer.v4.sendto(probe("urn:uuid:lan-unicast"), (CAMERA, PORT))
    wait_for(bystander, b"urn:uuid:lan-multicast")
    delivered(before, 2)
    report["lo_extra_sent"] = silence(before, sender(), (GROUP, PORT), own=1)
    report["lo_answers_on_lan"] = len(drain(peer.v4))
    report["lo_status"], report["lo_stderr"] = stop(process)
    drain(watch)

    # A responder on the veth: it names the veth's addresses, and nothing from off its network
    # is answered.
    process = start(case_root, responder, options + ["-i", "cam0"])
    report["lan_hello"] = xaddrs_of(wait_for(peer.group, b"/discovery/Hello"))
    peer.v4.sendto(probe("urn:uuid:lan-multicast"), (GROUP, PORT))
    report["lan_multicast"] = xaddrs_of(wait_for(peer.v4, b"urn:uuid:lan-multicast"))
    peer.v4.sendto(probe("urn:uuid:lan-unicast"), (CAMERA, PORT))
    report["lan_unicast"] = xaddrs_of(wait_for(peer.v4, b"urn:uuid:lan-unicast"))
    peer.v6.sendto(probe("urn:uuid:lan-six"), (GROUP6, PORT, 0, peer.index))
    report["lan_six"] = xaddrs_of(wait_for(peer.v6, b"urn:uuid:lan-six"))
    before = udp_counters()
    peer.outside.sendto(probe("urn:uuid:outside-multicast"), (GROUP, PORT))
    peer.outside.sendto(probe("urn:uuid:outside-unicast"), (CAMERA, PORT))
    wait_for(bystander, b"urn:uuid:outside-multicast")
    delivered(before, 3)
    report["outside_extra_sent"] = silence(before, peer.v4, (GROUP, PORT), own=0)
    report["outside_answers"] = len(drain(peer.outside))
    report["lan_status"], report["lan_stderr"] = stop(process)
    peer.close()
    return report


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
    if sys.argv[1] == "peer":
        peer_side(int(sys.argv[2]))
        sys.exit(0)
    scenario, root, program, *rest = sys.argv[1:]
    result = {"clients": clients, "hostile": hostile, "silent": silent, "lan": lan,
              "follow": follow}[scenario](root, program, rest)
    print(json.dumps(result))
