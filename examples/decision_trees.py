"""Decision trees: gradient-boosted trees fitted on a coreset tree, against the same model on a uniform sample of
as many distinct rows and on every row.

The decision-tree classification service samples each leaf by the rows' importance for a tree model and trains the
first of XGBoost, LightGBM, CatBoost or scikit-learn's gradient boosting that is installed; the regression service
(`CoresetTreeServiceDTR`) is used the same way.

Run ``python examples/decision_trees.py [rows]`` (or set VELTRANE_EXAMPLE_ROWS).
"""

import time

from _data import report_three_roads, rows_to_use, train_and_test
from sklearn.metrics import roc_auc_score

from veltrane.data.sql import DataManagerSqlite  # keeps the text columns as they are
from veltrane.services.coreset_tree.dtc import CoresetTreeServiceDTC

ROWS = rows_to_use(500_000)


def main():
    train, test, X_test, y_test = train_and_test(ROWS, seed=4)

    t0 = time.process_time()
    service = CoresetTreeServiceDTC(
        optimized_for="training",
        n_instances=ROWS,
        data_params={"target": {"name": "y"}},
        data_manager=DataManagerSqlite(),
    )
    service.random_state = 0  # seeds the coreset sampling: every run builds the same tree
    service.build_from_df(train)
    service.fit(random_state=0)
    t_tree = time.process_time() - t0

    def one_minus_auc(y, model, X):
        return 1.0 - roc_auc_score(y, model.predict_proba(X)[:, 1])

    report_three_roads(
        "held-out 1 - AUC", service, t_tree, one_minus_auc(y_test, service, X_test), train, test, one_minus_auc
    )
    print(f"model: {type(service.model).__name__}")


if __name__ == "__main__":
    main()
