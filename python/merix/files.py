"""Whole files at once (placeholder until the reader lands)."""
from __future__ import annotations
from typing import NamedTuple

class Finding(NamedTuple):
    file: str
    offset: int
    list: int
    code: str
    message: str

def read_frame(*a, **k): raise NotImplementedError
def read_array(*a, **k): raise NotImplementedError
def write_frame(*a, **k): raise NotImplementedError
def verify(*a, **k): raise NotImplementedError
