"""testssl.sh (Debian's) against both shipped TLS configurations, lighttpd's mod_openssl and
stunnel in front of busybox httpd: no protocol below TLS 1.2, no weak or non-forward-secret
cipher, no known vulnerability flagged. It examines the servers' configuration, not the program,
so it runs in one preset only (CTest web_tls_scan); each scan takes about half a minute."""

import json
import re
import subprocess
from pathlib import Path

import pytest

from conftest import Served

PROGRAM = "/cgi-bin/sensor.cgi"

# What testssl.sh must find about a shipped TLS configuration.
NOT_OFFERED = ("SSLv2", "SSLv3", "TLS1", "TLS1_1", "cipherlist_NULL", "cipherlist_aNULL",
               "cipherlist_EXPORT", "cipherlist_LOW", "cipherlist_3DES_IDEA", "cipherlist_AVERAGE")
OFFERED = ("TLS1_2", "TLS1_3", "cipherlist_STRONG", "PFS")
# Its vulnerability checks, each of which must say the server is not vulnerable.
VULNERABILITIES = ("heartbleed", "CCS", "ticketbleed", "ROBOT", "secure_client_renego",
                   "CRIME_TLS", "BREACH", "POODLE_SSL", "fallback_SCSV", "SWEET32", "FREAK",
                   "DROWN", "LOGJAM", "BEAST", "LUCKY13", "RC4")
# What testssl.sh says of the machine it runs on, not of the server: Debian's openssl has no GOST
# engine, which only matters for scanning a server that offers GOST ciphers.
SCANNER_NOTES = ("engine_problem",)


@pytest.mark.parametrize("https", ["lighttpd", "busybox"], indirect=True)
def test_testssl_finds_nothing_weak(https: Served, tmp_path: Path):
    report = tmp_path / "testssl.json"
    # Protocols, cipher categories, forward secrecy and the vulnerabilities, against the
    # program's address: the one answer that changes with what a request sends, so the one
    # where compression could tell an onlooker something (BREACH). The page's static files are
    # compressed on purpose (lighttpd-site.conf). Left out: the certificate's checks, which
    # flag what a self-signed first certificate is (no chain of trust, no revocation address,
    # ten years), and the server's cipher order, which is the client's by choice.
    done = subprocess.run(
        ["testssl", "--quiet", "--color", "0", "--warnings", "off", "--nodns", "none",
         "--protocols", "--std", "--fs", "--vulnerable", "--jsonfile", str(report),
         https.server.url(PROGRAM)],
        capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    findings = {item["id"]: item for item in json.loads(report.read_text())}
    for name in NOT_OFFERED:
        assert findings[name]["finding"].startswith("not offered"), findings[name]
    for name in OFFERED:
        assert findings[name]["finding"].startswith("offered"), findings[name]
    for name in VULNERABILITIES:
        assert findings[name]["severity"] == "OK", findings[name]
        assert re.match(r"(not vulnerable|no )", findings[name]["finding"]), findings[name]
    # Every cipher offered is forward secret: TLS 1.3's or ECDHE.
    ciphers = findings["PFS_ciphers"]["finding"].split()
    assert ciphers and all(c.startswith(("TLS_", "ECDHE-")) for c in ciphers), ciphers
    flagged = [item for item in findings.values()
               if item["severity"] not in ("OK", "INFO") and item["id"] not in SCANNER_NOTES]
    assert flagged == []
