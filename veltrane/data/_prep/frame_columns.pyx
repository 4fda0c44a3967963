"""The pieces of `DataAutoProcessor`'s column road: a data frame read column by column (text hashed once into codes,
numbers read once), without the matrix of every cell as an object.
"""

import copy as _copy

import numpy as np
import pandas as pd

from veltrane._dataset import frame_column, frame_dtypes
from veltrane._params import CategoricalEncoding
from veltrane.core.sklearn_extra._target_encoder import TargetEncoder
from veltrane.core.sklearn_extra.column_transformer import WeightedColumnTransformer, write_numbers
from veltrane.core.sklearn_extra.preprocessing import WeightedOHE, sorted_categories
from veltrane.data._prep.column_stats import (_TAKE_MOST_COMMON, _inf_to_nan_kernel, _scan_missing_kernel,
                                         _weighted_mode_of_codes, _weights_f64, weighted_column_mean_or_none,
                                         weighted_column_mode)
from veltrane.data._feature_types import _is_categorical_dtype
from veltrane.data._prep.apply import _text_codes
from veltrane.data.helpers import _get_inf_nan_indexes
from veltrane.utils import user_warning


# ---------------------------------------------------------------------------------------------------------------------
# A data frame fitted column by column
# ---------------------------------------------------------------------------------------------------------------------

def _frame_for_column_road(X, categorical_threshold, array_features, unique_labels=False):
    """The dtype kind of the matrix of values of a data frame the processor may read column by column, else None.

    Taken: unique labels, no array columns, no categorical threshold to test on the values, and either text columns
    beside numbers of numpy types (the matrix would hold objects: "O") or float64 columns only ("f").
    ``unique_labels``: the frame's labels are known to be distinct (the frame of `FrameRows`), not looked at."""
    if not isinstance(X, pd.DataFrame) or categorical_threshold is not None or array_features:
        return None
    if X.shape[0] == 0 or X.shape[1] == 0 or (not unique_labels and X.columns.duplicated().any()):
        return None
    text, floats = False, True
    for dt in frame_dtypes(X):
        if isinstance(dt, pd.StringDtype) or (isinstance(dt, np.dtype) and dt == object):
            text = True
        elif not (isinstance(dt, np.dtype) and dt.kind in "biuf"):
            return None
        floats = floats and dt == np.float64
    return "O" if text else ("f" if floats else None)


class _FrameColumn:
    """One column of a frame as the column road reads it.

    ``kind`` is "text" (a categorical column of text), "float" (a categorical column of float64 numbers) or "number"
    (any other column). Categorical columns keep ``codes`` into ``distinct`` (their distinct values, -1 for a missing
    cell); numbers keep ``values`` as float64 (infinite cells as they are: the writer fills every non-finite cell).
    ``n_missing`` counts the missing cells (infinite ones too), ``present_weight`` the weight of the others, ``stat``
    is the column's weighted mode or mean when it was needed, ``has_inf`` tells whether an infinite cell was met,
    ``sorted`` holds the last fill with the column's `_sorted_positions` for it. ``unscanned``: a number column
    not yet read for missing cells (its counts say none until `_scan_number` reads it)."""

    __slots__ = ("kind", "codes", "distinct", "values", "n_missing", "present_weight", "stat", "has_inf", "sorted",
                 "unscanned")

    def takes(self, fill):
        """True when ``fill`` may stand in a missing cell of this categorical column without changing how the
        column's values are read (text among text, a float among floats)."""
        return type(fill) is str if self.kind == "text" else isinstance(fill, float)


def _is_text(dt):
    return isinstance(dt, pd.StringDtype) or (isinstance(dt, np.dtype) and dt == object)


def frame_text_codes(frame, j):
    """(codes, distinct values) of the frame's column ``j`` as the column road codes a text column (`_text_codes`),
    or None when the column holds no text it codes so."""
    values = frame_column(frame, j)
    return _text_codes(values) if _is_text(values.dtype) else None


