# -*- coding: utf-8 -*-
# The collection importable as ansible_collections.sensorcgi.camera when these tests run under
# plain pytest from its source folder (ansible-test units makes the same tree itself), and the
# camera's settings.json that the tests read: $SETTINGS_SCHEMA's output, else the default
# build's tools/settings-schema.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import atexit
import json
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
REPO = os.path.dirname(SOURCE)


def _importable():
    try:
        __import__("ansible_collections.sensorcgi.camera.plugins.module_utils.camera")
        return True
    except ImportError:
        return False


if not _importable():
    TREE = tempfile.mkdtemp(prefix="collection-")
    os.makedirs(os.path.join(TREE, "ansible_collections", "sensorcgi"))
    os.symlink(SOURCE, os.path.join(TREE, "ansible_collections", "sensorcgi", "camera"))
    sys.path.insert(0, TREE)
    atexit.register(shutil.rmtree, TREE, True)


@pytest.fixture(scope="session")
def schema():
    tool = os.environ.get("SETTINGS_SCHEMA",
                          os.path.join(REPO, "build", "default", "tools", "settings-schema"))
    return json.loads(subprocess.run([tool], check=True, stdout=subprocess.PIPE).stdout)
