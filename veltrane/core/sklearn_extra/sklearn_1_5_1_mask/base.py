"""Estimator bases for the weighted encoders, built on the installed scikit-learn.

They add nothing to scikit-learn's own bases (parameter listing, cloning, ``set_output``, estimator tags); the
weighted encoders derive from them so that one place follows scikit-learn's changes.
"""

from sklearn import base as _skbase

__all__ = ["BaseEstimator", "TransformerMixin"]


class BaseEstimator(_skbase.BaseEstimator):
    """Base of the weighted encoders: scikit-learn's ``BaseEstimator`` (parameters, cloning, tags)."""


class TransformerMixin(_skbase.TransformerMixin):
    """Mixin of the weighted encoders: scikit-learn's ``TransformerMixin`` (``fit_transform``, ``set_output``, tags)."""
