#!/usr/bin/python
# -*- coding: utf-8 -*-
# Makes one camera's image settings what the play says: read first, then one save of only the
# settings that differ, all or nothing; or a preview, a reset or a reload.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: image_settings
short_description: Apply, preview, restore, reset or reload a camera's image settings
description:
  - Makes one camera's stored image settings what the play says. It reads the camera's
    settings first and sends one save holding only the settings that differ; when none
    differ, nothing is sent and C(changed) is false. The camera stores all of them or none,
    so a camera is never left half applied.
  - The names, words and ranges are the camera's own, read from its C(settings.json); a name
    the camera does not have, a word it does not list, or a number that is not a whole number
    in its range fails the task before anything is sent.
  - Failures are per camera, with the camera's sentence; the other cameras of the play go on.
    Busy (C(the camera is busy with a focus run)) is tried again I(retries) times, I(delay)
    seconds apart; a value the camera refuses names the setting; a wrong password fails with
    C(login refused); a camera that does not answer fails with C(unreachable) and the reason.
  - A camera that stored the save but could not tell its image daemon of it fails with
    C(changed) true and the sentence that the settings were stored but the image daemon was not
    told; C(state=reload) tells it once it is back.
version_added: "1.0.0"
author: sensor.cgi developers
extends_documentation_fragment:
  - sensorcgi.camera.connection
