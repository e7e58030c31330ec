# -*- coding: utf-8 -*-
# Ansible's linear strategy, every camera through one task before any goes on to the next, with
# the controller waiting for a free worker instead of polling for one (plugin_utils/waiting.py):
# for plays whose later tasks need every camera's earlier results.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = """
name: linear
short_description: Ansible's linear strategy, waiting for a free worker without polling
description:
  - Runs a play as C(ansible.builtin.linear) does, task by task on every host.
  - "Set it with C(strategy: sensorcgi.camera.linear) in a play, or C(strategy) in C(ansible.cfg)."
version_added: "1.0.0"
author: sensor.cgi developers (!UNKNOWN)
extends_documentation_fragment: sensorcgi.camera.waiting
"""

from ansible.plugins.strategy.linear import StrategyModule as LinearStrategy
from ansible_collections.sensorcgi.camera.plugins.plugin_utils.waiting import WaitsForAWorker


class StrategyModule(WaitsForAWorker, LinearStrategy):
    pass
