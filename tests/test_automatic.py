"""A writer that vacuums and persists on its own: the disk and the log stay
bounded through long workloads, a pass that fails is reported, and closing,
forking and iterating meet a pass under way."""
import errno
import os
import signal
import subprocess
import time

import pytest

import corvid
from conftest import need, run_python, tmpfs_mountable

MIB = 1 << 20


def disk_bytes(path):
    """What the directory's files take on disk (blocks, not lengths). A pass
    may rename a file away between the listing and its stat."""
    total = 0
    for n in os.listdir(path):
        try:
            total += os.stat(os.path.join(path, n)).st_blocks * 512
        except FileNotFoundError:
            pass
    return total


def wait_for(done, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


def idle(db):
    """Waits for the pass asked for by the last write, if any, to end."""
    assert wait_for(lambda: db.stats().auto_running is None)


class TestDiskBound:
    # At every sample: at most twice the live bytes, plus 16 MiB.
    def check(self, path, live):
        used = disk_bytes(path)
        assert used <= 2 * live + 16 * MIB, (used, live)
        return used

    def test_one_key_rewritten(self, tmp_path):
        path = str(tmp_path / "s")
        value = os.urandom(1024)
        peak = 0
        with corvid.open(path) as db:
            for i in range(40_000):
                db["k"] = value
                if i % 500 == 0:
                    peak = max(peak, self.check(path, len(value) + 1))
            idle(db)
            stats = db.stats()
            assert stats.autovacuum_runs > 0
            assert stats.autovacuum_freed > 0
            assert stats.auto_error is None
        # 40 MB were written: without the vacuums they would all be there.
        assert peak < 20 * MIB
        with corvid.open(path) as db:
            assert dict(db.items()) == {"k": value}

    def test_deletes(self, tmp_path):
        path = str(tmp_path / "s")
        n, value = 24_000, b"v" * 1000
        with corvid.open(path) as db:
            db.put_many((f"k{i:05}", value) for i in range(n))
            for i in range(n):
                del db[f"k{i:05}"]
                if i % 500 == 0:
                    self.check(path, (n - i - 1) * (len(value) + 6))
            idle(db)
            assert len(db) == 0 and db.stats().autovacuum_runs > 0
            self.check(path, 0)

    def test_off(self, tmp_path):
        path = str(tmp_path / "s")
        with corvid.open(path, autovacuum=False) as db:
            for i in range(6000):
                db["k"] = b"x" * 1024
            assert db.stats().autovacuum_runs == 0
            assert db.stats().garbage_bytes > 6_000_000

    def test_policy(self, tmp_path):
        # A share of 0.9: 3 MB of garbage beside 1 MB live stays.
        path = str(tmp_path / "s")
        policy = corvid.Autovacuum(share=0.9, min_bytes=1 * MIB)
        with corvid.open(path, autovacuum=policy) as db:
            db.put_many((f"k{i}", b"a" * 1000) for i in range(1000))
            for round in range(3):
                for i in range(1000):
                    db[f"k{i}"] = b"b" * 1000
            idle(db)
            assert db.stats().autovacuum_runs == 0
            for round in range(8):
                for i in range(1000):
                    db[f"k{i}"] = b"c" * 1000
            idle(db)
            assert db.stats().autovacuum_runs > 0
            assert db.stats().garbage_share < 0.9

    @pytest.mark.parametrize("bad, error", [
        ("yes", TypeError), (1, TypeError), (None, TypeError),
    ])
    def test_bad_policy(self, tmp_path, bad, error):
        with pytest.raises(error, match="autovacuum"):
            corvid.open(str(tmp_path / "s"), autovacuum=bad)
        with pytest.raises(ValueError, match="share"):
            corvid.Autovacuum(share=1.0)
        with pytest.raises(ValueError, match="autopersist"):
            corvid.open(str(tmp_path / "s"), autopersist=0)
        with pytest.raises(TypeError, match="autopersist"):
            corvid.open(str(tmp_path / "s"), autopersist=1.5)


class TestLogBound:
    def test_log_stays_near_its_threshold(self, tmp_path):
        path = str(tmp_path / "s")
        wal = os.path.join(path, "wal.bin")
        limit = 1 * MIB
        with corvid.open(path, autopersist=limit, autovacuum=False) as db:
            longest = 0
            for i in range(60_000):
                db[f"key{i}"] = b"%d" % i
                if i % 200 == 0:
                    longest = max(longest, os.path.getsize(wal))
            idle(db)
            stats = db.stats()
        # 60,000 puts log about 3 MB; the pass runs beside the writes, so
        # the log may pass its threshold by what they add meanwhile.
        assert stats.autopersist_runs >= 2
        assert stats.autopersist_freed >= limit
        assert longest < 2 * limit
        with corvid.open(path, readonly=True) as db:
            assert len(db) == 60_000

    def test_reopen_after_kill_replays_a_short_log(self, tmp_path):
        path = str(tmp_path / "s")
        proc = run_python(
            "import corvid, signal\n"
            f"db = corvid.open({path!r}, autopersist={MIB})\n"
            "for i in range(50_000): db[f'k{i}'] = b'v%d' % i\n"
            "os.kill(os.getpid(), signal.SIGKILL)\n")
        assert proc.returncode == -signal.SIGKILL, proc.stderr
        assert os.path.getsize(os.path.join(path, "wal.bin")) < 2 * MIB
        with corvid.open(path) as db:
            assert len(db) == 50_000 and db["k49999"] == b"v49999"


@pytest.fixture
def small_disk(tmp_path):
    need(tmpfs_mountable(), "tmpfs mounts (root and the mount program)")
    where = str(tmp_path / "mnt")
    os.mkdir(where)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", where], check=True)
    yield where
    subprocess.run(["umount", "-l", where], check=True)


def test_a_failed_pass_is_reported(small_disk):
    path = os.path.join(small_disk, "s")
    policy = corvid.Autovacuum(share=0.2, min_bytes=MIB)
    db = corvid.open(path, autovacuum=policy, autopersist=False)
    db.put_many((f"k{i}", b"a" * 1000) for i in range(4000))
    db.flush()
    free = os.statvfs(small_disk).f_bavail * os.statvfs(small_disk).f_frsize
    filler = os.path.join(small_disk, "filler")
    with open(filler, "wb") as f:
        f.write(b"\0" * (free - 11 * MIB // 2))
    # Room for the overwrites (their log, and their values once written out)
    # up to the vacuum and well past it, should the pass start late; not for
    # the vacuum's copy of the 4 MB live beside them.
    with pytest.raises(OSError, match="automatic vacuum .* failed") as raised:
        for i in range(4000):
            db[f"k{i}"] = b"b" * 1000
    assert "No space left" in str(raised.value)
    # The pass's errno travels with it, so callers can tell a full disk.
    assert raised.value.errno == errno.ENOSPC
    stats = db.stats()
    assert "No space left" in stats.auto_error and stats.auto_error_at is not None
    # Raised once: the write that raised it stored nothing, the next goes on.
    failed_at = i
    assert db[f"k{failed_at}"] == b"a" * 1000
    os.remove(filler)
    db["after"] = b"x"
    assert not [n for n in os.listdir(path) if n.endswith((".vac", ".tmp"))]
    db.close()
    with corvid.open(path) as db:
        assert len(db) == 4001
        assert db[f"k{failed_at - 1}"] == b"b" * 1000 and db["after"] == b"x"


def store_with_garbage(path, n=60_000):
    """A store of n records with twice as much garbage, opened so that its
    next write asks for a vacuum."""
    with corvid.open(path, autovacuum=False) as db:
        db.put_many((f"k{i}", b"a" * 400) for i in range(n))
        for value in (b"b", b"c"):
            db.put_many((f"k{i}", value * 400) for i in range(n - 1))
    return corvid.open(path)


def vacuum_running(db):
    return wait_for(lambda: db.stats().auto_running == "vacuum" or db.stats().autovacuum_runs > 0)


def test_close_during_a_pass(tmp_path):
    path = str(tmp_path / "s")
    db = store_with_garbage(path)
    db["last"] = b"z"
    assert vacuum_running(db)
    db.close()
    assert db.closed
    assert not [n for n in os.listdir(path) if n.endswith((".vac", ".tmp"))]
    with corvid.open(path) as db:
        assert len(db) == 60_001 and db["k0"] == b"c" * 400 and db["k59999"] == b"a" * 400


def test_fork_while_a_pass_runs(tmp_path):
    path = str(tmp_path / "s")
    db = store_with_garbage(path)
    db["last"] = b"z"
    assert vacuum_running(db)
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            # The writer is the parent's; letting it go here waits for no thread.
            del db
            with corvid.open(path, readonly=True) as reader:
                code = 0 if reader["last"] == b"z" else 2
        finally:
            os._exit(code)
    deadline = time.monotonic() + 60
    while (status := os.waitpid(pid, os.WNOHANG)) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            pytest.fail("the forked child hung releasing the instance")
        time.sleep(0.01)
    assert os.waitstatus_to_exitcode(status[1]) == 0
    idle(db)
    db["after"] = b"y"
    db.close()
    with corvid.open(path) as db:
        assert len(db) == 60_002


def test_an_iteration_is_not_ended_by_a_vacuum(tmp_path):
    db = store_with_garbage(str(tmp_path / "s"))
    db["last"] = b"z"  # asks for the vacuum
    it = iter(db.items())
    first = next(it)
    idle(db)
    assert db.stats().autovacuum_runs == 0
    rest = list(it)
    assert len(rest) + 1 == 60_001 and first == ("k59999", b"a" * 400)
    # Once it is done, a pass asked for a little later vacuums.
    for i in range(100):
        db[f"again{i}"] = b"y" * 1000
    assert wait_for(lambda: db.stats().autovacuum_runs == 1)
    idle(db)
    assert db.stats().garbage_share < 0.5
    db.close()


def test_low_level_module_does_nothing_on_its_own(tmp_path):
    import _corvid

    path = str(tmp_path / "s")
    db = _corvid.Corvid(path)
    for i in range(20_000):
        db.set_bytes("k", b"x" * 1024)
    time.sleep(0.2)
    assert not [n for n in os.listdir(path) if n == "snapshot.bin"]
    assert os.path.getsize(os.path.join(path, "vals.bin")) == 20_000 * 1024


def test_stat_tells_whether_a_pass_is_due(tmp_path):
    import json

    from conftest import CLI, need_cli

    need_cli()
    path = str(tmp_path / "s")

    def automatic():
        out = subprocess.run([CLI, "stat", "--json", path], capture_output=True, timeout=60)
        assert out.returncode == 0, out.stderr
        text = subprocess.run([CLI, "stat", path], capture_output=True, timeout=60).stdout
        info = json.loads(out.stdout)["automatic"]
        assert (b"autovacuum  due" in text) == info["vacuum_due"]
        assert (b"autopersist due" in text) == info["persist_due"]
        return info

    with corvid.open(path, autovacuum=False, autopersist=False) as db:
        db["k"] = b"x"
        assert automatic()["vacuum_due"] is False and automatic()["persist_due"] is False
        for i in range(10_000):
            db["k"] = b"x" * 1000
        db.flush()
        assert automatic()["vacuum_due"] is True and automatic()["persist_due"] is True


def test_ctrl_c_while_close_waits_for_a_pass(tmp_path):
    # Ctrl-C ends close()'s wait for the pass and leaves the store open, or
    # comes after a close that finished: either way nothing hangs or is lost.
    path = str(tmp_path / "s")
    store_with_garbage(path).close()
    proc = run_python(
        "import corvid, signal, threading, time\n"
        f"db = corvid.open({path!r})\n"
        "db['last'] = b'z'\n"
        "while db.stats().auto_running != 'vacuum' and db.stats().autovacuum_runs == 0: pass\n"
        "try:\n"
        # Inside the try: on a loaded machine the signal may come before
        # start() returns.
        "    threading.Timer(0.005, os.kill, (os.getpid(), signal.SIGINT)).start()\n"
        "    db.close()\n"
        "    time.sleep(0.5)\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', db.closed)\n"
        "db.close()\n"
        "print('closed', db.closed)\n", timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == "closed True"
    with corvid.open(path) as db:
        assert len(db) == 60_001 and db["last"] == b"z"


@pytest.mark.parametrize("how", ["end", "daemon thread", "KeyboardInterrupt"])
def test_interpreter_exit_while_a_pass_runs(tmp_path, how):
    path = str(tmp_path / "s")
    store_with_garbage(path).close()
    ending = {
        "end": "",
        # A thread still holds the store as the interpreter ends.
        "daemon thread": "threading.Thread(target=time.sleep, args=(60,), daemon=True).start()\n"
                         "keep = [db]\n",
        "KeyboardInterrupt": "raise KeyboardInterrupt\n",
    }[how]
    proc = run_python(
        "import corvid, threading, time\n"
        f"db = corvid.open({path!r})\n"
        "db['last'] = b'z'\n"
        "while db.stats().auto_running != 'vacuum' and db.stats().autovacuum_runs == 0: pass\n"
        + ending, timeout=120)
    # An uncaught KeyboardInterrupt ends the interpreter by SIGINT.
    assert proc.returncode == (-signal.SIGINT if how == "KeyboardInterrupt" else 0), proc.stderr
    assert not [n for n in os.listdir(path) if n.endswith((".vac", ".tmp"))]
    with corvid.open(path) as db:
        assert len(db) == 60_001 and db["last"] == b"z"


def test_stat_shows_the_last_passes_of_the_writer(tmp_path):
    import json

    from conftest import CLI, need_cli

    need_cli()
    path = str(tmp_path / "s")

    def stat():
        out = subprocess.run([CLI, "stat", "--json", path], capture_output=True, timeout=60)
        assert out.returncode == 0, out.stderr
        return json.loads(out.stdout)["automatic"]["passes"]

    with corvid.open(path, autopersist=MIB) as db:
        assert stat() is None
        for i in range(8000):
            db["k"] = b"x" * 1024
        idle(db)
        passes = stat()
        mine = db.stats()
    assert passes["pid"] == os.getpid() and passes["running"] is None
    assert passes["vacuum"]["runs"] == mine.autovacuum_runs > 0
    assert passes["vacuum"]["freed"] == mine.autovacuum_freed
    assert abs(passes["vacuum"]["at"] - mine.autovacuum_at) < 1e-3
    assert passes["error"] is None
    text = subprocess.run([CLI, "stat", path], capture_output=True, timeout=60).stdout.decode()
    assert f"passes      of process {os.getpid()}: none running" in text
    assert "bytes given back" in text


class TestWritersOutpaceThePass:
    """Writers that never let the writer lock rest: a pass asked for and not
    yet run is run by the writer that finds it far overdue."""

    def test_threads_overwriting_keep_the_disk_bound(self, tmp_path):
        import threading

        path = str(tmp_path / "s")
        value = os.urandom(32 * 1024)
        threads, keys, writes = 4, 16, 800
        live = threads * keys * (len(value) + 8)
        samples = []
        with corvid.open(path) as db:
            def write(t):
                for i in range(writes):
                    db[f"k{t}-{i % keys}"] = value
                    if i % 25 == 0:
                        samples.append(disk_bytes(path))

            workers = [threading.Thread(target=write, args=(t,)) for t in range(threads)]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
            idle(db)
            assert db.stats().autovacuum_runs > 0 and db.stats().auto_error is None
            assert len(db) == threads * keys
        assert len(samples) == threads * writes // 25
        # About 100 MB were written.
        assert max(samples) <= 2 * live + 16 * MIB, (max(samples), live)
        with corvid.open(path, readonly=True) as db:
            assert all(db[f"k{t}-{k}"] == value for t in range(threads) for k in range(keys))

    def test_threads_adding_keep_the_log_bound(self, tmp_path):
        import threading

        path = str(tmp_path / "s")
        wal = os.path.join(path, "wal.bin")
        limit = 1 * MIB
        longest = [0]
        with corvid.open(path, autopersist=limit, autovacuum=False) as db:
            def write(t):
                for i in range(500):
                    db[f"k{t}-{i}"] = b"%d" % i * 1000
                    if i % 10 == 0:
                        longest[0] = max(longest[0], os.path.getsize(wal))

            workers = [threading.Thread(target=write, args=(t,)) for t in range(4)]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
            idle(db)
            assert db.stats().autopersist_runs >= 2 and db.stats().auto_error is None
        # The writer that finds the log at 1.5 times its threshold persists;
        # a frame or a reserved mebibyte may lie past that.
        assert longest[0] < 2 * limit + MIB, longest[0]
        with corvid.open(path, readonly=True) as db:
            assert len(db) == 2000 and db["k3-499"] == b"499" * 1000


class TestWhatACutPassLeft:
    def test_removed_at_a_writers_open(self, tmp_path):
        path = str(tmp_path / "s")
        with corvid.open(path) as db:
            db["k"] = b"v"
        gone = subprocess.Popen(["true"])
        gone.wait()
        alive = subprocess.Popen(["sleep", "60"])
        try:
            planted = {
                "snapshot.bin.tmp": b"half a snapshot",
                f"autorun.{gone.pid}.new": b"pid 1\n",
                f"autorun.{alive.pid}.new": b"pid 2\n",
                "autorun.x.new": b"not ours",
            }
            for name, data in planted.items():
                with open(os.path.join(path, name), "wb") as f:
                    f.write(data)
            with corvid.open(path, readonly=True) as db:  # a reader leaves them
                assert db["k"] == b"v"
            assert all(os.path.exists(os.path.join(path, n)) for n in planted)
            with corvid.open(path) as db:
                assert db["k"] == b"v"
                names = set(os.listdir(path))
            assert "snapshot.bin.tmp" not in names
            assert f"autorun.{gone.pid}.new" not in names
            # A live process's record, and a name not of this form, stay.
            assert {f"autorun.{alive.pid}.new", "autorun.x.new"} <= names
        finally:
            alive.kill()
            alive.wait()

    def test_a_link_is_not_followed(self, tmp_path):
        path = str(tmp_path / "s")
        outside = tmp_path / "outside"
        outside.write_bytes(b"keep me")
        os.mkdir(tmp_path / "elsewhere")
        with corvid.open(path) as db:
            db["k"] = b"v"
        os.symlink(outside, os.path.join(path, "snapshot.bin.tmp"))
        os.symlink(outside, os.path.join(path, "autorun.999999999.new"))
        with corvid.open(path) as db:
            db["j"] = b"w"
        assert outside.read_bytes() == b"keep me"
        with corvid.open(path, readonly=True) as db:
            assert dict(db.items()) == {"k": b"v", "j": b"w"}


def test_a_kept_iterator_holds_the_vacuum_off_only_so_long(tmp_path):
    path = str(tmp_path / "s")
    policy = corvid.Autovacuum(share=0.5, min_bytes=MIB)
    with corvid.open(path, autovacuum=policy, autopersist=False) as db:
        db.put_many((f"k{i}", b"a" * 1000) for i in range(10))
        it = iter(db.items())
        assert next(it) is not None
        assert db.stats().iterations_open == 1
        # Twice the trigger: the iteration still holds the vacuum off.
        for i in range(2200):
            db[f"k{i % 10}"] = b"b" * 1000
        idle(db)
        assert db.stats().autovacuum_runs == 0
        # Kept, never run out: past four times the trigger the vacuum runs,
        # and the iteration ends as at a manual vacuum.
        for i in range(3000):
            db[f"k{i % 10}"] = b"c" * 1000
        idle(db)
        stats = db.stats()
        assert stats.autovacuum_runs == 1 and stats.garbage_bytes < MIB
        with pytest.raises(RuntimeError, match="vacuumed during iteration"):
            next(it)
        assert db.stats().iterations_open == 0
        assert dict(db.items()) == {f"k{i}": b"c" * 1000 for i in range(10)}
