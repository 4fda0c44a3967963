"""Generated frames for the examples: numeric and categorical columns, a share of values missing, and a target."""

import os
import sys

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
    score = (num @ np.array([1.5, -1.0, 0.8, 0.0, 0.3, -0.4]) + pd.Series(city).map(city_effect).to_numpy()
             + pd.Series(plan).map(plan_effect).to_numpy())
    df = pd.DataFrame(num, columns=[f"x{i}" for i in range(6)])
    df["city"], df["plan"] = city, plan
    for col in df.columns:
        df.loc[rng.random(n) < missing, col] = np.nan
    if task == "regression":
        df["y"] = score + rng.normal(scale=0.5, size=n)
    else:
        df["y"] = (score + rng.logistic(size=n) > 0).astype(np.int64)
    return df


def whole_data_pipeline(model):
    """The reference: impute, one-hot encode the categories and fit ``model`` on every row."""
    from sklearn.compose import make_column_transformer
    from sklearn.impute import SimpleImputer
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import OneHotEncoder

    numeric = [f"x{i}" for i in range(6)]
    encode = make_column_transformer(
        (SimpleImputer(), numeric),
        (make_pipeline(SimpleImputer(strategy="most_frequent"), OneHotEncoder(handle_unknown="ignore")),
         ["city", "plan"]),
    )
    return make_pipeline(encode, model)
