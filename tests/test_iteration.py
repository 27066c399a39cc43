"""Iteration of a store while other threads and processes write it: each key
is met once with its current value across overwrites; a key added or
removed, or a vacuum, ends it."""
import threading

import pytest

import corvid

N = 3000


@pytest.fixture
def db(path):
    store = corvid.open(path)
    yield store
    store.close()


def fill(db, n=N, value=b"old"):
    db.put_many((f"k{i:05d}", value) for i in range(n))
    return [f"k{i:05d}" for i in range(n)]


class TestOverwritesElsewhere:
    def test_it_starts_at_its_first_step(self, db):
        # As `list(db.items())` does: iter(), then len() (which may take up
        # other processes' changes), then the first step.
        keys = fill(db, 10)
        it = iter(db)
        db["new"] = b"n"
        del db[keys[0]]
        assert list(it) == keys[1:] + ["new"]

    def test_another_thread(self, db):
        keys = fill(db)
        it = iter(db.items())
        met = [next(it)]
        # The writer rewrites every key, those met and those not yet met.
        t = threading.Thread(target=lambda: db.put_many((k, b"new") for k in reversed(keys)))
        t.start()
        t.join()
        met += list(it)
        assert [k for k, _ in met] == keys
        assert met[0][1] == b"old" and all(v == b"new" for _, v in met[1:])

    def test_another_thread_while_this_one_rewrites(self, db):
        keys = fill(db)
        stop = threading.Event()

        def rewrite():
            i = 0
            while not stop.is_set():
                db[keys[i % N]] = b"other%d" % i
                i += 7

        items = iter(db.items())
        met = [next(items)[0]]  # the walk starts at its first step
        t = threading.Thread(target=rewrite)
        t.start()
        try:
            for k, v in items:
                assert v == b"old" or v.startswith(b"other"), (k, v)
                db[k] = b"mine"
                met.append(k)
        finally:
            stop.set()
            t.join()
        assert met == keys

    def test_another_process(self, path, peers):
        with corvid.open(path) as db:
            keys = fill(db)
            other = peers(path)
            it = iter(db.items())
            met = [next(it)]
            other("put_many", [(k, b"peer") for k in keys[::2]])
            # A call of this process takes them up; the iteration's values
            # are the current ones from there on.
            assert db[keys[2]] == b"peer"
            met += list(it)
            assert [k for k, _ in met] == keys
            assert met[0][1] == b"old"
            for i, (k, v) in enumerate(met[1:], 1):
                assert v == (b"peer" if i % 2 == 0 else b"old"), (k, v)
            # Its persist in between: the ids stand, the iteration goes on.
            order = list(db)
            it = iter(db)
            met = [next(it)]
            other("__setitem__", keys[5], b"again")
            other("persist")
            other("__setitem__", keys[6], b"again")
            assert len(db) == N
            met += list(it)
            assert met == order and db[keys[5]] == db[keys[6]] == b"again"

    def test_a_reader_beside_a_writing_process(self, path, peers):
        with corvid.open(path) as db:
            keys = fill(db, 50)
        other = peers(path)
        # Single puts: the writer holds their bytes, and the reader knows the
        # records from the log alone.
        for k in keys:
            other("__setitem__", k, b"logged")
        with corvid.open(path, readonly=True) as reader:
            it = iter(reader.items())
            met = [next(it)]
            for k in keys:
                other("__setitem__", k, b"later")
            assert keys[0] in reader
            met += list(it)
            assert [k for k, _ in met] == keys
            assert met[0][1] == b"logged" and all(v == b"later" for _, v in met[1:])


class TestEndedElsewhere:
    @pytest.mark.parametrize("change", [
        ("__setitem__", "new", b"n"),
        ("__delitem__", "k00002"),
        ("clear",),
        ("put_many", [("k00001", b"x"), ("new", b"n")]),
    ])
    def test_another_process_adds_or_removes(self, path, peers, change):
        with corvid.open(path) as db:
            fill(db, 10)
            other = peers(path)
            for persist in (False, True):
                fill(db, 10)
                it = iter(db.values())
                next(it)
                other(*change)
                if persist:  # taken up by loading the files anew
                    other("persist")
                db.get("k00000")  # takes the change up
                with pytest.raises(RuntimeError, match="^store changed size during iteration$"):
                    next(it)
                other("delete_many", ["new"])

    def test_a_vacuum_in_another_process(self, path, peers):
        with corvid.open(path) as db:
            keys = fill(db, 100)
            db.put_many((k, b"garbage") for k in keys[:50])
            other = peers(path)
            it = iter(db.items())
            next(it)
            other("vacuum")
            db.get("k00000")
            with pytest.raises(RuntimeError, match="^store was vacuumed during iteration$"):
                next(it)
            assert len(list(db.items())) == 100

    def test_another_thread_adds(self, db):
        fill(db, 10)
        it = iter(db)
        next(it)
        t = threading.Thread(target=db.__setitem__, args=("new", b"n"))
        t.start()
        t.join()
        with pytest.raises(RuntimeError, match="changed size"):
            next(it)


class TestInsideATransaction:
    def test_it_walks_the_store_as_the_transaction_found_it(self, db):
        keys = fill(db, 10)
        with db.transaction():
            met = []
            for k, v in db.items():
                db[k] = b"tx"
                db[k + "-new"] = b"tx"
                met.append((k, v))
            assert met == [(k, b"old") for k in keys]
        assert len(db) == 20 and all(v == b"tx" for v in db.values())


class TestAReaderWalk:
    def test_it_ends_while_another_process_writes(self, path, peers):
        # Only the walk's own steps: they take nothing up, and it runs out.
        with corvid.open(path) as db:
            keys = fill(db, 5000)
        other = peers(path)
        with corvid.open(path, readonly=True) as reader:
            it = iter(reader)
            met = [next(it)]
            other("__setitem__", "new", b"n")
            other("__delitem__", keys[-1])
            met += list(it)
            assert met == keys
            assert "new" in reader and keys[-1] not in reader


class TestOpenIterations:
    def test_counted_until_they_end(self, db):
        fill(db, 10)
        its = [iter(db), iter(db.items())]
        assert db._iterations_open == 2
        for it in its:
            list(it)
        assert db._iterations_open == 0
        it = iter(db)
        next(it)
        db.vacuum()  # runs, and the iteration ends at its next step
        with pytest.raises(RuntimeError, match="vacuumed"):
            next(it)
        assert db._iterations_open == 0
        it = iter(db)
        db.close()
        del it
