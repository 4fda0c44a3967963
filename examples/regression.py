"""Regression: a linear-regression coreset tree, built in two goes, against training on every row.

The first half of the rows builds the tree, the second half is added later with a partial build; the model fitted
on the coreset is then scored beside one fitted on every row.

Run ``python examples/regression.py [rows]`` (or set VELTRANE_EXAMPLE_ROWS).
"""

import time

from sklearn.linear_model import LinearRegression
from sklearn.metrics import mean_squared_error

from veltrane.data.sql import DataManagerSqlite  # keeps the text columns as they are
from veltrane.services.coreset_tree.lr import CoresetTreeServiceLR

from _data import make_frame, rows_to_use, whole_data_pipeline

ROWS = rows_to_use(200_000)


def main():
    frame = make_frame(ROWS + ROWS // 5, task="regression", seed=2)
    train, test = frame.iloc[:ROWS], frame.iloc[ROWS:]
    X_test, y_test = test.drop(columns="y"), test["y"]

    t0 = time.perf_counter()
    service = CoresetTreeServiceLR(optimized_for="training", n_instances=ROWS, data_params={"target": {"name": "y"}},
                                   data_manager=DataManagerSqlite())
    service.build_from_df(train.iloc[: ROWS // 2])
    service.partial_build_from_df(train.iloc[ROWS // 2:])
    service.fit()
    t_tree = time.perf_counter() - t0
    mse_tree = mean_squared_error(y_test, service.predict(X_test))

    t0 = time.perf_counter()
    full = whole_data_pipeline(LinearRegression()).fit(train.drop(columns="y"), train["y"])
    t_full = time.perf_counter() - t0
    mse_full = mean_squared_error(y_test, full.predict(X_test))

    print(f"coreset tree: {len(service.get_coreset()['ind']):>7,} rows, {t_tree:6.2f} s, held-out MSE {mse_tree:.4f}")
    print(f"every row   : {ROWS:>7,} rows, {t_full:6.2f} s, held-out MSE {mse_full:.4f}")
    print(f"MSE ratio (coreset / every row): {mse_tree / mse_full:.4f}")


if __name__ == "__main__":
    main()
