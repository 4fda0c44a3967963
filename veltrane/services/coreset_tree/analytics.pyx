"""Analytics tree service: the coreset of a tree level in the user's own values, and its export.

`CoresetTreeServiceAnalytics` builds its tree with the analytics coreset, which keeps every distinct row once
with the summed weight of its duplicates.  It has no model: besides the coreset it exports an estimator (for each
frequent row, a row key and a sampling-bucket code) and a masked probability table, as CSV files that an outside
consumer reads to sample its rows the way the coreset would.

Row keys.  A row's key is the MD5 digest of its cells written with ``str`` and joined by "|".  The cells are
written after missing values are replaced (by -1 by default) and every column that converts to integers is cut
to integers, so 2.7 and 2.0 give the same key, and so do a missing cell and a real -1.  Consumers outside this
library compute the same keys from their own rows, so the scheme stays as it is; keys therefore name rows of
equal integer parts, not distinct rows.
"""


import hashlib
import os
import shutil
import subprocess
import random
import secrets
import time
from pathlib import Path
from typing import Any, Union

import numpy as np
import pandas as pd

from veltrane._argcheck import check_type
from veltrane.services.coreset_tree._base import CoresetTreeService
from veltrane.services.coreset_tree._family_rules import CLASSIFICATION_TUNING_DOC, family_constructor, parameters_doc
from veltrane.services.coreset_tree._family_rules import with_encoding
from veltrane.services.coreset_tree._mixin import CoresetTreeServiceUnsupervisedMixin
from veltrane.services.common import CoresetParams, CategoricalEncoding, DataTuningParamsClassification
from veltrane.core.coreset import CoresetAnalytics
from veltrane.core.coreset.sens_analytics import merge_key
from veltrane.core.helpers import aggregate_children
from veltrane.utils import telemetry, unsupported_method_in, user_warning
from veltrane.core.tree import TreeOptimizedFor

from veltrane.core._kernel_ready cimport elem_stride, kernel_ready
from libc.stdint cimport int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t

__all__ = [
    "SAMPLING_METHODS",
    "MAX_SAMPLES",
    "get_sampling_prob",
    "prepare_sampling_probs",
    "arrange_probs",
    "prepare_probability_data",
    "CoresetTreeServiceAnalytics",
]


def _sampling_method(scale, n_keys):
    """Thresholds (largest first) -> {percent key (ascending): probability}: a row of frequency about
    `threshold` is kept with probability `percent * scale / threshold`, at most 1."""
    percents = (0.001, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.3, 0.5)[:n_keys]
    return {
        threshold: {p: min(1.0, float("%.6g" % (p * scale / threshold))) for p in percents}
        for threshold in (10000, 1000, 100, 20, 5, 1)
    }


# Sampling method -> frequency threshold (largest first) -> percent key (ascending) -> sampling probability.
SAMPLING_METHODS = {
    1: _sampling_method(100.0, 9),
    2: _sampling_method(50.0, 9),
    3: _sampling_method(200.0, 5),
}

# The most rows one estimator holds.
MAX_SAMPLES = 30000000

# Masking factors of the probability table are drawn uniformly from this range (never zero).
_FACTOR_RANGE = (0.5, 2.0)


def get_sampling_prob(freq, method=1):
    """Give the sampling bucket of a row frequency under a sampling method.

    Parameters
    ----------
    freq : float
        How often the row occurs.
    method : int, default 1
        The sampling method, a key of `SAMPLING_METHODS`; an unknown method uses method 1.

    Returns
    -------
    int
        k when ``freq`` is above the k-th smallest threshold of the method (counting from 0) and not above the
        next one; 0 when it is above none (or NaN).
    """
    thresholds = SAMPLING_METHODS.get(method, SAMPLING_METHODS[1])
    n = len(thresholds)
    for pos, threshold in enumerate(thresholds):
        if freq > threshold:
            return n - pos - 1
    return 0


def prepare_sampling_probs(sampling_probs):
    """Write the code of each sampling bucket: the bucket, ".", and four random digits.

    The digits (1000 to 9999) are drawn from the process-wide ``random`` generator, one draw per bucket in order.

    Parameters
    ----------
    sampling_probs : iterable of int
        Sampling buckets, as `get_sampling_prob` gives them.

    Returns
    -------
    ndarray of str of shape (buckets, 1)
        The codes, one column.
    """
    codes = [f"{bucket}.{random.randint(1000, 9999)}" for bucket in sampling_probs]
    return np.array(codes).reshape(-1, 1)


