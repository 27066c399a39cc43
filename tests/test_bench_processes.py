"""The many-process benchmark's harness: a store that loses writes, fails
to open in a second process or dies posts a failure, never a figure, and
never hangs the run. Run against SQLite (in the standard library), with
adapters that misbehave as a store under test might."""
import fcntl
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "bench"))
import processes  # noqa: E402


class Lossy(processes.Sqlite):
    """Acknowledges every put, stores one in ten of them nowhere."""

    def __init__(self, path):
        super().__init__(path)
        self.calls = 0

    def put(self, k, v):
        self.calls += 1
        if self.calls % 10:
            super().put(k, v)


class MissingReads(processes.Sqlite):
    """Finds nothing for one get in a hundred."""

    def __init__(self, path):
        super().__init__(path)
        self.calls = 0

    def get(self, k):
        self.calls += 1
        return None if self.calls % 100 == 0 else super().get(k)


class OneOpener(processes.Sqlite):
    """Lets one process at a time open the store, as a store with a single
    writer does: a second open is BlockingIOError."""

    def __init__(self, path):
        super().__init__(path)
        self.claim = open(os.path.join(path, "claim"), "a")
        fcntl.flock(self.claim, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def close(self):
        super().close()
        self.claim.close()


class Dies(processes.Sqlite):
    """Ends its process in the middle of the timed loop."""

    def put(self, k, v):
        os._exit(3)


class NoTransaction(processes.Sqlite):
    def txn(self, items):
        raise AttributeError("'Store' object has no attribute 'transaction'")


def test_rows_of_a_working_store_post_figures(tmp_path):
    out = processes.run_row("sqlite", "writers-2", 300, str(tmp_path), None)
    assert "error" not in out, out
    assert out["puts/s"] > 0
    assert sorted(p["ops"] for p in out["per process"]) == [150, 150]
    out = processes.run_row("sqlite", "txn-1000", 2_500, str(tmp_path), None)
    assert out["puts/s"] > 0 and out["per process"][0]["ops"] == 2_500


@pytest.mark.parametrize("adapter, row, words", [
    (Lossy, "writers-2", "holds 540 keys, 600 were written"),
    (OneOpener, "writers-4", "BlockingIOError"),
    (Dies, "writers-2", "ended without a report"),
    (NoTransaction, "txn-1000", "AttributeError: 'Store' object has no attribute 'transaction'"),
])
def test_a_failing_store_posts_its_error_not_a_figure(tmp_path, adapter, row, words):
    out = processes.run_row("sqlite", row, 600, str(tmp_path), None, adapter)
    assert set(out) == {"error"}, out
    assert words in out["error"]
    # The cause, not the barrier the other processes found broken.
    assert "BrokenBarrier" not in out["error"]
    assert str(tmp_path) not in out["error"]


def test_each_reader_runs_the_gets_asked_for_rather_than_a_share_of_n(tmp_path):
    out = processes.run_store("sqlite", ["read-hot", "reader-1w3r"], 300, str(tmp_path),
                              reader_gets=700)
    for row, readers in (("read-hot", 1), ("reader-1w3r", 3)):
        assert "error" not in out[row], out[row]
        gets = [p["ops"] for p in out[row]["per process"] if p["role"] == "get"]
        assert gets == [700] * readers, (row, gets)
    split = processes.run_store("sqlite", ["reader-1w3r"], 300, str(tmp_path))["reader-1w3r"]
    assert sorted(p["ops"] for p in split["per process"] if p["role"] == "get") == [100] * 3


def test_readers_that_miss_preloaded_keys_fail_their_rows(tmp_path):
    out = processes.run_store("sqlite", ["read-hot", "reader-1w1r"], 1_000, str(tmp_path),
                              MissingReads)
    for row in ("read-hot", "reader-1w1r"):
        assert "gets of preloaded keys found nothing" in out[row]["error"], out[row]
    assert os.listdir(tmp_path) == []


def test_report_shows_failed_rows_and_the_ratios_of_the_rest():
    runs = {
        "corvid-flush": {"writers-2": [{"error": "BlockingIOError: in use"}],
                         "txn-1000": [{"puts/s": 300.0}, {"puts/s": 100.0}, {"puts/s": 200.0}],
                         "txn-1000 put_many": [{"error": "x"}, {"puts/s": 9.0}]},
        "lmdb": {"writers-2": [{"puts/s": 50.0}], "txn-1000": [{"puts/s": 100.0}] * 3},
        "sqlite": {"writers-2": [{"error": "OperationalError: database is locked"}],
                   "txn-1000": [{"puts/s": 400.0}] * 3},
    }
    med = processes.medians(runs)
    assert med["corvid-flush"]["txn-1000"] == {"puts/s": 200.0}
    # One failed repetition fails the row.
    assert med["corvid-flush"]["txn-1000 put_many"] == {"error": "x"}
    text = processes.report(med, 1_000, 1_000, 3)
    assert "corvid flush: failed: BlockingIOError: in use" in text
    assert "sqlite writers-2: failed: OperationalError: database is locked" in text
    assert "txn-1000 corvid/LMDB: transaction 2.00, put_many failed" in text
    assert "writes/s corvid/LMDB: writers-2 failed, writers-4 not run" in text
