"""Many processes on one store: Corvid against LMDB, SQLite and diskcache.

    python bench/processes.py [--n 50000] [--reader-gets 500000] [--repeat 3]
                              [--stores corvid-flush,lmdb,...]

Every row runs in a fresh directory: a child process creates the store (and
preloads it where the row reads), the row's processes open it, meet at a
barrier and run; a last child counts what the store holds. A row is timed
from the barrier to the last process to finish. Repetitions are interleaved
store by store; each figure is the median of them. A store whose processes
fail, or that lost writes, gets a "failed" row, never a figure. Raw numbers
go to bench/results-processes.json.

Rows (N = --n operations in all, split across the row's processes; in the
reader rows, each reader does --reader-gets gets, the writer's puts beside
them, so that each runs long enough that a reload or a burst of page faults
does not decide its figure; the stores too slow for full N split N gets
across their readers instead):
  writers-2, writers-4   2 and 4 processes putting disjoint keys, one put a call
  read-hot               1 process of random gets over the preloaded keys
  reader-1w1r, -1w3r     1 writer overwriting the preloaded keys for as long
                         as 1 or 3 reader processes do random gets over them
  txn-1000               one transaction of 1,000 puts, repeated (one process)
"""
import argparse
import functools
import json
import multiprocessing
import os
import queue
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from compare import VALUE, VALUE2, fmt, fmt_ratio, make_keys

HERE = os.path.dirname(os.path.abspath(__file__))
PRELOAD = 100_000
TXN = 1_000
# A writer looks whether the readers are done once per this many puts.
STOP_CHECK = 32
# Keys whose value the verification reads back, beyond the count.
SAMPLE = 200
# No row takes this long on a working store; past it the row has hung.
ROW_TIMEOUT = 300
CTX = multiprocessing.get_context("spawn")

CONFIG = {
    "corvid-flush": "corvid.open(path), durability flush (the default): each call's log entry "
    "written out, no sync; readers and writers alike open it so",
    "corvid-buffered": "corvid.open(path, durability='buffered'): the log's buffer, written out "
    "by a flush() inside the timed part at each process's end",
    "lmdb": "lmdb.open(map_size=64 GiB, writemap=True, sync=False, metasync=False); a write "
    "transaction per put; a get is `with env.begin() as txn: txn.get(k)`; txn-1000 one write "
    "transaction of 1,000 txn.put",
    "sqlite": "sqlite3, table (k TEXT PRIMARY KEY, v BLOB) WITHOUT ROWID, journal_mode=WAL, "
    "synchronous=OFF, cache_size=64 MiB, mmap_size=256 MiB, busy timeout 60 s (writers wait "
    "for each other); autocommit per put and get; txn-1000 BEGIN, one executemany, COMMIT",
    "diskcache": "diskcache.Cache(path), its defaults (SQLite underneath: WAL, "
    "synchronous=NORMAL); txn-1000 one transact() of 1,000 set()",
}
STORES = list(CONFIG)
CORVIDS = ["corvid-flush", "corvid-buffered"]
# Too slow to run at full N within the time: at --slow-n, which flatters
# nothing much (a put costs the same in a smaller store).
SLOW = {"diskcache"}
PEERS = ["lmdb", "sqlite", "diskcache"]


# ---------------------------------------------------------------- adapters --


class Corvid:
    durability = "flush"

    def __init__(self, path):
        import corvid

        self.db = corvid.open(path, durability=self.durability)
        self.get = self.db.get

    def key(self, k):
        return k

    def put(self, k, v):
        self.db[k] = v

    def put_each(self, keys, value):
        db = self.db
        for k in keys:
            db[k] = value

    def txn(self, items):
        db = self.db
        with db.transaction():
            for k, v in items:
                db[k] = v

    def put_many(self, items):
        self.db.put_many(items)

    def preload(self, items):
        self.db.put_many(items)

    def finish(self):
        # What a buffered process wrote is not the others' until written out.
        self.db.flush()

    def count(self):
        return len(self.db)

    def close(self):
        del self.get
        self.db.close()


class CorvidBuffered(Corvid):
    durability = "buffered"


class Lmdb:
    def __init__(self, path):
        import lmdb

        self.env = lmdb.open(path, map_size=64 << 30, writemap=True, sync=False,
                             metasync=False)

    def key(self, k):
        return k.encode()

    def put(self, k, v):
        with self.env.begin(write=True) as txn:
            txn.put(k, v)

    def get(self, k):
        with self.env.begin() as txn:
            return txn.get(k)

    def txn(self, items):
        with self.env.begin(write=True) as txn:
            for k, v in items:
                txn.put(k, v)

    preload = txn

    def finish(self):
        pass  # a commit is in the shared map: every process sees it

    def count(self):
        return self.env.stat()["entries"]

    def close(self):
        self.env.close()


