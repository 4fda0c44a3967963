"""The input checks of the build road: the refusals a build, a partial build or a change of rows makes before (or
as) it writes anything, each naming what is wrong and how to mend it.

- the shape of the inputs: streams of frames of different lengths, arrays of another type, rows without a feature
  column, no rows to fit on, row identifiers given twice;
- the values: text among numbers, numbers too large in size for the coreset's float32 rows, a regression target
  that is no number, class labels that cannot be ordered together;
- the build keywords (``n_jobs``) and the sizes asked of a cleaning-sample selection.
"""

import numbers

import numpy as np
import pandas as pd

from veltrane._argcheck import as_n_jobs
from veltrane._dataset import (  # noqa: F401 (the services name them here)
    DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE,
    DIFFERING_FEATURE_AND_WEIGHT_SAMPLES_EXCEPTION_MESSAGE,
    frame_column,
)
from veltrane.core._cells import floats_of_objects, largest_float_cells, largest_size
from veltrane.data import helpers as data_helpers
from veltrane.data.prep_engine import _detect_types_numpy
from veltrane.services.common import CategoricalEncoding

MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE = (
    "Missing target (y). Please provide target data or name the target column with the service's data_params "
    'input parameter, for example data_params={"target": {"name": "label"}}.'
)


def _pair_frames(datasets, target_datasets):
    """The n-th feature frame with the n-th target frame; streams of different lengths raise ``ValueError``."""
    targets = iter(target_datasets)
    for frame in datasets:
        try:
            target = next(targets)
        except StopIteration:
            raise ValueError("The target stream has fewer data frames than the feature stream") from None
        yield frame, target
    for _ in targets:
        raise ValueError("The target stream has more data frames than the feature stream")


def _text_in_number_column(X, names):
    """The error that names the first column of the encoded rows ``X`` holding a text that is not a number, or None
    when there is none (a model that takes only numbers refuses such a cell without naming its column)."""
    if not isinstance(X, np.ndarray) or X.dtype != object or X.ndim != 2:
        return None
    for j in range(X.shape[1]):
        for v in X[:, j]:
            if isinstance(v, str):
                try:
                    float(v)
                except ValueError:
                    name = names[j] if names is not None and j < len(names) else j
                    return ValueError(
                        "Column %r holds the text %r where the model was fitted on numbers: give a "
                        "number (or a missing value) in that column" % (name, v)
                    )
    return None


# The largest target (of a regression) or feature a coreset computes with: its rows are held in float32.
TARGET_LIMIT = float(np.finfo(np.float32).max)


def require_rows(X):
    """Refuse to fit a model on no rows (rows, not cells: a sparse coreset with rows but no stored entry is data)."""
    if X.shape[0] == 0 or (not hasattr(X, "tocsr") and X.size == 0):
        raise ValueError(
            "Can't fit on empty data! Check that the coreset contains data. Given X: "
            + str(X)
            + " with shape: "
            + str(X.shape)
        )


def _check_target_range(y):
    """Refuse a regression target that is no number (text: labels, which a classification service takes) or too
    large in size for the coreset's computation (it would become infinite), naming the value. Missing cells pass:
    the build leaves their rows out."""
    y = np.asarray(y).reshape(-1)
    if y.dtype.kind not in "fiu":
        present = ~np.asarray(pd.isna(y), dtype=bool)
        try:
            y = np.where(present, y, np.nan).astype(np.float64)
        except (TypeError, ValueError):
            value = next(v for v in y[present] if not _is_number_text(v))
            raise ValueError(
                f"The target holds {value!r}, which is not a number: a regression service takes a "
                f"numeric target (labels such as this one go to a classification service, "
                f"CoresetTreeServiceLG or CoresetTreeServiceDTC; or map them to numbers first)"
            ) from None
    if not y.size or y.dtype.kind in "iu" or y.dtype.itemsize <= 4:
        return  # no integer and no finite float of four bytes or fewer reaches the limit
    largest = largest_size(y)  # one pass without a temporary; infinite targets send the look below
    if largest <= TARGET_LIMIT or np.isnan(largest):
        return
    size = np.abs(y.astype(np.float64, copy=False))
    size[~np.isfinite(size)] = 0.0  # missing and infinite targets are left out of the build
    worst = int(np.argmax(size))
    if size[worst] > TARGET_LIMIT:
        value = y[worst].item() if isinstance(y[worst], np.generic) else y[worst]
        raise ValueError(
            f"The target holds {value!r}, larger in size than {TARGET_LIMIT:.3g}, the largest value the "
            f"coreset computes with: scale the target down (divide it by a power of ten)"
        )


def _no_features_message(data_params):
    """The message for rows that hold no feature column, naming the columns taken for something else."""
    taken = []
    for what, field in (
        ("the target", getattr(data_params, "target", None)),
        ("the sequence column", getattr(data_params, "seq_column", None)),
    ):
        name = field.get("name") if isinstance(field, dict) else getattr(field, "name", None)
        if name is not None:
            taken.append(f"{what} {name!r}")
    held = f" (the columns given are {' and '.join(taken)})" if taken else ""
    return (
        f"The data holds no feature column{held}: a coreset needs at least one column to learn from besides the target"
    )


