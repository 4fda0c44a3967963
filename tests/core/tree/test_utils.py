import numpy as np
import pytest

from veltrane.core.tree import TreeOptimizedFor
from veltrane.core.tree import utils


@pytest.mark.parametrize(
    "value, expected",
    [(1, True), (300, True), (np.int64(5), True), (0, False), (-3, False), (None, False), (True, False),
     (2.0, False), ("300", False), ({"a": 1}, False)],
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
