"""The package on a full disk: its held appends to the data files and its
log run out of room; no acknowledged write is lost once there is room again.
Mounting a small tmpfs needs root: without it the module is skipped (fails
under CI=true)."""
import json
import os
import subprocess
import sys

import pytest

import corvid
from conftest import need, run_python, tmpfs_mountable


@pytest.fixture(autouse=True)
def _tmpfs_mounts():
    need(tmpfs_mountable(), "tmpfs mounts (root and the mount program)")


@pytest.fixture
def mount(tmp_path):
    where = str(tmp_path / "mnt")
    os.mkdir(where)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=6m", "tmpfs", where], check=True)
    yield where
    subprocess.run(["umount", "-l", where], check=True)


CHILD = """
import corvid, json
db = corvid.open({path!r}, durability={durability!r})
acked, errors = 0, []
for i in range(100_000):
    try:
        db[f"k{{i}}"] = bytes([i % 251]) * {size}
        acked = i + 1
    except OSError as e:
        errors.append(e.errno)
        if len(errors) > 20:
            break
for call in (db.flush, db.persist, db.close):
    try:
        call()
    except OSError as e:
        errors.append(e.errno)
print(json.dumps([acked, errors]))
"""


@pytest.mark.parametrize("durability", ["flush", "buffered"])
@pytest.mark.parametrize("size", [100, 5000])
def test_full_disk_loses_no_acknowledged_put(mount, durability, size):
    path = os.path.join(mount, "store")
    proc = run_python(CHILD.format(path=path, durability=durability, size=size), timeout=120)
    assert proc.returncode == 0, proc.stderr
    acked, errors = json.loads(proc.stdout.splitlines()[-1])
    assert acked > 0 and errors and set(errors) == {28}, (acked, errors)
    subprocess.run(["mount", "-o", "remount,size=64m", mount], check=True)
    with corvid.open(path) as db:
        got = dict(db.items())
    # Every acknowledged put; a put that raised stored nothing.
    assert got == {f"k{i}": bytes([i % 251]) * size for i in range(acked)}


TWO = """
import corvid, json, os, time
db = corvid.open({path!r})
open({path!r} + ".ready-{me}", "w").close()
while not os.path.exists({path!r} + ".ready-{other}"):
    time.sleep(0.01)
acked, errors = [], []
for i in range(100_000):
    try:
        db[f"{me}{{i}}"] = bytes([i % 251]) * {size}
        acked.append(i)
    except OSError as e:
        errors.append(e.errno)
        if len(errors) > 20:
            break
for call in (db.flush, db.close):
    try:
        call()
    except OSError as e:
        errors.append(e.errno)
print(json.dumps([acked, errors]))
"""


@pytest.mark.parametrize("size", [100, 3000])
def test_two_writers_on_a_full_disk_lose_no_acknowledged_put(mount, size):
    # Both attached at once: keys and values go through blocks each writer
    # reserved ahead in the data files, which the disk runs out of.
    path = os.path.join(mount, "store")
    corvid.open(path).close()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    procs = [subprocess.Popen([sys.executable, "-c",
                               TWO.format(path=path, me=me, other=other, size=size)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
             for me, other in (("a", "b"), ("b", "a"))]
    results = []
    for p in procs:
        out, err = p.communicate(timeout=180)
        assert p.returncode == 0, err
        results.append(json.loads(out.splitlines()[-1]))
    assert any(errors for _, errors in results), results
    assert all(set(errors) <= {28} for _, errors in results), results
    subprocess.run(["mount", "-o", "remount,size=64m", mount], check=True)
    with corvid.open(path) as db:
        got = dict(db.items())
    # Space another writer gives back lets later puts succeed after one
    # failed: exactly the acknowledged ones are there.
    want = {f"{me}{i}": bytes([i % 251]) * size
            for me, (acked, _) in zip("ab", results) for i in acked}
    assert got == want
