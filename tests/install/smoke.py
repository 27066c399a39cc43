"""Run in a fresh environment where only the wheel is installed: both modules
import, a store is written, persisted, reopened and read, and the `corvid`
program runs on it."""
import os
import shutil
import subprocess
import sys
import tempfile

import _corvid
import corvid
import corvid.dbm

# The interpreter exits while a daemon thread is inside a call without the
# interpreter lock: 3.11 to 3.13 end such a thread with pthread_exit, whose
# unwind must get through the binaries' frames (it crashes a build that
# links an unwinder of its own).
DAEMON_AT_EXIT = """
import sys, threading, time, corvid
db = corvid.open(sys.argv[1])
pairs = [(f"k{i}", b"v" * 64) for i in range(2000)]
def loop():
    db.put_many(pairs)
    running.wait()
    while True:
        db.put_many(pairs)
running = threading.Barrier(2)
threading.Thread(target=loop, daemon=True).start()
running.wait(60)
time.sleep(float(sys.argv[2]))
"""


def main() -> None:
    work = tempfile.mkdtemp(prefix="corvid-smoke-")
    try:
        path = os.path.join(work, "store")
        low = _corvid.Corvid(path)
        low.set_bytes("low", b"level")
        low.persist()
        del low
        with corvid.open(path) as db:
            db["key"] = b"value"
            db.put_many({f"k{i}": bytes([i]) for i in range(100)})
            db.persist()
        with corvid.open(path, readonly=True) as db:
            assert db["key"] == b"value" and db["low"] == b"level" and len(db) == 102
        with corvid.dbm.open(os.path.join(work, "dbm"), "c") as d:
            d[b"a"] = b"b"
        program = shutil.which("corvid")
        assert program is not None, "the corvid program is not on PATH"
        version = subprocess.run([program, "--version"], capture_output=True, text=True)
        assert version.returncode == 0 and corvid.__version__ in version.stdout, version
        verify = subprocess.run([program, "verify", path], capture_output=True, text=True)
        assert verify.returncode == 0, verify.stdout + verify.stderr
        # The same program through the interpreter, exit codes included.
        module = [sys.executable, "-m", "corvid"]
        by_module = subprocess.run([*module, "verify", path], capture_output=True, text=True)
        assert by_module.returncode == 0 and by_module.stdout == verify.stdout, by_module
        missing = subprocess.run([*module, "get", path, "no-such-key"], capture_output=True)
        assert missing.returncode == 1, missing
        for trial in range(4):
            exit_run = subprocess.run(
                [sys.executable, "-c", DAEMON_AT_EXIT, os.path.join(work, f"exit{trial}"),
                 str(trial * 0.01)], capture_output=True, text=True)
            assert exit_run.returncode == 0, (exit_run.returncode, exit_run.stderr[-500:])
        print(f"smoke: Python {sys.version.split()[0]}, corvid {corvid.__version__}: "
              f"store written, persisted, reopened and read; corvid --version and verify ran, "
              f"also as python -m corvid; exits with a daemon thread inside a call")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
