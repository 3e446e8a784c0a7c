"""Workload W in Python: the same 64-byte records as bench/workload_w.h
(std::mt19937_64 seeded with 42, drawn field by field), so the package's
tests and benchmark use the records every other benchmark uses."""

from __future__ import annotations

import struct
from typing import Iterator, List, NamedTuple

import numpy as np

RECORD_BYTES = 64
SEGMENTS = [  # (index, entry, type, name, offset, length)
    (0, 0, 3, "NAME", 0, 24), (1, 0, 3, "CITY", 24, 16), (1, 1, 3, "NAME", 0, 24),
    (2, 0, 1, "AGE", 40, 5), (3, 0, 4, "SALARY", 42, 15), (4, 0, 6, "ID", 46, 10),
]
LAYOUT = "name:str:0:24,city:str:24:16,age:i16:40,salary:f32:42,id:u32:46"

_N, _M = 312, 156
_MATRIX_A = np.uint64(0xB5026F5AA96619E9)
_UPPER = np.uint64(0xFFFFFFFF80000000)
_LOWER = np.uint64(0x7FFFFFFF)


class MT19937_64:
    """std::mt19937_64, drawn a block of 312 words at a time."""

    def __init__(self, seed: int) -> None:
        mt = [seed & 0xFFFFFFFFFFFFFFFF]
        for i in range(1, _N):
            prev = mt[-1]
            mt.append((6364136223846793005 * (prev ^ (prev >> 62)) + i) & 0xFFFFFFFFFFFFFFFF)
        self.mt = np.array(mt, dtype=np.uint64)
        self.out: List[int] = []
        self.pos = 0

    def _twist(self) -> None:
        mt = self.mt
        one = np.uint64(1)

        def mix(i0, i1, src):
            x = (mt[i0:i1] & _UPPER) | (mt[i0 + 1:i1 + 1] & _LOWER)
            xa = x >> one
            xa ^= np.where((x & one) != 0, _MATRIX_A, np.uint64(0))
            mt[i0:i1] = src ^ xa

        # Words 0..155 mix with old words 156..311; 156..310 with new 0..154.
        mix(0, _N - _M, mt[_M:_N].copy())
        mix(_N - _M, _N - 1, mt[0:_M - 1].copy())
        x = (mt[_N - 1] & _UPPER) | (mt[0] & _LOWER)
        xa = x >> one
        if x & one:
            xa ^= _MATRIX_A
        mt[_N - 1] = mt[_M - 1] ^ xa
        y = mt.copy()
        y ^= (y >> np.uint64(29)) & np.uint64(0x5555555555555555)
        y ^= (y << np.uint64(17)) & np.uint64(0x71D67FFFEDA60000)
        y ^= (y << np.uint64(37)) & np.uint64(0xFFF7EEE000000000)
        y ^= y >> np.uint64(43)
        self.out = y.tolist()
        self.pos = 0

    def __call__(self) -> int:
        if self.pos >= len(self.out):
            self._twist()
        v = self.out[self.pos]
        self.pos += 1
        return v


class Rec(NamedTuple):
    image: bytes
    name: str
    city: str
    age: int
    salary: float
    id: int


def _letters(g: MT19937_64, lo: int, hi: int) -> str:
    n = lo + g() % (hi - lo + 1)
    return "".join(chr(97 + g() % 26) for _ in range(n))


def records(n: int) -> Iterator[Rec]:
    """The first `n` records of workload W, in load order."""
    g = MT19937_64(42)
    cities = [_letters(g, 5, 12) for _ in range(50)]
    pack = struct.Struct("<24s16shfI").pack
    for _ in range(n):
        name = _letters(g, 6, 12)
        city = cities[g() % 50]
        age = g() % 100
        u = (g() >> 11) * 2.0 ** -53
        salary = float(np.float32(1000.0 + u * 98999.0))
        ident = g() & 0xFFFFFFFF
        image = pack(name.encode(), city.encode(), age, salary, ident) + bytes(14)
        yield Rec(image, name, city, age, salary, ident)


def drawn_frame(n: int, seed: int):
    """A DataFrame of `n` records of workload W's shape (the same fields and
    ranges), drawn by numpy from `seed`: much faster to make than records(),
    but not the same records."""
    import pandas as pd
    rng = np.random.default_rng(seed)
    letters = np.array(list("abcdefghijklmnopqrstuvwxyz"), dtype=object)
    cities = ["".join(rng.choice(letters, rng.integers(5, 13))) for _ in range(50)]
    return pd.DataFrame({
        "name": ["".join(x) for x in rng.choice(letters, (n, 10))],
        "city": np.array(cities, dtype=object)[rng.integers(0, 50, n)],
        "age": rng.integers(0, 100, n).astype("int16"),
        "salary": rng.uniform(1000, 100000, n).astype("float32"),
        "id": rng.integers(0, 2**32, n, dtype=np.uint64).astype("uint32"),
    })


def make(db: str, idx: str, n: int) -> List[Rec]:
    """Writes a pair of workload W through the exports (one ADDRECORD per
    record) and returns the records; the database stays set up."""
    import merix
    merix.setup_database(db, RECORD_BYTES, idx)
    for seg in SEGMENTS:
        merix.create_index(db, *seg)
    out = list(records(n))
    for r in out:
        merix.add_record(db, r.image)
    return out
