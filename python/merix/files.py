"""Whole files at once: read into pandas or numpy, append a DataFrame,
verify a pair.

The readers open both files read-only (they never write a byte, so they
work on read-only files and media) and read the database file once, in large
sequential reads, filling the columns in C++. They take no registry slot.
"""

from __future__ import annotations

import os
import tempfile
import warnings
from typing import (TYPE_CHECKING, Any, Callable, Iterable, Iterator, List, NamedTuple, Optional, Sequence,
                    Tuple, Union)

import numpy as np

from . import _headers as H
from . import _merix as _m
from .errors import CannotOpen, InvalidArgument, LayoutError, NoIndexFile
from .layout import Layout, LayoutSpec, resolve_layout

if TYPE_CHECKING:  # pragma: no cover
    import pandas

PathName = Union[str, "os.PathLike[str]"]
_MODES = {"exclude": 0, "include": 1, "only": 2}


class Finding(NamedTuple):
    """One inconsistency the verifier found."""
    file: str      #: "database" or "index"
    offset: int    #: byte offset in that file; -1 for the file as a whole
    list: int      #: 0..4 for a finding about one index list, else -1
    code: str      #: short stable identifier, e.g. "list-cycle"
    message: str   #: one line a person can act on


def _paths(db: PathName, index: Optional[PathName]) -> Tuple[str, str]:
    d = os.fspath(db)
    x = H.index_for(d, index, stacklevel=4)  # none named: the one beside db, if any
    return d, "" if x is None else x


def _lasting(d: str, x: str, chunksize: Optional[int]) -> Tuple[str, str]:
    """The names a chunk iterator opens the files by: absolute, so that the
    chunks read the same files wherever the process has moved meanwhile."""
    if chunksize is None:
        return d, x
    return os.path.abspath(d), os.path.abspath(x) if x else x


def _mode(deleted: str) -> int:
    try:
        return _MODES[deleted]
    except KeyError:
        raise InvalidArgument(f"deleted={deleted!r}: exclude, include or only") from None


def _notes(db: str, disagrees: bool, journal: bool, stacklevel: int = 3) -> None:
    if journal:
        warnings.warn(f"{db}: an interrupted purge left its journal beside the file; these are the "
                      "files as they were before it (the library's next open, or `merix recover`, "
                      "completes it)", stacklevel=stacklevel)
    if disagrees:
        warnings.warn(f"{db}: the header's record count disagrees with the file's length; every "
                      "whole slot was read (`merix repair --count` writes the count back)",
                      stacklevel=stacklevel)


def _layout(db: str, idx: str, layout: Optional[LayoutSpec], encoding: str, errors: str) -> Optional[Layout]:
    size = _m.info(db, idx)["record_size"]
    return resolve_layout(layout, db, idx or None, size, encoding=encoding, errors=errors)


def _count(name: str, value: Optional[int], least: int = 0) -> Optional[int]:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < least:
        raise InvalidArgument(f"{name}={value!r}: a whole number of at least {least}")
    return int(value)


def _wanted(lay: Optional[Layout], columns: Optional[Sequence[str]]) -> Optional[List[int]]:
    """Indexes of the layout fields `columns` names (None: all of them)."""
    if columns is None:
        return None
    if isinstance(columns, str):
        columns = [columns]
    names = lay.names if lay is not None else []
    out = []
    for c in columns:
        if c == "recno":
            continue
        if c not in names:
            raise LayoutError(f"columns: no field named {c!r}; the layout has "
                              + (", ".join(names) or "no fields"))
        out.append(names.index(c))
    return out


