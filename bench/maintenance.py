"""A store that looks after itself: space on disk over time under overwrites
and deletes (against LevelDB and LMDB on the same workload), the reopen after
a SIGKILL at 10^6 keys, and what the automatic passes cost per call.

Raw numbers go to bench/results-maintenance.json; a table to stdout. The
machine is shared: only medians of interleaved runs, compared as ratios.
"""
import argparse
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import corvid

HERE = os.path.dirname(os.path.abspath(__file__))
MIB = 1 << 20


def disk_bytes(path):
    total = 0
    for root, _, files in os.walk(path):
        for n in files:
            try:
                total += os.stat(os.path.join(root, n)).st_blocks * 512
            except FileNotFoundError:  # a file replaced under the walk
                pass
    return total


# ---- the stores, each as put(key, value), delete(key), close() ----

def open_corvid(path, auto):
    db = corvid.open(path, autovacuum=auto, autopersist=auto)

    def delete(k):
        del db[k]

    return db.__setitem__, delete, db.close


def open_leveldb(path):
    import plyvel

    db = plyvel.DB(path, create_if_missing=True)
    return (lambda k, v: db.put(k.encode(), v)), (lambda k: db.delete(k.encode())), db.close


def open_lmdb(path):
    import lmdb

    env = lmdb.open(path, map_size=64 << 30, sync=False, metasync=False, writemap=True)

    def put(k, v):
        with env.begin(write=True) as t:
            t.put(k.encode(), v)

    def delete(k):
        with env.begin(write=True) as t:
            t.delete(k.encode())

    return put, delete, env.close


STORES = {
    "corvid": lambda p: open_corvid(p, True),
    "corvid-manual": lambda p: open_corvid(p, False),
    "leveldb": open_leveldb,
    "lmdb": open_lmdb,
}


def space_overwrite(name, n, every):
    """One key rewritten n times with 1 KiB values."""
    path = tempfile.mkdtemp(prefix="corvid-maint-")
    try:
        put, _, close = STORES[name](path)
        value = os.urandom(1024)
        samples = []
        start = time.perf_counter()
        for i in range(n):
            put("key", value)
            if i % every == 0:
                samples.append(disk_bytes(path))
        seconds = time.perf_counter() - start
        samples.append(disk_bytes(path))
        close()
        return {"samples": samples, "peak": max(samples), "end": samples[-1],
                "live": 1024 + 3, "seconds": seconds}
    finally:
        shutil.rmtree(path)


def space_deletes(name, n, every):
    """n keys of 1 KiB put, then deleted in random order."""
    path = tempfile.mkdtemp(prefix="corvid-maint-")
    try:
        put, delete, close = STORES[name](path)
        keys = [f"key{i:07d}" for i in range(n)]
        for k in keys:
            put(k, os.urandom(1024))
        random.Random(1).shuffle(keys)
        samples, bound = [], []
        start = time.perf_counter()
        for i, k in enumerate(keys):
            delete(k)
            if i % every == 0:
                samples.append(disk_bytes(path))
                live = (n - i - 1) * (1024 + 10)
                bound.append(2 * live + 16 * MIB)
        seconds = time.perf_counter() - start
        samples.append(disk_bytes(path))
        bound.append(16 * MIB)
        close()
        over = [s - b for s, b in zip(samples, bound) if s > b]
        return {"samples": samples, "peak": max(samples), "end": samples[-1],
                "over_bound": len(over), "seconds": seconds}
    finally:
        shutil.rmtree(path)


# ---- reopen after a kill ----

CHILD = """
import corvid, os, signal, sys
db = corvid.open(sys.argv[1], autovacuum={auto}, autopersist={auto})
n = int(sys.argv[2])
for i in range(n):
    db[f"key{{i:08d}}"] = b"v" * 40
os.kill(os.getpid(), signal.SIGKILL)
"""


def reopen_after_kill(auto, n):
    path = tempfile.mkdtemp(prefix="corvid-maint-")
    try:
        proc = subprocess.run([sys.executable, "-c", CHILD.format(auto=auto), path, str(n)],
                              capture_output=True, text=True)
        assert proc.returncode == -signal.SIGKILL, proc.stderr
        wal = os.path.getsize(os.path.join(path, "wal.bin"))
        start = time.perf_counter()
        db = corvid.open(path)
        seconds = time.perf_counter() - start
        assert len(db) == n
        db.close()
        return {"seconds": seconds, "wal_bytes": wal}
    finally:
        shutil.rmtree(path)


