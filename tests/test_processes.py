"""Many processes on one store: each call sees what any process acknowledged
before it, pools, concurrent writers, a writer killed holding the lock, the
low-level module over the package's log, damaged log tails, and readers
following persists and vacuums."""
import multiprocessing
import os
import random
import subprocess
import sys

import pytest
from process_peer import Peer, child_env, pool_open, pool_work

import _corvid
import corvid
from conftest import need


def call(who, name, *args):
    if isinstance(who, Peer):
        return who(name, *args)
    if name == "items":
        return list(who.items())
    return getattr(who, name)(*args)


class TestEveryCallSeesWhatWasAcknowledged:
    def test_writers_and_readers_in_turn(self, tmp_path, peers):
        path = str(tmp_path / "store")
        rng = random.Random(5)
        with corvid.open(path) as own:
            writers = [peers(path) for _ in range(3)] + [own]
            readonly = corvid.open(path, readonly=True)
            lookers = writers + [peers(path, readonly=True), readonly]
            model = {}  # in record order: a put moves its key to the end

            def put(key, value):
                model.pop(key, None)
                model[key] = value

            for step in range(400):
                who, key = rng.choice(writers), f"k{rng.randrange(30)}"
                r = rng.random()
                if r < 0.5:
                    put(key, f"{step}".encode() * rng.randrange(4))
                    call(who, "__setitem__", key, model[key])
                elif r < 0.7:
                    assert call(who, "pop", key, None) == model.pop(key, None)
                elif r < 0.75 and model:
                    assert call(who, "popitem") == model.popitem()
                elif r < 0.85:
                    batch = {f"k{rng.randrange(30)}": f"b{step}".encode() for _ in range(4)}
                    call(who, "put_many", list(batch.items()))
                    for k, v in batch.items():
                        put(k, v)
                elif r < 0.95:
                    keys = [f"k{rng.randrange(30)}" for _ in range(3)]
                    present = {k for k in keys if k in model}
                    assert call(who, "delete_many", keys) == len(present)
                    for k in present:
                        del model[k]
                else:
                    call(who, rng.choice(["persist", "vacuum"]))
                looker = rng.choice(lookers)
                assert call(looker, "get", key) == model.get(key), (step, looker)
                assert call(looker, "__contains__", key) == (key in model)
                assert call(looker, "__len__") == len(model)
                if step % 50 == 49:
                    for looker in lookers:
                        assert call(looker, "items") == list(model.items())
            readonly.close()


    def test_a_writer_that_was_alone_then_another_joins(self, tmp_path, peers):
        path = str(tmp_path / "store")
        with corvid.open(path) as db:
            db["alone"] = b"1"
            peers(path)("__setitem__", "joined", b"2")
            assert list(db.items()) == [("alone", b"1"), ("joined", b"2")]


class TestPool:
    @pytest.mark.parametrize("method", ["fork", "spawn"])
    def test_initializer_opens_the_store_the_parent_holds(self, tmp_path, method):
        need(method in multiprocessing.get_all_start_methods(), f"the {method} start method")
        path = str(tmp_path / "store")
        with corvid.open(path) as db:
            db["from parent"] = b"hello"
        with corvid.open(path) as db:
            pool = multiprocessing.get_context(method).Pool(3, pool_open, (path,))
            try:
                got = pool.map_async(pool_work, range(60), chunksize=1).get(timeout=120)
            finally:
                pool.terminate()
                pool.join()
            assert sorted(got) == [(i, b"hello", f"{i}".encode()) for i in range(60)]
            assert {k: db[k] for k in db if k != "from parent"} == {
                f"p{i}": f"{i}".encode() for i in range(60)}


# Writer w's calls: new keys of its own, overwrites, batches, deletes.
def plan(w, n):
    for i in range(n):
        if i % 7 == 6:
            yield "del", f"w{w}-{i - 3}"
        elif i % 5 == 4:
            yield "many", [(f"w{w}-{i}", b"m%d" % i), (f"w{w}-{i - 2}", b"o%d" % i)]
        else:
            yield "set", f"w{w}-{i}", b"%d:%d" % (w, i) * (i % 9)


