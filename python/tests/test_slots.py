"""Giving a registry slot back: Database.close() leaves no descriptor."""

import os

import pytest

import merix


def open_fds():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="counts /proc/self/fd")
def test_close_after_a_failed_nested_open_closes_the_outer_files():
    keys = [(0, 0, merix.STRING, "NAME", 0, 8)]
    before = open_fds()
    db = merix.Database("N.DB", 8, index="N.IDX", keys=keys)
    db.add({"NAME": "abc"})
    # The name now reaches a file too short to be a database: a nested open
    # fails above the two files the Database holds.
    os.rename("N.DB", "kept.db")
    with open("N.DB", "wb") as f:
        f.write(b"x" * 10)
    for _ in range(2):  # close() closes one level as CLOSEDATABASE, then gives the slot back
        with pytest.raises(merix.CannotOpen):
            merix.open_database("N.DB")
    try:
        db.close()
    except merix.Error:
        pass  # the failed level's close may report itself; the slot goes back anyway
    assert db.closed
    assert open_fds() == before
    assert merix._merix.slots_used() == 0
