"""A hostile directory: links and second names planted where the store's
files go, a directory renamed or removed under a writer, other users, and
the permissions the store gives what it creates. The store writes nothing
outside its own directory and refuses what it cannot trust."""
import os
import pathlib
import shutil
import stat

import pytest

import corvid
import corvid.dbm
from conftest import CTRL_C, INSIDE_A_CALL, NOBODY, Corvid, run_python

STORE_FILES = ["snapshot.bin", "wal.bin", "offsets.bin", "keys.bin", "vals.bin"]
VICTIM_BYTES = b"somebody else's file\n" * 100


@pytest.fixture
def victim(tmp_path):
    p = tmp_path / "victim"
    p.write_bytes(VICTIM_BYTES)
    return p


def untouched(victim):
    return victim.read_bytes() == VICTIM_BYTES


def package_store(path, **kw):
    db = corvid.open(path, **kw)
    for i in range(20):
        db[f"k{i}"] = b"v%d" % i
    return db


def contents(path):
    with corvid.open(path, readonly=True) as db:
        return dict(db.items())


class TestLinks:
    @pytest.mark.parametrize("name", STORE_FILES)
    def test_a_link_where_a_store_file_belongs_is_damage(self, path, victim, name):
        package_store(path).close()
        target = os.path.join(path, name)
        if os.path.exists(target):
            os.remove(target)
        os.symlink(victim, target)
        with pytest.raises(OSError, match=f"is damaged: {name} is a symbolic link.*corvid salvage"):
            corvid.open(path)
        with pytest.raises(OSError, match=f"is damaged: {name} is a symbolic link"):
            Corvid(path)
        with pytest.raises(OSError, match=f"is damaged: {name} is a symbolic link"):
            corvid.open(path, readonly=True)
        assert untouched(victim)

    def test_a_dangling_link_is_damage_too(self, path, tmp_path):
        os.makedirs(path)
        os.symlink(tmp_path / "nowhere", os.path.join(path, "wal.bin"))
        with pytest.raises(OSError, match="wal.bin is a symbolic link"):
            corvid.open(path)
        assert not os.path.exists(tmp_path / "nowhere")

    def test_work_files_never_write_through_a_link(self, path, victim):
        db = package_store(path)
        for name in ["snapshot.bin.tmp", "snapshot.bin.vac", "offsets.bin.vac", "keys.bin.vac",
                     "vals.bin.vac"]:
            os.symlink(victim, os.path.join(path, name))
        db.persist()
        del db["k0"]
        db.vacuum()
        db["after"] = b"x"
        db.close()
        assert untouched(victim)
        assert len(contents(path)) == 20

    def test_a_link_left_as_a_vacuum_snapshot_is_no_vacuum(self, path, victim):
        package_store(path).close()
        os.symlink(victim, os.path.join(path, "snapshot.bin.vac"))
        assert len(contents(path)) == 20
        with corvid.open(path) as db:
            assert len(db) == 20
        assert not os.path.lexists(os.path.join(path, "snapshot.bin.vac"))
        assert untouched(victim)

    def test_a_second_name_of_the_snapshot_is_not_written_through(self, path):
        with corvid.open(path) as db:
            db.update((f"k{i}", b"v" * 20) for i in range(20_000))
        db = corvid.open(path)  # its index is a mapping of snapshot.bin
        os.link(os.path.join(path, "snapshot.bin"), os.path.join(path, "snapshot.bin.tmp"))
        db["one more"] = b"x"
        db.persist()  # once wrote into the snapshot the store had mapped
        assert len(db) == 20_001 and db["k19999"] == b"v" * 20
        db.close()
        assert len(contents(path)) == 20_001

    def test_low_level_persist_and_vacuum_through_links(self, path, victim):
        db = Corvid(path)
        db.set_bytes("a", b"1")
        os.symlink(victim, os.path.join(path, "snapshot.bin.tmp"))
        os.symlink(victim, os.path.join(path, "vals.bin.vac"))
        db.persist()
        db.vacuum()
        del db
        assert untouched(victim)
        assert Corvid(path).get_bytes("a") == b"1"