def overlapping_plan(w, n):
    for i in range(n):
        yield "set", f"o{(i * (w + 1)) % 20}", b"%d:%d" % (w, i)


def model_of(ops):
    d = {}
    for op in ops:
        if op[0] == "set":
            d[op[1]] = op[2]
        elif op[0] == "many":
            d.update(op[1])
        else:
            d.pop(op[1], None)
    return d


WRITER = r"""
import os, sys, corvid
from test_processes import plan, overlapping_plan
path, which, w, n, end, durability = sys.argv[1:]
db = corvid.open(path, durability=durability)
for op in (plan if which == "disjoint" else overlapping_plan)(int(w), int(n)):
    if op[0] == "set":
        db[op[1]] = op[2]
    elif op[0] == "many":
        db.put_many(op[1])
    else:
        del db[op[1]]
if end == "exit":
    os._exit(0)
db.close()
"""


def run_writers(path, which, n, ends, durability):
    procs = [subprocess.Popen([sys.executable, "-c", WRITER, path, which, str(w), str(n), end,
                               durability], env=child_env(), stderr=subprocess.PIPE, text=True)
             for w, end in enumerate(ends)]
    for p in procs:
        _, err = p.communicate(timeout=300)
        assert p.returncode == 0, err


class TestFourWriters:
    @pytest.mark.parametrize("durability", ["flush", "buffered", "sync"])
    def test_disjoint_keys(self, tmp_path, durability):
        path = str(tmp_path / "store")
        with corvid.open(path) as db:
            db["open"] = b"all along"
        with corvid.open(path) as db:
            ends = ["close"] * 4 if durability == "buffered" else ["exit", "close"] * 2
            run_writers(path, "disjoint", 300 if durability != "sync" else 60, ends, durability)
            n = 300 if durability != "sync" else 60
            expected = {"open": b"all along"}
            for w in range(4):
                expected.update(model_of(plan(w, n)))
            assert dict(db.items()) == expected
        with corvid.open(path, readonly=True) as db:
            assert dict(db.items()) == expected

    def test_overlapping_keys(self, tmp_path):
        path = str(tmp_path / "store")
        run_writers(path, "overlapping", 400, ["close", "exit"] * 2, "flush")
        lasts = [model_of(overlapping_plan(w, 400)) for w in range(4)]
        with corvid.open(path, readonly=True) as db:
            got = dict(db.items())
        assert set(got) == {f"o{i}" for i in range(20)}
        for key, value in got.items():
            assert value in [last[key] for last in lasts if key in last], key


class TestHolderKilledInsideATransaction:
    @pytest.mark.parametrize("next_writer", ["opened before", "opened after"])
    def test_nothing_to_clean(self, tmp_path, peers, next_writer):
        path = str(tmp_path / "store")
        with corvid.open(path) as db:
            db.update(a=b"1", b=b"2")
        other = peers(path) if next_writer == "opened before" else None
        reader = peers(path, readonly=True)
        holder = peers(path)
        holder("begin")
        holder("__setitem__", "half", b"x")
        holder("__delitem__", "a")
        holder("put_many", [(f"t{i}", b"t") for i in range(50)])
        holder.kill()
        if other is None:
            other = peers(path)
        fresh = peers(path)
        other("__setitem__", "after", b"3")
        assert other("items") == [("a", b"1"), ("b", b"2"), ("after", b"3")]
        fresh("__setitem__", "fresh", b"4")
        assert other("get", "fresh") == b"4"
        assert reader("items") == [("a", b"1"), ("b", b"2"), ("after", b"3"), ("fresh", b"4")]
        with corvid.open(path, readonly=True) as db:
            assert dict(db.items()) == {"a": b"1", "b": b"2", "after": b"3", "fresh": b"4"}

    def test_killed_as_it_commits(self, tmp_path, peers):
        path = str(tmp_path / "store")
        holder = peers(path)
        holder("begin")
        holder("put_many", [(f"t{i}", b"v" * 100) for i in range(3000)])
        holder.send("commit", announce=True)
        holder.kill()
        reader = peers(path, readonly=True)
        assert reader("__len__") in (0, 3000)
        with corvid.open(path) as db:
            assert len(db) in (0, 3000)
            assert set(db.values()) <= {b"v" * 100}
            db["after"] = b"x"


