"""web/servers/onvif-folder, the boot step that makes onvif.cgi's /tmp/onvif, run as root as the
camera runs it, against what another user of the camera may have put at that name first: it makes
the folder for the program's user, keeps or takes over only what is root's or that user's, refuses
anything else with a line that says why, and never changes a file outside, even while another
user swaps the name between a folder and a link as fast as it can.

Each case runs in a private mount and pid namespace whose /tmp is a fresh tmpfs (1777), so the
machine's own /tmp/onvif is never touched and every process of the case ends with it. The
program's user is nobody; the other user a number no account has.
"""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

import pytest

STEP = (Path(__file__).resolve().parents[2] / "web" / "servers" / "onvif-folder").read_text()
OTHER = 4243
AS_OTHER = f"setpriv --reuid {OTHER} --regid {OTHER} --clear-groups"

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="the boot step runs as root")


def in_namespace(script: str) -> subprocess.CompletedProcess:
    """script as root in a namespace of its own with a fresh /tmp; the step's text is $STEP."""
    prologue = "set -u\nmount -t tmpfs -o mode=1777 tmpfs /tmp\n"
    return subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "--pid", "--fork",
         "sh", "-c", prologue + script],
        env=dict(os.environ, STEP=STEP), capture_output=True, text=True, timeout=300)


def describe(path: str) -> str:
    """Owner, mode and type of path itself (a link as a link)."""
    return f'stat -c "%u %a %F" {path}'


# What another user or an earlier boot left at /tmp/onvif, what the step answers, what stays.
CASES = {
    "nothing": ("", 0, "65534 700 directory", ""),
    "root's folder": ("mkdir -m 0755 /tmp/onvif", 0, "65534 700 directory", ""),
    "the user's own": ("mkdir -m 0700 /tmp/onvif && chown nobody /tmp/onvif && touch "
                       "/tmp/onvif/nonces", 0, "65534 700 directory", ""),
    "the user's, open to others": ("mkdir -m 0777 /tmp/onvif && chown nobody /tmp/onvif", 1,
                                   "65534 777 directory", "is nobody's but not mode 0700"),
    "another user's, with an entry": (f"{AS_OTHER} sh -c 'mkdir -m 0700 /tmp/onvif && "
                                      "touch /tmp/onvif/nonces'", 1, f"{OTHER} 700 directory",
                                      f"belongs to user {OTHER}"),
    "a link to a root file": (f"touch /tmp/victim && {AS_OTHER} ln -s /tmp/victim /tmp/onvif", 1,
                              f"{OTHER} 777 symbolic link", "is a symbolic link"),
    "a dangling link": (f"{AS_OTHER} ln -s /tmp/gone /tmp/onvif", 1, f"{OTHER} 777 symbolic link",
                        "is a symbolic link"),
    "a file": (f"{AS_OTHER} touch /tmp/onvif", 1, f"{OTHER} 644 regular empty file",
               "is not a folder"),
}


@pytest.mark.parametrize("name", CASES)
def test_step_takes_only_what_is_root_or_the_users(name):
    setup, code, left, reason = CASES[name]
    done = in_namespace(
        f"umask 022\n{setup}\n"
        "sh -c \"$STEP\" onvif-folder nobody; echo \"rc=$?\"\n"
        f"{describe('/tmp/onvif')}\n"
        "[ ! -e /tmp/victim ] || " + describe("/tmp/victim") + "\n"
        "[ ! -d /tmp/onvif ] || [ -L /tmp/onvif ] || ls -A /tmp/onvif\n")
    lines = done.stdout.splitlines()
    assert lines[0] == f"rc={code}", done.stderr
    assert lines[1] == left
    if "victim" in setup:
        assert lines[2] == "0 644 regular empty file", "the link's target changed"
    if "nonces" in setup:
        assert lines[-1] == "nonces", "the entries inside must stay"
    if code:
        assert f"onvif-folder: /tmp/onvif {reason}" in done.stderr
    else:
        assert done.stderr == ""


def test_step_refuses_a_tmp_without_the_sticky_bit():
    done = in_namespace('chmod 0777 /tmp\nsh -c "$STEP" onvif-folder nobody; echo "rc=$?"\n'
                        "[ -e /tmp/onvif ] && echo made\n")
    assert done.stdout == "rc=1\n"
    assert "not root's with the sticky bit" in done.stderr


def test_no_swap_of_folder_and_link_wins():
    """Another user swaps /tmp/onvif between a folder of theirs, a link to a root file, a link to
    a root folder and nothing, in a loop, while root runs the step again and again; each run
    either makes the folder for nobody or refuses, and the files the links point at keep their
    owner and mode."""
    runs = 400
    done = in_namespace(f"""
mkdir -m 0755 /tmp/outside /tmp/outside/dir && touch /tmp/outside/file
chmod 0644 /tmp/outside/file
{AS_OTHER} sh -c 'while :; do
    mkdir -m 0777 /tmp/onvif 2>/dev/null; rmdir /tmp/onvif 2>/dev/null
    ln -s /tmp/outside/file /tmp/onvif 2>/dev/null; rm -f /tmp/onvif 2>/dev/null
    mkdir -m 0777 /tmp/onvif 2>/dev/null; rmdir /tmp/onvif 2>/dev/null
    ln -s /tmp/outside/dir /tmp/onvif 2>/dev/null; rm -f /tmp/onvif 2>/dev/null
done' &
# The swapper is under way once its first folder or link has shown.
until [ -e /tmp/onvif ] || [ -L /tmp/onvif ]; do :; done
made=0 refused=0 i=0
while [ $i -lt {runs} ]; do
    i=$((i + 1))
    if sh -c "$STEP" onvif-folder nobody 2>/dev/null; then
        made=$((made + 1))
        # Made so, it is nobody's in the sticky /tmp: the other user can no longer touch it.
        [ "$({describe('/tmp/onvif')})" = "65534 700 directory" ] || echo "wrong folder"
        rmdir /tmp/onvif
    else
        refused=$((refused + 1))
    fi
done
kill $!
echo "made=$made refused=$refused"
{describe('/tmp/outside/file')}
{describe('/tmp/outside/dir')}
""")
    lines = done.stdout.splitlines()
    assert "wrong folder" not in lines, done.stdout
    made, refused = (int(word.split("=")[1]) for word in lines[-3].split())
    assert made + refused == runs
    # Both outcomes show that the runs met the swapper's folders and links, not an idle name.
    assert refused > 0, done.stdout
    assert lines[-2:] == ["0 644 regular empty file", "0 755 directory"]
