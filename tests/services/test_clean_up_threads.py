"""Clean-up of a service run by a garbage collection on a thread of its own data manager: the process goes on and
exits promptly, and the service's cache is removed."""

import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent("""
    import gc, os, sys
    import numpy as np
    os.chdir(sys.argv[2])
    from veltrane.data.hdf5 import DataManagerHDF5
    from veltrane.data.sql import DataManagerSqlite
    from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

    manager = {"sqlite": DataManagerSqlite, "hdf5": DataManagerHDF5}[sys.argv[1]]
    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 3))
    svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=100, data_manager=manager())
    svc.build(X, (X[:, 0] > 0).astype(int))
    writer = svc.data_manager._writer_executor()
    assert writer is not None
    svc.itself = svc  # only a collection of cycles frees it
    del svc
    gc.disable()
    # the collection, and so the service's finaliser, runs on the data manager's writer thread
    writer.submit(gc.collect).result(timeout=60)
    print("collected", flush=True)
""")


@pytest.mark.parametrize("manager", ["sqlite", "hdf5"])
def test_a_finaliser_on_the_writer_thread_neither_hangs_nor_leaves_the_cache(isolated_config, manager):
    _, work = isolated_config
    try:
        done = subprocess.run(
            [sys.executable, "-c", SCRIPT, manager, str(work)],
            capture_output=True,
            text=True,
            timeout=120,
            env=dict(os.environ),
        )
    except subprocess.TimeoutExpired:
        pytest.fail("the process hung in the clean-up of a service")
    assert done.returncode == 0, done.stderr
    assert "collected" in done.stdout
    assert not any(p.name.startswith(".veltrane") for p in work.iterdir()), list(work.iterdir())
