"""The blocks a package writer reserves past the log's end, zero-filled: a
writer killed with them in place loses nothing to any open, a reader beside a
live writer reads only what it published, and a full disk fails the
reservation with an error, never the process."""
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import textwrap

import pytest
from conftest import CLI, need, need_cli, run_python, tmpfs_mountable
from test_processes import WRITES, WRITTEN, killed_writer, opened

import corvid


def log_end(path):
    """Where the log's frames end in wal.bin."""
    with open(os.path.join(path, "wal.bin"), "rb") as f:
        wal = f.read()
    at = 0
    while wal[at:at + 4] == struct.pack("<I", 2):
        (length,) = struct.unpack_from("<Q", wal, at + 8)
        at += 36 + length + 4
    return at


class TestAKilledWritersReservedTail:
    @pytest.mark.parametrize("how", ["package", "read-only", "low-level"])
    def test_every_open_reads_the_frames_before_it(self, tmp_path, how):
        path = str(tmp_path / "store")
        killed_writer(path, WRITES)
        with open(os.path.join(path, "wal.bin"), "rb") as f:
            wal = f.read()
        # The kill left blocks reserved past the last frame.
        assert len(wal) > log_end(path) and not wal[log_end(path):].strip(b"\0")
        assert opened(path, how) == WRITTEN
        # Later writes land behind the frames, not behind the zeros.
        killed_writer(path, "db['next'] = b'n'")
        expected = {**WRITTEN, "next": b"n"}
        assert opened(path, "low-level") == expected
        assert opened(path, "package") == expected
        assert opened(path, "read-only") == expected

    def test_a_clean_close_leaves_no_tail(self, tmp_path):
        path = str(tmp_path / "store")
        with corvid.open(path) as db:
            for i in range(100):
                db[f"k{i}"] = b"v"
        assert os.path.getsize(os.path.join(path, "wal.bin")) == 0

    def test_the_tool_notes_the_tail_the_next_open_cuts(self, tmp_path):
        need_cli()
        path = str(tmp_path / "store")
        killed_writer(path, WRITES)
        out = subprocess.run([CLI, "verify", path], capture_output=True, timeout=60)
        assert out.returncode == 0 and b"zero byte(s) reserved" in out.stdout, out.stdout
        assert b"the next writer's open cuts them" in out.stdout
        with corvid.open(path) as db:
            assert dict(db.items()) == WRITTEN
        out = subprocess.run([CLI, "verify", path], capture_output=True, timeout=60)
        assert out.returncode == 0 and out.stdout.endswith(b"clean\n"), out.stdout


class TestBesideALiveWriter:
    def test_a_reader_reads_only_what_was_published(self, tmp_path, peers):
        path = str(tmp_path / "store")
        writer = peers(path)
        for i in range(20):
            writer("__setitem__", f"k{i}", b"v%d" % i)
        end = log_end(path)
        wal = os.path.join(path, "wal.bin")
        assert os.path.getsize(wal) > end + 100
        # A frame being copied in: its first bytes still zero, later ones not.
        with open(wal, "r+b") as f:
            f.seek(end + 40)
            f.write(b"\x07" * 30)
        with corvid.open(path, readonly=True) as db:
            assert dict(db.items()) == {f"k{i}": b"v%d" % i for i in range(20)}
        # The writer's next frame goes over those bytes.
        writer("__setitem__", "later", b"x")
        with corvid.open(path, readonly=True) as db:
            assert db["later"] == b"x" and "" not in db and len(db) == 21

    def test_writers_take_turns_over_each_others_tails(self, tmp_path, peers):
        path = str(tmp_path / "store")
        others = [peers(path) for _ in range(2)]
        model = {}
        with corvid.open(path) as own:
            for i in range(300):
                key, value = f"k{i % 50}", b"%d" % i
                if i % 3 == 2:
                    own[key] = value
                else:
                    others[i % 3]("__setitem__", key, value)
                model[key] = value
                if i % 97 == 96:
                    own.persist()
            assert dict(own.items()) == model
            for other in others:
                other("close")
        assert opened(path, "low-level") == model


CHILD = """
import corvid, json, os
db = corvid.open({path!r})
acked, errors = 0, []
for i in range(200_000):
    try:
        db[f"k{{i}}"] = b"v" * 100
        acked = i + 1
    except OSError as e:
        errors.append(e.errno)
        if len(errors) > 5:
            break
print(json.dumps([acked, errors]), flush=True)
os._exit(0)
"""


def test_a_full_disk_fails_the_reservation_not_the_process(tmp_path):
    need(tmpfs_mountable(), "tmpfs mounts (root and the mount program)")
    mount = str(tmp_path / "mnt")
    os.mkdir(mount)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", mount], check=True)
    try:
        # Less room than one reservation ahead: the log runs out while the
        # values are still held in memory.
        with open(os.path.join(mount, "filler"), "wb") as f:
            f.write(bytes(4 * 1024 * 1024 - 600 * 1024 - 4096 * 8))
        path = os.path.join(mount, "store")
        proc = run_python(CHILD.format(path=path), timeout=120)
        assert proc.returncode == 0, proc.stderr
        acked, errors = json.loads(proc.stdout.splitlines()[-1])
        assert acked > 0 and errors and set(errors) == {28}, (acked, errors)
        subprocess.run(["mount", "-o", "remount,size=64m", mount], check=True)
        with corvid.open(path) as db:
            assert len(db) == acked and db[f"k{acked - 1}"] == b"v" * 100
    finally:
        subprocess.run(["umount", "-l", mount], check=True)