class _Plan:
    """Where a read goes: slots [start, stop) in file order, or the nodes
    [start, stop) of index `order`'s list; at most `nrows` rows; in chunks of
    `chunksize` rows (file order) or list positions (key order)."""

    def __init__(self, d: str, x: str, start: Optional[int], stop: Optional[int],
                 nrows: Optional[int], chunksize: Optional[int], order: Optional[int]) -> None:
        self.start = _count("start", start) or 0
        self.stop = _count("stop", stop)
        self.nrows = _count("nrows", nrows)
        self.chunksize = _count("chunksize", chunksize, 1)
        self.numbers: Optional[np.ndarray] = None
        if order is not None:
            if isinstance(order, bool) or not isinstance(order, (int, np.integer)):
                raise InvalidArgument(f"order={order!r}: an index number 0 to 4")
            if not x:
                raise NoIndexFile(f"{d}: order={order} needs the index file (index=...)")
            numbers, stopped, stray = _m.list_numbers(d, x, int(order))
            if stray is not None:
                warnings.warn(f"{x}: index {order}: the node at {stray[0]} points at {stray[1]}, "
                              "which is no record of the database; such nodes are left out "
                              "(`merix check` lists them)", stacklevel=4)
            if stopped:
                warnings.warn(f"{x}: list {order}: {stopped} while reading it; the rows are those "
                              "of the nodes before the damage (`merix check` tells more)",
                              stacklevel=4)
            self.numbers = numbers[self.start:self.stop]

    def reads(self, whole_slots: int, read: Callable[..., Tuple[Any, int, int]],
              head: Callable[[Any, int], Any]) -> Iterator[Any]:
        """Runs read(start, stop, nrows, numbers) -> (result, rows, next
        slot position) piece by piece: once without chunks, else per chunk
        (empty chunks left out). `head(result, n)` keeps a result's first n
        rows."""
        chunked = self.chunksize is not None
        left = self.nrows
        if self.numbers is not None:
            nums = self.numbers
            step = self.chunksize or len(nums) or 1
            at = 0
            while True:
                result, rows, _ = read(0, -1, -1, nums[at:at + step])
                if left is not None and rows > left:
                    result, rows = head(result, left), left
                if rows or not chunked:
                    yield result
                at += step
                if left is not None:
                    left -= rows
                if not chunked or at >= len(nums) or (left is not None and left <= 0):
                    return
        stop = whole_slots if self.stop is None else min(self.stop, whole_slots)
        at = min(self.start, stop)
        while True:
            if left is None:
                want = self.chunksize
            else:
                want = left if self.chunksize is None else min(left, self.chunksize)
            result, rows, at = read(at, stop, -1 if want is None else want, None)
            if rows or not chunked:
                yield result
            if left is not None:
                left -= rows
            if not chunked or at >= stop or rows < want or (left is not None and left <= 0):
                return


class Chunks:
    """The iterator read_frame and read_array return with `chunksize`: frames
    (or arrays) one after the other; also a context manager, as pandas'
    chunked readers are. Nothing is held open between chunks."""

    def __init__(self, pieces: Iterator[Any]) -> None:
        self._pieces = pieces

    def __iter__(self) -> "Chunks":
        return self

    def __next__(self) -> Any:
        return next(self._pieces)

    def close(self) -> None:
        self._pieces.close()  # type: ignore[attr-defined]

    def __enter__(self) -> "Chunks":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _answer(pieces: Iterator[Any], chunked: bool, facts: Optional[dict]) -> Any:
    """What read_frame and read_array return: the chunks, or the one piece;
    with the metadata `facts` (not None) beside it, which count the rows of a
    single piece."""
    if chunked:
        return (Chunks(pieces), facts) if facts is not None else Chunks(pieces)
    one = next(pieces)
    if facts is not None:
        facts["rows"] = len(one)
        return one, facts
    return one


_SUFFIX = ("recno", "deleted", "image")


