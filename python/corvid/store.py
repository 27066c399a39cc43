"""The Store: a persistent mapping of str keys to bytes values."""

from __future__ import annotations

import atexit
import contextlib
import enum
import errno
import operator
import os
import weakref
from collections.abc import (
    ItemsView,
    Iterable,
    Iterator,
    KeysView,
    Mapping,
    MutableMapping,
    ValuesView,
)
from dataclasses import dataclass, fields
from typing import Any, Literal, NoReturn, TypeAlias, TypeVar, Union, overload

from corvid import _engine

__all__ = ["Autovacuum", "Durability", "Store", "StoreStats", "open"]

_T = TypeVar("_T")
_MISSING: Any = object()

#: What a value may be given as; values always come back as bytes.
BytesLike = Union[bytes, bytearray, memoryview]
#: What a path may be given as.
StrPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
#: A durability level given by name: the values of :class:`Durability`.
#: (A union of single literals: to stubtest, Literal["a", "b"] is a union
#: that the runtime object is not.)
DurabilityName: TypeAlias = Union[Literal["buffered"], Literal["flush"], Literal["sync"]]

DEFAULT_CACHE_SIZE = 10000
DEFAULT_CACHE_BYTES = 64 * 2**20
#: The log size at which a store persists on its own (``autopersist=True``).
DEFAULT_AUTOPERSIST_BYTES = 8 << 20


class Durability(enum.Enum):
    """When an acknowledged write is safe.

    - ``BUFFERED``: promises only what an 8 KiB buffer of log entries
      keeps: a crash of the process may lose the last writes. A store
      nevertheless writes each call's log entry to the log's file before
      the call returns, since other processes read the log there, so today
      it keeps what ``FLUSH`` keeps (the low-level module ``_corvid`` is
      the one that buffers).
    - ``FLUSH`` (the default): every write's log entry is handed to the
      operating system before the call returns, so it survives a crash of the
      process (a SIGKILL, ``os._exit``, an unhandled signal), though not a
      power loss or a crash of the operating system.
    - ``SYNC``: as ``FLUSH``, and the log is forced to the disk before the
      call returns (and persist forces the data files first), so a write
      survives a power loss too. The slowest by far.
    """

    BUFFERED = "buffered"
    FLUSH = "flush"
    SYNC = "sync"


@dataclass(frozen=True)
class Autovacuum:
    """When a store vacuums on its own: once the garbage is at least
    ``share`` of the key and value bytes in the data files and at least
    ``min_bytes``. The vacuum runs on a thread of the store's, holding the
    writer lock as :meth:`Store.vacuum` does; readers go on reading.

    The default keeps the data files under twice the live bytes, or the live
    bytes plus 4 MiB for a small store; while a vacuum runs, its copy of the
    live records adds their size once more until the old files go.
    """

    share: float = 0.5
    min_bytes: int = 4 << 20

    def __post_init__(self) -> None:
        if isinstance(self.share, bool) or not isinstance(self.share, (int, float)):
            raise TypeError(f"share is a float, not {type(self.share).__name__}")
        if not 0.0 <= self.share < 1.0:
            raise ValueError(f"share is from 0.0 up to 1.0, not {self.share!r}")
        if isinstance(self.min_bytes, bool) or not isinstance(self.min_bytes, int):
            raise TypeError(f"min_bytes is an int, not {type(self.min_bytes).__name__}")
        if not 0 <= self.min_bytes < 2**64:
            raise ValueError(f"min_bytes is from 0 to 2**64-1, not {self.min_bytes}")


