"""Records shared by the data layer: the row record `Dataset`, data parameters and data-manager schemas.

`Dataset` carries a block of rows between the services, the data managers and the leaf layer (see
`veltrane._dataset`, the bottom module that defines it with `length_mismatch` and ``SPARSE_THRESHOLD``, which this
module offers under their public names); `concat_arrays` joins several of them row-wise.

`DataParams` describes the user's data (feature, target, index and property columns, preprocessing
choices); `DataParamsInternal` holds what the data manager learns from the data. A data manager keeps both
inside its schema record (`DMSchema` and its per-manager forms), which turns into a plain JSON-ready
mapping with ``to_dict`` and is rebuilt from that mapping by calling the class with it as keywords.
"""

import dataclasses
from dataclasses import dataclass, fields
from typing import Any, ClassVar, List, Optional

import numpy as np

from veltrane._dataset import (  # noqa: F401 (offered here, where pickles name `Dataset`)
    DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE,
    DIFFERING_FEATURE_AND_WEIGHT_SAMPLES_EXCEPTION_MESSAGE,
    SPARSE_THRESHOLD,
    Dataset,
    length_mismatch,
)
from veltrane._docfill import fill_with
from veltrane._params import CategoricalEncoding

__all__ = [
    "SPARSE_THRESHOLD",
    "Dataset",
    "concat_arrays",
    "FeatureField",
    "TargetField",
    "IndexField",
    "SeqIndexField",
    "PropertyField",
    "DataParams",
    "DataParamsInternal",
    "ColumnSchema",
    "TableSchema",
    "DMSchema",
    "DMSchemaHDF5",
    "DMSchemaSql",
    "DMSchemaSqlite",
    "length_mismatch",
]


def concat_arrays(parts):
    """Join the fields of several `Dataset` records row-wise.

    Parameters
    ----------
    parts : list
        The records (or tuples of their fields), in order.

    Returns
    -------
    tuple
        The seven field values in `Dataset` order: each field is the row-wise concatenation of that field over
        ``parts``, or None when every part has None there.

    Raises
    ------
    ValueError
        For a field present in some parts and missing in others: it cannot be aligned with the rows.
    """
    parts = [Dataset(*p) for p in parts]
    out = []
    for i, name in enumerate(Dataset._fields):
        values = [p[i] for p in parts]
        present = [v is not None for v in values]
        if not any(present):
            out.append(None)
            continue
        if not all(present):
            raise ValueError("Cannot concatenate datasets: field '%s' is missing in some of them" % name)
        if len(values) == 1:
            out.append(values[0])
            continue
        if any(_is_sparse(v) for v in values):
            import scipy.sparse as sp

            out.append(sp.vstack(values, format="csr"))
        else:
            out.append(np.concatenate([np.asarray(v) for v in values], axis=0))
    return tuple(out)


def _is_sparse(a):
    return hasattr(a, "tocsr") and hasattr(a, "nnz")


# ---------------------------------------------------------------------------------------------------------
# Column descriptions


def _to_plain(value):
    """A JSON-ready copy of a value: records to dicts, numpy scalars and arrays to Python values."""
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return {f.name: _to_plain(getattr(value, f.name)) for f in fields(value)}
    if isinstance(value, dict):
        return {k: _to_plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_to_plain(v) for v in value]
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, np.dtype):
        return str(value)
    if isinstance(value, type) and issubclass(value, np.generic):
        return np.dtype(value).name
    return value


def _field_from(cls, value):
    """Build a column record from a record, a mapping of its fields or a bare column name."""
    if value is None or isinstance(value, cls):
        return value
    if isinstance(value, dict):
        return cls(**value)
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return cls(**{f.name: getattr(value, f.name) for f in fields(value) if f.name in _names(cls)})
    return cls(name=value)


def _names(cls):
    return {f.name for f in fields(cls)}


def _fields_from(cls, values):
    if values is None:
        return None
    return [_field_from(cls, v) for v in values]


# The fields several records share, written once for their docstrings (see `veltrane._docfill`).
_BLOCKS = {
    "column_parameters": """\
name : str, optional
    The column's name.
dtype : str, optional
    Its dtype.""",
    "index_parameters": """\
name : str, default="index_column"
    The column's name.
dtype : str, default="int64"
    Its dtype.""",
    "schema_parameters": """\
data_params : DataParams or dict, optional
    What the user told about the data.
data_params_internal : DataParamsInternal or dict, optional
    What the manager learnt from it.
save_orig : bool, default=False
    Whether the original rows are stored too.
dataset_schema : TableSchema or dict, optional
    The table of processed rows.
data_schema : TableSchema or dict, optional
    The table of original rows.
node_index : dict, optional
    Node ids to the row identifiers stored for them.""",
}


