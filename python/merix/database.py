"""The Database class: one pair of files held open from Python."""

from __future__ import annotations

import os
import warnings
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple, Union

from . import _api
from . import _headers as H
from . import _merix as _m
from .errors import CannotOpen, DatabaseClosed, Error, InvalidArgument, NotFound
from .layout import Layout, LayoutSpec, resolve_layout

Record = Any  # dict, named tuple or bytes, as the Database was asked for


class Database:
    """A database file and its optional index file, held open between calls.

    ``Database(path, size=None, index=None, layout=None, ...)`` sets the
    database up (SETUPDATABASE) and holds its files open (OPENDATABASE) until
    :meth:`close`, which closes them (CLOSEDATABASE) and gives the registry
    slot back, so a program may open any number of databases in turn (at most
    five at once). Use it as a context manager::

        with merix.Database("PEOPLE.DB", index="PEOPLE.IDX") as db:
            for person in db:
                print(person["NAME"])

    `size` is the record size; for an existing file it defaults to the size
    stored in its header. `index` names the index file; None takes the one
    beside an existing database file (same stem, ".idx" in any case, said in
    an :class:`merix.IndexFileFound` warning), False means none. `keys` are
    key segment definitions, (index, entry, type, name, offset, length) as
    CREATEINDEX takes them, for an index file this open creates (an existing
    index file keeps the definitions it stores); their names are stored in
    `encoding`. `deleted` ("exclude", "include" or "only") is what iteration,
    ``len()``, :meth:`records` and the finds give by default. `layout` says
    how records decode (see :class:`merix.Layout`): None takes the key
    segments stored in the index file, ``"bytes"`` gives record images
    unchanged. Records come as dicts
    (``record_type="dict"``), named tuples (``"tuple"``) or ``bytes``.
    Text fields pass through `encoding` (default cp1252) with `errors`
    ``"strict"``, ``"replace"`` or ``"escape"`` (bytes that do not decode
    become ``\\xNN`` and encode back to the same byte).
    """

    def __init__(self, path: _api.PathName, size: Optional[int] = None,
                 index: Union[None, bool, _api.PathName] = None, *,
                 keys: Optional[Sequence[Tuple[int, int, int, str, int, int]]] = None,
                 layout: Optional[LayoutSpec] = None, record_type: str = "dict",
                 encoding: str = "cp1252", errors: str = "strict",
                 deleted: str = "exclude") -> None:
        self._token: Optional[int] = None
        self._held = False
        self._keys: Dict[int, Tuple[List[str], List[Layout]]] = {}
        self.path = os.fsdecode(os.fspath(path))
        if record_type not in ("dict", "tuple", "bytes"):
            raise InvalidArgument(f"record_type {record_type!r}: dict, tuple or bytes")
        self.deleted = _deleted_mode(deleted)
        self.encoding, self.errors = encoding, errors
        self.index_path = H.index_for(self.path, index)
        if self.index_path is not None:
            problem = H.index_header_problem(self.index_path)
            if problem is not None:
                raise CannotOpen(problem)
        if size is None:
            # An existing file that is no database is named as such, not
            # taken for a missing one (or for a record size of its own).
            problem = H.db_problem(self.path) if os.path.exists(self.path) else None
            if problem is not None:
                raise CannotOpen(problem)
            h = H.db_header(self.path)
            if h is None:
                raise InvalidArgument(f"{self.path} does not exist yet: give its record size")
            size = h.record_size
        name = _api._name(self.path)
        if _m.lookup(name) is not None:
            raise Error(f"{self.path!r} is set up already; close that database first")
        _api.setup_database(self.path, size, self.index_path)
        self._name = name
        self._token = _m.lookup(name)[0]
        try:
            for key in keys or ():
                _api.create_index(self.path, *key, encoding=encoding, errors=errors)
            _api.open_database(self.path)
            self._held = True
            self.record_size = _api.record_size(name)
            self.layout: Optional[Layout] = resolve_layout(
                layout, self.path, self.index_path, self.record_size,
                encoding=encoding, errors=errors)
        except BaseException:
            self.close()
            raise
        self.record_type = "bytes" if self.layout is None else record_type

    # ---- lifetime ----
    def close(self) -> None:
        """Closes the files and gives the registry slot back. Idempotent."""
        if self._token is None:
            return
        try:
            if self._held:
                self._held = False
                _api.close_database(self._name)
        finally:
            _m.release(self._token)
            self._token = None

    @property
    def closed(self) -> bool:
        return self._token is None

    def __enter__(self) -> "Database":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{self.record_size}-byte records"
        return f"<merix.Database {self.path!r} index={self.index_path!r} {state}>"

    def _n(self) -> bytes:
        if self._token is None:
            raise DatabaseClosed(f"{self.path!r} is closed")
        return self._name

    # ---- records as Python values ----
    def decode(self, image: bytes) -> Record:
        """A record image as this database's record type."""
        if self.record_type == "bytes" or self.layout is None:
            return image
        return self.layout.decode(image, as_tuple=self.record_type == "tuple")

    def encode(self, record: Union[Record, bytes], base: Optional[bytes] = None) -> bytes:
        """A record (dict, named tuple, sequence or bytes) as an image; fields
        the layout does not name keep the bytes of `base` (zero bytes by
        default)."""
        if isinstance(record, (bytes, bytearray, memoryview)):
            return bytes(record)
        if self.layout is None:
            raise InvalidArgument("this database has no layout: give records as bytes")
        return self.layout.encode(record, base=base)

    # ---- header figures ----
    @property
    def count(self) -> int:
        """Records in the file (deleted ones included), as its header says."""
        self._n()
        h = H.db_header(self.path)
        return h.records if h else 0

    @property
    def deleted_count(self) -> int:
        """Deletions the header records (raised by every delete)."""
        self._n()
        h = H.db_header(self.path)
        return h.deleted if h else 0

    def __len__(self) -> int:
        """The records iteration yields: the whole slots of the file whose
        mark the `deleted` policy keeps (live ones by default)."""
        self._n()
        live, dead, _ = _m.count_records(self.path)
        return {"exclude": live, "include": live + dead, "only": dead}[self.deleted]

    @property
    def current_number(self) -> int:
        """The current record number (0 when none is positioned)."""
        return _api.get_current_record_number(self._n())

    @property
    def current_deleted(self) -> bool:
        """Whether the record read last carries the deleted mark."""
        return _api.record_deleted(self._n())

    # ---- single records ----
    def first(self) -> Record:
        return self.decode(_api.get_first_record(self._n()))

    def last(self) -> Record:
        return self.decode(_api.get_last_record(self._n()))

    def next(self) -> Record:
        return self.decode(_api.get_next_record(self._n()))

    def previous(self) -> Record:
        return self.decode(_api.get_previous_record(self._n()))

    def current(self) -> Record:
        return self.decode(_api.get_current_record(self._n()))

    def add(self, record: Union[Record, bytes]) -> int:
        """Appends a record; returns its number."""
        return _api.add_record(self._n(), self.encode(record))

    def update(self, record: Union[Record, bytes]) -> int:
        """Replaces the current record: the old version stays as a deleted
        record, the new one is appended. Returns the new record's number."""
        return _api.update_record(self._n(), self.encode(record))

    def delete(self) -> None:
        """Marks the current record (the one read, found or added last) deleted."""
        _api.delete_record(self._n())

    def purge(self) -> bool:
        """Rewrites the pair without its deleted records. The library purges
        the first set-up database only: this must be it. False when there was
        nothing to purge."""
        first = _m.first_slot_name()
        if first is None or _m.lookup(first)[0] != self._token:
            raise Error("only the first database set up in this process can be purged")
        return _api.purge_databases()

    def create_index(self, index: int, entry: int, type: int, name: Optional[str],
                     offset: int, length: int) -> None:
        """Defines a key segment (CREATEINDEX). Definitions reach the index file
        when this Database is closed (the files were held open before)."""
        _api.create_index(self._n(), index, entry, type, name, offset, length,
                          encoding=self.encoding, errors=self.errors)
        self._keys.clear()

    # ---- walks ----
    def _bound(self) -> int:
        """Steps an index walk may take: the nodes the index file can hold."""
        return max(0, (os.path.getsize(self.index_path) - H.INDEX_HEADER_BYTES) // H.NODE_BYTES) + 1

    def records(self, index: Optional[int] = None, deleted: Optional[str] = None,
                numbers: bool = False) -> Iterator[Union[Record, Tuple[int, Record]]]:
        """The records in file order, or in the key order of `index` (0 to 4).
        `deleted`: "exclude", "include" or "only" (default: the Database's).
        With numbers=True yields (record number, record) pairs. Moves the
        current record.

        In file order every whole slot of the file is visited, as read_frame
        visits them: when the header's record count disagrees with the
        file's length a warning says so, a slot cut short ends the walk, and
        slots past the count (which the library's steps do not reach) are
        read from the file."""
        mode = self.deleted if deleted is None else _deleted_mode(deleted)
        n = self._n()
        if index is None:
            walk = self._file_order(n)
        else:
            _api._check_index_number(index)
            if self.index_path is None:
                raise _api.NoIndexFile(f"{self.path!r} has no index file")
            walk = self._key_order(n, index)
        for num, dead, image in walk:
            if mode == "include" or (mode == "only") == dead:
                rec = self.decode(image)
                yield (num, rec) if numbers else rec

    def _file_order(self, n: bytes) -> Iterator[Tuple[int, bool, bytes]]:
        h = H.db_header(self.path)
        counted = max(h.records if h else 0, 0)
        whole = max(0, (os.path.getsize(self.path) - H.DB_HEADER_BYTES) // (self.record_size + 5))
        if whole != counted:
            warnings.warn(H.COUNT_DISAGREES.format(db=self.path), stacklevel=3)
        for k in range(1, min(counted, whole) + 1):
            image = _api.get_first_record(n) if k == 1 else _api.get_next_record(n)
            yield _api.get_current_record_number(n), _api.record_deleted(n), image
        at = counted + 1
        while at <= whole:
            slots, whole = _m.read_slots(self.path, at, 256)
            if not slots:
                return
            yield from slots
            at = slots[-1][0] + 1

    def _key_order(self, n: bytes, index: int) -> Iterator[Tuple[int, bool, bytes]]:
        try:
            image = _api.get_first_index_entry(n, index)
        except NotFound:
            return
        start, seen = _api.get_current_record_number(n), set()
        for _ in range(self._bound()):
            num = _api.get_current_record_number(n)
            if num == start and seen:
                return  # the library steps from the last node back to the first
            if num not in seen:  # a damaged list may come back on itself: each record once
                seen.add(num)
                yield num, _api.record_deleted(n), image
            image = _api.get_next_index_entry(n, index)
        warnings.warn(f"{self.index_path}: list {index} does not come back to its first node in "
                      "as many steps as the file holds nodes (it loops); the walk ends there "
                      "(`merix check` tells more)", stacklevel=3)

    def __iter__(self) -> Iterator[Record]:
        return self.records()

    # ---- finds ----
    def find(self, index: int, key: Any, deleted: Optional[str] = None) -> Optional[Record]:
        """The record of the first node of `index` whose key equals `key`
        (ignoring ASCII case) and whose record `deleted` keeps (default: the
        Database's policy, live records only), or None; it becomes the
        current record. `key` is a dict of values by segment name (or of
        layout fields), the values of the index's key segments in order (a
        tuple, or one value for a one-segment index), or a search image
        (bytes)."""
        return self._find(index, self._search_image(index, key), False, deleted)

    def find_partial(self, index: int, text: Any,
                     deleted: Optional[str] = None) -> Optional[Record]:
        """As :meth:`find`, for the first key that contains `text`
        (case-sensitive). `text` is one value per key segment of the index,
        as for :meth:`find`; the key built from them is the fragment
        searched for, so an empty text segment adds nothing to it and a
        numeric one its digits."""
        return self._find(index, self._search_image(index, text), True, deleted)

    def _find(self, index: int, image: bytes, partial: bool,
              deleted: Optional[str]) -> Optional[Record]:
        mode = self.deleted if deleted is None else _deleted_mode(deleted)
        n = self._n()
        search = _api.find_index_entry_partial if partial else _api.find_index_entry
        try:
            found = search(n, index, image)
        except NotFound:
            return None
        if mode == "include" or (mode == "only") == _api.record_deleted(n):
            return self.decode(found)  # the library's answer (nearly always)
        # The first match is a record the policy leaves out: the first one it
        # keeps, reached by the library's own steps so that it is current.
        for num, dead in _m.find_matches(self.path, self.index_path, index, image, partial):
            if (mode == "only") == dead:
                return self._step_to(n, index, num)
        return None

    def _step_to(self, n: bytes, index: int, number: int) -> Optional[Record]:
        image = _api.get_first_index_entry(n, index)
        for _ in range(self._bound()):
            if _api.get_current_record_number(n) == number:
                return self.decode(image)
            image = _api.get_next_index_entry(n, index)
        return None

    def find_record(self, field: str, value: Any) -> Optional[Record]:
        """The first live record (file order) whose layout field `field`
        equals `value` (FINDRECORD), or None."""
        if self.layout is None:
            raise InvalidArgument("find_record needs a layout")
        code, offset, raw = self.layout.search_value(field, value)
        try:
            return self.decode(_api.find_record(self._n(), raw, code, offset))
        except NotFound:
            return None

    def _search_image(self, index: int, key: Any) -> bytes:
        _api._check_index_number(index)
        if isinstance(key, (bytes, bytearray, memoryview)):
            return bytes(key)
        if self.index_path is None:
            raise _api.NoIndexFile(f"{self.path!r} has no index file")
        names, fields = self._key_fields(index)
        if isinstance(key, dict):
            by_name = {str(k).lower(): v for k, v in key.items()}
            if not set(by_name) <= {n.lower() for n in names}:
                if self.layout is None:
                    raise InvalidArgument("a dict key needs a layout")
                return self.layout.encode(key, partial=True)  # fields of the Database's layout
            # Named by the segments: each of them needs its value.
            if len(by_name) != len(names):
                raise InvalidArgument(_segment_count(index, names, len(by_name)))
            key = [by_name[n.lower()] for n in names]
        values = key if isinstance(key, (tuple, list)) else (key,)
        if len(values) != len(names):
            raise InvalidArgument(_segment_count(index, names, len(values)))
        image = bytes(self.record_size)
        for one, value in zip(fields, values):
            if one.fields:  # a segment that adds nothing to the key takes no value
                image = one.encode([value], base=image)
        return image

    def _key_fields(self, index: int) -> Tuple[List[str], List[Layout]]:
        """The names of the key segments of `index` and a one-field layout
        for each (none for a segment that adds nothing to the key), as the
        index file stores them."""
        if index not in self._keys:
            stored = _m.info(self.path, self.index_path)["segments"]
            segments = [(i, e, t, _m.segment_name(raw, self.encoding, self.errors,
                                                  self.index_path, i, e), off, length)
                        for i, e, t, raw, off, length in stored if i == index]
            self._keys[index] = ([seg[3] for seg in segments],
                                 [Layout.from_key_definitions([seg], self.record_size,
                                                              encoding=self.encoding,
                                                              errors=self.errors)
                                  for seg in segments])
        return self._keys[index]


def _segment_count(index: int, names: Sequence[str], given: int) -> str:
    """The tool's words for a key given with the wrong number of values."""
    k = len(names)
    listed = f": {', '.join(names)}" if names else ""
    return (f"index {index} has {k} key segment{'' if k == 1 else 's'}{listed}; "
            f"{given} value{'' if given == 1 else 's'} given")


def _deleted_mode(deleted: str) -> str:
    if deleted not in ("exclude", "include", "only"):
        raise InvalidArgument(f"deleted={deleted!r}: exclude, include or only")
    return deleted
