"""Draws the benchmark plots of docs/benchmarks.rst from bench/results*.json.

    python docs/plots.py [--out DIR]

Writes bench-calls.png, bench-processes.png, bench-scale.png and
bench-space.png into docs/ (or DIR). The PNGs are committed beside this
script: run it after a benchmark run has rewritten the results, and commit
what it draws. A results file that is missing skips its plot.
"""

import argparse
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH = os.path.join(os.path.dirname(HERE), "bench")

# One colour per store, the same in every plot.
COLOURS = {
    "corvid": "#9b59b6",
    "corvid-flush": "#1f5fa8",
    "corvid-buffered": "#6fa3dd",
    "corvid-manual": "#9fb9d8",
    "lmdb": "#e08a1e",
    "leveldb": "#3a9a48",
    "rocksdb": "#c0392b",
    "sqlite": "#7f7f7f",
    "diskcache": "#b5a12e",
    "dbm": "#8c564b",
}
# In results.json and results-scale.json "corvid" is the low-level module.
# (A label may not begin with "_": matplotlib leaves such lines out of the
# legend.)
NAMES = {
    "corvid": "low-level _corvid",
    "corvid-flush": "corvid (FLUSH)",
    "corvid-buffered": "corvid (BUFFERED)",
    "corvid-manual": "corvid, no automatic passes",
    "lmdb": "LMDB",
    "leveldb": "LevelDB",
    "rocksdb": "RocksDB",
    "sqlite": "SQLite",
    "diskcache": "diskcache",
    "dbm": "GNU dbm",
}


def load(name):
    path = os.path.join(BENCH, name)
    if not os.path.exists(path):
        print(f"plots: {path} is missing, its plot is skipped", file=sys.stderr)
        return None
    with open(path) as f:
        return json.load(f)


def save(fig, out, name):
    path = os.path.join(out, name)
    # No creation time or version in the file: the same results draw the
    # same bytes, so a re-run changes nothing in git.
    fig.savefig(path, dpi=100, metadata={"Software": None})
    print(f"plots: wrote {path}")


def grouped_bars(ax, groups, stores, value):
    """Bars of value(store, group) for each group, a bar per store."""
    width = 0.8 / len(stores)
    for i, store in enumerate(stores):
        xs, ys = [], []
        for g, group in enumerate(groups):
            v = value(store, group)
            if v is not None:
                xs.append(g + (i - (len(stores) - 1) / 2) * width)
                ys.append(v)
        ax.bar(xs, ys, width, label=NAMES.get(store, store), color=COLOURS.get(store))
    ax.set_xticks(range(len(groups)))
    ax.set_xticklabels(groups)
    ax.set_yscale("log")
    ax.grid(axis="y", which="major", alpha=0.3)


def bar_figure(plt, out, name, groups, stores, value, title, ncol):
    """One figure of grouped bars, operations per second on a log scale."""
    fig, ax = plt.subplots(figsize=(11, 4.5))
    grouped_bars(ax, groups, stores, value)
    ax.set_ylabel("operations per second (log scale)")
    ax.set_title(title)
    ax.legend(ncol=ncol, fontsize=8)
    fig.tight_layout()
    save(fig, out, name)
    plt.close(fig)


def plot_calls(plt, out):
    results = load("results.json")
    if results is None:
        return
    med = results["medians"]
    workloads = ["fill", "overwrite", "read-hot", "read-cold", "read-missing", "get_many", "delete"]
    stores = [s for s in ["corvid-flush", "corvid", "lmdb", "leveldb", "rocksdb", "sqlite",
                          "diskcache", "dbm"] if s in med]
    bar_figure(plt, out, "bench-calls.png", workloads, stores, lambda s, w: med[s].get(w),
               f"One process, per call: {results['n']:,} keys of 16 bytes, 100-byte values "
               f"(diskcache and GNU dbm at {results['slow_n']:,})", ncol=4)


def plot_processes(plt, out):
    results = load("results-processes.json")
    if results is None:
        return
    med = results["medians"]
    rows = [
        ("2 writers", "writers-2", "puts/s"),
        ("4 writers", "writers-4", "puts/s"),
        ("1 reader alone", "read-hot", "gets/s"),
        ("reader beside\na writer", "reader-1w1r", "gets/s per reader"),
        ("writer beside\na reader", "reader-1w1r", "writer puts/s"),
        ("transactions\nof 1,000 puts", "txn-1000", "puts/s"),
    ]
    stores = [s for s in ["corvid-flush", "corvid-buffered", "lmdb", "sqlite", "diskcache"]
              if s in med]

    def value(store, label):
        _, row, field = next(r for r in rows if r[0] == label)
        return med[store].get(row, {}).get(field)

    bar_figure(plt, out, "bench-processes.png", [r[0] for r in rows], stores, value,
               f"Several processes on one store: {results['n']:,} puts a writer row"
               + (f", {results['reader_gets']:,} gets a reader" if "reader_gets" in results else "")
               + f" (diskcache at {results['slow_n']:,})", ncol=5)


def plot_scale(plt, out):
    results = load("results-scale.json")
    if results is None:
        return
    scale = results["scale"]
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2))
    for store, by_n in scale.items():
        ns = sorted(by_n, key=int)
        xs = [int(n) for n in ns]
        style = dict(marker="o", label=NAMES.get(store, store), color=COLOURS.get(store))
        left.plot(xs, [1000.0 / by_n[n]["reopen"] for n in ns], **style)
        right.plot(xs, [by_n[n]["read"] for n in ns], **style)
    for ax in (left, right):
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("keys")
        ax.grid(which="major", alpha=0.3)
    left.set_ylabel("ms")
    left.set_title("Reopen after a persist (median of 21 opens)")
    right.set_ylabel("reads per second")
    right.set_title("Reads after the reopen")
    right.legend(fontsize=8)
    fig.tight_layout()
    save(fig, out, "bench-scale.png")
    plt.close(fig)


def plot_space(plt, out):
    results = load("results-maintenance.json")
    if results is None:
        return
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2))
    panels = [
        (left, "space_overwrite", "One key rewritten 100,000 times, 1 KiB values"),
        (right, "space_deletes", "50,000 keys of 1 KiB deleted in random order"),
    ]
    # Here "corvid" is the package with its automatic passes.
    names = dict(NAMES, corvid="corvid, automatic passes")
    colours = dict(COLOURS, corvid=COLOURS["corvid-flush"])
    for ax, name, title in panels:
        for store, run in results[name].items():
            samples = run["samples"]
            xs = [100.0 * i / (len(samples) - 1) for i in range(len(samples))]
            ax.plot(xs, [b / 2**20 for b in samples], label=names.get(store, store),
                    color=colours.get(store))
        ax.set_title(title)
        ax.set_xlabel("% of the workload done")
        ax.set_ylabel("MiB on disk (log scale)")
        ax.set_yscale("log")
        ax.grid(which="major", alpha=0.3)
    right.legend(fontsize=8, loc="lower left")
    fig.tight_layout()
    save(fig, out, "bench-space.png")
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=HERE, help="where the PNGs go (default: docs/)")
    args = parser.parse_args()
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    os.makedirs(args.out, exist_ok=True)
    for plot in (plot_calls, plot_processes, plot_scale, plot_space):
        plot(plt, args.out)


if __name__ == "__main__":
    main()
