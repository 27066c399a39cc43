"""Killing a package writer while its automatic vacuums and persists run:
every write that returned is there after the reopen.

`make test` runs a few kills; `make crash` runs more (CORVID_AUTO_KILLS).
"""
import os
import random
import subprocess
import sys
import time

import pytest

import corvid
from auto_crash_child import make_ops

HERE = os.path.dirname(os.path.abspath(__file__))
OPS = 60_000


def run_and_kill(path, seed, delay, crash_at=None):
    """Runs the child until it kills itself at `crash_at`, or kills it after
    `delay` seconds; returns how many calls returned. A child that finished
    first counts them all."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    if crash_at is not None:
        env["CORVID_CRASH_AT"] = crash_at
    with open(path + ".progress", "w+") as progress:
        proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "auto_crash_child.py"), path, str(seed), str(OPS)],
            stdout=progress, stderr=subprocess.PIPE, env=env, text=True)
        try:
            proc.wait(timeout=delay)
        except subprocess.TimeoutExpired:
            proc.kill()
        _, err = proc.communicate()
        assert proc.returncode == -9 or (crash_at is None and proc.returncode == 0), err
        progress.seek(0)
        return len(progress.read().splitlines())


def check(path, seed, finished):
    """The store holds every returned write, and the one in flight or not."""
    ops = make_ops(seed, OPS)
    model = {}
    for key, value in ops[:finished]:
        if value is None:
            model.pop(key, None)
        else:
            model[key] = value
    with corvid.open(path) as db:
        got = dict(db.items())
        stats = db.stats()
    if got != model and finished < len(ops):
        key, value = ops[finished]
        if value is None:
            model.pop(key, None)
        else:
            model[key] = value
    assert got == model, finished
    assert not [n for n in os.listdir(path) if n.endswith((".vac", ".tmp"))]
    return stats


def test_kills_at_random_moments(tmp_path):
    rng = random.Random(os.environ.get("CORVID_CRASH_SEED", "5"))
    for run in range(int(os.environ.get("CORVID_AUTO_KILLS", 4))):
        seed = rng.getrandbits(32)
        path = str(tmp_path / f"r{run}")
        finished = run_and_kill(path, seed, rng.uniform(0.3, 2.5))
        check(path, seed, finished)


@pytest.mark.parametrize("point", ["vacuum-copied", "vacuum-committed", "vacuum-renamed-one",
                                   "vacuum-installed", "persist-renamed"])
def test_kill_inside_a_pass(tmp_path, point):
    # The child kills itself there, on the pass's thread.
    path = str(tmp_path / "s")
    finished = run_and_kill(path, 17, 60, crash_at=point)
    assert finished < OPS, "the pass never reached " + point
    check(path, 17, finished)