def test_a_failed_append_keeps_the_blocks_other_writers_reserved(tmp_path, peers):
    # A large append that fails part way on a full disk must not cut wal.bin
    # back: the other writer still takes its blocks past the log's end as
    # reserved, and a frame stored there past the file's end is lost.
    need(tmpfs_mountable(), "tmpfs mounts (root and the mount program)")
    mount = str(tmp_path / "mnt")
    os.mkdir(mount)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", mount], check=True)
    try:
        path = os.path.join(mount, "store")
        off = {"autovacuum": False, "autopersist": False}
        corvid.open(path, **off).close()
        other = peers(path, **off)
        own = corvid.open(path, **off)
        other("__setitem__", "k0", b"b" * 10)
        other("__setitem__", "k1", b"b" * 10)
        own["a0"] = b"a" * 10
        other("__setitem__", "k2", b"b" * 10)  # reserves ahead through its mapping
        st = os.statvfs(mount)
        filler = os.path.join(mount, "filler")
        with open(filler, "wb") as f:
            f.write(bytes(st.f_bavail * st.f_frsize - 24 * 1024))
        with pytest.raises(OSError) as raised:
            own["big"] = b"x" * (200 * 1024)
        assert raised.value.errno == 28
        # An error of the disk, not of the engine: no source file named.
        assert "src/" not in str(raised.value), raised.value
        other("__setitem__", "k3", b"b" * 40)
        with corvid.open(path, readonly=True) as reader:
            assert reader.get("k3") == b"b" * 40
        os.remove(filler)
        other.kill()
        own.close()
        assert opened(path, "package") == {
            "a0": b"a" * 10, **{f"k{i}": b"b" * 10 for i in range(3)}, "k3": b"b" * 40}
    finally:
        subprocess.run(["umount", "-l", mount], check=True)


class TestTheBlocksAfterAPersist:
    """A cut frees each piece of the log's file on its own (with a discard of
    its own where the file system discards at once, with the writer lock
    held): after a persist the log takes back the blocks it had, up to a
    few MiB, in one reservation past the file's end."""

    def fill_and_persist(self, db, n):
        for i in range(n):
            db[f"k{i}"] = b"v" * 100
        wal = os.path.join(db.path, "wal.bin")
        held = os.stat(wal).st_blocks * 512
        db.persist()
        db["a"] = b"1"  # the first frame of a log goes by write(2)
        db["b"] = b"2"  # this one through the mapped tail
        return wal, held

    def test_they_come_back_at_once_past_the_files_end(self, tmp_path):
        path = str(tmp_path / "store")
        with corvid.open(path, autopersist=False, autovacuum=False) as db:
            wal, held = self.fill_and_persist(db, 20_000)
            if held < 2 << 20:
                pytest.skip("the file system reserves no blocks ahead")
            st = os.stat(wal)
            # A fresh log holds a buffer's worth; this one what it can fill.
            assert st.st_blocks * 512 >= 2 << 20, (st.st_blocks * 512, held)
            # The file's length, and what the stats count of it, is the log's
            # and its reservation ahead, not the blocks taken back.
            assert st.st_size < 64 << 10 and db.stats().log_file_bytes == st.st_size
        with corvid.open(path) as db:
            assert len(db) == 20_002 and db["b"] == b"2"

    def test_a_growing_log_takes_its_blocks_in_few_pieces(self, tmp_path):
        # Each piece of the file is a discard of its own when the log is cut,
        # with the writers held up: with room to spare, a log grown to 9 MiB
        # is reserved in a dozen calls, not a quarter of the log at a time.
        need(shutil.which("strace"), "strace")
        if shutil.disk_usage(tmp_path).free < 1 << 30:
            pytest.skip("a disk without room to spare")
        script = tmp_path / "run.py"
        script.write_text(textwrap.dedent("""
            import sys, corvid
            with corvid.open(sys.argv[1], autopersist=False, autovacuum=False) as db:
                for i in range(85_000):
                    db[f"k{i}"] = b"v" * 100
                assert db.stats().log_file_bytes > 9 << 20
        """))
        out = tmp_path / "trace"
        subprocess.run(["strace", "-f", "-y", "-o", str(out), "-e", "trace=fallocate",
                        sys.executable, str(script), str(tmp_path / "s")], check=True)
        # The pieces: the calls that reach past every reservation before.
        calls, pieces, reached = 0, 0, 0
        for line in out.read_text().splitlines():
            m = re.search(r"fallocate\(\d+<[^>]*/s/wal.bin>, \w+, (\d+), (\d+)\) = 0", line)
            if m:
                calls += 1
            if m and int(m.group(1)) + int(m.group(2)) > reached:
                pieces += 1
                reached = int(m.group(1)) + int(m.group(2))
        assert reached > 9 << 20 and pieces <= 25, (pieces, reached)
        # and the reservations come a few per MiB, not one for each write
        assert calls < 100, calls

    def test_a_disk_without_room_for_them_still_takes_the_writes(self, tmp_path):
        need(tmpfs_mountable(), "tmpfs mounts (root and the mount program)")
        mount = str(tmp_path / "mnt")
        os.mkdir(mount)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=24m", "tmpfs", mount], check=True)
        try:
            path = os.path.join(mount, "store")
            db = corvid.open(path, autopersist=False, autovacuum=False)
            for i in range(30_000):
                db[f"k{i}"] = b"v" * 100
            db.persist()
            st = os.statvfs(mount)
            filler = os.path.join(mount, "filler")
            with open(filler, "wb") as f:
                f.write(bytes(st.f_bavail * st.f_frsize - (512 << 10)))
            for i in range(1000):
                db[f"n{i}"] = b"n" * 100
            os.remove(filler)  # room for the close's snapshot
            db.close()
            with corvid.open(path, readonly=True) as reader:
                assert len(reader) == 31_000 and reader["n999"] == b"n" * 100
        finally:
            subprocess.run(["umount", "-l", mount], check=True)
