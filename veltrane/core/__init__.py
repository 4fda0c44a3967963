"""Numeric core: array utilities, coresets, estimators."""
