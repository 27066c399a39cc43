"""What a persist forces to the disk, read from the system calls it makes.

A package store's persist, at every level, must have its records and its
snapshot on the disk before the log that also holds them is emptied: a power
loss in between would otherwise keep the emptied log and a snapshot that
counts records the disk never got, and the store would open as damaged.
`_corvid`'s persist syncs nothing, as its contract says."""
import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

from conftest import need

CALLS = "fsync,fdatasync,rename,renameat,renameat2,ftruncate"


def trace_lines(tmp_path, body, calls=CALLS):
    need(shutil.which("strace"), "strace")
    script = tmp_path / "run.py"
    script.write_text(textwrap.dedent(body))
    out = tmp_path / "trace"
    subprocess.run(
        ["strace", "-f", "-y", "-o", str(out), "-e", f"trace={calls}",
         sys.executable, str(script), str(tmp_path / "s")],
        check=True,
    )
    return out.read_text().splitlines()


def traced(tmp_path, body):
    lines = trace_lines(tmp_path, body)
    # "fsync(8</dir/s/keys.bin>) = 0" -> ("fsync", "keys.bin"); renames by
    # their target's name.
    calls = []
    for line in lines:
        m = re.search(r"(\w+)\((\d+)<([^>]*)>", line)
        if not m or "/s" not in m.group(3):
            continue
        name, path = m.group(1), m.group(3)
        if name.startswith("rename"):
            target = re.search(r'"([^"]+)"\)\s*=', line)
            calls.append((name, target.group(1) if target else "?"))
        else:
            calls.append((name, os.path.basename(path)))
    return calls


@pytest.mark.parametrize("level", ["buffered", "flush"])
def test_package_persist_syncs_before_the_log_is_emptied(tmp_path, level):
    calls = traced(tmp_path, f"""
        import sys, corvid
        with corvid.open(sys.argv[1], durability="{level}") as db:
            db.put_many({{f"k{{i}}": b"v" * 100 for i in range(1000)}})
            db.persist()
    """)
    renames = [i for i, c in enumerate(calls) if c == ("renameat", "snapshot.bin")]
    assert renames
    for at in renames:
        before = calls[:at]
        since = before[max(i for i, c in enumerate(before) if c[0] == "ftruncate" or i == 0):]
        for name in ("keys.bin", "vals.bin", "offsets.bin", "snapshot.bin.tmp"):
            assert ("fsync", name) in since, (name, calls)
        after = calls[at + 1:]
        cut = after.index(("ftruncate", "wal.bin"))
        assert ("fsync", "s") in after[:cut], calls


def test_package_persist_forces_the_data_files_out_early_by_descriptors_of_its_own(tmp_path):
    # Most of what the data files hold is forced out before the writers are
    # held up, by descriptors opened for it: a write-back error met there
    # is still reported to the writer's own descriptors, whose syncs, before
    # the snapshot's rename, are what the persist rests on.
    lines = trace_lines(tmp_path, """
        import sys, corvid
        with corvid.open(sys.argv[1], durability="flush", autopersist=False) as db:
            db.put_many({f"k{i}": b"v" * 100 for i in range(30000)})
            db.persist()
    """, calls=CALLS + ",openat,dup,dup2,dup3,fcntl")
    opened = {}  # fd -> (name, opened by name)
    early, synced = {}, {}
    for line in lines:
        m = re.search(r'openat\(.*"([^"]+)".*\) = (\d+)<', line)
        if m:
            opened[m.group(2)] = (m.group(1), True)
            continue
        m = re.search(r"(dup\d?|fcntl)\(.*\) = (\d+)<", line)
        if m:
            opened[m.group(2)] = ("?", False)
            continue
        m = re.search(r"(fdatasync|fsync)\((\d+)<[^>]*/s/([^/>]+)>", line)
        if m and m.group(3) in ("keys.bin", "vals.bin", "offsets.bin"):
            name, fd = m.group(3), m.group(2)
            if m.group(1) == "fdatasync":
                assert opened.get(fd) == (name, True), (name, fd, lines)
                early.setdefault(name, []).append(fd)
            elif name in early:
                synced.setdefault(name, []).append(fd)
        if re.search(r'rename\w*\(.*"snapshot.bin"\)', line) and early:
            break
    for name in ("keys.bin", "vals.bin", "offsets.bin"):
        assert name in early, (name, lines)
        # and the writer's own syncs still come after them, before the rename
        assert name in synced and not set(synced[name]) & set(early[name]), (name, lines)


def test_replaced_snapshot_is_let_go_after_the_log_is_emptied(tmp_path):
    # Its blocks are freed at its last close, which a discarding file system
    # makes a wait: held open over the rename, it is closed once the writers
    # may go on -- and closed each time, whatever the number of persists.
    lines = trace_lines(tmp_path, """
        import os, sys, corvid
        with corvid.open(sys.argv[1], autopersist=False) as db:
            for round in range(20):
                db.put_many({f"k{i}": b"v" * 100 for i in range(round, 2000 + round)})
                db.persist()
                if round == 1:
                    fds = len(os.listdir("/proc/self/fd"))
            assert len(os.listdir("/proc/self/fd")) == fds
    """, calls="openat,close,renameat,renameat2,ftruncate")
    held, seen = {}, 0
    for line in lines:
        m = re.search(r'openat\(\d+<[^>]*/s>, "snapshot.bin", O_RDONLY.*\) = (\d+)<', line)
        if m:
            held[m.group(1)] = "open"
        m = re.search(r'rename\w*\(.*"snapshot.bin"\)', line)
        if m:
            for fd, state in held.items():
                if state == "open":
                    held[fd] = "renamed"
        m = re.search(r"ftruncate\(\d+<[^>]*/s/wal.bin>, 0\)", line)
        if m:
            for fd, state in held.items():
                if state == "renamed":
                    held[fd] = "cut"
        m = re.search(r"close\((\d+)<[^>]*/s/snapshot.bin>", line)
        if m and m.group(1) in held:
            assert held.pop(m.group(1)) == "cut", line
            seen += 1
    assert seen >= 20 and not held, (seen, held)


def test_low_level_persist_syncs_nothing(tmp_path):
    calls = traced(tmp_path, """
        import sys, _corvid
        db = _corvid.Corvid(sys.argv[1])
        for i in range(1000):
            db.set_bytes(f"k{i}", b"v" * 100)
        db.persist()
    """)
    assert ("renameat", "snapshot.bin") in calls
    assert not [c for c in calls if c[0] in ("fsync", "fdatasync")], calls
