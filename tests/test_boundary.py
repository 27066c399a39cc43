"""Where the interpreter meets the engine: threads the interpreter ends at
exit, children made by fork(), waits that Ctrl-C must end, inputs too large
to copy, and the references the modules hand back.
"""
import os
import signal
import sys
import textwrap

import pytest

from conftest import run_python

# --- threads ended at interpreter exit -----------------------------------------------------

# The main thread exits while daemon threads are inside calls that run
# without the interpreter lock; 3.11 to 3.13 end those threads where they
# take the lock back.
DAEMONS_AT_EXIT = textwrap.dedent("""
    import threading, time, corvid
    path, kind, delay = sys.argv[1], sys.argv[2], float(sys.argv[3])
    db = corvid.open(path)
    pairs = [(f"k{i}", b"v" * 64) for i in range(2000)]
    db.put_many(pairs)
    def put():
        while True:
            db.put_many(pairs)
    def vacuum():
        while True:
            db.vacuum()
    def iterate():
        while True:
            try:
                for _ in db.items():
                    pass
            except RuntimeError:  # changed by another thread
                pass
    kinds = {"put_many": [put], "vacuum": [vacuum], "iteration": [iterate],
             "all": [put, vacuum, iterate]}
    for target in kinds[kind]:
        threading.Thread(target=target, daemon=True).start()
    time.sleep(delay)
""")


@pytest.mark.parametrize("kind", ["put_many", "vacuum", "iteration", "all"])
def test_exit_while_daemon_threads_are_inside_calls(tmp_path, kind):
    deaths = []
    for i in range(8):
        path = str(tmp_path / f"store{i}")
        proc = run_python(
            f"sys.argv[1:] = [{path!r}, {kind!r}, '{(i % 4) * 0.01}']\n" + DAEMONS_AT_EXIT)
        if proc.returncode != 0:
            deaths.append((proc.returncode, proc.stderr[-300:]))
    assert deaths == []
