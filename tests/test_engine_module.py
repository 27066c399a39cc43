"""corvid._engine as a module: its state, a second import, its stats value."""
import dataclasses
import os
import textwrap

import pytest

import corvid
from corvid import _engine
from conftest import run_python


def test_stats_is_a_named_value_with_the_store_stats_fields(tmp_path):
    with corvid.open(tmp_path / "s") as db:
        db["a"] = b"x" * 10
        db["a"] = b"y" * 10  # the first record is garbage now
        db["b"] = b"z"
        raw = db._stats()
        names = [f.name for f in dataclasses.fields(corvid.StoreStats)]
        assert [getattr(raw, n) for n in names] == list(raw)
        assert (raw.live_records, raw.dead_records) == (2, 1)
        assert raw.live_bytes == 1 + 10 + 1 + 1
        assert raw.garbage_bytes == 11
        assert raw.garbage_share == 11 / (11 + 13)
        assert dataclasses.asdict(db.stats()) == {n: getattr(raw, n) for n in names}


def test_stats_refuses_arguments_as_the_other_methods_do(tmp_path):
    def message(call):
        with pytest.raises(TypeError) as caught:
            call()
        return str(caught.value)

    with corvid.open(tmp_path / "s") as db:
        assert message(lambda: db._stats(1)) == message(lambda: db._clear(1)).replace(
            "_clear", "_stats")
        assert message(lambda: db._stats(x=1)) == message(lambda: db._clear(x=1)).replace(
            "_clear", "_stats")


def test_durability_crosses_by_name(tmp_path):
    for durability in corvid.Durability:
        with corvid.open(tmp_path / durability.value, durability=durability) as db:
            assert db._durability == durability.value and db.durability is durability


def test_durability_is_one_of_its_names_exactly(tmp_path):
    path = str(tmp_path / "s")
    for name in ("sync\0", "flush\0sync", "Sync", "", "buffered "):
        with pytest.raises(ValueError, match="durability is 'buffered', 'flush' or 'sync'"):
            _engine.Engine(path.encode(), 10, False, True, name, path, 0o666)
    assert not os.path.exists(path)


def test_a_second_import_makes_a_module_of_its_own(tmp_path):
    """Removed from sys.modules and imported again, the module has types of
    its own; stores of either keep working, and the first module's types go
    once nothing holds them."""
    code = textwrap.dedent(f"""
        import gc, importlib, weakref
        import corvid
        first = sys.modules.pop("corvid._engine")
        second = importlib.import_module("corvid._engine")
        assert second is not first
        for name in ("Engine", "Iterator", "Stats"):
            assert getattr(second, name) is not getattr(first, name), name
        old = corvid.open({str(tmp_path / "old")!r})
        old["k"] = b"v"
        new = second.Engine(b"{tmp_path}/new", 10, False, True, "sync", "{tmp_path}/new", 0o666)
        new["x"] = b"y"
        assert type(iter(new)) is second.Iterator and list(new) == ["x"]
        assert type(iter(old)) is first.Iterator and list(old) == ["k"]
        assert type(new._stats()) is second.Stats and new._stats().live_records == 1
        assert type(old._stats()) is first.Stats
        new._close()
        old.close()
        gone = [weakref.ref(getattr(second, n)) for n in ("Engine", "Iterator", "Stats")]
        sys.modules["corvid._engine"] = corvid._engine = first
        del new, second
        gc.collect()
        assert all(r() is None for r in gone), [r() for r in gone]
        print("ok")
    """)
    out = run_python(code, env={"PYTHONDEVMODE": "1"})
    assert out.returncode == 0 and out.stdout == "ok\n", out.stdout + out.stderr
    assert out.stderr == ""
