"""How the HDF5 data manager keeps values: identifier kinds and their stored forms (text as UTF-8 bytes), numeric
features, array-feature cells as int32 arrays, and node records read back field by field.
"""

import numpy as np
import pandas as pd

from veltrane.data.common import Dataset


def _float_features(X, names=None, text=()):
    """Features as float64; features that are not numbers (text categories) are refused with the way out.

    ``names`` (one per column of ``X``) lets the refusal name the first column that holds no number. ``text``: the
    positions of the columns of text, refused even where every value reads as a number ("02134" is no number).
    """
    try:
        out = X.astype(float)
        if not len(text):
            return out
        reason = "column %r is text, which stays text even where it reads as numbers" % (
            names[text[0]] if names is not None else text[0],)
    except (TypeError, ValueError) as e:
        reason = str(e)
        for j in range(X.shape[1] if names is not None else 0):
            try:
                X[:, j].astype(float)
            except (TypeError, ValueError) as column_error:
                reason = "column %r: %s" % (names[j], column_error)
                break
    raise ValueError("The HDF5 data manager stores numeric features only (%s): encode the text columns first "
                     "or use the SQLite data manager (setting default_data_manager = \"sqlite\")" % reason)


def _id_kind(values):
    """The kind of an identifier array: "int", "float" or "str"; anything else is refused."""
    kind = values.dtype.kind
    if kind in "iub":
        return "int"
    if kind == "f":
        return "float"
    if kind in "UST":
        return "str"
    if kind == "O":
        if all(isinstance(v, str) for v in values):
            return "str"
        if all(isinstance(v, (int, np.integer)) and not isinstance(v, bool) for v in values):
            return "int"
    raise TypeError("Row identifiers must be integers, floats or texts, got an array of dtype %s"
                    % values.dtype)


def _ids_for_table(values):
    """Identifiers as the index tables hold them: int64, float64 or str."""
    kind = _id_kind(values)
    if kind == "int":
        if values.dtype.kind == "u" and len(values) and values.max() > np.iinfo(np.int64).max:
            raise ValueError("Row identifiers above the int64 range are not supported")
        return values.astype(np.int64)
    if kind == "float":
        return values.astype(np.float64)
    if values.dtype.kind == "S":
        values = np.char.decode(values, "utf-8")
    return values.astype(object)


def _storable(values, what):
    """``values`` as a PyTables array can hold them: numbers and flags unchanged, text as UTF-8 bytes.

    Anything else (objects that are not all text) is refused before the data file is touched.
    """
    values = np.asarray(values)
    kind = values.dtype.kind
    if kind in "biufS":
        return values
    if kind in "UT" or (kind == "O" and all(isinstance(v, str) for v in values.ravel())):
        return np.char.encode(values.astype(str), "utf-8")
    raise TypeError("%s of dtype %s cannot be stored: numbers or texts are expected" % (what, values.dtype))


def _text_dtype(name):
    """True for the name of a text or object dtype, numpy's sized text names included ("str96", "<U24")."""
    try:
        return np.dtype(name).kind in "USO"
    except TypeError:
        return str(name).startswith(("str", "bytes", "<U", ">U", "|S"))


def _from_storable(values):
    """The inverse of `_storable`: UTF-8 bytes back to ``str`` (an object array, as pandas gives them)."""
    if values.dtype.kind == "S":
        return np.char.decode(values, "utf-8").astype(object)
    return values


def _str_width(values):
    """The widest text among identifiers, in UTF-8 bytes (what a pandas string column must hold)."""
    if len(values) == 0:
        return 0
    return max(len(v.encode("utf-8")) for v in values)


def _take_rows(field, mask):
    if field is None:
        return None
    if isinstance(field, (pd.DataFrame, pd.Series)):
        return field.iloc[mask]
    return np.asarray(field)[mask] if isinstance(field, (list, tuple)) else field[mask]


def _mask_dataset(dataset, mask):
    """A new `Dataset` whose fields (those that are not None) keep the rows where ``mask`` is true."""
    return Dataset(*[_take_rows(f, mask) for f in dataset])


def _int32_cell(cell):
    """An array-feature cell as a one-dimensional int32 array, missing values (NaN, None) dropped."""
    if not isinstance(cell, np.ndarray):
        cell = np.array(cell)
    if cell.dtype == float:
        cell = cell[~np.isnan(cell)].astype(np.int32)
    elif cell.dtype == object:
        cell = np.array([e for e in cell if not (e is None or (isinstance(e, float) and np.isnan(e)))],
                        dtype=np.int32)
    elif cell.dtype != np.int32:
        cell = cell.astype(np.int32)
    return cell


def _fill_absent_fields(parts):
    """Node records where some nodes hold targets or properties and others none: the others read as missing (NaN).

    A node written again without targets or properties loses the stale ones, so a file may hold both kinds.
    """
    parts = [Dataset(*p) for p in parts]
    for field in ("y", "props"):
        present = [getattr(p, field) for p in parts if getattr(p, field) is not None]
        if not present or len(present) == len(parts):
            continue
        like = np.asarray(present[0])
        dtype = object if like.dtype.kind in "OSU" else np.result_type(like.dtype, np.float64)
        parts = [p if getattr(p, field) is not None
                 else p._replace(**{field: np.full((len(p.ind),) + like.shape[1:], np.nan, dtype=dtype)})
                 for p in parts]
    return parts


def _int32_column(cells, column):
    """The cells of one array-valued column as int32 arrays, in a new object array (the caller's stay as they are).

    A cell that does not hold integers is refused with ``ValueError`` naming the column and the row.
    """
    out = np.empty(len(cells), dtype=object)
    for r, cell in enumerate(cells):
        try:
            out[r] = _int32_cell(cell)
        except (TypeError, ValueError) as e:
            raise ValueError("Array feature %r, row %d, cannot be stored as int32 values: %s"
                             % (column, r, e)) from None
    return out


def _column_kind(column):
    """The identifier kind of a stored pandas column ("int", "float" or "str"), None when it holds nothing
    to tell."""
    dtype = column.dtype
    if pd.api.types.is_bool_dtype(dtype) or pd.api.types.is_integer_dtype(dtype):
        return "int"
    if pd.api.types.is_float_dtype(dtype):
        return "float"
    if pd.api.types.is_string_dtype(dtype):
        if dtype == object and len(column) == 0:
            return None
        return "str" if dtype != object else _id_kind(column.to_numpy())
    return None


def _dtype_kind(dtype):
    """The identifier kind of a numpy column type of a pandas table ("S": text)."""
    return {"i": "int", "u": "int", "b": "int", "f": "float", "S": "str", "U": "str"}.get(dtype.kind)


def _check_same_kind(ids, stored_kind, col):
    """Refuse identifiers of another kind than the stored ones (pandas cannot append them)."""
    kind = _id_kind(ids)
    if stored_kind is not None and kind != stored_kind:
        raise TypeError("Row identifiers of kind %s cannot join the stored identifiers of column %r, "
                        "which are of kind %s" % (kind, col, stored_kind))


def _ids_from_polars(series):
    values = series.to_numpy()
    return values.astype(object) if values.dtype.kind in "UT" else values