def _frame(columns: dict, deleted: str, index_col: Optional[str], dtype: Any) -> "pandas.DataFrame":
    import pandas as pd

    recno = columns.pop("recno")
    dead = columns.pop("deleted")
    images = columns.pop("image", None)
    if deleted == "include":
        columns["deleted"] = dead
    if images is not None:
        columns["image"] = images
    if index_col == "recno":
        frame = pd.DataFrame(columns, index=pd.Index(recno, name="recno"), copy=False)
    else:
        frame = pd.DataFrame({"recno": recno, **columns}, copy=False)
    if dtype is not None:
        if isinstance(dtype, dict):
            dtype = dict(dtype)
            if index_col == "recno" and "recno" in dtype:
                frame.index = frame.index.astype(dtype.pop("recno"))
            frame = frame.astype(dtype)
        else:  # one type for every field
            frame = frame.astype({c: dtype for c in frame.columns if c not in _SUFFIX})
    if index_col not in (None, "recno"):
        frame = frame.set_index(index_col)
    return frame


def _check_frame_options(lay: Optional[Layout], index_col: Any, dtype: Any,
                         columns: Optional[Sequence[str]], image: bool) -> None:
    known = set(lay.names if lay else ()) | {"recno", "deleted"} | ({"image"} if image else set())
    if columns is not None:
        known &= set([columns] if isinstance(columns, str) else columns) | {"recno", "deleted", "image"}
    if index_col is not None and index_col not in known:
        raise LayoutError(f"index_col={index_col!r}: the record number (\"recno\") or a column read")
    if isinstance(dtype, dict):
        unknown = [c for c in dtype if c not in known]
        if unknown:
            raise LayoutError(f"dtype: no column named {', '.join(map(repr, unknown))}")


def _metadata(d: str, x: str, lay: Optional[Layout], encoding: str, errors: str) -> dict:
    facts = info(d, x or False, encoding=encoding, errors=errors)
    found = verify(d, x or False)
    facts.update(layout=lay, findings=found, sound=not found, rows=None)
    return facts


def read_frame(db: PathName, layout: Optional[LayoutSpec] = None, index: Optional[PathName] = None,
               deleted: str = "exclude", *, encoding: str = "cp1252", errors: str = "strict",
               image: bool = False, columns: Optional[Sequence[str]] = None,
               start: Optional[int] = None, stop: Optional[int] = None,
               nrows: Optional[int] = None, chunksize: Optional[int] = None,
               order: Optional[int] = None, index_col: Optional[str] = "recno",
               dtype: Any = None, metadata: bool = False) -> Any:
    """The records of database file `db` as a pandas DataFrame, one row per
    record in file order, indexed by record number ("recno").

    `layout` names the columns (a :class:`Layout`, its text form or a JSON
    layout file); by default the key segments stored in the index file
    `index`. `deleted`: "exclude" (default) leaves deleted records out,
    "include" keeps them and adds a boolean column "deleted", "only" gives
    the deleted records alone. Integer fields become int16/int32/uint32
    columns, f32 fields float32 columns with the stored bits, text fields
    str (through `encoding` and `errors`), bytes fields bytes. image=True adds
    the whole record image as a bytes column "image" (write_frame starts from
    it, so fields no layout names survive a round trip).

    As in pandas' readers: `columns` decodes only the fields it names (in
    that order). `start`/`stop` are 0-based slot positions, half-open like a
    slice, counting every slot, deleted or not (record number = position +
    1), so ranges partition the file; `nrows` caps the rows returned.
    `chunksize` returns an iterator of frames of at most that many rows, each
    read in one pass over its part of the file. `order=N` gives the rows in
    the order of index N's list (ties as the list holds them), the list
    walked once; `start`/`stop` and `chunksize` then count its nodes.
    `index_col`: "recno" (default), a column to index by (the record number
    stays a column), or None for a RangeIndex. `dtype`: a type for every
    field or a dict by column ("category", "string", "float64", ...).
    metadata=True returns (frame, facts): the headers' facts (as
    :func:`info`), the layout, the rows returned and the verifier's
    findings ("findings", "sound")."""
    d, x = _paths(db, index)
    lay = _layout(d, x, layout, encoding, errors)
    if lay is None and not image:
        raise LayoutError(f"{d}: no layout given and no key segments stored to take one from; "
                          "give a layout or image=True")
    fields = _wanted(lay, columns)
    _check_frame_options(lay, index_col, dtype, columns, image)
    mode = _mode(deleted)
    plan = _Plan(d, x, start, stop, nrows, chunksize, order)
    d, x = _lasting(d, x, chunksize)
    notes: List[bool] = []

    def read(a: int, b: int, n: int, numbers: Optional[np.ndarray]) -> Tuple[Any, int, int]:
        cols, rows, disagrees, journal, after = _m.read_columns(
            d, x, lay._c if lay else None, fields, mode, image, a, b, n, numbers)
        if not notes:
            notes.append(True)
            _notes(d, disagrees, journal, 5)
        return _frame(cols, deleted, index_col, dtype), rows, after

    whole = _m.info(d, x)["whole_slots"]
    frames = plan.reads(max(whole, 0), read, lambda f, k: f.iloc[:k])
    facts = _metadata(d, x, lay, encoding, errors) if metadata else None
    return _answer(frames, chunksize is not None, facts)


