"""The 24 exports through the package, on workload W, and the exception
each bad input raises."""

import os
import re
import struct

import pytest

import merix
import workload_w
from conftest import file_bytes
from merix import _merix

DB, IDX = "W.DB", "W.IDX"


def name_of(image):
    return image[:24].split(b"\0")[0].decode()


def test_every_export_is_there():
    assert len(merix._api.EXPORTS) == 24
    for name in merix._api.EXPORTS:
        assert callable(getattr(merix, name)), name
        assert getattr(merix, name).__doc__


def test_records_in_file_order(w100):
    assert merix.get_first_record(DB) == w100[0].image
    assert merix.get_current_record_number(DB) == 1
    assert merix.get_next_record(DB) == w100[1].image
    assert merix.get_previous_record(DB) == w100[0].image
    assert merix.get_previous_record(DB) == w100[-1].image  # wraps
    assert merix.get_current_record_number(DB) == 100
    assert merix.get_next_record(DB) == w100[0].image  # wraps
    assert merix.get_last_record(DB) == w100[-1].image
    assert merix.get_current_record(DB) == w100[-1].image
    assert merix.record_deleted(DB) is False


def test_delete_update_purge(w100):
    merix.get_first_record(DB)
    merix.get_next_record(DB)
    merix.delete_record(DB)
    assert merix.record_deleted(DB) is True
    assert merix.get_current_record(DB) == w100[1].image
    merix.get_first_record(DB)
    new = bytearray(w100[0].image)
    new[0:7] = b"zzzzzz\0"
    assert merix.update_record(DB, bytes(new)) == 101
    assert merix.get_current_record_number(DB) == 101
    assert merix.purge_databases() is True
    assert merix.purge_databases() is False  # nothing deleted any more
    assert merix.get_first_record(DB) == w100[2].image
    assert merix.get_last_record(DB) == bytes(new)
    assert merix.get_current_record_number(DB) == 99


def test_index_walks_and_finds(w100):
    by_name = sorted(w100, key=lambda r: r.name.encode())
    assert merix.get_first_index_entry(DB, 0) == by_name[0].image
    assert merix.get_next_index_entry(DB, 0) == by_name[1].image
    assert merix.get_previous_index_entry(DB, 0) == by_name[0].image
    assert merix.get_previous_index_entry(DB, 0) == by_name[-1].image
    by_city = sorted(w100, key=lambda r: (r.city + r.name).encode())
    assert merix.get_first_index_entry(DB, 1) == by_city[0].image

    target = w100[37]
    search = bytearray(64)
    search[0:len(target.name)] = target.name.upper().encode()  # exact find ignores case
    assert merix.find_index_entry(DB, 0, bytes(search)) == target.image
    assert merix.get_current_record_number(DB) == 38
    frag = bytearray(64)
    frag[0:3] = target.name[2:5].encode()
    found = merix.find_index_entry_partial(DB, 0, bytes(frag))
    assert target.name[2:5] in name_of(found)

    merix.set_index(DB, 3)
    assert merix.get_current_index(DB) == 3


def test_find_record_by_value(w100):
    target = w100[55]
    assert merix.find_record(DB, target.id, merix.UINT32, 46) == target.image
    assert merix.find_record(DB, struct.pack("<I", target.id), 6, 46) == target.image
    assert merix.find_record(DB, target.name.upper(), merix.STRING, 0) == target.image
    assert merix.find_record(DB, target.age, merix.INT16, 40)[40:42] == struct.pack("<h", target.age)
    unused = next(i for i in range(1, 1000) if all(r.id != i for r in w100))
    with pytest.raises(merix.NotFound):
        merix.find_record(DB, unused, merix.UINT32, 46)
    with pytest.raises(merix.NotFound):
        merix.find_record(DB, b"x", merix.IGNORED, 0)


