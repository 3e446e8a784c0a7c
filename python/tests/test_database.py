"""The Database class: held files, walks, finds, changes, slots given back."""

import os

import pytest

import merix
import workload_w
from merix import _merix

W = workload_w


@pytest.fixture
def pair():
    """W.DB/W.IDX with 200 records of workload W, nothing left set up."""
    recs = W.make("W.DB", "W.IDX", 200)
    _merix._reset_registry()
    return recs


def test_context_manager_holds_and_gives_back(pair):
    with merix.Database("W.DB", index="W.IDX") as db:
        assert _merix.slots_used() == 1
        assert _merix.lookup(b"W.DB")[5]  # the files are held open
        assert db.record_size == 64 and db.count == 200
    assert db.closed and _merix.slots_used() == 0
    with pytest.raises(merix.DatabaseClosed):
        db.first()
    db.close()  # again: nothing happens


def test_a_thousand_pairs_in_one_process():
    for i in range(1000):
        name = f"P{i % 7}.DB"
        with merix.Database(name, 16, index=f"P{i % 7}.IDX", keys=[(0, 0, 3, "text", 0, 16)],
                            layout="text:str:0:16") as db:
            db.add({"text": f"row {i}"})
    assert _merix.slots_used() == 0
    with merix.Database("P3.DB", index="P3.IDX") as db:
        assert db.count == len(range(3, 1000, 7))
        assert db.find(0, "row 3") == {"text": "row 3"}


def test_five_at_once_and_the_sixth_refused(pair):
    dbs = [merix.Database(f"D{i}.DB", 8, layout="bytes") for i in range(5)]
    with pytest.raises(merix.RegistryFull):
        merix.Database("D5.DB", 8)
    dbs[2].close()
    with merix.Database("D5.DB", 8, layout="bytes"):
        pass
    for d in dbs:
        d.close()
    assert _merix.slots_used() == 0


def test_iteration_in_file_and_key_order(pair):
    with merix.Database("W.DB", index="W.IDX", record_type="tuple") as db:
        names = [r.NAME for r in db]
        assert names == [r.name for r in pair]
        by_city = [(r.CITY, r.NAME) for r in db.records(index=1)]
        assert by_city == sorted((r.city, r.name) for r in pair)
        ages = [r.AGE for r in db.records(index=2)]
        assert ages == sorted(ages, key=str)  # keys are text: "10" before "9"
        numbered = list(db.records(numbers=True))
        assert [n for n, _ in numbered] == list(range(1, 201))


def test_finds(pair):
    r = pair[120]
    with merix.Database("W.DB", index="W.IDX") as db:
        assert db.find(0, r.name.upper())["ID"] == r.id      # exact, ignoring case
        assert db.current_number == 121
        assert db.find(1, (r.city, r.name))["NAME"] == r.name
        assert db.find(1, {"CITY": r.city, "NAME": r.name})["ID"] == r.id
        assert db.find(4, r.id)["NAME"] == r.name
        assert db.find(0, "no such name") is None
        hit = db.find_partial(0, r.name[2:6])
        assert r.name[2:6] in hit["NAME"]
        assert db.find_partial(0, r.name[2:6].upper()) is None or \
            r.name[2:6].upper() in db.current()["NAME"]   # case-sensitive
        assert db.find_record("ID", r.id)["NAME"] == r.name
        assert db.find(0, db.encode(db.decode(r.image)))["ID"] == r.id  # a search image
        with pytest.raises(merix.IndexOutOfRange):
            db.find(5, "x")


def test_add_update_delete_purge(pair):
    with merix.Database("W.DB", index="W.IDX") as db:
        n = db.add({"NAME": "zed", "CITY": "york", "AGE": 40, "SALARY": 1.5, "ID": 7})
        assert n == 201 and db.current()["NAME"] == "zed"
        db.find(0, "zed")
        assert db.update({"NAME": "zed", "CITY": "leeds", "AGE": 41, "SALARY": 2.5, "ID": 7}) == 202
        assert db.find_record("ID", 7)["CITY"] == "leeds"  # the old version is deleted
        db.first()
        db.delete()
        assert db.current_deleted
        assert len(list(db.records(deleted="only"))) == 2
        assert db.purge() is True
        assert db.count == 200 and db.deleted_count == 0
        assert "zed" in [r["NAME"] for r in db.records(index=0)]
        with pytest.raises(merix.RecordSizeMismatch):
            db.add(b"short")
        with pytest.raises(merix.LayoutError):
            db.add({"NAME": "x" * 25, "CITY": "", "AGE": 0, "SALARY": 0, "ID": 0})
        with pytest.raises(merix.LayoutError):
            db.add({"NAME": "x", "CITY": "", "AGE": 40000, "SALARY": 0, "ID": 0})


def test_purge_of_a_database_that_is_not_first(pair):
    with merix.Database("A.DB", 8, layout="bytes"), merix.Database("W.DB", index="W.IDX") as db:
        with pytest.raises(merix.Error, match="first database"):
            db.purge()


def test_create_index_while_held():
    with merix.Database("N.DB", 20, index="N.IDX", layout="k:str:0:10,v:i32:10") as db:
        db.create_index(0, 0, merix.STRING, "K", 0, 10)  # reaches the file at the close
    with merix.Database("N.DB", index="N.IDX") as db:
        assert [f.name for f in db.layout.fields] == ["K"]
        db.add(b"abc".ljust(20, b"\0"))
        assert db.find(0, "ABC") == {"K": "abc"}


def test_set_up_twice_is_refused(pair):
    merix.setup_database("W.DB", 64, "W.IDX")
    with pytest.raises(merix.Error, match="set up already"):
        merix.Database("W.DB", index="W.IDX")


def test_new_file_needs_a_size():
    with pytest.raises(merix.InvalidArgument, match="record size"):
        merix.Database("NEW.DB")
    assert not os.path.exists("NEW.DB")
