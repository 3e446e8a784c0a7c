"""Key segment names are stored in the file's code page: they pass through
encoding= and errors= both ways, like text fields, in every reader and
every path that writes key definitions."""

import struct

import pandas as pd
import pytest

import merix

NAME_AT = 88 + 2  # index 0, segment 0: the list header's first segment, after its in-use flag
KEYS = [(0, 0, merix.STRING, "STRAßE", 0, 16), (1, 0, merix.STRING, "CITY", 16, 12),
        (1, 1, merix.STRING, "CUSTOMER", 0, 16)]


def stored_name(idx, index=0, entry=0):
    at = 358 * index + 88 + 54 * entry + 2
    return open(idx, "rb").read()[at:at + 42].split(b"\0", 1)[0]


@pytest.fixture
def pair():
    with merix.Database("P.DB", 28, index="P.IDX", keys=KEYS) as db:
        db.add({"STRAßE": "Hauptstraße", "CITY": "Köln"})
        db.add({"STRAßE": "Ring", "CITY": "Bonn"})
    return "P.DB", "P.IDX"


def test_created_names_are_stored_in_the_code_page(pair):
    assert stored_name("P.IDX") == "STRAßE".encode("cp1252")
    with merix.Database("U.DB", 28, index="U.IDX", keys=KEYS[:1], encoding="utf-8") as db:
        db.add({"STRAßE": "x"})
    assert stored_name("U.IDX") == "STRAßE".encode("utf-8")
    # write_frame's key definitions, given as a list and copied from an index file
    frame = pd.DataFrame({"STRAßE": ["a"], "CITY": ["b"]})
    merix.write_frame(frame, "L.DB", index="L.IDX", size=28, keys=KEYS)
    merix.write_frame(frame, "C.DB", index="C.IDX", size=28, keys="P.IDX")
    assert stored_name("L.IDX") == stored_name("C.IDX") == b"STRA\xdfE"
    assert open("C.IDX", "rb").read(1790) == open("L.IDX", "rb").read(1790)


def test_every_reader_decodes_the_names(pair):
    db, idx = pair
    assert list(merix.read_frame(db, index=idx).columns) == ["STRAßE", "CITY"]
    assert merix.read_array(db, index=idx).dtype.names == ("recno", "STRAßE", "CITY")
    assert merix.info(db, idx)["segments"][0][3] == "STRAßE"
    assert merix.Layout.from_segments(db, idx).names == ["STRAßE", "CITY"]
    with merix.Database(db, index=idx) as d:
        assert d.first() == {"STRAßE": "Hauptstraße", "CITY": "Köln"}
        assert d.find(0, "RING")["CITY"] == "Bonn"
        assert d.find(1, {"CITY": "Köln", "CUSTOMER": "Hauptstraße"})["STRAßE"] == "Hauptstraße"


def test_names_that_do_not_decode(pair):
    db, idx = pair
    # cp1252 bytes read as UTF-8: strict names the file and the segment
    calls = [lambda **kw: merix.read_frame(db, index=idx, **kw),
             lambda **kw: merix.read_array(db, index=idx, **kw),
             lambda **kw: merix.info(db, idx, **kw),
             lambda **kw: merix.Database(db, index=idx, **kw).close()]
    for call in calls:
        with pytest.raises(merix.EncodingError, match=r"P\.IDX: index 0, key segment 0"):
            call(encoding="utf-8")
    assert merix.info(db, idx, encoding="utf-8", errors="replace")["segments"][0][3] == "STRA\ufffdE"
    frame = merix.read_frame(db, index=idx, encoding="utf-8", errors="escape")
    assert list(frame.columns) == ["STRA\\xdfE", "CITY"]
    with merix.Database(db, index=idx, encoding="utf-8", errors="escape") as d:
        assert d.first()["STRA\\xdfE"] == "Hauptstra\\xdfe"
    # escape takes the name back to the byte it stood for
    merix.write_frame(frame, "E.DB", index="E.IDX", keys=idx, encoding="utf-8", errors="escape",
                      size=28)
    assert stored_name("E.IDX") == b"STRA\xdfE"


def test_a_name_the_code_page_cannot_hold():
    with pytest.raises(merix.EncodingError, match=r"X\.DB: index 0, key segment 0"):
        merix.Database("X.DB", 16, index="X.IDX", keys=[(0, 0, merix.STRING, "名前", 0, 8)])
    merix.setup_database("Y.DB", 16, "Y.IDX")
    merix.create_index("Y.DB", 0, 0, merix.STRING, b"RAW\xff", 0, 8)  # bytes as they are
    merix.add_record("Y.DB", bytes(16))
    assert stored_name("Y.IDX") == b"RAW\xff"


def test_a_file_that_is_no_index_file(pair):
    db, _ = pair
    with open("JUNK.IDX", "wb") as f:
        f.write(bytes(range(256)) * 10)  # as long as an index file, nothing like one
    for call in (lambda: merix.read_frame(db, index="JUNK.IDX"),
                 lambda: merix.read_array(db, index="JUNK.IDX"),
                 lambda: merix.info(db, "JUNK.IDX"),
                 lambda: merix.Database(db, index="JUNK.IDX")):
        with pytest.raises(merix.CannotOpen, match=r"JUNK\.IDX: not an index file"):
            call()
    # a plausible header whose name bytes are not UTF-8 is still a merix.Error
    head = bytearray(open("P.IDX", "rb").read())
    struct.pack_into("<h", head, 88, 1)
    head[NAME_AT:NAME_AT + 4] = b"\xff\xfe\x00\x00"
    open("Q.IDX", "wb").write(head)
    with pytest.raises(merix.Error, match=r"Q\.IDX"):
        merix.read_frame(db, index="Q.IDX", encoding="utf-8")