def _fill_doc(cls):
    return fill_with(_BLOCKS, cls)


@dataclass
class FeatureField:
    """One feature column: its name, optional dtype, and whether it is categorical or array-valued.

    Parameters
    ----------
    name : str, optional
        The column's name.
    dtype : str, optional
        Its dtype.
    categorical : bool, optional
        Whether it is categorical; None: decided from the data.
    array : bool, optional
        Whether its cells are arrays of values; None: decided from the data.
    """

    name: Any = None
    dtype: Any = None
    categorical: Optional[bool] = None
    array: Optional[bool] = None


@dataclass
class _Column:
    name: Any = None
    dtype: Any = None


@_fill_doc
@dataclass
class TargetField(_Column):
    """The target column: its name and optional dtype.

    Parameters
    ----------
    {column_parameters}
    """


@_fill_doc
@dataclass
class PropertyField(_Column):
    """One row-property column (kept with the rows, never used as a feature).

    Parameters
    ----------
    {column_parameters}
    """


@_fill_doc
@dataclass
class IndexField:
    """The row-identifier column.

    Parameters
    ----------
    {index_parameters}
    """

    name: Any = "index_column"
    dtype: Any = "int64"


@_fill_doc
@dataclass
class SeqIndexField(IndexField):
    """The default row-identifier column: identifiers the data manager assigns.

    They are 0, 1, 2, ... in order of arrival, continuing across builds (the counter lives in
    `DataParamsInternal.last_index_`).

    Parameters
    ----------
    {index_parameters}
    """

    def next_ids(self, start, n):
        """Give the ``n`` identifiers from ``start`` on: ``start``, ``start + 1``, ...

        Parameters
        ----------
        start : int
            The first identifier.
        n : int
            How many.

        Returns
        -------
        numpy.ndarray
            The identifiers, of the column's dtype.

        Raises
        ------
        ValueError
            When they would pass the largest identifier of the dtype.
        """
        dtype = np.dtype(self.dtype or "int64")
        if dtype.kind in "iu" and n and start + n - 1 > np.iinfo(dtype).max:
            raise ValueError(
                f"The rows are numbered from {start} on, the identifier after the largest one given: "
                f"{n} more rows would pass {np.iinfo(dtype).max}, the largest {dtype.name} identifier. "
                f"Give these rows identifiers of your own (indices=...)"
            )
        return np.arange(start, start + n, dtype=dtype)


# ---------------------------------------------------------------------------------------------------------
# Data parameters


@dataclass
class DataParams:
    """What the user tells a service about its data, and the preprocessing choices for it.

    Column records may be given as records, as mappings of their fields, or (features, properties) as
    bare names. The record also answers ``get``, ``[key]`` and ``[key] = value`` by attribute name. A service
    takes it as ``data_params=`` (a ``DataParams`` or a dict of these fields).

    Parameters
    ----------
    features : list of FeatureField, dict or str, optional
        The feature columns, in order. None: every column that is not the target, index, weight or a property.
    target : TargetField or dict, optional
        The column holding the target, e.g. ``{"name": "churned"}``; without it the target is given apart
        (``build(X, y)``, ``build_from_df(frames, targets)``).
    sample_weight : dict or str, optional
        The column holding each row's weight (``{"name": ...}`` or the name).
    index : IndexField or dict, optional
        The column holding the row identifiers; None: the service numbers the rows.
    properties : list of PropertyField, dict or str, optional
        Columns stored with the rows and returned with them, but not used as features.
    categorical_features : list of str or int, optional
        Features to treat as categorical, by name or position, beside those found categorical in the data
        (text columns).
    array_features : list of str or int, optional
        Features whose cells hold lists of values; each becomes one 0/1 column per frequent value.
    categorical_threshold : int, float or dict, optional
        Numeric features with at most this many distinct values (an int, or a float share of the rows) are
        treated as categorical; a dict gives the threshold per feature name. None: no such test.
    cat_encoding_method : str, optional
        How categorical features are encoded: "OHE" (one-hot, the default), "TE" (target encoding, cross-fitted),
        "MIXED" (one-hot for a feature whose most frequent categories cover most rows, target encoding for the
        others; see ``favor_ohe_*``) or "NOTHING" (left as they are, for models that take categories).
    ohe_min_frequency : int or float, optional
        One-hot encoding: categories rarer than this (a count, or a share of the rows) join the "infrequent"
        column, as do categories unseen at fit.
    ohe_max_categories : int, optional
        One-hot encoding: at most this many columns per feature, the infrequent column included.
    te_cv : int, optional
        Target encoding: folds of its cross-fitting (None: 5).
    te_random_state : int, optional
        Target encoding: seed of the fold split.
    favor_ohe_num_cats_thresh : int, default 50
        "MIXED": a feature is one-hot encoded when at most this many of its most frequent categories ...
    favor_ohe_vol_pct_thresh : float, default 0.8
        ... cover at least this share of the rows; otherwise it is target encoded.
    array_min_frequency : int or float, optional
        Array features: values rarer than this (a count or a share of the rows) get no column of their own.
    array_max_categories : int, optional
        Array features: at most this many columns per feature.
    missing_replacement : list, optional
        One entry per feature: the value that fills its missing cells, None for the default (the weighted mean
        of a numeric feature, the most common value of a categorical one), or "take_most_common".
    drop_rows_below : float, default 0.0
        When at most this share of a chunk's rows have a missing cell, those rows are dropped instead of filled.
    drop_cols_above : float, default 1.0
        Features with more than this share of missing cells in a chunk are dropped.
    seq_column : dict, optional
        The sequence (usually time) column: entries such as "name", "granularity", "chunk_by",
        "datetime_format"; it lets validations and fits select rows by sequence range.
    save_orig : bool, default False
        Store the rows as given (before missing values are filled and categories encoded) beside the processed
        ones.
    """

    features: Optional[List[FeatureField]] = None
    target: Optional[TargetField] = None
    sample_weight: Any = None
    index: Optional[IndexField] = None
    properties: Optional[List[PropertyField]] = None
    categorical_features: Optional[list] = None
    array_features: Optional[list] = None
    categorical_threshold: Any = None
    cat_encoding_method: Optional[str] = None
    ohe_min_frequency: Any = None
    ohe_max_categories: Optional[int] = None
    te_cv: Optional[int] = None
    te_random_state: Any = None
    favor_ohe_num_cats_thresh: Optional[int] = 50
    favor_ohe_vol_pct_thresh: Optional[float] = 0.8
    array_min_frequency: Any = None
    array_max_categories: Optional[int] = None
    missing_replacement: Optional[list] = None
    drop_rows_below: float = 0.0
    drop_cols_above: float = 1.0
    seq_column: Optional[dict] = None
    save_orig: bool = False

    def __post_init__(self):
        self.features = _fields_from(FeatureField, self.features)
        self.target = _field_from(TargetField, self.target)
        self.index = _field_from(IndexField, self.index)
        self.properties = _fields_from(PropertyField, self.properties)

    def _key(self, key):
        if key in _names(type(self)):
            return key
        if key == CategoricalEncoding.ENCODING_METHOD_KEY:
            return "cat_encoding_method"
        return None

    def get(self, key, default=None):
        """The field named ``key`` (or ``CategoricalEncoding.ENCODING_METHOD_KEY`` for ``cat_encoding_method``).

        Parameters
        ----------
        key : str
            A field name.
        default : object, optional
            Returned when ``key`` names no field.

        Returns
        -------
        object
            The field's value, or ``default``.
        """
        name = self._key(key)
        return default if name is None else getattr(self, name)

    def __getitem__(self, key):
        name = self._key(key)
        if name is None:
            raise KeyError(key)
        return getattr(self, name)

    def __setitem__(self, key, value):
        name = self._key(key)
        if name is None:
            raise KeyError(key)
        setattr(self, name, value)

    def to_dict(self):
        """The record as plain data: a dict of every field, column records as dicts of their fields.

        Returns
        -------
        dict
            Accepted again by ``DataParams(**d)``.
        """
        return _to_plain(self)


@dataclass
class DataParamsInternal:
    """What a data manager learns from the data it has seen (positions are column positions in X).

    Parameters
    ----------
    categorical_features_ : list, optional
        The positions of the categorical features.
    array_features_ : list, optional
        The positions of the array-valued features.
    bool_features_ : list, optional
        The positions of the boolean features.
    aggregated_missing_replacements : list, optional
        The values missing cells of each feature are replaced with.
    y_mixed_types : bool, default=False
        Whether the targets are of mixed types.
    y_classes_ : list, optional
        The classes of coded targets.
    last_index_ : int, default=0
        The next identifier a row without one gets.
    seq_every_build : object, optional
        The sequence column's settings of every build.
    seq_granularity_ : object, optional
        The sequence column's granularity.
    seq_granularity_serialized_ : object, optional
        Its serialized form (a function's).
    """

    categorical_features_: Optional[list] = None
    array_features_: Optional[list] = None
    bool_features_: Optional[list] = None
    aggregated_missing_replacements: Optional[list] = None
    y_mixed_types: bool = False
    y_classes_: Optional[list] = None
    last_index_: int = 0
    seq_every_build: Any = None
    seq_granularity_: Any = None
    seq_granularity_serialized_: Any = None

    def to_dict(self):
        """Give the record as plain, JSON-ready data.

        Returns
        -------
        dict
            Every field.
        """
        return _to_plain(self)


