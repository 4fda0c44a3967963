"""Quickstart: the coreset tree road on a frame of a million rows, locally and through S3.

A frame with numeric and categorical columns and missing values is written to a parquet file; a logistic
regression tree service is built from it in chunks (with a progress bar), fitted on its coreset, asked for the
rows most worth checking by hand, saved, loaded and asked again for the same predictions. The same road then runs
through S3 (moto's server on 127.0.0.1, fake credentials). Last, a table puts time and held-out quality beside the
same model fitted on a uniform sample of as many distinct rows and on every row, all through the service's own
encoding.

Run ``make demo``, or ``python examples/quickstart.py [rows]`` (VELTRANE_EXAMPLE_ROWS works too).
"""

import os
import tempfile
import time

import numpy as np
import pandas as pd
from _data import against_uniform_and_every_row, distinct_rows, make_frame, rows_to_use, verdict
from sklearn.metrics import accuracy_score, log_loss, roc_auc_score

ROWS = rows_to_use(1_000_000)


def quality(y_true, proba):
    return accuracy_score(y_true, proba.argmax(axis=1)), roc_auc_score(y_true, proba[:, 1]), log_loss(y_true, proba)


def tree_road(source, save_dir, test, label):
    """Build from ``source`` in chunks, fit, predict, cleaning samples, save, load, predict the same."""
    from veltrane.data.sql import DataManagerSqlite  # keeps the text columns as they are
    from veltrane.services.coreset_tree.lg import CoresetTreeServiceLG

    print(f"\n== {label}: {source}")
    t0 = time.process_time()
    service = CoresetTreeServiceLG(
        optimized_for=["training", "cleaning"],
        n_instances=ROWS,
        n_classes=2,
        data_params={"target": {"name": "y"}},
        data_manager=DataManagerSqlite(),
    )
    service.random_state = 0  # seeds the coreset sampling: every run builds the same tree
    service.build_from_file(source, reader_f=pd.read_parquet, verbose=1)
    t_build = time.process_time() - t0
    t0 = time.process_time()
    service.fit()
    t_fit = time.process_time() - t0
    X_test = test.drop(columns="y")
    proba = service.predict_proba(X_test)
    coreset_rows = distinct_rows(service)

    cleaning = service.get_cleaning_samples(size=5)
    print(f"rows most worth checking by hand (ids): {np.asarray(cleaning['idx'])[:5].tolist()}")

    saved = service.save(save_dir)
    loaded = CoresetTreeServiceLG.load(save_dir)  # the newest save of this service in the folder
    same = np.array_equal(loaded.predict(X_test), service.predict(X_test))
    print(f"saved to {saved}; loaded back, predictions equal: {same}")
    if not same:
        raise SystemExit("the loaded service predicts differently")
    return (label, coreset_rows, t_build, t_fit, quality(test["y"], proba)), service


def with_s3(fn):
    """Run ``fn(bucket)`` against moto's S3 server on 127.0.0.1 with fake credentials."""
    import logging

    from moto.server import ThreadedMotoServer

    logging.getLogger("werkzeug").setLevel(logging.WARNING)  # one line per request otherwise
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    host, port = server.get_host_and_port()
    os.environ.update(
        AWS_ACCESS_KEY_ID="testing",
        AWS_SECRET_ACCESS_KEY="testing",
        AWS_DEFAULT_REGION="us-east-1",
        AWS_ENDPOINT_URL_S3=f"http://{host}:{port}",
        AWS_EC2_METADATA_DISABLED="true",
        NO_PROXY="127.0.0.1",
        VELTRANE_AWS__ACCESS_KEY_ID="testing",
        VELTRANE_AWS__SECRET_ACCESS_KEY="testing",
        VELTRANE_AWS__REGION="us-east-1",
    )
    try:
        import boto3

        boto3.client("s3").create_bucket(Bucket="quickstart")
        return fn("quickstart")
    finally:
        server.stop()


def main():
    print(f"veltrane quickstart: {ROWS:,} training rows, 6 numeric and 2 categorical columns, 5% missing")
    frame = make_frame(ROWS + ROWS // 10, seed=0)
    train, test = frame.iloc[:ROWS], frame.iloc[ROWS:].reset_index(drop=True)
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "train.parquet")
        train.to_parquet(path, index=False)
        row, service = tree_road(path, os.path.join(tmp, "saves"), test, "coreset tree, local file")
        rows.append(row)

        def s3_road(bucket):
            import boto3

            boto3.client("s3").upload_file(path, bucket, "data/train.parquet")
            return tree_road(f"s3://{bucket}/data/train.parquet", f"s3://{bucket}/saves", test, "coreset tree, S3")[0]

        rows.append(with_s3(s3_road))

    print(
        "\n== the same model class through the service's encoding: a uniform sample of as many distinct rows "
        "(5 draws), and every row"
    )
    for label, n, t_fit, values in against_uniform_and_every_row(
        service, train, test, lambda y, model, X: quality(y, model.predict_proba(X))
    ):
        rows.append((label, n, None, t_fit, tuple(np.mean(values, axis=0))))

    print(
        f"\n{'road':<26} {'rows trained on':>15} {'build CPU s':>11} {'fit CPU s':>9} {'accuracy':>9} {'AUC':>7} "
        f"{'log-loss':>9}"
    )
    for label, n, t_build, t_fit, (acc, auc, ll) in rows:
        build = f"{t_build:11.1f}" if t_build is not None else f"{'-':>11}"
        fit = f"{t_fit:9.2f}" if t_fit is not None else f"{'-':>9}"
        print(f"{label:<26} {n:>15,} {build} {fit} {acc:>9.4f} {auc:>7.4f} {ll:>9.4f}")
    print(
        f"(held-out quality on {len(test):,} rows, the uniform sample's the mean of its draws; times are CPU "
        "seconds of every thread of the process, the S3 road's with the local S3 server's; the tree's build "
        "includes reading, encoding and sampling, every row's fit its encoding)"
    )
    local, every = rows[0], rows[-1]
    print(verdict(every[1], local[2] + local[3], every[3]))


if __name__ == "__main__":
    main()
