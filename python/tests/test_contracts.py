"""What the manual promises about types: the exception classes' places in
the hierarchy, the dtypes of unsigned fields, the widths of escaped text,
and integers that refuse bool."""

import builtins
import os
import re
import struct

import numpy as np
import pandas as pd
import pytest

import merix

DOC = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "docs", "PYTHON.md")
BUILTIN = (KeyError, LookupError, ValueError, IndexError, OSError, UnicodeError)


def documented_errors():
    """(class name, the class the Errors table says it also is, or None)."""
    rows = re.findall(r"^\| `(\w+)` \|[^|]*\|([^|]*)\|$", open(DOC, encoding="utf-8").read(),
                      flags=re.M)
    return [(name, re.sub(r"[` ]", "", also) or None) for name, also in rows]


def test_the_exception_hierarchy_is_the_documented_one():
    rows = documented_errors()
    assert len(rows) >= 13
    for name, also in rows:
        cls = getattr(merix, name)
        assert issubclass(cls, merix.Error), name
        parent = merix.Error if also is None else getattr(merix, also, None) or getattr(builtins, also)
        assert issubclass(cls, parent), (name, also)
        # no builtin kind beyond the documented one (and what it is itself)
        assert {b for b in BUILTIN if issubclass(cls, b)} == \
            {b for b in BUILTIN if issubclass(parent, b)}, name
    exported = {n for n in dir(merix)
                if isinstance(getattr(merix, n), type) and issubclass(getattr(merix, n), merix.Error)}
    assert exported - {"Error"} == {name for name, _ in rows}
    assert issubclass(merix.IndexFileFound, UserWarning)
    assert not issubclass(merix.IndexFileFound, merix.Error)


def test_unsigned_and_signed_fields_keep_their_values():
    merix.setup_database("U.DB", 8)
    values = [(0, -1), (2**31, -32768), (2**32 - 1, 32767)]
    for u, s in values:
        merix.add_record("U.DB", struct.pack("<Ihh", u, s, 0))
    lay = "u:u32:0,s:i16:4"
    arr = merix.read_array("U.DB", layout=lay)
    assert arr.dtype["u"] == np.dtype("<u4") and arr.dtype["s"] == np.dtype("<i2")
    assert [(int(u), int(s)) for u, s in zip(arr["u"], arr["s"])] == values
    df = merix.read_frame("U.DB", layout=lay)
    assert str(df["u"].dtype) == "uint32" and list(df["u"]) == [u for u, _ in values]
    assert merix.Layout(lay, 8).decode(merix.get_last_record("U.DB"))["u"] == 2**32 - 1


def test_escaped_text_fits_its_array_field():
    # every byte escaped: four characters each, a backslash two
    merix.setup_database("E.DB", 9)
    for text in (b"\x81\x8d\x8f\x90", b"\\\\\\\\", b"ok\x81"):
        merix.add_record("E.DB", b"\x9d" + text.ljust(8, b"\0"))
    lay = "c:char:0,t:str:1:4,rest:bytes:5:4"
    arr = merix.read_array("E.DB", layout=lay, errors="escape")
    df = merix.read_frame("E.DB", layout=lay, errors="escape")
    assert arr.dtype["t"] == np.dtype("U16") and arr.dtype["c"] == np.dtype("U4")
    assert list(arr["t"]) == list(df["t"]) == ["\\x81\\x8d\\x8f\\x90", "\\\\" * 4, "ok\\x81"]
    assert list(arr["c"]) == list(df["c"]) == ["\\x9d"] * 3
    image = merix.get_first_record("E.DB")
    esc = merix.Layout(lay, 9, errors="escape")
    assert esc.encode({"c": arr["c"][0], "t": arr["t"][0], "rest": b"\0" * 4}) == image


def test_integer_fields_refuse_bool():
    lay = merix.Layout("a:i16:0,b:i32:2,c:u32:6", 10)
    for field in ("a", "b", "c"):
        with pytest.raises(merix.LayoutError, match="whole number"):
            lay.encode({field: True}, partial=True)
    assert lay.encode({"a": np.int16(3), "b": 0, "c": 1}) == struct.pack("<hiI", 3, 0, 1)
    for column in (pd.Series([True, False]), pd.Series([1, True], dtype=object)):
        with pytest.raises(merix.LayoutError, match="b: "):
            merix.write_frame(pd.DataFrame({"a": [1, 2], "b": column, "c": [0, 0]}), "B.DB",
                              layout=lay)
        assert not os.path.exists("B.DB")
    keys = [(0, 0, merix.INT16, "AGE", 0, 5)]
    with merix.Database("K.DB", 2, index="K.IDX", keys=keys) as db:
        db.add({"AGE": 1})
        with pytest.raises(merix.LayoutError):
            db.find(0, True)
        assert db.find(0, 1) == {"AGE": 1}
