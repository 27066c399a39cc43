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
    import gc

    import _corvid
    import corvid
    low = _corvid.Corvid(str(tmp_path / "low"))
    store = corvid.open(str(tmp_path / "store"))
    calls = [lambda: low.set_bytes("k", b"v"), low.persist, low.clear_cache,
             lambda: low.get_bytes("absent"), lambda: store.put_many([("k", b"v")]),
             store.persist, store.flush, lambda: store.get("absent"),
             lambda: store.__setitem__("k", b"v")]
    rounds = [calls] * 300 + [[low.vacuum, store.vacuum]] * 20
    gc.collect()
    before = sys.getrefcount(None)
    for round_ in rounds:
        for call in round_:
            assert call() is None
    store.close()
    assert store.close() is None
    gc.collect()
    # Some slack for references that other objects let go meanwhile; the
    # fault loses one per call, thousands here.
    assert sys.getrefcount(None) >= before - 200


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


# --- inputs too large to copy ----------------------------------------------------------------

# A value of 4 GiB + 1 that costs no memory until read: a memoryview of a
# sparse file's mapping. The refusal must come from its length, before a
# byte is copied. Prints the exception and the peak-memory growth in KiB.
HUGE_VALUE = textwrap.dedent("""
    import mmap, resource, _corvid, corvid
    directory, how = sys.argv[1], sys.argv[2]
    name = os.path.join(directory, "sparse")
    with open(name, "wb") as f:
        f.truncate(2**32 + 1)
    fd = os.open(name, os.O_RDONLY)
    view = memoryview(mmap.mmap(fd, 0, prot=mmap.PROT_READ))
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    low = _corvid.Corvid(os.path.join(directory, "low"))
    store = corvid.open(os.path.join(directory, "store"))
    calls = {
        "_corvid set_bytes": lambda: low.set_bytes("k", view),
        "setitem": lambda: store.__setitem__("k", view),
        "put_many": lambda: store.put_many([("a", b"1"), ("k", view)]),
        "setdefault": lambda: store.setdefault("k", view),
    }
    try:
        calls[how]()
        print("stored")
    except Exception as e:
        print(type(e).__name__, e)
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    assert low.len() == 0 and len(store) == 0
    print(grown)
""")


@pytest.mark.parametrize("how", ["_corvid set_bytes", "setitem", "put_many", "setdefault"])
def test_a_huge_memoryview_is_refused_by_its_length(tmp_path, how):
    proc = run_python(f"sys.argv[1:] = [{str(tmp_path)!r}, {how!r}]\n" + HUGE_VALUE,
                      timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    refusal, grown = proc.stdout.splitlines()
    # The low-level module keeps its own type for its limit; the package
    # raises ValueError, as for any other value it cannot take.
    kind = "OverflowError" if how.startswith("_corvid") else "ValueError"
    assert refusal == (f"{kind} value is 4294967297 bytes long; "
                       "the limit is 4294967295 bytes")
    assert int(grown) < 1024 * 1024  # KiB: far below the 4 GiB a copy costs


@pytest.mark.parametrize("size", [2**27, 2**40, 2**64 - 1])
def test_a_huge_cache_size_costs_nothing_until_filled(tmp_path, size):
    proc = run_python(textwrap.dedent(f"""
        import resource, corvid
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        with corvid.open({str(tmp_path / "store")!r}, cache_size={size}) as db:
            db.put_many((f"k{{i}}", b"v%d" % i) for i in range(1000))
            assert db["k7"] == b"v7" and len(db) == 1000
            assert db.stats().cache_capacity == {size}
        with corvid.open({str(tmp_path / "store")!r}, cache_size={size}) as db:
            assert [db[f"k{{i}}"] for i in range(1000)] == [b"v%d" % i for i in range(1000)]
            assert db.stats().cache_entries == 1000
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
    """))
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert int(proc.stdout) < 64 * 1024  # KiB; a table for 2**27 entries alone is 261 MiB


@pytest.mark.skipif(not os.environ.get("CORVID_PACKAGE_HUGE"),
                    reason="makes an 8 GiB str: set CORVID_PACKAGE_HUGE=1")
def test_a_key_of_too_many_characters_is_refused_before_it_is_encoded(tmp_path):
    # Refused by its length in characters: its UTF-8 form would be larger still.
    import corvid
    key = "\u20ac" * (2**32)  # 16 GiB as UTF-8 were it encoded
    with corvid.open(str(tmp_path / "store")) as db:
        for call in [lambda: db.__setitem__(key, b"v"), lambda: db.put_many([(key, b"v")]),
                     lambda: db.get(key)]:
            with pytest.raises(ValueError, match="key is 4294967296 characters long"):
                call()
        assert len(db) == 0