@dataclass(frozen=True)
class StoreStats:
    """What a store holds, and what a vacuum would give back.

    Garbage is the bytes of superseded and deleted records, which stay in the
    data files until :meth:`Store.vacuum` rewrites them; ``garbage_share`` is
    their part of all key and value bytes in the files (0.0 to 1.0).

    The value cache holds ``cache_entries`` values of ``cache_bytes`` bytes
    together; its bounds are ``cache_capacity`` values (``cache_size``) and
    ``cache_bytes_capacity`` bytes (``cache_bytes``).
    """

    #: Records of keys the store holds: one a key, as ``len()`` counts.
    live_records: int
    #: Superseded and deleted records still in the data files.
    dead_records: int
    #: The key and value bytes of the live records.
    live_bytes: int
    #: The key and value bytes of the dead records: what a vacuum gives back.
    garbage_bytes: int
    #: ``garbage_bytes`` as a part of all key and value bytes, 0.0 to 1.0.
    garbage_share: float
    #: The length of ``keys.bin``, counting appends still held in memory.
    keys_file_bytes: int
    #: The length of ``vals.bin``, counting appends still held in memory.
    values_file_bytes: int
    #: The length of ``offsets.bin``, the record table.
    table_file_bytes: int
    #: The length of ``wal.bin``, the log since the last persist.
    log_file_bytes: int
    #: Values in the cache now.
    cache_entries: int
    #: The most values the cache holds (``cache_size``).
    cache_capacity: int
    #: The bytes of the values in the cache now.
    cache_bytes: int
    #: The most bytes the cache holds (``cache_bytes`` of :func:`open`).
    cache_bytes_capacity: int
    #: Automatic vacuums that ran; the last one's start (as time.time() gives
    #: it, None before the first), how long it took and the bytes on disk it
    #: gave back.
    autovacuum_runs: int = 0
    autovacuum_at: float | None = None
    autovacuum_seconds: float = 0.0
    autovacuum_freed: int = 0
    #: The same for the automatic persists (what they give back: the log).
    autopersist_runs: int = 0
    autopersist_at: float | None = None
    autopersist_seconds: float = 0.0
    autopersist_freed: int = 0
    #: "vacuum" or "persist" from the write that asks for an automatic pass
    #: until that pass has run, else None.
    auto_running: str | None = None
    #: The last automatic pass that failed: its error and when (time.time()).
    auto_error: str | None = None
    auto_error_at: float | None = None
    #: Iterations of this store begun and not run out or released: the
    #: automatic vacuum waits for them, until the garbage is four times what
    #: triggers it (the iteration then ends as at a manual vacuum).
    iterations_open: int = 0


def _fspath(path: StrPath) -> str | bytes:
    try:
        return os.fspath(path)
    except TypeError:
        raise TypeError(
            f"path is a str, bytes or os.PathLike, not {type(path).__name__}"
        ) from None


def _durability(value: Durability | DurabilityName) -> Durability:
    try:
        return Durability(value)
    except ValueError:
        names = ", ".join(repr(d.value) for d in Durability)
        raise ValueError(f"durability is one of {names}, not {value!r}") from None


def _autovacuum(value: bool | Autovacuum) -> tuple[float, int]:
    if value is True:
        value = Autovacuum()
    elif value is False:
        return -1.0, 0
    if not isinstance(value, Autovacuum):
        raise TypeError(
            f"autovacuum is True, False or a corvid.Autovacuum, not {type(value).__name__}"
        )
    return float(value.share), value.min_bytes


def _autopersist(value: bool | int) -> int:
    if value is True:
        return DEFAULT_AUTOPERSIST_BYTES
    if value is False:
        return 0
    if not isinstance(value, int):
        raise TypeError(
            f"autopersist is True, False or a log size in bytes, not {type(value).__name__}"
        )
    if not 0 < value < 2**64:
        raise ValueError(f"autopersist is a log size from 1 to 2**64-1 bytes, not {value}")
    return value


def _cache_bound(name: str, value: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} is an int, not {type(value).__name__}")
    if not 0 <= value < 2**64:
        raise ValueError(f"{name} is from 0 to 2**64-1, not {value}")
    return value


class _KeysView(KeysView[str]):
    __slots__ = ()
    _mapping: Store

    def __iter__(self) -> Iterator[str]:
        return self._mapping._scan(0)


class _ValuesView(ValuesView[bytes]):
    __slots__ = ()
    _mapping: Store

    def __iter__(self) -> Iterator[bytes]:
        return self._mapping._scan(1)


