"""A network of a test's own, for tests of code that reads the interfaces of the machine it runs
on: the block runs with the calling thread, and every process and thread it starts, in a new
network namespace whose interfaces the given shell lines make; the thread goes back to its own
namespace afterwards, whatever the block did. The machine's interfaces are neither read nor
changed, so such a test passes where the only interface is the loopback (a CI container, a
namespace). Making interfaces takes root, as the other tests that make them do."""

from __future__ import annotations

import contextlib
import ctypes
import os
import subprocess
from collections.abc import Iterator

CLONE_NEWNET = 0x40000000
_LIBC = ctypes.CDLL(None, use_errno=True)


def _checked(status: int, what: str) -> None:
    if status != 0:
        errno = ctypes.get_errno()
        raise OSError(errno, f"{what}: {os.strerror(errno)}")


@contextlib.contextmanager
def own_network(setup: str) -> Iterator[None]:
    """The block in a fresh network namespace, its loopback up, after the shell lines of setup
    (such as `ip link add cam0 address 02:00:00:00:00:0a type dummy`) ran there; a failing line
    fails the test before the block runs."""
    # The thread's own namespace, not the process's: only this thread moves.
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
    try:
        _checked(_LIBC.unshare(CLONE_NEWNET), "a network namespace of the test's own")
        try:
            subprocess.run(["sh", "-e", "-c", "ip link set lo up\n" + setup], check=True)
            yield
        finally:
            _checked(_LIBC.setns(home, CLONE_NEWNET), "back to the test's network namespace")
    finally:
        os.close(home)
