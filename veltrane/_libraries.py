"""Whether the optional model libraries (XGBoost, LightGBM, CatBoost) can be imported, asked without importing them.

A bottom-layer module: the coreset classes and the services ask it alike (`veltrane.services.helpers` offers the
same probes).
"""

import importlib.util

__all__ = ["is_xgb_installed", "is_lgb_installed", "is_catboost_installed"]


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
