"""Saves from several requests at once, each of a different setting, against one settings file:
the lock on the settings folder serialises them, so every change ends up in the file, also when
the file lies behind a link (the lock is then the target folder's)."""

import os
from concurrent.futures import ThreadPoolExecutor

import pytest

from test_crash_safety import LAYOUTS, preload_env, settings_file, still_linked

SAVE_MESSAGES = [b"TYPE=IMAGE,2A_WB_SAVE=1\n", b"TYPE=IMAGE,RELOAD=1\n"]

# One setting per request, each a value no other request and no sample line holds.
SAVES = [
    ("brightness", "IMG_BRIGHTNESS", "201"),
    ("contrast", "IMG_CONTRAST", "202"),
    ("saturation", "IMG_SATURATION", "203"),
    ("sharpness", "IMG_SHARPNESS", "204"),
    ("nf_level", "IMG_NF_LEVEL", "205"),
    ("blc", "EXT_BLC", "6"),
    ("man_iris", "2A_MAN_IRIS", "11"),
    ("dn_fps", "DN_FPS", "3"),
]


def slow_sync_env() -> dict[str, str]:
    """Makes each fsync of a save take a while, so that without the lock the saves' read-to-rename
    windows would overlap and changes be lost."""
    return preload_env(CRASH_SLOW_SYNC_MS=60)


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("slow_sync", [False, True], ids=["plain", "slow-sync"])
def test_every_concurrent_save_is_kept(case, slow_sync, layout):
    extra = slow_sync_env() if slow_sync else {}
    conf = settings_file(case, layout)
    old = conf.read_bytes()

    def save(name_value):
        name, _, value = name_value
        return case.post(f"{name}={value}", env=extra)

    with ThreadPoolExecutor(len(SAVES)) as pool:
        results = list(pool.map(save, SAVES))

    for (name, _, _), result in zip(SAVES, results):
        assert result.status == 0, (name, result.stdout, result.stderr)
    expected = old
    for _, key, value in SAVES:
        line = next(l for l in old.splitlines(keepends=True) if l.startswith(key.encode() + b"="))
        expected = expected.replace(line, f"{key}={value}\n".encode())
    assert conf.read_bytes() == expected
    assert still_linked(case, layout)
    assert [n for n in os.listdir(conf.parent) if ".tmp." in n] == []
    assert sorted(case.daemon.settled()) == sorted(SAVE_MESSAGES * len(SAVES))