def _dtype(lay: Optional[Layout], fields: Optional[List[int]], deleted: str, image: bool,
           record_size: int) -> np.dtype:
    names, formats = ["recno"], ["<i4"]
    if lay is not None:
        widen = 4 if lay.errors == "escape" else 1
        for i in range(len(lay.fields)) if fields is None else fields:
            f = lay.fields[i]
            names.append(f.name)
            formats.append({"i16": "<i2", "i32": "<i4", "u32": "<u4", "f32": "<f4", "char": f"U{widen}",
                            "str": f"U{f.length * widen}", "bytes": f"V{f.length}"}[f.type])
    if deleted == "include":
        names.append("deleted")
        formats.append("?")
    if image:
        names.append("image")
        formats.append(f"V{record_size}")
    return np.dtype({"names": names, "formats": formats})


def read_array(db: PathName, layout: Optional[LayoutSpec] = None, index: Optional[PathName] = None,
               deleted: str = "exclude", *, encoding: str = "cp1252", errors: str = "strict",
               image: bool = False, columns: Optional[Sequence[str]] = None,
               start: Optional[int] = None, stop: Optional[int] = None,
               nrows: Optional[int] = None, chunksize: Optional[int] = None,
               order: Optional[int] = None, metadata: bool = False) -> Any:
    """The records of `db` as a numpy structured array: a field "recno"
    (int32), one field per layout field (i16 "<i2", i32 "<i4", u32 "<u4", f32
    "<f4" with the stored bits, char and str fixed-width "U" text, bytes
    "V" raw bytes), "deleted" (bool) with deleted="include", and "image"
    ("V" of the record size) with image=True. Arguments as for
    :func:`read_frame` (`columns`, `start`, `stop`, `nrows`, `chunksize`
    giving an iterator of arrays, `order`, `metadata`)."""
    d, x = _paths(db, index)
    facts0 = _m.info(d, x)
    size = facts0["record_size"]
    lay = resolve_layout(layout, d, x or None, size, encoding=encoding, errors=errors)
    fields = _wanted(lay, columns)
    dt = _dtype(lay, fields, deleted, image, size)
    spec = []
    for name in dt.names:
        sub, at = dt.fields[name][:2]
        if name == "recno":
            fi = -1
        elif name == "deleted" and deleted == "include":
            fi = -2
        elif name == "image" and image:
            fi = -3
        else:
            fi = lay.names.index(name)
        spec.append((fi, at, sub.kind, sub.itemsize))
    mode = _mode(deleted)
    plan = _Plan(d, x, start, stop, nrows, chunksize, order)
    d, x = _lasting(d, x, chunksize)
    whole = max(facts0["whole_slots"], 0)
    notes: List[bool] = []

    def read(a: int, b: int, n: int, numbers: Optional[np.ndarray]) -> Tuple[Any, int, int]:
        rows_max = len(numbers) if numbers is not None else (b - a if n < 0 else min(n, b - a))
        out = np.zeros(max(rows_max, 0), dtype=dt)
        rows, disagrees, journal, after, kept = _m.read_into(
            d, x, lay._c if lay else None, mode, out, spec, a, b, n, numbers)
        if not notes:
            notes.append(True)
            _notes(d, disagrees, journal, 5)
        if kept is not None and rows < len(out):
            out = out[kept]
        elif rows < len(out):
            out = out[:rows].copy()
        return out, rows, after

    arrays = plan.reads(whole, read, lambda a, k: a[:k].copy())
    facts = _metadata(d, x, lay, encoding, errors) if metadata else None
    return _answer(arrays, chunksize is not None, facts)


