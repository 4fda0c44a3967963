"""Fixtures shared by the coreset tests: numpy's global source, recorders of the SVD-family calls, and the
instruction levels the leverage passes run at."""

import numpy as np
import pytest

from veltrane import _cpu_level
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


@pytest.fixture(params=_cpu_level.LEVELS[:2])
def road(request):
    """Run the two passes at the baseline build of their kernels, then with AVX2 (where the processor has it)."""
    if _cpu_level.LEVELS.index(_cpu_level.detected_level()) < _cpu_level.LEVELS.index(request.param):
        pytest.skip(f"this processor has no {request.param}")
    previous = _cpu_level._set_level(request.param)
    yield request.param
    _cpu_level._set_level(previous)
