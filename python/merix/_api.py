"""The library's 24 exported functions under Python names.

Each one calls the export of the same name (``add_record`` calls
``ADDRECORD``) and turns its result into a Python value: records as
``bytes`` of exactly the record size, record numbers and index numbers as
``int``, flags as ``bool``. Where the export answers 0, the function raises
the exception that names the reason (see :mod:`merix.errors`); it looks at
the registry and the files only after the call failed, so a call that
succeeds costs what the export costs.

Database names are file names (``str``, ``bytes`` or ``os.PathLike``) and are
compared exactly, as the library compares them.
"""

from __future__ import annotations

import os
import struct
from typing import NoReturn, Optional, Union

from . import _headers as H
from . import _merix as _m
from .errors import (
    CannotOpen,
    EncodingError,
    Error,
    IndexOutOfRange,
    InvalidArgument,
    NoIndexFile,
    NoSuchDatabase,
    NotFound,
    NotOpen,
    NotWritable,
    RecordSizeMismatch,
    RegistryFull,
)

PathName = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Buffer = Union[bytes, bytearray, memoryview]

# Field type codes (key segments and find_record).
INT16, CHAR, STRING, FLOAT, IGNORED, UINT32, INT32, KEYCHAR, INT16_ALT = range(1, 10)


def _name(name: PathName) -> bytes:
    if name is None:
        raise InvalidArgument("a database name is required")
    b = os.fsencode(os.fspath(name))
    if b"\0" in b:
        raise InvalidArgument("a name must not contain NUL")
    return b


def _show(name: bytes) -> str:
    return repr(os.fsdecode(name))


class _Slot:
    """What the registry holds for a name (after a failed call)."""

    def __init__(self, name: bytes):
        info = _m.lookup(name)
        if info is None:
            raise NoSuchDatabase(f"no database is set up as {_show(name)}")
        self.token, db, idx, self.size, self.setup_size, self.held, stored = info
        self.db = os.fsdecode(db if db is not None else stored)
        self.index = os.fsdecode(idx) if idx is not None else None


def _registered(name: bytes) -> _Slot:
    """The slot `name` reaches; raises NoSuchDatabase when none does."""
    return _Slot(name)


def _check_index_number(index: int) -> None:
    if not isinstance(index, int) or not 0 <= index <= 4:
        raise IndexOutOfRange(f"index number {index!r} is outside 0 to 4")


def _fail(name: bytes, what: str, *, writes: bool = False, needs_index: bool = False,
          default: type = Error, detail: str = "") -> NoReturn:
    """Raises the exception for a 0 from `what` on database `name`."""
    slot = _Slot(name)
    problem = H.db_problem(slot.db)
    if problem:
        raise CannotOpen(f"{what}: {problem}")
    if slot.index is not None:
        if H.same_file(slot.db, slot.index):
            raise CannotOpen(f"{what}: {slot.db} and {slot.index} are one file")
        problem = H.index_problem(slot.index)
        if problem:
            raise (NoIndexFile if needs_index else CannotOpen)(f"{what}: {problem}")
    elif needs_index:
        raise NoIndexFile(f"{what}: {_show(name)} has no index file")
    if writes:
        for path in (slot.db, slot.index):
            if path is not None and os.path.exists(path) and not os.access(path, os.W_OK):
                raise NotWritable(f"{what}: {path} may be read but not written")
    if default is Error:
        detail = detail or "the call failed (a read or write error, or a damaged file)"
    raise default(f"{what}: {detail}" if detail else what)


def record_size(name: PathName) -> int:
    """The record size the library uses for `name` now: the size stored in
    the database file when it exists, else the size given at set-up."""
    n = _name(name)
    slot = _registered(n)
    h = H.db_header(slot.db)
    if h is not None and H.MIN_RECORD_BYTES <= h.record_size <= H.MAX_RECORD_BYTES:
        return h.record_size
    return slot.size


def _record(name: bytes, buffer: Buffer) -> bytes:
    data = bytes(buffer)
    size = record_size(name)
    if len(data) != size:
        raise RecordSizeMismatch(
            f"a record of {_show(name)} is {size} bytes, the buffer holds {len(data)}")
    return data


# ---- set-up, open, close ------------------------------------------------------

