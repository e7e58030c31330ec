#!/usr/bin/python3
"""ansible-test, whose sanity tests run on the system's own Python and the linters installed
beside it (Debian's pylint, python3-pycodestyle, yamllint, python3-voluptuous...), for a machine
that cannot reach the Python package index: each test's virtual environment is made with the
system's packages visible and nothing installed into it. The arguments are ansible-test's.

Its linters' versions are Debian's, not the ones ansible-test pins, so a rule that the two
versions judge differently may be judged as Debian's version judges it.
"""

import sys

from ansible_test._internal import main
from ansible_test._internal.commands import sanity
from ansible_test._internal.venv import create_virtual_environment


def system_site_environment(args, python, path, system_site_packages=False, pip=False):
    del system_site_packages
    return create_virtual_environment(args, python, path, True, pip)


def nothing_installed(args, python, commands, connection):
    del args, python, commands, connection


sanity.create_virtual_environment = system_site_environment
sanity.run_pip = nothing_installed

if __name__ == "__main__":
    sys.argv[0] = "ansible-test"
    main()