class TestSecondNames:
    @pytest.mark.parametrize("name", ["wal.bin", "offsets.bin", "keys.bin", "vals.bin"])
    def test_a_store_file_with_another_name_is_damage(self, path, victim, name):
        package_store(path).close()
        target = os.path.join(path, name)
        os.remove(target)
        os.link(victim, target)
        for open_ in (corvid.open, Corvid):
            with pytest.raises(OSError, match=f"is damaged: {name} has another name"):
                open_(path)
        assert untouched(victim)

    @pytest.mark.parametrize("kind", ["fifo", "directory"])
    def test_no_file_named_as_a_vacuum_snapshot_stops_an_open(self, path, kind):
        package_store(path).close()
        name = os.path.join(path, "snapshot.bin.vac")
        os.mkfifo(name) if kind == "fifo" else os.mkdir(name)
        assert len(contents(path)) == 20
        with corvid.open(path) as db:
            assert len(db) == 20
        assert Corvid(path).get_bytes("k3") == b"v3"

    def test_a_table_cut_short_under_a_writer_fails_the_put(self, path):
        out = run_python(f"""
import corvid
db = corvid.open({path!r})
db["a"] = b"1"
db.flush()
os.truncate(os.path.join({path!r}, "offsets.bin"), 0)
try:
    db["b"] = b"2"
except OSError as e:
    print("refused")
""")
        assert out.returncode == 0 and out.stdout == "refused\n", (out.returncode, out.stderr)


class TestMovedDirectory:
    def test_a_renamed_directory_keeps_its_writer(self, path):
        db = package_store(path)
        os.rename(path, path + "-rotated")
        with corvid.open(path) as other:
            other.update((f"new{i}", b"n") for i in range(400))
        db["late"] = b"l"
        db.persist()
        del db["k1"]
        db.vacuum()
        db.close()
        assert len(contents(path)) == 400
        moved = contents(path + "-rotated")
        assert len(moved) == 20 and moved["late"] == b"l"

    def test_low_level_writer_of_a_renamed_directory(self, path):
        db = Corvid(path)
        for i in range(20):
            db.set_bytes(f"k{i}", b"v")
        os.rename(path, path + "-rotated")
        other = Corvid(path)
        for i in range(400):
            other.set_bytes(f"new{i}", b"n")
        other.persist()
        del other
        db.persist()
        db.vacuum()
        del db
        assert len(Corvid(path).keys()) == 400
        assert len(Corvid(path + "-rotated").keys()) == 20

    def test_a_removed_directory_is_an_error_not_a_new_store(self, path):
        db = package_store(path)
        shutil.rmtree(path)
        os.makedirs(path)
        with corvid.open(path) as other:
            other["theirs"] = b"t"
        shutil.rmtree(path)
        with pytest.raises(FileNotFoundError):
            db.persist()
        with pytest.raises(OSError):
            db.vacuum()
        with pytest.raises(OSError):
            db.close()
        assert not os.path.exists(path)


class TestOtherUsers:
    GROUP = 4242

    def test_a_group_member_cannot_aim_the_owners_writes(self, shared_tmp):
        """Under umask 002 a store made for its group is group-writable; a
        member plants links to the owner's private file, and the owner's
        persist, vacuum and close leave that file alone."""
        tmp_path = pathlib.Path(shared_tmp)
        private = tmp_path / "private"
        private.write_bytes(VICTIM_BYTES)
        os.chmod(private, 0o600)
        d = str(tmp_path / "store")
        old = os.umask(0o002)
        try:
            db = corvid.dbm.open(d, "c", 0o660)
        finally:
            os.umask(old)
        db[b"k"] = b"v"
        os.chown(d, 0, self.GROUP)
        assert stat.S_IMODE(os.stat(d).st_mode) == 0o770
        out = run_python(
            f"os.setgroups([{self.GROUP}]); os.setgid({self.GROUP}); os.setuid({NOBODY})\n"
            f"for name in ('snapshot.bin.tmp', 'keys.bin.vac', 'snapshot.bin.vac'):\n"
            f"    os.symlink({str(private)!r}, os.path.join({d!r}, name))\n"
            "print('planted')")
        assert out.stdout == "planted\n", out.stderr
        db.reorganize()
        db[b"k2"] = b"v2"
        db.close()
        assert private.read_bytes() == VICTIM_BYTES
        with corvid.dbm.open(d, "r") as db:
            assert sorted(db.keys()) == [b"k", b"k2"]


