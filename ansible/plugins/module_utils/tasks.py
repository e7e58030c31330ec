# -*- coding: utf-8 -*-
# What each module of the collection does with one camera, as its action plugin runs it on the
# control node: the argument specs (the modules' own, which their documentation describes), the
# checks of what goes together that come before any request, and the work, which returns the
# task's result or raises CameraError with what the result says so far.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import copy
import datetime
import os

from ansible_collections.sensorcgi.camera.plugins.module_utils.backup import (
    backup_text, judge_backup, keep_backup, read_backup_document, read_text)
from ansible_collections.sensorcgi.camera.plugins.module_utils.camera import (
    STORED_NOT_TOLD, Camera, CameraError, differences, in_order, only_settings, refusal,
    unreached, wanted)

CONNECTION_ARGS = dict(
    url=dict(type="str", required=True),
    username=dict(type="str", default="admin"),
    password=dict(type="str", required=True, no_log=True),
    ca_path=dict(type="path"),
    fingerprint=dict(type="str"),
    validate_certs=dict(type="bool", default=True),
    timeout=dict(type="float", default=10),
)
CONNECTION_EXCLUSIVE = [["ca_path", "fingerprint"]]

STATES = ["present", "reset", "reload"]
# What only state present takes.
PRESENT_ONLY = ("settings", "restore", "preview")

IMAGE_SETTINGS_ARGUMENTS = dict(
    argument_spec=dict(
        CONNECTION_ARGS,
        settings=dict(type="dict"),
        restore=dict(type="path"),
        state=dict(type="str", default="present", choices=STATES),
        preview=dict(type="bool", default=False),
        backup=dict(type="bool"),
        backup_options=dict(type="dict", options=dict(
            dir_path=dict(type="path"),
            filename=dict(type="str"),
        )),
        retries=dict(type="int", default=0),
        delay=dict(type="float", default=5),
    ),
    mutually_exclusive=CONNECTION_EXCLUSIVE + [["settings", "restore"]],
    required_if=[["state", "present", ["settings", "restore", "backup"], True],
                 ["preview", True, ["settings", "restore"], True]],
    required_by={"backup_options": "backup"},
)

INFO_ARGUMENTS = dict(argument_spec=dict(CONNECTION_ARGS), mutually_exclusive=CONNECTION_EXCLUSIVE)


def arguments_copy(rules):
    """Argument rules to hand to Ansible's validators, which may change what they are given."""
    return copy.deepcopy(rules)


def check_image_settings(params):
    """What the argument rules cannot say: the options that go with state present only, and a
    restore file that can be read and is a backup. Returns the restore's (version, settings) or
    None. Raises CameraError before any request."""
    if params["state"] != "present":
        given = [name for name in PRESENT_ONLY if params.get(name)]
        if given:
            raise CameraError("state is %s but %s given: %s go with state present only" % (
                params["state"], " and ".join(given), ", ".join(PRESENT_ONLY)))
    if params.get("backup") is False and params.get("backup_options"):
        raise CameraError("backup_options given but backup is false")
    if params.get("retries") is not None and params["retries"] < 0:
        raise CameraError("retries must be 0 or more, not %d" % params["retries"])
    if not params.get("restore"):
        return None
    text = read_text(params["restore"])
    if text is None:
        raise CameraError("cannot read %s" % params["restore"])
    return read_backup_document(text, params["restore"])


def backup_path(params, playbook_dir, host_name):
    """Where a camera's backup is kept: backup_options' dir_path (the playbook's folder's
    backup/ by default) and filename (the inventory's name of the camera with .json)."""
    options = params.get("backup_options") or {}
    folder = options.get("dir_path") or os.path.join(playbook_dir, "backup")
    name = options.get("filename") or "%s.json" % host_name
    if os.sep in name or name in (".", ".."):
        raise CameraError("backup_options.filename must be a file name, not %s" % name)
    return os.path.join(folder, name)


def today():
    return datetime.datetime.utcnow().strftime("%Y-%m-%d")


