"""Store.backup and `corvid backup`: a compacted copy of a store, as it stood
after one finished call, written while threads and processes go on writing."""
import os
import signal
import subprocess
import sys
import threading

import pytest

import corvid
from conftest import CLI, Corvid, need, need_cli, run_python, snapshot_of_files, tmpfs_mountable
from process_peer import Child, child_env

STORE_FILES = ["keys.bin", "offsets.bin", "snapshot.bin", "vals.bin", "wal.bin"]


def filled(path):
    """A store with garbage: overwritten and deleted records, some only in the log."""
    db = corvid.open(path)
    for i in range(3000):
        db[f"k{i}"] = bytes([i % 251]) * 40
    for i in range(0, 3000, 2):
        db[f"k{i}"] = b"new" * (i % 7)
    db.delete_many(f"k{i}" for i in range(0, 3000, 5))
    db.persist()
    db["late"] = b"only in the log"
    del db["k1"]
    return db


class TestTheCopy:
    def test_compacted_synced_store_that_opens_at_once(self, tmp_path):
        db = filled(str(tmp_path / "src"))
        expected = dict(db.items())
        dest = str(tmp_path / "copy")
        db.backup(dest)
        assert sorted(os.listdir(dest)) == STORE_FILES
        live_keys = sum(len(k.encode()) for k in expected)
        live_values = sum(len(v) for v in expected.values())
        assert os.path.getsize(os.path.join(dest, "keys.bin")) == live_keys
        assert os.path.getsize(os.path.join(dest, "vals.bin")) == live_values
        assert os.path.getsize(os.path.join(dest, "wal.bin")) == 0
        assert db.stats().garbage_bytes > 0  # the store keeps its garbage

        with corvid.open(dest, readonly=True) as copy:
            assert dict(copy.items()) == expected
            stats = copy.stats()
            assert stats.garbage_bytes == 0 and stats.log_file_bytes == 0
        low = Corvid(dest)
        assert low.len() == len(expected)
        assert low.get_bytes("late") == b"only in the log" and low.get_bytes("k1") is None
        del low
        with corvid.open(dest) as copy:  # a writer takes it up, and writes on
            assert dict(copy.items()) == expected
            copy["more"] = b"x"
        with corvid.open(dest, readonly=True) as copy:
            assert len(copy) == len(expected) + 1

    def test_empty_store_and_empty_destination(self, tmp_path):
        db = corvid.open(str(tmp_path / "src"))
        dest = tmp_path / "empty"
        dest.mkdir()
        db.backup(dest)  # os.PathLike, an empty directory
        with corvid.open(dest, readonly=True) as copy:
            assert len(copy) == 0

    def test_files_take_the_store_permissions(self, tmp_path):
        db = corvid.open(str(tmp_path / "src"), mode=0o600)
        db["a"] = b"1"
        db.backup(str(tmp_path / "copy"))
        assert os.stat(tmp_path / "copy").st_mode & 0o777 == 0o700
        for name in STORE_FILES:
            assert os.stat(tmp_path / "copy" / name).st_mode & 0o777 == 0o600, name

    def test_read_only_store_backs_up_and_writes_nothing_of_its_own(self, tmp_path):
        src = str(tmp_path / "src")
        writer = filled(src)
        writer["after persist"] = b"log"
        expected = dict(writer.items())
        before = snapshot_of_files(src)
        with corvid.open(src, readonly=True) as reader:
            reader.backup(str(tmp_path / "copy"))
        assert snapshot_of_files(src) == before
        with corvid.open(str(tmp_path / "copy"), readonly=True) as copy:
            assert dict(copy.items()) == expected

    def test_read_only_open_of_a_low_level_store(self, tmp_path):
        src = str(tmp_path / "src")
        low = Corvid(src)
        for i in range(100):
            low.set_bytes(f"k{i}", b"v" * i)
        low.delete("k3")
        del low
        before = snapshot_of_files(src)
        with corvid.open(src, readonly=True) as reader:
            expected = dict(reader.items())
            reader.backup(str(tmp_path / "copy"))
        assert snapshot_of_files(src) == before
        assert not os.path.exists(os.path.join(src, "lock.bin"))
        copy = Corvid(str(tmp_path / "copy"))
        assert {k: copy.get_bytes(k) for k in copy.keys()} == expected


