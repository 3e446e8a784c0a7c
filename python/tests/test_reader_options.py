"""read_frame and read_array options (columns, ranges, chunks, key order,
index, dtypes, metadata) against slicing the whole frame."""

import struct
import warnings

import numpy as np
import pandas as pd
import pytest

import merix
import workload_w
from merix import _merix

W = workload_w
DEAD = (2, 10, 60)


@pytest.fixture
def pair():
    """W.DB/W.IDX: 60 records, records 2, 10 and 60 deleted; nothing set up."""
    W.make("W.DB", "W.IDX", 60)
    for number in DEAD:
        merix.get_first_record("W.DB")
        for _ in range(number - 1):
            merix.get_next_record("W.DB")
        merix.delete_record("W.DB")
    _merix._reset_registry()


def whole(**kw):
    return merix.read_frame("W.DB", index="W.IDX", deleted="include", **kw)


def live(frame):
    return frame[~frame["deleted"]].drop(columns="deleted")


def library_order(i, deleted="exclude"):
    """Record numbers in index i's list order, as the library's own walk gives them."""
    with merix.Database("W.DB", index="W.IDX") as db:
        return [n for n, _ in db.records(index=i, deleted=deleted, numbers=True)]


@pytest.mark.parametrize("kw, expect", [
    (dict(columns=["AGE", "CITY"]), lambda f: live(f)[["AGE", "CITY"]]),
    (dict(columns="ID"), lambda f: live(f)[["ID"]]),
    (dict(columns=[]), lambda f: live(f)[[]]),
    (dict(start=5, stop=20), lambda f: live(f.iloc[5:20])),
    (dict(start=5, stop=20, deleted="include"), lambda f: f.iloc[5:20]),
    (dict(start=1, stop=2, deleted="only"),
     lambda f: f.iloc[1:2][f.iloc[1:2]["deleted"]].drop(columns="deleted")),
    (dict(start=8, nrows=7), lambda f: live(f.iloc[8:]).iloc[:7]),
    (dict(nrows=0), lambda f: live(f).iloc[:0]),
    (dict(start=59), lambda f: live(f).iloc[:0]),            # the last slot is deleted
    (dict(start=500, stop=900), lambda f: live(f).iloc[:0]),  # past the end
    (dict(stop=3, columns=["NAME"]), lambda f: live(f.iloc[:3])[["NAME"]]),
])
def test_options_equal_slices_of_the_whole_frame(pair, kw, expect):
    got = merix.read_frame("W.DB", index="W.IDX", **kw)
    pd.testing.assert_frame_equal(got, expect(whole()))
    arr = merix.read_array("W.DB", index="W.IDX", **kw)
    assert list(arr["recno"]) == list(got.index)
    assert list(arr.dtype.names) == ["recno", *got.columns]
    for c in got.columns:
        assert list(arr[c]) == list(got[c])


@pytest.mark.parametrize("size", [1, 7, 57, 60, 1000])
@pytest.mark.parametrize("deleted", ["exclude", "include"])
def test_chunks_concatenated_equal_the_whole_frame(pair, size, deleted):
    chunks = list(merix.read_frame("W.DB", index="W.IDX", deleted=deleted, chunksize=size))
    assert all(0 < len(c) <= size for c in chunks)
    assert all(len(c) == size for c in chunks[:-1])  # chunks count rows, not slots
    pd.testing.assert_frame_equal(pd.concat(chunks),
                                  merix.read_frame("W.DB", index="W.IDX", deleted=deleted))
    arrays = list(merix.read_array("W.DB", index="W.IDX", deleted=deleted, chunksize=size))
    assert np.array_equal(np.concatenate(arrays),
                          merix.read_array("W.DB", index="W.IDX", deleted=deleted))


def test_chunks_honour_the_range_and_nrows(pair):
    chunks = list(merix.read_frame("W.DB", index="W.IDX", start=3, stop=40, nrows=20, chunksize=6))
    assert [len(c) for c in chunks] == [6, 6, 6, 2]
    pd.testing.assert_frame_equal(pd.concat(chunks), live(whole().iloc[3:40]).iloc[:20])
    assert list(merix.read_frame("W.DB", index="W.IDX", start=60, chunksize=5)) == []
    with merix.read_frame("W.DB", index="W.IDX", chunksize=50) as reader:  # as pandas' readers
        assert len(next(reader)) == 50


def test_ranges_partition_the_file(pair):
    cuts = [0, 1, 2, 17, 33, 59, 60]
    parts = [merix.read_frame("W.DB", index="W.IDX", start=a, stop=b) for a, b in zip(cuts, cuts[1:])]
    pd.testing.assert_frame_equal(pd.concat(parts), merix.read_frame("W.DB", index="W.IDX"))
    assert [list(p.index) for p in parts[:3]] == [[1], [], [3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17]]


@pytest.mark.parametrize("i", range(5))
@pytest.mark.parametrize("deleted", ["exclude", "include", "only"])
def test_order_is_the_lists_order(pair, i, deleted):
    expected = library_order(i, deleted)
    df = merix.read_frame("W.DB", index="W.IDX", order=i, deleted=deleted)
    assert list(df.index) == expected
    full = whole()
    shown = full if deleted == "include" else full.drop(columns="deleted")
    pd.testing.assert_frame_equal(df, shown.loc[expected])
    assert list(merix.read_array("W.DB", index="W.IDX", order=i, deleted=deleted)["recno"]) == expected
    chunks = list(merix.read_frame("W.DB", index="W.IDX", order=i, deleted=deleted, chunksize=8))
    assert [n for c in chunks for n in c.index] == expected


