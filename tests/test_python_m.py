"""`python -m corvid` is the corvid program: same output, same exit codes."""
import os
import subprocess
import sys

import pytest

import corvid
import corvid.__main__ as entry

from conftest import CLI, need_cli


@pytest.fixture(autouse=True)
def _cli_built():
    need_cli()


def program(*args, stdin=b""):
    # As a shell runs it from PATH: its usage lines name it by argv[0].
    return subprocess.run(["corvid", *args], executable=CLI, input=stdin, capture_output=True,
                          timeout=60)


def module(*args, stdin=b""):
    return subprocess.run([sys.executable, "-m", "corvid", *args], input=stdin,
                          capture_output=True, timeout=60)


def same(args, stdin=b""):
    """Runs both ways and checks that they agree; returns the module's run."""
    a, b = program(*args, stdin=stdin), module(*args, stdin=stdin)
    assert (b.returncode, b.stdout, b.stderr) == (a.returncode, a.stdout, a.stderr), args
    return b


def test_finds_the_program_installed_with_the_package():
    assert entry.program() is not None
    assert os.path.samefile(entry.program(), CLI)


def test_help_and_version():
    out = same(["--help"])
    assert out.returncode == 0 and b"stat" in out.stdout and b"verify" in out.stdout
    out = same(["--version"])
    assert out.returncode == 0 and corvid.__version__.encode() in out.stdout
    assert same(["stat", "--help"]).returncode == 0


def test_commands_and_their_exit_codes(tmp_path):
    path = str(tmp_path / "store")
    with corvid.open(path) as db:
        db["alice"] = b"admin"
    assert same(["stat", path]).returncode == 0
    assert same(["stat", "--json", path]).returncode == 0
    assert same(["get", path, "alice"]).stdout == b"admin"
    assert same(["put", path, "bob"], stdin=b"viewer").returncode == 0
    assert same(["keys", path]).stdout == b"alice\nbob\n"
    # The failures keep their codes: 1 for a missing key, 2 for verify of
    # no store, and CLI11's own for a command line it cannot parse.
    assert same(["get", path, "carol"]).returncode == 1
    assert same(["verify", str(tmp_path / "none")]).returncode == 2
    assert same(["no-such-command"]).returncode not in (0, 1, 2)
    assert same([]).returncode != 0


def test_a_closed_pipe_ends_quietly(tmp_path):
    """The interpreter ignores SIGPIPE; the program, started from it, must
    still end as it does from a shell."""
    path = str(tmp_path / "store")
    with corvid.open(path) as db:
        db.put_many({f"key-{i:06d}": b"v" * 200 for i in range(3000)})
    for command in ([CLI], [sys.executable, "-m", "corvid"]):
        pipeline = subprocess.run(
            ["bash", "-c", 'set -o pipefail; "$@" dump "$0" | head -c 10 >/dev/null; '
             'echo "${PIPESTATUS[0]}"', path, *command],
            capture_output=True, timeout=60)
        assert pipeline.stdout.strip() == b"0" and pipeline.stderr == b"", command


def test_without_the_program_it_says_so(monkeypatch, capsys):
    monkeypatch.setattr(entry, "program", lambda: None)
    assert entry.main(["--version"]) == 1
    assert "not installed" in capsys.readouterr().err
