"""Records through layouts: types, cp1252 text, the three errors policies,
float bits, JSON layout files, the default layout of key segments."""

import json
import math
import struct

import numpy as np
import pytest

import merix

SPEC = "name:str:0:12,initial:char:12,n:i16:13,big:i32:15,u:u32:19,x:f32:23,raw:bytes:27:5"
SIZE = 32


def image(name=b"", initial=b"\0", n=0, big=0, u=0, x=0.0, raw=bytes(5)):
    b = name.ljust(12, b"\0") + initial + struct.pack("<hiIf", n, big, u, x) + raw
    return b.ljust(SIZE, b"\0")


def test_every_type_decodes_and_encodes_back():
    lay = merix.Layout(SPEC, SIZE)
    img = image(b"Zo\xeb M\xfcller", b"\x80", -5, -70000, 4000000000, 1.25, b"\x00\x01\xff\x00\x02")
    rec = lay.decode(img)
    assert rec == {"name": "Zoë Müller", "initial": "€", "n": -5, "big": -70000,
                   "u": 4000000000, "x": 1.25, "raw": b"\x00\x01\xff\x00\x02"}
    assert lay.encode(rec) == img
    t = lay.decode(img, as_tuple=True)
    assert t.name == "Zoë Müller" and t._fields[0] == "name"
    assert lay.encode(t) == img


@pytest.mark.parametrize("errors, text", [("replace", "a\ufffdb"), ("escape", "a\\x81b")])
def test_undecodable_bytes(errors, text):
    img = image(b"a\x81b")
    with pytest.raises(merix.EncodingError):
        merix.Layout(SPEC, SIZE).decode(img)
    lay = merix.Layout(SPEC, SIZE, errors=errors)
    assert lay.decode(img)["name"] == text
    if errors == "escape":  # nothing is lost
        assert lay.encode(lay.decode(img)) == img


def test_escape_keeps_a_backslash():
    lay = merix.Layout(SPEC, SIZE, errors="escape")
    img = image(b"c:\\dir")
    assert lay.decode(img)["name"] == "c:\\\\dir"
    assert lay.encode(lay.decode(img)) == img


def test_text_the_encoding_cannot_hold():
    lay = merix.Layout(SPEC, SIZE)
    with pytest.raises(merix.EncodingError):
        lay.encode({"name": "日本"}, partial=True)
    assert merix.Layout(SPEC, SIZE, errors="replace").encode({"name": "日本"}, partial=True)[:3] == b"??\0"
    utf8 = merix.Layout(SPEC, SIZE, encoding="utf-8")
    assert utf8.encode({"name": "日本"}, partial=True)[:6] == "日本".encode()


def test_float_bits_are_kept():
    lay = merix.Layout("x:f32:0", 4)
    for bits in (0x80000000, 0x7FC00001, 0x00000001, 0x7F800000):
        img = struct.pack("<I", bits)
        v = lay.decode(img)["x"]
        assert lay.encode({"x": v}) == img
    assert math.copysign(1.0, lay.decode(struct.pack("<I", 0x80000000))["x"]) == -1.0


@pytest.mark.parametrize("record, message", [
    ({"name": "x" * 13}, "holds 12"),
    ({"n": 40000}, "out of range"),
    ({"u": -1}, "out of range"),
    ({"n": 1.5}, "whole number"),
    ({"raw": b"1234"}, "5 bytes"),
    ({"initial": "ab"}, "one character"),
    ({"x": 1e40}, "out of range"),
    ({"nope": 1}, "no field"),
])
def test_values_that_do_not_fit(record, message):
    with pytest.raises(merix.LayoutError, match=message):
        merix.Layout(SPEC, SIZE).encode(record, partial=True)


def test_missing_values_and_base_image():
    lay = merix.Layout("a:i16:0,b:i16:2", 6)
    with pytest.raises(merix.LayoutError, match="no value for b"):
        lay.encode({"a": 1})
    assert lay.encode({"a": 1}, base=b"\xff" * 6, partial=True) == b"\x01\x00\xff\xff\xff\xff"


@pytest.mark.parametrize("spec", ["a:str:0", "a:q16:0", "a:i16:31", "a:i16:0,A:i16:2", "recno:i16:0", "nonsense"])
def test_bad_layouts(spec):
    with pytest.raises(merix.LayoutError):
        merix.Layout(spec, SIZE)


def test_json_layout_file(tmp_path):
    path = tmp_path / "people.json"
    path.write_text(json.dumps({"fields": [{"name": "name", "type": "str", "offset": 0, "length": 12},
                                           {"name": "n", "type": "i16", "offset": 13}]}))
    for spec in (path, str(path)):
        lay = merix.Layout(spec, SIZE)
        assert [(f.name, f.type, f.offset, f.length) for f in lay.fields] == [
            ("name", "str", 0, 12), ("n", "i16", 13, 2)]


def test_default_layout_from_key_segments(w100):
    import workload_w
    lay = merix.Layout.from_segments("W.DB", "W.IDX")
    assert [(f.name, f.type, f.offset, f.length) for f in lay.fields] == [
        ("NAME", "str", 0, 24), ("CITY", "str", 24, 16), ("AGE", "i16", 40, 2),
        ("SALARY", "f32", 42, 4), ("ID", "u32", 46, 4)]
    r = w100[3]
    assert lay.decode(r.image) == {"NAME": r.name, "CITY": r.city, "AGE": r.age,
                                   "SALARY": r.salary, "ID": r.id}
    one = merix.Layout.from_segments("W.DB", "W.IDX", only=1)
    assert one.names == ["CITY", "NAME"]  # segment order, the key's order
    assert merix.Layout(workload_w.LAYOUT, 64).decode(r.image)["name"] == r.name