def killed_writer(path, code, durability="flush"):
    """Runs code on a package store in a child, then kills the child before
    it closes: what it wrote stays in the log as frames."""
    proc = subprocess.Popen(
        [sys.executable, "-c",
         f"import corvid, sys\ndb = corvid.open({path!r}, durability={durability!r})\n"
         f"{code}\nprint('done', flush=True)\nsys.stdin.read()"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=child_env())
    assert proc.stdout.readline() == "done\n", proc.communicate(timeout=30)
    proc.kill()
    proc.communicate(timeout=30)
    assert os.path.getsize(os.path.join(path, "wal.bin")) > 0


WRITES = """
for i in range(40):
    db[f"a{i}"] = b"%d" % i * (i % 5)
db.put_many([(f"b{i}", b"b") for i in range(10)])
del db["a3"]
db.delete_many(["a4", "a5", "absent"])
with db.transaction():
    db["c"] = b"in a transaction"
    del db["a6"]
db.pop("a7")
db.setdefault("d", b"default")
"""
WRITTEN = {**{f"a{i}": b"%d" % i * (i % 5) for i in range(40) if i not in (3, 4, 5, 6, 7)},
           **{f"b{i}": b"b" for i in range(10)}, "c": b"in a transaction", "d": b"default"}


def lowlevel_contents(path):
    db = _corvid.Corvid(path)
    keys = db.keys()
    assert db.len() == len(keys) and db.get_bytes("") is None
    return dict(db.get_many(keys))


def opened(path, how):
    if how == "low-level":
        return lowlevel_contents(path)
    with corvid.open(path, readonly=how == "read-only") as db:
        return dict(db.items())


class TestTheLogOnDisk:
    def test_low_level_module_reads_the_package_frames(self, tmp_path):
        path = str(tmp_path / "store")
        killed_writer(path, WRITES)
        db = _corvid.Corvid(path)
        assert dict(db.get_many(db.keys())) == WRITTEN
        db.set_bytes("low", b"level")
        del db
        assert opened(path, "package") == {**WRITTEN, "low": b"level"}

    @pytest.mark.parametrize("how", ["read-only", "package", "low-level"])
    @pytest.mark.parametrize("damage", [
        "zero tail",
        "flipped byte"])
    def test_a_damaged_tail_is_cut(self, tmp_path, damage, how):
        path = str(tmp_path / "store")
        killed_writer(path, WRITES + "\ndb['last'] = b'L' * 200")
        wal = os.path.join(path, "wal.bin")
        with open(wal, "r+b") as f:
            if damage == "zero tail":
                f.seek(0, os.SEEK_END)
                f.write(bytes(4096))
                expected = {**WRITTEN, "last": b"L" * 200}
            else:
                # Inside the last frame: blocks reserved for the log may
                # follow it, zero-filled.
                at = len(f.read().rstrip(b"\0")) - 100
                f.seek(at)
                byte = f.read(1)[0]
                f.seek(at)
                f.write(bytes([byte ^ 0x10]))
                expected = WRITTEN
        assert opened(path, how) == expected
        # Writes after the cut are reachable, not behind the damage.
        if how != "low-level":
            killed_writer(path, "db['next'] = b'n'")
            expected = {**expected, "next": b"n"}
        assert opened(path, "low-level") == expected
        assert opened(path, "package") == expected


class TestReadersFollowInstalls:
    def test_persist_and_vacuum_between_writes(self, tmp_path, peers):
        path = str(tmp_path / "store")
        with corvid.open(path) as db:
            readers = [peers(path, readonly=True) for _ in range(2)]
            model = {}
            for i in range(150):
                key = f"r{i % 25}"
                if i % 4 == 3 and key in model:
                    del db[key]
                    del model[key]
                else:
                    db[key] = model[key] = b"%d" % i * (i % 7)
                if i % 10 == 4:
                    db.persist()
                if i % 15 == 9:
                    db.vacuum()
                reader = readers[i % 2]
                assert reader("get", key) == model.get(key), i
                assert reader("__len__") == len(model), i
                if i % 20 == 0:
                    assert dict(reader("items")) == model, i


    def test_reader_open_across_a_lowlevel_vacuum(self, tmp_path):
        # The vacuum leaves the published ends as they were: only the ids moved.
        path = str(tmp_path / "store")
        with corvid.open(path) as db:
            for i in range(10):
                db[f"k{i}"] = b"aaa"
        with corvid.open(path, readonly=True) as reader:
            assert reader["k0"] == b"aaa"
            low = _corvid.Corvid(path)
            low.delete("k0")
            low.set_bytes("k0", b"bbb")
            low.vacuum()
            del low
            with corvid.open(path) as db:
                db["k1"] = b"ccc"
                assert reader["k0"] == b"bbb"
                assert dict(reader.items()) == dict(db.items())

# ---- several writers killed at any moment ----

KILLED_WRITER = r'''
import os, random, sys, corvid
path, me, durability = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rng = random.Random(os.getpid())
db = corvid.open(path, durability=durability)
print("ready", flush=True)
for i in range(10**9):
    key = f"w{me}-{rng.randrange(40)}"
    r = rng.random()
    if r < 0.6:
        db[key] = b"%d" % i
        print("put", key, i, flush=True)
    elif r < 0.8:
        with db.transaction():
            for k in (f"w{me}-t0", f"w{me}-t1"):
                db[k] = b"%d" % i
        print("txn", i, flush=True)
    elif r < 0.95:
        db.pop(key, None)
        print("del", key, flush=True)
    else:
        db.persist() if r < 0.98 else db.vacuum()
        print("installed", flush=True)
'''


class TestSeveralWritersKilled:
    """Writers of several processes, each killed at a random moment (inside
    a write, a transaction, a persist, a vacuum, a catch-up): every call any
    of them acknowledged survives, and no transaction is half there."""

    @pytest.mark.parametrize("durability", ["flush", "sync"])
    def test_every_acknowledged_call_survives(self, tmp_path, durability):
        rounds = int(os.environ.get("CORVID_MULTI_KILLS", "4"))
        rng = random.Random(11)
        path = str(tmp_path / "store")
        corvid.open(path).close()
        acked = {}  # key -> value, or None once deleted, as acknowledged calls left it
        for _ in range(rounds):
            procs = [subprocess.Popen([sys.executable, "-c", KILLED_WRITER, path, str(me),
                                       durability], stdout=subprocess.PIPE, text=True,
                                      env=child_env()) for me in range(3)]
            lines = [[] for _ in procs]
            for p in procs:
                assert p.stdout.readline() == "ready\n"
            # Each is killed at its own moment, after a random count of calls.
            for me in rng.sample(range(len(procs)), len(procs)):
                for _ in range(rng.randrange(20, 400)):
                    line = procs[me].stdout.readline()
                    if not line:
                        break
                    lines[me].append(line)
                procs[me].kill()
            for me, p in enumerate(procs):
                rest = p.stdout.read()
                p.wait()
                lines[me] += rest.splitlines(keepends=True)
            for me, got_lines in enumerate(lines):
                for line in got_lines:
                    if not line.endswith("\n"):
                        continue  # cut by the kill: not acknowledged
                    words = line.split()
                    if words[0] == "put":
                        acked[words[1]] = words[2].encode()
                    elif words[0] == "del":
                        acked[words[1]] = None
                    elif words[0] == "txn":
                        acked[f"w{me}-t0"] = acked[f"w{me}-t1"] = words[1].encode()
            with corvid.open(path) as db:
                got = dict(db.items())
            for me in range(3):
                assert got.get(f"w{me}-t0") == got.get(f"w{me}-t1"), me  # never half of one
                keys = {k for k in (*acked, *got) if k.startswith(f"w{me}-")}
                # Only the call in flight at the kill may differ from what was
                # acknowledged: one key, or a transaction's two.
                differ = {k for k in keys if got.get(k) != acked.get(k)}
                assert len(differ) <= 1 or differ == {f"w{me}-t0", f"w{me}-t1"}, (me, differ)
            acked = dict(got)


# ---- readers across another process's persist ----

# Steps between a reader's looks: ("put", key), ("del", key), or an install.
ACROSS_PERSISTS = {
    "caught up at the cut": ["put a", "look", "persist", "put b", "look"],
    "nothing after the cut": ["put a", "look", "persist", "look"],
    "behind at the cut": ["put a", "look", "put b", "del a", "persist", "put c", "look"],
    "two persists": ["put a", "look", "persist", "put b", "persist", "put c", "look"],
    "persist then vacuum": ["put a", "del b", "look", "persist", "vacuum", "put c", "look"],
    "vacuum then persist": ["put a", "look", "vacuum", "persist", "put b", "look"],
    "deleted after the cut": ["put a", "put b", "look", "persist", "del a", "put b", "look"],
}


class TestReadersAcrossPersists:
    @pytest.mark.parametrize("steps", list(ACROSS_PERSISTS.values()), ids=list(ACROSS_PERSISTS))
    @pytest.mark.parametrize("readonly", [False, True], ids=["read-write", "read-only"])
    def test_every_acknowledged_write_is_seen(self, tmp_path, peers, steps, readonly):
        path = str(tmp_path / "store")
        model = {f"k{i}": b"old" for i in range(20)}
        with corvid.open(path) as db:
            db.put_many(list(model.items()))
        writer = peers(path)
        reader = corvid.open(path, readonly=readonly)
        try:
            for rnd in range(3):
                for n, step in enumerate(steps):
                    what, _, key = step.partition(" ")
                    if what == "put":
                        model[key] = model[f"k{n}"] = b"%d-%d" % (rnd, n)
                        writer("put_many", [(key, model[key]), (f"k{n}", model[key])])
                    elif what == "del":
                        writer("pop", key, None)
                        model.pop(key, None)
                    elif what == "look":
                        assert reader.get(key or "k1") == model.get(key or "k1"), (rnd, n)
                        assert dict(reader.items()) == model, (rnd, n)
                        assert len(reader) == len(model)
                    else:
                        writer(what)
        finally:
            reader.close()

    def test_a_reader_at_the_cut_keeps_what_it_cached(self, tmp_path, peers):
        # Nothing in the data changed: its Store, cache and all, goes on.
        path = str(tmp_path / "store")
        with corvid.open(path) as db:
            db.put_many([(f"k{i}", b"v%d" % i) for i in range(10)])
            reader = peers(path)
            assert [reader("get", f"k{i}") for i in range(3)] == [b"v0", b"v1", b"v2"]
            db["k3"] = b"new"
            assert reader("get", "k3") == b"new"
            db.persist()
            db["k4"] = b"newer"
            assert reader("get", "k4") == b"newer"
            assert reader("cache_entries") == 5
            assert reader("items") == list(db.items())

    def test_a_reader_whose_index_grew_much_reloads_at_the_cut(self, tmp_path, peers):
        # A quarter of its keys new since its load: it reads the merged index.
        path = str(tmp_path / "store")
        with corvid.open(path) as db:
            db.put_many([(f"k{i}", b"v") for i in range(40)])
            db.persist()
            reader = peers(path)
            assert reader("get", "k0") == b"v"
            for i in range(40, 55):
                db[f"k{i}"] = b"n"
            assert reader("get", "k54") == b"n"
            db.persist()
            db["k1"] = b"w"
            assert reader("get", "k1") == b"w"
            assert reader("cache_entries") == 1
            assert reader("items") == list(db.items())

    def test_a_reader_beside_a_writer_of_its_own_process(self, tmp_path):
        path = str(tmp_path / "store")
        with corvid.open(path) as db, corvid.open(path, readonly=True) as reader:
            for i in range(30):
                db[f"k{i % 7}"] = b"%d" % i
                if i % 3 == 0:
                    assert reader[f"k{i % 7}"] == b"%d" % i
                if i % 5 == 2:
                    db.persist()
                assert dict(reader.items()) == dict(db.items()), i
