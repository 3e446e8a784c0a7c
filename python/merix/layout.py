"""Layouts: how a record image splits into named fields.

The same component as the ``merix`` tool parses and applies them (the
extension binds it), so a layout means the same here and there:

- a text of ``name:type:offset[:length]`` fields separated by commas, e.g.
  ``"name:str:0:24,age:i16:40,salary:f32:42"``;
- a JSON layout file (a path), as the tool reads it;
- by default, the key segments stored in the index file.

Types: ``i16``, ``i32``, ``u32`` (little-endian integers), ``f32`` (a 32-bit
float, read and written with its bits unchanged), ``char`` (one character),
``str`` (NUL-terminated text of at most `length` bytes), ``bytes`` (`length`
raw bytes, as Python ``bytes``).
"""

from __future__ import annotations

import collections
import os
from typing import Any, Dict, Iterable, List, Mapping, NamedTuple, Optional, Sequence, Tuple, Union

from . import _headers as H
from . import _merix as _m
from .errors import CannotOpen, InvalidArgument, LayoutError

ERRORS = ("strict", "replace", "escape")


class Field(NamedTuple):
    """One field of a layout."""
    name: str
    type: str
    offset: int
    length: int


LayoutSpec = Union["Layout", str, "os.PathLike[str]", Sequence[str]]