def setup_database(db: PathName, size: int, index: Optional[PathName] = None) -> None:
    """SETUPDATABASE: registers database file `db` with records of `size`
    bytes and the index file `index` (None for none). Touches no file.

    Raises InvalidArgument (a name longer than 79 characters, a size outside
    1 to 65534, the index file named like the database) or RegistryFull (all
    five slots taken)."""
    d = _name(db)
    x = _name(index) if index is not None else None
    for what in (d, x):
        if what is not None and len(what) > H.MAX_NAME_CHARS:
            raise InvalidArgument(f"file name {_show(what)} is longer than 79 characters")
    if not isinstance(size, int) or not H.MIN_RECORD_BYTES <= size <= H.MAX_RECORD_BYTES:
        raise InvalidArgument(f"record size {size!r} is outside 1 to 65534")
    if x is not None and x == d:
        raise InvalidArgument(f"{_show(d)} cannot be its own index file")
    if _m.SETUPDATABASE(d, size, x) == 0:
        if _m.slots_used() >= 5:
            raise RegistryFull("all five databases are set up")
        raise Error("SETUPDATABASE failed (out of memory)")


def open_database(db: PathName) -> None:
    """OPENDATABASE: opens (creating when missing) the files and holds them
    open until the matching close_database. Opens nest."""
    n = _name(db)
    if _m.OPENDATABASE(n) == 0:
        _fail(n, "OPENDATABASE", default=CannotOpen, detail="the database file cannot be opened")


def close_database(db: PathName) -> None:
    """CLOSEDATABASE: closes what the newest open_database opened."""
    n = _name(db)
    if _m.CLOSEDATABASE(n) == 0:
        slot = _Slot(n)
        if not slot.held:
            raise NotOpen(f"CLOSEDATABASE: {_show(n)} is not held open")
        raise Error("CLOSEDATABASE: closing failed or the definitions could not be written")


def wep(value: int = 0) -> int:
    """WEP: the module's exit procedure, kept for programs that call it. Does
    nothing and returns 1."""
    return _m.WEP(int(value))


# ---- records --------------------------------------------------------------------

def add_record(db: PathName, record: Buffer) -> int:
    """ADDRECORD: appends `record` (exactly the record size) and indexes it.
    Returns the new record's number."""
    n = _name(db)
    data = _record(n, record)
    if _m.ADDRECORD(n, data) == 0:
        _fail(n, "ADDRECORD", writes=True)
    return _m.GETCURRENTRECORDNUMBER(n)


def _current_exists(n: bytes) -> bool:
    cur = _m.GETCURRENTRECORDNUMBER(n)
    h = H.db_header(_Slot(n).db)
    return cur != 0 and (h is None or cur <= h.records)


def update_record(db: PathName, record: Buffer) -> int:
    """UPDATERECORD: deletes the current record and appends `record` as a new
    one. Returns the new record's number."""
    n = _name(db)
    data = _record(n, record)
    if _m.UPDATERECORD(n, data) == 0:
        if not _current_exists(n):
            _fail(n, "UPDATERECORD", writes=True, default=NotFound, detail="no record is current")
        _fail(n, "UPDATERECORD", writes=True)
    return _m.GETCURRENTRECORDNUMBER(n)


def delete_record(db: PathName) -> None:
    """DELETERECORD: marks the current record deleted (and its index nodes)."""
    n = _name(db)
    if _m.DELETERECORD(n) == 0:
        if not _current_exists(n):
            _fail(n, "DELETERECORD", writes=True, default=NotFound, detail="no record is current")
        _fail(n, "DELETERECORD", writes=True)


def _read(fn, what: str, db: PathName) -> bytes:
    n = _name(db)
    r, data = fn(n)
    if r == 0:
        slot = _Slot(n)
        h = H.db_header(slot.db)
        if h is not None and h.records == 0 and H.db_problem(slot.db) is None:
            raise NotFound(f"{what}: {_show(n)} holds no records")
        if what == "GETCURRENTRECORD" and _m.GETCURRENTRECORDNUMBER(n) == 0:
            _fail(n, what, default=NotFound, detail="no record is current")
        _fail(n, what, detail="the record cannot be read (none current, or its slot is cut short)")
    return data


def get_first_record(db: PathName) -> bytes:
    """GETFIRSTRECORD: reads record 1 and makes it current."""
    return _read(_m.GETFIRSTRECORD, "GETFIRSTRECORD", db)


def get_next_record(db: PathName) -> bytes:
    """GETNEXTRECORD: reads the next record (record 1 after the last)."""
    return _read(_m.GETNEXTRECORD, "GETNEXTRECORD", db)


def get_previous_record(db: PathName) -> bytes:
    """GETPREVIOUSRECORD: reads the previous record (the last before record 1)."""
    return _read(_m.GETPREVIOUSRECORD, "GETPREVIOUSRECORD", db)


