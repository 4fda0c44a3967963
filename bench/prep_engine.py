"""Data auto-processor against a scikit-learn pipeline doing the same work on the same frame.

Frame: N_ROWS rows x 40 columns: 30 numeric (5 % missing, some infinities), 8 categorical codes of 10 to 1,000
levels (5 % missing) and 2 text columns (50 and 200 levels, 5 % missing), row weights, a binary target.
Roads: one-hot and target encoding. The reference is a ColumnTransformer of Pipelines: infinities to NaN +
SimpleImputer(mean) on the numeric columns, SimpleImputer(most_frequent) + OneHotEncoder / TargetEncoder on the
categorical ones (scikit-learn cannot weight these steps; ours weighs every statistic).

Reports time and peak traced memory of both roads as ratios ours / reference; targets: time <= 1.0x the
scikit-learn pipeline; peak memory <= 1.5x (input frame + output).

A third road, "OHE coded", runs both sides on the frame with its text columns replaced by float codes (what the
data manager hands the leaf layer): a frame of float columns only.

Usage: python bench/prep_engine.py [n_rows]   (default 1,000,000)
"""

import sys
import tracemalloc
import warnings

import numpy as np
import pandas as pd
from _timing import best_of, pinned_blas, report
from scipy import sparse
from sklearn.compose import ColumnTransformer
from sklearn.impute import SimpleImputer
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import FunctionTransformer, OneHotEncoder, TargetEncoder

from veltrane.data.prep_engine import DataAutoProcessor
from veltrane.services.common import CategoricalEncoding as CE

N_ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
N_NUM, LEVELS, TEXT_LEVELS = 30, [10, 20, 50, 100, 200, 400, 700, 1000], [50, 200]
SPARSE_THRESHOLD = 0.3


def make_frame(rng):
    n = N_ROWS
    cols = {}
    for j in range(N_NUM):
        v = rng.normal(size=n)
        v[rng.random(n) < 0.05] = np.nan
        v[rng.random(n) < 0.001] = np.inf
        cols[f"num{j}"] = v
    for j, k in enumerate(LEVELS):
        v = rng.integers(1, k + 1, size=n).astype(np.float64)
        v[rng.random(n) < 0.05] = np.nan
        cols[f"cat{j}"] = v
    for j, k in enumerate(TEXT_LEVELS):
        words = np.array([f"w{i:04d}" for i in range(k)], dtype=object)[rng.integers(0, k, size=n)]
        words[rng.random(n) < 0.05] = None
        cols[f"txt{j}"] = pd.Series(words, dtype="str")
    df = pd.DataFrame(cols)
    y = rng.integers(0, 2, size=n)
    w = rng.random(n) + 0.5
    return df, y, w


def coded(df):
    """The frame with each text column replaced by float codes from 1 (missing stays NaN)."""
    out = df.copy()
    for c in df.columns:
        if c.startswith("txt"):
            codes = pd.factorize(df[c])[0].astype(np.float64) + 1.0
            codes[codes == 0.0] = np.nan
            out[c] = codes
    return out


def config(method):
    # a limit above every column's number of categories: both sides encode every category (no automatic cap)
    return {
        CE.ENCODING_METHOD_KEY: method,
        CE.OHE: {"max_categories": 1 << 30},
        CE.TE: {"cv": 5, "random_state": 0},
        CE.MIXED: {"favor_ohe_num_cats_thresh": 50, "favor_ohe_vol_pct_thresh": 0.8},
    }


def ours(df, y, w, method):
    n_cat = len(LEVELS) + len(TEXT_LEVELS)
    p = DataAutoProcessor(
        df,
        y=y,
        weight=w,
        categorical_features=list(range(N_NUM, N_NUM + n_cat)),
        cat_encoding_config=config(method),
        missing_replacement=[None] * N_NUM + ["take_most_common"] * n_cat,
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return p.handle_missing_and_feature_encoding(SPARSE_THRESHOLD)


def inf_to_nan(X):
    X = np.asarray(X, dtype=np.float64)
    return np.where(np.isinf(X), np.nan, X)


def reference(df, y, w, method):
    num = [c for c in df.columns if c.startswith("num")]
    cat = [c for c in df.columns if not c.startswith("num")]
    encoder = (
        OneHotEncoder(handle_unknown="infrequent_if_exist") if method == CE.OHE else TargetEncoder(cv=5, random_state=0)
    )
    ct = ColumnTransformer(
        [
            ("cat", Pipeline([("imp", SimpleImputer(strategy="most_frequent")), ("enc", encoder)]), cat),
            ("num", Pipeline([("inf", FunctionTransformer(inf_to_nan)), ("imp", SimpleImputer(strategy="mean"))]), num),
        ],
        sparse_threshold=SPARSE_THRESHOLD,
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        return ct.fit_transform(df, y)


def peak_mb(fn):
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1] / 1e6
    finally:
        tracemalloc.stop()


def nbytes(a):
    if sparse.issparse(a):
        return a.data.nbytes + a.indices.nbytes + a.indptr.nbytes
    return a.nbytes


def main():
    rng = np.random.default_rng(0)
    df, y, w = make_frame(rng)
    frames = {"OHE": df, "TE": df, "OHE coded": coded(df)}
    with pinned_blas():
        for road, frame in frames.items():
            method = road.split()[0]
            frame_mb = frame.memory_usage(deep=True).sum() / 1e6
            out = ours(frame, y, w, method)
            ref_out = reference(frame, y, w, method)
            assert out.shape == ref_out.shape, (out.shape, ref_out.shape)
            out_mb = nbytes(out) / 1e6
            sizes = f"{N_ROWS:.0e} x {frame.shape[1]} -> {out.shape[1]}"
            t_ours = best_of(lambda frame=frame, method=method: ours(frame, y, w, method), repeat=2)
            t_ref = best_of(lambda frame=frame, method=method: reference(frame, y, w, method), repeat=2)
            report(f"{road}: time vs scikit-learn pipeline", sizes, t_ours, t_ref, target=1.0)
            m_ours = peak_mb(lambda frame=frame, method=method: ours(frame, y, w, method))
            m_ref = peak_mb(lambda frame=frame, method=method: reference(frame, y, w, method))
            report(f"{road}: peak memory vs frame + output", sizes, m_ours, frame_mb + out_mb, target=1.5, unit="MB")
            report(f"{road}: peak memory vs scikit-learn pipeline", sizes, m_ours, m_ref, unit="MB")


if __name__ == "__main__":
    main()
