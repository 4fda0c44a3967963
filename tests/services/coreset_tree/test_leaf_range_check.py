"""A feature value too large for the coreset's computation is refused with the same message wherever its row goes:
to a leaf built on the calling thread or on a worker, or to the buffer a partial build leaves for later; and a
refused call leaves the service as it was."""

import re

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
@pytest.mark.parametrize(
    "held, n, bad, value", [(20, 100, 10, -1e300), (20, 100, 95, -1e300), (0, 30, 29, -1e300), (20, 60, 40, 1e39)]
)
def test_a_refused_partial_build_changes_nothing(tmp_path, held, n, bad, value, n_jobs):
    """``held`` rows of an earlier call wait in the buffer; the next call's rows fill a leaf beside them, another one,
    or stay in the buffer: the call is refused, whatever the thread that read the value, and the service keeps its
    rows and coreset."""
    X0, y0 = rows(CHUNK * 2 + held, seed=1)
    svc = service(tmp_path)
    svc.partial_build(X0, y0, n_jobs=n_jobs)
    before = svc.get_coreset()
    X, y = rows(n, seed=2)
    X[bad, 2] = value
    with pytest.raises(ValueError, match=re.escape(f"Column 'f2' holds {value!r}, larger in size than 3.4e+38")):
        svc.partial_build(X, y, n_jobs=n_jobs)
    after = svc.get_coreset()
    np.testing.assert_array_equal(np.sort(after["ind"]), np.sort(before["ind"]))
    svc.partial_build(*rows(n, seed=3), n_jobs=n_jobs)  # the service goes on
    assert len(svc.get_coreset()["ind"]) >= len(before["ind"])


def _family_rows(family, n, seed=0):
    """(service class, X, y) of ``n`` rows for a family whose leaves score their rows as they read them."""
    from veltrane.services.coreset_tree.kmeans import CoresetTreeServiceKMeans
    from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG
    from veltrane.services.coreset_tree.svd import CoresetTreeServiceSVD

    X, y = rows(n, seed)
    if family == "lg":
        return CoresetTreeServiceLG, X, (y > 0).astype(int)
    if family == "lr":
        return CoresetTreeServiceLR, X, y
    return (CoresetTreeServiceSVD if family == "svd" else CoresetTreeServiceKMeans), X, None


FAMILIES = ["lg", "lr", "svd", "kmeans"]


@pytest.mark.parametrize("n_jobs", [1, 2])
@pytest.mark.parametrize("value, bad", [(-1e39, 3), (5e38, 199), (-1e300, 120)])
@pytest.mark.parametrize("family", FAMILIES)
def test_a_value_the_scoring_takes_in_its_stride_is_refused(tmp_path, family, value, bad, n_jobs):
    """Values just beyond the limit leave every score finite: only the size the leaf's scoring reads refuses them."""
    cls, X, y = _family_rows(family, 200)
    X[bad, 2] = value
    svc = cls(optimized_for="training", chunk_size=CHUNK, working_directory=str(tmp_path))
    with pytest.raises(ValueError, match=re.escape(f"Column 'f2' holds {value!r}, larger in size than 3.4e+38")):
        svc.build(X, y, n_jobs=n_jobs) if y is not None else svc.build(X, n_jobs=n_jobs)


@pytest.mark.parametrize("family", FAMILIES)
def test_leaves_within_the_limit_are_not_read_again(tmp_path, monkeypatch, family):
    """The scoring that reads every cell of a leaf bounds them as it goes: the check reads no leaf again."""
    from veltrane.services.coreset_tree import _building

    read = []
    real = _building._check_feature_range
    monkeypatch.setattr(_building, "_check_feature_range", lambda X, *a, **k: read.append(len(X)) or real(X, *a, **k))
    cls, X, y = _family_rows(family, 200)
    X[77, 1] = -3e38  # within the limit
    svc = cls(optimized_for="training", chunk_size=CHUNK, working_directory=str(tmp_path))
    svc.build(X, y) if y is not None else svc.build(X)
    assert read == []
    assert len(svc.get_coreset()["ind"])
