"""The type stub installed beside the module."""
import os
import subprocess
import sys

import _corvid
from conftest import HAS_MYPY, need

STUB = os.path.join(os.path.dirname(_corvid.__file__), "_corvid.pyi")
HERE = os.path.dirname(os.path.abspath(__file__))


def mypy(path):
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", path],
                          capture_output=True, text=True, cwd=HERE, timeout=300)


def test_stub_types_a_program(tmp_path):
    need(os.path.exists(STUB), "the module installed with its stub")
    need(HAS_MYPY, "mypy")
    ok = mypy(os.path.join(HERE, "typing_example.py"))
    assert ok.returncode == 0, ok.stdout
    bad = tmp_path / "bad.py"
    bad.write_text("from _corvid import Corvid\nCorvid(b'x').get_bytes(1)\n")
    out = mypy(str(bad))
    assert out.returncode == 1 and 'incompatible type "bytes"' in out.stdout


def test_stub_names_every_method():
    text = open(os.path.join(os.path.dirname(HERE), "src", "binding", "_corvid.pyi")).read()
    for name in [n for n in vars(_corvid.Corvid) if not n.startswith("__")]:
        assert f"def {name}(" in text


def test_the_package_passes_mypy_strict_and_stubtest(tmp_path):
    need(HAS_MYPY, "mypy")
    for args in (["mypy", "--strict", "--no-incremental", "-p", "corvid"],
                 ["mypy.stubtest", "corvid"]):
        out = subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True,
                             cwd=tmp_path, timeout=300)
        assert out.returncode == 0, out.stdout + out.stderr


DURABILITY_SPELLINGS = """\
import corvid
from corvid import Durability


def main(path: str) -> None:
    for level in (Durability.BUFFERED, Durability.FLUSH, Durability.SYNC):
        corvid.open(path, durability=level).close()
    corvid.open(path, durability="buffered").close()
    corvid.open(path, durability="flush").close()
    corvid.open(path, durability="sync").close()
    corvid.Store(path, durability="sync").close()
"""


def test_durability_is_typed_by_its_spellings(tmp_path):
    """Every level mypy accepts opens, and a name that is no level does not
    pass mypy --strict (it used to, typed as any str)."""
    need(HAS_MYPY, "mypy")
    good = tmp_path / "good.py"
    good.write_text(DURABILITY_SPELLINGS)
    out = mypy(str(good))
    assert out.returncode == 0, out.stdout
    bad = tmp_path / "bad.py"
    bad.write_text("import corvid\n"
                   "corvid.open('x', durability='fast')\n"
                   "corvid.Store('x', durability='FLUSH')\n"
                   "level: str = 'sync'\n"
                   "corvid.open('x', durability=level)\n")
    out = mypy(str(bad))
    assert out.returncode == 1, out.stdout
    assert out.stdout.count('Argument "durability"') == 3, out.stdout


def test_durability_names_are_the_enum_values(tmp_path):
    """The literal names and the enum agree, and each name opens a store at
    that level."""
    import typing

    import corvid
    from corvid.store import DurabilityName

    names = [name for literal in typing.get_args(DurabilityName)
             for name in typing.get_args(literal)]
    assert sorted(names) == sorted(d.value for d in corvid.Durability)
    for name in names:
        with corvid.open(tmp_path / name, durability=name) as db:
            assert db.durability is corvid.Durability(name)
