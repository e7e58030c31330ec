"""A save ended at each of its steps in turn (through the crash preload) leaves the settings file
whole: exactly the old bytes or exactly the new ones, with its permission bits, and a link in
front of it stays a link; the next save clears the copies that dead savers left behind."""

import os
import stat
from pathlib import Path

import pytest

from sandbox import REPO, Case

# The status the preload ends the process with.
CRASHED = 86
OLD = (REPO / "samples" / "sysconf" / "conf.img").read_bytes()
NEW = OLD.replace(b"IMG_BRIGHTNESS=128\n", b"IMG_BRIGHTNESS=140\n").replace(
    b"2A_AWB_EN=1\n", b"2A_AWB_EN=0\n"
)
# No save has this many steps; reaching it means the preload never let the save complete.
MOST_STEPS = 200


def preload() -> str:
    # Under an emulator the preload would be loaded into the emulator, a host program, and count
    # its calls rather than the program's: the crash steps are a host build's test.
    path = os.environ.get("CRASH_PRELOAD")
    if not path or os.environ.get("SENSOR_CGI_RUNNER"):
        pytest.skip("no crash preload: set CRASH_PRELOAD (built as the crash_preload target)")
    return path


def preload_env(**variables) -> dict[str, str]:
    # The sanitizer runtime insists on coming first; the preload is loaded before it.
    env = {"LD_PRELOAD": preload(), "ASAN_OPTIONS": "verify_asan_link_order=0"}
    env.update({name: str(value) for name, value in variables.items()})
    return env


# Where the settings file lies: at /sysconf/conf.img itself, or in a flash folder that
# /sysconf/conf.img links to.
LAYOUTS = ["plain", "symlink"]
FLASH = "/tmp/flash/conf.img"


def settings_file(case: Case, layout: str) -> Path:
    """Lays the sample file out as the layout says; the real file."""
    if layout == "plain":
        return case.path("/sysconf/conf.img")
    real = case.path(FLASH)
    real.parent.mkdir(exist_ok=True)
    os.replace(case.path("/sysconf/conf.img"), real)
    os.symlink(FLASH, case.path("/sysconf/conf.img"))
    return real


def still_linked(case: Case, layout: str) -> bool:
    link = case.path("/sysconf/conf.img")
    return layout == "plain" or (link.is_symlink() and os.readlink(link) == FLASH)


def stray_copies(case: Case, conf: Path | None = None) -> list[str]:
    folder = conf.parent if conf is not None else case.path("/sysconf")
    return sorted(n for n in os.listdir(folder) if n.startswith("conf.img.tmp."))


@pytest.mark.parametrize("layout", LAYOUTS)
def test_a_save_ended_at_any_step_leaves_the_old_or_the_new_file(case, layout):
    conf = settings_file(case, layout)
    os.chmod(conf, 0o640)
    assert conf.read_bytes() == OLD
    outcomes = []
    for n in range(1, MOST_STEPS):
        # Every run starts alike, so that call n is the same step each time (the sweep of
        # copies left behind has its own test below).
        conf.write_bytes(OLD)
        for name in stray_copies(case, conf):
            (conf.parent / name).unlink()
        result = case.post(
            "brightness=140&whitebalance=disabled", env=preload_env(CRASH_AT_CALL=n)
        )
        if result.status != CRASHED:
            break
        left = conf.read_bytes()
        where = result.stderr.decode(errors="replace").strip()
        assert left in (OLD, NEW), f"{where}: the file is neither old nor new"
        assert stat.S_IMODE(os.stat(conf).st_mode) == 0o640, where
        assert len(stray_copies(case, conf)) <= 1, where
        assert still_linked(case, layout), where
        outcomes.append((where, left == NEW))
    else:
        pytest.fail(f"the save never completed within {MOST_STEPS} steps")

    # The run that was not ended is a whole save, and leaves no copy behind.
    assert result.status == 0, (result.stdout, result.stderr)
    assert conf.read_bytes() == NEW
    assert stray_copies(case, conf) == []
    assert stat.S_IMODE(os.stat(conf).st_mode) == 0o640
    assert still_linked(case, layout)
    # The preload reached the save's own steps; the file turned from old to new once, at the
    # rename, and never back.
    assert len(outcomes) >= 5, outcomes
    states = [is_new for _, is_new in outcomes]
    turned = states.index(True)
    assert states == [False] * turned + [True] * (len(states) - turned), outcomes
    assert "(rename)" in outcomes[turned - 1][0], outcomes


def test_a_copy_left_by_a_crash_is_removed_by_the_next_save(case):
    conf = case.path("/sysconf/conf.img")
    # Find the step at which the copy is written but not yet renamed: a torn copy stays behind.
    for n in range(1, MOST_STEPS):
        conf.write_bytes(OLD)
        for name in stray_copies(case):
            case.path("/sysconf/" + name).unlink()
        result = case.post("brightness=140", env=preload_env(CRASH_AT_CALL=n))
        assert result.status == CRASHED, "the save completed without leaving a copy"
        if stray_copies(case):
            break
    assert conf.read_bytes() == OLD
    (left,) = stray_copies(case)
    assert len(left) == len("conf.img.tmp.") + 6
    # Half the new text: the crash came while the copy was written.
    torn = case.read("/sysconf/" + left)
    assert OLD.replace(b"=128\n", b"=140\n", 1).startswith(torn) and len(torn) < len(OLD)

    result = case.post("contrast=9")
    assert result.status == 0, (result.stdout, result.stderr)
    assert stray_copies(case) == []
    assert conf.read_bytes() == OLD.replace(b"IMG_CONTRAST=128\n", b"IMG_CONTRAST=9\n")