class _ItemsView(ItemsView[str, bytes]):
    __slots__ = ()
    _mapping: Store

    def __iter__(self) -> Iterator[tuple[str, bytes]]:
        return self._mapping._scan(2)


class Store(_engine.Engine, MutableMapping[str, bytes]):
    """A persistent mapping of ``str`` keys to ``bytes`` values.

    Open one with :func:`corvid.open`. Writes go to a log and to append-only
    data files; :meth:`persist` writes a snapshot so that the next open need
    not replay the log, and :meth:`vacuum` gives back the space of superseded
    and deleted records; both also run on their own (``autopersist``,
    ``autovacuum``). Any number of processes may open a directory, for
    writing or read-only, at once: each call sees every change another
    process acknowledged before it began, and :meth:`transaction` groups
    calls into one unit. One store per directory may write in a process.

    Iteration (also of :meth:`keys`, :meth:`values` and :meth:`items`)
    streams from the files in the order of each key's last write, and goes
    as a dict's does: writing over keys that exist is allowed while it runs
    (each key is met once, and every value yielded is the current one);
    adding or removing a key, in this thread, another thread or another
    process, raises RuntimeError at its next step. So does a vacuum, which
    renumbers the records, wherever it ran. Other processes' changes reach
    an iteration when this store takes them up, which its other calls do
    (the loop's own reads and writes) and its steps do not. Every
    operation on a closed store raises ValueError.
    """

    __slots__ = ("__weakref__",)

    def __new__(
        cls,
        path: StrPath,
        *,
        cache_size: int = DEFAULT_CACHE_SIZE,
        cache_bytes: int = DEFAULT_CACHE_BYTES,
        readonly: bool = False,
        create: bool = True,
        durability: Durability | DurabilityName = Durability.FLUSH,
        mode: int = 0o666,
        autovacuum: bool | Autovacuum = True,
        autopersist: bool | int = True,
    ) -> Store:
        """Opens the store in directory ``path``; see :func:`corvid.open`."""
        absolute = os.path.abspath(_fspath(path))
        if os.path.exists(absolute) and not os.path.isdir(absolute):
            raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), absolute)
        durability = _durability(durability)
        mode = operator.index(mode)
        if not 0 <= mode <= 0o7777:
            raise ValueError(f"mode is a file mode from 0 to 0o7777, not {mode:#o}")
        vacuum_share, vacuum_bytes = _autovacuum(autovacuum)
        persist_bytes = _autopersist(autopersist)
        store = super().__new__(
            cls,
            os.fsencode(absolute),
            _cache_bound("cache_size", cache_size),
            bool(readonly),
            bool(create),
            durability.value,
            os.fsdecode(absolute),
            mode,
            _cache_bound("cache_bytes", cache_bytes),
            vacuum_share,
            vacuum_bytes,
            persist_bytes,
        )
        if durability is Durability.BUFFERED and not readonly:
            _buffered_stores[id(store)] = store
        return store

    @property
    def durability(self) -> Durability:
        """The store's :class:`Durability`."""
        return Durability(self._durability)

    def __repr__(self) -> str:
        if self.closed:
            return f"<corvid.Store {self.path!r} closed>"
        state = "read-only" if self.readonly else "open"
        return f"<corvid.Store {self.path!r} {state}, {len(self)} records>"

    # ---- the mapping ----

    def _check_open(self) -> None:
        if self.closed:
            raise ValueError("I/O operation on a closed store")

    def keys(self) -> KeysView[str]:
        """A view of the keys, streamed from the files."""
        self._check_open()
        return _KeysView(self)

    def values(self) -> ValuesView[bytes]:
        """A view of the values, streamed from the files."""
        self._check_open()
        return _ValuesView(self)

    def items(self) -> ItemsView[str, bytes]:
        """A view of the (key, value) pairs, streamed from the files."""
        self._check_open()
        return _ItemsView(self)

    @overload
    def pop(self, key: str) -> bytes: ...

    @overload
    def pop(self, key: str, default: bytes | _T) -> bytes | _T: ...

    def pop(self, key: str, default: Any = _MISSING) -> Any:
        """Removes ``key`` and returns its value; ``default`` (when given) if
        it has none, else KeyError. One call: no other thread's change lands
        between the read and the delete."""
        try:
            return self._take(key)
        except KeyError:
            if default is _MISSING:
                raise
            return default

    def popitem(self) -> tuple[str, bytes]:
        """Removes and returns the pair written last; KeyError when empty."""
        return self._pop_last()

    def setdefault(self, key: str, default: BytesLike | None = None) -> bytes:
        """The value of ``key``; when it has none, stores ``default`` first,
        in one call.

        A value cannot be None, so ``default`` must be given for a key that
        may be absent.
        """
        if default is None:
            value = self.get(key)
            if value is None:
                raise TypeError(f"setdefault: {key!r} is absent and a value cannot be None")
            return value
        return self._set_default(key, default)

    def clear(self) -> None:
        """Deletes every record."""
        self._clear()

    def update(self, other: Any = (), /, **kwargs: BytesLike) -> None:
        """Stores the pairs of a mapping or an iterable of pairs, then the
        keyword arguments, as one batch."""
        if isinstance(other, Mapping):
            pairs: Iterable[Any] = other.items()
        elif hasattr(other, "keys"):
            pairs = [(key, other[key]) for key in other.keys()]
        else:
            pairs = other
        if kwargs:
            pairs = [*pairs, *kwargs.items()]
        self._put_many(pairs)

    # ---- batches ----

    def put_many(self, items: Mapping[str, BytesLike] | Iterable[tuple[str, BytesLike]]) -> None:
        """Stores every (key, value) pair as one transaction, writing each
        data file once: all of them or, after a failure or a crash at any
        moment, none."""
        if isinstance(items, Mapping):
            items = list(items.items())
        self._put_many(items)

    def delete_many(self, keys: Iterable[str]) -> int:
        """Deletes the keys that have a record and returns how many did;
        absent keys are passed over."""
        return self._delete_many(keys)

    # ---- transactions ----

    @contextlib.contextmanager
    def transaction(self) -> Iterator[Store]:
        """Groups the calls of its block into one unit: all of them or none.

        ``with db.transaction(): ...`` holds the store's writer lock, of
        every process, for the block. Inside it, this thread's writes wait in
        the transaction and its reads (``db[k]``, ``get``, ``in``, ``len``)
        see them; iteration walks the store as the block found it. No other
        thread or process sees any of them before the block ends, and then
        sees all of them at once. An exception inside the block discards
        them and writes nothing. After a crash at any moment, all of a
        committed transaction is there or none of it. ``popitem()``,
        ``persist()``, ``vacuum()`` and ``close()`` are refused inside.
        """
        self._begin_transaction()
        try:
            yield self
        except BaseException:
            self._finish_transaction(False)
            raise
        self._finish_transaction(True)

    # ---- the files ----

    def persist(self) -> None:
        """Writes a snapshot of the index and empties the log, so that the
        next open need not replay it."""
        self._persist()

    def vacuum(self) -> None:
        """Rewrites the data files without the garbage of superseded and
        deleted records, then persists."""
        self._vacuum()

    def backup(self, path: StrPath) -> None:
        """Writes a copy of the store into directory ``path``: every record as
        it stood after one call that had finished, without the garbage of
        superseded and deleted ones, with a snapshot and an empty log, synced
        to the disk. It opens at once, with corvid or _corvid.

        Other threads and processes go on reading and writing meanwhile;
        writers wait only while the moment is taken, not for the copying. A
        read-only store backs up too, writing nothing into its own directory.

        ``path`` must be a new directory (its parent must exist) or an empty
        one: anything else there raises FileExistsError, and a directory
        inside the store raises OSError. A copy cut short (a crash, a kill)
        leaves no store in ``path``, only work files; a failure leaves
        nothing.
        """
        self._backup(os.fsencode(os.path.abspath(_fspath(path))))

    def flush(self) -> None:
        """Writes the log's buffered entries out to the operating system now,
        then the appends to the data files that wait in memory (the log
        holds them too)."""
        self._flush()

    def stats(self) -> StoreStats:
        """Records, garbage and file sizes: what to decide a vacuum by."""
        stats = self._stats()
        return StoreStats(**{f.name: getattr(stats, f.name) for f in fields(StoreStats)})

    def close(self) -> None:
        """Writes everything out and releases the files. The last writer of
        any process to close also persists, when the log holds anything, so
        the next open need not replay it; while others write on, the log is
        left to them. Closing a closed store does nothing."""
        self._close()

    def __enter__(self) -> Store:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __reduce_ex__(self, protocol: object) -> NoReturn:
        raise TypeError(
            "a corvid.Store cannot be pickled: open the store in each process with corvid.open()"
        )

    def __copy__(self) -> NoReturn:
        raise TypeError("a corvid.Store cannot be copied: it is one open directory")

    def __deepcopy__(self, memo: object) -> NoReturn:
        raise TypeError("a corvid.Store cannot be copied: it is one open directory")


