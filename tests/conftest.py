import functools
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

import _corvid

# Under the sanitizer run the module must come from the instrumented build.
if os.environ.get("CORVID_MODULE_DIR"):
    assert os.path.samefile(
        os.path.dirname(_corvid.__file__), os.environ["CORVID_MODULE_DIR"]
    ), _corvid.__file__

SANITIZED = bool(os.environ.get("CORVID_MODULE_DIR"))

# CI provides every capability the tests use (.ci/run): there a missing one
# is a fault of the machine, not a reason to pass having run nothing.
IN_CI = os.environ.get("CI") == "true"


def need(available, what):
    """Skips the test when `what` is not available here; fails it instead
    under CI=true."""
    if available:
        return
    if IN_CI:
        pytest.fail(f"CI=true, yet this machine lacks {what}", pytrace=False)
    pytest.skip(f"needs {what}")


HAS_MYPY = importlib.util.find_spec("mypy") is not None


def _corvid_program():
    here = os.path.join(os.path.dirname(sys.executable), "corvid")
    return os.environ.get("CORVID_CLI") or (here if os.path.exists(here) else shutil.which("corvid"))


# The corvid program: $CORVID_CLI, the one beside the interpreter, or on PATH.
CLI = _corvid_program()


def need_cli():
    need(CLI is not None, "the corvid program (make build installs it beside the interpreter)")


@functools.cache
def tmpfs_mountable():
    """Whether this process can mount a small tmpfs: root and mount(8)."""
    if os.geteuid() != 0:
        return False
    d = tempfile.mkdtemp(prefix="corvid-mount-")
    try:
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", d],
                           capture_output=True)
        if r.returncode != 0:
            return False
        subprocess.run(["umount", d], check=True)
        return True
    except FileNotFoundError:
        return False
    finally:
        os.rmdir(d)

Corvid = _corvid.Corvid


@pytest.fixture
def forking():
    """For a test that calls os.fork()."""
    need(hasattr(os, "fork"), "os.fork")


@pytest.fixture
def path(tmp_path):
    """A storage directory that does not exist yet."""
    return str(tmp_path / "store")


@pytest.fixture
def db(path):
    return Corvid(path)


def file_bytes(directory, name):
    with open(os.path.join(directory, name), "rb") as f:
        return f.read()


def file_size(directory, name):
    return os.path.getsize(os.path.join(directory, name))


def panic_class():
    """PanicException, which the module does not export: make one raise."""
    d = tempfile.mkdtemp()
    os.mkdir(os.path.join(d, "offsets.bin"))
    try:
        Corvid(d)
    except BaseException as e:  # noqa: B036
        return type(e)
    raise AssertionError("no panic")


def snapshot_of_files(path):
    """Every file's bytes and modification time, to tell that nothing wrote."""
    out = {}
    for name in sorted(os.listdir(path)):
        p = os.path.join(path, name)
        with open(p, "rb") as f:
            out[name] = (f.read(), os.stat(p).st_mtime_ns)
    return out


def run_python(code, user=None, timeout=60, env=None):
    """Runs code in a fresh interpreter (as `user`'s uid when given)."""
    preamble = "import os, sys\n"
    if user is not None:
        # Imported while their files can still be read: the checkout may lie
        # in a directory that `user` cannot enter.
        preamble += "import _corvid, corvid, corvid.dbm, stat\n"
        preamble += f"os.setgid({user}); os.setuid({user})\n"
    env = dict(os.environ, **(env or {}))
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.run(
        [sys.executable, "-c", preamble + code],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
    )


NOBODY = 65534

# For a child that sends itself SIGINT: Ctrl-C raises KeyboardInterrupt even
# when the child inherited SIGINT ignored, as every command of a background
# job of a non-interactive shell does (Python then installs no handler).
CTRL_C = """
import signal
signal.signal(signal.SIGINT, signal.default_int_handler)
"""

# For a child that must act while another of its threads waits inside a call
# to the store: the call is made through a function of the child's own whose
# body is that one call. A thread that holds the interpreter lock and sees
# `thread` in there knows the call let the lock go, which the store's calls
# do while they wait for it.
INSIDE_A_CALL = """
import sys, time

def inside(thread, through):
    stack, frame = [], sys._current_frames().get(thread.ident)
    while frame is not None:
        stack.append(frame)
        frame = frame.f_back
    codes = [f.f_code for f in stack]
    if through.__code__ not in codes:
        return False
    innermost = stack[0]  # past its entry, where it could let the lock go
    return innermost.f_lineno != innermost.f_code.co_firstlineno

def wait_until(condition, seconds=60):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "waited a minute"
        time.sleep(0.001)
"""


@pytest.fixture
def shared_tmp():
    """A directory that an unprivileged user can reach."""
    d = tempfile.mkdtemp(prefix="corvid-")
    os.chmod(d, 0o755)
    yield d
    subprocess.run(["rm", "-rf", d], check=False)


@pytest.fixture
def peers():
    """Starts other processes with a store open (process_peer.Peer); kills
    them at the end."""
    from process_peer import Peer

    started = []

    def start(path, **kwargs):
        started.append(Peer(path, **kwargs))
        return started[-1]

    yield start
    for p in started:
        p.kill()
