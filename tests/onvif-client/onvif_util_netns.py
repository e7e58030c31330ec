"""onvif-util (Debian's onvif-tools) against onvif.cgi behind lighttpd, run inside a network
namespace of test_onvif_util.py's own (unshare -rn) whose loopback takes multicast. The tool finds
a camera by WS-Discovery before it logs in, so a small responder here answers its Probe with the
server's address; the tool then runs the commands given on its standard input, each a login of
its own. Prints what the tool wrote, as one JSON line.
    python3 onvif_util_netns.py COMMAND..."""

from __future__ import annotations

import json
import re
import socket
import subprocess
import sys
import threading
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tools"))

from sandbox import Case  # noqa: E402
from webserver import serving  # noqa: E402

GROUP = "239.255.255.250"
PORT = 3702
MATCH = """<?xml version="1.0" encoding="UTF-8"?>
<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"
 xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing"
 xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery"
 xmlns:dn="http://www.onvif.org/ver10/network/wsdl"><s:Header>
<a:MessageID>urn:uuid:6b1f3c2e-0000-4000-8000-000000000001</a:MessageID>
<a:RelatesTo>{relates}</a:RelatesTo>
<a:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:To>
<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</a:Action>
</s:Header><s:Body><d:ProbeMatches><d:ProbeMatch>
<a:EndpointReference><a:Address>urn:uuid:6b1f3c2e-0000-4000-8000-0000000000aa</a:Address></a:EndpointReference>
<d:Types>dn:NetworkVideoTransmitter</d:Types>
<d:Scopes>onvif://www.onvif.org/name/camera</d:Scopes>
<d:XAddrs>{address}</d:XAddrs><d:MetadataVersion>1</d:MetadataVersion>
</d:ProbeMatch></d:ProbeMatches></s:Body></s:Envelope>"""


def answer_probes(address: str, ready: threading.Event) -> None:
    """Answers every Probe to the group with the one ProbeMatch naming address."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("0.0.0.0", PORT))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    socket.inet_aton(GROUP) + socket.inet_aton("127.0.0.1"))
    ready.set()
    while True:
        data, sender = sock.recvfrom(65536)
        found = re.search(rb"MessageID[^>]*>([^<]+)<", data)
        if b"Probe" in data and found:
            reply = MATCH.format(relates=found.group(1).decode(), address=address)
            sock.sendto(reply.encode(), sender)


def main() -> int:
    commands = sys.argv[1:]
    case = Case.from_samples()
    case.start_daemon()
    with serving(case, "lighttpd") as server:
        ready = threading.Event()
        threading.Thread(target=answer_probes, args=(server.onvif_url, ready), daemon=True).start()
        ready.wait()
        user, password = server.onvif_login
        done = subprocess.run(["onvif-util", "-u", user, "-p", password, "127.0.0.1"],
                              input="\n".join(commands + ["quit"]) + "\n", capture_output=True,
                              text=True, timeout=120)
    print(json.dumps({"status": done.returncode, "out": done.stdout, "err": done.stderr}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
