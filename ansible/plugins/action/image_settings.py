# -*- coding: utf-8 -*-
# sensorcgi.camera.image_settings on the control node: the module's arguments checked by its own
# argument rules, then the camera reached over HTTPS from the worker itself, with no module process and no
# Python interpreter wanted on the camera. Backups are kept on the control node.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os

from ansible.plugins.action import ActionBase
from ansible_collections.sensorcgi.camera.plugins.module_utils.camera import CameraError
from ansible_collections.sensorcgi.camera.plugins.module_utils.tasks import (
    IMAGE_SETTINGS_ARGUMENTS, arguments_copy, backup_path, check_image_settings, failure,
    image_settings)


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(IMAGE_SETTINGS_ARGUMENTS["argument_spec"])

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        task_vars = task_vars or {}
        dummy, params = self.validate_argument_spec(**arguments_copy(IMAGE_SETTINGS_ARGUMENTS))
        # Files named relative to the playbook are found beside it, as copy's and template's are.
        if params["restore"]:
            params["restore"] = self._loader.path_dwim(params["restore"])
        options = params.get("backup_options") or {}
        if options.get("dir_path"):
            options["dir_path"] = self._loader.path_dwim(options["dir_path"])
        try:
            restore = check_image_settings(params)
            target = None
            if params["backup"]:
                target = backup_path(params, task_vars.get("playbook_dir") or os.getcwd(),
                                     task_vars.get("inventory_hostname", "camera"))
            result.update(image_settings(params, self._task.check_mode, self._task.diff,
                                         backup_to=target, restore=restore))
        except CameraError as error:
            result.update(failure(error))
        return result