options:
  settings:
    description:
      - >-
        Web names to values, for example C({brightness: 140, mirror: "on"}). Numbers and words
        are taken as the settings page takes them (C(140) or C("140"); the words of the setting,
        such as C(auto), C(disabled), C(high)).
      - "YAML reads an unquoted C(on), C(off), C(yes), C(no), C(true) and C(false) as booleans.
        A boolean is taken for the settings of two words stored as 0 and 1 (C(mirror), C(flip):
        off/on; C(autoexposure), C(autoiris) and the other automatic switches: no/yes;
        C(whitebalance): disabled/auto; C(nf_mode): manual/auto; C(env_pos): indoor/outdoor):
        false is the first word, true the second. For any other, and to be plain, quote the
        word: C(mirror: \"on\"), C(deflicker: \"50\")."
      - Mutually exclusive with I(restore).
    type: dict
  restore:
    description:
      - A backup file of the settings page (C(image-settings-HOST-DATE.json)) or of
        M(sensorcgi.camera.image_settings_info)'s I(backup). It is judged as the page judges
        it (its format, the camera's version, only names the camera has); its values go to the
        camera as they are, whose own checks judge them, and the settings that differ are
        saved at once, all or none.
      - A backup of one camera may be restored to another.
    type: path
  state:
    description:
      - C(present) makes the settings those of I(settings) or I(restore).
      - C(reset) has the camera's image daemon restore the factory settings (keeping the mains
        frequency, C(deflicker)); C(reload) has it take up the stored settings again. Both are
        always sent, whatever is stored, and always report C(changed); a reset is never skipped
        as idempotent, since only the camera knows its factory settings.
    type: str
    choices: [present, reset, reload]
    default: present
  preview:
    description:
      - Send the settings that differ as a preview, which the camera shows at once but does
        not store, instead of a save. The returned I(settings) are the stored ones, unchanged.
    type: bool
    default: false
  retries:
    description: How many more times a request is sent while the camera is busy with a focus run.
    type: int
    default: 0
  delay:
    description: Seconds between those tries.
    type: float
    default: 5
attributes:
  check_mode:
    support: full
    details: Reports what would change and sends nothing but the reads.
  diff_mode:
    support: full
    details: The stored settings before and after, per setting.
"""

EXAMPLES = r"""
- name: The site's baseline on every camera
  sensorcgi.camera.image_settings:
    url: "https://{{ ansible_host }}"
    password: "{{ camera_password }}"
    fingerprint: "{{ camera_fingerprint }}"
    settings:
      brightness: 140
      whitebalance: auto
      mirror: "on"        # quoted: a word, not YAML's boolean (which is taken too)
      deflicker: "50"
    retries: 3
    delay: 5
  delegate_to: localhost

- name: Restore one camera from its backup
  sensorcgi.camera.image_settings:
    url: "https://{{ ansible_host }}"
    password: "{{ camera_password }}"
    ca_path: "certs/{{ inventory_hostname }}.pem"
    restore: "backups/{{ inventory_hostname }}.json"
  delegate_to: localhost

- name: Try a brighter picture without storing it
  sensorcgi.camera.image_settings:
    url: "https://{{ ansible_host }}"
    password: "{{ camera_password }}"
    fingerprint: "{{ camera_fingerprint }}"
    settings: {brightness: 180}
    preview: true
  delegate_to: localhost

- name: Factory settings
  sensorcgi.camera.image_settings:
    url: "https://{{ ansible_host }}"
    password: "{{ camera_password }}"
    fingerprint: "{{ camera_fingerprint }}"
    state: reset
  delegate_to: localhost
"""

RETURN = r"""
settings:
  description: The stored settings after the task (before it in check mode and for a preview).
  returned: success
  type: dict
  sample: {"brightness": "140", "mirror": "on"}
changes:
  description: The settings that differed and were (or in check mode would be) sent, with their new values.
  returned: state is present
  type: dict
  sample: {"brightness": "140"}
setting:
  description: The setting a refusal names.
  returned: when the camera or the module refused a value
  type: str
  sample: brightness
camera_said:
  description: The camera's own lines, when it answered with other than its settings.
  returned: on failure, when the camera said something
  type: list
  elements: str
  sample: ["brightness parameter out of range", "check_value = 300", "var Error"]
"""

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.common.text.converters import to_text
from ansible_collections.sensorcgi.camera.plugins.module_utils.camera import (
    CONNECTION_ARGS, CONNECTION_EXCLUSIVE, STORED_NOT_TOLD, Camera, CameraError, differences, fail,
    read_backup)


def in_order(camera, values):
    """The values in the order of the camera's settings, as the page sends them."""
    return [(s["name"], values[s["name"]]) for s in camera.schema()["settings"] if s["name"] in values]


def wanted_of(module, camera):
    if module.params["restore"]:
        path = module.params["restore"]
        try:
            with open(path, "rb") as backup:
                text = to_text(backup.read(), errors="surrogate_or_replace")
        except (IOError, OSError) as error:
            raise CameraError("cannot read %s: %s" % (path, error))
        return read_backup(camera, text, path)
    if module.params["settings"] is None:
        raise CameraError("state present needs settings or restore")
    return camera.wanted(module.params["settings"])


def present(module, camera, result):
    stored = camera.report()
    wanted = wanted_of(module, camera)
    changes = differences(stored, wanted)
    after = dict(stored, **changes)
    result.update(changed=bool(changes), changes=changes, settings=stored)
    if module._diff:
        result["diff"] = dict(before=stored, after=stored if module.params["preview"] else after)
    if not changes or module.check_mode:
        return
    form = in_order(camera, changes)
    if module.params["preview"]:
        form += list(camera.mode("preview").items())
    kind, value = camera.post(form, module.params["retries"], module.params["delay"])
    if kind == "lines" and not module.params["preview"] and camera.unreached(value):
        # The program tells the daemon only after the file is replaced: the save is stored.
        raise CameraError(STORED_NOT_TOLD, changed=True, camera_said=value)
    if kind == "lines":
        raise camera.refusal(value, changes)
    if kind != "report":
        raise CameraError("the camera answered a save with other than its settings")
    result["settings"] = camera.only_settings(value)
    if module.params["preview"]:
        return
    # The report is read back from the stored file: what it shows is what the camera keeps.
    kept = differences(result["settings"], changes)
    if kept:
        raise CameraError("the camera stored %s" % ", ".join(
            "%s %s, not %s" % (name, result["settings"][name], changes[name]) for name in kept),
            changed=True)


def action(module, camera, result, state):
    """A reset or a reload: always sent, always a change."""
    stored = camera.report()
    result.update(changed=True, settings=stored)
    if module.check_mode:
        return
    kind, value = camera.post(list(camera.mode(state).items()), module.params["retries"],
                              module.params["delay"])
    if state == "reset" and kind == "report":
        # The reset's answer is the factory settings, the stored deflicker kept.
        result["settings"] = camera.only_settings(value)
    elif not (state == "reload" and kind == "reloaded"):
        raise CameraError("the camera did not %s" % state,
                          camera_said=value if kind == "lines" else [])
    if module._diff:
        result["diff"] = dict(before=stored, after=result["settings"])


def main():
    args = dict(
        CONNECTION_ARGS,
        settings=dict(type="dict"),
        restore=dict(type="path"),
        state=dict(type="str", default="present", choices=["present", "reset", "reload"]),
        preview=dict(type="bool", default=False),
        retries=dict(type="int", default=0),
        delay=dict(type="float", default=5),
    )
    module = AnsibleModule(argument_spec=args, supports_check_mode=True,
                           mutually_exclusive=CONNECTION_EXCLUSIVE + [("settings", "restore")])
    result = dict(changed=False)
    try:
        camera = Camera(module.params)
        state = module.params["state"]
        if state == "present":
            present(module, camera, result)
        else:
            action(module, camera, result, state)
    except CameraError as error:
        fail(module, error, **result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