def _is_number_text(value):
    """True for a value that numpy reads as a float (a number, a flag, or text such as "2.5")."""
    try:
        np.float64(value)
    except (TypeError, ValueError):
        return False
    return True


def _float_columns(X):
    """`largest_float_cells` of a two-dimensional object matrix (per column: the largest size of a finite cell when
    every cell is a float or None, else a negative number), None for other matrices."""
    if hasattr(X, "tocsr") or getattr(X, "dtype", None) != np.dtype(object) or getattr(X, "ndim", 0) != 2:
        return None
    if not X.flags.writeable:  # a typed view of boxed cells needs a writable buffer; pandas hands out read-only ones
        X = X.copy()
    return largest_float_cells(X)


def _check_feature_range(X, names, floats=None):
    """Refuse a finite feature value too large in size for the coreset's computation (its rows are held in float32,
    where it would become infinite), naming the column and the value."""
    if isinstance(X, data_helpers.FrameRows):  # its columns of floats as the frame holds them
        for j in range(X.shape[1]):
            column = frame_column(X.frame, j)
            if column.dtype.kind == "f" and column.dtype.itemsize > 4:  # no narrower float reaches the limit
                _check_feature_range(
                    np.asarray(column, dtype=np.float64).reshape(-1, 1), [names[j] if j < len(names) else j]
                )
        return
    if hasattr(X, "tocsr") or getattr(X, "ndim", 0) != 2 or not X.shape[0]:
        return
    if not ((X.dtype.kind == "f" and X.dtype.itemsize > 4) or X.dtype == object):
        return
    if X.dtype.kind == "f":
        # one pass without a temporary (missing cells are passed over); an infinite cell sends the matrix to the
        # column-by-column look below, which passes over infinities
        largest = largest_size(X)
        if largest <= TARGET_LIMIT or np.isnan(largest):
            return
    if floats is None and X.dtype == object:
        floats = _float_columns(X)  # the columns of floats of an object matrix (a frame's numbers)
    for j in range(X.shape[1]):
        column = X[:, j]
        if X.dtype == object:
            if 0 <= floats[j] <= TARGET_LIMIT or floats[j] == -2:  # floats within the limit, or text among them
                continue
            if pd.api.types.infer_dtype(column, skipna=True) not in ("floating", "mixed-integer-float"):
                continue
            column = _object_numbers(column)
        size = np.where(np.isfinite(column), np.abs(column), 0.0)
        at = int(np.argmax(size))
        if size[at] > TARGET_LIMIT:
            value = X[at, j].item() if isinstance(X[at, j], np.generic) else X[at, j]
            name = names[j] if j < len(names) else j
            raise ValueError(
                f"Column {name!r} holds {value!r}, larger in size than {TARGET_LIMIT:.3g}, the largest "
                f"value the coreset computes with: scale the column down (divide it by a power of ten)"
            )


def _object_numbers(column):
    """An object column of numbers (missing cells among them) as float64, missing cells NaN: read straight from the
    cells' boxes where it can be (a frame's number columns in an object matrix hold Python floats)."""
    try:
        return floats_of_objects(column)
    except (TypeError, ValueError, OverflowError):
        return pd.to_numeric(pd.Series(column), errors="coerce").to_numpy(np.float64, na_value=np.nan)


def _check_labels_order(y):
    """Refuse class labels of kinds that cannot be ordered together (1 and "a"), naming two of them: the classes
    of a coreset are kept in sorted order."""
    y = np.asarray(y)
    present = y[~pd.isna(y)] if y.dtype == object else y
    try:
        np.unique(present)
    except TypeError:
        first = {}
        for v in present:
            first.setdefault(type(v).__name__, v)
            if len(first) > 1:
                break
        a, b = list(first.values())[:2]
        raise ValueError(
            f"The class labels mix kinds that cannot be ordered together ({a!r} and {b!r}): give "
            f"every label the same kind, for example y.astype(str)"
        ) from None


def array_input(value):
    """``value`` as numpy reads it when it is a list or tuple of values or of rows (``np.asarray``), as one array;
    a list of text and numbers keeps its cells as they are (objects: numpy would make every cell text). Other
    values, an empty list, and a list of arrays or frames (chunks, one each), are returned as they are."""
    if (
        not isinstance(value, (list, tuple))
        or not len(value)
        or data_helpers.is_dataset(value[0])
        or hasattr(value[0], "tocsr")
    ):
        return value
    out = np.asarray(value)
    return np.asarray(value, dtype=object) if out.dtype.kind in "US" else out