def _read_frame_column(values, categorical, entry, need_stat, w, text=None, defer=False):
    """The `_FrameColumn` of one frame column (``values``: its array, see `frame_column`), or None when the column
    road cannot take it.

    ``entry`` is the column's missing-value entry and ``w`` the float32 row weights; the column's statistic (the
    weighted mode of a categorical column asked to take its most common value, the weighted mean of a number column
    without an entry) is found when ``need_stat`` is set or a cell is missing, exactly as the matrix road finds it.
    ``text``: the column's `_text_codes`, where they were found before. ``defer``: a number column whose statistic
    is not needed is left unscanned (see `_FrameColumn`)."""
    c = _FrameColumn()
    c.codes = c.distinct = c.values = c.stat = c.sorted = None
    c.has_inf = c.unscanned = False
    dt = values.dtype
    wants_mode = isinstance(entry, str) and entry == _TAKE_MOST_COMMON
    if categorical:
        if _is_text(dt):
            c.kind = "text"
            if text is None:
                text = _text_codes(values)
            if text is None:
                return None
            c.codes, c.distinct = text
            missing = _missing_codes(c.codes)
            if wants_mode and (need_stat or missing is not None):
                c.stat = _weighted_mode_of_codes(c.codes, c.distinct, _weights_f64(w, c.codes.shape[0]))
        elif isinstance(dt, np.dtype) and dt == np.float64:
            c.kind = "float"
            f = np.array(values, dtype=np.float64, copy=True)
            c.has_inf = _inf_to_nan_kernel(f.reshape(-1, 1)) > 0
            c.codes, c.distinct = pd.factorize(f)  # NaN: code -1
            missing = _missing_codes(c.codes)
            if wants_mode and (need_stat or missing is not None):
                c.stat = float(weighted_column_mode(f, w))
        else:
            return None
    else:
        if not (isinstance(dt, np.dtype) and dt.kind in "biuf"):
            return None
        c.kind = "number"
        c.values = np.asarray(values)
        if c.values.dtype != np.float64:
            c.values = c.values.astype(np.float64)
        if defer and not (entry is None and need_stat):
            c.unscanned = True
            c.n_missing, c.present_weight = 0, 1.0
            return c
        _scan_number(c, entry, need_stat, w)
        return c
    c.n_missing = 0 if missing is None else int(missing.sum())
    c.present_weight = np.dot(w, ~missing) if c.n_missing else 1.0
    return c


def _missing_codes(codes):
    """The mask of the missing cells (code -1) of a categorical column's ``codes``, or None when none is: a column
    with none is read once, for its least code, with no mask made."""
    if not codes.shape[0] or codes.min() >= 0:
        return None
    return codes < 0


def _scan_number(c, entry, need_stat, w):
    """Read the number column ``c`` for missing and infinite cells: its counts, the weight of its present cells, and
    its weighted mean where it has no entry and the mean is asked for or a cell is missing."""
    # the counts first; the mask of the missing cells only for a column that has some
    _, col_missing, col_inf = _scan_missing_kernel(c.values.reshape(-1, 1), False)
    missing = None
    if col_missing[0]:
        missing = _scan_missing_kernel(c.values.reshape(-1, 1))[0][:, 0]
    c.has_inf = col_inf[0] > 0
    if entry is None and (need_stat or missing is not None):
        clean = c.values
        if c.has_inf:
            clean = clean.copy()
            _inf_to_nan_kernel(clean.reshape(-1, 1))
        c.stat = weighted_column_mean_or_none(clean, w)
    c.n_missing = 0 if missing is None else int(missing.sum())
    c.present_weight = np.dot(w, ~missing) if c.n_missing else 1.0
    c.unscanned = False


def _shared_reads(reads, key):
    """The columns of ``reads`` (a processor's (key, columns) of its last frame read) when ``key`` equals its key:
    the same frame object, categorical positions, missing-value entries, statistics asked for and row weights."""
    if reads is None:
        return None
    (frame, cats, entries, calc, w), cols = reads
    if (frame is not key[0] or cats != key[1] or calc != key[3] or len(entries) != len(key[2])
            or any(a is not b and not (type(a) is type(b) and a == b) for a, b in zip(entries, key[2]))
            or not np.array_equal(w, key[4])):
        return None
    return cols


def _sorted_positions(column, fill):
    """(positions, sorted categories) of a categorical `_FrameColumn` whose missing cells take ``fill`` (None: none
    is missing): the categories `sorted_categories` finds on the filled column, and the position among them of
    each of the column's distinct values, with one slot more, for a missing cell (code -1), that holds the fill's
    (no category when there is no fill). Kept on the column for another encoding of the same fill."""
    if column.sorted is not None and type(column.sorted[0]) is type(fill) and column.sorted[0] == fill:
        return column.sorted[1]
    distinct = column.distinct
    if fill is not None:
        distinct = np.append(distinct, np.array([fill], dtype=distinct.dtype))
    order, categories = _sorted_texts(distinct) if column.kind == "text" else sorted_categories(distinct)
    if fill is None:
        order = np.append(order, -1)
    column.sorted = (fill, (np.asarray(order, dtype=np.intp), categories))
    return column.sorted[1]


def _sorted_texts(texts):
    """(position of each text among the sorted distinct ones, those texts as objects) of an object array of ``str``:
    what `sorted_categories` finds for it (strings order alike in both), by Python's own sort of the few distinct
    values instead of pandas' sorting factorization."""
    categories = sorted(set(texts.tolist()))
    position = {text: k for k, text in enumerate(categories)}
    order = np.fromiter((position[text] for text in texts.tolist()), dtype=np.intp, count=texts.shape[0])
    out = np.empty(len(categories), dtype=object)
    out[:] = categories
    return order, out


