#!/usr/bin/env python3
"""Reading workload W into a pandas DataFrame: merix.read_frame against
pandas.read_csv of the same rows and pandas.read_sql of the same table in
SQLite. Prints rows per second and peak memory of each reader, each measured
in a child process of its own (ru_maxrss), median of --repeat runs.

    build/pyvenv/bin/python bench/python_read_bench.py [--records 1000000]

The files are made once in --dir (default build/bench-python): the pair
through merix.write_frame (byte-identical to ADDRECORD per record; without
the bulk writer, ADDRECORD per record into a database without index file),
the CSV through pandas.to_csv, the SQLite file through `merix export
--sqlite` when the tool is built, else through the sqlite3 module.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "python", "tests"))

LAYOUT = "name:str:0:24,city:str:24:16,age:i16:40,salary:f32:42,id:u32:46"
COLUMNS = ["name", "city", "age", "salary", "id"]


def peak_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def child(kind: str, d: str) -> None:
    import pandas as pd  # noqa: F401  (every reader pays for pandas alike)
    import merix
    base = peak_mib()
    t = time.perf_counter()
    if kind == "read_frame":
        df = merix.read_frame(os.path.join(d, "W.DB"), layout=LAYOUT)
    elif kind == "read_array":
        df = merix.read_array(os.path.join(d, "W.DB"), layout=LAYOUT)
    elif kind == "read_csv":
        df = pd.read_csv(os.path.join(d, "W.csv"), dtype={"age": "int16", "salary": "float32", "id": "uint32"},
                         keep_default_na=False)
    elif kind == "read_sql":
        import sqlite3
        con = sqlite3.connect(os.path.join(d, "W.sqlite"))
        df = pd.read_sql(f"SELECT {', '.join(COLUMNS)} FROM {_table(con)}", con)
        con.close()
    else:
        raise SystemExit(f"unknown reader {kind}")
    elapsed = time.perf_counter() - t
    print(json.dumps({"rows": len(df), "seconds": elapsed, "peak_mib": peak_mib(), "base_mib": base}))


def _table(con) -> str:
    names = [r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type='table'")]
    return "w" if "w" in names else names[0]


def make_files(d: str, n: int) -> None:
    import pandas as pd
    import merix
    import workload_w
    os.makedirs(d, exist_ok=True)
    stamp = os.path.join(d, f"made-{n}")
    if os.path.exists(stamp):
        return
    for f in os.listdir(d):
        os.remove(os.path.join(d, f))
    t = time.perf_counter()
    recs = list(workload_w.records(n))
    frame = pd.DataFrame({"name": [r.name for r in recs], "city": [r.city for r in recs],
                          "age": [r.age for r in recs], "salary": [r.salary for r in recs],
                          "id": [r.id for r in recs]})
    frame = frame.astype({"age": "int16", "salary": "float32", "id": "uint32"})
    print(f"generated {n} records in {time.perf_counter() - t:.1f} s", file=sys.stderr)
    db, idx = os.path.join(d, "W.DB"), os.path.join(d, "W.IDX")
    t = time.perf_counter()
    try:
        merix.write_frame(frame, db, layout=LAYOUT, index=idx, size=64,
                          keys=workload_w.SEGMENTS, zero_fill=True)
        how = "write_frame"
    except merix.Error as e:
        if "not built" not in str(e):
            raise
        for f in (db, idx):
            if os.path.exists(f):
                os.remove(f)
        merix.setup_database(db, 64)
        for r in recs:
            merix.add_record(db, r.image)
        how = "ADDRECORD"
    print(f"wrote the pair ({how}) in {time.perf_counter() - t:.1f} s", file=sys.stderr)
    frame.to_csv(os.path.join(d, "W.csv"), index=False)
    tool = os.path.join(ROOT, "build", "tools", "merix", "merix")
    out = os.path.join(d, "W.sqlite")
    if os.path.exists(tool) and os.path.exists(idx) and subprocess.run(
            [tool, "export", db, "--index", idx, "--sqlite", out, "--layout", LAYOUT],
            capture_output=True).returncode == 0:
        print("SQLite file by merix export --sqlite", file=sys.stderr)
    else:
        import sqlite3
        con = sqlite3.connect(out)
        con.execute("CREATE TABLE w (name TEXT, city TEXT, age INTEGER, salary REAL, id INTEGER)")
        con.executemany("INSERT INTO w VALUES (?, ?, ?, ?, ?)",
                        ((r.name, r.city, r.age, r.salary, r.id) for r in recs))
        con.commit()
        con.close()
        print("SQLite file by the sqlite3 module", file=sys.stderr)
    open(stamp, "w").close()


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--records", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--dir", default=os.path.join(ROOT, "build", "bench-python"))
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--make", action="store_true", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        child(a.child, a.dir)
        return
    if a.make:
        make_files(a.dir, a.records)
        return
    # The files are made in a process of their own: a child started from a
    # process that held them would count its memory (ru_maxrss survives exec).
    subprocess.run([sys.executable, __file__, "--make", "--records", str(a.records), "--dir", a.dir],
                   check=True)
    print(f"workload W, {a.records} records; median of {a.repeat} runs, each in its own process")
    print(f"{'reader':<12} {'seconds':>8} {'rows/s':>12} {'peak MiB':>9} {'over imports':>13} {'time vs read_frame':>19}")
    results = {}
    for kind in ("read_frame", "read_array", "read_csv", "read_sql"):
        runs = []
        for _ in range(a.repeat):
            out = subprocess.run([sys.executable, __file__, "--child", kind, "--dir", a.dir],
                                 capture_output=True, text=True, check=True)
            runs.append(json.loads(out.stdout))
        secs = statistics.median(r["seconds"] for r in runs)
        peak = max(r["peak_mib"] for r in runs)
        extra = max(r["peak_mib"] - r["base_mib"] for r in runs)
        results[kind] = secs
        rows = runs[0]["rows"]
        ratio = secs / results["read_frame"]
        print(f"{kind:<12} {secs:>8.3f} {rows / secs:>12,.0f} {peak:>9.0f} {extra:>13.0f} {ratio:>18.2f}x")


if __name__ == "__main__":
    main()