def _write_columns(frame: "pandas.DataFrame", lay: Layout, na_rep: str) -> List[Tuple[int, Any]]:
    columns = []
    for i, f in enumerate(lay.fields):
        if f.name not in frame.columns:
            continue
        col = frame[f.name]
        if f.type in ("i16", "i32", "u32"):
            if col.isna().any():
                raise LayoutError(f"{f.name}: missing values")
            values = col.to_numpy()
            if values.dtype.kind == "b" or (values.dtype.kind == "O"
                                            and any(isinstance(v, (bool, np.bool_)) for v in values)):
                raise LayoutError(f"{f.name}: expected whole numbers, got booleans")
            if values.dtype.kind not in "iu":
                if values.dtype.kind == "f" and not np.all(np.mod(values, 1) == 0):
                    raise LayoutError(f"{f.name}: values that are not whole numbers")
                if values.dtype.kind == "O":
                    values = np.array([int(v) for v in values], dtype=np.int64)
            if values.dtype.kind == "u" and values.dtype.itemsize == 8 and values.max(initial=0) > 2**63 - 1:
                raise LayoutError(f"{f.name}: values out of range for {f.type}")
            columns.append((i, np.ascontiguousarray(values, dtype=np.int64)))
        elif f.type == "f32":
            columns.append((i, np.ascontiguousarray(col.to_numpy(), dtype=np.float32)))
        elif f.type in ("str", "char"):
            # A missing text (NaN, None, pd.NA: an empty CSV cell) is written as na_rep.
            missing = col.isna()
            values = col.to_list()
            if missing.any():
                values = [na_rep if m else v for v, m in zip(values, missing.to_numpy())]
            columns.append((i, values))
        else:
            columns.append((i, col.to_list()))
    return columns


def _uncovered(lay: Layout) -> List[Tuple[int, int]]:
    """The byte ranges [a, b) of a record no field of `lay` covers."""
    covered = np.zeros(lay.record_size, dtype=bool)
    for f in lay.fields:
        covered[f.offset:f.offset + f.length] = True
    out, at = [], 0
    while at < lay.record_size:
        if covered[at]:
            at += 1
            continue
        end = at
        while end < lay.record_size and not covered[end]:
            end += 1
        out.append((at, end))
        at = end
    return out