def test_create_index_open_close_wep():
    merix.setup_database("A.DB", 8, "A.IDX")
    merix.open_database("A.DB")
    merix.create_index("A.DB", 0, 0, merix.STRING, "TEXT", 0, 8)
    merix.close_database("A.DB")  # writes the definition made while held
    assert os.path.getsize("A.DB") == 300 and os.path.getsize("A.IDX") == 1790
    assert b"TEXT" in open("A.IDX", "rb").read()
    with pytest.raises(merix.NotOpen):
        merix.close_database("A.DB")
    assert merix.wep(0) == 1


def test_empty_database_and_empty_index():
    merix.setup_database("E.DB", 4, "E.IDX")
    with pytest.raises(merix.NotFound, match="no records"):
        merix.get_first_record("E.DB")
    with pytest.raises(merix.NotFound, match="empty"):
        merix.get_first_index_entry("E.DB", 2)
    with pytest.raises(merix.NotFound, match="no record is current"):
        merix.delete_record("E.DB")
    with pytest.raises(merix.NotFound):
        merix.find_index_entry("E.DB", 0, bytes(4))


@pytest.mark.parametrize("call, exc", [
    (lambda: merix.get_first_record("NOPE.DB"), merix.NoSuchDatabase),
    (lambda: merix.add_record("NOPE.DB", b"x"), merix.NoSuchDatabase),
    (lambda: merix.get_current_record_number("NOPE.DB"), merix.NoSuchDatabase),
    (lambda: merix.record_deleted("NOPE.DB"), merix.NoSuchDatabase),
    (lambda: merix.get_current_index("NOPE.DB"), merix.NoSuchDatabase),
    (lambda: merix.set_index("NOPE.DB", 0), merix.NoSuchDatabase),
    (lambda: merix.open_database("NOPE.DB"), merix.NoSuchDatabase),
    (lambda: merix.close_database("NOPE.DB"), merix.NoSuchDatabase),
    (lambda: merix.add_record(DB, bytes(63)), merix.RecordSizeMismatch),
    (lambda: merix.update_record(DB, bytes(65)), merix.RecordSizeMismatch),
    (lambda: merix.find_index_entry(DB, 0, b""), merix.RecordSizeMismatch),
    (lambda: merix.get_first_index_entry(DB, 5), merix.IndexOutOfRange),
    (lambda: merix.get_next_index_entry(DB, -1), merix.IndexOutOfRange),
    (lambda: merix.find_index_entry_partial(DB, 7, bytes(64)), merix.IndexOutOfRange),
    (lambda: merix.create_index(DB, 5, 0, 3, "X", 0, 4), merix.IndexOutOfRange),
    (lambda: merix.create_index(DB, 0, 5, 3, "X", 0, 4), merix.InvalidArgument),
    (lambda: merix.create_index(DB, 0, 0, 3, "X" * 42, 0, 4), merix.InvalidArgument),
    (lambda: merix.find_record(DB, 1, 10, 0), merix.InvalidArgument),
    (lambda: merix.find_record(DB, 1, merix.UINT32, 61), merix.InvalidArgument),
    (lambda: merix.find_record(DB, 70000, merix.INT16, 40), merix.InvalidArgument),
    (lambda: merix.setup_database("X" * 80, 10), merix.InvalidArgument),
    (lambda: merix.setup_database("S.DB", 0), merix.InvalidArgument),
    (lambda: merix.setup_database("S.DB", 65535), merix.InvalidArgument),
    (lambda: merix.setup_database("S.DB", 10, "S.DB"), merix.InvalidArgument),
    (lambda: merix.setup_database("S\0.DB", 10), merix.InvalidArgument),
])
def test_bad_input_raises(w100, call, exc):
    before = file_bytes(DB, IDX)
    with pytest.raises(exc):
        call()
    assert file_bytes(DB, IDX) == before


