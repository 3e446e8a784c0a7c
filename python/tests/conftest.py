import os

import pytest

import merix
from merix import _merix


@pytest.fixture(autouse=True)
def fresh(tmp_path, monkeypatch):
    """Each test runs in its own directory with an empty registry."""
    monkeypatch.chdir(tmp_path)
    _merix._reset_registry()
    yield tmp_path
    _merix._reset_registry()


@pytest.fixture
def w100():
    """A pair of workload W with 100 records, through ADDRECORD; set up."""
    import workload_w
    return workload_w.make("W.DB", "W.IDX", 100)


def file_bytes(*paths):
    return [open(p, "rb").read() for p in paths]
