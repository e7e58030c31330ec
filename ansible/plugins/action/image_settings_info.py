# -*- coding: utf-8 -*-
# sensorcgi.camera.image_settings_info on the control node: the module's arguments checked by its
# own argument rules, then the camera's stored settings read over HTTPS from the worker itself. It changes
# nothing, on the camera or on the control node.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

from ansible.plugins.action import ActionBase
from ansible_collections.sensorcgi.camera.plugins.module_utils.camera import CameraError
from ansible_collections.sensorcgi.camera.plugins.module_utils.tasks import (
    INFO_ARGUMENTS, arguments_copy, failure, image_settings_info)


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(INFO_ARGUMENTS["argument_spec"])

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        dummy, params = self.validate_argument_spec(**arguments_copy(INFO_ARGUMENTS))
        try:
            result.update(image_settings_info(params))
        except CameraError as error:
            result.update(failure(error))
        return result