def test_registry_full_then_a_slot_given_back():
    for i in range(5):
        merix.setup_database(f"R{i}.DB", 4)
    with pytest.raises(merix.RegistryFull):
        merix.setup_database("R5.DB", 4)
    token = _merix.lookup(b"R2.DB")[0]
    assert _merix.release(token)
    merix.setup_database("R5.DB", 4)
    with pytest.raises(merix.NoSuchDatabase):
        merix.get_current_record_number("R2.DB")


@pytest.mark.parametrize("content, index, exc", [
    (b"x" * 100, None, merix.CannotOpen),             # shorter than a header
    (b" " * 88 + struct.pack("<i", 0) + b" " * 208, None, merix.CannotOpen),  # size 0
    (None, b"y" * 1000, merix.NoIndexFile),            # index file 1..1789 bytes
])
def test_files_that_cannot_be_opened(content, index, exc):
    if content is not None:
        open("B.DB", "wb").write(content)
    if index is not None:
        open("B.IDX", "wb").write(index)
    merix.setup_database("B.DB", 4, "B.IDX")
    if content is not None:
        with pytest.raises(exc):
            merix.open_database("B.DB")
        with pytest.raises(exc):
            merix.get_first_record("B.DB")
    else:
        with pytest.raises(exc):
            merix.get_first_index_entry("B.DB", 0)
        with pytest.raises(merix.CannotOpen):
            merix.add_record("B.DB", b"abcd")


@pytest.mark.parametrize("make, says", [
    (lambda: os.mkdir("N.DB"), "N.DB: is a directory"),
    (lambda: open("N.DB", "wb").write(b"x" * 100), "N.DB: not a database file"),
    (lambda: open("N.DB", "wb").write(b" " * 88 + struct.pack("<i", 0) + b" " * 208),
     "N.DB: not a database file (record size 0)"),
])
def test_a_database_on_a_file_that_is_none(make, says):
    # Opened without a size: named for what it is, not taken for a missing
    # file or for a record size of its own; the whole-file readers agree.
    make()
    with pytest.raises(merix.CannotOpen, match=re.escape(says)):
        merix.Database("N.DB")
    with pytest.raises(merix.CannotOpen, match="N.DB"):
        merix.read_frame("N.DB")


def test_a_layout_file_that_cannot_be_read():
    os.mkdir("layout.json")
    with pytest.raises(merix.LayoutError, match="layout file layout.json: cannot be read"):
        merix.Layout("layout.json", 8)


def test_missing_directory_cannot_open():
    merix.setup_database("nodir/C.DB", 4)
    with pytest.raises(merix.CannotOpen, match="does not exist"):
        merix.add_record("nodir/C.DB", b"abcd")


def test_exceptions_are_also_builtin_kinds():
    assert issubclass(merix.RecordSizeMismatch, ValueError)
    assert issubclass(merix.IndexOutOfRange, IndexError)
    assert issubclass(merix.NotFound, LookupError)
    assert issubclass(merix.CannotOpen, OSError)
    for e in (merix.NoSuchDatabase, merix.NotWritable, merix.RegistryFull):
        assert issubclass(e, merix.Error)


LIBMERIX = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "build", "libmerix.so")


@pytest.mark.skipif(not os.path.exists(LIBMERIX), reason="no build/libmerix.so beside the tree")
def test_the_package_keeps_its_own_library_beside_libmerix(tmp_path):
    """A process that loaded libmerix.so globally (ctypes, an embedding
    program) and filled its registry: the package's calls still reach the
    package's own copy of the library."""
    import subprocess
    import sys
    code = f"""
import ctypes, os
lib = ctypes.CDLL({os.path.abspath(LIBMERIX)!r}, mode=ctypes.RTLD_GLOBAL)
for i in range(5):
    assert lib.SETUPDATABASE(b"L%d.DB" % i, 4, None) == 1
import merix
merix.setup_database("Y.DB", 4)
assert merix.add_record("Y.DB", b"abcd") == 1
assert merix.get_first_record("Y.DB") == b"abcd"
"""
    r = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
