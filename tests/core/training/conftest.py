import numpy as np
import pytest


@pytest.fixture
def data(rng):
    """Rows, targets of each task ("reg", "bin", "multi") and integer row weights."""
    n = 300
    X = rng.normal(size=(n, 3))
    y_reg = 20.0 + 2.0 * X[:, 0] - X[:, 1] + rng.normal(scale=0.5, size=n)
    y_bin = (X[:, 0] + rng.normal(scale=0.7, size=n) > 0.2).astype(int)
    y_multi = np.digitize(X[:, 0] + rng.normal(scale=0.3, size=n), [-0.4, 0.5])
    w = rng.integers(1, 4, size=n).astype(float)
    return X, {"reg": y_reg, "bin": y_bin, "multi": y_multi}, w


@pytest.fixture(params=[("bin", 2), ("multi", 3), ("multi", 0.5)], ids=["bin-2", "multi-3", "multi-0.5"])
def labels_not_classes(request, data):
    """``(X, kind, y, labels)``: rows, a classification task and its targets, and those targets with the first
    one replaced by a value that is not one of the classes."""
    X, ys, _ = data
    kind, label = request.param
    labels = ys[kind].astype(float)
    labels[0] = label
    return X, kind, ys[kind], labels
