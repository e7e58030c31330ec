"""The Ansible collection sensorcgi.camera against a fleet of demo cameras (tools/fleet.py): each
camera the demo's sandbox with lighttpd over HTTPS, sensor.cgi and the image daemon simulator,
with settings, certificate and password of its own. ansible-playbook runs with forks equal to
the cameras. Every test starts from the sample settings on every camera.
"""

import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
import yaml

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools"))

from fleet import Fleet, task_results  # noqa: E402
from sandbox import SAMPLES  # noqa: E402

CAMERAS = 12
# Debian's ansible-test and linters run on Debian's Python, which runs this test.
PYTHON = "/usr/bin/python3"
PYTHON_VERSION = "%d.%d" % sys.version_info[:2]
SETTINGS = "sensorcgi.camera.image_settings"
INFO = "sensorcgi.camera.image_settings_info"
# What a save that the camera stored but could not tell its image daemon of fails with.
STORED_NOT_TOLD = ("the settings were stored, but the camera's image daemon was not told, so the "
                   "picture may still show the old settings (run state: reload once it is back)")
# The site's baseline: a number, a word, a boolean for an on/off setting and a quoted word.
BASELINE = {"brightness": 150, "whitebalance": "disabled", "mirror": True, "deflicker": "50"}
BASELINE_STORED = {"IMG_BRIGHTNESS": "150", "2A_AWB_EN": "0", "IMG_MIRROR": "1",
                   "2A_DEFLICKER": "50"}
SAMPLE = (SAMPLES / "sysconf" / "conf.img").read_bytes()
EXAMPLES = REPO / "ansible" / "examples"


@pytest.fixture(scope="module")
def fleet():
    fleet = Fleet(CAMERAS)
    yield fleet
    fleet.close()


@pytest.fixture
def cameras(fleet):
    """Every camera with the sample settings, not busy, serving."""
    for camera in fleet.cameras.values():
        camera.case.write("/sysconf/conf.img", SAMPLE)
        camera.case.path("/tmp/PushFocusRunning").unlink(missing_ok=True)
        if camera.server.process is None:
            camera.start_server()
        if camera.daemon.poll() is not None:
            camera.start_daemon()
    return fleet


def stored(camera) -> dict[str, str]:
    lines = camera.stored().decode().splitlines()
    return dict(line.split("=", 1) for line in lines if "=" in line)


def outcome(done, task=0) -> dict[str, dict]:
    return task_results(done)[task]


def test_the_example_baseline_converges_on_every_camera_and_then_changes_nothing(cameras):
    baseline = yaml.safe_load((EXAMPLES / "group_vars" / "cameras.yml").read_text())["baseline"]
    # Of the sample settings, the example's baseline changes these.
    assert baseline["brightness"] == 140 and baseline["deflicker"] == "50"
    playbook = EXAMPLES / "baseline.yml"
    earlier = {name: len(camera.messages()) for name, camera in cameras.cameras.items()}
    done = cameras.play(playbook)
    assert done.returncode == 0, done.stdout + done.stderr
    results = outcome(done)
    assert sorted(results) == sorted(cameras.cameras)
    for name, camera in cameras.cameras.items():
        assert results[name]["changed"], name
        assert results[name]["changes"] == {"brightness": "140", "deflicker": "50"}
        assert {"IMG_BRIGHTNESS": "140", "2A_DEFLICKER": "50"}.items() <= stored(camera).items()
    sent = {name: camera.heard("RELOAD=1", earlier[name])
            for name, camera in cameras.cameras.items()}

    again = cameras.play(playbook)
    assert again.returncode == 0, again.stdout + again.stderr
    for name, result in outcome(again).items():
        assert not result["changed"] and result["changes"] == {}, name
    # Nothing was sent the second time: the image daemons heard nothing more.
    assert {name: camera.messages() for name, camera in cameras.cameras.items()} == sent


