"""The data manager's frame and schema handling: user data (arrays, frames, files) turned into `Dataset` records,
with their columns, identifiers and target kinds learned on first sight, and stored records turned back into frames.

`FrameHandling` is a part of `DataManagerBase` (its row store lives in `veltrane.data.manager`); it reads and
writes the manager's schema records. Costs: a frame's features are taken column by column (`FrameRows`) so a build
copies no more than a chunk; object columns are looked at once to find their stored type.
"""

import os
import pathlib

import numpy as np
import pandas as pd

from veltrane._dataset import frame_column, frame_dtypes, text_shared_to_numpy
from veltrane.core._cells import holds_numpy_scalars
from veltrane.core._factorize import arrow_text_codes
from veltrane.data._feature_types import (
    ARRAY,
    CATEGORY,
    NUMBER,
    TEXT,
    _is_missing_cell,
    categories_record,
    column_kind,
    recorded_categorical,
)
from veltrane.data.common import ColumnSchema, Dataset, FeatureField, SeqIndexField, TargetField, length_mismatch
from veltrane.data.helpers import (
    FrameRows,
    _first_present,
    column_values,
    feature_matrix,
    frame_rows,
    missing_as_nan,
    read_frames,
)
from veltrane.utils import user_warning

_CLOUD_PREFIXES = ("s3://", "gs://", "http://", "https://")


def _frame_rows_columns(rows):
    """The columns of the object matrix of `FrameRows` ``rows``, each as the matrix would hold it, with a column of
    numbers kept as its own array (the matrix would box each of its cells: the same values, bound and stored alike)
    and a text column kept by Arrow made from its buffers in one pass, one string object per distinct text; None
    when a column is of another kind (the matrix's road then)."""
    frame = rows.frame
    columns = []
    for j, dtype in enumerate(frame_dtypes(frame)):
        values = frame_column(frame, j)
        if isinstance(dtype, np.dtype) and dtype.kind in "iuf" and dtype.isnative and isinstance(values, np.ndarray):
            columns.append(values)
        elif isinstance(dtype, np.dtype) and dtype.kind == "O" and isinstance(values, np.ndarray):
            columns.append(_python_scalars(missing_as_nan(values)))
        elif isinstance(dtype, pd.StringDtype):
            found = arrow_text_codes(values.__arrow_array__()) if dtype.storage.startswith("pyarrow") else None
            if found is None:
                columns.append(_python_scalars(missing_as_nan(text_shared_to_numpy(frame.iloc[:, [j]]))[:, 0]))
            else:
                codes, distinct = found  # a missing cell's code, -1, takes the last slot: NaN, as the matrix holds it
                columns.append(np.append(distinct, np.array([np.nan], dtype=object))[codes])
        else:
            return None
    return columns


def _python_scalars(values):
    """An object column with numpy's flags and integers (and floats narrower than Python's) as Python's own: a
    database would store such a cell as its bytes. Other columns as they are."""
    if not holds_numpy_scalars(values):
        return values
    at = [i for i, v in enumerate(values) if isinstance(v, np.generic) and not isinstance(v, (float, str))]
    values = values.copy()
    for i in at:
        values[i] = values[i].item()
    return values


# the cells a column of objects must hold, all of them, to be stored as the numbers or flags its recorded dtype names
_CELL_KINDS = {"bool": ("boolean",), "int64": ("integer",), "float64": ("floating", "integer", "mixed-integer-float")}


def _given_cells(values):
    """A column of values as a store binds them: an object column's numpy scalars as Python's own."""
    return _python_scalars(values) if values.dtype == object else values


class OrigRows(FrameRows):
    """The original rows of a frame's features, kept as the frame holds them (each column an array of its own type)
    from the frame given to the node that stores them: a build takes and joins them column by column, and the
    object matrix of their cells (``np.asarray``, what ``DataFrame.to_numpy(dtype=object)`` gives) is made only for
    what asks for a matrix. A store takes their columns as they are (`orig_columns`)."""

    __slots__ = ()

    def __array__(self, dtype=None, copy=None):
        cells = self.frame.to_numpy(dtype=object)
        return cells if dtype is None else cells.astype(dtype)

    def __getitem__(self, key):
        if isinstance(key, tuple) or isinstance(key, (int, np.integer)):
            return np.asarray(self)[key]
        return OrigRows(self.frame.iloc[key])

    def copy(self):
        return OrigRows(self.frame.copy())

    def _joined(self, parts):
        """The rows of ``parts`` (`OrigRows`) one after the other: a column of one type in every part keeps it, a
        column whose type differs between parts (integers in one frame, floats in the next) becomes the objects
        of each part's cells, as their matrices joined would hold them."""
        frames = [p.frame for p in parts]
        first = frames[0]
        if all(f.dtypes.equals(first.dtypes) for f in frames[1:]):
            return OrigRows(pd.concat(frames, ignore_index=True))
        columns = {}
        for j in range(first.shape[1]):
            pieces = [f.iloc[:, j] for f in frames]
            if all(p.dtype == pieces[0].dtype for p in pieces[1:]):
                columns[j] = pd.concat(pieces, ignore_index=True)
            else:
                columns[j] = pd.Series(np.concatenate([p.to_numpy(dtype=object) for p in pieces]), dtype=object)
        frame = pd.DataFrame(columns)
        frame.columns = first.columns
        return OrigRows(frame)


def _class_key(v):
    if isinstance(v, np.generic):
        v = v.item()
    if _is_missing_cell(v):
        return ("missing",)
    return (type(v).__name__, v)


def _label_dtype(y):
    """The dtype of the present values of an object array of labels of one kind: "bool", "int64", "float64",
    "object" (text), or None (other objects, or none present)."""
    present = [v for v in y if not _is_missing_cell(v)]
    if present and all(isinstance(v, (bool, np.bool_)) for v in present):
        return "bool"
    if present and all(isinstance(v, (int, np.integer)) for v in present):
        return "int64"
    if present and all(isinstance(v, (int, float, np.integer, np.floating)) for v in present):
        return "float64"
    if present and all(isinstance(v, str) for v in present):
        return "object"
    return None


def _text_kind(dtype):
    try:
        return np.dtype(dtype).kind in "OUS"
    except TypeError:
        return True


def _is_flag(v):
    return isinstance(v, (bool, np.bool_))


