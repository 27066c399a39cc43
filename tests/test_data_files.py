"""The bytes that puts leave in keys.bin, vals.bin and offsets.bin."""
import errno
import json
import os
import signal
import struct
import subprocess
import textwrap

import pytest

from conftest import SANITIZED, Corvid, file_bytes, file_size, need, panic_class, run_python


def row(path, n):
    data = file_bytes(path, "offsets.bin")[n * 24 : n * 24 + 24]
    return struct.unpack("<QIQI", data)


def test_rows_are_packed_24_bytes(path):
    db = Corvid(path)
    db.set_bytes("a", b"xyz")
    assert file_bytes(path, "keys.bin") == b"a"
    assert file_bytes(path, "vals.bin") == b"xyz"
    assert file_bytes(path, "offsets.bin")[:24] == bytes.fromhex(
        "0000000000000000 01000000 0000000000000000 03000000".replace(" ", "")
    )
    db.set_bytes("bc", b"pq")
    assert file_bytes(path, "keys.bin") == b"abc"
    assert file_bytes(path, "vals.bin") == b"xyzpq"
    assert row(path, 1) == (1, 2, 3, 2)
    assert file_bytes(path, "offsets.bin")[48:] == bytes(2_400_000 - 48)


def test_empty_keys_and_values(path):
    db = Corvid(path)
    db.set_bytes("k", b"12")
    db.set_bytes("", b"")
    db.set_bytes("e", b"")
    assert row(path, 1) == (1, 0, 2, 0)
    assert row(path, 2) == (1, 1, 2, 0)
    assert file_bytes(path, "keys.bin") == b"ke"
    assert file_size(path, "vals.bin") == 2
    db.clear_cache()
    assert db.get_bytes("") == b"" and db.get_bytes("e") == b""


def test_overwrite_appends_a_record(path):
    db = Corvid(path)
    db.set_bytes("a", b"1")
    db.set_bytes("a", b"22")
    db.delete("a")
    # Two records in the files; nothing is overwritten in place.
    assert file_bytes(path, "keys.bin") == b"aa"
    assert file_bytes(path, "vals.bin") == b"122"
    assert row(path, 1) == (1, 1, 1, 2)
    assert db.len() == 0 and db.keys() == []


def table_blocks(path):
    """Bytes of disk the record table holds."""
    return os.stat(os.path.join(path, "offsets.bin")).st_blocks * 512


def test_a_small_store_holds_few_table_blocks(path):
    # The table's length is its 100,000 rows; its blocks follow the rows in use.
    db = Corvid(path)
    db.set_bytes("a", b"1")
    assert file_size(path, "offsets.bin") == 2_400_000
    assert table_blocks(path) <= 128 * 1024
    for i in range(10_000):
        db.set_bytes(f"k{i}", b"")
    assert 240_000 <= table_blocks(path) <= 240_000 + 128 * 1024
    for i in range(0, 10_000, 2):
        db.delete(f"k{i}")
    db.vacuum()
    assert file_size(path, "offsets.bin") == 2_400_000
    assert table_blocks(path) <= 120_000 + 128 * 1024
    db.set_bytes("after", b"2")
    del db
    db = Corvid(path)
    assert db.len() == 5002 and db.get_bytes("after") == b"2"
    assert table_blocks(path) <= 120_000 + 128 * 1024


def test_table_doubles_at_record_100000(path):
    db = Corvid(path, 1)
    for _ in range(100_000):
        db.set_bytes("", b"")
    assert file_size(path, "offsets.bin") == 2_400_000
    db.set_bytes("k", b"v")
    assert file_size(path, "offsets.bin") == 4_800_000
    # The new half is a hole but for the rows ahead of use.
    assert table_blocks(path) < 2_400_000 + 1024 * 1024
    assert row(path, 100_000) == (0, 1, 0, 1)
    db.clear_cache()
    assert db.get_bytes("k") == b"v"


def test_truncated_values_file_panics_on_that_read(path):
    db = Corvid(path)
    db.set_bytes("a", b"aaaa")
    db.set_bytes("b", b"bbbb")
    with open(f"{path}/vals.bin", "r+b") as f:
        f.truncate(6)
    db.clear_cache()
    Panic = panic_class()
    with pytest.raises(Panic) as info:
        db.get_bytes("b")
    message = str(info.value)
    assert message.startswith("called `Result::unwrap()` on an `Err` value")
    assert "failed to fill whole buffer" in message
    assert db.get_bytes("a") == b"aaaa"
    assert db.len() == 2
    with pytest.raises(Panic):
        db.get_many(["a", "b"])
    db.set_bytes("c", b"c")
    assert db.get_bytes("c") == b"c"


# ---- files the file system refuses to let the store write ----


def chattr(target, flags):
    try:
        return subprocess.run(["chattr", flags, str(target)], capture_output=True).returncode == 0
    except FileNotFoundError:  # no e2fsprogs
        return False


