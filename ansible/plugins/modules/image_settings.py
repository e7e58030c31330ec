#!/usr/bin/python
# -*- coding: utf-8 -*-
# Makes one camera's image settings what the play says: read first, then one save of only the
# settings that differ, all or nothing; or a preview, a reset or a reload; and a backup of the
# stored settings on the control node. The work is the action plugin's, on the control node.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: image_settings
short_description: Apply, preview, restore, reset, reload or back up a camera's image settings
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
    C(login refused); a camera that does not answer is unreachable.
  - A save whose answer never came, or came as the web server's own HTTP 5xx, ends with
    C((the camera may have taken the request)); the camera stored all of it or none, and the
    next run finds out which.
  - A camera that stored the save but could not tell its image daemon of it fails with
    C(changed) true and the sentence that the settings were stored but the image daemon was not
    told; I(state=reload) tells it once it is back.
  - With I(backup), the stored settings are first kept on the control node in the settings
    page's backup format, one file per camera, which the page's Restore button and I(restore)
    take.
version_added: "1.0.0"
author: sensor.cgi developers (!UNKNOWN)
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
      - Mutually exclusive with I(restore). Only with I(state=present).
    type: dict
  restore:
    description:
      - A backup file of the settings page (C(image-settings-HOST-DATE.json)) or of I(backup),
        on the control node; a relative path is found beside the playbook. It is judged as the
        page judges it (its format, the camera's version, only names the camera has); its
        values go to the camera as they are, whose own checks judge them, and the settings
        that differ are saved at once, all or none.
      - A backup of one camera may be restored to another.
      - Mutually exclusive with I(settings). Only with I(state=present).
    type: path
  state:
    description:
      - C(present) makes the settings those of I(settings) or I(restore); with neither, only
        I(backup) is done.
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
        not store, instead of a save. The returned I(after) is then the stored settings,
        unchanged. Needs I(settings) or I(restore).
    type: bool
    default: false
  backup:
    description:
      - Keep the camera's stored settings, as they are before the task changes anything, in a
        backup file on the control node (C({"format":"image-settings","version":...,
        "host":...,"date":...,"settings":{...}})).
      - A file that already holds the same settings of the same camera and version is left as
        it is, with the day it was first written, so that a nightly backup changes, and reports
        as changed, only the files of cameras whose settings changed. A new or replaced file is
        a change; in check mode it is not written.
      - When not given, no backup is kept.
    type: bool
  backup_options:
    description: Where the backup file goes. Only with I(backup).
    type: dict
    suboptions:
      dir_path:
        description:
          - The folder of the backup files, made when missing; a relative path is found beside
            the playbook. When not given, the folder C(backup) beside the playbook.
        type: path
      filename:
        description:
          - The file's name in I(dir_path). When not given, the camera's inventory name with
            C(.json), so each camera has one file that is replaced only when its settings
            change.
        type: str
  retries:
    description: How many more times a request is sent while the camera is busy with a focus run.
    type: int
    default: 0
  delay:
    description: Seconds between those tries.
    type: float
    default: 5
attributes:
  action:
    description: The work runs in the collection's action plugin, on the control node.
    support: full
  check_mode:
    description: Reports what would change, and sends nothing but the reads; no backup is written.
    support: full
  diff_mode:
    description: The stored settings before and after, per setting, and a backup file's change.
    support: full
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

- name: Nightly backup of every camera into backups/CAMERA.json
  sensorcgi.camera.image_settings:
    url: "https://{{ ansible_host }}"
    password: "{{ camera_password }}"
    fingerprint: "{{ camera_fingerprint }}"
    backup: true
    backup_options:
      dir_path: backups

- name: Restore one camera from its backup
  sensorcgi.camera.image_settings:
    url: "https://{{ ansible_host }}"
    password: "{{ camera_password }}"
    ca_path: "certs/{{ inventory_hostname }}.pem"
    restore: "backups/{{ inventory_hostname }}.json"

- name: Try a brighter picture without storing it
  sensorcgi.camera.image_settings:
    url: "https://{{ ansible_host }}"
    password: "{{ camera_password }}"
    fingerprint: "{{ camera_fingerprint }}"
    settings: {brightness: 180}
    preview: true

- name: Factory settings
  sensorcgi.camera.image_settings:
    url: "https://{{ ansible_host }}"
    password: "{{ camera_password }}"
    fingerprint: "{{ camera_fingerprint }}"
    state: reset
"""

RETURN = r"""
before:
  description: The stored settings before the task, web names to the values the camera reports.
  returned: when the camera's settings could be read
  type: dict
  sample: {"brightness": "128", "mirror": "off"}
after:
  description:
    - The stored settings after the task; in check mode, what they would be. After a preview
      or a reload, the stored settings, unchanged; after a reset, the camera's factory
      settings, as its answer gives them.
  returned: on success, but for a reset in check mode; on a failure that changed the stored settings
  type: dict
  sample: {"brightness": "140", "mirror": "off"}
changes:
  description: The settings that differed and were (or in check mode would be) sent, with their new values.
  returned: with state present, once the settings to send are known
  type: dict
  sample: {"brightness": "140"}
backup_path:
  description: The backup file on the control node, written or kept as it was.
  returned: with backup
  type: str
  sample: /srv/site/backups/cam-entrance.json
setting:
  description: The setting a refusal names.
  returned: when the camera or the task refused a value
  type: str
  sample: brightness
camera_said:
  description: The camera's own lines, when it answered with other than its settings.
  returned: on failure, when the camera said something
  type: list
  elements: str
  sample: ["brightness parameter out of range", "check_value = 300", "var Error"]
busy:
  description: True when the camera stayed busy with a focus run through every try.
  returned: when the task failed for that
  type: bool
  sample: true
status:
  description: The HTTP status of an answer that was not a success (401 for a refused login).
  returned: when the camera answered with an HTTP error
  type: int
  sample: 401
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.sensorcgi.camera.plugins.module_utils.tasks import (
    IMAGE_SETTINGS_ARGUMENTS, arguments_copy)


def main():
    # The action plugin of the same name does the work on the control node, where Ansible runs
    # it in place of this file; this file gives the arguments their rules and documentation.
    module = AnsibleModule(supports_check_mode=True, **arguments_copy(IMAGE_SETTINGS_ARGUMENTS))
    module.fail_json(msg="sensorcgi.camera.image_settings runs in its action plugin, on the "
                         "control node; it cannot run as a module on the camera")


if __name__ == "__main__":
    main()
