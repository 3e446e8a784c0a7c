"""What write_frame refuses and what it takes: fields over one byte, paths
longer than a header's name."""
import os

import pandas as pd
import pytest

import merix


def test_fields_over_one_byte_are_refused_and_nothing_is_written():
    frame = pd.DataFrame({"A": [1], "B": [2]})
    with pytest.raises(merix.LayoutError, match="A and B overlap"):
        merix.write_frame(frame, "O.DB", layout="A:i32:0,B:i16:2", size=8, zero_fill=True)
    assert not os.path.exists("O.DB")


def test_a_path_longer_than_79_characters_is_written_and_stores_its_file_name():
    directory = "d" * 90
    os.mkdir(directory)
    db = os.path.join(directory, "long.db")
    frame = pd.DataFrame({"Name": ["Ann", "Bob"], "Age": [30, 40]})
    assert merix.write_frame(frame, db, layout="Name:str:0:10,Age:i16:10", size=12) == 2
    back = merix.read_frame(db, layout="Name:str:0:10,Age:i16:10")
    assert list(back["Name"]) == ["Ann", "Bob"]
    with open(db, "rb") as f:
        header = f.read(300)
    assert header[:header.index(b"\0")] == b"long.db"  # the stored name opens the header
