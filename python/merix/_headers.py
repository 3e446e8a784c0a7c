"""Reads the two file headers for the package's own checks (which reason a
failed call had, the record size a buffer must have). Read-only; the
library and the reader stay the authorities on everything else."""

from __future__ import annotations

import os
import struct
import warnings
from dataclasses import dataclass
from typing import List, Optional, Tuple, Union

DB_HEADER_BYTES = 300
INDEX_HEADER_BYTES = 1790
LIST_HEADER_BYTES = 358
SEGMENT_BYTES = 54
NODE_BYTES = 274
MARK_BYTES = 5
MIN_RECORD_BYTES = 1
MAX_RECORD_BYTES = 65534
MAX_NAME_CHARS = 79
MAX_SEGMENT_NAME_CHARS = 41
INDEXES = 5
SEGMENTS = 5


@dataclass(frozen=True)
class DbHeader:
    name: bytes
    records: int
    deleted: int
    record_size: int


def _header(path: str, n: int) -> Optional[bytes]:
    """The first `n` bytes of `path`; None when it cannot be read or is shorter."""
    try:
        with open(path, "rb") as f:
            b = f.read(n)
    except OSError:
        return None
    return b if len(b) == n else None


def db_header(path: str) -> Optional[DbHeader]:
    """The header of an existing database file of at least 300 bytes, else None."""
    b = _header(path, DB_HEADER_BYTES)
    if b is None:
        return None
    name = b[:80].split(b"\0", 1)[0]
    recs, dels, size = struct.unpack_from("<iii", b, 80)
    return DbHeader(name, recs, dels, size)


def _file_problem(path: str, what: str, header_bytes: int) -> Tuple[Optional[str], int]:
    """What the two kinds of file share: why `path` cannot serve as `what`
    (a missing file is created by the library, so it only needs a directory
    that takes new files), else None and the file's length (-1: missing)."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        d = os.path.dirname(os.path.abspath(path))
        if not os.path.isdir(d):
            return f"{path}: the directory {d} does not exist", -1
        if not os.access(d, os.W_OK | os.X_OK):
            return f"{path}: missing, and the directory {d} does not take new files", -1
        return None, -1
    except OSError as e:
        return f"{path}: {e.strerror}", -1
    if os.path.isdir(path):
        return f"{path}: is a directory, not {what}", -1
    if not os.access(path, os.R_OK):
        return f"{path}: permission denied", -1
    if 0 < st.st_size < header_bytes:
        return f"{path}: not {what} ({st.st_size} bytes, shorter than its header)", -1
    return None, st.st_size


def db_problem(path: str) -> Optional[str]:
    """Why `path` cannot serve as a database file, or None when it can."""
    problem, length = _file_problem(path, "a database file", DB_HEADER_BYTES)
    if problem is None and length >= DB_HEADER_BYTES:
        h = db_header(path)
        if h is None:
            return f"{path}: the header cannot be read"
        if not MIN_RECORD_BYTES <= h.record_size <= MAX_RECORD_BYTES:
            return f"{path}: not a database file (record size {h.record_size})"
    return problem


def index_problem(path: str) -> Optional[str]:
    """Why `path` cannot serve as an index file, or None when it can."""
    return _file_problem(path, "an index file", INDEX_HEADER_BYTES)[0]


def index_header_problem(path: str) -> Optional[str]:
    """Why the header of the index file `path` is no index file header, or
    None: the library writes only in-use flags 0 and 1 and field type codes
    1 to 9, so anything else means another kind of file (or the index header
    of nothing this library made). Damage to the lists is left to the
    walks and the verifier."""
    b = _header(path, INDEX_HEADER_BYTES)
    if b is None:
        return None  # missing or short: the open says why
    for i in range(INDEXES):
        for j in range(SEGMENTS):
            at = LIST_HEADER_BYTES * i + 88 + SEGMENT_BYTES * j
            in_use = struct.unpack_from("<h", b, at)[0]
            type_ = struct.unpack_from("<h", b, at + 52)[0]
            if in_use not in (0, 1) or (in_use == 1 and not 1 <= type_ <= 9):
                return (f"{path}: not an index file (index {i}, key segment {j}: in-use flag "
                        f"{in_use}, field type code {type_})")
    return None


COUNT_DISAGREES = ("{db}: the header's record count disagrees with the file's length; every "
                   "whole slot was read (`merix repair --count` writes the count back)")


def index_for(db: str, index: Union[None, bool, str, "os.PathLike[str]"],
              stacklevel: int = 3) -> Optional[str]:
    """The index file a reader or a Database uses for `db`: `index` when
    named, none for index=False, else the index file beside an existing
    `db` (same stem, ".idx" in any case), said in one warning line."""
    if index is False:
        return None
    if index is not None and index is not True:
        return os.fsdecode(os.fspath(index))
    if not os.path.isfile(db):
        return None
    from . import _merix as _m
    from .errors import IndexFileFound
    found = _m.find_index_beside(db)
    if not found:
        return None
    warnings.warn(f"using the index file {found} found beside {db} (index= names another, "
                  "index=False none)", IndexFileFound, stacklevel=stacklevel)
    return found


def same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def list_ends(path: str) -> Optional[List[Tuple[int, int]]]:
    """(first, last) node offsets of the five lists, or None when the index
    header cannot be read."""
    b = _header(path, INDEX_HEADER_BYTES)
    if b is None:
        return None
    return [struct.unpack_from("<ii", b, LIST_HEADER_BYTES * i + 80) for i in range(INDEXES)]
