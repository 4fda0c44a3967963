"""The original rows of identifiers: one row for each identifier stored, with its own values, in the order asked;
removed rows only when asked for, identifiers never stored left out."""

import numpy as np
import pytest

from veltrane.data.hdf5 import DataManagerHDF5
from veltrane.data.sql import DataManagerSqlite
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

MANAGERS = {"sqlite": DataManagerSqlite, "hdf5": DataManagerHDF5}
N, D = 60, 3
REMOVED = [7, 30, 55]  # a row of each leaf of 25 rows and one of the buffer
UNKNOWN = 10 ** 6


@pytest.fixture(params=sorted(MANAGERS))
def stored(request, tmp_path):
    """A service whose data manager holds rows 0..59 with their originals (row ``i``'s cells are ``i``,
    ``i + 0.25``, ...), rows of ``REMOVED`` marked removed; and the original cells of each row."""
    X = np.arange(N)[:, None] + np.arange(D) * 0.25
    y = np.arange(N) % 2
    svc = CoresetTreeServiceLG(optimized_for="training", chunk_size=25, data_manager=MANAGERS[request.param](),
                               working_directory=str(tmp_path), data_params={"save_orig": True},
                               data_tuning_params={"coreset_size": [10]})
    svc.save_all = True
    svc.build(X, y)
    svc.remove_samples(REMOVED, force_do_nothing=True)
    return svc, X  # the service owns the data file: it goes with the service


# (identifiers asked, with_removed) -> the identifiers whose rows come back, in this order
CASES = [
    (([5, 7, 9], False), [5, 9]),
    (([5, 7, 9], True), [5, 7, 9]),
    (([9, 5, UNKNOWN, 3], False), [9, 5, 3]),
    (([UNKNOWN, 9], True), [9]),
    (([30, 55, 7], False), []),
    (([30, 55, 7], True), [30, 55, 7]),
    (([55, 54, 53], False), [54, 53]),  # buffered rows
    (([UNKNOWN], False), []),
]


@pytest.mark.parametrize("asked, expected", CASES)
def test_original_rows_of_removed_and_unknown_identifiers(stored, asked, expected):
    svc, X = stored
    ids, with_removed = asked
    frame = svc.data_manager.get_orig_by_index(np.array(ids), with_index=True, with_removed=with_removed)
    got = frame.to_numpy(dtype=float) if frame is not None else np.empty((0, D + 2))
    assert got.shape == (len(expected), D + 2)  # the features, the target and the identifier
    np.testing.assert_array_equal(got[:, -1], expected)
    np.testing.assert_array_equal(got[:, :D], X[expected])
    np.testing.assert_array_equal(got[:, D], np.asarray(expected) % 2)
