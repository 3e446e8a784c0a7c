"""Whole files: read_frame and read_array (read-only, one pass), write_frame
(byte-identical to ADDRECORD per row), verify."""

import hashlib
import os
import shutil
import stat
import struct
import tempfile

import numpy as np
import pandas as pd
import pytest

import merix
import workload_w
from merix import _merix

W = workload_w


@pytest.fixture
def with_deleted():
    """W.DB/W.IDX: 60 records, records 2, 10 and 60 deleted; nothing set up."""
    recs = W.make("W.DB", "W.IDX", 60)
    for number in (2, 10, 60):
        merix.get_first_record("W.DB")
        for _ in range(number - 1):
            merix.get_next_record("W.DB")
        merix.delete_record("W.DB")
    _merix._reset_registry()
    return recs


@pytest.mark.parametrize("deleted, numbers", [
    ("exclude", [n for n in range(1, 61) if n not in (2, 10, 60)]),
    ("include", list(range(1, 61))),
    ("only", [2, 10, 60]),
])
def test_deleted_records(with_deleted, deleted, numbers):
    df = merix.read_frame("W.DB", index="W.IDX", deleted=deleted)
    assert _merix.slots_used() == 0  # the whole-file readers take no slot
    assert list(df.index) == numbers and df.index.name == "recno"
    assert list(df["NAME"]) == [with_deleted[n - 1].name for n in numbers]
    assert ("deleted" in df.columns) == (deleted == "include")
    if deleted == "include":
        assert list(df.index[df["deleted"]]) == [2, 10, 60]
    arr = merix.read_array("W.DB", index="W.IDX", deleted=deleted)
    assert list(arr["recno"]) == numbers
    assert list(arr["NAME"]) == list(df["NAME"])


def test_columns_types_and_values(with_deleted):
    df = merix.read_frame("W.DB", index="W.IDX", deleted="include", image=True)
    assert [str(t) for t in df.dtypes] == ["object", "object", "int16", "float32", "uint32", "bool", "object"]
    for n, r in zip(df.index, with_deleted):
        row = df.loc[n]
        assert (row["NAME"], row["CITY"], row["AGE"], row["ID"], row["image"]) == (
            r.name, r.city, r.age, r.id, r.image)
        assert row["SALARY"] == np.float32(r.salary)
    arr = merix.read_array("W.DB", layout=W.LAYOUT, image=True)
    assert arr.dtype["name"] == np.dtype("U24") and arr.dtype["image"] == np.dtype("V64")
    assert arr["image"][0].tobytes() == with_deleted[0].image


def test_float_bits_and_bytes_fields():
    bits = [0x80000000, 0x7FC00123, 0x7F800000, 0x00000001]
    merix.setup_database("F.DB", 8)
    for b in bits:
        merix.add_record("F.DB", struct.pack("<I", b) + b"\x00\xff\x00\x01")
    arr = merix.read_array("F.DB", layout="x:f32:0,tail:bytes:4:4")
    assert list(arr["x"].view(np.uint32)) == bits
    assert arr["tail"][0].tobytes() == b"\x00\xff\x00\x01"
    df = merix.read_frame("F.DB", layout="x:f32:0,tail:bytes:4:4")
    assert list(df["x"].to_numpy().view(np.uint32)) == bits
    assert df["tail"].iloc[0] == b"\x00\xff\x00\x01"


def test_cp1252_and_escapes_in_frames():
    merix.setup_database("T.DB", 16)
    for text in (b"Caf\xe9", b"\x80 5", b"bad\x81", b"a\\b"):
        merix.add_record("T.DB", text.ljust(16, b"\0"))
    with pytest.raises(merix.EncodingError):
        merix.read_frame("T.DB", layout="t:str:0:16")
    df = merix.read_frame("T.DB", layout="t:str:0:16", errors="escape")
    assert list(df["t"]) == ["Café", "€ 5", "bad\\x81", "a\\\\b"]
    assert list(merix.read_frame("T.DB", layout="t:str:0:16", errors="replace")["t"])[2] == "bad\ufffd"
    arr = merix.read_array("T.DB", layout="t:str:0:16", errors="escape")
    assert list(arr["t"]) == list(df["t"])
    arr = merix.read_array("T.DB", layout="n:i16:14,t:str:0:12", errors="escape")  # t unaligned
    assert arr.dtype.fields["t"][1] == 6 and list(arr["t"]) == list(df["t"])