def _is_whole(v):
    if isinstance(v, (int, np.integer)):
        return not _is_flag(v)
    return isinstance(v, (float, np.floating)) and np.isfinite(v) and float(v).is_integer()


# which new targets the targets of a stored kind take
_LABEL_FITS = {
    "b": _is_flag,
    "i": _is_whole,
    "u": _is_whole,
    "f": lambda v: isinstance(v, (int, float, np.integer, np.floating)) and not _is_flag(v),
    "text": lambda v: isinstance(v, str),
}


def as_stored_type(values, dtype):
    """Values read back from a store in the type they were stored as: flags (0 and 1 where a store has no flag
    type) as bool, whole numbers (read back as floats) as integers, and among missing values (NaN) as an object
    array of those values and None. Values of another type, or not all of the stored type, stay as they are."""
    try:
        kind = np.dtype(dtype).kind
    except TypeError:
        return values
    values = np.asarray(values)
    if kind not in "biu" or values.dtype.kind not in "biuf" or values.dtype == np.dtype(dtype):
        return values
    present = ~np.isnan(values) if values.dtype.kind == "f" else np.ones(len(values), bool)
    kept = values[present]
    if values.dtype.kind == "f" and not (np.isfinite(kept).all() and (kept == np.round(kept)).all()):
        return values
    if kind == "b" and not np.isin(kept, (0, 1)).all():
        return values
    if present.all():
        return values.astype(dtype)
    out = np.full(len(values), None, dtype=object)
    out[present] = kept.astype(dtype).tolist()
    return out


def _as_categories(column, dtype):
    """``column`` (a series as a store read it back) with the categorical ``dtype`` it was given: its values are
    those categories (or their text, as a text store returns them); a column holding a value that is none of them
    is made categorical from its own values instead, so no value is lost."""
    values = column.astype(object)
    present = values[values.notna()]
    if not present.isin(dtype.categories).all():
        by_text = {str(v): v for v in dtype.categories.tolist()}
        if len(by_text) != len(dtype.categories) or not present.map(str).isin(list(by_text)).all():
            return column.astype("category")
        values = values.where(values.isna(), values.map(lambda v: by_text.get(str(v), v)))
    return values.astype(dtype)


def _has_mixed_types(y):
    kinds = set()
    for v in y:
        if _is_missing_cell(v):
            continue
        if isinstance(v, (bool, np.bool_)):
            kinds.add("bool")
        elif isinstance(v, (int, float, np.number)):
            kinds.add("number")
        else:
            kinds.add(type(v).__name__)
        if len(kinds) > 1:
            return True
    return False


_NUMERIC_KINDS = {"floating": "float64", "mixed-integer-float": "float64", "integer": "int64"}


def _object_column_dtypes(X):
    """{position: dtype} of the columns of an object array whose present cells are all numbers (bools and
    text excluded): stored as numbers they come back exactly, not as text. `FrameRows` are read as the frame holds
    them: its columns of numbers, but a column of floats none of which is present (its matrix holds NaN only)."""
    if isinstance(X, FrameRows):
        out = {}
        for j in range(X.shape[1]):
            column = frame_column(X.frame, j)
            kind = column.dtype.kind if isinstance(column.dtype, np.dtype) else ""
            if kind in ("i", "u"):
                out[j] = "int64"
            elif kind == "f" and not np.isnan(column).all():
                out[j] = "float64"
        return out
    if X.dtype != object or X.ndim != 2 or not len(X):
        return {}
    out = {}
    for j in range(X.shape[1]):
        kind = _NUMERIC_KINDS.get(pd.api.types.infer_dtype(X[:, j], skipna=True))
        if kind is not None:
            out[j] = kind
    return out


def _object_cell_dtypes(X):
    """{position: dtype} of the columns of an object array whose cells are all of one type, none missing: flags
    ("bool"), integers ("int64") or floats ("float64"); the original rows give them back so."""
    if X.dtype != object or X.ndim != 2 or not len(X):
        return {}
    out = {}
    for j in range(X.shape[1]):
        column = X[:, j]
        if all(_is_flag(v) for v in column):
            out[j] = "bool"
        elif all(isinstance(v, (int, np.integer)) and not _is_flag(v) for v in column):
            out[j] = "int64"
        elif all(isinstance(v, (float, np.floating)) for v in column):
            out[j] = "float64"
    return out


def _array_valued_columns(X):
    """Positions of object columns whose first present cell is a list or an array."""
    if X.dtype != object or X.ndim != 2 or not len(X):
        return []
    out = []
    for j in range(X.shape[1]):
        for v in X[:, j]:
            if isinstance(v, (list, np.ndarray)):
                out.append(j)
                break
            if not _is_missing_cell(v):
                break
    return out


def _row_pieces(items, piece_rows):
    """The frames (or tuples of frames) of ``items``, each cut into row slices of at most ``piece_rows`` rows (views
    of the frame's own blocks, made one at a time); other items, and every item when ``piece_rows`` is None, as
    they are."""
    for item in items:
        parts = item if isinstance(item, tuple) else (item,)
        frames = all(isinstance(v, (pd.DataFrame, pd.Series)) or v is None for v in parts)
        n = len(parts[0]) if frames and parts[0] is not None else 0
        if frames and len(parts) > 1 and parts[0] is not None and parts[1] is not None and len(parts[1]) != n:
            raise length_mismatch("y", len(parts[1]), n)  # the counts of the frames, not of a slice
        if not piece_rows or not frames or isinstance(item, Dataset) or n <= piece_rows:
            yield item
            continue
        for start in range(0, n, piece_rows):
            piece = tuple(None if v is None else v.iloc[start : start + piece_rows] for v in parts)
            yield piece if isinstance(item, tuple) else piece[0]
        del item, parts  # the last slice is out: nothing here keeps the whole frame


def _iter_items(datasets):
    if isinstance(datasets, (pd.DataFrame, Dataset)):
        return iter([datasets])
    if (
        isinstance(datasets, tuple)
        and datasets
        and all(isinstance(v, (pd.DataFrame, pd.Series)) or v is None for v in datasets)
    ):
        return iter([datasets])
    return iter(datasets)


def sql_name_key(name):
    """A column name as SQL compares it: ASCII letters without case."""
    name = str(name)
    return name.lower() if name.isascii() else "".join(c.lower() if c.isascii() else c for c in name)