def _prepare(frame: "pandas.DataFrame", lay: Layout, zero_fill: bool, na_rep: str,
             first: int) -> Tuple[List[Tuple[int, Any]], Optional[List[bytes]], int]:
    """The columns, base images and row count of one frame, as the extension
    takes them, after the checks a frame must pass."""
    import pandas as pd

    if not isinstance(frame, pd.DataFrame):
        raise InvalidArgument(f"chunk {first}: a DataFrame, not {type(frame).__name__}")
    names = [n for n in (frame.index.names or []) if n in lay.names and n not in frame.columns]
    if names:  # read with index_col=<a field>: the field comes back from the index
        frame = frame.reset_index(names)
    unknown = [c for c in frame.columns if c not in lay.names and c not in ("image", "deleted", "recno")]
    if unknown:
        raise LayoutError(f"columns not in the layout: {', '.join(map(str, unknown))}")
    missing = [n for n in lay.names if n not in frame.columns]
    if "image" not in frame.columns:
        if missing or not lay.names:
            raise LayoutError("no column for " + (", ".join(missing) or "any field")
                              + " (and no image column to start from)")
        gaps = _uncovered(lay) if len(frame) else []
        if gaps and not zero_fill:
            where = ", ".join(f"{a}" if b == a + 1 else f"{a}-{b - 1}" for a, b in gaps)
            raise LayoutError(
                f"the layout leaves bytes {where} of the {lay.record_size}-byte record to no field, "
                "and the frame has no image column to take them from: they would be written as "
                "zero bytes. Read the frame with image=True to keep them, give a layout that "
                "covers the record, or pass zero_fill=True if zeros are what they should hold")
    if "deleted" in frame.columns and frame["deleted"].astype(bool).any():
        raise InvalidArgument("the frame holds deleted records; the bulk writer appends live ones")
    bases = frame["image"].to_list() if "image" in frame.columns else None
    return _write_columns(frame, lay, na_rep), bases, len(frame)


KeyDefinitions = Union[None, PathName, Sequence[Tuple[int, int, int, str, int, int]]]
Frames = Union["pandas.DataFrame", Iterable["pandas.DataFrame"]]


def write_frame(frame: Frames, db: PathName, layout: Optional[LayoutSpec] = None,
                index: Optional[PathName] = None, *, size: Optional[int] = None,
                keys: KeyDefinitions = None, encoding: str = "cp1252",
                errors: str = "strict", na_rep: str = "", zero_fill: bool = False) -> int:
    """Appends the rows of `frame` to database file `db` (and its index file
    `index`) through the bulk writer: both files end byte-identical to one
    ADDRECORD per row, in row order. Returns the number of records appended.

    `frame` is a DataFrame or an iterable of them (chunks, e.g. from
    read_frame(chunksize=...) or pandas.read_csv(chunksize=...)): every chunk
    goes into the same one replacement of the pair, and the files end as one
    frame of all the rows would leave them. One chunk is held in memory at a
    time; the records of the others wait in a temporary file beside the
    database until every chunk is checked, so the chunks may come from the
    very files being written.

    Each row becomes an image: the bytes of its "image" column when there is
    one (as read_frame(image=True) gives), with every layout field that has a
    column written over it. Without an image column the layout must cover
    every byte of the record, or zero_fill=True must say that the bytes no
    field covers may be written as zeros. A missing text value (NaN, None)
    is written as `na_rep` (default: empty). `layout` as for read_frame (by
    default the key segments of `index`, or of `keys`). A missing `db` is
    created with record size `size` (default: the image column's, or the
    Layout object's) and, with `index`, an index file holding the key
    definitions `keys`: a list of (index, entry, type, name, offset, length)
    as CREATEINDEX takes them, or the path of an index file to copy them
    from. Every value is checked before anything is written: a value that
    does not fit its field (in whichever chunk) raises LayoutError and leaves
    the files as they were."""
    import itertools

    import pandas as pd

    chunks: Iterator[Any] = iter([frame] if isinstance(frame, pd.DataFrame) else frame)
    head = next(chunks, None)
    d, x = _paths(db, index)
    create = not os.path.exists(d)
    key_defs = _key_definitions(keys, encoding, errors, x)
    if create:
        if x and os.path.exists(x):
            raise CannotOpen(f"{x} exists but {d} does not: not a pair to create")
        if size is None:
            if isinstance(layout, Layout):
                size = layout.record_size
            elif isinstance(head, pd.DataFrame) and "image" in head.columns and len(head):
                size = len(head["image"].iloc[0])
            else:
                raise InvalidArgument(f"{d} does not exist: give its record size (size=...)")
    else:
        size = _m.info(d, x if x and os.path.exists(x) else "")["record_size"]
    lay: Optional[Layout]
    if isinstance(layout, Layout):
        lay = layout
    elif layout is not None:
        lay = Layout(layout, size, encoding=encoding, errors=errors)
    elif not create and x and os.path.exists(x):
        lay = Layout.from_segments(d, x, size, encoding=encoding, errors=errors)
    else:
        lay = Layout.from_key_definitions(key_defs, size, encoding=encoding, errors=errors)

    def prepared() -> Iterator[Tuple[List[Tuple[int, Any]], Optional[List[bytes]], int]]:
        first = 0
        for f in itertools.chain([] if head is None else [head], chunks):
            p = _prepare(f, lay, zero_fill, na_rep, first)
            first += p[2]
            yield p

    # From the second chunk on, the images wait in a spool file beside the
    # database (or in the temporary directory) until every chunk is checked.
    try:
        fd, spool = tempfile.mkstemp(prefix=".merix-chunks-", dir=os.path.dirname(os.path.abspath(d)))
    except OSError:
        fd, spool = tempfile.mkstemp(prefix="merix-chunks-")
    os.close(fd)
    try:
        return _m.append(d, size, x, lay._c, prepared(), key_defs, create, spool)
    finally:
        os.remove(spool)


