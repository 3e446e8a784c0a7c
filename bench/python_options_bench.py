#!/usr/bin/env python3
"""The reader's options: what `columns=` saves and what `chunksize=` holds.

1. read_frame(columns=[one field]) of workload W (default 1,000,000 records)
   against the whole frame: seconds (median of --repeat runs in this
   process) and their ratio, for a number field and a text field.
2. Iterating read_frame(chunksize=100_000) over --chunk-records (default
   10,000,000) records, in a child process of its own: the peak resident
   memory above the interpreter's baseline (after its imports) against one
   chunk's frame (memory_usage(deep=True)).

    taskset -c 2 build/pyvenv/bin/python bench/python_options_bench.py

The files are made once in --dir (default build/bench-python): the 1M pair
as bench/python_read_bench.py makes it, the 10M database file (no index
file) through write_frame in chunks of 1,000,000 frames drawn by numpy.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "python", "tests"))

import workload_w  # noqa: E402

LAYOUT = "name:str:0:24,city:str:24:16,age:i16:40,salary:f32:42,id:u32:46"


def peak_mib() -> float:
    """This process's peak resident memory (VmHWM: its own since exec, unlike
    ru_maxrss, which keeps the parent's)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


# n records of workload W's shape, drawn by numpy.
drawn = workload_w.drawn_frame


def make_big(d: str, n: int) -> str:
    import merix
    db = os.path.join(d, f"BIG{n}.DB")
    if os.path.exists(db) and merix.info(db)["records"] == n:
        return db
    if os.path.exists(db):
        os.remove(db)
    base = peak_mib()
    t = time.perf_counter()
    step = 1_000_000
    chunks = (drawn(min(step, n - a), a) for a in range(0, n, step))
    merix.write_frame(chunks, db, layout=LAYOUT, size=64, zero_fill=True)
    seconds, extra = time.perf_counter() - t, peak_mib() - base
    one = drawn(min(step, n), 0).memory_usage(deep=True).sum() / 2**20
    print(f"write_frame of {n} records in chunks of {step}: {seconds:.1f} s, "
          f"peak {extra:.0f} MiB above the baseline, one chunk's frame {one:.0f} MiB, "
          f"the file {os.path.getsize(db) / 2**20:.0f} MiB")
    return db


def columns_bench(d: str, repeat: int) -> None:
    import merix
    db = os.path.join(d, "W.DB")
    n = merix.info(db)["records"]

    def best(**kw) -> float:
        runs = []
        for _ in range(repeat):
            t = time.perf_counter()
            merix.read_frame(db, layout=LAYOUT, **kw)
            runs.append(time.perf_counter() - t)
        return statistics.median(runs)

    whole = best()
    print(f"read_frame of {n} records, median of {repeat} runs")
    print(f"{'columns':<22} {'seconds':>8} {'vs whole':>9}")
    print(f"{'(all five)':<22} {whole:>8.3f} {1.0:>8.2f}x")
    for cols in (["age"], ["salary"], ["city"], ["name"], ["city", "salary"]):
        s = best(columns=cols)
        print(f"{','.join(cols):<22} {s:>8.3f} {s / whole:>8.2f}x")


def chunk_child(db: str, size: int) -> None:
    import pandas as pd  # noqa: F401  (the baseline includes the imports)
    import merix
    base = peak_mib()
    rows, one = 0, 0
    t = time.perf_counter()
    for chunk in merix.read_frame(db, layout=LAYOUT, chunksize=size):
        rows += len(chunk)
        if not one:
            one = int(chunk.memory_usage(deep=True).sum())
    elapsed = time.perf_counter() - t
    print(json.dumps({"rows": rows, "seconds": elapsed, "base_mib": base, "peak_mib": peak_mib(),
                      "chunk_mib": one / 2**20}))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--records", type=int, default=1_000_000)
    ap.add_argument("--chunk-records", type=int, default=10_000_000)
    ap.add_argument("--chunksize", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--dir", default=os.path.join(ROOT, "build", "bench-python"))
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--make-big", action="store_true", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        chunk_child(a.child, a.chunksize)
        return
    if a.make_big:
        make_big(a.dir, a.chunk_records)
        return
    subprocess.run([sys.executable, os.path.join(HERE, "python_read_bench.py"), "--make",
                    "--records", str(a.records), "--dir", a.dir], check=True)
    columns_bench(a.dir, a.repeat)
    subprocess.run([sys.executable, __file__, "--make-big", "--chunk-records", str(a.chunk_records),
                    "--dir", a.dir], check=True)
    db = os.path.join(a.dir, f"BIG{a.chunk_records}.DB")
    out = subprocess.run([sys.executable, __file__, "--child", db, "--chunksize", str(a.chunksize)],
                         capture_output=True, text=True, check=True)
    r = json.loads(out.stdout)
    extra = r["peak_mib"] - r["base_mib"]
    print(f"\nchunksize={a.chunksize} over {r['rows']} records: {r['seconds']:.2f} s, "
          f"peak {extra:.0f} MiB above the baseline ({r['base_mib']:.0f} MiB); one chunk's frame "
          f"{r['chunk_mib']:.1f} MiB; ratio {extra / r['chunk_mib']:.2f}")


if __name__ == "__main__":
    main()