def test_check_mode_and_diff_change_no_file_and_show_each_difference(cameras):
    before = {name: (camera.stored(), camera.messages()) for name, camera in cameras.cameras.items()}
    playbook = cameras.playbook("check", [{SETTINGS: {"settings": {"brightness": 99, "flip": "on"}}}])
    done = cameras.play(playbook, "--check", "--diff")
    assert done.returncode == 0, done.stdout + done.stderr
    # Neither a file nor the image daemons saw anything.
    assert {name: (camera.stored(), camera.messages())
            for name, camera in cameras.cameras.items()} == before
    for name in cameras.cameras:
        assert f"changed: [{name}]" in done.stdout
    # One difference per setting and camera, before and after.
    assert len(re.findall(r'^-\s+"brightness": "128",$', done.stdout, re.M)) == CAMERAS
    assert len(re.findall(r'^\+\s+"brightness": "99",$', done.stdout, re.M)) == CAMERAS
    assert len(re.findall(r'^-\s+"flip": "off",$', done.stdout, re.M)) == CAMERAS
    assert len(re.findall(r'^\+\s+"flip": "on",$', done.stdout, re.M)) == CAMERAS


def test_a_busy_a_refused_login_and_a_stopped_camera_fail_by_name_while_the_others_converge(cameras):
    busy, wrong, stopped, deaf = "cam03", "cam05", "cam12", "cam07"
    cameras.cameras[busy].case.write("/tmp/PushFocusRunning", "")
    cameras.cameras[stopped].stop_server()
    # The image daemon stopped: the camera stores the save, then cannot tell the daemon.
    cameras.cameras[deaf].stop_daemon()
    untouched = {name: cameras.cameras[name].stored() for name in (busy, wrong, stopped)}
    playbook = cameras.playbook("failures", [{SETTINGS: {"settings": BASELINE, "retries": 1,
                                                         "delay": 0.2}}])
    done = cameras.play(playbook, passwords={wrong: "not-the-password"})
    # ansible-playbook's status when a host was unreachable.
    assert done.returncode == 4, done.stdout + done.stderr
    results = outcome(done)
    assert results[busy]["failed"]
    assert results[busy]["msg"] == "the camera is busy with a focus run, so nothing was changed (2 tries)"
    assert results[wrong]["failed"] and results[wrong]["msg"] == "login refused"
    assert results[stopped]["unreachable"] and not results[stopped]["changed"], results[stopped]
    assert results[stopped]["msg"] == "unreachable: Connection refused"
    assert "PLAY RECAP" in done.stdout
    assert re.search(rf"^{stopped}\s+: ok=0\s+changed=0\s+unreachable=1\s+failed=0", done.stdout,
                     re.M), done.stdout
    assert results[deaf]["failed"] and results[deaf]["changed"], results[deaf]
    assert results[deaf]["msg"] == STORED_NOT_TOLD
    assert results[deaf]["after"]["brightness"] == "150" and results[deaf]["before"]["brightness"] == "128"
    assert results[deaf]["camera_said"][0].startswith("Error on connecting")
    for name, camera in cameras.cameras.items():
        if name in untouched:
            assert camera.stored() == untouched[name], name
        elif name == deaf:
            assert BASELINE_STORED.items() <= stored(camera).items(), name
        else:
            assert results[name]["changed"] and not results[name].get("failed"), name
            assert BASELINE_STORED.items() <= stored(camera).items(), name


