"""Transactions: all or nothing, the block's reads see its writes and nobody
else sees them before the end, the batch calls each one unit, and a writer
killed at random moments never leaves half of one.

`make crash` runs the kills at length (CORVID_TXN_KILLS per durability).
"""
import os
import random
import signal
import subprocess
import sys
import threading
import time

import pytest
from process_peer import Child, child_env

import corvid
from conftest import CTRL_C, INSIDE_A_CALL


@pytest.fixture
def store(tmp_path):
    db = corvid.open(str(tmp_path / "store"))
    db.update({f"k{i}": b"%d" % i for i in range(10)})
    yield db
    db.close()


def wal_size(db):
    return os.path.getsize(os.path.join(db.path, "wal.bin"))


def writes_everything(db):
    db["k1"] = b"new"
    db["fresh"] = b"f"
    del db["k2"]
    db.put_many([("k3", b"many"), ("many", b"m")])
    db.delete_many(["k4", "absent"])
    db.update(k5=b"updated")
    db.pop("k6")
    db.setdefault("default", b"d")
    db.clear()
    db["after clear"] = b"c"


class TestTheBlock:
    @pytest.mark.parametrize("error", [ValueError, KeyboardInterrupt])
    def test_an_exception_writes_nothing(self, store, error):
        before, size = dict(store.items()), wal_size(store)
        with pytest.raises(error):
            with store.transaction():
                writes_everything(store)
                raise error
        assert dict(store.items()) == before and wal_size(store) == size
        store["next"] = b"n"
        path = store.path
        store.close()
        with corvid.open(path, readonly=True) as db:
            assert dict(db.items()) == {**before, "next": b"n"}

    def test_reads_inside_see_the_blocks_writes(self, store):
        with store.transaction():
            store["k1"] = b"new"
            store["fresh"] = b"f"
            del store["k2"]
            assert store["k1"] == b"new" and store.get("fresh") == b"f" and "fresh" in store
            assert "k2" not in store and store.get("k2", b"none") == b"none"
            with pytest.raises(KeyError):
                store["k2"]
            assert len(store) == 10
            assert store.pop("fresh") == b"f" and "fresh" not in store and len(store) == 9
            assert store.setdefault("k1", b"other") == b"new"
            assert store.setdefault("k2", b"again") == b"again" and len(store) == 10
            assert store.delete_many(["k1", "k2", "fresh"]) == 2 and len(store) == 8
            store.clear()
            assert len(store) == 0 and "k0" not in store
            store["last"] = b"l"
            assert len(store) == 1
        assert dict(store.items()) == {"last": b"l"}

    def test_other_threads_see_nothing_until_the_end(self, store):
        seen, started = [], threading.Event()
        reader = threading.Thread(
            target=lambda: seen.append((store.get("k1"), "k2" in store, len(store),
                                        dict(store.items()))))
        writer = threading.Thread(
            target=lambda: (started.set(), store.__setitem__("k0", b"thread")))
        before = dict(store.items())
        with store.transaction():
            writes_everything(store)
            reader.start()
            reader.join(60)
            assert not reader.is_alive() and seen == [(b"1", True, 10, before)]
            writer.start()
            started.wait(60)
            time.sleep(0.05)
            store["k0"] = b"block"
        writer.join(60)
        # The thread's write waited for the block: it lands after it.
        assert dict(store.items()) == {"after clear": b"c", "k0": b"thread"}

    def test_threads_writing_beside_blocks_all_finish(self, tmp_path):
        # A thread's plain write must not wait for the writer lock while it
        # holds the interpreter lock that a block's thread needs to go on.
        code = ("import corvid, sys, threading\ndb = corvid.open(sys.argv[1])\n"
                "def work(t):\n"
                "    for i in range(20000):\n"
                "        db[f'{t}-{i % 100}'] = b'x'\n"
                "        if i % 50 == 0:\n"
                "            with db.transaction():\n"
                "                db[f'block-{t}'] = b'%d' % i\n"
                "ts = [threading.Thread(target=work, args=(t,)) for t in range(3)]\n"
                "[t.start() for t in ts]\n[t.join() for t in ts]\nprint(len(db), flush=True)\n")
        child = Child(["-c", code, str(tmp_path / "store")])
        try:
            assert child.line() == "303\n"
        finally:
            child.kill()

    def test_nested_transaction_refused(self, store):
        with store.transaction():
            store["k1"] = b"outer"
            with pytest.raises(OSError, match="already open on this thread"):
                with store.transaction():
                    store["k2"] = b"inner"
            store["k3"] = b"outer"
        assert (store["k1"], store["k2"], store["k3"]) == (b"outer", b"2", b"outer")

    @pytest.mark.parametrize("name", ["popitem", "persist", "vacuum"])
    def test_calls_refused_inside(self, store, name):
        with store.transaction():
            store["k1"] = b"inside"
            with pytest.raises(OSError, match="transaction"):
                getattr(store, name)()
            store["k2"] = b"inside"
        assert (store["k1"], store["k2"], len(store)) == (b"inside", b"inside", 10)

    def test_close_refused_inside(self, tmp_path):
        # In a child: the fault leaves this thread marked as inside a
        # transaction, which would refuse other tests' calls.
        code = ("import corvid, sys\ndb = corvid.open(sys.argv[1])\n"
                "with db.transaction():\n    db['k1'] = b'inside'\n"
                "    try:\n        db.close()\n    except RuntimeError as e:\n"
                "        assert 'transaction' in str(e), e\n    else:\n"
                "        raise AssertionError('close() went through')\n"
                "    assert not db.closed\n    db['k2'] = b'inside'\n"
                "assert (db['k1'], db['k2']) == (b'inside', b'inside')\ndb.close()\n"
                "with corvid.open(sys.argv[1]) as again:\n    pass\n")
        out = subprocess.run([sys.executable, "-c", code, str(tmp_path / "store")],
                             env=child_env(), capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr


def failing_pairs():
    yield "k1", b"x"
    yield "new", b"y"
    raise RuntimeError("the caller's iterable failed")


class TestBatchCalls:
    @pytest.mark.parametrize("call, error", [
        (lambda db: db.put_many(failing_pairs()), RuntimeError),
        (lambda db: db.put_many([("k1", b"x"), ("new", "not bytes")]), TypeError),
        (lambda db: db.update({"k1": b"x", "new": None}), TypeError),
        (lambda db: db.delete_many(["k1", "k2", 3]), TypeError),
        (lambda db: db.delete_many(k for k, _ in failing_pairs()), RuntimeError),
    ], ids=["put_many raising", "put_many bad value", "update", "delete_many bad key",
            "delete_many raising"])
    def test_a_failure_part_way_leaves_nothing(self, store, call, error):
        before, size = dict(store.items()), wal_size(store)
        with pytest.raises(error):
            call(store)
        assert dict(store.items()) == before and wal_size(store) == size

    def test_pop_and_setdefault_race_across_processes(self, tmp_path):
        path = str(tmp_path / "store")
        with corvid.open(path) as db:
            db.put_many([(f"t{i}", b"%d" % i) for i in range(150)])
        code = ("import corvid, sys\ndb = corvid.open(sys.argv[1])\n"
                "popped = [k for k in (f't{i}' for i in range(150)) if db.pop(k, None)]\n"
                "mine = [db.setdefault(f's{i}', sys.argv[2].encode()) for i in range(150)]\n"
                "print(repr((popped, mine)))")
        procs = [subprocess.Popen([sys.executable, "-c", code, path, str(w)], env=child_env(),
                                  stdout=subprocess.PIPE, text=True) for w in range(4)]
        results = [eval(p.communicate(timeout=120)[0]) for p in procs]
        popped = sorted(k for r in results for k in r[0])
        assert popped == sorted(f"t{i}" for i in range(150))
        with corvid.open(path, readonly=True) as db:
            stored = [db[f"s{i}"] for i in range(150)]
            assert all(r[1] == stored for r in results)
            assert len(db) == 150

    def test_a_process_never_sees_part_of_a_batch(self, tmp_path):
        path = str(tmp_path / "store")
        keys = [f"b{i}" for i in range(100)]
        # Each watcher looks until it has seen 30 states, or the writer says
        # it is done: a slow watcher (a sanitizer's) still ends.
        poll = ("import sys, corvid\ndb = corvid.open(sys.argv[1], readonly=sys.argv[2] == 'ro')\n"
                f"keys, seen = {keys!r}, set()\n"
                "while len(seen) < 30 and db.get('done') is None:\n"
                "    got = set(db.get_many(keys))\n"
                "    assert len(got) == 1, got\n    seen |= got\n")
        with corvid.open(path) as db:
            watchers = [subprocess.Popen([sys.executable, "-c", poll, path, how], env=child_env(),
                                         stderr=subprocess.PIPE, text=True) for how in ("ro", "rw")]
            n = 0
            while any(w.poll() is None for w in watchers) and n < 4000:
                value = b"%d" % n
                [lambda: db.put_many([(k, value) for k in keys]),
                 lambda: db.update({k: value for k in keys}),
                 lambda: db.delete_many(keys), db.clear][n % 4]()
                n += 1
            db["done"] = b"1"
            for w in watchers:
                _, err = w.communicate(timeout=60)
                assert w.returncode == 0, err


# Waits for another process's block, in an open or in a write, when told
# to; Ctrl-C ends the wait and leaves nothing written.
WAIT_FOR_A_BLOCK = CTRL_C + INSIDE_A_CALL + """
import os, signal, threading, corvid
path, where = sys.argv[1:]
main = threading.current_thread()
def call():
    global db
    if where == "open":
        db = corvid.open(path)
    db["x"] = b"waited"
def interrupt():
    while not inside(main, call):
        time.sleep(0.0005)
    os.kill(os.getpid(), signal.SIGINT)
if where == "write":
    db = corvid.open(path)
print("ready", flush=True)
sys.stdin.readline()
threading.Thread(target=interrupt).start()
try:
    call()
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
sys.stdin.readline()
call()
print(db["held"].decode(), db["x"].decode(), flush=True)
"""


CLOSE_WAITS_FOR_A_BLOCK = CTRL_C + INSIDE_A_CALL + """
import os, signal, threading, corvid
path = sys.argv[1]
main = threading.current_thread()
db = corvid.open(path)
def call():
    db.close()
def interrupt():
    while not inside(main, call):
        time.sleep(0.0005)
    os.kill(os.getpid(), signal.SIGINT)
print("ready", flush=True)
sys.stdin.readline()
threading.Thread(target=interrupt).start()
try:
    call()
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", db.closed, flush=True)
sys.stdin.readline()
db["x"] = b"after"
print(db["held"].decode(), flush=True)
call()
print("closed", db.closed, flush=True)
"""


class TestAcrossProcesses:
    def test_others_see_nothing_until_the_end(self, store, peers):
        before = dict(store.items())
        reader, writer = peers(store.path, readonly=True), peers(store.path)
        with store.transaction():
            writes_everything(store)
            for other in (reader, writer):
                assert other("get", "k1") == b"1" and other("__contains__", "fresh") is False
                assert other("__len__") == 10 and dict(other("items")) == before
            writer.send("__setitem__", "k0", b"other", announce=True)
            time.sleep(0.05)
            store["k0"] = b"block"
            assert not writer.has_answer()  # its write waits for the block
        writer.answer()
        after = {"after clear": b"c", "k0": b"other"}
        assert dict(reader("items")) == after and dict(store.items()) == after

    @pytest.mark.parametrize("where", ["write", "open"])
    def test_ctrl_c_ends_a_wait_for_another_processes_block(self, tmp_path, peers, where):
        path = str(tmp_path / "store")
        holder = peers(path)
        child = Child(["-c", WAIT_FOR_A_BLOCK, path, where])
        try:
            assert child.line() == "ready\n"
            holder("begin")
            holder("__setitem__", "held", b"by the block")
            child.write("go\n")
            # The wait is polled every few milliseconds: seconds are plenty.
            assert child.line(timeout=8) == "interrupted\n"
            assert holder("get", "x") is None
            holder("commit")
            child.write("go on\n")
            assert child.line() == "by the block waited\n"
        finally:
            child.kill()

    def test_ctrl_c_ends_a_close_waiting_for_another_processes_block(self, tmp_path, peers):
        path = str(tmp_path / "store")
        holder = peers(path)
        child = Child(["-c", CLOSE_WAITS_FOR_A_BLOCK, path])
        try:
            assert child.line() == "ready\n"
            holder("begin")
            holder("__setitem__", "held", b"by the block")
            child.write("go\n")
            # The store stays open, and usable once the block ends.
            assert child.line(timeout=8) == "interrupted False\n"
            holder("commit")
            child.write("go on\n")
            assert child.line() == "by the block\n"
            assert child.line() == "closed True\n"
            assert holder("get", "x") == b"after"
        finally:
            child.kill()

    def test_increments_are_not_lost(self, tmp_path):
        path = str(tmp_path / "store")
        code = ("import corvid, sys\ndb = corvid.open(sys.argv[1])\nfor _ in range(50):\n"
                "    with db.transaction():\n"
                "        db['count'] = b'%d' % (int(db.get('count', b'0')) + 1)\n")
        procs = [subprocess.Popen([sys.executable, "-c", code, path], env=child_env())
                 for _ in range(4)]
        assert [p.wait(timeout=120) for p in procs] == [0] * 4
        with corvid.open(path, readonly=True) as db:
            assert db["count"] == b"200"


# ---- killed at random moments ----

GROUP = 200


def group_keys(g):
    return [f"g{g}-{i:03d}" for i in range(GROUP)]


def gen_value(gen):
    return b"%d;" % gen * (1 + gen % 13)


def group_generation(db, g):
    """The generation every key of group g holds (0: none); fails on half of one."""
    values = db.get_many(group_keys(g))
    if values == [None] * GROUP:
        return 0
    gen = int((values[0] or b"-1;").split(b";")[0])
    assert values == [gen_value(gen)] * GROUP, f"group {g}: part of a transaction"
    return gen


def generations(db):
    """Both groups' generations: the last two transactions, one each."""
    gens = [group_generation(db, 0), group_generation(db, 1)]
    top = max(gens)
    assert gens == [0, 0] or sorted(gens) == [top - 1, top], gens
    assert len(db) == GROUP * sum(g > 0 for g in gens)
    return gens


def transactions(path, durability, seed, ack_fd=None):
    """Generation n rewrites every key of group n % 2, as a block or as one
    put_many, with persists and vacuums between, until killed."""
    db = corvid.open(path, durability=durability, cache_size=64)
    rng = random.Random(seed)
    gen = max(generations(db))
    while True:
        gen += 1
        pairs = [(k, gen_value(gen)) for k in group_keys(gen % 2)]
        if gen % 3:
            with db.transaction():
                for k, v in pairs:
                    db[k] = v
        else:
            db.put_many(pairs)
        if ack_fd is not None:
            os.write(ack_fd, b"%d\n" % gen)
        r = rng.random()
        if r < 0.06 and ack_fd is not None:
            os.write(ack_fd, b"install\n")
        if r < 0.04:
            db.persist()
        elif r < 0.06:
            db.vacuum()
        if r < 0.06 and ack_fd is not None:
            os.write(ack_fd, b"done\n")


KILLS = int(os.environ.get("CORVID_TXN_KILLS", 50))


class TestKilledMidTransaction:
    @pytest.mark.parametrize("durability", ["buffered", "flush", "sync"])
    def test_never_half_a_transaction(self, tmp_path, forking, durability):
        path, rng, acked = str(tmp_path / "store"), random.Random(durability), 0
        for trial in range(KILLS):
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(r)
                try:
                    transactions(path, durability, trial, w)
                finally:
                    os._exit(1)
            os.close(w)
            time.sleep(rng.uniform(0, 0.05))
            os.kill(pid, signal.SIGKILL)
            assert os.waitpid(pid, 0)[1] == signal.SIGKILL, "the child failed"
            with os.fdopen(r) as f:
                lines = f.read().split()
            acked = max([acked] + [int(x) for x in lines if x.isdigit()])
            # A read-only open after a kill inside a persist or a vacuum
            # waits seconds for the install to end: those go to a writer.
            installing = lines[-1:] == ["install"]
            with corvid.open(path, readonly=not installing) as db:
                gens = generations(db)
            if durability != "buffered":
                assert max(gens) >= acked, trial
            acked = max(gens)  # what the next child starts from
            if trial % 5 == 4 or not installing:
                with corvid.open(path) as db:
                    assert generations(db) == gens

    def test_readers_never_see_half_of_one(self, tmp_path):
        path = str(tmp_path / "store")
        corvid.open(path).close()
        env = child_env()
        writer = subprocess.Popen(
            [sys.executable, "-c", "import sys; from test_transactions import transactions; "
             "transactions(sys.argv[1], 'flush', 3)", path], env=env, stderr=subprocess.PIPE)
        poll = ("import sys, corvid\nfrom test_transactions import group_generation\n"
                "db = corvid.open(sys.argv[1], readonly=sys.argv[2] == 'ro')\nseen = set()\n"
                "while len(seen) < 40:\n"
                "    seen |= {group_generation(db, 0), group_generation(db, 1)}\n")
        try:
            readers = [subprocess.Popen([sys.executable, "-c", poll, path, how], env=env,
                                        stderr=subprocess.PIPE, text=True)
                       for how in ("ro", "ro", "rw")]
            for p in readers:
                _, err = p.communicate(timeout=120)
                assert p.returncode == 0, err
        finally:
            writer.kill()
            writer.wait(timeout=30)
        with corvid.open(path) as db:
            generations(db)