# ---------------------------------------------------------------- row keys
ctypedef fused key_t:
    double
    float
    int64_t
    int32_t
    int16_t
    int8_t
    uint64_t
    uint32_t
    uint16_t
    uint8_t

def _positional_bound(dtype):
    """The power of ten from which numpy's scalar ``str`` writes values of a float type in scientific form."""
    for k in range(1, 40):
        with np.errstate(over="ignore"):
            v = np.array(10.0 ** k).astype(dtype)[()]
        if not np.isfinite(v) or "e" in str(v):
            return 10.0 ** k
    return np.inf


def _keys_kernel(const key_t[:, :] X, bytes sep, double upper):
    """Row keys of a numeric matrix, written by the C++ kernel as a (n, 1) "<U32" array."""
    cdef Py_ssize_t n = X.shape[0], d = X.shape[1]
    out = np.empty((n, 1), dtype="<U32")
    if n == 0:
        return out
    cdef uint32_t[::1] o = out.reshape(-1).view(np.uint32)
    cdef const char* s = sep
    cdef Py_ssize_t sep_len = len(sep)
    cdef const key_t* p = NULL
    cdef key_t zero = 0
    cdef Py_ssize_t s0 = elem_stride(X.strides[0], sizeof(key_t)), s1 = elem_stride(X.strides[1], sizeof(key_t))
    if d:
        p = &X[0, 0]
    else:
        p = &zero
        s0 = 0
        s1 = 0
    with nogil:
        row_keys(p, n, d, s0, s1, s, sep_len, upper, &o[0])
    return out


def _kernel_texts(const key_t[:] v, double upper):
    cdef char buf[64]
    cdef Py_ssize_t i, k
    out = []
    for i in range(v.shape[0]):
        k = cell_text(v[i], buf, upper)
        out.append(buf[:k].decode("ascii"))
    return out


def _cell_texts(v):
    """Texts the kernel writes for the values of a numeric array ``v`` (test hook)."""
    v = np.asarray(v)
    return _kernel_texts(v, _KERNEL_DTYPES.get(v.dtype, np.inf))


def _kernel_dtypes():
    """Numeric dtypes the kernel keys, each with its positional bound; a type whose texts differ from numpy's
    ``str`` on a probe table (a numpy that writes floats another way) is left to the Python road."""
    probe = [0.0, -0.0, 1.0, -2.5, 0.1, 1 / 3, 1e-4, 9.5e-5, 1e-5, 123456.0, 1234567.0, 1e15, 1e16, 2.0 ** 60,
             1e300, 5e-324, np.nan, np.inf, -np.inf, 65504.0, 3.0e-39]
    out = {}
    for t in (np.float64, np.float32):
        dtype = np.dtype(t)
        upper = _positional_bound(dtype)
        with np.errstate(over="ignore", under="ignore"):
            values = np.array(probe).astype(dtype)
        if _kernel_texts(values, upper) == [str(x) for x in values]:
            out[dtype] = upper
    for t in (np.int64, np.int32, np.int16, np.int8, np.uint64, np.uint32, np.uint16, np.uint8):
        out[np.dtype(t)] = np.inf
    return out


_KERNEL_DTYPES = _kernel_dtypes()


def _row_key(row, separator):
    text = separator.join([str(cell) for cell in row])
    return hashlib.md5(text.encode("utf-8"), usedforsecurity=False).hexdigest()


def arrange_probs(data, separator="|"):
    """Key every row: the MD5 hex digest of its cells, each written with ``str`` and joined by a separator.

    A two-dimensional numeric numpy array (floats of 32 or 64 bits, integers up to 64 bits) is keyed by a compiled
    kernel that writes each cell exactly as the numpy scalar's ``str`` does; any other input is keyed cell by cell.

    Parameters
    ----------
    data : array-like of shape (rows, columns)
        The rows.
    separator : str, default "|"
        Written between the cells of a row; the text is encoded as UTF-8 before it is digested.

    Returns
    -------
    ndarray of str of shape (rows, 1)
        The keys, one column.
    """
    if (isinstance(data, np.ndarray) and data.ndim == 2 and data.shape[0] and data.dtype in _KERNEL_DTYPES
            and isinstance(separator, str)):
        return _keys_kernel(kernel_ready(data, data.dtype), separator.encode("utf-8"), _KERNEL_DTYPES[data.dtype])
    keys = [_row_key(row, separator) for row in data]
    return np.array(keys).reshape(-1, 1)