class Layout:
    """A parsed layout for records of `record_size` bytes, with the text
    `encoding` (default cp1252) and `errors` policy (``"strict"``,
    ``"replace"`` or ``"escape"``) its text fields use."""

    def __init__(self, spec: Union[str, "os.PathLike[str]", Sequence[str]], record_size: int,
                 *, encoding: str = "cp1252", errors: str = "strict") -> None:
        if errors not in ERRORS:
            raise InvalidArgument(f"errors={errors!r}: strict, replace or escape")
        if not isinstance(spec, str) and not isinstance(spec, os.PathLike):
            spec = ",".join(spec)
        text = os.fspath(spec)
        if isinstance(spec, os.PathLike) or text.lower().endswith(".json") or ":" not in text:
            self._c = _m.Layout.from_json_file(text, record_size, encoding, errors)
        else:
            self._c = _m.Layout.parse(text, record_size, encoding, errors)
        self._init(record_size, encoding, errors)

    @classmethod
    def from_segments(cls, db_path: str, index_path: str, record_size: Optional[int] = None, *,
                      only: Optional[int] = None, encoding: str = "cp1252",
                      errors: str = "strict") -> "Layout":
        """The default layout: the key segments stored in the index file of the
        pair, one field per distinct segment in offset order, named after the
        segments (the tool's default). With `only`, the segments of that index
        in segment order (the fields a search image of that index fills).
        Segment names are stored in the file's code page: they decode through
        `encoding` and `errors` as text fields do."""
        if errors not in ERRORS:
            raise InvalidArgument(f"errors={errors!r}: strict, replace or escape")
        problem = H.index_header_problem(os.fspath(index_path))
        if problem is not None:
            raise CannotOpen(problem)
        if record_size is None:
            record_size = _m.info(os.fspath(db_path), os.fspath(index_path))["record_size"]
        self = cls.__new__(cls)
        self._c = _m.Layout.from_index(os.fspath(db_path), os.fspath(index_path), record_size,
                                      -1 if only is None else only, encoding, errors)
        self._init(record_size, encoding, errors)
        return self

    @classmethod
    def from_key_definitions(cls, keys: Iterable[Tuple[int, int, int, str, int, int]],
                             record_size: int, *, encoding: str = "cp1252",
                             errors: str = "strict") -> "Layout":
        """The default layout of an index file that would hold these key
        definitions ((index, entry, type, name, offset, length) each; a bytes
        name is as a file stores it, and decodes through `encoding`)."""
        if errors not in ERRORS:
            raise InvalidArgument(f"errors={errors!r}: strict, replace or escape")
        self = cls.__new__(cls)
        keys = [(i, e, t, _m.segment_name(n, encoding, errors, "key definitions", i, e)
                 if isinstance(n, bytes) else n, o, n_) for i, e, t, n, o, n_ in keys]
        self._c = _m.Layout.from_segment_list(keys, record_size, encoding, errors)
        self._init(record_size, encoding, errors)
        return self

    def _init(self, record_size: int, encoding: str, errors: str) -> None:
        self.record_size = record_size
        self.encoding = encoding
        self.errors = errors
        self.fields: List[Field] = [Field(*f) for f in self._c.fields()]
        self.names: List[str] = [f.name for f in self.fields]
        self._tuple = collections.namedtuple("Record", self.names, rename=True)

    def __repr__(self) -> str:
        spec = ",".join(f"{f.name}:{f.type}:{f.offset}:{f.length}" for f in self.fields)
        return f"Layout({spec!r}, {self.record_size}, encoding={self.encoding!r}, errors={self.errors!r})"

    def __len__(self) -> int:
        return len(self.fields)

    def decode(self, image: bytes, as_tuple: bool = False) -> Union[Dict[str, Any], Tuple]:
        """The fields of a record image: a dict by name, or a named tuple."""
        values = self._c.decode(bytes(image))
        return self._tuple(*values) if as_tuple else dict(zip(self.names, values))

    def encode(self, record: Union[Mapping[str, Any], Sequence[Any]], base: Optional[bytes] = None,
               partial: bool = False) -> bytes:
        """A record image from field values (a mapping by name, a named tuple
        or a sequence in field order). Bytes no field covers come from `base`
        (zero bytes by default). Every field must be given unless `partial`."""
        if isinstance(record, Mapping):
            unknown = set(record) - set(self.names)
            if unknown:
                raise LayoutError(f"no field named {', '.join(sorted(map(str, unknown)))}")
            values = [record.get(n, _MISSING) for n in self.names]
        elif hasattr(record, "_fields"):
            values = [getattr(record, n, _MISSING) for n in self.names]
        else:
            values = list(record)
            if len(values) > len(self.names):
                raise LayoutError(f"{len(values)} values for {len(self.names)} fields")
            values += [_MISSING] * (len(self.names) - len(values))
        if not partial:
            missing = [n for n, v in zip(self.names, values) if v is _MISSING]
            if missing:
                raise LayoutError(f"no value for {', '.join(missing)}")
        values = [None if v is _MISSING else v for v in values]
        return self._c.encode(values, b"" if base is None else bytes(base))

    def search_value(self, field: str, value: Any) -> Tuple[int, int, bytes]:
        """(field type code, offset, field bytes) for FINDRECORD."""
        try:
            i = self.names.index(field)
        except ValueError:
            raise LayoutError(f"no field named {field!r}") from None
        f = self.fields[i]
        image = self.encode({field: value}, partial=True)
        code = {"i16": 1, "char": 2, "str": 3, "f32": 4, "u32": 6, "i32": 7}.get(f.type)
        if code is None:
            raise LayoutError(f"FINDRECORD cannot compare a {f.type} field")
        return code, f.offset, image[f.offset:f.offset + f.length]


class _Missing:
    def __repr__(self) -> str:
        return "<missing>"


_MISSING = _Missing()


def resolve_layout(layout: Optional[LayoutSpec], db: str, index: Optional[str], record_size: int,
                   *, encoding: str = "cp1252", errors: str = "strict") -> Optional[Layout]:
    """The layout a Database or read_frame uses: the one given, "bytes" for
    none, or the key segments of the index file (None without one)."""
    if isinstance(layout, Layout):
        return layout
    if isinstance(layout, str) and layout == "bytes":
        return None
    if layout is None:
        if index is None or not os.path.exists(index) or os.path.getsize(index) < 1790:
            return None
        found = Layout.from_segments(db, index, record_size, encoding=encoding, errors=errors)
        return found if found.fields else None
    return Layout(layout, record_size, encoding=encoding, errors=errors)