class TestAfterTheMoment:
    """The copy is of the moment it took: what happens to the store while it
    copies -- writes, a vacuum that replaces every file -- is not in it."""

    @pytest.mark.parametrize("readonly", [False, True])
    def test_writes_and_a_vacuum_meanwhile(self, tmp_path, readonly):
        src, dest = str(tmp_path / "src"), str(tmp_path / "copy")
        db = filled(src)
        expected = dict(db.items())
        code = f"""
import corvid
db = corvid.open({src!r}, readonly={readonly})
db.backup({dest!r})
"""
        proc = subprocess.Popen([sys.executable, "-c", code],
                                env=dict(child_env(), CORVID_STOP_AT="backup-taken"))
        try:
            _, status = os.waitpid(proc.pid, os.WUNTRACED)
            assert os.WIFSTOPPED(status)
            # Stopped between its moment and its copying.
            for i in range(3000):
                db[f"k{i}"] = b"changed since"
            db.vacuum()
            db["new"] = b"1"
            db.vacuum()
        finally:
            os.kill(proc.pid, signal.SIGCONT)
        assert proc.wait(timeout=120) == 0
        with corvid.open(dest, readonly=True) as copy:
            assert dict(copy.items()) == expected


class TestRefusals:
    @pytest.fixture
    def db(self, tmp_path):
        db = corvid.open(str(tmp_path / "src"))
        db["a"] = b"1"
        return db

    def test_non_empty_destination(self, db, tmp_path):
        dest = tmp_path / "full"
        dest.mkdir()
        (dest / "precious").write_bytes(b"keep")
        with pytest.raises(FileExistsError, match="is not empty"):
            db.backup(str(dest))
        assert os.listdir(dest) == ["precious"]
        assert (dest / "precious").read_bytes() == b"keep"

    def test_a_file_or_another_store(self, db, tmp_path):
        (tmp_path / "file").write_bytes(b"x")
        with pytest.raises(FileExistsError, match="not a directory"):
            db.backup(str(tmp_path / "file"))
        db.backup(str(tmp_path / "first"))
        with pytest.raises(FileExistsError, match="is not empty"):
            db.backup(str(tmp_path / "first"))

    @pytest.mark.parametrize("where", [".", "inner", "inner/deeper", "link"])
    def test_inside_the_store(self, db, tmp_path, where):
        src = tmp_path / "src"
        os.symlink(src, tmp_path / "link")
        (src / "inner").mkdir() if where == "inner/deeper" else None
        before = sorted(os.listdir(src))
        dest = tmp_path / "link" if where == "link" else src / where
        with pytest.raises(OSError, match="inside the store"):
            db.backup(str(dest))
        assert sorted(os.listdir(src)) == before
        if where == "inner/deeper":
            assert os.listdir(src / "inner") == []

    def test_missing_parent(self, db, tmp_path):
        with pytest.raises(FileNotFoundError):
            db.backup(str(tmp_path / "no" / "copy"))
        assert not (tmp_path / "no").exists()

    def test_closed_store_and_open_transaction(self, db, tmp_path):
        with db.transaction():
            with pytest.raises(OSError, match="transaction"):
                db.backup(str(tmp_path / "copy"))
        assert not (tmp_path / "copy").exists()
        db.close()
        with pytest.raises(ValueError, match="closed"):
            db.backup(str(tmp_path / "copy"))
        with pytest.raises(TypeError):
            db.backup(3)

    def test_a_full_disk_leaves_nothing(self, db, tmp_path):
        need(tmpfs_mountable(), "tmpfs mounts (root and the mount program)")
        for i in range(200):
            db[f"big{i}"] = os.urandom(2000)
        mount = tmp_path / "small"
        mount.mkdir()
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=128k", "tmpfs", str(mount)],
                       check=True)
        try:
            with pytest.raises(OSError, match="backup of storage directory"):
                db.backup(str(mount / "copy"))
            assert os.listdir(mount) == []
            os.mkdir(mount / "given")
            with pytest.raises(OSError):
                db.backup(str(mount / "given"))
            assert os.listdir(mount) == ["given"] and os.listdir(mount / "given") == []
        finally:
            subprocess.run(["umount", str(mount)], check=True)
        assert len(db) == 201


