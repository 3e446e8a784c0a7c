"""The examples of docs/PYTHON.md run, in order, in one namespace."""

import os
import re


DOC = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "docs", "PYTHON.md")


def blocks():
    text = open(DOC, encoding="utf-8").read()
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.S | re.M)


def test_the_guide_has_examples():
    assert len(blocks()) >= 8


def test_the_examples_run(capsys):
    namespace = {"__name__": "docs"}
    for i, code in enumerate(blocks(), 1):
        exec(compile(code, f"docs/PYTHON.md block {i}", "exec"), namespace)
    out = capsys.readouterr().out
    assert "['Smith', 'Jones', 'Brown']" in out
    assert "['Brown', 'Jones', 'Smith']" in out


def test_help_shows_the_docstrings():
    import pydoc

    import merix
    for obj in (merix, merix.Database, merix.Layout, merix.read_frame, merix.read_array,
                merix.write_frame, merix.verify, merix.find_index_entry, merix.Error):
        text = pydoc.render_doc(obj, renderer=pydoc.plaintext)
        assert obj.__doc__.strip().splitlines()[0] in text
