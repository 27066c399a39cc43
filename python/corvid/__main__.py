"""``python -m corvid``: the ``corvid`` program, for where its script
directory is not on PATH.

The program is native code installed with the package into the
environment's script directory. This finds that very copy and replaces the
interpreter with it, so the arguments, output, signals and exit codes are
the program's own.
"""

from __future__ import annotations

import os
import signal
import sys
import sysconfig
from importlib import metadata

DISTRIBUTION = "corvid-kv"
PROGRAM = "corvid"


def _installed_with_package() -> str | None:
    """The program this distribution's record lists, if it is there."""
    try:
        dist = metadata.distribution(DISTRIBUTION)
    except metadata.PackageNotFoundError:
        return None
    # The record of another copy of the distribution (an older install that
    # this package shadows) names someone else's program.
    here = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
    if os.path.realpath(str(dist.locate_file(""))) != here:
        return None
    found = []
    for entry in dist.files or []:
        if entry.name == PROGRAM:
            path = os.path.realpath(str(entry.locate()))
            if os.path.isfile(path) and os.access(path, os.X_OK):
                found.append(path)
    # A repaired wheel moves the program into the package's directory and
    # puts a Python launcher in its place, which looks for it only where
    # the default scheme installs: run the program itself.
    native = [path for path in found if _is_elf(path)]
    if native:
        return native[0]
    return found[0] if found else None


def _is_elf(path: str) -> bool:
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


def program() -> str | None:
    """The path of the ``corvid`` program installed with this package, or
    None when there is none."""
    found = _installed_with_package()
    if found is not None:
        return found
    # A package imported from a source tree or a build: the program of the
    # environment that runs it.
    for scripts in (sysconfig.get_path("scripts"), os.path.dirname(sys.executable)):
        path = os.path.join(scripts, PROGRAM)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def main(argv: list[str] | None = None) -> int:
    """Runs the program with ``argv`` (``sys.argv[1:]`` by default); returns
    only when it cannot be started."""
    args = sys.argv[1:] if argv is None else argv
    path = program()
    if path is None:
        print(
            f"corvid: the corvid program is not installed beside the package "
            f"(looked in {sysconfig.get_path('scripts')})",
            file=sys.stderr,
        )
        return 1
    # The interpreter ignores SIGPIPE and SIGXFSZ; a program started from a
    # shell inherits neither, and neither shall this one.
    for name in ("SIGPIPE", "SIGXFSZ"):
        if hasattr(signal, name):
            signal.signal(getattr(signal, name), signal.SIG_DFL)
    sys.stdout.flush()
    sys.stderr.flush()
    try:
        os.execv(path, [PROGRAM, *args])
    except OSError as exc:
        print(f"corvid: cannot run {path}: {exc.strerror}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
