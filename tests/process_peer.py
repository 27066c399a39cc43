"""Another process with a store open, driven a call at a time by the test.

Run as a program it opens the store (`PATH KWARGS`, the keyword arguments of
corvid.open as a Python literal), says "ready", then runs one call per line
of its input and answers one line: ("ok", result) or ("error", type, text).
Also the workers of multiprocessing pools, which import it by name.
"""
import ast
import os
import queue
import subprocess
import sys
import threading

import corvid

HERE = os.path.dirname(os.path.abspath(__file__))


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


def _serve(path, kwargs):
    db = corvid.open(path, **kwargs)
    block = None
    out = sys.stdout
    out.write(repr(("ok", "ready")) + "\n")
    out.flush()
    for line in sys.stdin:
        name, args, announce = ast.literal_eval(line)
        if announce:
            out.write(repr(("started", name)) + "\n")
            out.flush()
        try:
            if name == "begin":
                block = db.transaction()
                block.__enter__()
                result = None
            elif name == "commit":
                block, b = None, block
                b.__exit__(None, None, None)
                result = None
            elif name == "items":
                result = list(db.items())
            elif name == "cache_entries":
                result = db.stats().cache_entries
            else:
                result = getattr(db, name)(*args)
            out.write(repr(("ok", result)) + "\n")
        except Exception as e:  # noqa: BLE001 - every failure goes back to the test
            out.write(repr(("error", type(e).__name__, str(e))) + "\n")
        out.flush()


class PeerError(Exception):
    pass


class Child:
    """A child process whose output lines the test reads with a timeout, so
    that a hang fails the test rather than stops it."""

    def __init__(self, args):
        self.proc = subprocess.Popen(
            [sys.executable, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, env=child_env())
        self.pid = self.proc.pid
        self._lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self._lines.put(line)
        self._lines.put(None)

    def line(self, timeout=60):
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"child {self.pid}: no answer in {timeout} s") from None
        if line is None:
            self.proc.wait(timeout=30)
            raise AssertionError(f"child {self.pid} ended ({self.proc.returncode}): "
                                 f"{self.proc.stderr.read()}")
        return line

    def write(self, text):
        self.proc.stdin.write(text)
        self.proc.stdin.flush()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)


class Peer(Child):
    """Another process with the store open, running the calls it is sent."""

    def __init__(self, path, **kwargs):
        super().__init__([os.path.abspath(__file__), path, repr(kwargs)])
        assert self.answer() == "ready"

    def send(self, name, *args, announce=False):
        self.write(repr((name, args, announce)) + "\n")
        if announce:
            assert ast.literal_eval(self.line()) == ("started", name)

    def answer(self, timeout=60):
        reply = ast.literal_eval(self.line(timeout))
        if reply[0] == "error":
            raise PeerError(*reply[1:])
        return reply[1]

    def has_answer(self):
        return not self._lines.empty()

    def __call__(self, name, *args):
        self.send(name, *args)
        return self.answer()



# ---- pool workers ----

_db = None


def pool_open(path):
    global _db
    _db = corvid.open(path)


def pool_work(i):
    _db[f"p{i}"] = f"{i}".encode()
    return i, _db.get("from parent"), _db[f"p{i}"]


if __name__ == "__main__":
    _serve(sys.argv[1], ast.literal_eval(sys.argv[2]))
