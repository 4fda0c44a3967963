"""The leaves' sensitivities where the automatic one-hot cap merges categories of a text column: half of them scored on
that capped encoding, half on a wide one, so the sample holds the rare categories a model fitted on every category
needs, while the capped model keeps half of its own importance sampling."""

import warnings
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from veltrane.core.tree import leaf_layer
from veltrane.core.tree.leaf_layer import ChunkNode, _mixed_scores, _wide_leverage_factors
from veltrane.data.prep_engine import OHE_AUTO_MAX_CATEGORIES
from veltrane.data.sql import DataManagerSqlite
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG
from veltrane.services.coreset_tree.lr import CoresetTreeServiceLR

N, COMMON, RARE = 2000, 20, 80


def frame(seed, common=COMMON, rare=RARE):
    """``common`` categories holding 90 % of the rows, ``rare`` ones the other 10 % (a few rows each); the target
    follows the number and, a little, the category."""
    rng = np.random.default_rng(seed)
    p = np.r_[np.full(common, 0.9 / common), np.full(rare, 0.1 / rare) if rare else []]
    codes = rng.choice(common + rare, size=N, p=p / p.sum())
    effect = rng.normal(0, 0.2, size=common + rare)[codes]
    df_a = rng.normal(size=N)
    return pd.DataFrame(
        {
            "a": df_a,
            "shop": np.char.add("s", codes.astype(str)).astype(object),
            "y": df_a + effect + 0.3 * rng.normal(size=N),
        }
    ), codes


def rare_rows_drawn(tmp_path, seed, service=CoresetTreeServiceLR, data_params=None):
    df, codes = frame(seed)
    if service is CoresetTreeServiceLG:
        df["y"] = (df["y"] > df["y"].median()).astype(np.int64)
    svc = service(
        optimized_for="training",
        data_manager=DataManagerSqlite(),
        chunk_size=1000,
        data_params={"target": "y", **(data_params or {})},
        working_directory=str(tmp_path / str(seed)),
        data_tuning_params={"coreset_size": [200]},
    )
    svc.random_state = seed
    svc.build_from_df(df)
    ind = np.unique(np.asarray(svc.get_coreset(level=0)["ind"], dtype=np.int64))
    drawn = codes[ind]
    return np.count_nonzero(drawn >= COMMON) / len(drawn)


@pytest.mark.parametrize("service", [CoresetTreeServiceLR, CoresetTreeServiceLG])
def test_rare_categories_reach_the_sample(tmp_path, monkeypatch, service):
    # with the wide scores mixed in, a sample of 2,000 rows holds rows of the rare categories (a few rows each,
    # merged by the cap, 10 % of the rows) far more often than when the capped encoding alone scores the rows;
    # logistic regression's wide scores come from its cheaper pilot fit
    mixed = [rare_rows_drawn(tmp_path / "mixed", seed, service) for seed in range(6)]
    monkeypatch.setattr(leaf_layer, "WIDE_SCORE_SHARE", 0.0)
    capped = [rare_rows_drawn(tmp_path / "capped", seed, service) for seed in range(6)]
    # (measured over 12 seeds, the rare categories' share of the sample with the wide scores against without: LR 0.30
    # against 0.20, LG 0.22 against 0.15, higher in every seed for both; 0.31 - 0.34 for LR with the wide scores
    # alone). One seed's gap spreads 0.025 (LG) to 0.045 (LR) either way, and three seeds' mean gap went from 0.04 to
    # 0.09 from one set of seeds to the next: six seeds, five of them higher and a mean gap of at least 0.03, tell the
    # wide scores' gain from none
    higher = sum(m > c for m, c in zip(mixed, capped))
    assert higher >= 5 and np.mean(mixed) > np.mean(capped) + 0.03, (mixed, capped)


