"""HDF5 data manager against plain h5py on the same arrays, in the same run.

2e6 rows x 50 float64 features (with an int64 identifier and a float64 target per row) are written as 20 tree
nodes of 1e5 rows, read back node by node, and read by 1e5 random identifiers. The reference writes the same
arrays with h5py (one dataset per node and array, no chunking or compression), reads them whole per node, and
reads the same rows by fancy selection on each node's datasets, given the sorted positions.

Targets (ours / h5py): write <= 1.5, read by node <= 1.5, read by id <= 3; file size <= 1.2x the raw bytes.

A coreset read as the tree grows: ``get_coreset`` of a logistic-regression tree service on HDF5 with 800 leaves against
one with 50 (leaves of ``VELTRANE_BENCH_LEAF_ROWS`` rows, default 2,000, x 10 features), in CPU time of every thread,
best of ``VELTRANE_BENCH_REPEAT`` (default 5): <= 2.

Sections can be named on the command line: ``python bench/hdf5.py nodes coreset``.
"""

import os
import shutil
import sys
import tempfile

import h5py
import numpy as np
from _timing import best_of, best_of_pair, pinned_blas, report, setting

from veltrane.data.common import DataParams, Dataset
from veltrane.data.hdf5 import DataManagerHDF5

N, D, NODES, N_IDS = 2_000_000, 50, 20, 100_000
REPEAT = setting("REPEAT", 5)
LEAF_ROWS = setting("LEAF_ROWS", 2_000)


def node_slices():
    step = N // NODES
    return [slice(k * step, (k + 1) * step) for k in range(NODES)]


def make_manager(path):
    dm = DataManagerHDF5(working_directory=path)
    dm.data_params = DataParams(features=["f%d" % i for i in range(D)], target={"name": "y", "dtype": "float64"})
    return dm


def bench_nodes():
    rng = np.random.default_rng(0)
    X = rng.standard_normal((N, D))
    y = rng.standard_normal(N)
    ids = np.arange(N, dtype=np.int64)
    wanted = rng.choice(N, N_IDS, replace=False)
    raw = X.nbytes + y.nbytes + ids.nbytes
    tmp = tempfile.mkdtemp(prefix="bench_hdf5_")
    state = {}

    def ours_write():
        path = os.path.join(tmp, "ours")
        shutil.rmtree(path, ignore_errors=True)
        dm = make_manager(path)
        for k, s in enumerate(node_slices()):
            dm._save_selected_samples(Dataset(ind=ids[s], X=X[s], y=y[s]), None, node_id=k + 1)
        state["dm"] = dm

    def ref_write():
        path = os.path.join(tmp, "ref.h5")
        with h5py.File(path, "w") as f:
            for k, s in enumerate(node_slices()):
                f.create_dataset("idx/%d" % k, data=ids[s])
                f.create_dataset("X/%d" % k, data=X[s])
                f.create_dataset("y/%d" % k, data=y[s])

    def ours_read_nodes():
        dm = state["dm"]
        for k in range(NODES):
            dm._get_by_nodes([k + 1])

    def ref_read_nodes():
        with h5py.File(os.path.join(tmp, "ref.h5"), "r") as f:
            for k in range(NODES):
                f["idx/%d" % k][:], f["X/%d" % k][:], f["y/%d" % k][:]

    def ours_read_ids():
        state["got"] = state["dm"]._get_by_index(wanted)

    step = N // NODES
    per_node = [np.sort(wanted[wanted // step == k]) - k * step for k in range(NODES)]

    def ref_read_ids():
        with h5py.File(os.path.join(tmp, "ref.h5"), "r") as f:
            for k, pos in enumerate(per_node):
                f["idx/%d" % k][pos], f["X/%d" % k][pos], f["y/%d" % k][pos]

    try:
        with pinned_blas():
            rows = []
            for label, ours, ref, target in (
                ("write", ours_write, ref_write, 1.5),
                ("read by node", ours_read_nodes, ref_read_nodes, 1.5),
                ("read by id", ours_read_ids, ref_read_ids, 3.0),
            ):
                # alternate the two and flush earlier writes first, so disk write-back weighs on neither
                t_ours = t_ref = float("inf")
                for _ in range(REPEAT):
                    os.sync()
                    t_ours = min(t_ours, best_of(ours, 1))
                    os.sync()
                    t_ref = min(t_ref, best_of(ref, 1))
                rows.append((label, t_ours, t_ref, target))
            got = state["got"]
            assert len(got.ind) == N_IDS and np.array_equal(got.X, X[got.ind])
            size = os.path.getsize(state["dm"].db_file)
        sizes = "%dx%d f64, %d nodes" % (N, D, NODES)
        for label, t_ours, t_ref, target in rows:
            report(
                "%s / h5py" % label,
                sizes if label != "read by id" else "%s, %d ids" % (sizes, N_IDS),
                t_ours,
                t_ref,
                target=target,
            )
        report("file size / raw bytes", sizes, size / 1e6, raw / 1e6, target=1.2, unit="MB")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def bench_coreset():
    os.environ["VELTRANE_DEFAULT_DATA_MANAGER"] = "hdf5"
    from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

    d = 10
    rng = np.random.default_rng(7)
    X = rng.normal(size=(800 * LEAF_ROWS, d))
    y = (X @ np.linspace(-1.0, 1.0, d) + 0.5 * rng.normal(size=len(X)) > 0).astype(np.int64)
    with tempfile.TemporaryDirectory(prefix="bench_hdf5_") as tmp:
        trees = {}
        for leaves in (800, 50):
            svc = CoresetTreeServiceLG(
                optimized_for="training", working_directory=os.path.join(tmp, str(leaves)), chunk_size=LEAF_ROWS
            )
            svc.random_state = 0
            svc.build(X[: leaves * LEAF_ROWS], y[: leaves * LEAF_ROWS])
            svc.get_coreset()  # every write stored
            trees[leaves] = svc
        t_big, t_small = best_of_pair(
            lambda: trees[800].get_coreset(), lambda: trees[50].get_coreset(), REPEAT, cpu=True
        )
        report(
            "get_coreset: 800-leaf tree / 50-leaf tree",
            "leaves of %d x %d" % (LEAF_ROWS, d),
            t_big,
            t_small,
            target=2.0,
        )


SECTIONS = {"nodes": bench_nodes, "coreset": bench_coreset}


def main(names):
    with pinned_blas():
        for name in names or SECTIONS:
            SECTIONS[name]()


if __name__ == "__main__":
    main(sys.argv[1:])
