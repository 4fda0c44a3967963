"""Classification: a logistic-regression coreset tree on a frame with categories and missing values.

Builds the tree from a data frame in chunks, fits on the coreset, compares with the same model fitted on a uniform
sample of as many distinct rows and on every row (all through the service's own encoding), then asks for the rows
most worth checking by hand.

Run ``python examples/classification.py [rows]`` (or set VELTRANE_EXAMPLE_ROWS).
"""

import time

from _data import report_three_roads, rows_to_use, train_and_test
from sklearn.metrics import log_loss

from veltrane.data.sql import DataManagerSqlite  # keeps the text columns as they are
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

ROWS = rows_to_use(200_000)


def main():
    train, test, X_test, y_test = train_and_test(ROWS, seed=1)

    t0 = time.process_time()
    service = CoresetTreeServiceLG(
        optimized_for=["training", "cleaning"],
        n_instances=ROWS,
        n_classes=2,
        data_params={"target": {"name": "y"}},
        data_manager=DataManagerSqlite(),
    )
    service.random_state = 0  # seeds the coreset sampling: every run builds the same tree
    service.build_from_df(train)
    service.fit()
    t_tree = time.process_time() - t0

    def loss(y, model, X):
        return log_loss(y, model.predict_proba(X))

    report_three_roads("held-out log-loss", service, t_tree, loss(y_test, service, X_test), train, test, loss)

    cleaning = service.get_cleaning_samples(class_size={0: 3, 1: 3})
    print("rows most worth checking (id, label, importance):")
    for i, label, importance in zip(cleaning["idx"], cleaning["y"], cleaning["importance"]):
        print(f"  {i:>8}  {label}  {importance:.3g}")


if __name__ == "__main__":
    main()
