"""Damaged pairs: the Python readers against the library's own walk, through
the exported calls, on the same files. None may give fewer records or a
different answer than the library."""

import contextlib
import inspect
import os
import struct
import warnings

import pytest

import merix
from merix import _merix

NODE, HEAD = 274, 1790
NEXT, PREVIOUS, DBOFFSET = 266, 270, 262
SIZE = 20
KEYS = [(0, 0, merix.STRING, "NAME", 0, 16), (1, 0, merix.INT16, "AGE", 16, 5)]
N = 30


def make():
    with merix.Database("D.DB", SIZE, index="D.IDX", keys=KEYS) as db:
        for k in range(N):
            db.add({"NAME": f"name{(k * 7) % N:02d}", "AGE": (k * 11) % 50})
        db.find(0, "name14")
        db.delete()
    _merix._reset_registry()


def list_nodes(i):
    """The node offsets of list i in key order, read from the sound file."""
    data = open("D.IDX", "rb").read()
    at, out = struct.unpack_from("<i", data, 358 * i + 80)[0], []
    while at:
        out.append(at)
        at = struct.unpack_from("<i", data, at + NEXT)[0]
    return out


def poke(path, at, value):
    with open(path, "r+b") as f:
        f.seek(at)
        f.write(struct.pack("<i", value))


def damage(kind):
    nodes = list_nodes(0)
    if kind == "back link":
        poke("D.IDX", nodes[9] + PREVIOUS, 0x31337)
    elif kind == "next into a node's middle":
        poke("D.IDX", nodes[12] + NEXT, nodes[20] + 7)
    elif kind == "next past the end":
        poke("D.IDX", nodes[5] + NEXT, HEAD + NODE * 10_000)
    elif kind == "cycle":
        poke("D.IDX", nodes[15] + NEXT, nodes[4])
    elif kind == "list cut short":
        poke("D.IDX", nodes[8] + NEXT, 0)
    elif kind == "a record's node twice":
        data = open("D.IDX", "rb").read()
        poke("D.IDX", nodes[6] + DBOFFSET, struct.unpack_from("<i", data, nodes[2] + DBOFFSET)[0])
    elif kind == "record offset outside the file":
        poke("D.IDX", nodes[3] + DBOFFSET, 10_000_000)
    elif kind == "head outside the file":
        poke("D.IDX", 80, 99_999_999)
    elif kind == "database cut short":
        os.truncate("D.DB", os.path.getsize("D.DB") - 13)
    elif kind == "count too low":
        poke("D.DB", 80, 11)
    elif kind == "count too high":
        poke("D.DB", 80, N + 4)


KINDS = ["back link", "next into a node's middle", "next past the end", "cycle",
         "list cut short", "a record's node twice", "record offset outside the file", "head outside the file",
         "database cut short", "count too low", "count too high"]


def library_walk(first, step, bound):
    """The records the exports give, each once in the order first met, as
    (record number, image): until a call fails, the walk is back at its
    first record, or `bound` steps."""
    out, seen = [], set()
    try:
        image = first()
        start = merix.get_current_record_number("D.DB")
        for _ in range(bound):
            n = merix.get_current_record_number("D.DB")
            if n == start and seen:
                break
            if n not in seen:
                seen.add(n)
                out.append((n, image))
            image = step()
    except merix.Error:
        pass
    return out


def library_answers():
    """What the library's own calls give on the files as they are."""
    merix.setup_database("D.DB", SIZE, "D.IDX")
    size = os.path.getsize("D.IDX")
    bound = (size - HEAD) // NODE + 2
    h = struct.unpack_from("<i", open("D.DB", "rb").read(300), 80)[0]
    files = library_walk(lambda: merix.get_first_record("D.DB"),
                         lambda: merix.get_next_record("D.DB"), max(h, 0))
    lists = [library_walk(lambda i=i: merix.get_first_index_entry("D.DB", i),
                          lambda i=i: merix.get_next_index_entry("D.DB", i), bound)
             for i in range(2)]
    finds = {}
    for k in range(N + 1):
        image = f"name{k:02d}".encode().ljust(16, b"\0") + bytes(SIZE - 16)
        try:
            merix.find_index_entry("D.DB", 0, image)
            finds[k] = merix.get_current_record_number("D.DB")
        except merix.NotFound:
            finds[k] = None
        except merix.Error as e:
            finds[k] = type(e)
    _merix._reset_registry()
    return files, lists, finds


def covers(ours, library):
    """Every record the library gave, ours gives with the same image."""
    mine = dict(ours)
    return all(mine.get(n) == image for n, image in library)


def starts_with(ours, library):
    return ours[:len(library)] == library


def once(rows):
    """Each record once, in the order first met (a list may hold a record's
    node twice, and a row per node is what it holds)."""
    seen = set()
    return [r for r in rows if not (r[0] in seen or seen.add(r[0]))]


def walk_of(db, index):
    out = []
    try:
        for n, image in db.records(index=index, deleted="include", numbers=True):
            out.append((n, image))
    except merix.Error:
        pass
    return out


ORDER = "order" in inspect.signature(merix.read_frame).parameters


@pytest.mark.parametrize("kind", KINDS)
def test_the_python_readers_give_what_the_library_gives(kind):
    make()
    damage(kind)
    files, lists, finds = library_answers()
    before = [open(p, "rb").read() for p in ("D.DB", "D.IDX")]

    with quiet():
        frame = merix.read_frame("D.DB", index="D.IDX", deleted="include", image=True,
                                 errors="replace")
    assert covers(list(zip(frame.index, frame["image"])), files)
    with quiet():
        with merix.Database("D.DB", index="D.IDX", record_type="bytes", deleted="include") as db:
            assert covers(list(db.records(deleted="include", numbers=True)), files)
            for i in range(2):
                walk = walk_of(db, i)
                assert starts_with(walk, lists[i]), i
                assert len({n for n, _ in walk}) == len(walk), i  # a loop gives each record once
            for k, answer in finds.items():
                key = f"name{k:02d}"
                if isinstance(answer, type):
                    with pytest.raises(answer):
                        db.find(0, key)
                else:
                    found = db.find(0, key)
                    assert (None if found is None else db.current_number) == answer, key
    assert [open(p, "rb").read() for p in ("D.DB", "D.IDX")] == before  # nothing written


@pytest.mark.skipif(not ORDER, reason="read_frame has no key-order option here")
@pytest.mark.parametrize("kind", KINDS)
def test_read_frame_in_key_order_gives_what_the_library_gives(kind):
    make()
    damage(kind)
    _, lists, _ = library_answers()
    for i in range(2):
        try:
            with quiet():
                frame = merix.read_frame("D.DB", index="D.IDX", deleted="include", image=True,
                                         order=i)
            ours = list(zip(frame.index, frame["image"]))
        except merix.Error:
            ours = []
        assert starts_with(once(ours), lists[i]), i


@contextlib.contextmanager
def quiet():
    """The readers' warnings about the damage are not what is tested here."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield
