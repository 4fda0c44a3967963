"""Classification: a logistic-regression coreset tree on a frame with categories and missing values.

Builds the tree from a data frame in chunks, fits on the coreset, compares with training on every row, then asks
for the rows most worth checking by hand.

Run ``python examples/classification.py [rows]`` (or set VELTRANE_EXAMPLE_ROWS).
"""

import time

from sklearn.linear_model import LogisticRegression
from sklearn.metrics import roc_auc_score

from veltrane.data.sql import DataManagerSqlite  # keeps the text columns as they are
from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

from _data import make_frame, rows_to_use, whole_data_pipeline

ROWS = rows_to_use(200_000)


def main():
    frame = make_frame(ROWS + ROWS // 5, seed=1)
    train, test = frame.iloc[:ROWS], frame.iloc[ROWS:]
    X_test, y_test = test.drop(columns="y"), test["y"]

    t0 = time.perf_counter()
    service = CoresetTreeServiceLG(optimized_for=["training", "cleaning"], n_instances=ROWS, n_classes=2,
                                   data_params={"target": {"name": "y"}},
                                   data_manager=DataManagerSqlite())
    service.build_from_df(train)
    service.fit()
    t_tree = time.perf_counter() - t0
    auc_tree = roc_auc_score(y_test, service.predict_proba(X_test)[:, 1])

    t0 = time.perf_counter()
    full = whole_data_pipeline(LogisticRegression(max_iter=1000)).fit(train.drop(columns="y"), train["y"])
    t_full = time.perf_counter() - t0
    auc_full = roc_auc_score(y_test, full.predict_proba(X_test)[:, 1])

    print(f"coreset tree: {len(service.get_coreset()['ind']):>7,} rows, {t_tree:6.2f} s, held-out AUC {auc_tree:.4f}")
    print(f"every row   : {ROWS:>7,} rows, {t_full:6.2f} s, held-out AUC {auc_full:.4f}")

    cleaning = service.get_cleaning_samples(class_size={0: 3, 1: 3})
    print("rows most worth checking (id, label, importance):")
    for i, label, importance in zip(cleaning["idx"], cleaning["y"], cleaning["importance"]):
        print(f"  {i:>8}  {label}  {importance:.3g}")


if __name__ == "__main__":
    main()
