"""A feature value too large for the coreset's computation is refused with the same message wherever its row goes:
to a leaf built on the calling thread or on a worker, or to the buffer a partial build leaves for later; and a
refused call leaves the service as it was."""

import numpy as np
import pytest

from veltrane.services.coreset_tree.lr import CoresetTreeServiceLR

CHUNK = 50
MESSAGE = r"Column 'f2' holds -1e\+300, larger in size than 3.4e\+38"


def rows(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    return X, X @ [1.0, -2.0, 0.5] + rng.normal(size=n)


def service(tmp_path):
    svc = CoresetTreeServiceLR(optimized_for="training", chunk_size=CHUNK, working_directory=str(tmp_path))
    svc.random_state = 0
    return svc


# (rows of the call, row holding the value): in the first leaf, in a later leaf, in the last row of a leaf, in the
# rows a call leaves in the buffer
CASES = [(200, 3), (200, 160), (200, 149), (230, 215)]


@pytest.mark.parametrize("n_jobs", [1, 2])
@pytest.mark.parametrize("n, bad", CASES)
def test_a_value_too_large_is_refused_in_any_leaf_or_the_buffer(tmp_path, n, bad, n_jobs):
    X, y = rows(n)
    X[bad, 2] = -1e300
    with pytest.raises(ValueError, match=MESSAGE):
        service(tmp_path).build(X, y, n_jobs=n_jobs)


@pytest.mark.parametrize("n_jobs", [1, 2])
@pytest.mark.parametrize("held, n, bad", [(20, 100, 10), (20, 100, 95), (0, 30, 29)])
def test_a_refused_partial_build_changes_nothing(tmp_path, held, n, bad, n_jobs):
    """``held`` rows of an earlier call wait in the buffer; the next call's rows fill a leaf beside them, another one,
    or stay in the buffer: the call is refused, whatever the thread that read the value, and the service keeps its
    rows and coreset."""
    X0, y0 = rows(CHUNK * 2 + held, seed=1)
    svc = service(tmp_path)
    svc.partial_build(X0, y0, n_jobs=n_jobs)
    before = svc.get_coreset()
    X, y = rows(n, seed=2)
    X[bad, 2] = -1e300
    with pytest.raises(ValueError, match=MESSAGE):
        svc.partial_build(X, y, n_jobs=n_jobs)
    after = svc.get_coreset()
    np.testing.assert_array_equal(np.sort(after["ind"]), np.sort(before["ind"]))
    svc.partial_build(*rows(n, seed=3), n_jobs=n_jobs)  # the service goes on
    assert len(svc.get_coreset()["ind"]) >= len(before["ind"])
