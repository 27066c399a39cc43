"""The documentation's examples run as doctests (`make test` runs them).

How a page's examples run, for whoever writes one:

- Every ``*.rst`` file under docs/ is collected; its ``>>>`` examples are one
  doctest, run top to bottom in one namespace, so a page may open a store in
  one example and use it in the next.
- Each page runs in a fresh temporary directory of its own, its current
  working directory for the whole page: write ``corvid.open("data/users")``
  and other relative paths freely; nothing is shared between pages and
  nothing is left in the source tree.
- ``corvid`` and ``os`` are imported for every page; a page imports anything
  else itself, in an example (so a reader sees it).
- ``run(*args, input=None)`` is there too: it runs the installed ``corvid``
  program with those arguments (``run("stat", "data/users")``), prints its
  standard output, then its standard error, then ``exit N`` when the status
  is not 0, so a page shows the tool's real output.
- Outputs are compared with ELLIPSIS and NORMALIZE_WHITESPACE: write ``...``
  for what changes from run to run (sizes, times, process ids).
- Show outputs: an example with no expected output checks only that it
  raises nothing. Close every store a page opens, or use ``with``.
- An example that cannot run here (a server, a power cut) goes in a
  ``.. code-block:: python`` directive instead, which is not collected.

The options are in docs/pytest.ini; ``.venv/bin/python -m pytest docs``
runs them all, ``.venv/bin/python -m pytest docs/tutorial.rst`` one page.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys

import pytest

import corvid


def _corvid_program() -> str | None:
    # The program installed beside the interpreter that runs the tests.
    here = os.path.join(os.path.dirname(sys.executable), "corvid")
    return here if os.path.exists(here) else shutil.which("corvid")


def run(*args: str, input: bytes | str | None = None) -> None:
    """Runs the corvid program and prints what it wrote, for a page to show."""
    program = _corvid_program()
    if program is None:
        raise RuntimeError("the corvid program is not installed beside the interpreter")
    if isinstance(input, str):
        input = input.encode()
    out = subprocess.run([program, *args], input=input, capture_output=True, timeout=120)
    for stream in (out.stdout, out.stderr):
        text = stream.decode("utf-8", "replace")
        if text:
            print(text, end="" if text.endswith("\n") else "\n")
    if out.returncode != 0:
        print(f"exit {out.returncode}")


@pytest.fixture(autouse=True)
def _page_namespace(doctest_namespace, tmp_path, monkeypatch):
    """A fresh temporary directory as the current one, and the names every
    page may use without importing them."""
    monkeypatch.chdir(tmp_path)
    doctest_namespace["corvid"] = corvid
    doctest_namespace["os"] = os
    doctest_namespace["run"] = run
