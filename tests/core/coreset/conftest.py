"""Fixtures shared by the coreset tests: numpy's global source, recorders of the SVD-family calls, and the two roads
of the leverage passes."""

import numpy as np
import pytest

from veltrane.core.coreset import sens_svd


@pytest.fixture
def global_seed():
    """Seed numpy's process-global source (the sketches draw from it) per call, and restore it afterwards."""
    saved = np.random.get_state()
    yield lambda seed=7: np.random.seed(seed)
    np.random.set_state(saved)


@pytest.fixture
def spy(monkeypatch):
    """Every SVD-family sensitivity function replaced by a recorder: the list of ``(matrix, keywords)`` it got."""
    calls = []

    def record(Z, **kwargs):
        calls.append((Z, kwargs))
        return np.zeros(Z.shape[0])

    for name in sens_svd.SVD_FUNCTIONS:
        monkeypatch.setitem(sens_svd.SVD_FUNCTIONS, name, record)
    return calls


@pytest.fixture
def sketch_sizes(monkeypatch):
    """``sketch_sizes(module)`` wraps the module's ``count_sketch``; returns the list of bucket counts it is asked."""

    def watch(module):
        sizes = []
        real = module.count_sketch

        def counted(X, buckets, signs, n_buckets):
            sizes.append(n_buckets)
            return real(X, buckets, signs, n_buckets)

        monkeypatch.setattr(module, "count_sketch", counted)
        return sizes

    return watch


@pytest.fixture(params=["blas", "loops"])
def road(request):
    """Run the two passes through the BLAS block products, then through the kernels' own loops."""
    if request.param == "blas" and not sens_svd._HAS_BLAS:
        pytest.skip("no BLAS routines found")
    previous = sens_svd._use_blas(request.param == "blas")
    yield request.param
    sens_svd._use_blas(previous)