def encode_frame_columns(proc, sparse_threshold):
    """The processor ``proc``'s `handle_missing_and_feature_encoding` of a data frame read column by column, or
    None, with nothing changed, when the block asks for more than this road does (the matrix road then runs).

    The matrix road reads the frame's values into an object matrix (a reference and a boxed float per number),
    copies it to fill it, and hands its columns to the encoders, which read them back. Here each text column is
    hashed once into codes and its distinct values (`_text_codes`, on the column's own storage), each categorical
    column of numbers likewise (pandas' factorize); a missing cell's code points at its fill, appended to the
    distinct values, so the fill, the sorting of the categories and the weighted counts of the encoders work on
    codes and distinct values alone (`WeightedOHE.fit_transform_codes_beside`,
    `TargetEncoder.fit_transform_codes`). Number columns are read once, as the frame holds them, and written
    straight into the output with their missing and infinite cells filled: beside one-hot rows in the one pass
    that writes those, beside target encodings a stretch of rows at a time. The reads are kept on ``proc``, for
    another processor of the same rows (`DataAutoProcessor.share_reads`). Every statistic (weighted mean, weighted mode,
    missing shares, weights of present cells) is taken by the functions the matrix road takes it with, so the
    output equals that road's cell for cell and the processor's state (removed columns, recorded replacement
    values, fitted column transformer, names) is the same. ``X`` and ``X_processed`` are built only if read.

    Taken for one-hot or target encoding learned from these rows, without array columns, stored state or
    rows to drop; categorical columns of text or float64 numbers, other columns of numpy numbers.
    """
    frame = proc._frame
    method, cfg_ohe, cfg_te, _, has_categories = proc._cat_encoding_configs()
    if (method not in (CategoricalEncoding.OHE, CategoricalEncoding.TE) or has_categories
            or proc.has_missing_values_params or proc.array_features):
        return None
    ohe_cfg = {k: v for k, v in cfg_ohe.items() if k != "cat_features_idxs"}
    if not isinstance(ohe_cfg.get("categories", "auto"), str):
        return None
    has_y = proc._is_y_provided()
    if (method == CategoricalEncoding.TE and not has_y) or (has_y and _get_inf_nan_indexes(proc.y)):
        return None
    n, d = frame.shape
    entries = list(proc.missing_replacement) if proc.missing_replacement is not None else [None] * d
    cats = proc._categorical_positions()
    w = proc._calc_replacement_weights(n)
    calc = bool(proc.calc_replacements)
    key = (frame, sorted(cats), entries, calc, w)
    cols = _shared_reads(proc._frame_reads, key)
    if cols is None:
        cols = []
        found = proc._found_text_codes
        known = found[1] if found is not None and found[0] is frame else {}
        for j in range(d):  # each column by position: no series made, no label read
            c = _read_frame_column(frame_column(frame, j), j in cats, entries[j], calc, w, known.get(j),
                                   defer=method == CategoricalEncoding.OHE)
            if c is None:
                return None
            cols.append(c)
        proc._frame_reads = (key, cols)

    def read_all():
        # the road is refused (the matrix road runs) on counts of every column: a number column left unscanned is
        # read first, and the road starts again from the reads
        left = [j for j, c in enumerate(cols) if c.unscanned]
        if not left:
            return None
        for j in left:
            _scan_number(cols[j], entries[j], calc, w)
        return encode_frame_columns(proc, sparse_threshold)

    # columns missing too often, or whose present cells carry no weight, go; rows are never dropped here
    shares = [c.n_missing / n for c in cols]
    removed = [j for j in range(d)
               if shares[j] > proc.drop_cols_above or (shares[j] > 0 and cols[j].present_weight == 0)]
    kept = [j for j in range(d) if j not in set(removed)]
    n_missing = sum(cols[j].n_missing for j in kept)
    if not kept or (n_missing and n_missing / (n * len(kept)) <= proc.drop_rows_below):
        return read_all()
    fills = {}
    for j in kept:
        c, e = cols[j], entries[j]
        if not c.n_missing:
            continue
        if j in cats:
            v = c.stat if isinstance(e, str) and e == _TAKE_MOST_COMMON else (0 if e is None else e)
            if not c.takes(v):
                return read_all()
        elif e is not None:
            if not isinstance(e, (int, float)):
                return read_all()  # the matrix road refuses it
            v = e
        elif c.stat is None:
            return read_all()
        else:
            v = c.stat
        fills[j] = v
    if not any(j in cats for j in kept):
        return read_all()

    # the rows are encoded first, the processor's state recorded after (so that a road started again finds it as
    # it was): the kept columns are those the state's per-column lists keep
    cat_idxs = [i for i, j in enumerate(kept) if _is_categorical_dtype(proc.feature_types[j])]
    numbers = [kept[i] for i in range(len(kept)) if i not in set(cat_idxs)]
    placed = [_sorted_positions(cols[kept[i]], fills.get(kept[i])) for i in cat_idxs]
    number_columns = [cols[j].values for j in numbers]
    number_fills = [fills.get(j) for j in numbers]
    unscanned = [j for j in numbers if cols[j].unscanned]
    capped = False
    if method == CategoricalEncoding.OHE:
        name = "cat_ohe"
        settings, capped = proc._capped_ohe_config(ohe_cfg, record=False)
        kind = WeightedOHE
    else:
        name = "cat_te"
        kind, settings = TargetEncoder, proc._te_folds(cfg_te, n)
    # the transformer lists an unfitted encoder and holds a fitted one of the same settings (each with its own copy of
    # them, as a clone would have: made directly, without the clone's reading of every parameter's signature)
    encoder = kind(**_copy.deepcopy(settings))
    if method == CategoricalEncoding.OHE:
        # rows written from the same reads, numbers and fills (another encoding of the same block's text columns)
        # lend their entries' values and row bounds: only the one-hot columns differ
        written = getattr(proc, "_rows_written", None)
        like = None
        if (written is not None and written[0] is cols and written[1] == numbers and written[2] == number_fills
                and written[3] == len(placed)):
            like = written[4]
        coded = [(cols[kept[i]].codes, categories, positions) for i, (positions, categories) in zip(cat_idxs, placed)]
        # number columns not yet read for missing cells are read by the write itself: where it meets a number
        # that is not finite, they are read as usual and the road starts again from the reads
        nonfinite = np.zeros(1, dtype=bool) if unscanned else None
        out, width = encoder.fit_transform_codes_beside(coded, number_columns, number_fills, sparse_threshold,
                                                        sample_weight=w, like=like, nonfinite=nonfinite)
        if unscanned:
            if nonfinite[0]:
                return read_all()
            for j in unscanned:  # every cell written is finite: none is missing
                cols[j].unscanned = False
    else:
        if unscanned:  # a target encoding writes its numbers as they are: they are read first
            return read_all()
        y = np.delete(proc.y, proc.removed_rows) if proc.removed_rows is not None else proc.y
        coded = [(positions[cols[kept[i]].codes], categories) for i, (positions, categories) in zip(cat_idxs, placed)]
        out = encoder.fit_transform_codes(coded, y, sample_weight=w, extra_columns=len(numbers))
        width = out.shape[1] - len(numbers)
        write_numbers(out, width, number_columns, number_fills)

    # nothing refused from here on: record the state the matrix road leaves
    if any(c.has_inf for c in cols):
        user_warning("inf values detected in X, replacing with nan")
        proc._inf_replaced = True
    features = proc.missing_values_params["features"]
    if calc:
        for j, (c, e) in enumerate(zip(cols, entries)):
            if j in cats:
                if isinstance(e, str) and e == _TAKE_MOST_COMMON:
                    features[j] = c.stat
                elif e is not None:
                    features[j] = e
            elif e is None and c.stat is not None:
                features[j] = c.stat
    if any(c.n_missing for c in cols):
        for j in kept:
            if j in fills and (j not in cats and entries[j] is None
                               or isinstance(entries[j], str) and entries[j] == _TAKE_MOST_COMMON):
                features[j] = fills[j]
        if removed:
            proc._forget_columns(removed)
        proc.removed_features = removed
        proc.missing_values_params["removed_features"] = list(removed)
        proc._fill_later([(i, fills[j]) for i, j in enumerate(kept) if j in fills])
    if method == CategoricalEncoding.OHE:
        # every row's category, whatever the cap merges, made when asked for
        proc.place_category_codes([(cols[kept[i]].codes, positions) for i, (positions, _) in zip(cat_idxs, placed)])
        proc.cat_features_idxs_ohe, proc.cat_features_idxs_te = list(cat_idxs), []
        if capped:
            proc._capped_ohe_config(ohe_cfg)  # the cap written into the processor's configuration
        proc._rows_written = (cols, numbers, number_fills, len(placed), out) if hasattr(out, "tocsr") else None
    else:
        proc.cat_features_idxs_ohe, proc.cat_features_idxs_te = [], list(cat_idxs)
    preprocessor = WeightedColumnTransformer(transformers=[(name, kind(**_copy.deepcopy(settings)), list(cat_idxs))],
                                             apply_sample_weight=[name], remainder="passthrough",
                                             sparse_threshold=sparse_threshold)
    preprocessor.record_fitted(len(kept), [(name, encoder, list(cat_idxs))],
                               {name: width, "remainder": len(numbers)})
    proc.preprocessor = preprocessor
    if capped:
        proc._note_capped_columns()
    return out