@pytest.mark.parametrize(
    "common, rare, data_params, mixes",
    [
        (COMMON, RARE, None, True),  # the cap merges categories
        (COMMON, OHE_AUTO_MAX_CATEGORIES - COMMON - 2, None, False),  # every category keeps a column
        (COMMON, RARE, {"ohe_max_categories": 10}, False),  # the user's own limit
        (COMMON, RARE, {"cat_encoding_method": "TE"}, False),  # no one-hot encoding
    ],
)
def test_wide_scores_only_where_the_automatic_cap_merged(tmp_path, monkeypatch, common, rare, data_params, mixes):
    calls = []
    mix = ChunkNode._mix_wide_scores

    def spy(self, *args):
        calls.append(self.merged)
        return mix(self, *args)

    monkeypatch.setattr(ChunkNode, "_mix_wide_scores", spy)
    df, _ = frame(0, common, rare)
    df["y"] = (df["y"] > df["y"].median()).astype(np.int64)
    svc = CoresetTreeServiceLG(
        optimized_for="training",
        data_manager=DataManagerSqlite(),
        chunk_size=500,
        data_params={"target": "y", **(data_params or {})},
        working_directory=str(tmp_path),
        data_tuning_params={"coreset_size": [100]},
    )
    svc.build_from_df(df)
    assert bool(calls) == mixes
    if mixes:  # every leaf, and the merged nodes above them
        assert calls.count(False) == N // 500 and True in calls
    with warnings.catch_warnings():  # the capped model's warning, told elsewhere
        warnings.simplefilter("ignore")
        svc.fit()
    assert np.isfinite(np.asarray(svc.predict(df.drop(columns="y")), dtype=float)).all()


def small_build(tmp_path, service):
    """A build of ``frame(0)`` (a two-class target for logistic regression) in leaves of 500 rows."""
    df, _ = frame(0)
    if service is CoresetTreeServiceLG:
        df["y"] = (df["y"] > df["y"].median()).astype(np.int64)
    svc = service(
        optimized_for="training",
        data_manager=DataManagerSqlite(),
        chunk_size=500,
        data_params={"target": "y"},
        working_directory=str(tmp_path),
        data_tuning_params={"coreset_size": [100]},
    )
    svc.build_from_df(df)
    return svc


def test_a_leaf_codes_its_text_once_for_both_encodings(tmp_path, monkeypatch):
    # the wide encoding takes over the columns the capped one read: each chunk's text column is coded once (the
    # regression coreset scores a second encoding of the rows; the logistic one makes none)
    from veltrane.data._prep import frame_columns as _frame_columns

    calls = []
    codes = _frame_columns._text_codes
    monkeypatch.setattr(_frame_columns, "_text_codes", lambda column: calls.append(len(column)) or codes(column))
    wide = []
    mix = ChunkNode._mix_wide_scores
    monkeypatch.setattr(ChunkNode, "_mix_wide_scores", lambda self, *args: wide.append(self.merged) or mix(self, *args))
    small_build(tmp_path, CoresetTreeServiceLR)
    assert wide.count(False) == N // 500  # every leaf mixed wide scores in
    assert calls.count(500) == N // 500


@pytest.mark.parametrize(
    "capped, wide, expected",
    [
        ([1.0, 1.0, 2.0], [4.0, 0.0, 4.0], [1.5, 0.5, 2.0]),  # half of each, the capped sum kept
        ([1.0, 3.0], [2.0, 2.0], [1.5, 2.5]),
        ([1.0, 3.0], None, [1.0, 3.0]),  # the wide scores failed
        ([1.0, 3.0], [1.0, 1.0, 1.0], [1.0, 3.0]),  # not the same rows
        ([1.0, 3.0], [0.0, 0.0], [1.0, 3.0]),  # nothing to share
        ([1.0, 3.0], [np.nan, 1.0], [1.0, 3.0]),
    ],
)
def test_mixed_scores(capped, wide, expected):
    out = _mixed_scores(np.asarray(capped), None if wide is None else np.asarray(wide))
    np.testing.assert_allclose(out, expected)


def encoded_rows(codes, cap, w=None):
    """A processor's view of rows one-hot encoded under a cap of ``cap`` columns: each text column's codes, weights."""
    return SimpleNamespace(
        category_codes=[np.asarray(c) for c in codes],
        _transformer_ohe=lambda: SimpleNamespace(max_categories=cap),
        get_processed_arrays=lambda: (None, None if w is None else np.asarray(w, dtype=float), None),
    )