def settings_diff(before, after):
    return dict(before=before, after=after)


def image_settings(params, check_mode, diff, backup_to=None, restore=None):
    """Makes one camera's settings what params say. backup_to: the backup file's path when
    params ask for one; restore: check_image_settings' reading of the restore file."""
    camera = Camera(params)
    result = dict(changed=False)
    try:
        before = camera.report()
        result["before"] = before
        diffs = []
        if backup_to:
            keep_the_backup(camera, before, backup_to, check_mode, result, diffs)
        if params["state"] == "present":
            if params["settings"] is None and restore is None:
                result["after"] = before
            else:
                present(camera, params, check_mode, before, restore, result)
        else:
            action(camera, params, check_mode, before, result)
        if diff and "after" in result:
            diffs.insert(0, settings_diff(before, result["after"]))
        if diff:
            result["diff"] = diffs
    except CameraError as error:
        # Settings that were to be are not after a failure that changed nothing.
        if not error.details.get("changed"):
            result.pop("after", None)
        error.details = dict(result, **error.details)
        raise
    finally:
        camera.close()
    return result


def keep_the_backup(camera, stored, path, check_mode, result, diffs):
    text = backup_text(camera.schema(), camera.host, stored, today())
    old = keep_backup(path, text, write=not check_mode)
    result["backup_path"] = path
    if old is not False:
        result["changed"] = True
        diffs.append(dict(before=old or "", after=text, before_header=path, after_header=path))


def present(camera, params, check_mode, stored, restore, result):
    schema = camera.schema()
    if restore is not None:
        version, settings = restore
        target = judge_backup(schema, version, settings, params["restore"])
    else:
        target = wanted(schema, params["settings"])
    changes = differences(stored, target)
    result["changes"] = changes
    result["after"] = stored if params["preview"] else dict(stored, **changes)
    if not changes:
        return
    if check_mode:
        result["changed"] = True
        return
    form = in_order(schema, changes)
    if params["preview"]:
        form += camera.mode("preview")
    kind, value = camera.post(form, params["retries"], params["delay"])
    if kind == "lines" and not params["preview"] and unreached(schema, value):
        # The program tells the daemon only after the file is replaced: the save is stored.
        raise CameraError(STORED_NOT_TOLD, changed=True, camera_said=value)
    if kind == "lines":
        raise refusal(schema, value, changes)
    if kind != "report":
        raise CameraError("the camera answered a save with other than its settings")
    result["changed"] = True
    if params["preview"]:
        return
    # The report is read back from the stored file: what it shows is what the camera keeps.
    result["after"] = only_settings(schema, value)
    kept = differences(result["after"], changes)
    if kept:
        raise CameraError("the camera stored %s" % ", ".join(
            "%s %s, not %s" % (name, result["after"][name], changes[name]) for name in kept),
            changed=True)


def action(camera, params, check_mode, stored, result):
    """A reset or a reload: always sent, always a change. A reload leaves the stored settings as
    they are; a reset's are the camera's factory settings, which only its answer tells."""
    state = params["state"]
    result["changed"] = True
    if state == "reload":
        result["after"] = stored
    if check_mode:
        return
    kind, value = camera.post(camera.mode(state), params["retries"], params["delay"])
    if state == "reset" and kind == "report":
        result["after"] = only_settings(camera.schema(), value)
    elif not (state == "reload" and kind == "reloaded"):
        raise CameraError("the camera did not %s" % state,
                          camera_said=value if kind == "lines" else [])


def image_settings_info(params):
    camera = Camera(params)
    try:
        settings = camera.report()
        return dict(changed=False, settings=settings, version=camera.schema()["version"])
    finally:
        camera.close()


def failure(error):
    """The result of a task that failed: unreachable when the camera was not reached, so that
    Ansible counts it as such; failed otherwise."""
    result = dict(error.details)
    result["msg"] = error.message
    result.setdefault("changed", False)
    if result.pop("unreachable", False):
        result["unreachable"] = True
    else:
        result["failed"] = True
    return result