def get_last_record(db: PathName) -> bytes:
    """GETLASTRECORD: reads the last record and makes it current."""
    return _read(_m.GETLASTRECORD, "GETLASTRECORD", db)


def get_current_record(db: PathName) -> bytes:
    """GETCURRENTRECORD: reads the current record again."""
    return _read(_m.GETCURRENTRECORD, "GETCURRENTRECORD", db)


def _answer(fn, db: PathName) -> int:
    """The result of an export whose 0 is an answer too: raises
    NoSuchDatabase when it is 0 because no database is set up as `db`."""
    n = _name(db)
    r = fn(n)
    if r == 0:
        _registered(n)
    return r


def get_current_record_number(db: PathName) -> int:
    """GETCURRENTRECORDNUMBER: the current record number (0: none positioned)."""
    return _answer(_m.GETCURRENTRECORDNUMBER, db)


def record_deleted(db: PathName) -> bool:
    """RECORDDELETED: whether the record read last carries the deleted mark."""
    return _answer(_m.RECORDDELETED, db) != 0


_FIELD_BYTES = {INT16: 2, CHAR: 1, FLOAT: 4, UINT32: 4, INT32: 4, INT16_ALT: 2}


def _search_value(value, type: int) -> bytes:
    """The value as FINDRECORD expects it: laid out as the field is."""
    if isinstance(value, (bytes, bytearray, memoryview)):
        b = bytes(value)
        return b + b"\0" if type == STRING and not b.endswith(b"\0") else b
    try:
        if type in (INT16, INT16_ALT):
            return struct.pack("<h", value)
        if type == INT32:
            return struct.pack("<i", value)
        if type == UINT32:
            return struct.pack("<I", value)
        if type == FLOAT:
            return struct.pack("<f", value)
    except struct.error as e:
        raise InvalidArgument(f"{value!r} does not fit a field of type {type}: {e}") from None
    if type in (CHAR, STRING) and isinstance(value, str):
        try:
            b = value.encode("cp1252")
        except UnicodeEncodeError as e:
            raise EncodingError(f"{value!r} cannot be written in cp1252: {e.reason}") from None
        if type == CHAR and len(b) != 1:
            raise InvalidArgument(f"a one-character field cannot hold {value!r}")
        return b + b"\0" if type == STRING else b
    raise InvalidArgument(f"no search value of type {type} from {value!r}")


def find_record(db: PathName, value, type: int, offset: int) -> bytes:
    """FINDRECORD: the first live record, in file order, whose field at byte
    `offset` equals `value` under field type code `type`. `value` is the field
    as it lies in the record (bytes) or a Python value (int, float, str; str
    text is cp1252). Raises NotFound when none matches."""
    n = _name(db)
    if not isinstance(type, int) or not 1 <= type <= 9:
        raise InvalidArgument(f"field type code {type!r} is outside 1 to 9")
    size = record_size(n)
    width = _FIELD_BYTES.get(type, 1)
    if not isinstance(offset, int) or offset < 0 or offset + width > size:
        raise InvalidArgument(f"a field at offset {offset!r} does not lie in the {size}-byte record")
    search = _search_value(value, type)
    r, data = _m.FINDRECORD(n, search, type, offset)
    if r == 0:
        if type in (IGNORED, KEYCHAR):
            _fail(n, "FINDRECORD", default=NotFound, detail=f"fields of type {type} never match")
        _fail(n, "FINDRECORD", default=NotFound, detail="no live record matches")
    return data


def purge_databases() -> bool:
    """PURGEDATABASES: rewrites the first set-up database without its deleted
    records, and its index file. True when the pair was replaced, False when
    its header records no deletion. Raises NoSuchDatabase when nothing is set
    up, CannotOpen or Error when the purge could not be done (the old files
    are then untouched)."""
    if _m.PURGEDATABASES() == 1:
        return True
    first = _m.first_slot_name()
    if first is None:
        raise NoSuchDatabase("PURGEDATABASES: no database is set up")
    slot = _Slot(first)
    h = H.db_header(slot.db)
    if h is not None and h.deleted == 0 and H.db_problem(slot.db) is None:
        return False
    _fail(first, "PURGEDATABASES", writes=True, detail="the purge could not be done; the old files are unchanged")


# ---- indexes ----------------------------------------------------------------------

