"""The examples of docs/PYTHON.md run, in order, in one namespace."""

import os
import re

import pytest

import merix

DOC = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "docs", "PYTHON.md")


def blocks():
    text = open(DOC, encoding="utf-8").read()
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.S | re.M)


def test_the_guide_has_examples():
    assert len(blocks()) >= 8


def test_the_examples_run(capsys):
    namespace = {"__name__": "docs"}
    not_built = []
    for i, code in enumerate(blocks(), 1):
        try:
            exec(compile(code, f"docs/PYTHON.md block {i}", "exec"), namespace)
        except merix.Error as e:
            if "not built" not in str(e):
                raise
            not_built.append(i)
    out = capsys.readouterr().out
    assert "['Smith', 'Jones', 'Brown']" in out
    assert "['Brown', 'Jones', 'Smith']" in out
    if not_built:
        pytest.skip(f"blocks {not_built} need a part not built in this tree")