def restore_check(fleet, files: list[Path]) -> dict:
    """What the page's own restore check makes of each file."""
    schema = fleet.folder / "settings.json"
    schema.write_bytes(fleet.schema)
    done = subprocess.run([os.environ.get("NODE", "node"), str(REPO / "tests" / "fleet" / "restore_check.js"),
                           str(schema), *map(str, files)], capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def test_every_backup_is_one_the_page_restores_and_a_restore_brings_its_values_back(cameras):
    backups = cameras.folder / "backups"
    shutil.rmtree(backups, ignore_errors=True)
    # Each camera its own brightness, so that a backup is seen to be its camera's.
    distinct = cameras.playbook("distinct", [{SETTINGS: {
        "settings": {"brightness": "{{ 100 + inventory_hostname[3:] | int }}", "flip": "on"}}}])
    assert cameras.play(distinct).returncode == 0
    backup = EXAMPLES / "backup.yml"
    folder = ("-e", f"backup_folder={backups}")
    done = cameras.play(backup, *folder)
    assert done.returncode == 0, done.stdout + done.stderr
    results = outcome(done)
    files = sorted(backups.iterdir())
    assert [f.name for f in files] == [f"{name}.json" for name in sorted(cameras.cameras)]
    read = restore_check(cameras, files)
    for name, camera in cameras.cameras.items():
        path = backups / f"{name}.json"
        assert results[name]["changed"] and results[name]["backup_path"] == str(path), name
        document = json.loads(path.read_text())
        assert document["host"] == camera.url.split("//", 1)[1]
        assert read[str(path)] == {"settings": results[name]["before"],
                                   "version": document["version"], "host": document["host"]}
        assert results[name]["before"]["brightness"] == str(100 + int(name[3:]))
    # The check is the page's own: a file not in its form is refused.
    spoiled = backups / "spoiled.json"
    spoiled.write_text(json.dumps({"format": "other", "settings": {}}))
    assert "refusal" in restore_check(cameras, [spoiled])[str(spoiled)]
    spoiled.unlink()

    # The next night, one camera changed since: only its file is replaced, only it changed.
    kept = {f.name: f.read_bytes() for f in files}
    assert cameras.play(cameras.playbook("one", [{SETTINGS: {"settings": {"brightness": 7}}}]),
                        "--limit", "cam09").returncode == 0
    again = cameras.play(backup, *folder)
    assert again.returncode == 0, again.stdout
    assert [name for name, result in outcome(again).items() if result["changed"]] == ["cam09"]
    now = {f.name: f.read_bytes() for f in sorted(backups.iterdir())}
    assert [name for name in now if now[name] != kept[name]] == ["cam09.json"]
    assert json.loads(now["cam09.json"])["settings"]["brightness"] == "7"

    # One camera changed since, then restored from its backup.
    target = cameras.cameras["cam04"]
    wanted = stored(target)
    assert cameras.play(cameras.playbook("baseline", [{SETTINGS: {"settings": BASELINE}}])).returncode == 0
    assert stored(target) != wanted
    done = cameras.play(EXAMPLES / "restore.yml", "--limit", "cam04", *folder)
    assert done.returncode == 0, done.stdout + done.stderr
    result = outcome(done)["cam04"]
    assert result["changed"] and result["changes"] == {"brightness": "104", "whitebalance": "auto",
                                                       "mirror": "off", "deflicker": "60"}
    assert stored(target) == wanted


def test_the_info_module_reads_and_changes_nothing(cameras):
    camera = cameras.cameras["cam06"]
    playbook = cameras.playbook("info", [
        {INFO: {}}, {INFO: {"backup": str(cameras.folder)}, "ignore_errors": True}])
    before = (camera.stored(), camera.messages(), files_beside(cameras))
    done = cameras.play(playbook, "--limit", "cam06")
    read, refused = outcome(done, 0)["cam06"], outcome(done, 1)["cam06"]
    assert not read["changed"] and read["settings"]["brightness"] == "128"
    assert read["version"] == json.loads(cameras.schema)["version"]
    assert refused["failed"] and "backup" in refused["msg"], refused
    assert (camera.stored(), camera.messages(), files_beside(cameras)) == before


def files_beside(fleet) -> dict[str, bytes]:
    """The files of the fleet's folder where a backup could go, but ansible-runner's own."""
    return {str(path): path.read_bytes() for path in fleet.folder.rglob("*")
            if path.is_file() and (path.parent == fleet.folder
                                   or path.relative_to(fleet.folder).parts[0] == "backups")}


def test_refused_values_name_their_setting_and_change_nothing(cameras):
    camera = cameras.cameras["cam01"]
    spoiled = cameras.folder / "spoiled-backup.json"
    document = json.loads(json.dumps({"format": "image-settings",
                                      "version": json.loads(cameras.schema)["version"],
                                      "host": "x", "date": "2027-01-01",
                                      "settings": {"brightness": "300", "contrast": "20"}}))
    spoiled.write_text(json.dumps(document))
    cases = [
        # The camera's own refusal, of a value a backup file carries as it is.
        ({"restore": str(spoiled)}, "brightness",
         "brightness: the camera refused 300 (brightness parameter out of range), so nothing was changed"),
        ({"settings": {"brightness": 1.5}}, "brightness",
         "brightness: takes a whole number from 0 to 255, not 1.5"),
        ({"settings": {"brightness": "0140"}}, "brightness",
         "brightness: takes a whole number from 0 to 255, not 0140"),
        ({"settings": {"deflicker": True}}, "deflicker",
         "deflicker: takes one of 50, 60, not a boolean (quote the value)"),
        ({"settings": {"ext_wdr": "max"}}, "ext_wdr",
         "ext_wdr: takes one of disable, low, medium, high, not max"),
        ({"settings": {"brightnes": 140}}, "brightnes", None),
    ]
    tasks = [{SETTINGS: options, "ignore_errors": True} for options, _, _ in cases]
    heard = camera.messages()
    done = cameras.play(cameras.playbook("refusals", tasks), "--limit", "cam01")
    for task, (options, setting, sentence) in enumerate(cases):
        result = outcome(done, task)["cam01"]
        assert result["failed"] and result["setting"] == setting, result
        if sentence:
            assert result["msg"] == sentence
        else:
            assert result["msg"].startswith("brightnes: the camera has no such setting")
    assert camera.stored() == SAMPLE
    assert camera.messages() == heard

    # Arguments that do not go together fail as such before any request: at a port nobody
    # listens on, they are argument errors, not an unreachable camera.
    closed = {"url": "https://127.0.0.1:1"}
    arguments = [
        ({}, "state is present but any of the following are missing: settings, restore, backup"),
        ({"state": "reset", "settings": {"brightness": 1}, "preview": True},
         "state is reset but settings and preview given: settings, restore, preview go with "
         "state present only"),
        ({"settings": {"brightness": 1}, "restore": str(spoiled)},
         "parameters are mutually exclusive: settings|restore"),
        ({"settings": {"brightness": 1}, "fingerprint": "AB:CD"},
         "fingerprint must be a SHA-256 fingerprint (64 hex digits, colons allowed), not AB:CD"),
    ]
    done = cameras.play(cameras.playbook("arguments", [
        {SETTINGS: {**closed, **options}, "ignore_errors": True} for options, _ in arguments]),
        "--limit", "cam01")
    for task, (options, sentence) in enumerate(arguments):
        result = outcome(done, task)["cam01"]
        assert result["failed"] and not result.get("unreachable"), result
        assert result["msg"] == sentence

    # The image daemon gone, a preview (which stores nothing) cannot be shown: nothing changed, and
    # the module says what the camera said.
    camera.stop_daemon()
    done = cameras.play(cameras.playbook("daemon", [{SETTINGS: {"settings": {"brightness": 77},
                                                                "preview": True}}]),
                        "--limit", "cam01")
    result = outcome(done)["cam01"]
    assert result["failed"] and not result["changed"], result
    assert result["msg"].startswith("the camera answered: Error on connecting")
    assert camera.stored() == SAMPLE


def test_preview_reset_and_reload_send_their_own_requests(cameras):
    camera = cameras.cameras["cam02"]
    tasks = [
        {SETTINGS: {"settings": {"brightness": 180}, "preview": True}},
        {SETTINGS: {"state": "reset"}, "check_mode": True},
        {SETTINGS: {"settings": {"brightness": 90}}},
        {SETTINGS: {"state": "reset"}},
        {SETTINGS: {"state": "reload"}},
    ]
    factory = dict(stored(camera))
    defconf = (SAMPLES / "defconf" / "conf.img").read_text().splitlines()
    factory.update(dict(line.split("=", 1) for line in defconf if "=" in line))
    factory["2A_DEFLICKER"] = stored(camera)["2A_DEFLICKER"]
    before = len(camera.messages())
    done = cameras.play(cameras.playbook("modes", tasks), "--limit", "cam02")
    assert done.returncode == 0, done.stdout + done.stderr
    preview, checked, saved, reset, reload = (outcome(done, task)["cam02"] for task in range(5))
    assert preview["changed"] and preview["changes"] == {"brightness": "180"}
    assert preview["before"] == preview["after"] and preview["after"]["brightness"] == "128"
    assert checked["changed"] and "after" not in checked
    assert saved["before"]["brightness"] == "128" and saved["after"]["brightness"] == "90"
    assert reset["changed"] and reset["after"]["brightness"] == factory["IMG_BRIGHTNESS"]
    assert reload["changed"] and reload["before"] == reload["after"] == reset["after"]
    # The simulator writes a message down after it has answered it: the last one is awaited.
    camera.heard("RESET=1", before)
    reset_at = next(i for i, line in enumerate(camera.messages()) if i >= before and "RESET=1" in line)
    camera.heard("RELOAD=1", reset_at + 1)
    heard = [line for line in camera.messages()[before:] if "[reset" not in line]
    assert len(heard) == 5, heard
    assert "IMG_BRIGHTNESS=180" in heard[0]
    assert [("2A_WB_SAVE=1" in heard[1]), ("RELOAD=1" in heard[2]), ("RESET=1" in heard[3]),
            ("RELOAD=1" in heard[4])] == [True] * 4
    assert stored(camera)["IMG_BRIGHTNESS"] == factory["IMG_BRIGHTNESS"]


def test_the_certificate_is_pinned_by_its_fingerprint(cameras):
    camera, other = cameras.cameras["cam01"], cameras.cameras["cam02"]
    tasks = [
        {INFO: {"fingerprint": camera.fingerprint.replace(":", "").lower()}},
        {INFO: {"fingerprint": other.fingerprint}, "ignore_errors": True},
        # Without a pin, a self-signed certificate that nobody vouches for is refused.
        {INFO: {"fingerprint": None, "ca_path": None}, "ignore_errors": True},
        {INFO: {"fingerprint": None, "ca_path": camera.certificate}},
    ]
    done = cameras.play(cameras.playbook("pinning", tasks), "--limit", "cam01", "-vvv")
    right, wrong, unvouched, trusted = (outcome(done, task)["cam01"] for task in range(4))
    # Not even at -vvv is the password shown or kept in a result.
    assert camera.password not in done.stdout and camera.password not in json.dumps(done.events)
    assert "cam01" in done.stdout
    assert not right.get("failed") and right["settings"]["brightness"] == "128"
    assert wrong["failed"]
    assert wrong["msg"].startswith("certificate fingerprint mismatch: the camera presented SHA-256 "
                                   f"{camera.fingerprint}, the play pins {other.fingerprint}")
    assert unvouched["failed"] and "CERTIFICATE_VERIFY_FAILED" in unvouched["msg"]
    assert not trusted.get("failed")


def test_ansible_doc_renders_both_modules(fleet):
    for module in (SETTINGS, INFO):
        done = fleet.run(["ansible-doc", module])
        assert done.stderr == "", done.stderr
        for part in ("OPTIONS", "fingerprint", "validate_certs", "EXAMPLES", "RETURN VALUES"):
            assert part in done.stdout, (module, part)
    assert "state" in fleet.run(["ansible-doc", SETTINGS]).stdout
    # The examples' own inventory and playbooks are sound as they stand.
    hosts = json.loads(fleet.run(["ansible-inventory", "-i", str(EXAMPLES / "inventory.yml"),
                                  "--list"]).stdout)["cameras"]["hosts"]
    assert hosts == ["cam-entrance", "cam-yard"]
    for playbook in ("baseline.yml", "backup.yml", "restore.yml"):
        fleet.run(["ansible-playbook", "--syntax-check", "-i", str(EXAMPLES / "inventory.yml"),
                   str(EXAMPLES / playbook)])


def test_ansible_test_sanity_passes_with_the_systems_linters(fleet):
    # A copy of the source tree, tests and ignore file included (an installed collection leaves
    # its tests out), where ansible-test may write its results.
    source = fleet.folder / "sanity" / "ansible_collections" / "sensorcgi" / "camera"
    shutil.copytree(REPO / "ansible", source)
    # The changelog test needs antsibull-changelog, which Debian 12 does not carry; the
    # fragments are checked against the changelog's sections below.
    done = subprocess.run([PYTHON, str(REPO / "tests" / "fleet" / "sanity_offline.py"), "sanity",
                           "--python", PYTHON_VERSION, "--skip-test", "changelog", "--color", "no"],
                          cwd=source, capture_output=True, text=True,
                          env={**fleet.environment(), "HOME": str(fleet.folder / "sanity-home"),
                               "PATH": "/usr/bin:/bin"})
    assert done.returncode == 0, done.stdout + done.stderr
    for test in ("pep8", "pylint", "validate-modules", "yamllint", "import", "ansible-doc",
                 "runtime-metadata"):
        assert f'Running sanity test "{test}"' in done.stdout + done.stderr, test
    config = yaml.safe_load((REPO / "ansible" / "changelogs" / "config.yaml").read_text())
    sections = {name for name, _ in config["sections"]}
    fragments = sorted((REPO / "ansible" / "changelogs" / "fragments").glob("*.yml"))
    assert fragments
    for fragment in fragments:
        entries = yaml.safe_load(fragment.read_text())
        assert set(entries) <= sections, fragment
        assert all(isinstance(entry, str) for entry in sum(entries.values(), [])), fragment

