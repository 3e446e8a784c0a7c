"""Many pairs at once: a Dask DataFrame over a list or glob of database
files, one partition per record range of a file.

Needs Dask (Debian: python3-dask; python3-distributed for a cluster). The
rest of the package does not: ``import merix`` works without it.
"""

from __future__ import annotations

import glob
import os
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

try:
    import dask.dataframe as dd
    from dask.dataframe.utils import clear_known_categories
except ImportError as e:  # pragma: no cover - depends on the machine
    raise ImportError(
        "merix.dask needs Dask's DataFrame: install Debian's python3-dask (and python3-distributed "
        "for a cluster), or `pip install \"dask[dataframe]\" distributed`") from e

import pandas as pd

from . import _merix as _m
from .errors import CannotOpen, InvalidArgument, LayoutError, NoIndexFile
from .files import PathName, read_frame
from .layout import Layout, LayoutSpec, resolve_layout

__all__ = ["read_dask", "find_index"]

_SLOT_EXTRA = 5  # the mark before each record


def find_index(db: PathName) -> Optional[str]:
    """The index file beside database file `db` as the tool finds it (same
    stem, ".idx" in any case), or None."""
    found = _m.find_index_beside(os.fspath(db))
    return found or None


def _expand(paths: Union[PathName, Sequence[PathName]]) -> List[str]:
    items = [paths] if isinstance(paths, (str, os.PathLike)) else list(paths)
    out: List[str] = []
    for p in items:
        p = os.fspath(p)
        if glob.has_magic(p):
            hits = sorted(glob.glob(p))
            if not hits:
                raise CannotOpen(f"{p}: no file matches")
            out.extend(hits)
        else:
            out.append(p)
    if not out:
        raise InvalidArgument("no database files given")
    return out


def _spec(lay: Layout) -> str:
    return ",".join(f"{f.name}:{f.type}:{f.offset}:{f.length}" for f in lay.fields)


def _parse_size(value: Union[int, str]) -> int:
    if isinstance(value, str):
        text = value.strip().upper().replace(" ", "")
        for suffix, mult in (("GIB", 2**30), ("MIB", 2**20), ("KIB", 2**10), ("GB", 10**9),
                             ("MB", 10**6), ("KB", 10**3), ("B", 1)):
            if text.endswith(suffix):
                return int(float(text[:-len(suffix)]) * mult)
        return int(text)
    return int(value)


class _ReadPart:
    """Reads one partition: (database, index, start, stop) -> DataFrame.
    Picklable (plain values only), and projectable: Dask hands it the
    columns a computation needs, and only those fields are decoded."""

    def __init__(self, spec: Optional[str], record_size: int, options: Dict[str, Any],
                 columns: Optional[List[str]], recno: bool, source: bool) -> None:
        self.spec = spec
        self.record_size = record_size
        self.options = options
        self._columns = columns
        self.recno = recno
        self.source = source

    @property
    def columns(self) -> Optional[List[str]]:
        return self._columns

    def project_columns(self, columns: Sequence[str]) -> "_ReadPart":
        if self._columns is not None and list(columns) == self._columns:
            return self
        return _ReadPart(self.spec, self.record_size, self.options, list(columns), self.recno,
                         self.source)

    def __call__(self, part: Tuple[str, str, int, int, Any]) -> pd.DataFrame:
        db, idx, start, stop, _ = part
        wanted = self._columns
        fields = None if wanted is None else [c for c in wanted if c not in ("recno", "source")]
        frame = read_frame(db, layout=self.spec or "bytes", index=idx or False, start=start,
                           stop=None if stop < 0 else stop, columns=fields, **self.options)
        if self.recno and (wanted is None or "recno" in wanted):
            frame["recno"] = frame.index.to_numpy()
        if self.source and (wanted is None or "source" in wanted):
            frame["source"] = db
        if wanted is not None:
            frame = frame[wanted]
        return frame


