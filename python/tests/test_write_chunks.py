"""write_frame: chunks in one replacement of the pair, no bytes dropped
silently, missing text."""

import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import merix
import workload_w
from merix import _merix

W = workload_w


def frame_of(n):
    recs = list(W.records(n))
    return pd.DataFrame({"image": [r.image for r in recs]}), recs


def both(*names):
    return [open(p, "rb").read() for p in names]


@pytest.mark.parametrize("sizes", [[1], [7, 0, 13, 1], [20] * 5])
def test_chunks_write_the_bytes_one_frame_writes(sizes):
    frame, _ = frame_of(100)
    os.mkdir("whole")
    os.mkdir("parts")
    for d in ("whole", "parts"):  # the same relative names: the header stores the name
        os.chdir(d)
        merix.write_frame(frame.iloc[:30], "W.DB", index="W.IDX", size=64, keys=W.SEGMENTS)
        os.chdir("..")
    os.chdir("whole")
    assert merix.write_frame(frame.iloc[30:], "W.DB", index="W.IDX") == 70
    os.chdir("../parts")
    cuts = np.cumsum([30] + sizes * 100)
    pieces = (frame.iloc[a:b] for a, b in zip(cuts, cuts[1:]) if a < 100)
    assert merix.write_frame(pieces, "W.DB", index="W.IDX") == 70
    os.chdir("..")
    assert both("whole/W.DB", "whole/W.IDX") == both("parts/W.DB", "parts/W.IDX")


def test_read_in_chunks_written_in_chunks_is_the_same_file():
    W.make("W.DB", "W.IDX", 50)
    _merix._reset_registry()
    chunks = merix.read_frame("W.DB", index="W.IDX", image=True, chunksize=8)
    os.mkdir("copy")
    os.chdir("copy")
    assert merix.write_frame(chunks, "W.DB", index="W.IDX", keys="../W.IDX") == 50
    os.chdir("..")
    assert both("W.DB", "W.IDX") == both("copy/W.DB", "copy/W.IDX")


def test_chunks_read_from_the_files_being_written():
    # The chunks read W.DB while its records are appended to it: every
    # chunk is read before the writer takes the pair's locks (in a child
    # process, so that a wait on those locks would end the test, not hang it).
    W.make("W.DB", "W.IDX", 30)
    _merix._reset_registry()
    code = ("import merix\n"
            "src = merix.read_frame('W.DB', index='W.IDX', image=True, chunksize=7)\n"
            "print(merix.write_frame(src, 'W.DB', index='W.IDX'))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["30"]
    images = merix.read_frame("W.DB", index="W.IDX", image=True)["image"].tolist()
    assert images[30:] == images[:30]
    assert merix.verify("W.DB", "W.IDX") == []


def test_a_bad_value_in_a_later_chunk_leaves_the_files_as_they_were():
    frame, _ = frame_of(40)
    merix.write_frame(frame.iloc[:10], "W.DB", index="W.IDX", size=64, keys=W.SEGMENTS)
    before = both("W.DB", "W.IDX")
    named = merix.read_frame("W.DB", index="W.IDX", image=True)
    bad = named.copy()
    bad["NAME"] = bad["NAME"].astype(object)
    bad.iloc[3, bad.columns.get_loc("NAME")] = "x" * 30  # longer than the field
    with pytest.raises(merix.LayoutError, match="row 13"):
        merix.write_frame(iter([named, bad]), "W.DB", index="W.IDX")

    def failing():
        yield named
        raise RuntimeError("the source broke")
    with pytest.raises(RuntimeError, match="the source broke"):
        merix.write_frame(failing(), "W.DB", index="W.IDX")
    assert both("W.DB", "W.IDX") == before
    assert sorted(os.listdir(".")) == ["W.DB", "W.IDX"]  # no temporary left
    # A pair the call would have created is not left behind either.
    with pytest.raises(merix.LayoutError):
        merix.write_frame(iter([named, bad]), "NEW.DB", index="NEW.IDX", keys=W.SEGMENTS)
    assert not os.path.exists("NEW.DB") and not os.path.exists("NEW.IDX")


def test_bytes_no_field_covers_are_kept_or_the_frame_is_refused():
    frame, recs = frame_of(5)
    merix.write_frame(frame, "W.DB", index="W.IDX", size=64, keys=W.SEGMENTS)
    # The default layout (the key segments) leaves bytes 50-63 to no field.
    keys_only = merix.read_frame("W.DB", index="W.IDX")
    with pytest.raises(merix.LayoutError, match=r"bytes 50-63 .*image=True.*zero_fill=True"):
        merix.write_frame(keys_only, "W.DB", index="W.IDX")
    assert merix.info("W.DB", "W.IDX")["records"] == 5
    assert merix.write_frame(keys_only.iloc[:0], "W.DB", index="W.IDX") == 0  # no row, no byte lost
    kept = merix.read_frame("W.DB", index="W.IDX", image=True)
    kept["NAME"] = kept["NAME"].str.upper()
    merix.write_frame(kept, "W.DB", index="W.IDX")
    images = list(merix.read_frame("W.DB", index="W.IDX", image=True, start=5)["image"])
    assert images == [r.image[:24].upper() + r.image[24:] for r in recs]
    # A layout that covers the record needs no image; zero_fill says zeros are meant.
    merix.write_frame(keys_only.assign(NAME="z"), "W.DB", index="W.IDX", zero_fill=True)
    full = W.LAYOUT + ",pad:bytes:50:14"
    whole = merix.read_frame("W.DB", layout=full, nrows=2)
    merix.write_frame(whole, "W.DB", index="W.IDX", layout=full)
    got = merix.read_frame("W.DB", index="W.IDX", image=True, start=10)
    assert list(got["image"][:5]) == [r.image[:24].replace(r.name.encode(), b"z".ljust(len(r.name), b"\0"))
                                      [:24] + r.image[24:] for r in recs]
    assert list(got["image"][5:]) == [r.image for r in recs[:2]]
    # Read with index_col=<a field>, the field comes back from the index.
    by_name = merix.read_frame("W.DB", index="W.IDX", image=True, index_col="NAME", nrows=1)
    merix.write_frame(by_name, "W.DB", index="W.IDX")
    assert merix.read_frame("W.DB", index="W.IDX", start=17)["NAME"].tolist() == [recs[0].name]


@pytest.mark.parametrize("missing", [np.nan, None, pd.NA])
def test_missing_text_is_written_as_na_rep(missing):
    lay = "name:str:0:12,city:str:12:10,n:i16:22"
    frame = pd.DataFrame({"name": ["a", missing, "c"], "city": ["x", "y", missing], "n": [1, 2, 3]})
    merix.write_frame(frame, "T.DB", layout=lay, size=24)
    merix.write_frame(frame, "T.DB", layout=lay, na_rep="?")
    got = merix.read_frame("T.DB", layout=lay)
    assert got["name"].tolist() == ["a", "", "c", "a", "?", "c"]
    assert got["city"].tolist() == ["x", "y", "", "x", "y", "?"]
    with pytest.raises(merix.LayoutError, match="missing values"):
        merix.write_frame(frame.assign(n=[1, None, 3]), "T.DB", layout=lay)
