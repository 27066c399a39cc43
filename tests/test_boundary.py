"""Where the interpreter meets the engine: threads the interpreter ends at
exit, children made by fork(), waits that Ctrl-C must end, inputs too large
to copy, and the references the modules hand back.
"""
import os
import sys
import textwrap

import pytest

from conftest import CTRL_C, INSIDE_A_CALL, run_python

# `make hostile` repeats the trials below this many times over.
TRIALS = int(os.environ.get("CORVID_HOSTILE_TRIALS", "1"))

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
        db.put_many(pairs)
    def vacuum():
        db.vacuum()
    def iterate():
        try:
            for _ in db.items():
                pass
        except RuntimeError:  # changed by another thread
            pass
    def loop(call):
        call()
        running.wait()
        while True:
            call()
    kinds = {"put_many": [put], "vacuum": [vacuum], "iteration": [iterate],
             "all": [put, vacuum, iterate]}
    # Every thread is past its first call, and calls again, when the exit comes.
    running = threading.Barrier(len(kinds[kind]) + 1)
    for call in kinds[kind]:
        threading.Thread(target=loop, args=(call,), daemon=True).start()
    running.wait(60)
    time.sleep(delay)
""")


@pytest.mark.parametrize("kind", ["put_many", "vacuum", "iteration", "all"])
def test_exit_while_daemon_threads_are_inside_calls(tmp_path, kind):
    deaths = []
    for i in range(8 * TRIALS):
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


# --- fork() ----------------------------------------------------------------------------------

# Forks while another thread is inside a long call; the child lets its copy
# of the store go (by close(), del or plain exit) and reports what its calls
# did. The parent's wait on the child is only a hang detector.
FORK_DURING_A_CALL = textwrap.dedent("""
    import gc, json, threading, time, corvid
    path, kind, release, readonly, attempts = sys.argv[1:6]
    db = corvid.open(path)
    pairs = [(f"k{i}", b"v" * 64) for i in range(2000)]
    db.put_many(pairs)
    if readonly == "yes":
        db.close()
        db = corvid.open(path, readonly=True)
    running = True
    calling = threading.Event()
    def work():
        while running:
            if kind == "put_many":
                db.put_many(pairs)
            elif kind == "vacuum":
                db.vacuum()
            else:
                for _ in db.items():
                    pass
            calling.set()
    worker = threading.Thread(target=work)
    worker.start()
    # The forks below come while the worker calls again and again.
    assert calling.wait(60)
    outcomes = []
    for attempt in range(int(attempts)):
        time.sleep(0.02)
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read)
            seen = {}
            # (A read-only store's reads would wait for the lock that the
            # parent's thread held at the fork.)
            calls = [("flush", db.flush)] if readonly == "yes" else [
                ("get", lambda: db.get("k1")), ("flush", db.flush)]
            for name, call in calls:
                try:
                    call()
                    seen[name] = "ok"
                except OSError as e:
                    seen[name] = "OSError"
            if release == "close":
                seen["close"] = repr(db.close())
                seen["closed"] = db.closed
                seen["close again"] = repr(db.close())
            elif release == "del":
                del db
                gc.collect()
            os.write(write, json.dumps(seen).encode())
            os.close(write)
            if release == "exit":
                sys.exit(0)  # atexit handlers and the interpreter's own release
            os._exit(0)
        os.close(write)
        deadline = time.monotonic() + 60
        while os.waitpid(pid, os.WNOHANG) == (0, 0):
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                outcomes.append("hung")
                break
            time.sleep(0.01)
        else:
            with os.fdopen(read) as f:
                outcomes.append(json.loads(f.read()))
    running = False
    worker.join()
    assert db["k1"] == b"v" * 64
    db.close()
    print(json.dumps(outcomes))
""")


@pytest.mark.usefixtures("forking")
@pytest.mark.parametrize("release", ["close", "del", "exit"])
@pytest.mark.parametrize("kind", ["put_many", "vacuum", "iteration"])
def test_a_child_forked_during_a_call_lets_its_copy_go(tmp_path, kind, release):
    import json
    proc = run_python("import signal\n" f"sys.argv[1:] = [{str(tmp_path / 's')!r}, {kind!r}, "
                      f"{release!r}, 'no', '{3 * TRIALS}']\n" + FORK_DURING_A_CALL, timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    outcomes = json.loads(proc.stdout)
    # A writer inherited across fork() refuses every call in the child,
    # flush() too; close() lets the child's copy go and writes nothing.
    expected = {"get": "OSError", "flush": "OSError"}
    if release == "close":
        expected.update({"close": "None", "closed": True, "close again": "None"})
    assert outcomes == [expected] * (3 * TRIALS)


@pytest.mark.usefixtures("forking")
def test_a_read_only_store_goes_on_in_a_forked_child(tmp_path):
    import json
    proc = run_python("import signal\n" f"sys.argv[1:] = [{str(tmp_path / 's')!r}, 'iteration', "
                      f"'close', 'yes', '{3 * TRIALS}']\n" + FORK_DURING_A_CALL, timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert json.loads(proc.stdout) == [{"flush": "ok", "close": "None",
                                        "closed": True, "close again": "None"}] * (3 * TRIALS)


# --- waits that Ctrl-C ends ------------------------------------------------------------------

# The main thread waits for the store while another thread vacuums it; a
# SIGINT, sent once the main thread is seen waiting, must end the wait with
# KeyboardInterrupt and leave the store as it was. A call that lands after
# the vacuum is not kept waiting, so a few tries are allowed for one that is.
INTERRUPTED_WAIT = CTRL_C + INSIDE_A_CALL + textwrap.dedent("""
    import json, threading, corvid
    path, blocked = sys.argv[1:3]
    main = threading.current_thread()
    def call():
        db["x"] = b"y"
    def closing():
        db.close()
    through = call if blocked == "put" else closing
    outcomes = []
    for attempt in range(6):
        db = corvid.open(path)
        value = b"%d" % attempt * 50
        db.put_many((f"k{i}", value) for i in range(400000))  # garbage for the vacuum
        started = threading.Event()
        def work():
            started.set()
            db.vacuum()
        worker = threading.Thread(target=work)
        worker.start()
        started.wait()
        returned = threading.Event()
        def interrupt():
            while not returned.is_set():
                if inside(main, through):
                    os.kill(os.getpid(), signal.SIGINT)
                    return
                time.sleep(0.0005)
        interrupter = threading.Thread(target=interrupt)
        interrupter.start()
        try:
            through()
            outcome = "returned"
        except KeyboardInterrupt:
            outcome = "interrupted"
        try:
            returned.set()
            worker.join()
            # A signal sent after the call returned is raised here, not later.
            interrupter.join()
            signal.getsignal(signal.SIGINT)
        except KeyboardInterrupt:
            pass
        left = "closed" if db.closed else ("put" if "x" in db else "as it was")
        outcomes.append([outcome, left])
        if not db.closed:
            assert db["k1"] == value
            db.pop("x", None)
            db.close()
        if [outcome, left] == ["interrupted", "as it was"]:
            break
    print(json.dumps(outcomes))
""")


@pytest.mark.parametrize("blocked", ["put", "close"])
def test_sigint_ends_a_wait_for_the_store(tmp_path, blocked):
    import json
    proc = run_python("import signal\n" f"sys.argv[1:] = [{str(tmp_path / 's')!r}, {blocked!r}]\n"
                      + INTERRUPTED_WAIT, timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    outcomes = json.loads(proc.stdout)
    assert outcomes[-1] == ["interrupted", "as it was"], outcomes