# Stores whose log keeps a buffer: written out when the interpreter exits,
# also those a daemon thread or a module still holds then.
_buffered_stores: weakref.WeakValueDictionary[int, Store] = weakref.WeakValueDictionary()


@atexit.register
def _flush_buffered_stores() -> None:
    for store in list(_buffered_stores.values()):
        if not store.closed:
            try:
                store.flush()
            except Exception:  # noqa: BLE001 - at exit, one failure must not stop the rest
                pass


def open(
    path: StrPath,
    *,
    cache_size: int = DEFAULT_CACHE_SIZE,
    cache_bytes: int = DEFAULT_CACHE_BYTES,
    readonly: bool = False,
    create: bool = True,
    durability: Durability | DurabilityName = Durability.FLUSH,
    mode: int = 0o666,
    autovacuum: bool | Autovacuum = True,
    autopersist: bool | int = True,
) -> Store:
    """Opens the store in directory ``path`` (str, bytes or os.PathLike).

    - ``cache_size``: how many recently used values are kept in memory, at
      most (10000 by default); 0 keeps none.
    - ``cache_bytes``: how many bytes those values may take together, at
      most (64 MiB by default); 0 keeps none. A value larger than this is
      never kept, and its read evicts nothing. The least recently used
      values make room for a new one.
    - ``readonly``: open without writing a byte; such a store follows the
      writers of other processes. Writes raise PermissionError. A directory
      that holds no store is FileNotFoundError.
    - ``create``: when false, a directory that holds no store is
      FileNotFoundError instead of a new store.
    - ``durability``: when an acknowledged write is safe; see
      :class:`Durability`.
    - ``mode``: the permissions of the files this store creates, less the
      umask, as for :func:`os.open`; a directory it creates gets the same,
      with search added for each class that may read or write (0o600 gives
      0o700). Only permission bits count. A persist or a vacuum gives each
      file it replaces the permission bits that file had, when this user
      owns it.
    - ``autovacuum``: whether the store vacuums on its own, on a thread of
      its own, once garbage passes a share and a size (see
      :class:`Autovacuum`, which also sets them). Never while an iteration
      of this process is open; :meth:`Store.stats` tells what it did.
    - ``autopersist``: whether the store persists on its own once the log
      reaches a size (8 MiB, or the number of bytes given), so that an open
      after a crash replays little.

    An automatic pass that fails is kept in :meth:`Store.stats`, and the next
    write, persist, vacuum or close raises its error once.

    Writers in any number of processes may hold a directory at once. A
    second writer store of one directory in this process, or a directory
    that the low-level module ``_corvid`` has open in any process, raises
    BlockingIOError naming that process.
    """
    return Store(
        path,
        cache_size=cache_size,
        cache_bytes=cache_bytes,
        readonly=readonly,
        create=create,
        durability=durability,
        mode=mode,
        autovacuum=autovacuum,
        autopersist=autopersist,
    )