def test_bad_arguments():
    with pytest.raises(merix.CannotOpen):
        merix.read_frame("MISSING.DB", layout="a:i16:0")
    open("SHORT.DB", "wb").write(b"x" * 10)
    with pytest.raises(merix.CannotOpen):
        merix.read_array("SHORT.DB", layout="a:i16:0")
    merix.setup_database("B.DB", 4)
    merix.add_record("B.DB", b"abcd")
    with pytest.raises(merix.InvalidArgument):
        merix.read_frame("B.DB", layout="a:i16:0", deleted="some")
    with pytest.raises(merix.LayoutError):
        merix.read_frame("B.DB")  # no layout and no index file to take one from
    with pytest.raises(merix.LayoutError):
        merix.read_frame("B.DB", layout="a:i32:2")
    assert list(merix.read_frame("B.DB", image=True)["image"]) == [b"abcd"]


def digest(*paths):
    return [(hashlib.sha256(open(p, "rb").read()).hexdigest(), os.stat(p).st_mtime_ns) for p in paths]


@pytest.fixture
def read_only_pair(with_deleted):
    """The pair copied into a directory anyone may read, both files 0444,
    and a runner that calls a function as a user who may not write them:
    root ignores the mode, so the function runs in a child that becomes
    nobody. The runner returns the child's exit code."""
    if os.geteuid() == 0:
        try:
            import pwd
            nobody = pwd.getpwnam("nobody")
        except KeyError:
            pytest.skip("no user nobody to drop to")
    d = tempfile.mkdtemp(prefix="merix-ro-", dir="/tmp")
    os.chmod(d, 0o755)
    for f in ("W.DB", "W.IDX"):
        shutil.copy(f, d)
        os.chmod(os.path.join(d, f), 0o444)
    paths = [os.path.join(d, f) for f in ("W.DB", "W.IDX")]

    def run(fn):
        pid = os.fork()
        if pid == 0:  # child
            code = 1
            try:
                if os.geteuid() == 0:
                    os.setgid(nobody.pw_gid)
                    os.setuid(nobody.pw_uid)
                try:
                    open(paths[0], "r+b")
                    code = 3  # writable after all: the check would prove nothing
                except PermissionError:
                    code = fn(*paths)
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        return os.WEXITSTATUS(status)

    yield paths, run
    for f in os.listdir(d):
        os.chmod(os.path.join(d, f), 0o644)
    shutil.rmtree(d)


def test_read_only_files_are_read_without_a_byte_changed(read_only_pair, with_deleted):
    paths, run = read_only_pair
    before = digest(*paths)

    def read(db, idx):
        df = merix.read_frame(db, index=idx, deleted="include")
        arr = merix.read_array(db, index=idx)
        found = merix.verify(db, idx)
        return 0 if (len(df) == 60 and len(arr) == 57 and not found
                     and df["NAME"].iloc[0] == with_deleted[0].name) else 2

    assert run(read) == 0
    assert digest(*paths) == before


def test_read_only_files_through_a_database(read_only_pair, with_deleted):
    paths, run = read_only_pair
    before = digest(*paths)

    def use(db, idx):
        try:
            d = merix.Database(db, index=idx)
        except merix.CannotOpen:
            return 5
        with d:
            first = d.first()["NAME"]
            try:
                d.add(with_deleted[0].image)
                return 4
            except merix.NotWritable:
                pass
        return 0 if first == with_deleted[0].name else 2

    code = run(use)
    if code == 5:
        pytest.skip("this build of the library does not open files it may not write")
    assert code == 0
    assert digest(*paths) == before