def _key_definitions(keys: KeyDefinitions, encoding: str = "cp1252", errors: str = "strict",
                     target: str = "") -> List[Tuple[int, int, int, bytes, int, int]]:
    """Key definitions as CREATEINDEX takes them, their names as the index
    file stores them (bytes in its code page): from a list (str names
    encoded through `encoding`, bytes as they are), or copied byte for byte
    from the header of an index file (whose names must decode, as a reader
    decodes them)."""
    if keys is None:
        return []
    if isinstance(keys, (list, tuple)):
        return [(int(i), int(e), int(t),
                 n if isinstance(n, bytes) else
                 _m.encode_name(str(n), encoding, errors, f"{target}: index {i}, key segment {e}"),
                 int(o), int(n_)) for i, e, t, n, o, n_ in keys]
    import struct

    from . import _headers as H
    path = os.fspath(keys)
    with open(path, "rb") as f:
        head = f.read(H.INDEX_HEADER_BYTES)
    if len(head) < H.INDEX_HEADER_BYTES:
        raise CannotOpen(f"{path}: not an index file")
    out = []
    for i in range(H.INDEXES):
        for j in range(H.SEGMENTS):
            at = H.LIST_HEADER_BYTES * i + 88 + H.SEGMENT_BYTES * j
            if struct.unpack_from("<h", head, at)[0] == 0:
                continue
            name = head[at + 2:at + 44].split(b"\0", 1)[0]
            _m.segment_name(name, encoding, errors, path, i, j)  # raises when it does not decode
            offset, length, type_ = struct.unpack_from("<iih", head, at + 44)
            out.append((i, j, type_, name, offset, length))
    return out


def verify(db: PathName, index: Optional[PathName] = None) -> List[Finding]:
    """Every inconsistency the verifier finds in the pair, read-only (an
    empty list for a sound pair). Raises CannotOpen when `db` is not readable
    or not a database file."""
    d, x = _paths(db, index)
    opened, error, findings, _, _ = _m.verify(d, x)
    if not opened:
        raise CannotOpen(error)
    return [Finding(*f) for f in findings]


def info(db: PathName, index: Optional[PathName] = None, *, encoding: str = "cp1252",
         errors: str = "strict") -> dict:
    """What the headers of the pair say (record count, deletions, record size,
    whole slots, the key segments), read-only. Segment names decode through
    `encoding` and `errors` (the file's code page), as text fields do."""
    d, x = _paths(db, index)
    problem = H.index_header_problem(x) if x else None
    if problem is not None:
        raise CannotOpen(problem)
    facts = _m.info(d, x)
    facts["segments"] = [(i, e, t, _m.segment_name(n, encoding, errors, x, i, e), o, n_)
                         for i, e, t, n, o, n_ in facts["segments"]]
    return facts