def read_dask(paths: Union[PathName, Sequence[PathName]], layout: Optional[LayoutSpec] = None, *,
              index: Union[None, PathName, Sequence[Optional[PathName]]] = None,
              deleted: str = "exclude", columns: Optional[Sequence[str]] = None,
              partition_records: Optional[int] = None,
              partition_bytes: Union[int, str] = "64MiB", recno: bool = False,
              source: bool = False, image: bool = False, dtype: Any = None,
              order: Optional[int] = None, encoding: str = "cp1252",
              errors: str = "strict") -> "dd.DataFrame":
    """The records of many database files as one Dask DataFrame.

    `paths`: a database file, a glob ("data/*.DB") or a list of them. Each
    file is split into partitions of `partition_records` slots (or of about
    `partition_bytes` bytes of the file, default 64 MiB), each read by
    :func:`merix.read_frame` over its slot range on whichever worker runs
    it. `index`: each database's index file; by default the one beside it
    that the tool finds (same stem, ".idx" in any case), else one path per
    database. `layout` as for read_frame, the same for every file (by
    default the key segments stored in the first file's index file). Only
    the columns a computation uses are decoded (`columns` limits them from
    the start). The frame is indexed by record number; with one file the
    divisions are known. recno=True adds the record number as a column,
    source=True the database file's path (column "source"). order=N reads
    each file in the order of index N's list: its partitions are ranges of
    the list's nodes, files one after the other (divisions unknown).
    `deleted`, `image`, `dtype`, `encoding` and `errors` as for read_frame."""
    dbs = _expand(paths)
    if index is None:
        idxs = [find_index(d) or "" for d in dbs]
    elif isinstance(index, (str, os.PathLike)):
        if len(dbs) != 1:
            raise InvalidArgument(f"index= names one index file, for {len(dbs)} database files: "
                                  "give a list with one per database, or None to find each beside it")
        idxs = [os.fspath(index)]
    else:
        idxs = ["" if i is None else os.fspath(i) for i in index]
        if len(idxs) != len(dbs):
            raise InvalidArgument(f"{len(idxs)} index files for {len(dbs)} database files")
    facts = [_m.info(d, x) for d, x in zip(dbs, idxs)]
    size = facts[0]["record_size"]
    for d, f in zip(dbs, facts):
        if f["record_size"] != size:
            raise LayoutError(f"{d} holds {f['record_size']}-byte records, {dbs[0]} {size}-byte "
                              "ones: one layout cannot read both")
    lay = resolve_layout(layout, dbs[0], idxs[0] or None, size, encoding=encoding, errors=errors)
    if lay is None and not image:
        raise LayoutError(f"{dbs[0]}: no layout given and no key segments stored to take one from; "
                          "give a layout or image=True")
    spec = _spec(lay) if lay is not None else ""
    if partition_records is not None:
        per = int(partition_records)
    else:
        per = _parse_size(partition_bytes) // (size + _SLOT_EXTRA)
    if per < 1:
        raise InvalidArgument("a partition must hold at least one record")

    parts: List[Tuple[str, str, int, int, Any]] = []
    for d, x, f in zip(dbs, idxs, facts):
        # The files' sizes and times make part of each task's key, so a file
        # changed since is never answered from results a cluster still holds.
        stamp = tuple((st.st_size, st.st_mtime_ns)
                      for st in map(os.stat, [d] + ([x] if x else [])))
        if order is not None and not x:
            raise NoIndexFile(f"{d}: order={order} needs its index file (none beside it)")
        # A list holds a node per counted record; its last range is open, so
        # a list that holds more (damage) loses nothing.
        slots = max(f["records"] if order is not None else f["whole_slots"], 0)
        cuts = list(range(0, max(slots, 1), per))
        for k, a in enumerate(cuts):
            b = min(a + per, slots) if order is None or k + 1 < len(cuts) else -1
            parts.append((os.path.abspath(d), os.path.abspath(x) if x else "", a, b, stamp))

    options = dict(deleted=deleted, image=image, dtype=dtype, order=order, encoding=encoding,
                   errors=errors)
    wanted = None if columns is None else list(columns)
    if wanted is not None:
        if recno and "recno" not in wanted:
            wanted.append("recno")
        if source and "source" not in wanted:
            wanted.append("source")
    reader = _ReadPart(spec, size, options, wanted, recno, source)
    meta = reader((parts[0][0], parts[0][1], 0, 0, None))
    meta = clear_known_categories(meta, index=True)
    divisions = None
    if len(dbs) == 1 and order is None:
        cuts = [p[2] + 1 for p in parts]
        divisions = tuple(cuts + [max(parts[-1][3], cuts[-1])])
    return dd.from_map(reader, parts, meta=meta, divisions=divisions, label="read-merix",
                       enforce_metadata=False)