# ---- consistency beside writers ----

# Beside STATIC, which stays: transaction i puts k<i> and the counter, and
# deletes k<i-10>: after it the store holds exactly k<i-9>..k<i> and
# counter = i. Every so often a vacuum, which rewrites STATIC too: a copy
# under way reads files that a vacuum has replaced.
STATIC = {f"s{j}": str(j).encode() * 20 for j in range(20000)}

WRITER = r"""
import os, sys, corvid
path, stop = sys.argv[1], sys.argv[2]
db = corvid.open(path)
i = 0
while not os.path.exists(stop):
    with db.transaction():
        db[f"k{i}"] = str(i).encode()
        db["counter"] = str(i).encode()
        if i >= 10:
            del db[f"k{i - 10}"]
    if i == 300:
        print("going", flush=True)
    if i % 300 == 299:
        db.vacuum()
    i += 1
print(i, flush=True)
"""


def check_prefix(items):
    """Whether `items` is the state after some prefix of WRITER's transactions."""
    if len(items) == len(STATIC):
        assert items == STATIC
        return -1
    last = int(items["counter"])
    expected = {f"k{j}": str(j).encode() for j in range(max(0, last - 9), last + 1)}
    expected["counter"] = str(last).encode()
    expected.update(STATIC)
    assert items == expected
    return last


def with_static(path):
    db = corvid.open(path)
    db.put_many(STATIC)
    return db


class TestBesideWriters:
    @pytest.mark.parametrize("readonly", [False, True])
    def test_copy_is_the_state_after_some_transaction(self, tmp_path, readonly):
        src, stop = str(tmp_path / "src"), str(tmp_path / "stop")
        with_static(src).close()
        child = Child(["-c", WRITER, src, stop])
        try:
            assert child.line().strip() == "going"
            db = corvid.open(src, readonly=readonly)
            seen = []
            for n in range(6):
                dest = str(tmp_path / f"copy{n}")
                db.backup(dest)
                with corvid.open(dest, readonly=True) as copy:
                    seen.append(check_prefix(dict(copy.items())))
                assert os.path.getsize(os.path.join(dest, "wal.bin")) == 0
            assert seen == sorted(seen) and seen[0] >= 300
        finally:
            open(stop, "w").close()
            done = int(child.line().strip())
            child.kill()
        assert done > seen[-1]
        db.close()

    def test_threads_of_this_process_write_and_vacuum_meanwhile(self, tmp_path):
        src = str(tmp_path / "src")
        db = with_static(src)
        stop = threading.Event()
        failures = []

        def write():
            i = 0
            try:
                while not stop.is_set():
                    with db.transaction():
                        db[f"k{i}"] = str(i).encode()
                        db["counter"] = str(i).encode()
                        if i >= 10:
                            del db[f"k{i - 10}"]
                    if i % 200 == 199:
                        db.vacuum()
                    i += 1
            except BaseException as e:  # noqa: BLE001 - reported by the test
                failures.append(e)

        t = threading.Thread(target=write)
        t.start()
        try:
            for n in range(5):
                dest = str(tmp_path / f"copy{n}")
                db.backup(dest)
                with corvid.open(dest, readonly=True) as copy:
                    check_prefix(dict(copy.items()))
        finally:
            stop.set()
            t.join(timeout=120)
        assert not failures


