import ctypes

import numpy as np
import pytest

from veltrane.core.tree import TreeOptimizedFor, utils


@pytest.mark.parametrize(
    "value, expected",
    [
        (1, True),
        (300, True),
        (np.int64(5), True),
        (0, False),
        (-3, False),
        (None, False),
        (True, False),
        (2.0, False),
        ("300", False),
        ({"a": 1}, False),
    ],
)
def test_is_simple_chunk_size(value, expected):
    assert utils.is_simple_chunk_size(value) is expected


def test_evaluate_max_batch_size_divides_memory_by_row_bytes(monkeypatch):
    monkeypatch.setattr(utils, "available_memory_bytes", lambda available=True: 8000 if available else 16000)
    assert utils.evaluate_max_batch_size(n_features=10, available=True, dtype="float32") == 200
    assert utils.evaluate_max_batch_size(n_features=10, available=True, dtype="float64") == 100
    assert utils.evaluate_max_batch_size(n_features=10, available=False, dtype=np.float64) == 200
    assert utils.evaluate_max_batch_size(n_features=0, dtype="float64") == 1000  # one value per row at least


def test_memory_is_read_from_the_machine():
    avail = utils.available_memory_bytes(True)
    total = utils.available_memory_bytes(False)
    assert 0 < avail <= total


def test_tree_optimized_for():
    assert TreeOptimizedFor.training == "training"
    assert TreeOptimizedFor("cleaning") is TreeOptimizedFor.cleaning
    assert isinstance(TreeOptimizedFor.training, str)
    assert [m.value for m in TreeOptimizedFor] == ["training", "cleaning"]


def _rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return None


@pytest.mark.skipif(utils._malloc_trim() is None or _rss_mb() is None, reason="needs glibc and /proc")
def test_release_free_memory_gives_freed_heap_back():
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    # blocks below the allocator's mmap threshold live on its heap; freeing every other one leaves holes between
    # live blocks, which the heap cannot give back by shrinking
    blocks = [libc.malloc(96_000) for _ in range(2_000)]  # ~190 MB in all
    for b in blocks:
        ctypes.memset(b, 1, 96_000)
    for b in blocks[::2]:
        libc.free(b)
    before = _rss_mb()
    try:
        assert utils.release_free_memory()
        assert before - _rss_mb() > 50
    finally:
        for b in blocks[1::2]:
            libc.free(b)