def test_order_with_ties_is_not_a_sort(pair):
    # Index 2 keys the age: many records share one, and the list holds them
    # in insertion order, which a sort by the values need not give.
    df = merix.read_frame("W.DB", index="W.IDX", order=2)
    assert df["AGE"].duplicated().any()
    assert list(df.index) == library_order(2)
    # start/stop count the list's nodes (deleted ones too), nrows the rows.
    nodes = library_order(2, "include")
    got = merix.read_frame("W.DB", index="W.IDX", order=2, start=10, stop=30, deleted="include")
    assert list(got.index) == nodes[10:30]
    got = merix.read_frame("W.DB", index="W.IDX", order=2, nrows=5)
    assert list(got.index) == library_order(2)[:5]


def test_order_leaves_out_a_node_pointing_at_no_record(pair):
    expected = library_order(0)
    head = struct.unpack_from("<i", open("W.IDX", "rb").read(), 80)[0]  # list 0's first node
    with open("W.IDX", "r+b") as f:
        f.seek(head + 262)  # the node's database offset
        f.write(struct.pack("<i", 7))
    with pytest.warns(UserWarning, match="no record of the database"):
        df = merix.read_frame("W.DB", index="W.IDX", order=0)
    assert list(df.index) == expected[1:]


def test_index_col_and_dtypes(pair):
    full = merix.read_frame("W.DB", index="W.IDX")
    by_name = merix.read_frame("W.DB", index="W.IDX", index_col="NAME")
    assert by_name.index.name == "NAME" and list(by_name.index) == list(full["NAME"])
    assert list(by_name["recno"]) == list(full.index)  # the record number stays a column
    plain = merix.read_frame("W.DB", index="W.IDX", index_col=None)
    assert isinstance(plain.index, pd.RangeIndex) and list(plain["recno"]) == list(full.index)

    typed = merix.read_frame("W.DB", index="W.IDX",
                             dtype={"CITY": "category", "NAME": "string", "SALARY": "float64"})
    assert isinstance(typed["CITY"].dtype, pd.CategoricalDtype)
    assert typed["NAME"].dtype == pd.StringDtype() and typed["SALARY"].dtype == np.float64
    assert list(typed["CITY"]) == list(full["CITY"]) and list(typed["NAME"]) == list(full["NAME"])
    assert list(typed["SALARY"]) == [float(v) for v in full["SALARY"]]
    one = merix.read_frame("W.DB", index="W.IDX", columns=["AGE", "ID"], dtype="float64")
    assert [str(t) for t in one.dtypes] == ["float64", "float64"]
    cat = merix.read_frame("W.DB", index="W.IDX", index_col="CITY", dtype={"CITY": "category"})
    assert isinstance(cat.index, pd.CategoricalIndex)
    wide = merix.read_frame("W.DB", index="W.IDX", columns=[], dtype={"recno": "int64"})
    assert wide.index.dtype == np.int64 and list(wide.index) == list(full.index)


def test_metadata(pair):
    df, facts = merix.read_frame("W.DB", index="W.IDX", columns=["NAME"], metadata=True)
    assert (facts["records"], facts["deleted"], facts["whole_slots"], facts["rows"]) == (60, 3, 60, 57)
    assert facts["sound"] and facts["findings"] == []
    assert facts["layout"].names == ["NAME", "CITY", "AGE", "SALARY", "ID"]
    assert facts["record_size"] == 64 and len(facts["segments"]) == 6
    arr, facts = merix.read_array("W.DB", index="W.IDX", nrows=4, metadata=True)
    assert len(arr) == facts["rows"] == 4
    chunks, facts = merix.read_frame("W.DB", index="W.IDX", chunksize=10, metadata=True)
    assert facts["rows"] is None and sum(map(len, chunks)) == 57
    with open("W.IDX", "r+b") as f:  # list 0 starts at no node
        f.seek(80)
        f.write(struct.pack("<i", 1791))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        _, facts = merix.read_frame("W.DB", index="W.IDX", metadata=True)
    assert not facts["sound"] and facts["findings"]


@pytest.mark.parametrize("kw, error", [
    (dict(columns=["NOPE"]), merix.LayoutError),
    (dict(start=-1), merix.InvalidArgument),
    (dict(stop=2.5), merix.InvalidArgument),
    (dict(nrows=True), merix.InvalidArgument),
    (dict(chunksize=0), merix.InvalidArgument),
    (dict(order=5), merix.IndexOutOfRange),
    (dict(order="0"), merix.InvalidArgument),
    (dict(index_col="NOPE"), merix.LayoutError),
    (dict(index_col="AGE", columns=["NAME"]), merix.LayoutError),
    (dict(dtype={"NOPE": "category"}), merix.LayoutError),
])
def test_bad_options(pair, kw, error):
    with pytest.raises(error):
        merix.read_frame("W.DB", index="W.IDX", **kw)


def test_order_needs_the_index_file(pair):
    with pytest.raises(merix.NoIndexFile):
        merix.read_frame("W.DB", layout=W.LAYOUT, index=False, order=0)
    with pytest.raises(merix.NoIndexFile):
        merix.read_array("W.DB", layout=W.LAYOUT, index=False, order=0)
