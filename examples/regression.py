"""Regression: a linear-regression coreset tree, built in two goes, against a uniform sample and every row.

The first half of the rows builds the tree, the second half is added later with a partial build; the model fitted
on the coreset is then scored beside the same model fitted on a uniform sample of as many distinct rows and on every
row, all three through the service's own encoding.

Run ``python examples/regression.py [rows]`` (or set VELTRANE_EXAMPLE_ROWS).
"""

import time

from sklearn.metrics import mean_squared_error

from veltrane.data.sql import DataManagerSqlite  # keeps the text columns as they are
from veltrane.services.coreset_tree.lr import CoresetTreeServiceLR

from _data import against_uniform_and_every_row, distinct_rows, make_frame, report, rows_to_use

ROWS = rows_to_use(200_000)


def main():
    frame = make_frame(ROWS + ROWS // 5, task="regression", seed=2)
    train, test = frame.iloc[:ROWS], frame.iloc[ROWS:]
    X_test, y_test = test.drop(columns="y"), test["y"]

    t0 = time.perf_counter()
    service = CoresetTreeServiceLR(optimized_for="training", n_instances=ROWS, data_params={"target": {"name": "y"}},
                                   data_manager=DataManagerSqlite())
    service.random_state = 0  # seeds the coreset sampling: every run builds the same tree
    service.build_from_df(train.iloc[: ROWS // 2])
    service.partial_build_from_df(train.iloc[ROWS // 2:])
    service.fit()
    t_tree = time.perf_counter() - t0

    def mse(y, model, X):
        return mean_squared_error(y, model.predict(X))

    lines = [("coreset tree", distinct_rows(service), t_tree, [mean_squared_error(y_test, service.predict(X_test))])]
    report("held-out MSE", lines + against_uniform_and_every_row(service, train, test, mse))

if __name__ == "__main__":
    main()