# ---------------------------------------------------------------------------------------------------------
# Schemas


@_fill_doc
@dataclass
class ColumnSchema(_Column):
    """One stored column: its name, its dtype and, for a feature, its kind.

    The dtype is a numpy/pandas dtype name; the kind tells what the column is, decided once from the dtype the
    user gave ("text", "number", "flag", "category", "array", "date"; see
    ``veltrane.data._feature_types.column_kind``). A kind of None is not known: the column of a save made before
    kinds were recorded, or one whose first rows hold no value. A column given with pandas' categorical
    dtype (dtype "category") records its ``categories``, in their order, and whether they are ``ordered``; None
    where they are not recorded (a save made before they were, or categories that are no plain values).

    Parameters
    ----------
    {column_parameters}
    kind : str, optional
        Its kind.
    categories : list, optional
        The categories of a pandas categorical column.
    ordered : bool, optional
        Whether they are ordered.
    """

    kind: Optional[str] = None
    categories: Optional[list] = None
    ordered: Optional[bool] = None


@dataclass
class TableSchema:
    """A stored table: its name, the name of its identifier column and its columns.

    Parameters
    ----------
    table_name : str, optional
        The table's name.
    index_col : str, optional
        The name of its identifier column.
    columns : list, optional
        Its columns (`ColumnSchema` records or mappings of their fields); None until known.
    """

    table_name: Any = None
    index_col: Any = None
    columns: Optional[List[ColumnSchema]] = None

    def __post_init__(self):
        self.columns = _fields_from(ColumnSchema, self.columns)

    def kinds(self, names):
        """Give the recorded kind of each column of ``names``.

        Parameters
        ----------
        names : iterable
            The column names.

        Returns
        -------
        list
            The kinds (None for a column without one).
        """
        recorded = {str(c.name): c.kind for c in self.columns or ()}
        return [recorded.get(str(name)) for name in names]


@_fill_doc
@dataclass
class DMSchema:
    """The state a data manager saves and is rebuilt from.

    ``dataset_schema`` describes the table of processed rows, ``data_schema`` the table of original rows
    (written only when ``save_orig`` is true). ``node_index`` maps node ids to the row identifiers stored for
    them, saved for managers that keep no node tables of their own (None otherwise).

    Parameters
    ----------
    {schema_parameters}
    """

    data_params: Optional[DataParams] = None
    data_params_internal: Optional[DataParamsInternal] = None
    save_orig: bool = False
    dataset_schema: Optional[TableSchema] = None
    data_schema: Optional[TableSchema] = None
    node_index: Optional[dict] = None

    def __post_init__(self):
        self.data_params = _record_from(DataParams, self.data_params)
        self.data_params_internal = _record_from(DataParamsInternal, self.data_params_internal)
        if self.dataset_schema is None:
            self.dataset_schema = TableSchema(table_name="dataset", index_col=IndexField().name)
        self.dataset_schema = _record_from(TableSchema, self.dataset_schema)
        if self.data_schema is None:
            self.data_schema = TableSchema(table_name="orig", index_col=IndexField().name)
        self.data_schema = _record_from(TableSchema, self.data_schema)

    def to_dict(self):
        """Give all fields as a plain, JSON-ready mapping; ``type(self)(**schema.to_dict())`` rebuilds it.

        Returns
        -------
        dict
            The fields.
        """
        return _to_plain(self)


def _record_from(cls, value):
    if value is None:
        return cls()
    if isinstance(value, cls):
        return value
    if isinstance(value, dict):
        return cls(**value)
    raise TypeError(
        "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
        % (cls.__name__, cls.__name__, type(value).__name__)
    )


@_fill_doc
@dataclass
class DMSchemaHDF5(DMSchema):
    """Schema of the HDF5 data manager.

    Parameters
    ----------
    {schema_parameters}
    db_file : str, optional
        The path of its data file.
    """

    default_db_file_name: ClassVar[str] = "data.h5"

    db_file: Optional[str] = None


@_fill_doc
@dataclass
class DMSchemaSql(DMSchema):
    """Schema of a generic SQL data manager.

    Parameters
    ----------
    {schema_parameters}
    """


@_fill_doc
@dataclass
class DMSchemaSqlite(DMSchemaSql):
    """Schema of the SQLite data manager: a database file at ``db_file``, or a private in-memory one.

    Parameters
    ----------
    {schema_parameters}
    db_file : str, optional
        The path of its database file.
    in_memory : bool, default=False
        Whether the database is a private in-memory one.
    """

    default_db_file_name: ClassVar[str] = "data.db"

    db_file: Optional[str] = None
    in_memory: bool = False