# ---- a kill during a backup ----

KILLED = r"""
import sys, corvid
db = corvid.open(sys.argv[1], readonly=sys.argv[3] == "ro")
db.backup(sys.argv[2])
"""


class TestKilled:
    @pytest.mark.parametrize("readonly", [False, True])
    def test_before_the_commit_no_store_is_left(self, tmp_path, readonly):
        src, dest = str(tmp_path / "src"), str(tmp_path / "copy")
        filled(src).close()
        before = snapshot_of_files(src)
        env = dict(child_env(), CORVID_CRASH_AT="backup-copied")
        out = subprocess.run([sys.executable, "-c", KILLED, src, dest, "ro" if readonly else "rw"],
                             env=env, capture_output=True, timeout=120)
        assert out.returncode == -9, out.stderr
        if readonly:
            assert snapshot_of_files(src) == before
        # Work files only: nothing an open takes for a store, nor a second backup.
        assert sorted(os.listdir(dest)) == ["keys.bin.vac", "offsets.bin.vac", "vals.bin.vac"]
        with pytest.raises(FileNotFoundError, match="not a storage directory"):
            corvid.open(dest, readonly=True)
        with corvid.open(src, readonly=True) as db:
            assert db.get("late") == b"only in the log"
            with pytest.raises(FileExistsError):
                db.backup(dest)

    def test_after_the_commit_the_copy_is_whole(self, tmp_path):
        src, dest = str(tmp_path / "src"), str(tmp_path / "copy")
        db = filled(src)
        expected = dict(db.items())
        db.close()
        env = dict(child_env(), CORVID_CRASH_AT="backup-committed")
        out = subprocess.run([sys.executable, "-c", KILLED, src, dest, "ro"],
                             env=env, capture_output=True, timeout=120)
        assert out.returncode == -9, out.stderr
        assert "snapshot.bin.vac" in os.listdir(dest)
        with corvid.open(dest, readonly=True) as copy:
            assert dict(copy.items()) == expected
        low = Corvid(dest)  # the next writer puts the files in place
        assert low.len() == len(expected)
        del low
        assert sorted(os.listdir(dest)) == STORE_FILES


class TestCommand:
    def test_backup_command(self, tmp_path):
        need_cli()
        src, dest = str(tmp_path / "src"), str(tmp_path / "copy")
        filled(src).close()
        before = snapshot_of_files(src)
        out = subprocess.run([CLI, "backup", src, dest], capture_output=True, text=True)
        assert out.returncode == 0, out.stderr
        assert snapshot_of_files(src) == before
        with corvid.open(src, readonly=True) as db, corvid.open(dest, readonly=True) as copy:
            assert dict(copy.items()) == dict(db.items())
            assert out.stdout == f"{len(db)} record(s) backed up into {dest}\n"
        out = subprocess.run([CLI, "backup", src, dest], capture_output=True, text=True)
        assert out.returncode == 1
        assert "is not empty" in out.stderr

    @pytest.mark.parametrize("dest, ok", [("copy/", True), ("./copy", True), ("src", False),
                                          ("src/.", False), ("/", False), ("..", False)])
    def test_destination_as_given(self, tmp_path, dest, ok):
        need_cli()
        src = str(tmp_path / "src")
        filled(src).close()
        out = subprocess.run([CLI, "backup", "src", dest], capture_output=True, text=True,
                             cwd=tmp_path)
        assert (out.returncode == 0) == ok, out.stderr
        if ok:
            with corvid.open(str(tmp_path / "copy"), readonly=True) as copy:
                assert len(copy) > 0
        else:
            assert "inside the store" in out.stderr or "is not empty" in out.stderr
            assert sorted(os.listdir(tmp_path)) == ["src"]