def _converted(dataset, accepted, convert, expected):
    """``convert(dataset)`` when ``accepted(dataset)``, None for None; else a ``ValueError`` naming ``expected``."""
    if dataset is None:
        return None
    if accepted(dataset):
        return convert(dataset)
    raise ValueError(f"All arrays must be {expected}. Found array of type " + dataset.__class__.__name__)


def _check_build_params(params):
    """Check (and normalise in place) the build keywords before a build reads or writes anything: ``n_jobs`` as
    scikit-learn reads it (see ``as_n_jobs``)."""
    if params.get("n_jobs") is not None:
        params["n_jobs"] = as_n_jobs(params["n_jobs"])


# What pandas calls a column of numbers (missing cells aside).
_NUMBER_KINDS = ("floating", "integer", "mixed-integer-float", "decimal", "boolean", "empty")


def _is_number_type(typ):
    """Whether values of ``typ`` are numbers (flags included)."""
    return isinstance(typ, type) and issubclass(typ, (numbers.Number, np.number, np.bool_))


def _is_text(value, text):
    return isinstance(value, str) and value == text


def refuse_text_among_numbers(data_manager, X, numbers=None, floats=None):
    """Refuse a value that is not a number (text, "2.5" included) in a column the leaves take for numbers,
    naming the column.

    The leaf pre-processing takes a column for numbers when it is not declared categorical and its first
    value present is a number; ``numbers``: the positions of the columns known to hold numbers instead (the
    service's, for new values of its rows). Missing cells pass: they are filled later.
    """
    if hasattr(X, "tocsr") or getattr(X, "dtype", None) != np.dtype(object) or X.ndim != 2 or not X.shape[0]:
        return
    dm = data_manager
    dpi = dm.data_params_internal
    if dm.data_params.cat_encoding_method == CategoricalEncoding.NOTHING:
        return
    declared = set(dpi.categorical_features_ or ())
    skip = declared | set(dpi.array_features_ or ())
    types = _detect_types_numpy(X) if numbers is None else None
    names = dm.features_cols
    if floats is None:
        floats = _float_columns(X)
    for j in range(X.shape[1]):
        if j in skip or not (_is_number_type(types[j]) if numbers is None else j in numbers):
            continue
        column = X[:, j]
        if floats[j] >= 0 or pd.api.types.infer_dtype(column, skipna=True) in _NUMBER_KINDS:
            continue
        for value in column[~pd.isna(column)]:
            if not _is_number_type(type(value)):
                name = names[j] if j < len(names) else j
                value = value.item() if isinstance(value, np.generic) else value
                raise ValueError(
                    f"Column {name!r} holds numbers and the value {value!r}, which is not a number: make the "
                    f'column numeric (pd.to_numeric(..., errors="coerce") turns such values into missing '
                    f"cells) or text (every value a category)"
                )


def cleaning_sample_sizes(data_manager, is_classification, size=None, class_size=None):
    """The sizes asked of a cleaning-sample selection, checked and split as
    `CoresetServiceBase.validate_cleaning_samples_arguments` returns them; ``data_manager`` gives the target's type.
    """
    if size is not None and size < 0:
        raise ValueError("`size` needs to be greater than 0")
    if size is None:
        if is_classification:
            if not class_size:
                raise ValueError("Either `class_size` or `size` must be provided.")
        else:
            raise ValueError("`size` must be provided.")
    dm = data_manager
    if class_size and dm.data_params.target:
        target_dtype = dm.data_params.target.dtype
        keys = np.array(list(class_size.keys()))
        if target_dtype is not None:
            target_dtype = np.dtype(target_dtype)
            if target_dtype.kind != keys.dtype.kind and not dm.data_params_internal.y_mixed_types:
                try:
                    converted = list(keys.astype(target_dtype))
                except Exception:
                    raise ValueError(
                        "Cannot convert `class_size` keys. Expected "
                        + target_dtype.name
                        + " got "
                        + keys.dtype.name
                        + " instead."
                    ) from None
                class_size = dict(zip(converted, class_size.values()))
    classes = None
    if class_size and any(_is_text(v, "any") for v in class_size.values()):
        classes = list(class_size.keys())
        class_size = {k: v for k, v in class_size.items() if not _is_text(v, "any")}
    sample_all = None
    if class_size and any(_is_text(v, "all") for v in class_size.values()):
        sample_all = [k for k, v in class_size.items() if _is_text(v, "all")]
        class_size = {k: v for k, v in class_size.items() if not _is_text(v, "all")}
    if not size and not class_size and sample_all:
        classes = sample_all
    if (class_size or sample_all or classes) and not is_classification:
        raise ValueError("`class_size and sample_all can only be used in classification tasks")
    return size, class_size, classes, sample_all


def _refuse_repeated_ids(repeated):
    """Refuse row identifiers given more than once (``repeated``: those identifiers), naming a few of them."""
    if len(repeated):
        raise ValueError(
            "The row identifiers (indices) name rows more than once: %s%s; give every row an "
            "identifier of its own" % (list(repeated[:5]), " ..." if len(repeated) > 5 else "")
        )
