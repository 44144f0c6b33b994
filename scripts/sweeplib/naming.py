# SPDX-License-Identifier: BSD-3-Clause
"""The name the sweep was called by: every message, the usage and the
version start with it, and the help's examples show the command to type."""

import os
import re

# Set once by cli.main from argv[0]; "vantor_sweep" until then.
NAME = "vantor_sweep"
# The command the help's examples show: ./scripts/sweep in a checkout,
# else the name itself (an installed sweep is on the PATH).
COMMAND = "vantor_sweep"


def called(argv0: str) -> None:
    """Takes the name and the command from the path the sweep ran as."""
    global NAME, COMMAND
    base = os.path.basename(argv0 or "") or "vantor_sweep"
    NAME = base
    folder = os.path.basename(os.path.dirname(os.path.abspath(argv0))) if argv0 else ""
    COMMAND = "./scripts/" + base if folder == "scripts" else base


def prefix(sub: str = "") -> str:
    """The start of a message: "vantor_sweep: ", or "vantor_sweep compare: "."""
    return "%s%s: " % (NAME, " " + sub if sub else "")


def version(root: str) -> str:
    """The version of the sweep: the installed one's, else the checkout's
    CMakeLists.txt's; "unknown" when neither says."""
    try:
        from . import _version  # type: ignore[attr-defined]
        return str(_version.VERSION)
    except ImportError:
        pass
    try:
        with open(os.path.join(root, "CMakeLists.txt")) as f:
            m = re.search(r"project\s*\(\s*vantor\s+VERSION\s+([0-9.]+)", f.read())
        return m.group(1) if m else "unknown"
    except OSError:
        return "unknown"
