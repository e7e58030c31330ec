# -*- coding: utf-8 -*-
# What goes together in image_settings' arguments, judged before any request (the rules through
# Ansible's own validator, then the checks the rules cannot say), and the keeping of backups.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import secrets
import stat

import pytest

from ansible.module_utils.common.arg_spec import ArgumentSpecValidator
from ansible_collections.sensorcgi.camera.plugins.module_utils.backup import (
    backup_text, judge_backup, keep_backup, read_backup_document)
from ansible_collections.sensorcgi.camera.plugins.module_utils.camera import CameraError
from ansible_collections.sensorcgi.camera.plugins.module_utils.tasks import (
    IMAGE_SETTINGS_ARGUMENTS, arguments_copy, backup_path, check_image_settings)

CONNECTION = {"url": "https://192.0.2.11", "password": secrets.token_urlsafe(16)}


def judged(arguments):
    """The first error for the arguments, or None."""
    rules = arguments_copy(IMAGE_SETTINGS_ARGUMENTS)
    validator = ArgumentSpecValidator(rules.pop("argument_spec"), **rules)
    result = validator.validate(dict(CONNECTION, **arguments))
    if result.error_messages:
        return result.error_messages[0]
    try:
        check_image_settings(result.validated_parameters)
    except CameraError as error:
        return error.message
    return None


@pytest.mark.parametrize("arguments,error", [
    ({}, "state is present but any of the following are missing: settings, restore, backup"),
    ({"settings": {"brightness": 1}, "restore": "/x"},
     "parameters are mutually exclusive: settings|restore"),
    ({"backup": True, "fingerprint": "00" * 32, "ca_path": "/x"},
     "parameters are mutually exclusive: ca_path|fingerprint"),
    ({"backup": True, "preview": True},
     "preview is True but any of the following are missing: settings, restore"),
    ({"settings": {"brightness": 1}, "backup_options": {"dir_path": "/x"}},
     "missing parameter(s) required by 'backup_options': backup"),
    ({"state": "reset", "settings": {"brightness": 1}, "preview": True},
     "state is reset but settings and preview given: settings, restore, preview go with state "
     "present only"),
    ({"state": "reload", "restore": "/x"},
     "state is reload but restore given: settings, restore, preview go with state present only"),
    ({"backup": False, "backup_options": {"filename": "x.json"}},
     "backup_options given but backup is false"),
    ({"settings": {"brightness": 1}, "retries": -1}, "retries must be 0 or more, not -1"),
    ({"restore": "/nonexistent/backup.json"}, "cannot read /nonexistent/backup.json"),
])
def test_arguments_that_do_not_go_together_are_refused(arguments, error):
    assert judged(arguments) == error


@pytest.mark.parametrize("arguments", [
    {"settings": {"brightness": 1}},
    {"backup": True},
    {"state": "reset"},
    {"state": "reset", "backup": True},
    {"settings": {"brightness": 1}, "preview": True, "backup": True,
     "backup_options": {"dir_path": "/srv"}},
])
def test_arguments_that_go_together_are_taken(arguments):
    assert judged(arguments) is None


def test_a_restore_file_that_is_no_backup_is_refused_before_any_request(tmp_path):
    path = tmp_path / "other.json"
    for text in ("not json", json.dumps({"format": "other", "settings": {}}),
                 json.dumps({"format": "image-settings", "settings": {"brightness": 140}})):
        path.write_text(text)
        assert judged({"restore": str(path)}) == "%s is not a backup of image settings" % path


def test_backups_are_one_file_per_camera_by_default(tmp_path):
    assert backup_path({}, "/site", "cam-yard") == "/site/backup/cam-yard.json"
    options = {"backup_options": {"dir_path": "/nightly", "filename": None}}
    assert backup_path(options, "/site", "cam-yard") == "/nightly/cam-yard.json"
    options = {"backup_options": {"dir_path": None, "filename": "yard.json"}}
    assert backup_path(options, "/site", "cam-yard") == "/site/backup/yard.json"
    with pytest.raises(CameraError):
        backup_path({"backup_options": {"filename": "../yard.json"}}, "/site", "cam-yard")


def stored_of(schema, brightness):
    return dict((s["name"], str(brightness) if s["name"] == "brightness" else
                 (s["words"][0] if s["kind"] == "words" else str(s["min"])))
                for s in schema["settings"])


def test_a_backup_file_changes_only_when_its_settings_do(schema, tmp_path):
    path = str(tmp_path / "new" / "cam.json")
    first = backup_text(schema, "192.0.2.11", stored_of(schema, 128), "2027-01-01")
    assert keep_backup(path, first) is None
    os.chmod(path, 0o640)
    # The next night, the same settings: the file stays as it is, with its first day.
    assert keep_backup(path, backup_text(schema, "192.0.2.11", stored_of(schema, 128),
                                         "2027-01-02")) is False
    with open(path) as kept:
        assert kept.read() == first
    # Then brightness changed: the file is replaced, keeping its mode; check mode writes nothing.
    changed = backup_text(schema, "192.0.2.11", stored_of(schema, 140), "2027-01-03")
    assert keep_backup(path, changed, write=False) == first
    with open(path) as kept:
        assert kept.read() == first
    assert keep_backup(path, changed) == first
    with open(path) as kept:
        assert kept.read() == changed
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
    assert os.listdir(os.path.dirname(path)) == ["cam.json"]


def test_a_backup_folder_another_camera_made_meanwhile_is_used(schema, tmp_path, monkeypatch):
    folder = tmp_path / "backups"
    make = os.makedirs

    def made_by_another_worker_first(path, *args, **options):
        os.mkdir(path)
        return make(path, *args, **options)

    monkeypatch.setattr(os, "makedirs", made_by_another_worker_first)
    text = backup_text(schema, "192.0.2.11", stored_of(schema, 128), "2027-01-01")
    assert keep_backup(str(folder / "cam.json"), text) is None
    assert (folder / "cam.json").read_text() == text


def test_a_backup_is_judged_by_the_cameras_version_and_names(schema):
    text = backup_text(schema, "192.0.2.11", stored_of(schema, 99), "2027-01-01")
    version, settings = read_backup_document(text, "b.json")
    assert judge_backup(schema, version, settings, "b.json")["brightness"] == "99"
    with pytest.raises(CameraError) as refused:
        judge_backup(schema, "0.9", settings, "b.json")
    assert refused.value.message == "b.json is a backup of version 0.9; the camera is version %s" % (
        schema["version"])
    with pytest.raises(CameraError) as refused:
        judge_backup(schema, version, dict(settings, zoom="2"), "b.json")
    assert refused.value.message == "b.json names settings the camera has not: zoom"
