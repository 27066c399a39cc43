"""Many processes when something goes wrong around them: a reader that came
before any writer of the package, lock.bin removed under open stores, a
damaged writer lock, and other users' processes holding locks on the
store's files."""
import fcntl
import os
import shutil
import struct
import subprocess
import sys
import time

import pytest
from process_peer import PeerError, child_env

import _corvid
import corvid
from conftest import need

F_OFD_SETLK = getattr(fcntl, "F_OFD_SETLK", 37)
MUTEX_AT = 64  # the writer mutex's word in lock.bin


def lock_bin(path):
    return os.path.join(path, "lock.bin")


def dead_thread_id():
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


class Stranger:
    """A process of another user (nobody) holding a lock on a file it could
    read: the descriptor is opened here and handed over."""

    def __init__(self, path, how):
        need(os.geteuid() == 0 and shutil.which("setpriv"), "root and setpriv(1)")
        fd = os.open(path, os.O_RDONLY)
        code = (
            "import fcntl, struct, sys\n"
            f"fd, how = {fd}, {how!r}\n"
            "if how == 'byte1':\n"
            f"    fcntl.fcntl(fd, {F_OFD_SETLK}, struct.pack('hhqqi', fcntl.F_RDLCK, 0, 1, 1, 0))\n"
            "else:\n"
            "    fcntl.flock(fd, fcntl.LOCK_EX if how == 'ex' else fcntl.LOCK_SH)\n"
            "print('held', flush=True)\n"
            "sys.stdin.read()\n")
        try:
            self.proc = subprocess.Popen(
                ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                 sys.executable, "-c", code],
                pass_fds=[fd], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        finally:
            os.close(fd)
        assert self.proc.stdout.readline() == "held\n"
        self.pid = self.proc.pid

    def end(self):
        self.proc.kill()
        self.proc.wait()


def run_open(path, code="db['k'] = b'v'", timeout=60):
    """Opens the store for writing in a new process; its outcome, or a
    failure of the test where it does not end."""
    r = subprocess.run(
        [sys.executable, "-c",
         f"import corvid\ntry:\n    db = corvid.open({path!r})\n    {code}\n    print('ok')\n"
         "except OSError as e:\n    print(type(e).__name__, e)\n"],
        capture_output=True, text=True, env=child_env(), timeout=timeout)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


class TestAReaderBeforeAnyWriter:
    def test_a_reader_of_a_low_level_store_follows_writers_that_come_later(self, tmp_path, peers):
        path = str(tmp_path / "store")
        low = _corvid.Corvid(path)
        low.set_bytes("old", b"0")
        del low
        assert not os.path.exists(lock_bin(path))
        here = corvid.open(path, readonly=True)
        there = peers(path, readonly=True)
        writer = peers(path)
        for i in range(5):
            writer("__setitem__", f"k{i}", b"%d" % i)
            assert here.get(f"k{i}") == there("get", f"k{i}") == b"%d" % i
            assert len(here) == there("__len__") == i + 2
        writer("vacuum")
        writer("__delitem__", "old")
        assert list(here.items()) == [(f"k{i}", b"%d" % i) for i in range(5)]
        assert there("items") == list(here.items())
        here.close()


class TestLockFileRemoved:
    def test_a_later_writer_refuses_rather_than_split(self, tmp_path, peers):
        path = str(tmp_path / "store")
        first = peers(path)
        first("__setitem__", "a", b"1")
        reader = peers(path, readonly=True)
        os.unlink(lock_bin(path))
        out = run_open(path)
        assert "lock.bin" in out and "removed" in out and str(first.pid) in out, out
        with pytest.raises(OSError, match="removed"):
            corvid.open(path, readonly=True)
        # The processes that had it go on together.
        first("__setitem__", "b", b"2")
        assert reader("get", "b") == b"2"
        first.kill()
        reader.kill()
        assert run_open(path, "assert db['b'] == b'2'") == "ok"


def damage_writer_lock(path, tid):
    with open(lock_bin(path), "r+b") as f:
        f.seek(MUTEX_AT)
        f.write(struct.pack("<i", tid))


class TestDamagedWriterLock:
    def test_alone_the_lock_is_taken_back(self, tmp_path, peers):
        path = str(tmp_path / "store")
        writer = peers(path)
        writer("__setitem__", "a", b"1")
        damage_writer_lock(path, dead_thread_id())
        writer.send("__setitem__", "b", b"2")
        assert writer.answer(timeout=30) is None
        assert writer("items") == [("a", b"1"), ("b", b"2")]
        writer.kill()
        with corvid.open(path) as db:
            assert dict(db.items()) == {"a": b"1", "b": b"2"}

    def test_with_others_open_an_error_says_what_to_do(self, tmp_path, peers):
        path = str(tmp_path / "store")
        writer = peers(path)
        other = peers(path)
        writer("__setitem__", "a", b"1")
        tid = dead_thread_id()
        damage_writer_lock(path, tid)
        writer.send("__setitem__", "b", b"2")
        with pytest.raises(PeerError, match="damaged") as e:
            writer.answer(timeout=30)
        assert str(tid) in str(e.value) and str(other.pid) in str(e.value)
        assert other("get", "a") == b"1"
        writer.kill()
        other.kill()
        # Once all have let it go, the next open rewrites the lock file.
        assert run_open(path, "db['b'] = b'2'; assert len(db) == 2") == "ok"


class TestAnotherUsersLocks:
    # The openers' byte, and the whole file held exclusively.
    @pytest.mark.parametrize("how", ["byte1", "ex"])
    def test_lock_bin_held_by_a_stranger(self, tmp_path, how):
        path = str(tmp_path / "store")
        corvid.open(path).close()
        stranger = Stranger(lock_bin(path), how)
        try:
            out = run_open(path)
            assert out.startswith("BlockingIOError") and str(stranger.pid) in out, out
        finally:
            stranger.end()
        assert run_open(path) == "ok"

    @pytest.mark.parametrize("how", ["sh", "ex"])
    def test_the_log_locked_by_a_stranger_holds_up_no_low_level_writer(self, tmp_path, how):
        path = str(tmp_path / "store")
        low = _corvid.Corvid(path)
        low.set_bytes("a", b"1")
        del low
        stranger = Stranger(os.path.join(path, "wal.bin"), how)
        try:
            r = subprocess.run(
                [sys.executable, "-c",
                 f"import _corvid\ndb = _corvid.Corvid({path!r})\ndb.set_bytes('b', b'2')\n"
                 "db.delete('a')\ndb.persist()\ndb.vacuum()\nprint(db.keys())\n"],
                capture_output=True, text=True, env=child_env(), timeout=120)
        finally:
            stranger.end()
        assert r.returncode == 0, r.stderr
        assert r.stdout == "['b']\n"

    def test_the_log_locked_by_a_stranger_holds_up_no_reader(self, tmp_path):
        path = str(tmp_path / "store")
        low = _corvid.Corvid(path)
        low.set_bytes("a", b"1")
        del low
        stranger = Stranger(os.path.join(path, "wal.bin"), "ex")
        try:
            r = subprocess.run(
                [sys.executable, "-c",
                 f"import corvid\nprint(dict(corvid.open({path!r}, readonly=True).items()))\n"],
                capture_output=True, text=True, env=child_env(), timeout=120)
        finally:
            stranger.end()
        assert r.returncode == 0, r.stderr
        assert r.stdout == "{'a': b'1'}\n"
