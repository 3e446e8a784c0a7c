"""Whole files at once: read into pandas or numpy, append a DataFrame,
verify a pair.

The readers open both files read-only (they never write a byte, so they
work on read-only files and media) and read the database file once, in large
sequential reads, filling the columns in C++. They take no registry slot.
"""

from __future__ import annotations

import os
import warnings
from typing import TYPE_CHECKING, Any, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

from . import _headers as H
from . import _merix as _m
from .errors import CannotOpen, InvalidArgument, LayoutError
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


def _mode(deleted: str) -> int:
    try:
        return _MODES[deleted]
    except KeyError:
        raise InvalidArgument(f"deleted={deleted!r}: exclude, include or only") from None


def _notes(db: str, disagrees: bool, journal: bool) -> None:
    if journal:
        warnings.warn(f"{db}: an interrupted purge left its journal beside the file; these are the "
                      "files as they were before it (the library's next open, or `merix recover`, "
                      "completes it)", stacklevel=3)
    if disagrees:
        warnings.warn(f"{db}: the header's record count disagrees with the file's length; every "
                      "whole slot was read (`merix repair --count` writes the count back)",
                      stacklevel=3)


def _layout(db: str, idx: str, layout: Optional[LayoutSpec], encoding: str, errors: str) -> Optional[Layout]:
    size = _m.info(db, idx)["record_size"]
    return resolve_layout(layout, db, idx or None, size, encoding=encoding, errors=errors)


def read_frame(db: PathName, layout: Optional[LayoutSpec] = None, index: Optional[PathName] = None,
               deleted: str = "exclude", *, encoding: str = "cp1252", errors: str = "strict",
               image: bool = False) -> "pandas.DataFrame":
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
    it, so fields no layout names survive a round trip)."""
    import pandas as pd

    d, x = _paths(db, index)
    lay = _layout(d, x, layout, encoding, errors)
    if lay is None and not image:
        raise LayoutError(f"{d}: no layout given and no key segments stored to take one from; "
                          "give a layout or image=True")
    columns, rows, disagrees, journal = _m.read_columns(d, x, lay._c if lay else None,
                                                         _mode(deleted), image)
    _notes(d, disagrees, journal)
    recno = columns.pop("recno")
    dead = columns.pop("deleted")
    images = columns.pop("image", None)
    if deleted == "include":
        columns["deleted"] = dead
    if images is not None:
        columns["image"] = images
    frame = pd.DataFrame(columns, index=pd.Index(recno, name="recno"), copy=False)
    return frame


def _dtype(lay: Optional[Layout], deleted: str, image: bool, record_size: int) -> np.dtype:
    names, formats = ["recno"], ["<i4"]
    if lay is not None:
        widen = 4 if lay.errors == "escape" else 1
        for f in lay.fields:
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
               image: bool = False) -> np.ndarray:
    """The records of `db` as a numpy structured array: a field "recno"
    (int32), one field per layout field (i16 "<i2", i32 "<i4", u32 "<u4", f32
    "<f4" with the stored bits, char and str fixed-width "U" text, bytes
    "V" raw bytes), "deleted" (bool) with deleted="include", and "image"
    ("V" of the record size) with image=True. Arguments as for
    :func:`read_frame`."""
    d, x = _paths(db, index)
    info = _m.info(d, x)
    lay = resolve_layout(layout, d, x or None, info["record_size"], encoding=encoding, errors=errors)
    dt = _dtype(lay, deleted, image, info["record_size"])
    out = np.zeros(max(info["whole_slots"], 0), dtype=dt)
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
    rows, disagrees, journal = _m.read_into(d, x, lay._c if lay else None, _mode(deleted), out, spec)
    _notes(d, disagrees, journal)
    if rows < len(out):
        out = out[:rows].copy()
    return out


def _write_columns(frame: "pandas.DataFrame", lay: Layout) -> List[Tuple[int, Any]]:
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
        else:
            columns.append((i, col.to_list()))
    return columns


KeyDefinitions = Union[None, PathName, Sequence[Tuple[int, int, int, str, int, int]]]


def write_frame(frame: "pandas.DataFrame", db: PathName, layout: Optional[LayoutSpec] = None,
                index: Optional[PathName] = None, *, size: Optional[int] = None,
                keys: KeyDefinitions = None, encoding: str = "cp1252",
                errors: str = "strict") -> int:
    """Appends the rows of `frame` to database file `db` (and its index file
    `index`) through the bulk writer: both files end byte-identical to one
    ADDRECORD per row, in row order. Returns the number of records appended.

    Each row becomes an image: the bytes of its "image" column when there is
    one (as read_frame(image=True) gives), else zero bytes, with every layout
    field that has a column written over it. `layout` as for read_frame (by
    default the key segments of `index`, or of `keys`). A missing `db` is
    created with record size `size` (default: the image column's, or the
    Layout object's) and, with `index`, an index file holding the key
    definitions `keys`: a list of (index, entry, type, name, offset, length)
    as CREATEINDEX takes them, or the path of an index file to copy them
    from. Every value is checked before anything is written: a value that
    does not fit its field raises LayoutError and leaves the files as they
    were."""
    d, x = _paths(db, index)
    create = not os.path.exists(d)
    key_defs = _key_definitions(keys, encoding, errors, x)
    if create:
        if x and os.path.exists(x):
            raise CannotOpen(f"{x} exists but {d} does not: not a pair to create")
        if size is None:
            if isinstance(layout, Layout):
                size = layout.record_size
            elif "image" in frame.columns and len(frame):
                size = len(frame["image"].iloc[0])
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
    unknown = [c for c in frame.columns if c not in lay.names and c not in ("image", "deleted")]
    if unknown:
        raise LayoutError(f"columns not in the layout: {', '.join(map(str, unknown))}")
    missing = [n for n in lay.names if n not in frame.columns]
    if "image" not in frame.columns and (missing or not lay.names):
        raise LayoutError("no column for " + (", ".join(missing) or "any field")
                          + " (and no image column to start from)")
    if "deleted" in frame.columns and frame["deleted"].astype(bool).any():
        raise InvalidArgument("the frame holds deleted records; the bulk writer appends live ones")
    bases = frame["image"].to_list() if "image" in frame.columns else None
    return _m.append(d, size, x, lay._c, _write_columns(frame, lay), bases, len(frame), key_defs,
                     create)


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
