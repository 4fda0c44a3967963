"""Generated frames for the examples: numeric and categorical columns, a share of values missing, and a target."""

import os
import sys
import time

import numpy as np
import pandas as pd


def rows_to_use(default):
    """Rows for an example: the first command-line argument, else VELTRANE_EXAMPLE_ROWS, else ``default``."""
    if len(sys.argv) > 1:
        return int(float(sys.argv[1]))
    return int(float(os.environ.get("VELTRANE_EXAMPLE_ROWS", default)))


def make_frame(n, task="classification", seed=0, missing=0.05):
    """``n`` rows: six numeric columns and two categorical ones, ``missing`` of each feature's values absent.

    The target "y" depends on both kinds of columns: two classes, or a real number for ``task="regression"``.
    """
    rng = np.random.default_rng(seed)
    num = rng.normal(size=(n, 6))
    city = rng.choice(np.array([f"city_{i:02d}" for i in range(20)], dtype=object), size=n)
    plan = rng.choice(np.array(["basic", "plus", "pro", "team"], dtype=object), size=n, p=[0.5, 0.3, 0.15, 0.05])
    city_effect = {f"city_{i:02d}": e for i, e in enumerate(np.linspace(-1.0, 1.0, 20))}
    plan_effect = {"basic": -0.5, "plus": 0.0, "pro": 0.5, "team": 1.0}
    score = (
        num @ np.array([1.5, -1.0, 0.8, 0.0, 0.3, -0.4])
        + pd.Series(city).map(city_effect).to_numpy()
        + pd.Series(plan).map(plan_effect).to_numpy()
    )
    df = pd.DataFrame(num, columns=[f"x{i}" for i in range(6)])
    df["city"], df["plan"] = city, plan
    for col in df.columns:
        df.loc[rng.random(n) < missing, col] = np.nan
    if task == "regression":
        df["y"] = score + rng.normal(scale=0.5, size=n)
    else:
        df["y"] = (score + rng.logistic(size=n) > 0).astype(np.int64)
    return df


def train_and_test(rows, task="classification", seed=0):
    """`make_frame` split into ``rows`` training rows and a fifth as many held-out ones: (train, test, the held-out
    features, the held-out target)."""
    frame = make_frame(rows + rows // 5, task=task, seed=seed)
    train, test = frame.iloc[:rows], frame.iloc[rows:]
    return train, test, test.drop(columns="y"), test["y"]


def uniform_sample(n, m, seed):
    """What a user would train on instead of a coreset of ``m`` distinct rows: ``m`` distinct positions drawn
    uniformly from ``n`` rows, each weighing n / m."""
    positions = np.sort(np.random.default_rng(seed).choice(n, size=m, replace=False))
    return positions, np.full(m, n / m)


def distinct_rows(service):
    """Distinct rows of a service's coreset (a row drawn twice counts once)."""
    return len(np.unique(service.get_coreset()["ind"]))


def against_uniform_and_every_row(service, train, test, loss, draws=5):
    """The model of ``service`` against the same model class fitted on a uniform sample of as many distinct rows
    (``draws`` draws) and on every row, all through the service's own fitted encoding; held-out ``loss(y, model,
    X)`` of each. Returns the lines for `report`."""
    from sklearn.base import clone

    t0 = time.process_time()
    X_train, y_train = service.auto_preprocessing(train.drop(columns="y")), train["y"].to_numpy()
    t_encode = time.process_time() - t0  # a fit on every row encodes every row first
    X_test, y_test = service.auto_preprocessing(test.drop(columns="y")), test["y"].to_numpy()
    m = distinct_rows(service)
    uniform = []
    for seed in range(draws):
        pos, w = uniform_sample(len(train), m, seed)
        uniform.append(loss(y_test, clone(service.model).fit(X_train[pos], y_train[pos], sample_weight=w), X_test))
    t0 = time.process_time()
    full = clone(service.model).fit(X_train, y_train)
    t_full = t_encode + time.process_time() - t0
    return [
        (f"uniform sample ({draws} draws)", m, None, uniform),
        ("every row", len(train), t_full, [loss(y_test, full, X_test)]),
    ]


def report_three_roads(what, service, seconds, coreset_loss, train, test, loss):
    """`report` the coreset tree of ``service`` (built and fitted in ``seconds``; its held-out loss ``coreset_loss``)
    beside `against_uniform_and_every_row` of the same ``loss``."""
    lines = [("coreset tree", distinct_rows(service), seconds, [coreset_loss])]
    report(what, lines + against_uniform_and_every_row(service, train, test, loss))


def report(what, lines):
    """Print one line per road: (label, rows, CPU seconds or None, losses), the first the coreset tree's (build and
    fit) and the last every row's (encoding and fit); the seconds are CPU time of every thread of the process
    (`time.process_time`), as the README's tables give them; then each sample's excess over the fit on every row (its
    loss / every row's loss - 1: 0 is as good as every row), and the `verdict` on the time."""
    for label, rows, seconds, values in lines:
        took = f"{seconds:6.2f} s CPU" if seconds is not None else f"{'':12}"
        spread = f" +- {np.std(values):.4f}" if len(values) > 1 else ""
        print(f"{label:<24}: {rows:>9,} rows, {took}, {what} {np.mean(values):.4f}{spread}")
    full = np.mean(lines[-1][3])
    print(
        f"excess over every row ({what} / every row's - 1): "
        + ", ".join(f"{label.split(' (')[0]} {np.mean(v) / full - 1:.4f}" for label, _, _, v in lines[:-1])
    )
    print(verdict(lines[-1][1], lines[0][2], lines[-1][2]))


def verdict(rows, t_tree, t_full):
    """Whether the coreset road (build and fit, ``t_tree`` CPU seconds) took less time than encoding ``rows`` rows and
    fitting on all of them (``t_full``), and when it pays if it did not."""
    if t_tree < t_full:
        return (
            f"the coreset road pays at {rows:,} rows: build + fit {t_tree:.2f} s CPU, encoding and one fit on "
            f"every row {t_full:.2f} s CPU"
        )
    return (
        f"the coreset road does not pay at {rows:,} rows: build + fit {t_tree:.2f} s CPU, encoding and one fit on "
        f"every row {t_full:.2f} s CPU. A build reads and scores every row once; it pays on tables whose full fit is "
        f"slow (more rows, or a costlier model) and when its coreset serves many fits, validations and searches"
    )
