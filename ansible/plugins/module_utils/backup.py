# -*- coding: utf-8 -*-
# The settings page's backup file: its text from a camera's stored settings, its judging when
# restored, and its keeping on the control node, where a file is replaced only when the settings
# in it changed, so that a nightly backup changes only the files of cameras that changed.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import re
import tempfile

from ansible.module_utils.common.text.converters import to_bytes, to_text
from ansible.module_utils.six import string_types
from ansible_collections.sensorcgi.camera.plugins.module_utils.camera import (
    CameraError, setting_of)

# The page's mark of its backup files, and the start of the name it downloads one as.
BACKUP_FORMAT = "image-settings"


def backup_text(schema, host, stored, day):
    """The page's backup of the stored settings: its text, settings in the schema's order, the
    day as YYYY-MM-DD."""
    document = {
        "format": BACKUP_FORMAT,
        "version": schema["version"],
        "host": host,
        "date": day,
        "settings": dict((s["name"], stored[s["name"]]) for s in schema["settings"]),
    }
    # The page's JSON.stringify(document, null, 1) writes the same: keys in order, ": " and one
    # blank a level.
    return json.dumps(document, indent=1, ensure_ascii=False) + "\n"


def download_name(host, day):
    """The name the page downloads a backup as."""
    return "%s-%s-%s.json" % (BACKUP_FORMAT, re.sub(r"[^A-Za-z0-9.-]", "-", host), day)


def read_backup_document(text, path):
    """A backup file's settings, judged as far as needs no camera: its format and an object of
    texts. Returns (version, settings)."""
    try:
        document = json.loads(text)
    except ValueError:
        document = None
    settings = document.get("settings") if isinstance(document, dict) else None
    if (not isinstance(document, dict) or document.get("format") != BACKUP_FORMAT
            or not isinstance(settings, dict)
            or not all(isinstance(v, string_types) for v in settings.values())):
        raise CameraError("%s is not a backup of image settings" % path)
    return document.get("version"), dict((k, to_text(v)) for k, v in settings.items())


def judge_backup(schema, version, settings, path):
    """The rest of the page's judging, by the camera's schema: its version, only names it has.
    The values are the program's to judge."""
    if version != schema["version"]:
        raise CameraError("%s is a backup of version %s; the camera is version %s" % (
            path, version, schema["version"]))
    unknown = sorted(name for name in settings if setting_of(schema, name) is None)
    if unknown:
        raise CameraError("%s names settings the camera has not: %s" % (path, ", ".join(unknown)))
    return settings


def same_backup(old, new):
    """Whether two backup texts hold the same settings of the same camera and version (they may
    differ in their day)."""
    try:
        a, b = json.loads(old), json.loads(new)
    except (TypeError, ValueError):
        return False
    if not isinstance(a, dict) or not isinstance(b, dict):
        return False
    a.pop("date", None)
    b.pop("date", None)
    return a == b


def read_text(path):
    """The file's text as it stands, or None when there is none."""
    try:
        with open(path, "rb") as existing:
            return to_text(existing.read(), errors="surrogate_or_replace")
    except (IOError, OSError):
        return None


def keep_backup(path, text, write=True):
    """Keeps text at path unless the file there holds the same settings. Returns the file's
    former text (None when there was none) when it is, or would be, replaced; False when it is
    kept as it stands."""
    old = read_text(path)
    if old is not None and same_backup(old, text):
        return False
    if write:
        replace_file(path, text)
    return old


def replace_file(path, text):
    """Replaces the file whole, never leaving half a backup: a new file beside it, renamed over
    it. A new file takes the umask's mode; a replaced one keeps its own."""
    folder = os.path.dirname(os.path.abspath(path))
    try:
        # The cameras' workers share the folder and may all be making it at once: one that
        # another made meanwhile is the folder wanted.
        os.makedirs(folder, exist_ok=True)
    except OSError as error:
        raise CameraError("cannot make the backup folder %s: %s" % (folder, error))
    try:
        mode = os.stat(path).st_mode & 0o7777
    except OSError:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    descriptor, temporary = tempfile.mkstemp(prefix=".%s." % os.path.basename(path), dir=folder)
    try:
        with os.fdopen(descriptor, "wb") as new:
            new.write(to_bytes(text))
        os.chmod(temporary, mode)
        os.rename(temporary, path)
    except (IOError, OSError) as error:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise CameraError("cannot write the backup %s: %s" % (path, error))