def prepare_probability_data(method_number):
    """Make the masked probability table of a sampling method.

    Parameters
    ----------
    method_number : int
        The sampling method, a key of `SAMPLING_METHODS`.

    Returns
    -------
    DataFrame
        7 rows and two columns per percent key (a random factor, then the value divided by it); row 0 holds the
        percent keys, rows 1 to 6 the probabilities of the thresholds, smallest threshold first. The column
        labels are empty texts.

    Raises
    ------
    ValueError
        An unknown method number.
    """
    entry = SAMPLING_METHODS.get(method_number)
    if not entry:
        raise ValueError("Invalid method number.")
    columns = {}

    def add(text, value):
        factor = random.uniform(*_FACTOR_RANGE)
        columns.setdefault(text + "_rand", []).append(factor)
        columns.setdefault(text + "_prepared", []).append(value / factor)

    first = next(iter(entry.values()))
    for key in first:
        text = _percent_text(key)
        add(text, float(text))
    for _, probs in sorted(entry.items(), key=lambda item: item[0]):
        for key, prob in probs.items():
            add(_percent_text(key), prob)
    table = pd.DataFrame(columns)
    table.columns = [""] * table.shape[1]
    return table


def _percent_text(key):
    return str(key).rstrip("0").rstrip(".")


# ---------------------------------------------------------------- files
def _csv_path(path):
    """A given path with its last suffix replaced by ".csv"."""
    path = Path(os.fspath(path))
    if not path.name or path.name in (".", ".."):
        raise ValueError(f"Cannot name a CSV file after {os.fspath(path)!r}: the path names no file")
    return path.with_suffix(".csv")


def _default_path(prefix, taken, compress):
    """A new file "<prefix><local time>.csv" in the working directory, created empty (never through a symlink, never
    over an existing file or compressed file); "_1", "_2" ... are appended when the name is taken."""
    stamp = time.strftime("%Y%m%d%H%M%S", time.localtime())
    base = Path.cwd() / f"{prefix}{stamp}"
    k = 0
    while True:
        path = Path(f"{base}.csv" if k == 0 else f"{base}_{k}.csv")
        k += 1
        if path in taken or (compress and os.path.lexists(f"{path}.gz")):
            continue
        try:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0), 0o666)
        except FileExistsError:
            continue
        os.close(fd)
        return path


def _write_lines(path, lines):
    """Write text lines (UTF-8, one line end each) to ``path``, written aside and renamed into place.

    The file aside is created new (never through a symlink) with the mode a plain ``open`` gives, 0o666 less the
    process umask, which the system applies itself: the umask is neither read nor changed.
    """
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0)
    while True:
        tmp = path.parent / f".{path.name}.{secrets.token_hex(8)}.tmp"
        try:
            fd = os.open(tmp, flags, 0o666)
            break
        except FileExistsError:
            continue
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="\n") as f:
            for line in lines:
                f.write(line)
                f.write("\n")
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise


