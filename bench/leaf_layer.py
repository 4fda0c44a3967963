"""Leaf-layer scaling: rows to leaves (pre-processing + CoresetLG sensitivities) on 1, 2, 4 and 8 workers.

The input arrives as a stream of 1e5-row datasets generated on the fly (never held whole), is cut into chunks
of ``--chunk`` rows and every leaf is built with `DataAutoProcessor` and `CoresetLG` ("unified"). The tree is a
stand-in that drops each leaf once its callback has seen it, as a tree that stores rows in its data manager
would. Prints the time ratio of each worker count against the serial road (ours / serial; target <= 1/3 at 4
workers on a machine of 4 cores or more).

The timed runs read datasets generated beforehand (generation is not part of the leaf layer). Memory: peak traced memory
(tracemalloc, which sees numpy's buffers) while the leaf layer reads freshly generated blocks, for two input sizes at
the same chunk size and workers (target: ratio <= 1.25 for twice the input), and for two chunk sizes (information):
memory grows with chunk size x workers, not with the input size.

Run: ``python bench/leaf_layer.py`` (``--rows``/``--chunk`` to change the sizes).
"""

import argparse
import os
import threading
import tracemalloc

import numpy as np
from _timing import best_of, load_note, pinned_blas, report

from veltrane.common import ThreadPoolManager
from veltrane.core.coreset.sens_lg import CoresetLG
from veltrane.core.tree.leaf_layer import ChunkLayer, ChunkSensitivitiesParams
from veltrane.data.common import DataParams, Dataset, FeatureField
from veltrane.data.manager import DataManagerBase

N_FEATURES = 30
BLOCK = 100_000


class BenchManager(DataManagerBase):
    """A data manager without storage: the leaf layer only reads its parameters."""


class DropTree:
    def __init__(self):
        self.leaves = 0
        self.lock = threading.Lock()

    def update_build_params(self):
        pass

    def receive(self, node, leaf_index):
        with self.lock:
            self.leaves += 1


def blocks(n_rows, seed=0):
    """1e5-row datasets with a little missing data and labels from a logistic model."""
    rng = np.random.default_rng(seed)
    beta = rng.standard_normal(N_FEATURES)
    start = 0
    while start < n_rows:
        n = min(BLOCK, n_rows - start)
        X = rng.standard_normal((n, N_FEATURES))
        X[rng.random((n, N_FEATURES)) < 0.002] = np.nan
        y = (1 / (1 + np.exp(-np.nan_to_num(X) @ beta)) > rng.random(n)).astype(np.float64)
        yield Dataset(ind=np.arange(start, start + n), X=X, y=y)
        start += n


def build(n_rows, chunk, n_jobs, data=None):
    """Run the leaf layer over ``data`` (a list of datasets) or over freshly generated blocks."""
    dm = BenchManager(n_jobs=n_jobs)
    dm.data_params = DataParams(features=[FeatureField("f%d" % i) for i in range(N_FEATURES)])
    tree = DropTree()
    params = [ChunkSensitivitiesParams(coreset_params={"algorithm": "unified"}, coreset_cls=CoresetLG)]
    layer = ChunkLayer(dm, params, chunk, tree)
    pool = ThreadPoolManager()
    pool.set_max_workers(max(1, n_jobs))
    stream = iter(data) if data is not None else blocks(n_rows)
    for _node in layer.process(stream, create_buffer=True, is_classification=True, after_create_leaf_node=tree.receive):
        pass
    pool.wait()
    expected = n_rows // chunk + (1 if n_rows % chunk else 0)
    if tree.leaves != expected:
        raise RuntimeError("expected %d leaves, got %d" % (expected, tree.leaves))


def peak_traced_bytes(fn):
    """Peak of the memory numpy and Python allocate while ``fn`` runs (tracemalloc), above the start."""
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        fn()
        return max(0, tracemalloc.get_traced_memory()[1] - base)
    finally:
        tracemalloc.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=2_000_000)
    ap.add_argument("--chunk", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--jobs", type=int, nargs="+", default=[1, 2, 4, 8])
    args = ap.parse_args()
    cores = os.cpu_count()
    print(
        f"leaf layer: {args.rows} x {N_FEATURES} rows, chunks of {args.chunk}, CoresetLG unified + "
        f"pre-processing; {cores} cores; BLAS pinned to 1 thread on both sides"
    )
    with pinned_blas(1):
        build(2 * args.chunk, args.chunk, 1)  # warm-up (imports, first calls)
        data = list(blocks(args.rows))  # generated once, outside the timed runs
        times = {}
        load = load_note()
        for n_jobs in args.jobs:
            times[n_jobs] = best_of(
                lambda n_jobs=n_jobs: build(args.rows, args.chunk, n_jobs, data), repeat=args.repeat
            )
        data = None  # frees the blocks (a timed lambda above names them)
        serial = times[args.jobs[0]]
        sizes = f"{args.rows}x{N_FEATURES}, chunk {args.chunk}{load}"
        for n_jobs, t in times.items():
            # the target (a 3x speed-up at 4 workers) needs 4 cores
            target = 1 / 3 if n_jobs == 4 and cores >= 4 else None
            report(f"leaf layer, n_jobs={n_jobs} / serial", sizes, t, serial, target=target)

        half = args.rows // 2
        m_half = peak_traced_bytes(lambda: build(half, args.chunk, 4))
        m_full = peak_traced_bytes(lambda: build(args.rows, args.chunk, 4))
        m_small_chunk = peak_traced_bytes(lambda: build(args.rows, args.chunk // 2, 4))
        mb = 1 / 2**20
        report(
            "peak memory, 4 workers, input x2",
            f"{half} -> {args.rows} rows",
            m_full * mb,
            max(m_half, 1) * mb,
            target=1.25,
            unit="MB",
        )
        report(
            "peak memory, 4 workers, chunk x2",
            f"chunk {args.chunk // 2} -> {args.chunk}",
            m_full * mb,
            max(m_small_chunk, 1) * mb,
            unit="MB",
        )


if __name__ == "__main__":
    main()
