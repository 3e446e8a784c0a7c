#!/usr/bin/env python3
"""Runs the examples of docs/SQL.md in the sqlite3 shell and compares what
the shell prints with what the page shows.

    doc_examples.py DOC MERIX_TOOL EXTENSION_DIR

The page's ```csv block is written to people.csv, its ```console lines
starting with "$ merix" run with the tool, and each ```sqlite block runs in
one sqlite3 process: the lines starting with "sqlite> " are its input, the
others the output it must print."""
import os
import re
import subprocess
import sys
import tempfile


def blocks(text, lang):
    return re.findall(r"```" + lang + r"\n(.*?)```", text, re.S)


def main():
    doc, tool, extdir = (os.path.abspath(a) for a in sys.argv[1:4])
    text = open(doc, encoding="utf-8").read()
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "people.csv"), "w") as f:
            f.write(blocks(text, "csv")[0])
        for block in blocks(text, "console"):
            for line in block.splitlines():
                if line.startswith("$ merix "):
                    args = line[len("$ merix "):].split()
                    subprocess.run([tool] + args, cwd=tmp, check=True, capture_output=True)
        env = dict(os.environ, LD_LIBRARY_PATH=extdir)
        for n, block in enumerate(blocks(text, "sqlite"), 1):
            inputs, want = [], []
            for line in block.splitlines():
                if line.startswith("sqlite> "):
                    cmd = line[len("sqlite> "):]
                    if cmd.startswith(".load "):
                        cmd = ".load " + os.path.join(extdir, cmd.split()[1])
                    inputs.append(cmd)
                else:
                    want.append(line)
            got = subprocess.run(["sqlite3", "-batch", ":memory:"], input="\n".join(inputs) + "\n",
                                 cwd=tmp, env=env, capture_output=True, text=True, timeout=120)
            lines = (got.stdout + got.stderr).splitlines()
            if lines != want:
                failures += 1
                print(f"example {n}: the shell printed\n" + "\n".join(lines) +
                      "\n-- but the page shows\n" + "\n".join(want), file=sys.stderr)
    if failures:
        sys.exit(1)
    print(f"{len(blocks(text, 'sqlite'))} examples as the page shows them")


main()