def _gzip(program, path):
    """Compress ``path`` into ``path``.gz with the gzip program; a failed run raises ``OSError``."""
    done = subprocess.run([program, "-f", "--", os.fspath(path)], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    if done.returncode != 0:
        message = done.stderr.decode("utf-8", "replace").strip()
        raise OSError(f"gzip failed on {os.fspath(path)} (exit status {done.returncode}): {message}")
    return Path(f"{path}.gz")


def _int_columns(X):
    """Cut every column that converts to integers to its integer values, in place; other columns stay."""
    floating = X.dtype.kind == "f"
    for i in range(X.shape[1]):
        try:
            if floating:
                # astype(int) written back, without its overflow for values beyond the int64 range; + 0.0 turns
                # the -0.0 of cut negative fractions into the 0.0 an integer gives
                X[:, i] = np.trunc(X[:, i]) + 0.0
            else:
                X[:, i] = X[:, i].astype(int)
        except (ValueError, OverflowError):
            continue
    return X


def _values_in_empty_columns(X, missing):
    """``X`` with 0 in the columns where every cell is ``missing``: the processing drops a column it learns no
    replacement from, where the rows read keep every column (the missing cells are restored from the mask)."""
    empty = missing.all(axis=0) if missing.ndim == 2 and missing.shape[0] else None
    if empty is None or not empty.any():
        return X
    X = np.array(X, copy=True)
    X[:, empty] = 0
    return X


class CoresetTreeServiceAnalytics(CoresetTreeServiceUnsupervisedMixin, CoresetTreeService):
    """Analytics tree service: a coreset tree of the distinct rows of the data, without a model.

    The categorical encoding is always `CategoricalEncoding.NOTHING` (the coreset is returned in the user's own
    values); no rows are kept aside for validation and intermediate coresets are not saved. Besides the coreset,
    the service exports an estimator and a probability table as CSV files (see the module docstring).
    """

    _coreset_cls = CoresetAnalytics
    _numeric_coreset = False  # rows are keyed by their cells written as text
    _coreset_params_cls = CoresetParams
    _data_tuning_params_cls = DataTuningParamsClassification

    @telemetry
    @family_constructor(optimized_for=TreeOptimizedFor.training,
                        annotations={"data_tuning_params": "Union[DataTuningParamsClassification, dict]"})
    def __init__(self, **keywords):
        """Create the service; its keywords are those of the class documentation."""
        self.model_cls = None
        # only the encoding method changes (another one would add columns and the coreset could not be shown in
        # the user's values); the caller's mapping or record stays as given
        nothing = CategoricalEncoding.NOTHING
        keywords["data_params"], replaced = with_encoding(keywords["data_params"], nothing)
        if replaced is not None:
            user_warning(f"{type(self).__name__} applies no categorical encoding: "
                         f"the encoding method {replaced!r} is replaced by {nothing!r}")
        keywords["model_cls"] = None
        super().__init__(**keywords)
        self.chunk_sample_ratio = 0.0
        self.save_all = False

    __doc__ += parameters_doc(
        __init__,
        "None",
        data_tuning_params=CLASSIFICATION_TUNING_DOC,
        chunk_sample_ratio=("float, optional", "Accepted and not used: no rows are kept aside for validation."),
        model_cls=("class, optional", "Accepted and not used: the service trains no model."),
    )

    def _get_tree_coreset(self, tree_idx: int, level: int, seq_from, seq_to, purpose: str = None, **kwargs) -> dict:
        """The coreset of a tree level with identical rows merged, missing cells restored and values decoded."""
        check_type("tree_idx", tree_idx, int, allow_none=False)
        check_type("level", level, int, allow_none=False)
        check_type("purpose", purpose, str)
        coreset = self._get_coreset_internal(tree_idx=tree_idx, level=level, seq_from=seq_from, seq_to=seq_to,
                                             inverse_class_weight=True, purpose=purpose)
        X = coreset["X"]
        missing = np.asarray(pd.isna(X))
        X = _values_in_empty_columns(X, missing)
        processed, _, _ = self._apply_auto_processing(ind=coreset["ind"], X=X, w=coreset["w"], sparse_threshold=0,
                                                      calc_replacements=False, allow_drop_rows=False)
        X_processed = processed["X_processed"]
        ind_processed = processed["ind_processed"]
        props = coreset.get("props")
        weights = np.array(coreset["w"], dtype=np.float64)
        # the filling of missing cells must not merge a missing cell with a real value: merge on both
        kept, summed = aggregate_children(merge_key(X_processed, missing), weights)
        X_kept = np.array(X_processed.toarray() if hasattr(X_processed, "toarray") else X_processed)[kept]
        ind_kept = np.asarray(ind_processed)[kept]
        props_kept = None if props is None else np.asarray(props)[kept]
        missing_kept = missing[kept]
        if missing_kept.any():  # numpy refuses NaN for an integer array even under an all-False mask
            if X_kept.dtype.kind not in "fcO":
                X_kept = X_kept.astype(np.float64)
            X_kept[missing_kept] = np.nan
        X_user = self.data_manager.convert_encoded_data_to_user(X_kept)
        return {"ind": ind_kept, "X": X_user, "w": summed, "n_represents": coreset["n_represents"],
                "props": props_kept}

    @telemetry
    def get_coreset(self, tree_idx: int = 0, level: int = 0, seq_from: Any = None, seq_to: Any = None) -> dict:
        """Return the coreset of a tree level in the user's own values.

        Rows identical after pre-processing are merged into one row whose weight is the sum of theirs; cells
        missing in the data are NaN.

        Parameters
        ----------
        tree_idx : int, default 0
            The tree (0 is the tree of the first data-tuning combination).
        level : int, default 0
            The tree level (0 is the head of the tree).
        seq_from, seq_to : optional
            Bounds of the sequence range (text or date-time); None means no bound.

        Returns
        -------
        dict
            "ind" (row identifiers), "X" (features), "w" (summed weights), "n_represents" and "props"
            (properties of the kept rows, or None).
        """
        check_type("tree_idx", tree_idx, int, allow_none=False)
        check_type("level", level, int, allow_none=False)
        self._requires_tree()
        return self._get_tree_coreset(tree_idx=tree_idx, level=level, seq_from=seq_from, seq_to=seq_to,
                                      purpose="analytics")

    @telemetry
    def get_estimator(self, level: int = 0, seq_from: Any = None, seq_to: Any = None, method: int = 1,
                      missing_replacement: Any = -1, num_seq: int = 1):
        """The estimator: a row key and a bucket code for every frequent row of the coreset.

        Parameters
        ----------
        level : int, default 0
            Level of the tree from which the coreset is taken.
        seq_from, seq_to : optional
            Start and end of the sequence range; when either is given, the weights are divided by the number of
            sequence units (of the data's granularity) in the range.
        method : int, default 1
            Sampling method, a key of `SAMPLING_METHODS` (another number uses method 1).
        missing_replacement : default -1
            Value that replaces missing cells before the rows are keyed.
        num_seq : int, default 1
            Number of sequences by which the weights are divided when no range is given.

        Returns
        -------
        ndarray of text, shape (n, 2)
            Per kept row (frequency above the method's second-smallest threshold): the row key (MD5 hex digest
            of the row's cells written with ``str`` and joined by "|", after missing cells are replaced and
            integer-convertible columns cut to integers) and the bucket code (bucket, ".", four random digits).
            At most `MAX_SAMPLES` rows, the heaviest ones.
        """
        check_type("level", level, int, allow_none=False)
        check_type("method", method, int, allow_none=False)
        check_type("num_seq", num_seq, int, allow_none=False)
        prob_data = SAMPLING_METHODS.get(method, SAMPLING_METHODS[1])
        frequency_threshold = sorted(prob_data)[1]
        result = self.get_coreset(level=level, seq_from=seq_from, seq_to=seq_to)
        if seq_from or seq_to:
            seq_from, seq_to = self.tree._transform_seq_params(seq_from, seq_to)
            units = pd.date_range(start=seq_from, end=seq_to,
                                  freq=self.data_manager.data_params_internal.seq_granularity_)
            freq_adjustment = len(units)
        else:
            freq_adjustment = num_seq
        X = result["X"]
        weights = result["w"]
        X = np.where(pd.isna(X), missing_replacement, X)
        if X.ndim == 2:
            X = _int_columns(X)
        if freq_adjustment <= 0:
            user_warning(f"The weights are divided by {freq_adjustment} sequences: "
                         f"no row frequency can be computed from them")
        with np.errstate(divide="ignore", invalid="ignore"):
            adjusted_weights = np.asarray(weights, dtype=np.float64) / freq_adjustment
        keep = adjusted_weights > frequency_threshold
        filtered_weights = adjusted_weights[keep]
        filtered_X = X[keep]
        if len(filtered_weights) > MAX_SAMPLES:
            user_warning(f"{len(filtered_weights)} rows pass the frequency filter; the estimator keeps the "
                         f"{MAX_SAMPLES} heaviest")
            top_indices = np.argsort(-filtered_weights, kind="stable")[:MAX_SAMPLES]
            filtered_weights = filtered_weights[top_indices]
            filtered_X = filtered_X[top_indices]
        sampling_probs = np.array([get_sampling_prob(f, method=method) for f in filtered_weights])
        prepared_features = arrange_probs(filtered_X)
        prepared_sampling_probs = prepare_sampling_probs(sampling_probs)
        return np.hstack((prepared_features, prepared_sampling_probs))

    @telemetry
    def save_estimator(self, level: int = 0, seq_from: Any = None, seq_to: Any = None, num_seq: int = 1,
                       method: int = 1, estimator_path: Union[str, os.PathLike] = None,
                       preprocessing_data_path: Union[str, os.PathLike] = None, gzip: bool = True):
        """Write the estimator and the probability table of a sampling method as CSV files.

        Prints where each file was saved.

        Parameters
        ----------
        level : int, default 0
            Level of the tree from which the coreset is taken.
        seq_from, seq_to : optional
            Start and end of the sequence range, as for `get_estimator`.
        num_seq : int, default 1
            Number of sequences by which the weights are divided when no range is given.
        method : int, default 1
            Sampling method, a key of `SAMPLING_METHODS` (another number uses method 1).
        estimator_path, preprocessing_data_path : str or path-like, optional
            Files to write (their suffix becomes ".csv"; missing folders are created; an existing file is
            replaced).  Not given: a new file "estimator_<local time>.csv" / "preprocessing_<local time>.csv" in
            the working directory ("_1", "_2" ... appended when the name is taken).
        gzip : bool, default True
            Compress each file with the gzip program into its name with ".gz" appended.  Without a gzip program
            the files stay uncompressed, with a warning.
        """
        check_type("level", level, int, allow_none=False)
        check_type("num_seq", num_seq, int, allow_none=False)
        check_type("method", method, int, allow_none=False)
        estimator = self.get_estimator(level=level, seq_from=seq_from, seq_to=seq_to, method=method,
                                       num_seq=num_seq)
        table = prepare_probability_data(method)
        given = []
        for path in (estimator_path, preprocessing_data_path):
            given.append(None if path is None else _csv_path(path))
        if given[0] is not None and given[1] is not None and _same_file(given[0], given[1]):
            raise ValueError(f"The estimator and the probability table cannot both be written to {given[0]}")
        for path in given:
            if path is not None:
                path.parent.mkdir(parents=True, exist_ok=True)
        compress = bool(gzip)
        est_file = given[0] if given[0] is not None else _default_path("estimator_", given, compress)
        table_file = (given[1] if given[1] is not None
                      else _default_path("preprocessing_", given + [est_file], compress))
        _write_lines(est_file, (f"{key},{code}" for key, code in estimator))
        _write_lines(table_file, (",".join(repr(float(v)) for v in row) for row in table.to_numpy()))
        if compress:
            program = shutil.which("gzip")
            if program is None:
                print("gzip is not installed. Please install gzip to compress the files.")
                user_warning("gzip is not installed: the estimator files are left uncompressed")
            else:
                est_file = _gzip(program, est_file)
                table_file = _gzip(program, table_file)
        print(f"Estimator saved to: {est_file}")
        print(f"Preprocessing data saved to: {table_file}")

    @unsupported_method_in("CoresetTreeServiceAnalytics")
    def fit(self, *args, **kwargs):
        pass

    @unsupported_method_in("CoresetTreeServiceAnalytics")
    def predict(self, *args, **kwargs):
        pass

    @unsupported_method_in("CoresetTreeServiceAnalytics")
    def predict_proba(self, *args, **kwargs):
        pass

    @unsupported_method_in("CoresetTreeServiceAnalytics")
    def get_cleaning_samples(self, *args, **kwargs):
        pass

    @unsupported_method_in("CoresetTreeServiceAnalytics")
    def auto_preprocessing(self, *args, **kwargs):
        pass

    @unsupported_method_in("CoresetTreeServiceAnalytics")
    def get_important_samples(self, *args, **kwargs):
        pass

    @unsupported_method_in("CoresetTreeServiceAnalytics")
    def update_targets(self, *args, **kwargs):
        pass

    @unsupported_method_in("CoresetTreeServiceAnalytics")
    def update_features(self, *args, **kwargs):
        pass

    @unsupported_method_in("CoresetTreeServiceAnalytics")
    def set_seen_indication(self, *args, **kwargs):
        pass

    @unsupported_method_in("CoresetTreeServiceAnalytics")
    def explain(self, *args, **kwargs):
        pass

    @unsupported_method_in("CoresetTreeServiceAnalytics")
    def grid_search(self, *args, **kwargs):
        pass

    @unsupported_method_in("CoresetTreeServiceAnalytics")
    def get_hyperparameter_tuning_data(self, *args, **kwargs):
        pass

    @unsupported_method_in("CoresetTreeServiceAnalytics")
    def holdout_validate(self, *args, **kwargs):
        pass

    @unsupported_method_in("CoresetTreeServiceAnalytics")
    def seq_dependent_validate(self, *args, **kwargs):
        pass

    @unsupported_method_in("CoresetTreeServiceAnalytics")
    def cross_validate(self, *args, **kwargs):
        pass


def _same_file(a, b):
    """Whether two paths name one file (after resolving symlinks and relative parts)."""
    try:
        return a.resolve() == b.resolve()
    except OSError:
        return os.path.abspath(a) == os.path.abspath(b)


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
