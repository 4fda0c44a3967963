"""Leaves scored before their cells are scanned for missing or infinite values.

The exact SVD leverage scores, the leverage of [X | 1 | y] of linear regression, the logistic pilot scores and
the k-means nearest-seed pass read every cell of a leaf as they score it and show it finite on their own; only a
leaf where they find a missing or infinite cell, or that takes another road, is processed again with the scan.
Either way the coreset is the one of a leaf scanned first.
"""

import warnings

import numpy as np
import pytest

from veltrane.core.coreset import CoresetKMeans, CoresetLG, CoresetReg, CoresetSVD
from veltrane.services.coreset_tree.kmeans import CoresetTreeServiceKMeans
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG
from veltrane.services.coreset_tree.lr import CoresetTreeServiceLR
from veltrane.services.coreset_tree.svd import CoresetTreeServiceSVD

FAMILIES = {
    "svd": (CoresetTreeServiceSVD, CoresetSVD, "svd", "super"),
    "lg": (CoresetTreeServiceLG, CoresetLG, "unified", "lightweight"),
    "lr": (CoresetTreeServiceLR, CoresetReg, "svd", "dm"),
    "kmeans": (CoresetTreeServiceKMeans, CoresetKMeans, "practical", "lightweight"),
}
UNLABELLED = ("svd", "kmeans")


def _rows(family, case):
    """A matrix of 200 rows (and labels for the logistic family) holding what ``case`` names."""
    rng = np.random.default_rng(1)
    X = rng.normal(size=(200, 4)) * [1.0, 10.0, 0.1, 1.0]
    if case in ("nan", "inf"):
        value = np.nan if case == "nan" else -np.inf
        X[[5, 150], 1] = value
        X[7, 0] = value
    elif case == "narrow":  # fewer rows per column than the leverage passes take
        X = rng.normal(size=(200, 30))
    elif case == "dependent":
        X[:, 3] = X[:, 0] - 2 * X[:, 2]
    elif case == "one class":  # no pilot for the logistic family, a constant target for linear regression
        return X, np.zeros(200, dtype=np.float64 if family == "lr" else np.int64)
    clean = np.nan_to_num(X, nan=0.0, neginf=0.0)
    target = clean[:, 0] + 0.1 * clean[:, 1] + rng.normal(size=200)
    return X, target if family == "lr" else (target > 0).astype(np.int64)


def _tree_coreset(tmp_path, family, X, y, algorithm, unread, monkeypatch):
    service, coreset_cls = FAMILIES[family][:2]
    if not unread:
        monkeypatch.setattr(coreset_cls, "takes_unread_rows", lambda self: False)
    svc = service(
        optimized_for="training",
        chunk_size=100,
        working_directory=str(tmp_path),
        data_tuning_params={"coreset_size": [30]},
        coreset_params={"algorithm": algorithm},
    )
    svc.random_state = 0
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        svc.build(X) if family in UNLABELLED else svc.build(X, y)
    monkeypatch.undo()
    return svc.get_coreset(), sorted(str(w.message) for w in caught)


@pytest.mark.parametrize("family", ["svd", "lg", "lr", "kmeans"])
@pytest.mark.parametrize("case", ["finite", "nan", "inf", "narrow", "dependent", "one class", "other algorithm"])
def test_leaves_scored_before_their_cells_are_scanned_keep_the_coreset_and_the_warnings(
    tmp_path, monkeypatch, family, case
):
    X, y = _rows(family, case)
    algorithm = FAMILIES[family][3 if case == "other algorithm" else 2]
    got, got_warnings = _tree_coreset(tmp_path / "a", family, X, y, algorithm, True, monkeypatch)
    want, want_warnings = _tree_coreset(tmp_path / "b", family, X, y, algorithm, False, monkeypatch)
    assert np.array_equal(got["ind"], want["ind"]) and np.array_equal(got["w"], want["w"])
    np.testing.assert_array_equal(got["X"], want["X"])
    # the rows as given, a missing or infinite cell kept as missing (whether such a row is drawn is the seed's)
    np.testing.assert_array_equal(got["X"], np.where(np.isfinite(X), X, np.nan)[got["ind"]])
    assert got_warnings == want_warnings


@pytest.mark.parametrize("family", ["svd", "lg", "lr", "kmeans"])
@pytest.mark.parametrize("other, scans", [(False, 0), (True, 2)])
def test_finite_leaves_are_scanned_only_by_a_coreset_that_does_not_read_them(
    tmp_path, monkeypatch, family, other, scans
):
    from veltrane.data._prep import missing as _prep_missing

    X, y = _rows(family, "finite")
    seen = []
    scan = _prep_missing._no_missing_cells
    monkeypatch.setattr(_prep_missing, "_no_missing_cells", lambda rows: seen.append(len(rows)) or scan(rows))
    service, _, algorithm, other_algorithm = FAMILIES[family]
    svc = service(
        optimized_for="training",
        chunk_size=100,
        working_directory=str(tmp_path),
        data_tuning_params={"coreset_size": [30]},
        coreset_params={"algorithm": other_algorithm if other else algorithm},
    )
    svc.build(X) if family in UNLABELLED else svc.build(X, y)
    assert seen.count(100) == scans


@pytest.mark.parametrize("text", [False, True])
def test_every_node_is_pre_processed_once(tmp_path, monkeypatch, text):
    # a chunk that pre-processing changes (a text column to encode) goes the usual road at once, not twice
    from veltrane.data.manager import DataManagerBase

    X, y = _rows("lg", "finite")
    if text:
        X = np.column_stack([X.astype(object), np.where(X[:, 0] > 0, "up", "down").astype(object)])
    made = []
    processor = DataManagerBase.leaf_processor

    def counted(self, **rows):
        made.append(1)
        return processor(self, **rows)

    monkeypatch.setattr(DataManagerBase, "leaf_processor", counted)
    svc = CoresetTreeServiceLG(
        optimized_for="training",
        chunk_size=100,
        working_directory=str(tmp_path),
        data_tuning_params={"coreset_size": [30]},
    )
    svc.random_state = 0
    svc.build(X, y)
    assert len(made) == 3  # two leaves and their parent


@pytest.mark.parametrize("holes, tries", [(False, 7), (True, 1)])
def test_rows_with_missing_cells_in_every_chunk_are_tried_unscanned_once(tmp_path, monkeypatch, holes, tries):
    from veltrane.core.tree import leaf_layer

    X = np.random.default_rng(2).normal(size=(200, 3))
    if holes:
        X[::50, 1] = np.nan  # one missing cell in each of the four leaves
    unread = []
    build_one = leaf_layer.ChunkNode._build_one

    def counted(self, p, coreset, unread_rows=False):
        unread.append(unread_rows)
        return build_one(self, p, coreset, unread_rows)

    monkeypatch.setattr(leaf_layer.ChunkNode, "_build_one", counted)
    svc = CoresetTreeServiceSVD(
        optimized_for="training",
        chunk_size=50,
        working_directory=str(tmp_path),
        data_tuning_params={"coreset_size": [20]},
    )
    svc.build(X)
    assert sum(unread) == tries  # four leaves and three parents when every chunk is free of missing cells
