"""Predictions of the default linear models against scikit-learn's on the same coefficients, in the same run.

The default models (`RowwiseLinearRegression`, `ScaledLogisticRegression`) score every row on its own so that a
row gets the same value alone and in any batch; scikit-learn scores the batch with one matrix product. Each model is
fitted once on a small sample; a plain scikit-learn model gets the very same ``coef_`` and ``intercept_``, and
both predict the same ``ROWS`` rows (C-contiguous float64).

Target: ours / scikit-learn's <= 1.2 for predict and predict_proba of every default model (linear; logistic
binary and 5 classes), one BLAS thread for both sides.

Sizes: ``VELTRANE_BENCH_ROWS`` (default 1,000,000 rows of 20 features).
"""

import numpy as np
from _timing import best_of_pair, pinned_blas, report, setting
from sklearn.linear_model import LinearRegression, LogisticRegression

from veltrane.core.sklearn_extra import RowwiseLinearRegression, ScaledLogisticRegression

ROWS = setting("ROWS", 1_000_000)
D = 20
FIT_ROWS = 5_000
REPEAT = setting("REPEAT", 5)
TARGET = 1.2


def twins(ours, plain, X, y):
    """``ours`` fitted on ``X, y`` and ``plain`` holding the same fitted attributes."""
    ours.fit(X, y)
    for name in ("coef_", "intercept_", "classes_", "n_features_in_", "rank_", "singular_"):
        if hasattr(ours, name):
            setattr(plain, name, getattr(ours, name))
    return ours, plain


def main():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(ROWS, D))
    truth = rng.normal(size=(5, D))
    fit_rows = X[:FIT_ROWS]
    cases = [
        ("linear", RowwiseLinearRegression(), LinearRegression(), fit_rows @ truth[0], ["predict"]),
        (
            "logistic, 2 classes",
            ScaledLogisticRegression(),
            LogisticRegression(),
            (fit_rows @ truth[0] > 0).astype(int),
            ["predict", "predict_proba"],
        ),
        (
            "logistic, 5 classes",
            ScaledLogisticRegression(),
            LogisticRegression(),
            np.argmax(fit_rows @ truth.T, axis=1),
            ["predict", "predict_proba"],
        ),
    ]
    sizes = f"{ROWS:.0e} x {D} float64"
    with pinned_blas():
        for label, ours, plain, y, methods in cases:
            ours, plain = twins(ours, plain, fit_rows, y)
            for method in methods:
                mine, ref = getattr(ours, method), getattr(plain, method)
                t_ours, t_ref = best_of_pair(lambda mine=mine: mine(X), lambda ref=ref: ref(X), REPEAT)
                report(f"{method}, {label}", sizes, t_ours, t_ref, target=TARGET)


if __name__ == "__main__":
    main()