@pytest.fixture
def no_attrs_left(tmp_path):
    """Skips where chattr cannot mark files (not root, no chattr, a file
    system without the flags); at the end takes the marks off everything
    under tmp_path, so that it can go."""
    probe = tmp_path / "probe"
    probe.write_bytes(b"")
    need(chattr(probe, "+i"), "chattr +i (root, e2fsprogs, a file system with the flag)")
    chattr(probe, "-i")
    yield
    for root, _, names in os.walk(tmp_path):
        for name in names:
            chattr(os.path.join(root, name), "-ia")


def run_child(code):
    """Runs code in a child; a signal that ends it fails the test."""
    proc = run_python("import gc, json, subprocess\n" + textwrap.dedent(code))
    assert proc.returncode >= 0, (
        f"killed by {signal.Signals(-proc.returncode).name}:\n{proc.stderr[-2000:]}"
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.mark.usefixtures("no_attrs_left")
class TestRefusedWrites:
    @pytest.mark.parametrize("flags", ["+i", "+a"])
    @pytest.mark.parametrize("name", ["offsets.bin", "keys.bin", "vals.bin", "wal.bin"])
    def test_a_refused_put_raises_and_the_store_stays_readable(self, path, name, flags):
        out = run_child(f"""
            from _corvid import Corvid
            path, name, flags = {path!r}, {name!r}, {flags!r}
            def sizes():
                return [os.path.getsize(os.path.join(path, n)) for n in ("keys.bin", "vals.bin")]
            db = Corvid(path)
            db.set_bytes("a", b"1" * 10)
            before = sizes()
            subprocess.run(["chattr", flags, os.path.join(path, name)], check=True)
            puts = []
            for i in range(3):
                try:
                    db.set_bytes(f"b{{i}}", b"2" * 10)
                    puts.append("ok")
                except BaseException as e:
                    puts.append(f"{{type(e).__name__}}: {{e}}")
            assert db.get_bytes("a") == b"1" * 10
            db.clear_cache()
            assert db.get_bytes("a") == b"1" * 10
            read = [db.get_bytes(f"b{{i}}") == b"2" * 10 for i in range(3)]
            after = sizes()
            del db
            gc.collect()
            # Opened while the mark is still on, the store opens or refuses.
            try:
                Corvid(path).set_bytes("c", b"3")
                reopened = "ok"
            except BaseException as e:
                reopened = type(e).__name__
            print(json.dumps([puts, read, before, after, reopened]))
        """)
        puts, read, before, after, reopened = out
        for i, outcome in enumerate(puts):
            assert outcome == "ok" or outcome.startswith(("PanicException:", "PermissionError:"))
            assert read[i] == (outcome == "ok")
        assert reopened in ("ok", "PanicException", "PermissionError")
        if (name, flags) == ("offsets.bin", "+i"):
            # The row's page is refused: the put fails before it writes a byte.
            assert all("Operation not permitted" in p for p in puts), puts
            assert after == before
        chattr(os.path.join(path, name), "-ia")
        db = Corvid(path)
        if name != "wal.bin":  # else the release could not write out the log's buffer
            acknowledged = ["a"] + [f"b{i}" for i, p in enumerate(puts) if p == "ok"]
            assert sorted(db.keys())[: len(acknowledged)] == sorted(acknowledged)
            assert db.get_bytes("a") == b"1" * 10
        db.set_bytes("d", b"4")
        assert db.get_bytes("d") == b"4"

    def test_package_put_into_an_immutable_table_raises(self, tmp_path):
        out = run_child(f"""
            import corvid
            results = {{}}
            for durability in ("buffered", "flush", "sync"):
                path = os.path.join({str(tmp_path)!r}, durability)
                table = os.path.join(path, "offsets.bin")
                db = corvid.open(path, durability=durability)
                db["a"] = b"1"
                subprocess.run(["chattr", "+i", table], check=True)
                try:
                    db["b"] = b"2"
                    error = None
                except OSError as e:
                    error = [type(e).__name__, e.errno]
                readable = [db["a"].decode(), "b" in db, len(db)]
                subprocess.run(["chattr", "-i", table], check=True)
                db["c"] = b"3"
                db.close()
                with corvid.open(path) as db:
                    results[durability] = [error, readable, sorted(db)]
            print(json.dumps(results))
        """)
        for durability, (error, readable, keys) in out.items():
            assert error == ["PermissionError", errno.EPERM], durability
            assert readable == ["1", False, 1], durability
            assert keys == ["a", "c"], durability

    def test_a_fault_outside_the_store_still_ends_the_process(self, path):
        # The store turns only its own refused writes into errors: any other
        # write to a refused page is the signal it always was.
        proc = run_python(f"""
import mmap, subprocess
from _corvid import Corvid
path = {path!r}
db = Corvid(path)
db.set_bytes("a", b"1")
other = os.path.join(path, "other")
with open(other, "wb") as f:
    f.write(bytes(8192))
f = open(other, "r+b")
m = mmap.mmap(f.fileno(), 8192)
subprocess.run(["chattr", "+i", other], check=True)
m[0] = 1
""")
        if SANITIZED:  # the sanitizer's handler reports the fault and ends the process
            assert proc.returncode != 0 and "DEADLYSIGNAL" in proc.stderr, proc.stderr[-2000:]
        else:
            assert proc.returncode == -signal.SIGBUS, (proc.returncode, proc.stderr[-2000:])
