"""merix.dask.read_dask on a real cluster: a scheduler and two worker
processes on 127.0.0.1, started here and shut down at the end; the results
equal pandas on the concatenated frames."""

import os
import shutil
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import merix
import workload_w

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")
mdask = pytest.importorskip("merix.dask")

W = workload_w
PAIRS, RECORDS = 20, 50_000
TIMEOUT = 120  # seconds for any one computation


@pytest.fixture(scope="module")
def pairs(tmp_path_factory):
    """20 pairs of 50,000 records (PAIR00.DB/PAIR00.IDX ...); removed afterwards."""
    d = tmp_path_factory.mktemp("pairs")
    for k in range(PAIRS):
        # Index files spelt in lower case: found beside the database anyway.
        merix.write_frame(W.drawn_frame(RECORDS, k), str(d / f"PAIR{k:02}.DB"), layout=W.LAYOUT,
                          index=str(d / f"pair{k:02}.idx"), size=64, keys=W.SEGMENTS,
                          zero_fill=True)
    yield d
    shutil.rmtree(d)  # 1.4 GB of index files


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address=None,
                                       worker_dashboard_address=None, silence_logs=40)
    c = distributed.Client(cluster, timeout=60)
    try:
        yield c
    finally:
        c.close(timeout=30)
        cluster.close(timeout=30)


def run(client, collection):
    return client.compute(collection).result(timeout=TIMEOUT)


def pandas_frames(d, **kw):
    return [merix.read_frame(str(d / f"PAIR{k:02}.DB"), layout=W.LAYOUT,
                             index=str(d / f"pair{k:02}.idx"), **kw) for k in range(PAIRS)]


def test_groupby_on_the_cluster_equals_pandas(pairs, client):
    ddf = mdask.read_dask(str(pairs / "PAIR*.DB"), W.LAYOUT, partition_records=20_000, source=True)
    assert ddf.npartitions == PAIRS * 3
    assert len(client.scheduler_info()["workers"]) == 2
    full = pd.concat(pandas_frames(pairs))
    got = run(client, ddf.groupby("city").salary.agg(["sum", "count", "mean"]))
    want = full.groupby("city").salary.agg(["sum", "count", "mean"])
    pd.testing.assert_frame_equal(got.sort_index(), want, check_dtype=False, rtol=1e-5)
    counts = run(client, ddf.groupby("source").size())
    assert sorted(counts.index) == sorted(str(pairs / f"PAIR{k:02}.DB") for k in range(PAIRS))
    assert set(counts) == {RECORDS}
    assert run(client, ddf.age.sum()) == full.age.astype(np.int64).sum()


def test_key_order_reads_file_by_file(pairs, client):
    ddf = mdask.read_dask([str(pairs / f"PAIR{k:02}.DB") for k in (3, 0, 7)], W.LAYOUT, order=1,
                          partition_records=15_000, recno=True)
    got = run(client, ddf)
    want = pd.concat([merix.read_frame(str(pairs / f"PAIR{k:02}.DB"), layout=W.LAYOUT,
                                       index=str(pairs / f"pair{k:02}.idx"), order=1)
                      for k in (3, 0, 7)])
    pd.testing.assert_frame_equal(got.drop(columns="recno"), want)
    assert (got["recno"].to_numpy() == got.index.to_numpy()).all()


def test_one_file_has_divisions_by_record_number(pairs, client):
    db = str(pairs / "PAIR05.DB")
    ddf = mdask.read_dask(db, W.LAYOUT, partition_bytes=64 * 10_000)  # 9,275 slots a partition
    assert ddf.known_divisions and ddf.npartitions == 6
    assert ddf.divisions[:3] == (1, 9276, 18551) and ddf.divisions[-1] == RECORDS
    part = run(client, ddf.loc[9000:9500])
    pd.testing.assert_frame_equal(part, merix.read_frame(db, layout=W.LAYOUT, start=8999, stop=9500))


def test_only_the_columns_used_are_read(pairs):
    ddf = mdask.read_dask(str(pairs / "PAIR01.DB"))  # the key segments of the index beside it
    assert list(ddf.columns) == ["NAME", "CITY", "AGE", "SALARY", "ID"]
    from dask.dataframe.optimize import optimize_dataframe_getitem
    x = ddf.groupby("CITY").AGE.sum()
    graph = optimize_dataframe_getitem(x.dask, keys=x.__dask_keys__())
    readers = [layer.io_func for layer in graph.layers.values() if hasattr(layer, "io_func")]
    assert readers and all(sorted(r.columns) == ["AGE", "CITY"] for r in readers)
    few = mdask.read_dask(str(pairs / "PAIR01.DB"), columns=["ID"], source=True)
    assert list(few.columns) == ["ID", "source"]
    assert list(few.head(3)["ID"]) == list(merix.read_frame(str(pairs / "PAIR01.DB"),
                                                            index=str(pairs / "pair01.idx"),
                                                            nrows=3)["ID"])


def test_index_files_named_and_refused(pairs, tmp_path):
    a, b = str(pairs / "PAIR00.DB"), str(pairs / "PAIR01.DB")
    named = mdask.read_dask([a, b], index=[str(pairs / "pair00.idx"), str(pairs / "pair01.idx")])
    assert list(named.columns) == ["NAME", "CITY", "AGE", "SALARY", "ID"]
    with pytest.raises(merix.InvalidArgument):
        mdask.read_dask([a, b], index=str(pairs / "pair00.idx"))
    with pytest.raises(merix.CannotOpen, match="no file matches"):
        mdask.read_dask(str(tmp_path / "*.DB"))
    merix.write_frame(pd.DataFrame({"x": [1]}), str(tmp_path / "SMALL.DB"), layout="x:i32:0", size=4)
    with pytest.raises(merix.LayoutError, match="4-byte records"):
        mdask.read_dask([a, str(tmp_path / "SMALL.DB")])
    with pytest.raises(merix.NoIndexFile):
        mdask.read_dask(str(tmp_path / "SMALL.DB"), "x:i32:0", order=0)


def test_a_changed_file_is_a_new_graph(tmp_path):
    db = str(tmp_path / "GROW.DB")
    merix.write_frame(pd.DataFrame({"x": [1, 2]}), db, layout="x:i32:0", size=4)
    before = mdask.read_dask(db, "x:i32:0")
    merix.write_frame(pd.DataFrame({"x": [3]}), db, layout="x:i32:0")
    after = mdask.read_dask(db, "x:i32:0")
    assert before._name != after._name  # no result held for the old file answers the new one
    assert after.x.sum().compute(scheduler="sync") == 6


def test_merix_imports_without_dask():
    code = ("import sys; sys.modules['dask'] = None\n"
            "import merix\n"
            "try:\n    import merix.dask\nexcept ImportError as e:\n    print(e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ))
    assert out.returncode == 0, out.stderr
    assert "python3-dask" in out.stdout
