"""Regression: a linear-regression coreset tree, built in two goes, against a uniform sample and every row.

The first half of the rows builds the tree, the second half is added later with a partial build; the model fitted
on the coreset is then scored beside the same model fitted on a uniform sample of as many distinct rows and on every
row, all three through the service's own encoding.

Run ``python examples/regression.py [rows]`` (or set VELTRANE_EXAMPLE_ROWS).
"""

import time

from _data import report_three_roads, rows_to_use, train_and_test
from sklearn.metrics import mean_squared_error

from veltrane.data.sql import DataManagerSqlite  # keeps the text columns as they are
from veltrane.services.coreset_tree.lr import CoresetTreeServiceLR

ROWS = rows_to_use(200_000)


def main():
    train, test, X_test, y_test = train_and_test(ROWS, task="regression", seed=2)

    t0 = time.process_time()
    service = CoresetTreeServiceLR(
        optimized_for="training",
        n_instances=ROWS,
        data_params={"target": {"name": "y"}},
        data_manager=DataManagerSqlite(),
    )
    service.random_state = 0  # seeds the coreset sampling: every run builds the same tree
    service.build_from_df(train.iloc[: ROWS // 2])
    service.partial_build_from_df(train.iloc[ROWS // 2 :])
    service.fit()
    t_tree = time.process_time() - t0

    def mse(y, model, X):
        return mean_squared_error(y, model.predict(X))

    report_three_roads("held-out MSE", service, t_tree, mse(y_test, service, X_test), train, test, mse)


if __name__ == "__main__":
    main()