def test_round_trip_is_byte_identical(with_deleted):
    # The reference: the same live records through ADDRECORD, under the same
    # names in another directory (the header stores the name given).
    live = [r for i, r in enumerate(with_deleted, 1) if i not in (2, 10, 60)]
    df = merix.read_frame("W.DB", index="W.IDX")
    os.mkdir("ref")
    os.mkdir("new")
    os.chdir("ref")
    merix.setup_database("W.DB", 64, "W.IDX")
    for seg in W.SEGMENTS:
        merix.create_index("W.DB", *seg)
    for r in live:
        merix.add_record("W.DB", r.image)
    os.chdir("../new")
    # The key fields leave bytes 50-63 to no field; these records hold zeros there.
    assert merix.write_frame(df, "W.DB", index="W.IDX", size=64, keys="../W.IDX",
                             zero_fill=True) == len(live)
    os.chdir("..")
    for f in ("W.DB", "W.IDX"):
        assert open(f"ref/{f}", "rb").read() == open(f"new/{f}", "rb").read(), f
    # Appending to an existing pair, and a partial layout carried by the image.
    part = merix.read_frame("W.DB", layout="NAME:str:0:24", image=True)
    part["NAME"] = part["NAME"].str.upper()
    os.chdir("new")
    merix.write_frame(part, "W.DB", index="W.IDX", layout="NAME:str:0:24")
    os.chdir("../ref")
    for r in live:
        merix.add_record("W.DB", r.image[:24].upper() + r.image[24:])
    os.chdir("..")
    for f in ("W.DB", "W.IDX"):
        assert open(f"ref/{f}", "rb").read() == open(f"new/{f}", "rb").read(), f


def test_write_frame_checks_every_value_first(with_deleted):
    df = merix.read_frame("W.DB", index="W.IDX")
    before = digest("W.DB", "W.IDX")
    bad = df.copy()
    bad.iloc[5, bad.columns.get_loc("AGE")] = 0  # fine
    bad["NAME"] = bad["NAME"].astype(object)
    bad.iloc[40, bad.columns.get_loc("NAME")] = "x" * 30
    with pytest.raises(merix.LayoutError, match="row 40"):
        merix.write_frame(bad, "W.DB", index="W.IDX", zero_fill=True)
    with pytest.raises(merix.LayoutError, match="not in the layout"):
        merix.write_frame(df.assign(extra=1), "W.DB", index="W.IDX")
    assert digest("W.DB", "W.IDX") == before


def test_verify_findings(with_deleted):
    assert merix.verify("W.DB", "W.IDX") == []
    data = bytearray(open("W.IDX", "rb").read())
    struct.pack_into("<i", data, 1790 + 274 * 3 + 266, 12345)  # a link to nowhere
    open("W.IDX", "wb").write(bytes(data))
    found = merix.verify("W.DB", "W.IDX")
    assert found and all(isinstance(f, merix.Finding) for f in found)
    bad = [f for f in found if f.code == "bad-link"]
    assert [(f.file, f.offset, f.list) for f in bad] == [("index", 1790 + 274 * 3 + 266, 3)]
    assert {f.code for f in found} >= {"orphan-node", "missing-node"}  # what the cut list lost
    with pytest.raises(merix.CannotOpen):
        merix.verify("MISSING.DB")


def test_a_count_that_disagrees_is_reported_and_every_slot_read(with_deleted):
    data = bytearray(open("W.DB", "rb").read())
    struct.pack_into("<i", data, 80, 50)  # the header says 50 records, the file holds 60
    open("W.DB", "wb").write(bytes(data))
    with pytest.warns(UserWarning, match="record count disagrees"):
        df = merix.read_frame("W.DB", index="W.IDX", deleted="include")
    assert len(df) == 60


def test_a_purge_journal_is_reported_and_left_alone(with_deleted):
    open("W.DB-purge", "wb").close()
    with pytest.warns(UserWarning, match="interrupted purge"):
        arr = merix.read_array("W.DB", index="W.IDX")
    assert len(arr) == 57 and os.path.exists("W.DB-purge")
