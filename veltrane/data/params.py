"""Data parameters: how the columns of the user's data map onto features, target, weights, index and properties.

A :class:`DataParams` record is what a service and its data manager share about the layout of the data. Every field
has a default, so ``DataParams()`` describes plain arrays (all columns are features, no named target). Records are
built from keyword arguments or from the mapping that :meth:`DataParams.to_dict` returns, which is the form saved
with a service: ``DataParams(**params.to_dict())`` gives back an equal record.

Column descriptors may be given as records, as mappings of their fields, or as a bare column name.
"""

from dataclasses import dataclass, fields
from typing import Any, List, Optional, Union

import numpy as np

__all__ = ["FeatureField", "TargetField", "IndexField", "DataParams"]


def _dtype_or_none(dtype):
    return None if dtype is None else np.dtype(dtype)


def _dtype_text(dtype):
    return None if dtype is None else str(dtype)


@dataclass
class FeatureField:
    """One column of the data: its ``name``, optionally its ``dtype`` and whether it is ``categorical``.

    ``categorical`` None lets the preprocessing decide from the values; True or False forces the choice.
    """

    name: Any
    dtype: Any = None
    categorical: Optional[bool] = None

    def __post_init__(self):
        self.dtype = _dtype_or_none(self.dtype)

    def to_dict(self):
        return {"name": self.name, "dtype": _dtype_text(self.dtype), "categorical": self.categorical}


@dataclass
class TargetField:
    """The target column: ``name`` and the numpy ``dtype`` targets are stored as (None until known)."""

    name: Any = None
    dtype: Any = None

    def __post_init__(self):
        self.dtype = _dtype_or_none(self.dtype)

    def to_dict(self):
        return {"name": self.name, "dtype": _dtype_text(self.dtype)}


@dataclass
class IndexField:
    """The column that holds the row identifiers."""

    name: Any = "index"
    dtype: Any = None

    def __post_init__(self):
        self.dtype = _dtype_or_none(self.dtype)

    def to_dict(self):
        return {"name": self.name, "dtype": _dtype_text(self.dtype)}


def _as_field(cls, value, what):
    if value is None or isinstance(value, cls):
        return value
    if isinstance(value, dict):
        return cls(**value)
    if isinstance(value, (str, int, np.integer)) and not isinstance(value, bool):
        return cls(name=value)
    raise TypeError(f"{what} must be a {cls.__name__}, a mapping of its fields or a column name, got "
                    f"{type(value).__name__}")


def _as_fields(cls, values, what):
    if values is None:
        return None
    if isinstance(values, (str, dict, cls)):
        raise TypeError(f"{what} must be a list of columns, got {type(values).__name__}")
    return [_as_field(cls, v, what) for v in values]


@dataclass
class DataParams:
    """Layout of the data and the preprocessing choices that go with it.

    Parameters
    ----------
    features : list of FeatureField, mapping or column name, optional
        The feature columns in order; None takes every column that is not the target, weight, index or a property.
    target : TargetField, mapping or column name, optional
        The target column of data frames and files.
    sample_weight : FeatureField, mapping or column name, optional
        A column that holds one weight per row.
    index : IndexField, mapping or column name, optional
        The column that holds the row identifiers; None lets the data manager number the rows.
    properties : list of FeatureField, mapping or column name, optional
        Columns kept with each row but not used as features.
    seq_column : dict, optional
        The sequence column, with the entries "name", "granularity" (a pandas frequency or a function of the
        column), "datetime_format" and "chunk_by" (True or "every_build").
    cat_encoding_method : str, optional
        How categorical features are encoded (a value of ``CategoricalEncoding``); None takes the default.
    cat_encoding_config : dict, optional
        Per-method settings of the categorical encoders, keyed by method.
    categorical_threshold : int, optional
        A numeric column with at most this many distinct values counts as categorical.
    detect_categorical, detect_missing : bool
        Whether categorical columns and missing values are detected automatically.
    drop_rows_below, drop_cols_above : float
        Missing-value thresholds: rows with missing cells are dropped while their share is at most
        ``drop_rows_below``; a column whose missing share exceeds ``drop_cols_above`` is removed.
    save_orig : bool
        Keep the original (unprocessed) rows too.
    """

    features: Optional[List[Union[FeatureField, dict, str]]] = None
    target: Optional[Union[TargetField, dict, str]] = None
    sample_weight: Optional[Union[FeatureField, dict, str]] = None
    index: Optional[Union[IndexField, dict, str]] = None
    properties: Optional[List[Union[FeatureField, dict, str]]] = None
    seq_column: Optional[dict] = None
    cat_encoding_method: Optional[str] = None
    cat_encoding_config: Optional[dict] = None
    categorical_threshold: Optional[int] = None
    detect_categorical: bool = True
    detect_missing: bool = True
    drop_rows_below: float = 0.0
    drop_cols_above: float = 1.0
    save_orig: bool = False

    def __post_init__(self):
        self.features = _as_fields(FeatureField, self.features, "features")
        self.properties = _as_fields(FeatureField, self.properties, "properties")
        self.target = _as_field(TargetField, self.target, "target")
        self.sample_weight = _as_field(FeatureField, self.sample_weight, "sample_weight")
        self.index = _as_field(IndexField, self.index, "index")
        if self.seq_column is not None and not isinstance(self.seq_column, dict):
            raise TypeError(f"seq_column must be a dict, got {type(self.seq_column).__name__}")
        for name in ("drop_rows_below", "drop_cols_above"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
                raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
            if not float(value) >= 0.0:  # NaN fails too
                raise ValueError(f"{name} must be a number >= 0, got {value}")
            setattr(self, name, float(value))

    # Mapping-style access, so code written for a data-parameter mapping also works on the record.
    def get(self, key, default=None):
        return getattr(self, key, default) if key in self._field_names() else default

    def __getitem__(self, key):
        if key not in self._field_names():
            raise KeyError(key)
        return getattr(self, key)

    def __setitem__(self, key, value):
        if key not in self._field_names():
            raise KeyError(key)
        setattr(self, key, value)

    def __contains__(self, key):
        return key in self._field_names()

    @classmethod
    def _field_names(cls):
        return [f.name for f in fields(cls)]

    def to_dict(self):
        """The record as plain values (descriptors as mappings, dtypes as text); ``DataParams(**d)`` rebuilds it."""
        out = {}
        for name in self._field_names():
            value = getattr(self, name)
            if isinstance(value, list):
                value = [v.to_dict() if hasattr(v, "to_dict") else v for v in value]
            elif hasattr(value, "to_dict"):
                value = value.to_dict()
            elif isinstance(value, dict):
                value = dict(value)
            out[name] = value
        return out
