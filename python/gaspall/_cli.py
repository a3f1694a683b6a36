"""The gaspall command (`python -m gaspall`, and the wheel's `gaspall`): runs
the bundled program with the arguments given, its output and exit status
passed through unchanged."""
from __future__ import annotations

import os
import signal
import subprocess
import sys
import sysconfig
from typing import List, Optional, Sequence

from ._library import NATIVE_DIR

PROGRAM_NAME = "gaspall.exe" if sys.platform == "win32" else "gaspall"
# Set for a gaspall found on PATH, so that a command of another Python
# installation that lacks its program too cannot hand the run back and forth.
FROM_PATH = "GASPALL_PYTHON_FROM_PATH"


def _own_scripts() -> List[str]:
    folders = []
    for folder in (sysconfig.get_path("scripts"), os.path.dirname(os.path.abspath(sys.argv[0]))):
        if folder and os.path.isdir(folder):
            folders.append(os.path.normcase(os.path.realpath(folder)))
    return folders


def program() -> Optional[str]:
    """The bundled program; else a gaspall on PATH that is not this package's
    own command; else None."""
    bundled = os.path.join(NATIVE_DIR, PROGRAM_NAME)
    if os.path.isfile(bundled):
        return bundled
    if os.environ.get(FROM_PATH):
        return None
    own = _own_scripts()
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        if not folder or os.path.normcase(os.path.realpath(folder)) in own:
            continue
        candidate = os.path.join(folder, PROGRAM_NAME)
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return None


def main(argv: Optional[Sequence[str]] = None) -> int:
    arguments = list(sys.argv[1:] if argv is None else argv)
    path = program()
    if path is None:
        sys.stderr.write("gaspall: the program is not in this Python package (%s) and no "
                         "other gaspall is on PATH\n" % NATIVE_DIR)
        return 127
    environment = None
    if path != os.path.join(NATIVE_DIR, PROGRAM_NAME):
        environment = dict(os.environ, **{FROM_PATH: "1"})
    sys.stdout.flush()
    sys.stderr.flush()
    if sys.platform == "win32":
        # No exec on Windows: a child, whose status is passed on. Ctrl+C
        # reaches it too; its status says how it ended.
        process = subprocess.Popen([path] + arguments, env=environment)
        while True:
            try:
                return process.wait()
            except KeyboardInterrupt:
                continue
    # The program in this process's place, with the signal dispositions a
    # shell would give it (Python ignores SIGPIPE and SIGXFSZ).
    for name in ("SIGPIPE", "SIGXFSZ"):
        if hasattr(signal, name):
            signal.signal(getattr(signal, name), signal.SIG_DFL)
    try:
        if environment is None:
            os.execv(path, [path] + arguments)
        os.execve(path, [path] + arguments, environment)
    except OSError as error:
        sys.stderr.write("gaspall: cannot run %s: %s\n" % (path, error.strerror))
        return 126
    return 126   # not reached: exec returns only by raising
