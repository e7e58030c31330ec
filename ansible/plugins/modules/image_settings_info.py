#!/usr/bin/python
# -*- coding: utf-8 -*-
# Reads one camera's stored image settings; optionally keeps them in the page's backup file.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: image_settings_info
short_description: Read a camera's image settings, and back them up as the settings page does
description:
  - >-
    Reads the report of one camera's stored image settings and returns them as C(settings),
    the web names with their values as the report gives them (texts such as C("128"), C("on")).
  - With I(backup), writes them into the settings page's backup file format
    (C(image-settings-HOST-DATE.json) when the page downloads it), which the page's Restore
    button and the M(sensorcgi.camera.image_settings) module's I(restore) take.
version_added: "1.0.0"
author: sensor.cgi developers
extends_documentation_fragment:
  - sensorcgi.camera.connection
options:
  backup:
    description:
      - A file to write the page's backup of the stored settings into
        (C({"format":"image-settings","version":...,"host":...,"date":...,"settings":{...}})).
        Its folder must exist. When I(backup) is a folder, the file in it is named as the page
        names its download, C(image-settings-HOST-DATE.json).
      - Only a changed file counts as a change. A file that already holds the same settings of
        the same camera and version is left as it is, with the day it was first written, so a
        nightly backup reports a change only for a camera whose settings changed.
      - In check mode the file is not written.
    type: path
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
"""

EXAMPLES = r"""
- name: Read the settings of every camera
  sensorcgi.camera.image_settings_info:
    url: "https://{{ ansible_host }}"
    password: "{{ camera_password }}"
    fingerprint: "{{ camera_fingerprint }}"
  delegate_to: localhost
  register: camera

- name: Show one
  ansible.builtin.debug:
    msg: "brightness {{ camera.settings.brightness }}"

- name: Nightly backup of each camera, restorable by the settings page
  sensorcgi.camera.image_settings_info:
    url: "https://{{ ansible_host }}"
    password: "{{ camera_password }}"
    ca_path: "certs/{{ inventory_hostname }}.pem"
    backup: "backups/{{ inventory_hostname }}.json"
  delegate_to: localhost
"""

RETURN = r"""
settings:
  description: The stored settings, web names to the values the report gives.
  returned: success
  type: dict
  sample: {"brightness": "128", "mirror": "off", "ext_wdr": "disable"}
backup:
  description: The backup file written or kept.
  returned: when I(backup) is given
  type: str
  sample: backups/cam-01.json
version:
  description: The program's version, from the camera's settings.json.
  returned: success
  type: str
  sample: 1.0.0
"""

import datetime
import json
import os

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.common.text.converters import to_bytes, to_text
from ansible_collections.sensorcgi.camera.plugins.module_utils.camera import (
    CONNECTION_ARGS, CONNECTION_EXCLUSIVE, Camera, CameraError, backup_name, backup_text, fail)


def kept_backup(path):
    """The backup file's text as it stands, or None."""
    try:
        with open(path, "rb") as existing:
            return to_text(existing.read(), errors="surrogate_or_replace")
    except (IOError, OSError):
        return None


def same_backup(old, new):
    """Whether two backup texts differ only in their day."""
    try:
        a, b = json.loads(old), json.loads(new)
    except (TypeError, ValueError):
        return False
    if not isinstance(a, dict):
        return False
    a.pop("date", None)
    b.pop("date", None)
    return a == b


def main():
    args = dict(CONNECTION_ARGS, backup=dict(type="path"))
    module = AnsibleModule(argument_spec=args, mutually_exclusive=CONNECTION_EXCLUSIVE,
                           supports_check_mode=True)
    result = dict(changed=False)
    try:
        camera = Camera(module.params)
        stored = camera.report()
        result.update(settings=stored, version=camera.schema()["version"])
        path = module.params["backup"]
        if path:
            day = datetime.datetime.utcnow().strftime("%Y-%m-%d")
            if os.path.isdir(path):
                path = os.path.join(path, backup_name(camera.host, day))
            result["backup"] = path
            text = backup_text(camera, stored, day)
            old = kept_backup(path)
            if old is None or not same_backup(old, text):
                result["changed"] = True
                if module._diff:
                    result["diff"] = dict(before=old or "", after=text,
                                          before_header=path, after_header=path)
                if not module.check_mode:
                    write(module, path, text)
    except CameraError as error:
        fail(module, error, **result)
    module.exit_json(**result)


def write(module, path, text):
    """Replaces the file whole, never leaving half a backup: a new file beside it, renamed over
    it (an existing file keeps its mode, a new one takes the umask's)."""
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise CameraError("the backup's folder %s does not exist" % folder)
    temporary = os.path.join(folder, ".%s.new" % os.path.basename(path))
    with open(temporary, "wb") as new:
        new.write(to_bytes(text))
    module.atomic_move(temporary, os.path.abspath(path))


if __name__ == "__main__":
    main()
