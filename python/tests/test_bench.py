"""The benchmark script runs (a smoke run on a few records; the figures
come from a full run, see docs/PERFORMANCE.md)."""

import os
import subprocess
import sys

BENCH = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "bench", "python_read_bench.py")


def test_the_read_benchmark_runs(tmp_path):
    r = subprocess.run([sys.executable, BENCH, "--records", "2000", "--repeat", "1", "--dir", str(tmp_path)],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    lines = {line.split()[0]: line.split() for line in r.stdout.splitlines()[2:]}
    assert set(lines) == {"read_frame", "read_array", "read_csv", "read_sql"}
    assert all(float(v[2].replace(",", "")) > 0 for v in lines.values())  # rows/s (seconds may print as 0.000)


def bench(name):
    return os.path.join(os.path.dirname(BENCH), name)


def test_the_options_benchmark_runs(tmp_path):
    r = subprocess.run([sys.executable, bench("python_options_bench.py"), "--records", "2000",
                        "--chunk-records", "20000", "--chunksize", "1000", "--repeat", "1",
                        "--dir", str(tmp_path)], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    assert "city" in r.stdout and "chunksize=1000 over 20000 records" in r.stdout


def test_the_dask_benchmark_runs(tmp_path):
    import pytest
    pytest.importorskip("distributed")
    r = subprocess.run([sys.executable, bench("python_dask_bench.py"), "--files", "2", "--records",
                        "3000", "--workers", "2", "--repeat", "1", "--no-large", "--dir",
                        str(tmp_path)], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    assert "2 x 3,000" in r.stdout