class FrameHandling:
    """User data to records and records to frames, for `DataManagerBase` (see the module docstring)."""

    # ------------------------------------------------------------------------------------------------
    # From user data to records

    def init_from_dataset(self, ind, X, y):
        """Learn the columns from the first rows of a build.

        Feature and target names, the identifier column, categorical, array-valued and boolean features and mixed-type
        targets; on the first call, describe the stored table and let the back end prepare it.

        Parameters
        ----------
        ind : array-like
            The identifiers.
        X : array-like or DataFrame
            The features.
        y : array-like
            The targets.
        """
        with self._lock:
            dp, dpi = self.data_params, self.data_params_internal
            n_features = X.shape[1] if X is not None and len(X.shape) > 1 else 0
            if dp.features is None:
                dp.features = [FeatureField(name="f%d" % i) for i in range(n_features)]
            elif X is not None and len(dp.features) != n_features:
                raise ValueError(
                    "Data has %d features but the data parameters describe %d" % (n_features, len(dp.features))
                )
            if dp.index is None:
                dp.index = self.default_index_column_cls()
            if dp.target is None and y is not None:
                name = "target"
                while name in self.features_cols:
                    name = "_" + name
                dp.target = TargetField(name=name)
            names = self.features_cols
            cat = [i for i, f in enumerate(dp.features) if f.categorical]
            for c in dp.categorical_features or []:
                pos = c if isinstance(c, (int, np.integer)) and not isinstance(c, bool) else names.index(c)
                if pos not in cat:
                    cat.append(int(pos))
            dpi.categorical_features_ = sorted(cat) or dpi.categorical_features_
            arr = [i for i, f in enumerate(dp.features) if f.array]
            for c in dp.array_features or []:
                pos = c if isinstance(c, (int, np.integer)) and not isinstance(c, bool) else names.index(c)
                if pos not in arr:
                    arr.append(int(pos))
            # rows of a frame hold numbers of numpy's types and text: no arrays, no flags
            plain = X is not None and not hasattr(X, "tocsr") and not isinstance(X, FrameRows)
            if plain:
                arr.extend(i for i in _array_valued_columns(np.asarray(X)) if i not in arr)
            dpi.array_features_ = sorted(arr) or dpi.array_features_
            if isinstance(X, FrameRows):
                dpi.bool_features_ = None
            elif plain:
                Xa = np.asarray(X)
                if Xa.dtype == bool:
                    dpi.bool_features_ = list(range(n_features))
                elif Xa.dtype == object and len(Xa):
                    dpi.bool_features_ = [
                        i for i in range(n_features) if all(isinstance(v, (bool, np.bool_)) for v in Xa[:, i])
                    ] or None
            if y is not None:
                y = np.asarray(y)
                if y.dtype == object and _has_mixed_types(y):
                    dpi.y_mixed_types = True
                if dp.target.dtype is None and y.dtype != object:
                    # numpy's name of a text dtype ("str96") is no dtype numpy or pandas reads back: text is kept
                    # as objects
                    dp.target.dtype = "object" if y.dtype.kind in "US" else y.dtype.name
                elif dp.target.dtype is None and not dpi.y_mixed_types:
                    # labels of one kind among missing ones (ints and None): stored and read back as that kind
                    dp.target.dtype = _label_dtype(y)
            if self.dataset_schema.columns is None:
                self.dataset_schema.index_col = self.index_col
                self.dataset_schema.columns = self._dataset_columns(X)
                self.data_schema.index_col = self.index_col
                if self.data_schema.columns is None:
                    self.data_schema.columns = self._orig_columns(X, y)
                self._prepare_schema()
            # a column of pandas' categorical dtype is categorical whatever its values are
            kinds = self.dataset_schema.kinds(names)
            cat.extend(i for i, kind in enumerate(kinds) if kind == CATEGORY and i not in cat)
            dpi.categorical_features_ = sorted(cat) or dpi.categorical_features_

    def _orig_columns(self, X, y):
        """The columns of the original rows: the features, then the target, by name, with the dtypes the user's
        frame gave them (see ``_frames_to_dataset``), else those of the arrays."""
        given = self.__dict__.pop("_given_dtypes", None) or {}
        categories = self.__dict__.pop("_given_categories", None) or {}
        x_dtype = None if X is None or hasattr(X, "tocsr") or isinstance(X, FrameRows) else np.asarray(X).dtype.name
        kinds = _object_cell_dtypes(np.asarray(X)) if x_dtype == "object" else {}
        cols = [
            ColumnSchema(
                f.name,
                given.get(("X", f.name), kinds.get(i, x_dtype)),
                None,
                *categories.get(("X", f.name), (None, None)),
            )
            for i, f in enumerate(self.data_params.features or [])
        ]
        if y is not None and self.data_params.target is not None:
            cols.append(
                ColumnSchema(
                    self.data_params.target.name,
                    given.get(("y",), np.asarray(y).dtype.name),
                    None,
                    *categories.get(("y",), (None, None)),
                )
            )
        return cols

    def read_orig_as_given(self, indices, with_index=False, with_removed=False):
        """Read the original rows of these identifiers as the user last gave them.

        Parameters
        ----------
        indices : array-like
            The identifiers.
        with_index : bool, default=False
            Whether to add the identifier column, last.
        with_removed : bool, default=False
            Whether to include rows marked removed.

        Returns
        -------
        features : DataFrame
            The feature columns, by their names and dtypes.
        target : Series or None
            The targets, or None.

        Raises
        ------
        ValueError
            When the manager keeps no original rows (``save_orig``).
        """
        if not self.schema.save_orig:
            raise ValueError(
                "The original rows are not kept: build the service with data_params={'save_orig': "
                "True} to get the coreset as the rows were given (as_orig=True)"
            )
        frame = self.get_orig_by_index(indices, with_index=with_index, with_removed=with_removed)
        cols = self.data_schema.columns
        if frame is None or not cols:
            return frame, None
        names = [c.name for c in cols]
        # a store that names its columns by position (saves made before the names were kept) is named here
        positional = [c for c in frame.columns if c != self.data_schema.index_col]
        if len(positional) == len(names) and [str(c) for c in positional] == [str(i) for i in range(len(names))]:
            frame = frame.rename(columns=dict(zip(positional, names)))
        for c in cols:
            categorical = recorded_categorical(c.categories, c.ordered) if c.dtype == "category" else None
            if categorical is not None and c.name in frame.columns:
                frame[c.name] = _as_categories(frame[c.name], categorical)
            elif c.name in frame.columns and c.dtype == "object" and isinstance(frame[c.name].dtype, pd.StringDtype):
                frame[c.name] = frame[c.name].astype(object)  # text given as objects, read back by pandas as str
            elif c.name in frame.columns and c.dtype and c.dtype != "object" and str(frame[c.name].dtype) != c.dtype:
                try:
                    frame[c.name] = frame[c.name].astype(c.dtype)
                except (TypeError, ValueError):
                    try:  # flags and numbers of several types (True beside 1.0), as numbers first
                        frame[c.name] = pd.to_numeric(frame[c.name]).astype(c.dtype)
                    except (TypeError, ValueError):
                        pass  # kept as read: no value of it is lost
        target = self.data_params.target
        if (
            target is None
            or target.name not in frame.columns
            or target.name in [f.name for f in self.data_params.features or []]
        ):
            return frame, None
        return frame.drop(columns=target.name), frame[target.name].rename(target.name)

    def _orig_column_names(self, frame):
        """The feature columns and the target column (None without one) of a frame of original rows."""
        data = [c for c in frame.columns if c != self.data_schema.index_col]
        n = len(self.features_cols) or len(data)
        return data[:n], data[n] if len(data) > n else None

    def _orig_with_new_values(self, frame, indices, X=None, y=None):
        """The original rows of ``frame`` (read by identifier, the identifier column among them) with the new
        feature rows ``X`` and targets ``y`` of an update, given one per identifier of ``indices`` (the last one of
        an identifier given twice): the cells as the update gave them."""
        id_col = self.data_schema.index_col
        frame = frame.drop_duplicates(subset=id_col).reset_index(drop=True)
        ids = np.asarray(indices).ravel()
        where = pd.Series(np.arange(len(ids)), index=ids)
        at = where[~where.index.duplicated(keep="last")].reindex(frame[id_col].to_numpy()).to_numpy().astype(np.int64)
        features, target = self._orig_column_names(frame)
        if X is not None:
            X = np.asarray(X.toarray() if hasattr(X, "toarray") else X)
            for j, col in enumerate(features):
                frame[col] = _given_cells(X[at, j])
        if y is not None and target is not None:
            frame[target] = _given_cells(np.asarray(y).ravel()[at])
        return frame

    def _with_originals(self, rows):
        """``rows`` (a `Dataset`) with the original rows stored for their identifiers as ``orig`` and
        ``orig_target``, row for row (missing cells where a row has none)."""
        ids = None if rows.ind is None else np.asarray(rows.ind)
        if ids is None or not len(ids):
            return rows
        frame = self._get_orig_by_index(ids, with_index=True, with_removed=True)
        if frame is None:
            return rows
        id_col = self.data_schema.index_col
        frame = frame.drop_duplicates(subset=id_col).set_index(id_col).reindex(pd.Index(ids))
        features, target = self._orig_column_names(frame)
        return rows._replace(
            orig=frame[features].to_numpy(), orig_target=None if target is None else frame[target].to_numpy()
        )

    def _dataset_columns(self, X):
        x_dtype = "object" if X is None or hasattr(X, "tocsr") or isinstance(X, FrameRows) else np.asarray(X).dtype.name
        col_dtypes = (
            {}
            if x_dtype != "object" or X is None
            else _object_column_dtypes(X if isinstance(X, FrameRows) else np.asarray(X))
        )
        if x_dtype == "object":  # a column of flags is stored as flags, not as the text '0' and '1'
            col_dtypes.update((i, "bool") for i in self.data_params_internal.bool_features_ or ())
        cols = [ColumnSchema(self.index_col, self.default_index_column_cls().dtype)]
        given = self.__dict__.get("_given_dtypes") or {}
        categories = self.__dict__.get("_given_categories") or {}
        arrays = set(self.data_params_internal.array_features_ or ())
        for i, f in enumerate(self.data_params.features or []):
            dtype = f.dtype if f.dtype is not None else col_dtypes.get(i, x_dtype)
            if i in arrays or hasattr(X, "tocsr"):
                kind = ARRAY if i in arrays else NUMBER
            else:
                kind = column_kind(given.get(("X", f.name)), dtype)
            if kind is None and X is not None and len(X):  # a column of objects: its first value tells
                column = X.frame.iloc[:, i].to_numpy() if isinstance(X, FrameRows) else np.asarray(X)[:, i]
                kind = column_kind(first=_first_present(column))
            cols.append(ColumnSchema(f.name, dtype, kind, *categories.get(("X", f.name), (None, None))))
        if self.data_params.target is not None:
            t = self.data_params.target
            dtype = "object" if self.data_params_internal.y_mixed_types else (t.dtype or "float64")
            cols.append(ColumnSchema(t.name, dtype))
        for p in self.data_params.properties or []:
            cols.append(ColumnSchema(p.name, p.dtype or "object"))
        return cols

    def preprocess_dataset(self, dataset):
        """Check one block of rows and complete it.

        Identifiers are assigned to rows without them, arrays take numpy form, and the original rows are kept when the
        schema saves them.

        Parameters
        ----------
        dataset : Dataset
            The rows.

        Returns
        -------
        Dataset
            The rows completed.
        """
        ds = Dataset(*dataset)
        X = ds.X
        if X is None:
            raise ValueError("A dataset needs features (X)")
        if not hasattr(X, "tocsr") and not isinstance(X, FrameRows):
            X = missing_as_nan(np.asarray(X))
        if len(X.shape) != 2:
            raise ValueError("Please reshape the input data into 2-dimensional matrix.")
        features = self.data_params.features
        if features is not None and X.shape[1] != len(features):
            raise ValueError(
                "A chunk of the data has %d columns of features while the service's rows have %d (%s): "
                "every chunk must hold the same columns"
                % (X.shape[1], len(features), ", ".join(repr(f.name) for f in features[:10]))
            )
        n = X.shape[0]
        fixed = {"X": X}
        for name in ("ind", "y", "sample_weight", "props", "orig", "orig_target"):
            v = getattr(ds, name)
            if v is None:
                continue
            if not isinstance(v, OrigRows):
                v = np.asarray(v)
            if name in ("y", "sample_weight", "ind", "orig_target") and v.ndim == 2 and v.shape[1] == 1:
                v = v.ravel()
            if len(v) != n:
                raise length_mismatch(name, len(v), n)
            fixed[name] = v
        with self._lock:
            dpi = self.data_params_internal
            if fixed.get("ind") is None:
                index_field = self.data_params.index or self.default_index_column_cls()
                if not isinstance(index_field, SeqIndexField):
                    index_field = self.default_index_column_cls()
                fixed["ind"] = index_field.next_ids(dpi.last_index_, n)
                dpi.last_index_ += n
            elif n and np.issubdtype(fixed["ind"].dtype, np.integer):
                dpi.last_index_ = max(dpi.last_index_, int(fixed["ind"].max()) + 1)
            if fixed.get("y") is not None and fixed["y"].dtype == object and _has_mixed_types(fixed["y"]):
                dpi.y_mixed_types = True
        if self.schema.save_orig and fixed.get("orig") is None:
            # a frame's cells as the frame holds them (its matrix turns nullable flags into numbers)
            fixed["orig"] = OrigRows(X.frame) if isinstance(X, FrameRows) else X
            if fixed.get("y") is not None and fixed.get("orig_target") is None:
                fixed["orig_target"] = fixed["y"]
        return ds._replace(**fixed)

    def check_targets(self, y):
        """Refuse new targets of another type than the stored ones.

        Flags for flags, whole numbers for integer labels, numbers for numbers, text for text. Targets of mixed types,
        or of a type not known yet, take any value.

        Parameters
        ----------
        y : array-like or None
            The new targets (None: none to check).

        Raises
        ------
        TypeError
            Naming the first value of another type.
        """
        target = self.data_params.target
        dtype = None if target is None else target.dtype
        if dtype is None or self.data_params_internal.y_mixed_types or y is None:
            return
        kind = "text" if _text_kind(dtype) else np.dtype(dtype).kind
        fits = _LABEL_FITS.get(kind)
        if fits is None:
            return
        for v in np.asarray(y, dtype=object).ravel():
            if not _is_missing_cell(v) and not fits(v):
                name = {"b": "flags (bool)", "i": "integers", "u": "integers", "f": "numbers", "text": "text"}[kind]
                raise TypeError(
                    "y holds %r, of another type than this service's labels, which are %s: give "
                    "labels of that type" % (v.item() if isinstance(v, np.generic) else v, name)
                )

    def init_and_preprocess(self, datasets, piece_rows=None, rows_as_frames=False, **kwargs):
        """Turn a stream of user data into a lazy stream of processed `Dataset` records.

        The manager learns its columns from the first item.

        Parameters
        ----------
        datasets : iterable
            Data frames, (features frame, target frame) pairs, or datasets.
        piece_rows : int, optional
            A frame of more rows is read in slices of that many rows, each turned into arrays only when the stream
            reaches it, so that a build from one large frame holds the arrays of a slice at a time, as a build from the
            same rows in several frames does (the rows, their order and their identifiers are the same).
        rows_as_frames : bool, default=False
            Whether the features of a frame of numbers and text come as `FrameRows` (the frame's columns as they are,
            read as a matrix only where one is asked for), for consumers that read them column by column.
        **kwargs
            Keywords of the frames' conversion.

        Yields
        ------
        Dataset
            The processed rows of an item (or of a slice of one).
        """
        first = True
        for item in _row_pieces(_iter_items(datasets), piece_rows):
            if isinstance(item, Dataset) or (
                isinstance(item, tuple) and not all(isinstance(v, (pd.DataFrame, pd.Series)) or v is None for v in item)
            ):
                ds = Dataset(*item)
            elif isinstance(item, tuple):
                ds = self._frames_to_dataset(self._text_kept_as_text(item[0]), *item[1:], rows_as_frames=rows_as_frames)
            else:
                ds = self._frames_to_dataset(self._text_kept_as_text(item), rows_as_frames=rows_as_frames)
            if first:
                self.init_from_dataset(ds.ind, ds.X, ds.y)
                first = False
            out = self.preprocess_dataset(ds)
            seq = self.row_sequence(item[0] if isinstance(item, tuple) else item)
            self._row_sequence = None if seq is None else (out, seq)
            yield out

    def row_sequence(self, df):
        """Give the sequence column of a user frame (``data_params.seq_column["name"]``) as an array.

        Dates are parsed with its "datetime_format" when it has one.

        Parameters
        ----------
        df : DataFrame
            The frame.

        Returns
        -------
        numpy.ndarray or None
            The values; None without a named sequence column.
        """
        sc = self.data_params.seq_column
        name = sc.get("name") if isinstance(sc, dict) else None
        if name is None or not isinstance(df, pd.DataFrame):
            return None
        if name not in df.columns:
            raise ValueError(
                f"The sequence column {name!r} (data_params seq_column) is not a column of the data: "
                f"its columns are {list(df.columns)[:20]}"
            )
        col = df[name]
        fmt = sc.get("datetime_format")
        if fmt or pd.api.types.is_datetime64_any_dtype(col.dtype):
            try:
                col = pd.to_datetime(col, format=fmt or None)
            except (ValueError, TypeError) as e:
                raise ValueError(
                    f"The sequence column {name!r} holds a value that is no date"
                    f"{' of the format ' + repr(fmt) if fmt else ''}: {e}"
                ) from None
        return col.to_numpy()

    def pop_row_sequence(self, dataset):
        """Give, once, the sequence values of the rows of ``dataset``.

        Parameters
        ----------
        dataset : Dataset
            Rows `init_and_preprocess` handed out.

        Returns
        -------
        numpy.ndarray or None
            The values when ``dataset`` is the one it handed out last; None otherwise.
        """
        held = getattr(self, "_row_sequence", None)
        if held is None or held[0] is not dataset:
            return None
        self._row_sequence = None
        return held[1]

    def _frames_to_dataset(self, df, target_df=None, rows_as_frames=False):
        """One user frame (and optional target frame) as a `Dataset`, columns chosen by the data params (with
        ``rows_as_frames``, features as `FrameRows` where the frame's columns allow)."""
        if isinstance(df, pd.Series):
            df = df.to_frame()
        dp = self.data_params
        taken = set()

        def pick(name):
            if name is not None and name in df.columns:
                taken.add(name)
                return column_values(df[name])
            return None

        ind = pick(dp.index.name) if dp.index is not None else None
        y = pick(dp.target.name) if dp.target is not None else None
        if target_df is not None:
            y = column_values(target_df)
            if y.ndim == 2 and y.shape[1] == 1:
                y = y.ravel()
            if dp.target is None and isinstance(target_df, (pd.Series, pd.DataFrame)):
                name = target_df.name if isinstance(target_df, pd.Series) else target_df.columns[0]
                # a target named like a column of the features (y = df["x"] > 0) keeps a name of the library's own
                # (SQL compares column names without regard to ASCII case)
                taken_names = {sql_name_key(c) for c in df.columns}
                if name is not None and not isinstance(name, int) and sql_name_key(name) not in taken_names:
                    dp.target = TargetField(name=name)
        w_name = getattr(dp.sample_weight, "name", dp.sample_weight)
        w = pick(w_name) if isinstance(w_name, str) else None
        props = None
        if dp.properties:
            names = [p.name for p in dp.properties]
            props = df[names].to_numpy()
            taken.update(names)
        seq = dp.seq_column.get("name") if isinstance(dp.seq_column, dict) else None
        if dp.features is not None:
            feats = [f.name for f in dp.features]
        else:
            feats = [c for c in df.columns if c not in taken and c != seq]
            dp.features = [FeatureField(name=c) for c in feats]
        if self.data_schema.columns is None and "_given_dtypes" not in self.__dict__:
            # the dtypes of the user's columns, for the original rows (see ``_orig_columns``)
            columns = {("X", c): df[c] for c in feats if c in df.columns}
            target = df[dp.target.name] if dp.target is not None and dp.target.name in taken else target_df
            if isinstance(target, pd.DataFrame) and target.shape[1] == 1:
                target = target.iloc[:, 0]
            columns[("y",)] = target
            # (a name given to several columns is refused later, by name)
            self._given_dtypes = {k: str(v.dtype) for k, v in columns.items() if isinstance(v, pd.Series)}
            self._given_categories = {
                k: categories_record(v.dtype)
                for k, v in columns.items()
                if isinstance(v, pd.Series) and isinstance(v.dtype, pd.CategoricalDtype)
            }
        X = frame_rows(df, feats) if rows_as_frames else None
        if X is None:
            X = feature_matrix(df, feats)
        # the original rows: the cells as the frame holds them (its feature matrix holds numbers for flags and
        # integers), in one array of their type where every column is of one numpy type, else the frame's columns
        orig = None
        if self.schema.save_orig:
            given = df[feats]
            one_type = len(set(given.dtypes)) == 1 and isinstance(given.dtypes.iloc[0], np.dtype) if feats else False
            orig = given.to_numpy() if one_type else OrigRows(given)
        return Dataset(
            ind=ind, X=X, y=y, sample_weight=w, props=props, orig=orig, orig_target=None if orig is None else y
        )

    def read_file(
        self, path, reader_f=pd.read_csv, reader_kwargs=None, sort_by_name=True, local_copy_dir=None, batch_rows=None
    ):
        """Read data frames, file after file, lazily.

        A file gives one frame, or the frames of a reader that returns an iterator of them (``pandas.read_csv`` with
        ``chunksize``).

        Parameters
        ----------
        path : str, path or list of them
            A file, a folder (its files) or a list of them, local or in cloud storage.
        reader_f : callable, default ``pandas.read_csv``
            Reads one file.
        reader_kwargs : dict, optional
            Its keywords.
        sort_by_name : bool, default=True
            Whether to read the files of a folder in name order.
        local_copy_dir : str, optional
            Where cloud files are copied before they are read.
        batch_rows : int, optional
            A parquet file read by ``pandas.read_parquet`` gives frames of that many rows (see ``read_frames``).

        Yields
        ------
        DataFrame
            A frame.
        """
        reader_kwargs = dict(reader_kwargs or {})
        paths = [path] if isinstance(path, (str, os.PathLike)) else list(path)
        for p in paths:
            for f in self._expand_path(str(p) if isinstance(p, os.PathLike) else p, sort_by_name):
                if f.startswith(_CLOUD_PREFIXES):
                    source = self.store_router.read_bytes(f, local_copy_dir=local_copy_dir)
                else:
                    source = f
                yield from read_frames(source, reader_f, reader_kwargs, batch_rows)
                del source

    def _expand_path(self, p, sort_by_name):
        if p.startswith(_CLOUD_PREFIXES):
            router = self.store_router
            files = router.iterdir(p) if router.is_dir(p) else [p]
        elif os.path.isdir(p):
            files = [str(c) for c in pathlib.Path(p).iterdir() if c.is_file()]
        else:
            return [p]
        return sorted(files) if sort_by_name else list(files)

    # ------------------------------------------------------------------------------------------------
    # Records and frames (for the back ends)

    def dataset_to_df(self, ind, X, y=None, props=None):
        """Make a data frame of stored rows.

        Parameters
        ----------
        ind : array-like
            The identifiers, the first column.
        X : array-like
            The features.
        y : array-like, optional
            The targets, a column when given.
        props : array-like, optional
            The properties, columns when given.

        Returns
        -------
        DataFrame
            The frame.
        """
        return self._dataset_to_df(ind, X, y, props)

    def _dataset_to_df(self, ind, X, y=None, props=None):
        data = self._dataset_column_arrays(ind, X, y, props)
        n = len(next(iter(data.values())))
        return pd.DataFrame(data, index=pd.RangeIndex(n) if n else None)

    def _dataset_column_arrays(self, ind, X, y=None, props=None):
        """The columns of `dataset_to_df` by name, as arrays (those of ``X`` and ``props`` are views)."""
        if hasattr(X, "toarray"):
            X = X.toarray()
        columns = _frame_rows_columns(X) if isinstance(X, FrameRows) else None
        if columns is None:
            X = np.asarray(X)
        n = len(X)
        names = self.features_cols or ["f%d" % i for i in range(X.shape[1] if X.ndim == 2 else 0)]
        data = {self.index_col: np.asarray(ind) if ind is not None else np.arange(n)}
        if columns is not None:
            data.update(zip(names, columns))
        else:
            scalars = X.dtype == object and holds_numpy_scalars(X)  # one look over every cell
            for i, name in enumerate(names):
                data[name] = _python_scalars(X[:, i]) if scalars else X[:, i]
        if y is not None:
            data[self.target_col] = np.asarray(y)
        if props is not None:
            props = np.asarray(props)
            if props.ndim == 1:
                props = props[:, None]
            pnames = self.props_cols or ["prop_%d" % i for i in range(props.shape[1])]
            for i, name in enumerate(pnames):
                data[name] = props[:, i]
        return data

    def df_to_dataset(self, data):
        """Turn a frame of stored rows into a `Dataset`, the inverse of `dataset_to_df`.

        Parameters
        ----------
        data : DataFrame
            The frame, holding the identifier as a column or as its index.

        Returns
        -------
        Dataset
            Its ``ind``, ``X``, ``y`` and ``props``.
        """
        df = data
        # a table stores its column names as text: a frame read back names column 0 "0"
        labels = {}
        for c in df.columns:
            labels.setdefault(c, c)
            labels.setdefault(str(c), c)

        def column(name):
            return labels.get(name, labels.get(str(name)))

        index = column(self.index_col)
        ind = df[index].to_numpy() if index is not None else df.index.to_numpy()
        feats = [c for c in map(column, self.features_cols) if c is not None]
        X = df[feats].to_numpy() if feats else np.empty((len(df), 0))
        X = self._with_flags(self._given_number_type(X, feats), feats)
        # a table without a target has no target column: a feature may then be called "target"
        target = column(self.target_col) if self.data_params.target is not None else None
        y = df[target].to_numpy() if target is not None else None
        if y is not None and not self.data_params_internal.y_mixed_types:
            y = as_stored_type(y, self.data_params.target.dtype)
        pnames = [column(p) for p in self.props_cols or ()]
        props = df[pnames].to_numpy() if pnames and None not in pnames else None
        return Dataset(ind=ind, X=X, y=y, props=props)

    def _given_number_type(self, X, feats):
        """Features read back from a store that widens numbers (SQLite keeps every real in 8 bytes) in the number
        type they were given in, where every feature column was of that one type and each value converts back
        exactly: float32 rows read back are the float32 rows a build sampled, so a node sampled again after a load
        draws what it drew before."""
        cols = self.dataset_schema.columns
        if not cols or not feats or not isinstance(X, np.ndarray) or X.dtype.kind not in "fiu":
            return X
        recorded = {str(c.name): c.dtype for c in cols}
        kinds = {recorded.get(str(f)) for f in feats}
        try:
            dtype = np.dtype(kinds.pop()) if len(kinds) == 1 else None
        except TypeError:
            return X
        if dtype is None or dtype == X.dtype or dtype.kind not in "fiu":
            return X
        with np.errstate(invalid="ignore", over="ignore"):
            narrow = X.astype(dtype)
        return narrow if np.array_equal(narrow, X, equal_nan=dtype.kind == "f" and X.dtype.kind == "f") else X

    def _with_flags(self, X, feats):
        """Features read back from a store without a flag type (SQLite, HDF5's numbers), which gives flags back as 0
        and 1, with the columns stored as flags as flags again: a matrix of flags where every column is one, else one
        of objects holding the flags beside the other cells, as the rows were when built."""
        flags = self._stored_flag_columns(feats)
        if not flags or not isinstance(X, np.ndarray) or X.ndim != 2 or X.dtype.kind == "b":
            return X
        if len(flags) == len(feats):
            return as_stored_type(X, "bool")
        out = X.astype(object)
        for j in flags:
            column = X[:, j]
            if X.dtype == object:
                try:
                    column = column.astype(np.float64)  # flags, 0 and 1, missing cells (None)
                except (TypeError, ValueError):
                    continue  # kept as read: no value of it is lost
            out[:, j] = as_stored_type(column, "bool")
        return out

    def _text_kept_as_text(self, df):
        """A frame of a build whose features include columns recorded as text (by an earlier frame) that this frame
        gives as numbers (``pd.read_csv`` reads a chunk of digit text as numbers), with those numbers as the text a
        store keeps them as (their ``str``), so the rows a build keeps in memory are those it reads back; a warning
        names each such column. The frame given is not changed."""
        cols = self.dataset_schema.columns
        if not cols or not isinstance(df, pd.DataFrame):
            return df
        recorded = {str(c.name): c.kind for c in cols}
        out = df
        for name, dtype in zip(df.columns, df.dtypes):
            if (
                recorded.get(str(name)) != TEXT
                or not pd.api.types.is_numeric_dtype(dtype)
                or pd.api.types.is_bool_dtype(dtype)
            ):
                continue
            column = df[name]
            cells = column.astype(object)
            text = cells.where(column.isna(), cells.map(str))
            if out is df:
                out = df.copy(deep=False)
            out[name] = text  # missing cells stay NaN, as a store gives them back
            user_warning(
                f"Column {name!r} was built as text and is given as numbers here: they are kept as their "
                f"text ({text[column.notna()].iloc[0]!r} ...), which may not be the text of the rows they "
                f"came from. Pass the column as text (for a CSV file read in chunks, "
                f"dtype={{{name!r}: str}})."
            )
        return out

    def _typed_empty(self, rows):
        """A read of no row (a `Dataset`) with the types a read of rows gives: identifiers as recorded (int64), the
        target in its recorded type and the features in the one number type every feature is recorded in, so that
        joined with rows read elsewhere (an emptied node beside a full one) it changes none of their types."""
        replaced = {"ind": np.asarray(rows.ind).astype(self.default_index_column_cls().dtype)}
        target = self.data_params.target
        if rows.y is not None and target is not None and target.dtype and not self.data_params_internal.y_mixed_types:
            try:
                replaced["y"] = np.empty(0, dtype=np.dtype(target.dtype))
            except TypeError:
                pass
        recorded = {str(c.name): c.dtype for c in self.dataset_schema.columns or ()}
        kinds = {recorded.get(str(f)) for f in self.features_cols}
        X = np.asarray(rows.X) if not hasattr(rows.X, "tocsr") else None
        if X is not None and X.ndim == 2 and len(kinds) == 1:
            try:
                dtype = np.dtype(kinds.pop())
            except TypeError:
                dtype = None
            if dtype is not None and dtype.kind in "biuf":
                replaced["X"] = X.astype(dtype)
        return rows._replace(**replaced)

    def _stored_flag_columns(self, feats):
        """Positions in ``feats`` of the feature columns stored as flags (bool); empty when X is all flags or none."""
        cols = self.dataset_schema.columns
        if not cols or not feats:
            return []
        flags = {str(c.name) for c in cols if c.dtype == "bool"}
        return [j for j, name in enumerate(feats) if str(name) in flags]

    def orig_to_df(self, data):
        """Make a data frame of original rows (features then target), named by the original-table columns.

        Parameters
        ----------
        data : array-like
            The rows.

        Returns
        -------
        DataFrame
            The frame.
        """
        cols = self.data_schema.columns
        names = [c.name for c in cols] if cols is not None else None
        if names is not None and data is not None and np.ndim(data) == 2 and len(names) != np.shape(data)[1]:
            names = None
        return pd.DataFrame(data, columns=names)

    def orig_frame(self, orig, orig_target=None):
        """Make a data frame of original rows (features then target), named as `orig_to_df` names them.

        Each column takes the type its cells share: a column recorded as numbers or flags whose cells are all of that
        kind is stored so (a store keeps such a column as one array of its type, not as objects).

        Parameters
        ----------
        orig : array-like
            The original feature rows.
        orig_target : array-like, optional
            The original targets.

        Returns
        -------
        DataFrame or None
            The frame; None without rows.
        """
        if isinstance(orig, OrigRows):
            frame = self._orig_frame_of_columns(orig, orig_target)
            if frame is not None:
                return frame
        frame = self.orig_to_df(self._np_column_stack(orig, orig_target))
        cols = self.data_schema.columns or []
        for j, c in enumerate(cols[: frame.shape[1]]):
            column = frame.iloc[:, j]
            kinds = _CELL_KINDS.get(str(c.dtype))
            if column.dtype == object and kinds and pd.api.types.infer_dtype(column, skipna=False) in kinds:
                frame[frame.columns[j]] = column.to_numpy().astype(c.dtype)
        return frame

    def _orig_frame_of_columns(self, orig, orig_target=None):
        """`orig_frame` of original rows kept as columns (`OrigRows`), made column by column: a column of numbers
        or flags of the very type its record names stays the array it is (the object matrix's cells of it would be
        stored as that array); any other column becomes the objects the matrix holds of it. None when the record of
        the columns does not name them all (the matrix's road then)."""
        target = self._np_column_stack(orig_target)
        parts = [orig.frame.iloc[:, j] for j in range(orig.shape[1])]
        parts += [] if target is None else [target[:, k] for k in range(target.shape[1])]
        cols = self.data_schema.columns
        if cols is None or len(cols) != len(parts) or not len(orig):
            return None
        columns = {}
        for c, part in zip(cols, parts):
            values = part.to_numpy() if isinstance(part, pd.Series) else part
            kinds = _CELL_KINDS.get(str(c.dtype))
            if not (
                kinds
                and isinstance(values.dtype, np.dtype)
                and values.dtype.kind in "biuf"
                and str(values.dtype) == str(c.dtype)
            ):
                values = part.to_numpy(dtype=object) if isinstance(part, pd.Series) else part.astype(object)
                if kinds and pd.api.types.infer_dtype(values, skipna=False) in kinds:
                    values = values.astype(c.dtype)
            columns[c.name] = values
        return pd.DataFrame(columns, columns=[c.name for c in cols])

    @staticmethod
    def _np_column_stack(*arrays):
        """The given arrays side by side as columns (None skipped, vectors as one column each)."""
        parts = []
        for a in arrays:
            if a is None:
                continue
            if hasattr(a, "toarray"):
                a = a.toarray()
            a = np.asarray(a)
            parts.append(a[:, None] if a.ndim == 1 else a)
        if not parts:
            return None
        if len({p.dtype for p in parts}) > 1:
            parts = [p.astype(object) for p in parts]
        return np.hstack(parts)

    def _encode_categorical_y(self, y):
        """Targets of mixed types as integer codes (their positions in ``y_classes_``, which grows as new
        values arrive); `decode_categorical_y` maps the codes back."""
        y = np.asarray(y)
        with self._lock:
            classes = self.data_params_internal.y_classes_
            if classes is None:
                classes = self.data_params_internal.y_classes_ = []
            lookup = {_class_key(c): i for i, c in enumerate(classes)}
            out = np.empty(len(y), dtype=np.int64)
            for i, v in enumerate(y):
                k = _class_key(v)
                code = lookup.get(k)
                if code is None:
                    code = lookup[k] = len(classes)
                    classes.append(v.item() if isinstance(v, np.generic) else v)
                out[i] = code
        return out

    def decode_categorical_y(self, y):
        """Give the targets of `_encode_categorical_y`'s codes.

        Parameters
        ----------
        y : array-like, optional
            The codes.

        Returns
        -------
        numpy.ndarray or None
            The targets, an object array; None for no codes.
        """
        if y is None:
            return None
        classes = self.data_params_internal.y_classes_ or []
        table = np.empty(len(classes), dtype=object)
        table[:] = classes
        codes = np.asarray(y).astype(np.int64)
        return table[codes]

    def convert_encoded_data_to_user(self, X):
        """Give stored feature rows in the user's form.

        Parameters
        ----------
        X : array-like or sparse matrix
            The stored rows.

        Returns
        -------
        numpy.ndarray
            A dense array whose columns take the declared dtypes.
        """
        if hasattr(X, "toarray"):
            X = X.toarray()
        X = np.asarray(X)
        features = self.data_params.features or []
        dtypes = [f.dtype for f in features]
        if X.ndim != 2 or len(dtypes) != X.shape[1] or all(d is None for d in dtypes):
            return X
        out = X.astype(object)
        for i, d in enumerate(dtypes):
            if d is not None:
                try:
                    out[:, i] = X[:, i].astype(d)
                except (TypeError, ValueError):
                    pass
        return out

    def preprocess(self, data):
        """Turn stored data frames (from `_read_data`) into `Dataset` records.

        Parameters
        ----------
        data : DataFrame or iterable of DataFrames
            The frames.

        Returns
        -------
        Dataset or iterator of Dataset
            The record of one frame, or a lazy stream of them.
        """
        if isinstance(data, pd.DataFrame):
            return self.df_to_dataset(data)
        return (self.df_to_dataset(df) for df in data)