# ---- per-call rates ----

def rate(auto, workload, n):
    path = tempfile.mkdtemp(prefix="corvid-maint-")
    try:
        db = corvid.open(path, autovacuum=auto, autopersist=auto)
        value = b"v" * 100
        start = time.perf_counter()
        if workload == "fresh keys":
            for i in range(n):
                db[f"key{i:08d}"] = value
        else:  # overwrites of 10,000 keys
            for i in range(n):
                db[f"key{i % 10000:05d}"] = value
        seconds = time.perf_counter() - start
        db.close()  # what a store without passes leaves to its close
        with_close = time.perf_counter() - start
        return n / seconds, n / with_close
    finally:
        shutil.rmtree(path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rewrites", type=int, default=100_000)
    parser.add_argument("--deletes", type=int, default=50_000)
    parser.add_argument("--kill-keys", type=int, default=1_000_000)
    parser.add_argument("--rate-calls", type=int, default=300_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--out", default=os.path.join(HERE, "results-maintenance.json"))
    parser.add_argument("--rows", default="space,reopen,rates",
                        help="which rows to run, of space, reopen and rates")
    args = parser.parse_args()
    rows = set(args.rows.split(","))
    results = {"space_overwrite": {}, "space_deletes": {}, "reopen_after_kill": {}, "rates": {}}

    for name in STORES if "space" in rows else ():
        results["space_overwrite"][name] = space_overwrite(name, args.rewrites, 1000)
        r = results["space_overwrite"][name]
        print(f"one key x {args.rewrites} rewrites  {name:14} peak {r['peak'] / MIB:8.1f} MiB"
              f"  end {r['end'] / MIB:8.1f} MiB  {r['seconds']:.2f} s", flush=True)
    for name in STORES if "space" in rows else ():
        results["space_deletes"][name] = space_deletes(name, args.deletes, 500)
        r = results["space_deletes"][name]
        print(f"{args.deletes} deletes           {name:14} peak {r['peak'] / MIB:8.1f} MiB"
              f"  end {r['end'] / MIB:8.1f} MiB  over 2x live + 16 MiB at {r['over_bound']}"
              f" samples", flush=True)

    # Kills after the whole workload, and at random points of it.
    rng = random.Random(3)
    points = [args.kill_keys] + [rng.randrange(args.kill_keys // 10, args.kill_keys)
                                 for _ in range(args.rounds - 1)]
    for auto in (True, False) if "reopen" in rows else ():
        runs = [reopen_after_kill(auto, k) for k in points]
        results["reopen_after_kill"]["auto" if auto else "manual"] = {
            "keys": points, "runs": runs,
            "median_seconds": statistics.median(r["seconds"] for r in runs),
            "max_seconds": max(r["seconds"] for r in runs)}
        r = results["reopen_after_kill"]["auto" if auto else "manual"]
        print(f"reopen after SIGKILL ({'auto' if auto else 'manual'}): median "
              f"{r['median_seconds'] * 1000:.0f} ms, max {r['max_seconds'] * 1000:.0f} ms, "
              f"log up to {max(x['wal_bytes'] for x in runs) / MIB:.1f} MiB", flush=True)

    for workload in ("fresh keys", "overwrites") if "rates" in rows else ():
        on, off = [], []
        for _ in range(args.rounds):  # interleaved, so that load hits both alike
            on.append(rate(True, workload, args.rate_calls))
            off.append(rate(False, workload, args.rate_calls))
        ratio = statistics.median(r[0] for r in on) / statistics.median(r[0] for r in off)
        ratio_close = statistics.median(r[1] for r in on) / statistics.median(r[1] for r in off)
        results["rates"][workload] = {"auto_on": on, "auto_off": off, "ratio": ratio,
                                      "ratio_with_close": ratio_close}
        print(f"puts/s, {workload:10}: auto on / off = {ratio:.3f} during the calls, "
              f"{ratio_close:.3f} with the close", flush=True)

    with open(args.out, "w") as f:
        json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
