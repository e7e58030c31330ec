#!/usr/bin/python
# -*- coding: utf-8 -*-
# Reads one camera's stored image settings; changes nothing. The work is the action plugin's, on
# the control node.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: image_settings_info
short_description: Read a camera's image settings
description:
  - >-
    Reads the report of one camera's stored image settings and returns them as C(settings),
    the web names with their values as the report gives them (texts such as C("128"), C("on")).
  - It changes nothing, on the camera or on the control node. To keep the settings in a backup
    file, use M(sensorcgi.camera.image_settings) with I(backup).
version_added: "1.0.0"
author: sensor.cgi developers (!UNKNOWN)
extends_documentation_fragment:
  - sensorcgi.camera.connection
options: {}
attributes:
  action:
    description: The work runs in the collection's action plugin, on the control node.
    support: full
  check_mode:
    description: Reads the same in check mode, which changes nothing either way.
    support: full
  diff_mode:
    description: Has no differences to show.
    support: none
"""

EXAMPLES = r"""
- name: Read the settings of every camera
  sensorcgi.camera.image_settings_info:
    url: "https://{{ ansible_host }}"
    password: "{{ camera_password }}"
    fingerprint: "{{ camera_fingerprint }}"
  register: camera

- name: Show one
  ansible.builtin.debug:
    msg: "brightness {{ camera.settings.brightness }}"
"""

RETURN = r"""
settings:
  description: The stored settings, web names to the values the report gives.
  returned: success
  type: dict
  sample: {"brightness": "128", "mirror": "off", "ext_wdr": "disable"}
version:
  description: The camera program's version, from the camera's settings.json.
  returned: success
  type: str
  sample: 1.0.0
status:
  description: The HTTP status of an answer that was not a success (401 for a refused login).
  returned: when the camera answered with an HTTP error
  type: int
  sample: 401
camera_said:
  description: The camera's own lines, when it answered with other than its settings.
  returned: on failure, when the camera said something
  type: list
  elements: str
  sample: ["Error on connecting"]
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.sensorcgi.camera.plugins.module_utils.tasks import INFO_ARGUMENTS, arguments_copy


def main():
    # The action plugin of the same name does the work on the control node, where Ansible runs
    # it in place of this file; this file gives the arguments their rules and documentation.
    module = AnsibleModule(supports_check_mode=True, **arguments_copy(INFO_ARGUMENTS))
    module.fail_json(msg="sensorcgi.camera.image_settings_info runs in its action plugin, on "
                         "the control node; it cannot run as a module on the camera")


if __name__ == "__main__":
    main()
