"""One-call batches against LMDB's one-transaction batch, on fresh memory and
on memory the process has touched before.

A put_many of N pairs touches several times N's bytes of memory the process
never had: the batch's copy, the log's and the data files' page cache. On a virtual machine whose guest hands freed memory back to
its host (free page reporting), the first touch of such memory costs a host
fault per page, and the batch's rate then says more about the machine than
about the store. Each store runs ROUNDS batches in one process, each on a
fresh store in a new directory: the first round meets fresh memory, the
later ones mostly reuse what the earlier ones freed.

    python bench/batch_memory.py [--n 200000] [--rounds 5] [--processes 3]
"""

import argparse
import json
import os
import random
import resource
import statistics
import subprocess
import sys
import tempfile
import time

VALUE = b"v" * 100


def fill_package(path, items):
    import corvid

    db = corvid.open(path, cache_size=len(items))
    start = time.perf_counter()
    db.put_many(items)
    seconds = time.perf_counter() - start
    db.close()
    return seconds


def fill_lmdb(path, items):
    import lmdb

    env = lmdb.open(path, map_size=64 << 30, sync=False, metasync=False, writemap=True)
    start = time.perf_counter()
    with env.begin(write=True) as txn:
        for k, v in items:
            txn.put(k, v)
    seconds = time.perf_counter() - start
    env.close()
    return seconds


def worker(store, n, rounds, workdir):
    rng = random.Random(5)
    keys = [f"{rng.getrandbits(64):016x}" for _ in range(n)]
    items = [(k if store == "corvid" else k.encode(), VALUE) for k in keys]
    fill = fill_package if store == "corvid" else fill_lmdb
    out = []
    for r in range(rounds):
        faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        seconds = fill(os.path.join(workdir, f"{store}{r}"), items)
        faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults
        out.append({"rate": n / seconds, "faults": faults})
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=200_000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--processes", type=int, default=3)
    ap.add_argument("--worker")
    args = ap.parse_args()
    if args.worker:
        with tempfile.TemporaryDirectory() as d:
            print(json.dumps(worker(args.worker, args.n, args.rounds, d)))
        return
    runs = {"corvid": [], "lmdb": []}
    for _ in range(args.processes):
        for store in runs:
            out = subprocess.run([sys.executable, __file__, "--worker", store, "--n", str(args.n),
                                  "--rounds", str(args.rounds)],
                                 check=True, capture_output=True, text=True).stdout
            runs[store].append(json.loads(out))
    print(f"N = {args.n:,}; put_many (corvid.open, FLUSH) and LMDB's one write transaction "
          f"(writemap, no sync); {args.processes} processes of {args.rounds} rounds each")
    print(f"{'store':<8}{'first round/s':>15}{'later rounds/s':>16}{'faults first':>14}"
          f"{'faults later':>14}")
    med = {}
    for store, procs in runs.items():
        first = statistics.median(p[0]["rate"] for p in procs)
        later = statistics.median(r["rate"] for p in procs for r in p[1:])
        ffirst = statistics.median(p[0]["faults"] for p in procs)
        flater = statistics.median(r["faults"] for p in procs for r in p[1:])
        med[store] = (first, later)
        print(f"{store:<8}{first / 1e6:>14.2f}M{later / 1e6:>15.2f}M{ffirst:>14,.0f}{flater:>14,.0f}")
    print(f"corvid / lmdb: first round {med['corvid'][0] / med['lmdb'][0]:.2f}, "
          f"later rounds {med['corvid'][1] / med['lmdb'][1]:.2f}")


if __name__ == "__main__":
    main()
