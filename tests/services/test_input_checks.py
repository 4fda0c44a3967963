"""The values the build road refuses before it keeps a row, whatever kind of matrix holds them."""

import re

import numpy as np
import pytest

from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

N = 120


def _matrix(kind, value):
    """Rows of three number columns (``value`` in column 1 of row 7) as a caller hands them in."""
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N, 3))
    X[7, 1] = value
    if kind == "floats":
        return X
    X = X.astype(object)
    if kind == "objects with missing cells":
        X[3, 1] = X[9, 2] = None
    elif kind == "objects beside a text column":
        X = np.column_stack([X, np.where(np.arange(N) % 2, "u", "v").astype(object)])
    return X


@pytest.mark.parametrize("value", [1e39, -1e300])
@pytest.mark.parametrize("kind", ["floats", "objects", "objects with missing cells", "objects beside a text column"])
def test_a_value_too_large_is_refused_in_a_matrix_of_any_type(tmp_path, kind, value):
    y = (np.random.default_rng(1).random(N) > 0.5).astype(int)
    svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=60, working_directory=str(tmp_path))
    with pytest.raises(ValueError, match=re.escape(f"Column 'f1' holds {value!r}, larger in size than 3.4e+38")):
        svc.build(_matrix(kind, value), y)
    assert svc.trees == [] or not svc.trees[0].nodes