R2, R3, R15 = np.sqrt(2.0), np.sqrt(3.0), np.sqrt(1.5)


@pytest.mark.parametrize(
    "codes, cap, wide_cap, w, expected",
    [
        # values 0 and 1 keep a column under a cap of 3, values 2 and 3 share one: their rows gain sqrt(2 / 1)
        ([[0, 0, 0, 0, 1, 1, 2, 3]], 3, 256, None, [1, 1, 1, 1, 1, 1, R2, R2]),
        # the weights decide which values keep a column: value 0 (weight 5) alone, values 1 and 2 share one
        ([[0, 1, 1, 2]], 2, 256, [5, 1, 1, 1], [1, R15, R15, R3]),
        # a missing cell counts for no value: its row keeps its score
        ([[0, 0, 1, 2, -1]], 2, 256, None, [1, 1, R2, R2, 1]),
        # the text columns' parts add up: the second column keeps both its values in either encoding
        ([[0, 0, 1, 2], [0, 1, 0, 1]], 2, 256, None, [1, 1, R15, R15]),
        # the wide encoding merges too: values 2 and 3 share a column there, 1 to 3 in the capped one
        ([[0, 0, 0, 1, 1, 2, 3]], 2, 3, None, [1, 1, 1, R2, R2, R2, R2]),
    ],
)
def test_wide_leverage_factors(codes, cap, wide_cap, w, expected):
    out = _wide_leverage_factors(encoded_rows(codes, cap, w), wide_cap)
    np.testing.assert_allclose(out, expected)


def test_a_logistic_node_is_encoded_and_scored_once(tmp_path, monkeypatch):
    # the pilot's scores of the capped rows give the wide ones: no node encodes its rows a second time and fits a
    # second pilot on them, while every node still mixes the wide scores in
    built, scored, mixed = [], [], []
    build, score, mix = ChunkNode._build_one, ChunkNode._score_rows, ChunkNode._mix_wide_scores
    monkeypatch.setattr(ChunkNode, "_build_one", lambda self, *a, **k: built.append(1) or build(self, *a, **k))
    monkeypatch.setattr(ChunkNode, "_score_rows", lambda self, *a, **k: scored.append(1) or score(self, *a, **k))
    monkeypatch.setattr(ChunkNode, "_mix_wide_scores", lambda self, *a: mixed.append(self.merged) or mix(self, *a))
    small_build(tmp_path, CoresetTreeServiceLG)
    assert mixed.count(False) == N // 500 and True in mixed
    assert len(scored) == len(built)


@pytest.mark.parametrize("as_frame", [True, False])
def test_a_leaf_hands_the_regression_coreset_every_rows_category(tmp_path, monkeypatch, as_frame):
    # the capped encoding merges the 80 rare values into one column; the finding of rare categories still gets
    # each leaf row's own value, from the column road of a frame and from the matrix road of an array alike
    from veltrane.core.coreset import sens_reg

    seen = []
    find = sens_reg.rare_category_groups
    monkeypatch.setattr(sens_reg, "rare_category_groups", lambda *a: seen.append((a[0].shape, a[3])) or find(*a))
    df, codes = frame(0)
    svc = CoresetTreeServiceLR(
        optimized_for="training",
        data_manager=DataManagerSqlite(),
        chunk_size=1000,
        data_params={"target": "y"} if as_frame else None,
        working_directory=str(tmp_path),
        data_tuning_params={"coreset_size": [200]},
    )
    if as_frame:
        svc.build_from_df(df)
    else:
        svc.build(df[["a", "shop"]].to_numpy(dtype=object), df["y"].to_numpy())
    leaves = [categories for shape, categories in seen if shape[0] == 1000]
    assert leaves and all(categories is not None and len(categories) == 1 for _, categories in seen)
    chunks = [pd.factorize(codes[i : i + 1000])[0] for i in (0, 1000)]
    for categories in leaves:
        assert any(np.array_equal(pd.factorize(categories[0])[0], chunk) for chunk in chunks)
    assert max(len(np.unique(c[0])) for c in leaves) > OHE_AUTO_MAX_CATEGORIES
