"""Sensitivity estimation: score rows that arrive after a build, without building again.

A logistic-regression coreset is built with estimation enabled on the first rows; an estimator kept from it then
scores new rows as they stream in and gives each its probability of being kept, so a sample of the stream can be
drawn row by row. The estimates for rows like the build's match the sensitivities the build gave them.

Run ``python examples/sensitivity_estimation.py [rows]`` (or set VELTRANE_EXAMPLE_ROWS).
"""

import numpy as np
from _data import rows_to_use
from sklearn.datasets import make_classification

from veltrane.core.coreset import CoresetLG
from veltrane.core.estimator.unified import SensitivityEstimatorUnified

ROWS = rows_to_use(200_000)


def main():
    X, y = make_classification(n_samples=2 * ROWS, n_features=10, n_informative=6, n_classes=3, random_state=0)
    X_built, y_built, X_new, y_new = X[:ROWS], y[:ROWS], X[ROWS:], y[ROWS:]

    coreset = CoresetLG(enable_estimation=True, random_state=0).compute_sensitivities(X=X_built, y=y_built)
    # percent=1: the threshold of each class is the sensitivity of its top 1% of the build's rows. A new row at or
    # above it is always kept, one below it with probability sensitivity / threshold: far more than 1% of the new
    # rows are kept, the more the flatter the sensitivities.
    estimator = SensitivityEstimatorUnified.from_coreset(coreset, percent=1, random_state=0)
    print(
        f"built on {ROWS:,} rows, {len(np.unique(y_built))} classes; estimator kept "
        f"{sum(v['D_inv'].size for v in estimator.d.values()):,} numbers"
    )

    again = estimator.estimate_sensitivity(X_built[:1000], y_built[:1000])
    gap = np.max(np.abs(again - coreset.sensitivities[:1000]) / coreset.sensitivities[:1000])
    print(f"estimates on 1,000 rows of the build: largest relative gap to the build's sensitivities {gap:.2e}")

    keep_p = estimator.sampling_ratio(X_new, y_new)
    rng = np.random.default_rng(1)
    kept = rng.random(len(keep_p)) < keep_p
    print(f"{len(X_new):,} new rows scored: {kept.sum():,} kept ({kept.mean():.2%}), weights 1 / p")
    for label in np.unique(y_new):
        in_class = y_new == label
        print(f"  class {label}: {kept[in_class].sum():>7,} of {in_class.sum():,} kept")
    weights = 1.0 / keep_p[kept]
    print(f"total weight of the kept rows {weights.sum():,.0f} (the stream had {len(X_new):,} rows)")


if __name__ == "__main__":
    main()