def create_index(db: PathName, index: int, entry: int, type: int, name: Optional[str],
                 offset: int, length: int, *, encoding: str = "cp1252",
                 errors: str = "strict") -> None:
    """CREATEINDEX: defines key segment `entry` (0 to 4) of index `index`
    (0 to 4): field type code `type`, segment `name` (at most 41 bytes as
    stored), field `offset` and the largest number of characters `length` it
    gives the key. A str name is stored in `encoding` (the file's code page,
    as text fields; "escape" takes ``\\xNN`` back to the byte), bytes as they
    are. Memory only: the definitions reach the index file when the next call
    creates it, or at close_database after open_database."""
    n = _name(db)
    _check_index_number(index)
    if not isinstance(entry, int) or not 0 <= entry <= 4:
        raise InvalidArgument(f"key segment number {entry!r} is outside 0 to 4")
    if name is None:
        e = None
    elif isinstance(name, str):
        e = _m.encode_name(name, encoding, errors,
                           f"{os.fsdecode(n)}: index {index}, key segment {entry}")
    else:
        e = bytes(name)
    if e is not None and len(e) > H.MAX_SEGMENT_NAME_CHARS:
        raise InvalidArgument(f"segment name {name!r} is longer than 41 characters")
    if _m.CREATEINDEX(n, index, entry, type, e, offset, length) == 0:
        _fail(n, "CREATEINDEX")


def set_index(db: PathName, index: int) -> None:
    """SETINDEX: stores a selected index number (unchecked, as the library does)."""
    n = _name(db)
    if _m.SETINDEX(n, index) == 0:
        _fail(n, "SETINDEX")


def get_current_index(db: PathName) -> int:
    """GETCURRENTINDEX: the number stored by set_index (0 at set-up)."""
    return _answer(_m.GETCURRENTINDEX, db)


def _index_fail(n: bytes, what: str, index: int, detail: str) -> NoReturn:
    slot = _Slot(n)
    if (slot.index is not None and H.index_problem(slot.index) is None
            and H.db_problem(slot.db) is None):
        ends = H.list_ends(slot.index) if os.path.exists(slot.index) else [(0, 0)] * 5
        if ends is not None and ends[index][0] == 0:
            raise NotFound(f"{what}: index {index} is empty")
        if detail:
            raise NotFound(f"{what}: {detail}")
    _fail(n, what, needs_index=True,
          detail="the node or its record cannot be read (a damaged file or a read error)")


def _step(fn, what: str, db: PathName, index: int) -> bytes:
    n = _name(db)
    _check_index_number(index)
    r, data = fn(n, index)
    if r == 0:
        _index_fail(n, what, index, "")
    return data


def get_first_index_entry(db: PathName, index: int) -> bytes:
    """GETFIRSTINDEXENTRY: reads the record of the first node of `index`."""
    return _step(_m.GETFIRSTINDEXENTRY, "GETFIRSTINDEXENTRY", db, index)


def get_next_index_entry(db: PathName, index: int) -> bytes:
    """GETNEXTINDEXENTRY: reads the record of the next node of `index` (the
    first after the last)."""
    return _step(_m.GETNEXTINDEXENTRY, "GETNEXTINDEXENTRY", db, index)


def get_previous_index_entry(db: PathName, index: int) -> bytes:
    """GETPREVIOUSINDEXENTRY: reads the record of the previous node of
    `index` (the last before the first)."""
    return _step(_m.GETPREVIOUSINDEXENTRY, "GETPREVIOUSINDEXENTRY", db, index)


def _find(fn, what: str, db: PathName, index: int, search: Buffer) -> bytes:
    n = _name(db)
    _check_index_number(index)
    data = _record(n, search)
    r, found = fn(n, index, data)
    if r == 0:
        _index_fail(n, what, index, "no key matches")
    return found


def find_index_entry(db: PathName, index: int, search: Buffer) -> bytes:
    """FINDINDEXENTRY: the record of the first node of `index` whose key
    equals (ignoring ASCII case) the key built from the record image
    `search`. Raises NotFound when none does."""
    return _find(_m.FINDINDEXENTRY, "FINDINDEXENTRY", db, index, search)


def find_index_entry_partial(db: PathName, index: int, search: Buffer) -> bytes:
    """FINDINDEXENTRYPARTIAL: the record of the first node of `index` whose
    key contains (case-sensitive) the key built from `search`."""
    return _find(_m.FINDINDEXENTRYPARTIAL, "FINDINDEXENTRYPARTIAL", db, index, search)


EXPORTS = (
    "setup_database", "open_database", "close_database", "add_record", "get_next_record",
    "get_previous_record", "get_first_record", "get_last_record", "get_current_record",
    "purge_databases", "delete_record", "update_record", "get_current_record_number",
    "record_deleted", "find_record", "create_index", "set_index", "get_first_index_entry",
    "get_next_index_entry", "get_previous_index_entry", "get_current_index",
    "find_index_entry", "find_index_entry_partial", "wep",
)
