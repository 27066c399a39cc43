"""The value cache: capacity in entries, least recently used evicted."""
import os

from conftest import Corvid


def cached_after_truncation(db, path, keys):
    """Which keys are answered from the cache: empty the data files first."""
    for name in ("keys.bin", "vals.bin"):
        with open(os.path.join(path, name), "r+b") as f:
            f.truncate(0)
    found = []
    for k in keys:
        try:
            if db.get_bytes(k) is not None:
                found.append(k)
        except BaseException:  # noqa: B036 - a read of the truncated files panics
            pass
    return found


def test_capacity_two_evicts_the_oldest(path):
    db = Corvid(path, 2)
    for k in ("k1", "k2", "k3"):
        db.set_bytes(k, k.encode())
    assert db.cache_stats() == (2, 2)
    assert cached_after_truncation(db, path, ["k1", "k2", "k3"]) == ["k2", "k3"]


def test_a_hit_refreshes(path):
    db = Corvid(path, 2)
    db.set_bytes("k1", b"1")
    db.set_bytes("k2", b"2")
    assert db.get_bytes("k1") == b"1"
    db.set_bytes("k3", b"3")
    assert cached_after_truncation(db, path, ["k1", "k2", "k3"]) == ["k1", "k3"]


def test_put_of_cached_key_never_evicts(path):
    db = Corvid(path, 2)
    db.set_bytes("k1", b"1")
    db.set_bytes("k2", b"2")
    db.set_bytes("k1", b"11")
    assert db.cache_stats() == (2, 2)
    assert cached_after_truncation(db, path, ["k1", "k2"]) == ["k1", "k2"]


def test_capacity_zero_holds_one_entry(path):
    db = Corvid(path, 0)
    db.set_bytes("a", b"1")
    assert db.cache_stats() == (1, 0)
    db.set_bytes("b", b"2")
    assert db.cache_stats() == (1, 0)
    assert cached_after_truncation(db, path, ["a", "b"]) == ["b"]


def test_reads_fill_the_cache(path):
    db = Corvid(path, 3)
    for k in "abcd":
        db.set_bytes(k, k.encode())
    db.clear_cache()
    assert db.cache_stats() == (0, 3)
    assert db.get_bytes("a") == b"a"
    assert db.cache_stats() == (1, 3)
    assert db.get_bytes("missing") is None
    assert db.cache_stats() == (1, 3)
    assert [v for _, v in db.get_many(["b", "c", "d", "b"])] == [b"b", b"c", b"d", b"b"]
    # a was least recent when d came in; b was refreshed last.
    assert cached_after_truncation(db, path, ["a", "b", "c", "d"]) == ["b", "c", "d"]


def test_clear_and_delete(path):
    db = Corvid(path)
    assert db.cache_stats() == (0, 10000)
    db.set_bytes("a", b"1")
    db.set_bytes("b", b"2")
    assert db.clear_cache() is None
    assert db.cache_stats() == (0, 10000)
    assert db.get_bytes("a") == b"1" and db.get_bytes("b") == b"2"
    assert db.cache_stats() == (2, 10000)
    db.delete("a")
    assert db.cache_stats() == (1, 10000)
    db.delete("a")
    assert db.cache_stats() == (1, 10000)


# ---- the package's cache: bounded in entries and in bytes ----

import json  # noqa: E402
import subprocess  # noqa: E402

import pytest  # noqa: E402

import corvid  # noqa: E402
import corvid.dbm  # noqa: E402
from conftest import CLI, need_cli  # noqa: E402

MiB = 1 << 20


def cache_of(db):
    s = db.stats()
    return s.cache_entries, s.cache_bytes


def test_default_bytes_bound_holds_large_values_back(path):
    # 20 values of 4 MiB: the default cache takes 16 of them, not all 20.
    with corvid.open(path) as db:
        for i in range(20):
            db[f"k{i}"] = bytes([i]) * (4 * MiB)
    with corvid.open(path) as db:
        for i in range(20):
            assert db[f"k{i}"] == bytes([i]) * (4 * MiB)
        s = db.stats()
        assert (s.cache_entries, s.cache_bytes) == (16, 64 * MiB)
        assert (s.cache_capacity, s.cache_bytes_capacity) == (10000, 64 * MiB)


def test_bytes_bound_evicts_least_recent(path):
    with corvid.open(path, cache_bytes=300) as db:
        for k in "abc":
            db[k] = k.encode() * 100
        assert cache_of(db) == (3, 300)
        db["a"]  # b is now the least recent
        db["d"] = b"d" * 150  # two must go to make room: b, then c
        assert cache_of(db) == (2, 250)
        db["d"] = b"d" * 50  # a smaller replacement frees its bytes
        assert cache_of(db) == (2, 150)
    # The same with reads alone, in a read-only open: its reads of an
    # emptied vals.bin fail unless the cache answers them.
    with corvid.open(path, readonly=True, cache_bytes=300) as ro:
        assert cache_of(ro) == (0, 0)
        for k in "abc":
            ro[k]
        ro["a"]
        ro["d"]  # 50 bytes more: b, the least recent, makes room
        assert cache_of(ro) == (3, 250)
        with open(f"{path}/vals.bin", "r+b") as f:
            f.truncate(0)
        cached = []
        for k in "abcd":
            try:
                ro[k]
                cached.append(k)
            except OSError:
                pass
        assert cached == ["a", "c", "d"]