class TestModes:
    def modes(self, path):
        return {name: stat.S_IMODE(os.stat(os.path.join(path, name)).st_mode)
                for name in os.listdir(path)}

    def test_open_takes_a_mode(self, path):
        old = os.umask(0o022)
        try:
            with corvid.open(path, mode=0o600) as db:
                db["k"] = b"v"
            with corvid.open(path + "-default") as db:
                db["k"] = b"v"
        finally:
            os.umask(old)
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o700
        assert set(self.modes(path).values()) == {0o600}
        assert set(self.modes(path + "-default").values()) == {0o644}
        with pytest.raises(ValueError):
            corvid.open(path + "-bad", mode=0o17777)

    def test_dbm_mode_applies_to_the_files(self, shared_tmp):
        d = os.path.join(shared_tmp, "private")
        old = os.umask(0o022)
        try:
            with corvid.dbm.open(d, "c", 0o600) as db:
                db[b"secret"] = b"value"
        finally:
            os.umask(old)
        assert set(self.modes(d).values()) == {0o600}
        out = run_python(f"print(open(os.path.join({d!r}, 'vals.bin'), 'rb').read())",
                         user=NOBODY)
        assert "PermissionError" in out.stderr

    def test_persist_and_vacuum_keep_the_mode_of_what_they_replace(self, path):
        db = package_store(path)
        db.persist()
        for name in os.listdir(path):
            os.chmod(os.path.join(path, name), 0o640)
        del db["k0"]
        db.persist()
        db.vacuum()
        db.close()
        assert set(self.modes(path).values()) == {0o640}

        # Only permission bits are carried over, and only from a file this
        # process's user owns: never set-id bits, never another user's mode.
        db = corvid.open(path)
        os.chmod(os.path.join(path, "vals.bin"), 0o4755)
        os.chown(os.path.join(path, "snapshot.bin"), NOBODY, NOBODY)
        os.chmod(os.path.join(path, "snapshot.bin"), 0o666)
        del db["k1"]
        old = os.umask(0o022)
        try:
            db.vacuum()
        finally:
            os.umask(old)
        db.close()
        modes = self.modes(path)
        assert modes["vals.bin"] == 0o755 and modes["snapshot.bin"] == 0o644
        assert os.stat(os.path.join(path, "snapshot.bin")).st_uid == os.geteuid()

        low = Corvid(path + "-low")
        low.set_bytes("a", b"1")
        low.persist()
        os.chmod(os.path.join(path + "-low", "snapshot.bin"), 0o600)
        low.persist()
        low.vacuum()
        assert self.modes(path + "-low")["snapshot.bin"] == 0o600


class TestDbmNew:
    def test_n_replaces_a_file_that_is_no_store(self, tmp_path):
        p = tmp_path / "db"
        p.write_bytes(b"garbage, not a database")
        with corvid.dbm.open(p, "n") as db:
            assert len(db) == 0
            db[b"k"] = b"v"
        with corvid.dbm.open(p, "r") as db:
            assert db[b"k"] == b"v"

    def test_n_replaces_a_link_not_its_target(self, tmp_path, victim):
        p = tmp_path / "db"
        os.symlink(victim, p)
        corvid.dbm.open(p, "n").close()
        assert os.path.isdir(p) and not os.path.islink(p)
        assert untouched(victim)


class TestClose:
    def test_a_close_that_outlives_an_interrupted_one_closes_the_store(self, path):
        """Ctrl-C ends one close() while it waits; a second close() that was
        waiting behind it must close the store, not return with it open."""
        out = run_python(CTRL_C + INSIDE_A_CALL + f"""
import signal, threading, corvid
db = corvid.open({path!r})
db["k1"] = b"v"
started = threading.Event()
finish = threading.Event()
def slow_items():
    started.set()
    yield ("a", b"1")
    finish.wait(60)
    yield ("b", b"2")
long = threading.Thread(target=lambda: db.update(slow_items()))
long.start()
started.wait()
def closing():
    return db.close()
main = threading.current_thread()
second = {{}}
def close_too():
    wait_until(lambda: inside(main, closing))
    second["result"] = closing()
    second["closed"] = db.closed
other = threading.Thread(target=close_too)
other.start()
def interrupt():
    wait_until(lambda: inside(main, closing) and inside(other, closing))
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupt).start()
try:
    closing()
except KeyboardInterrupt:
    pass
finish.set()
other.join()
long.join()
print(second)
""")
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == "{'result': None, 'closed': True}"
