# -*- coding: utf-8 -*-
# Ansible's free strategy, each camera through the play as fast as it goes, with the controller
# waiting for a free worker instead of polling for one (plugin_utils/waiting.py). The site's
# plays use it: cameras do not wait for each other, and the work of a camera that has finished
# (its handlers, its end of the play) overlaps with the saves of the others.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = """
name: free
short_description: Ansible's free strategy, waiting for a free worker without polling
description:
  - Runs a play as C(ansible.builtin.free) does, each host through its tasks as fast as it goes,
    without waiting for the other hosts.
  - "Set it with C(strategy: sensorcgi.camera.free) in a play, or C(strategy) in C(ansible.cfg)."
version_added: "1.0.0"
author: sensor.cgi developers (!UNKNOWN)
extends_documentation_fragment: sensorcgi.camera.waiting
"""

from ansible.plugins.strategy.free import StrategyModule as FreeStrategy
from ansible_collections.sensorcgi.camera.plugins.plugin_utils.waiting import WaitsForAWorker


class StrategyModule(WaitsForAWorker, FreeStrategy):
    pass