def test_oversize_value_is_not_cached_and_evicts_nothing(path):
    with corvid.open(path, cache_bytes=100) as db:
        db["small"] = b"s" * 60
        db["big"] = b"B" * 101
        assert cache_of(db) == (1, 60)
        assert db["big"] == b"B" * 101 and db.get("big") == b"B" * 101
        assert db.get_many(["big", "small", "big"]) == [b"B" * 101, b"s" * 60, b"B" * 101]
        assert cache_of(db) == (1, 60)
        # A cached value overwritten by one too large is not served again.
        db["small"] = b"S" * 200
        assert cache_of(db) == (0, 0)
        assert db["small"] == b"S" * 200
        assert db.setdefault("big", b"x") == b"B" * 101
        assert db.pop("big") == b"B" * 101 and "big" not in db
        with db.transaction():
            assert db["small"] == b"S" * 200
        assert cache_of(db) == (0, 0)


def test_zero_caches_nothing(path):
    for bounds in ({"cache_size": 0}, {"cache_bytes": 0}):
        with corvid.open(path, **bounds) as db:
            db["a"] = b"1"
            db["b"] = b""
            assert db["a"] == b"1" and db["b"] == b"" and "a" in db
            assert cache_of(db) == (0, 0)
        with corvid.open(path, readonly=True, **bounds) as ro:
            assert ro["a"] == b"1" and ro.get_many(["b", "a"]) == [b"", b"1"]
            assert cache_of(ro) == (0, 0)


def test_bounds_are_reported_and_checked(path):
    with corvid.open(path, cache_size=5, cache_bytes=2**64 - 1) as db:
        s = db.stats()
        assert (s.cache_capacity, s.cache_bytes_capacity) == (5, 2**64 - 1)
        db["k"] = b"v"
    with corvid.open(path, readonly=True, cache_bytes=1234) as ro:
        assert ro.stats().cache_bytes_capacity == 1234
    for bad, kind, text in [
        (1.5, TypeError, "cache_bytes is an int, not float"),
        (True, TypeError, "cache_bytes is an int, not bool"),
        ("1", TypeError, "cache_bytes is an int, not str"),
        (-1, ValueError, "cache_bytes is from 0 to 2**64-1, not -1"),
        (2**64, ValueError, f"cache_bytes is from 0 to 2**64-1, not {2**64}"),
    ]:
        with pytest.raises(kind) as e:
            corvid.open(path, cache_bytes=bad)
        assert str(e.value) == text
        with pytest.raises(kind):
            corvid.Store(path, cache_bytes=bad)
    with corvid.open(path) as db:
        assert db["k"] == b"v"


def test_low_level_module_has_no_bytes_bound(path):
    db = Corvid(path, 5)
    for i in range(5):
        db.set_bytes(f"k{i}", bytes([i]) * (16 * MiB))
    assert db.cache_stats() == (5, 5)
    assert cached_after_truncation(db, path, [f"k{i}" for i in range(5)]) == [
        f"k{i}" for i in range(5)]


def test_dbm_opens_with_the_package_bounds(path):
    with corvid.dbm.open(path, "c") as db:
        db[b"k"] = b"v" * 10
        assert db[b"k"] == b"v" * 10
        s = db._store.stats()
        assert (s.cache_entries, s.cache_bytes) == (1, 10)
        assert (s.cache_capacity, s.cache_bytes_capacity) == (10000, 64 * MiB)
    with corvid.dbm.open(path, "r") as db:
        assert db[b"k"] == b"v" * 10
        assert db._store.stats().cache_bytes == 10
    with corvid.dbm.Database(corvid.open(path, cache_bytes=5)) as db:
        assert db[b"k"] == b"v" * 10
        assert db._store.stats().cache_bytes == 0


def test_tool_stat_shows_the_cache(path):
    need_cli()
    with corvid.open(path, durability="flush") as db:
        for i in range(20):
            db[f"k{i}"] = b"x" * i
        db.flush()
        # Unpersisted: the tool's open replays the log into its cache, which
        # keeps the 16 values replayed last.
        out = subprocess.run([CLI, "stat", "--json", path], capture_output=True, timeout=60)
        assert out.returncode == 0, out.stderr
        assert json.loads(out.stdout)["cache"] == {
            "entries": 16, "capacity": 16, "bytes": sum(range(4, 20)),
            "bytes_capacity": 64 * MiB}
        text = subprocess.run([CLI, "stat", path], capture_output=True, timeout=60).stdout
        assert (f"cache       16 values, {sum(range(4, 20))} bytes "
                f"(at most 16 values, {64 * MiB} bytes)") in text.decode()
