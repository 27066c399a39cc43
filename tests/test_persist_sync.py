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


def traced(tmp_path, body):
    need(shutil.which("strace"), "strace")
    script = tmp_path / "run.py"
    script.write_text(textwrap.dedent(body))
    out = tmp_path / "trace"
    subprocess.run(
        ["strace", "-f", "-y", "-o", str(out), "-e", f"trace={CALLS}",
         sys.executable, str(script), str(tmp_path / "s")],
        check=True,
    )
    # "fsync(8</dir/s/keys.bin>) = 0" -> ("fsync", "keys.bin"); renames by
    # their target's name.
    calls = []
    for line in out.read_text().splitlines():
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
