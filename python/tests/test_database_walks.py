"""Database: what iteration, len() and the finds give, against read_frame
and the tool's rules."""

import os
import struct
import warnings

import pytest

import merix

KEYS = [(0, 0, merix.STRING, "NAME", 0, 16), (1, 0, merix.STRING, "CITY", 16, 12),
        (1, 1, merix.STRING, "CUSTOMER", 0, 16)]
PEOPLE = [("Ada", "Köln"), ("Bob", "Bonn"), ("Cy", "Köln"), ("Di", "Ulm"), ("Ed", "Bonn")]


@pytest.fixture
def pair():
    with merix.Database("P.DB", 32, index="P.IDX", keys=KEYS) as db:
        for name, city in PEOPLE:
            db.add({"NAME": name, "CITY": city})
        db.find(0, "Bob")
        db.delete()
        db.delete()  # twice: the header's deletion count now overstates
        db.find(0, "Di")
        db.delete()
    return "P.DB", "P.IDX"


def names(rows):
    return [r["NAME"] for r in rows]


def test_len_counts_what_iteration_yields(pair):
    frame = merix.read_frame("P.DB", index="P.IDX", deleted="include")
    for mode in ("exclude", "include", "only"):
        with merix.Database("P.DB", index="P.IDX", deleted=mode) as db:
            got = names(db)
            assert len(db) == len(got), mode
            assert got == names(db.records(index=None))
            kept = frame if mode == "include" else frame[frame["deleted"] == (mode == "only")]
            assert got == list(kept["NAME"]), mode
        assert db.closed
    with merix.Database("P.DB", index="P.IDX") as db:
        assert (db.count, db.deleted_count, len(db)) == (5, 3, 3)
        assert names(db.records(deleted="only")) == ["Bob", "Di"]
        with pytest.raises(merix.InvalidArgument):
            db.records(deleted="all").__next__()
    with pytest.raises(merix.InvalidArgument, match="exclude, include or only"):
        merix.Database("P.DB", index="P.IDX", deleted="yes")


def damage_count(path, records):
    with open(path, "r+b") as f:
        f.seek(80)
        f.write(struct.pack("<i", records))


@pytest.mark.parametrize("cut, count", [
    (-10, None),   # the last slot cut short: the header counts one more than the file holds
    (0, 2),        # a header that counts too few: the slots beyond it are read as well
    (0, 0),
    (-37, 9),      # the whole last slot gone and the header far beyond
])
def test_iteration_reads_every_whole_slot_like_read_frame(pair, cut, count):
    if cut:
        os.truncate("P.DB", os.path.getsize("P.DB") + cut)
    if count is not None:
        damage_count("P.DB", count)
    with pytest.warns(UserWarning, match="record count disagrees"):
        frame = merix.read_frame("P.DB", index="P.IDX", deleted="include")
    with merix.Database("P.DB", index="P.IDX") as db:
        with pytest.warns(UserWarning, match="record count disagrees"):
            got = list(db.records(deleted="include", numbers=True))
        assert [n for n, _ in got] == list(frame.index)
        assert [r["NAME"] for _, r in got] == list(frame["NAME"])
        with pytest.warns(UserWarning, match="record count disagrees"):
            live = names(db)
        assert live == list(frame[~frame["deleted"]]["NAME"])
        assert len(db) == len(live)


def test_finds_take_one_value_per_key_segment(pair):
    with merix.Database("P.DB", index="P.IDX") as db:
        assert db.find(1, ("Köln", "Cy"))["NAME"] == "Cy"
        assert db.find(1, {"city": "Köln", "CUSTOMER": "Ada"})["NAME"] == "Ada"
        assert db.find_partial(1, ("Kö", ""))["NAME"] == "Ada"
        wrong = [(db.find, (1, "Köln")), (db.find, (1, ("a", "b", "c"))),
                 (db.find_partial, (1, "Kö")), (db.find, (1, {"CITY": "Köln"})),
                 (db.find, (0, ()))]
        for fn, args in wrong:
            with pytest.raises(merix.InvalidArgument) as e:
                fn(*args)
            assert "key segment" in str(e.value) and "given" in str(e.value)
        with pytest.raises(merix.InvalidArgument) as e:
            db.find(1, "Köln")
        assert str(e.value) == "index 1 has 2 key segments: CITY, CUSTOMER; 1 value given"
        with pytest.raises(merix.InvalidArgument) as e:
            db.find(0, ("a", "b"))
        assert str(e.value) == "index 0 has 1 key segment: NAME; 2 values given"
        with pytest.raises(merix.InvalidArgument, match="index 3 has 0 key segments; 1 value"):
            db.find(3, "x")


def test_the_index_file_beside_is_found_and_said(pair):
    os.rename("P.IDX", "p.idx")
    said = r"^using the index file p\.idx found beside P\.DB \(index= names another, index=False none\)$"
    with pytest.warns(merix.IndexFileFound, match=said):
        db = merix.Database("P.DB")
    with db:
        assert db.index_path == "p.idx"
        assert db.find(0, "Cy")["CITY"] == "Köln"
        db.add({"NAME": "Fay", "CITY": "Kiel"})  # the index gets its nodes
    assert merix.verify("P.DB", "p.idx") == []
    with pytest.warns(merix.IndexFileFound):
        assert list(merix.read_frame("P.DB").columns) == ["NAME", "CITY"]
    with pytest.warns(merix.IndexFileFound):
        assert merix.info("P.DB")["segments"][0][3] == "NAME"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with merix.Database("P.DB", index=False) as db:  # none, on purpose
            assert db.index_path is None and db.layout is None
        merix.read_frame("P.DB", index="p.idx")
        merix.read_frame("P.DB", layout="NAME:str:0:16", index=False)
        with merix.Database("NEW.DB", 8) as db:  # nothing beside a new database
            assert db.index_path is None


def test_finds_keep_to_the_deleted_policy():
    with merix.Database("S.DB", 32, index="S.IDX", keys=KEYS) as db:
        for city in ("York", "Hull", "Leeds", "Bath"):
            db.add({"NAME": "Smith", "CITY": city})

        def expected(mode):
            """The first node in list order whose record `mode` keeps."""
            dead = {n for n, _ in db.records(deleted="only", numbers=True)}
            for n, r in db.records(index=0, deleted="include", numbers=True):
                if mode == "include" or (mode == "only") == (n in dead):
                    return n, r
            return None

        def check():
            for mode in ("exclude", "include", "only"):
                want = expected(mode)
                for found in (db.find(0, "smith", deleted=mode), db.find_partial(0, "mit", deleted=mode)):
                    assert found == (want and want[1]), mode
                    if want:
                        assert db.current_number == want[0], mode  # the record found is current
            assert db.find(0, "SMITH") == expected("exclude")[1]

        db.find(0, "smith")
        db.delete()  # the library's first match is now deleted
        check()
        db.find(0, "smith")
        db.update({"NAME": "Smith", "CITY": "Hull!"})  # acts on the live record found
        check()
        while db.find(0, "smith") is not None:
            db.delete()
        assert db.find(0, "smith") is None and db.find_partial(0, "S") is None
        assert db.find(0, "smith", deleted="only") is not None
        assert len(db) == 0
