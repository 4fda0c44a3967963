"""The scoring passes that read every cell also find the largest size of a cell, so that a leaf's features need no
pass of their own to be bounded: the value must be that of every cell read, in any layout, and must never be
reported for rows the pass did not read."""

import numpy as np
import pytest

from veltrane.core.coreset.sens_kmeans import CoresetKMeans
from veltrane.core.coreset.sens_lg import CoresetLG, sensitivity_pilot
from veltrane.core.coreset.sens_reg import CoresetReg
from veltrane.core.coreset.sens_svd import CoresetSVD, leverage_two_pass

N, D = 1000, 7  # not a whole number of any block of rows the passes read


def _rows(layout, where, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(N, D + 3 if layout == "strided" else D))
    i, j = where
    X[i, j] = -4321.5  # the largest size, negative: a pass that forgets the sign misses it
    if layout == "fortran":
        X = np.asfortranarray(X)
    elif layout == "strided":
        X = X[:, :D]  # rows apart in memory; the columns beyond D hold smaller values
        X.base[:, D:] = 0.5
    elif layout == "float32":
        X = X.astype(np.float32)
    return X


LAYOUTS = ["c", "fortran", "strided", "float32"]
# the first cell, the last cell (in a block of rows the passes take short), a middle one
WHERE = [(0, 0), (N - 1, D - 1), (517, 3)]


def _pilot(X, largest):
    y = (np.arange(len(X)) % 3 == 0).astype(int)
    assert sensitivity_pilot(X, y, largest=largest) is not None


def _leverage(X, largest):
    assert leverage_two_pass(X, ones=True, tail=np.arange(len(X), dtype=float), largest=largest) is not None


def _weighted_leverage(X, largest):
    w = np.random.default_rng(1).random(len(X)) + 0.5
    assert leverage_two_pass(X, w, n_components=3, largest=largest) is not None


def _kmeans():
    return CoresetKMeans(algorithm="practical", k=4, random_state=0)


def _kmeans_sizes(X, largest):
    """The nearest-seed pass of the k-means coreset, through the coreset that asks for the size."""
    c = _kmeans()
    c._range_rows = X
    c.compute_sensitivities(X)
    largest[:] = c._largest_cell


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("where", WHERE)
@pytest.mark.parametrize("score", [_pilot, _leverage, _weighted_leverage, _kmeans_sizes])
def test_the_pass_finds_the_largest_size_of_a_cell(road, score, layout, where):
    X = _rows(layout, where)
    largest = np.full(1, np.nan)
    score(X, largest)
    assert largest[0] == 4321.5


def test_a_pilot_that_scores_no_row_writes_nothing():
    """One class only: the pilot scores nothing, and the caller must read the cells itself."""
    X = _rows("c", (3, 3))
    largest = np.full(1, np.nan)
    assert sensitivity_pilot(X, np.zeros(N, dtype=int), largest=largest) is None
    assert np.isnan(largest[0])


def test_rows_read_through_positions_are_the_rows_bounded():
    X = _rows("c", (10, 2))
    largest = np.full(1, np.nan)
    leverage_two_pass(X, idx=np.arange(20, N), ones=True, largest=largest)
    assert largest[0] < 10  # the row holding the largest value was not read


@pytest.mark.parametrize(
    "coreset, with_y", [(CoresetLG, True), (CoresetReg, True), (CoresetSVD, False), (_kmeans, False)]
)
def test_a_coreset_reports_the_largest_cell_of_the_very_rows_asked_for(coreset, with_y):
    """The value is kept for the rows a caller named (``_range_rows``), read unscanned; for any other array, even
    an equal copy, nothing is kept: the caller then reads the cells itself."""
    X = _rows("c", (400, 5))
    y = (np.arange(N) % 2).astype(int) if with_y else None
    for asked, expected in ((X, 4321.5), (X.copy(), None)):
        c = coreset()
        c._range_rows = asked
        c._unread_rows = X
        c.compute_sensitivities(X, y)
        found = vars(c).get("_largest_cell")
        assert (None if found is None else found[0]) == expected
