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


# --- references handed back -----------------------------------------------------------------

SRC = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src", "binding")


def test_calls_that_return_none_keep_its_count(tmp_path):
    # A module built by 3.12 or later headers, whose Py_RETURN_NONE takes no
    # reference, loses one per call on an older interpreter its tag allows.
    import _corvid
    import corvid
    low = _corvid.Corvid(str(tmp_path / "low"))
    store = corvid.open(str(tmp_path / "store"))
    calls = [lambda: low.set_bytes("k", b"v"), low.persist, low.vacuum, low.clear_cache,
             lambda: low.get_bytes("absent"), lambda: store.put_many([("k", b"v")]),
             store.persist, store.vacuum, store.flush, lambda: store.get("absent"),
             lambda: store.__setitem__("k", b"v")]
    before = sys.getrefcount(None)
    for _ in range(500):
        for call in calls:
            assert call() is None
    store.close()
    assert store.close() is None
    assert sys.getrefcount(None) >= before


def test_the_binding_returns_no_borrowed_singletons():
    # Py_RETURN_NONE and its kin mean different things under different
    # headers for the same stable-ABI tag: new references are taken by hand.
    found = []
    for name in sorted(os.listdir(SRC)):
        with open(os.path.join(SRC, name)) as f:
            for number, line in enumerate(f, 1):
                if "Py_RETURN_" in line:
                    found.append(f"{name}:{number}: {line.strip()}")
    assert found == []
