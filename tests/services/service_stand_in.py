"""The stand-in service of the tests of the service base: its build step draws the stream into a list and its coreset
is every row built so far, weighted one. The tests import it as ``service_stand_in`` (see conftest.py)."""

import numpy as np
import pandas as pd
from sklearn.linear_model import LinearRegression, LogisticRegression

from veltrane.data.manager import DataManagerBase
from veltrane.services._service_root import CoresetServiceBase


class Manager(DataManagerBase):
    """In-memory data manager that records what the service asks of it."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.closed = 0
        self.fail_close = False

    def _close(self):
        self.closed += 1
        if self.fail_close:
            raise RuntimeError("close failed")


class Svc(CoresetServiceBase):
    _is_supervised = True
    data_manager_cls = Manager
    model_cls = LinearRegression

    def _build_internal(self, datasets, **build_params):
        self.build_params = build_params
        self.built = getattr(self, "built", []) + list(datasets)

    def _get_coreset_internal(self, **params):
        self.coreset_call = params
        X = np.concatenate([d.X for d in self.built])
        y = np.concatenate([d.y for d in self.built]) if self.built[0].y is not None else None
        out = {"X": X, "w": np.ones(len(X))}
        if y is not None:
            out["y"] = y
        return out


class SvcU(Svc):
    _is_supervised = False


class SvcC(Svc):
    _is_classification = True
    model_cls = LogisticRegression


def make(cls=Svc, **kwargs):
    kwargs.setdefault("data_tuning_params", None)
    return cls(**kwargs)


def ds(n=4, d=2, y=True, w=False, start=0):
    X = np.arange(start, start + n * d, dtype=float).reshape(n, d)
    return (None, X, X[:, 0] * 2 + 1 if y else None, np.ones(n) if w else None)


def frames(n_frames=2, rows=3):
    out = []
    for i in range(n_frames):
        base = i * rows
        out.append(
            pd.DataFrame(
                {"a": np.arange(base, base + rows, dtype=float), "b": np.arange(base, base + rows, dtype=float) * 10}
            )
        )
    return out


def cache_entries(tmp_path):
    root_dir = tmp_path / ".veltrane_cache"
    return sorted(p.name for p in root_dir.iterdir()) if root_dir.exists() else []


def built(cls=Svc, **kwargs):
    svc = make(cls, **kwargs)
    X = np.array([[0.0, 1.0], [1.0, 0.0], [2.0, 1.0], [3.0, 0.0]])
    svc._build((None, X, np.array([0, 1, 0, 1])))
    return svc