class Sqlite:
    def __init__(self, path):
        import sqlite3

        os.makedirs(path, exist_ok=True)
        # timeout: the busy handler's wait, so that a writer queues behind
        # another instead of failing with "database is locked".
        self.db = sqlite3.connect(os.path.join(path, "db.sqlite"), timeout=60,
                                  isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=OFF")
        self.db.execute("PRAGMA cache_size=-65536")  # KiB: 64 MiB
        self.db.execute("PRAGMA mmap_size=268435456")
        self.db.execute("CREATE TABLE IF NOT EXISTS kv (k TEXT PRIMARY KEY, v BLOB) WITHOUT ROWID")
        self.ex = self.db.execute

    def key(self, k):
        return k

    def put(self, k, v):
        self.ex("INSERT OR REPLACE INTO kv VALUES (?, ?)", (k, v))

    def get(self, k):
        row = self.ex("SELECT v FROM kv WHERE k = ?", (k,)).fetchone()
        return row[0] if row else None

    def txn(self, items):
        # IMMEDIATE: the write lock taken at BEGIN, where the busy handler
        # can wait for it, not at the first insert against an old snapshot.
        self.ex("BEGIN IMMEDIATE")
        self.db.executemany("INSERT OR REPLACE INTO kv VALUES (?, ?)", items)
        self.ex("COMMIT")

    preload = txn

    def finish(self):
        pass

    def count(self):
        return self.ex("SELECT COUNT(*) FROM kv").fetchone()[0]

    def close(self):
        self.db.close()


class DiskCache:
    def __init__(self, path):
        import diskcache

        self.db = diskcache.Cache(path)
        self.put, self.get = self.db.set, self.db.get

    def key(self, k):
        return k

    def txn(self, items):
        db = self.db
        with db.transact():
            for k, v in items:
                db.set(k, v)

    preload = txn

    def finish(self):
        pass

    def count(self):
        return len(self.db)

    def close(self):
        del self.put, self.get
        self.db.close()


ADAPTERS = {"corvid-flush": Corvid, "corvid-buffered": CorvidBuffered, "lmdb": Lmdb,
            "sqlite": Sqlite, "diskcache": DiskCache}


# -------------------------------------------------------------- processes --


def describe(e):
    return f"{type(e).__name__}: {e}"


def setup(adapter, path, preload):
    """Creates the store; with preload, puts the keys the readers read."""
    db = adapter(path)
    if preload:
        keys = [db.key(k) for k in preloaded_keys()]
        for i in range(0, preload, 10_000):
            db.preload([(k, VALUE) for k in keys[i : i + 10_000]])
    db.close()
    return {}


def verify(adapter, path, sample, expect_count, values):
    """What the store holds after a row: the count asked for, and each key
    of a sample of those written with one of the values written."""
    db = adapter(path)
    try:
        count = db.count()
        if count != expect_count:
            raise AssertionError(f"holds {count:,} keys, {expect_count:,} were written")
        for k in sample:
            got = db.get(db.key(k))
            if got is None or bytes(got) not in values:
                raise AssertionError(f"key {k!r} reads back {got!r:.40}")
    finally:
        db.close()
    return {"count": count}


def child_main(fn, args, results):
    try:
        results.put({"value": fn(*args)})
    except BaseException as e:
        results.put({"error": describe(e)})


def in_child(fn, *args):
    """Runs fn(*args) in a fresh process: what this parent imports, opens
    or caches stays out of every store's figures."""
    results = CTX.Queue()
    p = CTX.Process(target=child_main, args=(fn, args, results))
    p.start()
    (out,) = gather([p], results)
    reap([p])
    if "error" in out:
        raise RuntimeError(out["error"])
    return out["value"]


def reap(procs):
    for p in procs:
        p.join(10)
        if p.is_alive():  # hung past its report: ours to end
            p.kill()
            p.join()


def worker(adapter, path, job, barrier, done, readers, results):
    """One process of a row. job: (role, index, ops, seed); what it reports:
    its role, operations done, gets that found nothing, start and end."""
    role, index, ops, seed = job
    out = {"role": role, "index": index}
    try:
        db = adapter(path)
        value = VALUE if role != "overwrite" else VALUE2
        rng = random.Random(seed)
        if role in ("put", "txn", "put_many"):
            keys = [db.key(k) for k in job_keys(job)]
        else:
            preloaded = [db.key(k) for k in preloaded_keys()]
            keys = [rng.choice(preloaded) for _ in range(ops if role == "get" else PRELOAD)]
        if role in ("txn", "put_many"):
            batches = [[(k, value) for k in keys[i : i + TXN]] for i in range(0, len(keys), TXN)]
            commit = db.txn if role == "txn" else db.put_many
        get = db.get
    except BaseException as e:
        barrier.abort()  # the others leave the barrier at once
        results.put(dict(out, error=describe(e)))
        return
    try:
        barrier.wait(ROW_TIMEOUT)
        start = time.perf_counter()  # CLOCK_MONOTONIC: one clock for every process
        cpu = time.process_time()
        if role == "put":
            if hasattr(db, "put_each"):
                db.put_each(keys, value)
            else:
                put = db.put
                for k in keys:
                    put(k, value)
            done_ops = len(keys)
        elif role in ("txn", "put_many"):
            for b in batches:
                commit(b)
            done_ops = len(keys)
        elif role == "get":
            found = [get(k) for k in keys]
            done_ops = len(keys)
            out["misses"] = found.count(None)
        else:  # overwrite: until the readers are done, and at least once
            put = db.put
            done_ops, n_keys = 0, len(keys)
            while True:
                for i in range(done_ops, done_ops + STOP_CHECK):
                    put(keys[i % n_keys], value)
                done_ops += STOP_CHECK
                if done.value >= readers:
                    break
        db.finish()
        out.update(ops=done_ops, start=start, end=time.perf_counter(),
                   cpu=time.process_time() - cpu)
        if role == "get":
            with done.get_lock():
                done.value += 1
        db.close()
        if out.get("misses"):
            raise AssertionError(f"{out['misses']:,} gets of preloaded keys found nothing")
    except BaseException as e:
        out["error"] = describe(e)
        if role == "get":
            with done.get_lock():
                done.value = readers  # a writer waiting on this reader stops
    results.put(out)


@functools.cache
def preloaded_keys():
    return make_keys(PRELOAD, 1)


def job_keys(job):
    """The distinct keys a writing job puts: its share of the row's N, its
    index the first digit of each, so that no two jobs share a key."""
    role, index, ops, seed = job
    return [f"{index:x}{k[1:]}" for k in make_keys(ops, seed)]


# ------------------------------------------------------------------- rows --


# The row's processes: (writers, readers, preloaded, role of the writers).
ROWS = {
    "writers-2": (2, 0, False, "put"),
    "writers-4": (4, 0, False, "put"),
    "read-hot": (0, 1, True, None),
    "reader-1w1r": (1, 1, True, "overwrite"),
    "reader-1w3r": (1, 3, True, "overwrite"),
    "txn-1000": (1, 0, False, "txn"),
    "txn-1000 put_many": (1, 0, False, "put_many"),
}
CORVID_ONLY = {"txn-1000 put_many"}


def split(n, parts):
    return [n // parts + (i < n % parts) for i in range(parts)]


def run_row(store, row, n, workdir, template, adapter=None, reader_gets=None):
    """One run of a row for one store; its figures, or {"error": ...}.
    template: a preloaded store, copied for a row that reads; reader_gets:
    each reader's gets, or None to split n across the readers."""
    adapter = adapter or ADAPTERS[store]
    writers, readers, preloaded, role = ROWS[row]
    path = os.path.join(workdir, f"{store}-{row.replace(' ', '-')}")
    shutil.rmtree(path, ignore_errors=True)
    try:
        if preloaded:
            # The copy keeps LMDB's file (as long as its map) sparse.
            subprocess.run(["cp", "-r", "--sparse=always", template, path], check=True)
        else:
            in_child(setup, adapter, path, 0)
        jobs = []
        if role == "overwrite":
            jobs.append(("overwrite", 0, 0, 100))
        elif role:
            jobs += [(role, i, ops, 10 + i) for i, ops in enumerate(split(n, writers))]
        gets = [reader_gets] * readers if reader_gets else split(n, readers)
        jobs += [("get", i, ops, 50 + i) for i, ops in enumerate(gets)]
        barrier = CTX.Barrier(len(jobs))
        done = CTX.Value("i", 0)
        results = CTX.Queue()
        procs = [CTX.Process(target=worker,
                             args=(adapter, path, j, barrier, done, readers, results))
                 for j in jobs]
        for p in procs:
            p.start()
        outs = gather(procs, results)
        reap(procs)
        errors = [o["error"] for o in outs if "error" in o]
        if errors:
            # The first cause, not the barrier the others found broken.
            real = [e for e in errors if not e.startswith("BrokenBarrierError")]
            raise RuntimeError((real or errors)[0])
        rng = random.Random(9)
        if role in ("put", "txn", "put_many"):
            keys = [k for j in jobs if j[0] == role for k in job_keys(j)]
            in_child(verify, adapter, path, rng.sample(keys, min(SAMPLE, n)), n, {VALUE})
        else:
            sample = rng.sample(preloaded_keys(), SAMPLE)
            in_child(verify, adapter, path, sample, PRELOAD, {VALUE, VALUE2})
        return figures(outs)
    except Exception as e:
        # The row's directory by its own name: the temporary one adds nothing.
        return {"error": (str(e) or describe(e)).replace(workdir + os.sep, "")}
    finally:
        shutil.rmtree(path, ignore_errors=True)


def run_store(store, rows, n, workdir, adapter=None, reader_gets=None):
    """One repetition of every row for one store; the rows that read each
    start from a copy of one preloaded store."""
    adapter = adapter or ADAPTERS[store]
    template = os.path.join(workdir, f"{store}-preloaded")
    out = {}
    try:
        if any(ROWS[r][2] for r in rows):
            try:
                in_child(setup, adapter, template, PRELOAD)
            except Exception as e:
                failed = {"error": f"preload: {e}"}
                out.update({r: failed for r in rows if ROWS[r][2]})
        for r in rows:
            if r not in out:
                out[r] = run_row(store, r, n, workdir, template, adapter, reader_gets)
    finally:
        shutil.rmtree(template, ignore_errors=True)
    return out


def gather(procs, results):
    """Each process's report; an error for one that died without one."""
    outs = []
    deadline = time.monotonic() + ROW_TIMEOUT
    while len(outs) < len(procs):
        try:
            outs.append(results.get(timeout=0.5))
            continue
        except queue.Empty:
            pass
        if time.monotonic() > deadline:
            outs.append({"error": f"no answer in {ROW_TIMEOUT} s"})
            break
        if not any(p.is_alive() for p in procs):
            try:  # the last reports, sent just before their processes ended
                while len(outs) < len(procs):
                    outs.append(results.get(timeout=1))
            except queue.Empty:
                codes = [p.exitcode for p in procs]
                outs.append({"error": f"a process ended without a report (exit codes {codes})"})
            break
    return outs


def figures(outs):
    """ops/s of the row: all its operations from the barrier to the last
    finisher; for reader rows each reader's gets/s by its own clock (the
    mean of them), and the writer's puts/s."""
    start = min(o["start"] for o in outs)
    end = max(o["end"] for o in outs)
    fig = {"seconds": end - start}
    gets = [o for o in outs if o["role"] == "get"]
    writes = [o for o in outs if o["role"] != "get"]
    if gets:
        # By CPU time as well: on two cores, four processes get half a core
        # each at best, whatever the store does.
        rates = [o["ops"] / o["cpu"] for o in gets if o["cpu"] > 0]
        cpu = statistics.mean(rates) if rates else float("nan")
    if gets and writes:
        fig["gets/s per reader"] = statistics.mean(o["ops"] / (o["end"] - o["start"]) for o in gets)
        fig["gets/cpu-s per reader"] = cpu
        w = writes[0]
        fig["writer puts/s"] = w["ops"] / (w["end"] - w["start"])
    elif gets:
        fig["gets/s"] = sum(o["ops"] for o in gets) / (end - start)
        fig["gets/cpu-s"] = cpu
    else:
        fig["puts/s"] = sum(o["ops"] for o in writes) / (end - start)
    fig["per process"] = [{k: o[k] for k in ("role", "index", "ops", "cpu")}
                          | {"seconds": o["end"] - o["start"]} for o in outs]
    return fig


# ----------------------------------------------------------------- report --


# The lines of the table: (row, figure, label).
LINES = [
    ("writers-2", "puts/s", "writers-2 (puts/s, all)"),
    ("writers-4", "puts/s", "writers-4 (puts/s, all)"),
    ("read-hot", "gets/s", "read-hot, 1 process"),
    ("reader-1w1r", "gets/s per reader", "reader-1w1r gets/s/reader"),
    ("reader-1w1r", "writer puts/s", "reader-1w1r writer puts/s"),
    ("reader-1w3r", "gets/s per reader", "reader-1w3r gets/s/reader"),
    ("reader-1w3r", "writer puts/s", "reader-1w3r writer puts/s"),
    ("txn-1000", "puts/s", "txn-1000 (puts/s)"),
    ("txn-1000 put_many", "puts/s", "txn-1000 put_many (puts/s)"),
]


def medians(runs):
    """Per store and row: the median of each figure, or the first error of
    any repetition (a store that failed once posts no number)."""
    out = {}
    for store, rows in runs.items():
        out[store] = {}
        for row, reps in rows.items():
            errors = [r["error"] for r in reps if "error" in r]
            if errors:
                out[store][row] = {"error": errors[0]}
                continue
            names = [k for k in reps[0] if k != "per process"]
            out[store][row] = {k: statistics.median(r[k] for r in reps) for k in names}
    return out


def label(store):
    return store.replace("corvid-", "corvid ")


def report(med, n, slow_n, repeat, reader_gets=None):
    corvids = [s for s in CORVIDS if s in med]
    peers = [s for s in PEERS if s in med]
    lines = [f"N = {n:,} operations a row, split across its processes; reader rows over "
             f"{PRELOAD:,} preloaded keys; 16-byte keys, 100-byte values; median of {repeat}; "
             "ops/s.",
             "Each line: the peers' figures, then a line per way Corvid ran with Corvid / peer "
             "under each peer (above 1: Corvid is better).", ""]
    if reader_gets:
        lines[-1:-1] = [f"Reader rows (read-hot included): {reader_gets:,} gets a reader."]
    slow = sorted(s for s in SLOW if s in med)
    if slow and slow_n < n:
        lines[-1:-1] = [f"{', '.join(slow)} ran at N = {slow_n:,} (too slow at full N), "
                        "its readers splitting N gets."]
    head = f"{'workload':<30}{'store':<18}{'ops/s':>9}" + "".join(f"{p:>11}" for p in peers)
    lines += [head, "-" * len(head)]
    for row, fig, name in LINES:
        if row not in {r for s in med.values() for r in s}:
            continue
        if row not in CORVID_ONLY and peers:
            cells = []
            for p in peers:
                r = med[p].get(row)
                cells.append("failed" if r is None or "error" in r else fmt(r[fig]))
            lines.append(f"{name:<30}{'peers':<18}{'':>9}" + "".join(f"{c:>11}" for c in cells))
            name = ""
        for c in corvids:
            r = med[c].get(row)
            if r is None:
                continue
            if "error" in r:
                lines.append(f"{name:<30}{label(c)}: failed: {r['error']}")
            else:
                cells = []
                for p in peers:
                    v = med[p].get("txn-1000" if row in CORVID_ONLY else row)
                    cells.append("" if v is None or "error" in v else fmt_ratio(r[fig] / v[fig]))
                lines.append(f"{name:<30}{label(c):<18}{fmt(r[fig]):>9}"
                             + "".join(f"{x:>11}" for x in cells))
            name = ""
    peer_errors = [(p, row, r["error"]) for p in peers for row, r in med[p].items() if "error" in r]
    if peer_errors:
        lines += [""] + [f"{p} {row}: failed: {e}" for p, row, e in peer_errors]
    lines += ["", "targets:"] + targets(med, corvids)
    lines += ["", "reader / read-hot, each store's readers against its own single process, "
              "gets/s (and gets per CPU second):"]
    for s in [s for s in STORES if s in med]:
        cells = []
        for row in ("reader-1w1r", "reader-1w3r"):
            q, c = reader_ratio(med[s], row), reader_ratio(med[s], row, cpu=True)
            cells.append(f"{row} " + ("failed" if q is None else
                                      f"{fmt_ratio(q)} ({fmt_ratio(c)})"))
        lines.append(f"  {label(s):<18}" + "   ".join(cells))
    lines.append("  (reader-1w3r runs four processes on this machine's "
                 f"{os.cpu_count()} cores: each gets a share of one, whatever the store)")
    lines += ["", "Configuration (no store syncs):"]
    lines += [f"  {label(s)}: {CONFIG[s]}" for s in STORES if s in med]
    lines += ["  reader rows: the writer overwrites random preloaded keys one put a call until "
              "the last reader is done; each reader's gets/s is by its own clock, "
              "the figure their mean.",
              "  verified after each run: the store holds exactly the keys written (count, and "
              f"{SAMPLE} read back); a reader's get that misses a preloaded key fails the row."]
    return "\n".join(lines)


def reader_ratio(rows, row, cpu=False):
    r, hot = rows.get(row), rows.get("read-hot")
    if r is None or hot is None or "error" in r or "error" in hot:
        return None
    if cpu:
        return r["gets/cpu-s per reader"] / hot["gets/cpu-s"]
    return r["gets/s per reader"] / hot["gets/s"]


def targets(med, corvids):
    def one(c, row, fig, p, prow=None):
        mine, theirs = med[c].get(row), med.get(p, {}).get(prow or row)
        if mine is None or theirs is None:
            return "not run"
        if "error" in mine or "error" in theirs:
            return "failed"
        return fmt_ratio(mine[fig] / theirs[fig])

    out = []
    for c in corvids:
        cells = [f"{row} {one(c, row, 'puts/s', p)}"
                 for p in ("lmdb", "sqlite") for row in ("writers-2", "writers-4")]
        out.append(f"  {label(c):<16} writes/s corvid/LMDB: {cells[0]}, {cells[1]};  "
                   f"corvid/SQLite: {cells[2]}, {cells[3]}")
    for c in corvids:
        cells = []
        for row in ("reader-1w1r", "reader-1w3r"):
            q, cpu = reader_ratio(med[c], row), reader_ratio(med[c], row, cpu=True)
            cells.append(f"{row} " + ("failed" if q is None else
                                      f"{fmt_ratio(q)} (per CPU second {fmt_ratio(cpu)})"))
        out.append(f"  {label(c):<16} reader gets/s / read-hot (>= 0.8): {', '.join(cells)}")
    for c in corvids:
        out.append(f"  {label(c):<16} txn-1000 corvid/LMDB: transaction "
                   f"{one(c, 'txn-1000', 'puts/s', 'lmdb')}, put_many "
                   f"{one(c, 'txn-1000 put_many', 'puts/s', 'lmdb', 'txn-1000')}")
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--n", type=int, default=50_000)
    ap.add_argument("--slow-n", type=int, default=10_000,
                    help="N for the stores too slow to run at --n in the time (diskcache)")
    ap.add_argument("--reader-gets", type=int, default=500_000,
                    help="gets of each reader in the reader rows (read-hot included)")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--stores", default=",".join(STORES))
    ap.add_argument("--rows", default=",".join(ROWS))
    args = ap.parse_args()
    stores = args.stores.split(",")
    rows = args.rows.split(",")
    for s in stores:
        if s not in ADAPTERS:
            ap.error(f"unknown store {s!r}; the stores: {', '.join(STORES)}")
    for r in rows:
        if r not in ROWS:
            ap.error(f"unknown row {r!r}; the rows: {', '.join(ROWS)}")
    if min(args.n, args.slow_n) < max(ROWS[r][0] + ROWS[r][1] for r in rows) or args.repeat < 1:
        ap.error("--n is at least the processes of a row, --repeat at least 1")
    if args.reader_gets < 1:
        ap.error("--reader-gets is at least 1")

    workdir = tempfile.mkdtemp(prefix="processes-", dir=os.environ.get("CORVID_BENCH_DIR"))
    runs = {s: {r: [] for r in rows if s in CORVIDS or r not in CORVID_ONLY} for s in stores}
    began = time.perf_counter()
    try:
        for rep in range(args.repeat):
            for s in stores:
                print(f"[{rep + 1}/{args.repeat}] {s}", file=sys.stderr, flush=True)
                n = min(args.n, args.slow_n) if s in SLOW else args.n
                gets = None if s in SLOW else args.reader_gets
                for r, out in run_store(s, list(runs[s]), n, workdir, reader_gets=gets).items():
                    runs[s][r].append(out)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    med = medians(runs)
    print(report(med, args.n, min(args.n, args.slow_n), args.repeat, args.reader_gets))
    print(f"\n({(time.perf_counter() - began) / 60:.1f} minutes)")
    with open(os.path.join(HERE, "results-processes.json"), "w") as f:
        json.dump({"n": args.n, "slow_n": min(args.n, args.slow_n), "preload": PRELOAD,
                   "reader_gets": args.reader_gets,
                   "repeat": args.repeat, "config": {s: CONFIG[s] for s in stores},
                   "runs": runs, "medians": med}, f, indent=1)


if __name__ == "__main__":
    main()
