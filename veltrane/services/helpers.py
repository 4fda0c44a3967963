"""Small helpers shared by the services and the tree-based coresets."""

import dataclasses
import importlib.util
import json

import numpy as np

__all__ = [
    "is_xgb_installed",
    "is_lgb_installed",
    "is_catboost_installed",
    "get_model_name",
    "JSONEncoderExtra",
]


def _installed(module):
    return importlib.util.find_spec(module) is not None


def is_xgb_installed():
    """True when XGBoost can be imported (it is not imported here)."""
    return _installed("xgboost")


def is_lgb_installed():
    """True when LightGBM can be imported (it is not imported here)."""
    return _installed("lightgbm")


def is_catboost_installed():
    """True when CatBoost can be imported (it is not imported here)."""
    return _installed("catboost")


_LIBRARY_TAGS = {"xgboost": "xgb", "lightgbm": "lgb", "sklearn": "sklearn", "catboost": "catboost"}


def get_model_name(model):
    """Library tag of a model class or instance: "xgb", "lgb", "sklearn", "catboost", or its top-level module."""
    cls = model if isinstance(model, type) else type(model)
    top = cls.__module__.split(".", 1)[0]
    return _LIBRARY_TAGS.get(top, top)


class JSONEncoderExtra(json.JSONEncoder):
    """JSON encoder that also writes numpy scalars and arrays, sets, tuples and parameter records as plain values."""

    def default(self, o):
        if isinstance(o, np.integer):
            return int(o)
        if isinstance(o, np.floating):
            return float(o)
        if isinstance(o, np.bool_):
            return bool(o)
        if isinstance(o, np.ndarray):
            return o.tolist()
        if isinstance(o, (set, frozenset)):
            return sorted(o, key=repr)
        if dataclasses.is_dataclass(o) and not isinstance(o, type):  # parameter records
            for form in ("to_json", "to_dict"):
                if callable(getattr(o, form, None)):
                    return getattr(o, form)()
            return dataclasses.asdict(o)
        return super().default(o)
