#!/usr/bin/env python3
"""Many files on a local Dask cluster against one process.

For each configuration (--files x --records, on --workers worker
processes): `read_dask(...).groupby('city').salary.mean().compute()` on a
LocalCluster of that many single-threaded worker processes on 127.0.0.1,
against one process doing read_frame file by file, then the same groupby
on the concatenated frame. Median of --repeat runs each; the cluster's
start is not counted. The second configuration (20 x 500,000 on 8
workers) runs where the machine has 8 cores.

    build/pyvenv/bin/python bench/python_dask_bench.py

The database files (no index files: the groupby needs none) are made once
in --dir (default build/bench-python/dask) through write_frame.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

from python_options_bench import LAYOUT, drawn  # noqa: E402


def make(d: str, files: int, n: int) -> list:
    import merix
    os.makedirs(d, exist_ok=True)
    out = []
    for k in range(files):
        db = os.path.join(d, f"F{n}_{k:02}.DB")
        if not (os.path.exists(db) and merix.info(db)["records"] == n):
            if os.path.exists(db):
                os.remove(db)
            merix.write_frame(drawn(n, k), db, layout=LAYOUT, size=64, zero_fill=True)
        out.append(db)
    return out


def one_process(paths: list):
    import pandas as pd
    import merix
    frames = [merix.read_frame(p, layout=LAYOUT) for p in paths]
    return pd.concat(frames).groupby("city").salary.mean()


def timed(fn, repeat: int):
    runs, result = [], None
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        runs.append(time.perf_counter() - t)
    return statistics.median(runs), result


def timed_cluster(fn, repeat: int):
    """As timed; fn returns (result, seconds to leave out)."""
    runs, result = [], None
    for _ in range(repeat):
        t = time.perf_counter()
        result, idle = fn()
        runs.append(time.perf_counter() - t - idle)
    return statistics.median(runs), result


def configuration(d: str, files: int, n: int, workers: int, repeat: int) -> None:
    import numpy as np
    from distributed import Client, LocalCluster
    import merix.dask as mdask
    paths = make(d, files, n)
    single, want = timed(lambda: one_process(paths), repeat)
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None, silence_logs=40) as cluster, Client(cluster) as client:
        def on_cluster():
            ddf = mdask.read_dask(paths, LAYOUT)
            result = client.compute(ddf.groupby("city").salary.mean()).result()
            # Wait (not counted) until the cluster has let go of every task, so
            # that no run finds the last one's results still held (the keys
            # are the same each time).
            t = time.perf_counter()
            while client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)):
                time.sleep(0.005)
            return result, time.perf_counter() - t

        on_cluster()  # the workers' imports and first file opens
        multi, got = timed_cluster(on_cluster, repeat)
    assert np.allclose(got.sort_index().to_numpy(), want.sort_index().to_numpy(), rtol=1e-5)
    print(f"{files:>5} x {n:<9,} {workers:>7} {single:>12.3f} {multi:>12.3f} {single / multi:>9.2f}x")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--files", type=int, default=8)
    ap.add_argument("--records", type=int, default=250_000)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--no-large", action="store_true", help="skip 20 x 500,000 on 8 workers")
    ap.add_argument("--dir", default=os.path.join(ROOT, "build", "bench-python", "dask"))
    a = ap.parse_args()
    cores = len(os.sched_getaffinity(0))
    print(f"groupby('city').salary.mean(), median of {a.repeat} runs; {cores} cores available")
    print(f"{'files x records':<17} {'workers':>7} {'one process':>12} {'cluster':>12} {'speed-up':>10}")
    configuration(a.dir, a.files, a.records, a.workers, a.repeat)
    if a.no_large:
        return
    if cores >= 8:
        configuration(a.dir, 20, 500_000, 8, a.repeat)
    else:
        print(f"(20 x 500,000 on 8 workers skipped: {cores} cores)")


if __name__ == "__main__":
    main()
