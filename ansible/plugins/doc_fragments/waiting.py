# -*- coding: utf-8 -*-
# What both strategies say of the one thing they change.

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    DOCUMENTATION = r"""
options: {}
notes:
  - While all forks are busy, the controller waits for a worker to end instead of polling for
    one, so that a play of slow saves costs the controller no CPU while it waits. A throttled
    task keeps Ansible's polling.
"""
