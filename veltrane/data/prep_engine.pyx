"""Automatic preprocessing of one block of tabular rows.

`DataAutoProcessor` takes a block of rows (as a rule one chunk of a coreset tree's input), decides which columns
are categorical, drops or fills missing and infinite values with weighted statistics, encodes categorical columns
(one-hot, target or a per-column mix) and array-valued columns with one weighted column transformer, and keeps the
targets, weights, row identifiers, removed rows and generated feature names consistent with the encoded matrix.
`preprocess_data_ohe` applies a stored one-hot state to a data frame (its code, and `encode_frame_with_fit`'s, in
``_prep.apply``).

A data frame is fitted column by column where it allows (`encode_frame_columns`): text is hashed
once into codes, the encoders learn from codes and counts, the numbers are written once into the output; the frame's
matrix of values (an object matrix beside text) is read only when a caller asks for ``X``.

The weighted column statistics and missing-cell scans live in ``_prep.column_stats`` (C++ kernels), the handling of
missing and infinite values in ``_prep.missing``, the column road in ``_prep.frame_columns``, the type detection and the
choice of encodings in ``_feature_types``; the names the rest of the package reads from this module are imported
here.
"""

import copy as _copy

import numpy as np
import pandas as pd

from veltrane._argcheck import typed
from veltrane._dataset import frame_dtypes
from veltrane.data.helpers import FrameRows
from veltrane.data._prep.column_stats import _TAKE_MOST_COMMON
from veltrane.data._feature_types import (CAT_T, _as_double, _categorical_features_encoding_split, _check_data_shape,
                                          _detect_types_numpy, _find_categorical_types, _is_categorical_dtype,
                                          _validated_cat_encoding_method)
from veltrane.data._prep.frame_columns import _frame_for_column_road, encode_frame_columns, frame_text_codes
from veltrane.data._prep.apply import encode_frame_with_fit, preprocess_data_ohe
from veltrane.data._prep.missing import MissingValues
from veltrane.core._factorize import unique
from veltrane.core.sklearn_extra.array_binning import WeightedArrayEncoder
from veltrane.data.common import SPARSE_THRESHOLD
from veltrane.core.sklearn_extra._target_encoder import TargetEncoder
from veltrane.core.sklearn_extra.column_transformer import WeightedColumnTransformer
from veltrane.core.sklearn_extra.preprocessing import WeightedOHE, column_codes
from veltrane._params import CategoricalEncoding, PreprocessingParams, CATEGORICAL_INFREQUENT

__all__ = ["CAT_T", "DataAutoProcessor", "encode_frame_with_fit", "preprocess_data_ohe"]


# Widest one-hot encoding of one column when the user set neither ``ohe_max_categories`` nor ``ohe_min_frequency``:
# the most frequent categories keep a column each, the others share one infrequent column.  Three widths: the rows the
# sensitivities read first (a processor's default, as the leaves encode their chunks), the rows of the service's own
# model (``MODEL_OHE_MAX_CATEGORIES``, asked for through ``ohe_auto_max_categories``), equal to it, and the wide
# encoding (``OHE_WIDE_MAX_CATEGORIES``) whose scores a leaf mixes in, half and half, where the first one merged
# categories.  Each kind of model then draws at least half of its sample by its own importance: a sample drawn on the
# wide encoding alone serves a model capped at 30 categories worse than a uniform sample, and one drawn on the capped
# encoding alone serves a model fitted on every category worse (bench/NOTES.md).  The wide width is bounded,
# not every category: the logistic pilot's Newton systems grow as the cube of the width.
OHE_AUTO_MAX_CATEGORIES = 30
MODEL_OHE_MAX_CATEGORIES = 30
OHE_WIDE_MAX_CATEGORIES = 256


# `DataAutoProcessor.X_processed` while it is ``X`` itself, and while it waits to be built from the column road's fills
_SAME_AS_X = object()
_FILLED_LATER = object()


# ---------------------------------------------------------------------------------------------------------------------
# Small checks
# ---------------------------------------------------------------------------------------------------------------------

def _is_empty(value):
    return value is None or len(value) == 0


def _fresh_values(matrix, frame):
    """True when a frame's value matrix is a new array, no view of the frame's own data (so it may be written)."""
    if not matrix.flags.writeable:
        return False
    return not any(np.may_share_memory(matrix, frame.iloc[:, j].to_numpy()) for j in range(frame.shape[1]))


def _encoded_number(text):
    """The category code in a one-hot column name (``int(float(text))``), or None when it is not a whole number
    (codes are whole numbers: "1.5" is a category of the user's own, not a code)."""
    try:
        number = float(text)
        return int(number) if number.is_integer() else None
    except (TypeError, ValueError, OverflowError):
        return None



def _numeric_types(feature_types):
    """Whether every column type is a numpy dtype of numbers or flags: none is read as categorical unless a column
    is named categorical or a threshold of distinct values is set."""
    return all(isinstance(t, np.dtype) and t.kind in "biufc" for t in feature_types)


@typed
def _init_data(X, feature_names: list, feature_types: list, read_values: bool = True) -> tuple:
    """(numpy feature matrix, feature names, feature types) of a numpy matrix or a data frame (a frame's matrix is
    None unless ``read_values``)."""
    if isinstance(X, np.ndarray):
        matrix = X
        _, n_cols = X.shape
        if feature_names is None:
            feature_names = list(range(n_cols))
        if feature_types is None:
            feature_types = _detect_types_numpy(X)
    elif isinstance(X, pd.DataFrame):
        matrix = X.values if read_values else None
        if feature_names is None:
            feature_names = list(X.columns)
        if feature_types is None:
            feature_types = frame_dtypes(X)
    else:
        raise UnboundLocalError("cannot access local variable 'matrix' where it is not associated with a value")
    return matrix, feature_names, feature_types


# ---------------------------------------------------------------------------------------------------------------------
# The processor
# ---------------------------------------------------------------------------------------------------------------------

class DataAutoProcessor(MissingValues):
    """Prepare one block of rows for coreset building and model training.

    The processor holds the block's arrays and column descriptions in attributes. ``handle_missing_values`` drops
    rows with a missing or infinite target, removes columns missing too often and then drops the rows with a
    missing cell or fills those cells with (weighted) replacement values; ``handle_feature_encoding`` encodes the
    categorical and array-valued columns with one weighted column transformer; ``get_processed_arrays`` and
    ``get_generated_feature_names`` give the targets, weights, identifiers and column names that go with the
    encoded matrix.

    The processor never writes into the caller's arrays or mappings: a matrix is copied before a cell of it is
    changed, and a given ``missing_values_params`` is copied at construction (read the processor's own
    ``missing_values_params`` back to collect what it recorded). Replacement values are keyed by the column
    number in the block as it came, whatever columns were removed since.

    Parameters
    ----------
    X : array-like of shape (n_samples, n_features), pandas.DataFrame or FrameRows
        The block's rows. A frame whose columns can be encoded one by one is read column by column, its matrix of
        values only when ``X`` is asked for.
    y : array-like of shape (n_samples,), optional
        The targets; rows whose target is missing or infinite are dropped.
    weight : array-like of shape (n_samples,), optional
        The row weights; replacement values and encodings are weighted by them.
    ind : array-like of shape (n_samples,), optional
        The row identifiers, cut with the rows that are dropped.
    props : array-like of shape (n_samples,), optional
        Per-row properties carried along with the rows.
    feature_names : list, optional
        One name per column; numbers by default.
    feature_types : list, optional
        One type per column; read from the data by default.
    categorical_features : list, optional
        The positions of the columns to encode as categories, besides those detected.
    array_features : list, optional
        The positions of the columns whose cells hold arrays.
    categorical_threshold : int, float or dict, optional
        Numeric columns with fewer distinct values than this (an int, or a float share of the rows) are read as
        categorical; a dict gives the threshold per column name.
    cat_encoding_config : dict, optional
        The categorical encoding: its method and the settings of each encoder.
    array_encoding_config : dict, optional
        The settings of the encoding of the array columns.
    drop_rows_below : float, default=0.0
        When at most this share of the block's cells (of the columns kept) is missing, the rows holding them are
        dropped instead of filled.
    drop_cols_above : float, default=1.0
        Columns with more than this share of missing cells are removed.
    missing_replacement : list, optional
        One entry per column: the value that fills its missing cells, or None for the default (the weighted mean
        of a numeric column, the most common value of a categorical one).
    is_classification : bool, default=True
        Whether the targets are classes.
    missing_values_params : dict, optional
        The missing-value state of an earlier fit to apply instead of learning one; copied.
    calc_replacements : bool, default=False
        Whether to record the replacement values of every column from all rows, before any column or row goes,
        also for columns with no missing cell.
    lazy : bool, default=False
        Whether to keep the arguments only: the rows are not read, typed or checked until the caller sets them up.
    class_weights : dict, optional
        A factor per class that multiplies the weights of its rows in the weighted replacement values.
    """

    @typed
    def __init__(self, X, y=None, weight=None, ind=None, props=None, feature_names: list = None,
                 feature_types: list = None, categorical_features: list = None, array_features: list = None,
                 categorical_threshold=None, cat_encoding_config: dict = None, array_encoding_config: dict = None,
                 drop_rows_below=0.0, drop_cols_above=1.0, missing_replacement: list = None,
                 is_classification=True, missing_values_params: dict = None, calc_replacements=False,
                 lazy=False, class_weights: dict = None):
        drop_rows_below = _as_double(drop_rows_below)
        drop_cols_above = _as_double(drop_cols_above)
        # A data frame whose matrix of values is not read yet (`X` reads it on first use), and the fill values the
        # column road wrote, by position in the processed columns (`X_processed` is built from them on first use).
        self._frame = None
        self._inf_replaced = False
        self._road_fills = None
        # the column road's reads of the frame (its key and columns), which another processor of the same rows may
        # take over (`share_reads`)
        self._frame_reads = None
        # (frame, {column position: codes}) of the unread frame's text columns coded before the column road read
        # them (`text_codes`)
        self._found_text_codes = None
        # the column road's last CSR rows of one-hot columns and numbers, with what they were written from (see
        # `encode_frame_columns`), taken over with the reads
        self._rows_written = None
        # (codes, positions) of each text column the column road one-hot encoded, for `category_codes`
        self._placed_codes = None
        self._category_codes = None
        # `FrameRows`: its frame is read column by column where the column road takes it; its matrix (the one
        # the data manager would have made) where the matrix road runs
        self._rows = None
        if isinstance(X, FrameRows):
            self._rows, X = X, X.frame
        self.X = X
        self.y = y
        self.X_processed = X
        self.weight = weight
        self.ind = ind
        self.props = props
        self.feature_types = feature_types
        self.feature_names = feature_names
        self.feature_names_original = list(feature_names) if feature_names else None
        self.categorical_features = categorical_features
        self.array_features = array_features if array_features is not None else []
        self.categorical_threshold = categorical_threshold
        self.cat_encoding_config = cat_encoding_config if cat_encoding_config is not None else {}
        self.array_encoding_config = array_encoding_config if array_encoding_config is not None else {}
        self.cat_features_idxs_ohe = None
        self.cat_features_idxs_te = None
        self.preprocessor = None
        self.drop_rows_below = drop_rows_below
        self.drop_cols_above = drop_cols_above
        self.missing_replacement = missing_replacement
        self.removed_rows = np.array([], dtype=int)
        self.removed_features = []
        self.is_classification = is_classification
        self.has_missing_values_params = missing_values_params is not None
        # A copy: processors of several chunks may be given one mapping, possibly on several threads.
        self.missing_values_params = (_copy.deepcopy(missing_values_params) if missing_values_params is not None
                                      else {"features": {}})
        self.calc_replacements = calc_replacements
        # Set by a caller whose consumer of ``X`` reads every cell for NaN or infinity itself, and processes the rows
        # again without it when one turns up: a real matrix is then taken as free of such cells without a scan.
        self.finite_unread = False
        # the automatic one-hot cap (see ``OHE_AUTO_MAX_CATEGORIES``) and the columns it limited at the last encoding
        self.ohe_auto_max_categories = OHE_AUTO_MAX_CATEGORIES
        self.capped_columns = []
        self.n_represents_diff = {} if is_classification else 0
        self.class_weights = class_weights
        self._x_owned = False  # whether X is the processor's own copy (set once a cell of it must change)
        self._orig_columns = None  # column of X behind each column of X_processed
        if lazy:
            return
        self._post_init(X=X, y=y, weight=weight, ind=ind, props=props, feature_names=feature_names,
                        feature_types=feature_types, categorical_features=categorical_features,
                        categorical_threshold=categorical_threshold, cat_encoding_config=cat_encoding_config)

    # called by `__init__` alone, with the arguments it checked
    def _post_init(self, X, y=None, weight=None, ind=None, *, props=None, feature_names: list = None,
                   feature_types: list = None, categorical_features: list = None, categorical_threshold=None,
                   cat_encoding_config=None):
        """Set-up: normalise the input to a numpy matrix, name and type the columns, detect categorical ones."""
        cfg = self.cat_encoding_config
        if isinstance(cfg, dict) and cfg and cfg[CategoricalEncoding.ENCODING_METHOD_KEY] == CategoricalEncoding.NOTHING:
            categorical_features = list(range(X.shape[1]))
        if feature_names and categorical_features and feature_types is None:
            # the columns not listed keep a categorical type their values show: text is never read as numbers (an
            # empty matrix shows none)
            shown = _init_data(X, feature_names=None, feature_types=None, read_values=False)[2]
            feature_types = [CAT_T if i in categorical_features or (i < len(shown) and _is_categorical_dtype(shown[i]))
                             else float for i in range(len(feature_names))]
        # the frame of `FrameRows` repeats no label (`frame_rows` takes no other, and rows picked keep the labels)
        self._frame_kind = _frame_for_column_road(X, categorical_threshold, self.array_features,
                                                  unique_labels=self._rows is not None)
        defer = self._frame_kind is not None
        if self._rows is not None and not defer:
            X = np.asarray(self._rows)
        matrix, self.feature_names, self.feature_types = self._init_data(X, feature_names=feature_names,
                                                                         feature_types=feature_types,
                                                                         read_values=not defer)
        if defer:
            self._X, self._frame = None, X  # read on first use of X; the column road never reads it
            self._x_owned = False
        else:
            self.X = matrix
            self._x_owned = isinstance(X, pd.DataFrame) and _fresh_values(self.X, X)
        self._Xp = _SAME_AS_X
        self._check_missing_replacement()
        self.feature_types_original = list(self.feature_types)
        if categorical_features or categorical_threshold is not None or not _numeric_types(self.feature_types):
            self.feature_types = _find_categorical_types(X if defer else self.X, feature_names=self.feature_names,
                                                         feature_types=self.feature_types,
                                                         categorical_features=categorical_features,
                                                         categorical_threshold=categorical_threshold)
        self.categorical_features = categorical_features
        self.categorical_threshold = categorical_threshold
        self.n_samples, self.n_features = _check_data_shape(X if defer else self.X)
        self._orig_columns = list(range(self.n_features))
        self.y = self._init_labels(y)
        self.weight = self._init_weight(weight)
        if ind is not None:
            self.ind = ind
        if props is not None:
            self.props = props
        if cat_encoding_config is not None:
            self.cat_encoding_config = cat_encoding_config

    _init_data = staticmethod(_init_data)

    @property
    def X(self):
        """The rows as a numpy matrix (a data frame's values are read on first use)."""
        if self._frame is not None:
            self._read_frame()
        return self._X

    @X.setter
    def X(self, value):
        self._frame = None
        self._X = value

    def frame_unread(self):
        """The frame whose matrix of values was not read yet, else None.

        While the processor holds the frame so, ``X`` stands for the rows as given.

        Returns
        -------
        pandas.DataFrame or None
            The frame (of a ``FrameRows`` given as ``X``), or None once its values were read or when ``X`` was
            no such frame.
        """
        return self._frame

    @property
    def X_processed(self):
        """The rows after missing-value handling: ``X`` until it changes, then a matrix of its own."""
        if self._Xp is _SAME_AS_X:
            return self.X
        if self._Xp is _FILLED_LATER:
            self._Xp = self._filled_matrix()
        return self._Xp

    @X_processed.setter
    def X_processed(self, value):
        self._Xp = _SAME_AS_X if value is self._X and self._frame is None else value

    def _read_frame(self):
        """Read the deferred frame's values into ``X``, with the infinite cells the column road replaced as NaN."""
        frame, self._frame = self._frame, None
        if self._rows is not None:
            self._X, self._x_owned = np.asarray(self._rows), True
        else:
            self._X = frame.values
            self._x_owned = _fresh_values(self._X, frame)
        if self._inf_replaced:
            inf = self._scan_X()[1]
            if inf is not None:
                if not self._x_owned:
                    self._X, self._x_owned = self._X.copy(), True
                self._X[inf] = np.nan

    def _filled_matrix(self):
        """``X_processed`` of the column road: the kept columns of ``X`` with their missing cells filled."""
        X = self.X
        missing = self._scan_X()[0][:, self._orig_columns]
        Xp = X[:, self._orig_columns]
        for i, v in self._road_fills:
            Xp[missing[:, i], i] = v
        return Xp

    def text_codes(self, j):
        """The codes of the unread frame's column ``j`` as the column road reads a text column.

        They are kept: the road's own read of the same frame does not code the column again.

        Parameters
        ----------
        j : int
            The column's position in the frame.

        Returns
        -------
        tuple or None
            (codes, distinct values as objects), codes -1 for a missing cell; None when no frame is unread or the
            column is no text that the road codes.
        """
        frame = self._frame
        if frame is None:
            return None
        found = self._found_text_codes
        if found is None or found[0] is not frame:
            found = self._found_text_codes = (frame, {})
        if j not in found[1]:
            found[1][j] = frame_text_codes(frame, j)
        return found[1][j]

    def place_category_codes(self, placed):
        """Keep the codes of each one-hot encoded column, read by `category_codes` when asked for.

        Each column comes as its codes into its distinct values and the category of each code, with one slot more
        for code -1.

        Parameters
        ----------
        placed : list of tuple
            One (codes, positions) pair per column.
        """
        self._placed_codes = placed
        self._category_codes = None

    @property
    def category_codes(self):
        """The category of every encoded row in each text column the column road one-hot encoded.

        One integer array a column, the categories before any cap merged the rarer values; None when the road
        encoded none.
        """
        placed, found = getattr(self, "_placed_codes", None), getattr(self, "_category_codes", None)
        if found is None and placed is not None:
            found = self._category_codes = [positions[codes] for codes, positions in placed]
        return found

    def share_reads(self, other):
        """Take over the frame columns another processor read.

        The reads are the text columns' codes and distinct values, the numbers and their statistics: this
        processor's own encoding then reads only what differs, and its one-hot rows share the values and row bounds
        of the other's where they hold the same entries. They serve only where this processor reads the
        same frame object with the same column kinds, missing-value entries and row weights.

        Parameters
        ----------
        other : DataAutoProcessor
            The processor whose reads of the frame are taken over.
        """
        self._frame_reads = other._frame_reads
        self._rows_written = getattr(other, "_rows_written", None)

    def _fill_later(self, fills):
        """Build ``X_processed`` on first use from ``X`` with ``fills`` (position among the kept columns, value)
        written into the missing cells of those columns (the column road's fills)."""
        self._road_fills = fills
        self._Xp = _FILLED_LATER

    def _check_missing_replacement(self):
        """Refuse replacement entries that cannot fill the matrix: too few of them, or text in a numeric matrix."""
        entries = self.missing_replacement
        if entries is None:
            return
        if self._frame is not None:  # a frame read column by column: the kind its matrix would have
            n_cols, kind = self._frame.shape[1], self._frame_kind
        else:
            n_cols, kind = self.X.shape[1], self.X.dtype.kind
        if len(entries) < n_cols:
            raise ValueError("missing_replacement holds %d entries for %d columns: give one entry (None for the "
                             "default) per column" % (len(entries), n_cols))
        if kind in "biufc":
            for i, e in enumerate(entries[:n_cols]):
                if isinstance(e, (str, bytes)) and e != _TAKE_MOST_COMMON:
                    raise ValueError("missing_replacement entry %d is the text %r, but the features are numbers "
                                     "(dtype %s): give a number, None or %r" % (i, e, self.X.dtype, _TAKE_MOST_COMMON))

    def _init_labels(self, y=None):
        return y if y is not None else self.y

    def _init_weight(self, weight=None):
        return weight if weight is not None else self.weight

    def clone(self):
        """Not offered: take the rows wanted by indexing, ``processor[rows]``.

        Raises
        ------
        NotImplementedError
            Always.
        """
        raise NotImplementedError

    def __getitem__(self, index):
        """A new processor for the rows that ``index`` selects, with this processor's settings."""
        if isinstance(index, (int, np.integer)) and not isinstance(index, (bool, np.bool_)):
            index = [index]  # one row: every per-row array keeps its row axis

        def take(a):
            return a[index] if a is not None else None

        new = DataAutoProcessor(
            X=np.atleast_2d(self.X[index]), y=take(self.y), weight=take(self.weight), ind=take(self.ind),
            props=take(self.props), feature_names=self.feature_names, feature_types=self.feature_types,
            categorical_features=self.categorical_features, array_features=self.array_features,
            categorical_threshold=self.categorical_threshold, cat_encoding_config=self.cat_encoding_config,
            array_encoding_config=self.array_encoding_config, drop_rows_below=self.drop_rows_below,
            drop_cols_above=self.drop_cols_above, missing_replacement=self.missing_replacement,
            is_classification=self.is_classification,
            missing_values_params=self.missing_values_params if self.has_missing_values_params else None,
            calc_replacements=self.calc_replacements, class_weights=self.class_weights,
        )
        new.feature_types_original = self.feature_types_original
        new.ohe_auto_max_categories = self.ohe_auto_max_categories
        return new

    # -----------------------------------------------------------------------------------------------------------------
    # Missing values and encoding
    # -----------------------------------------------------------------------------------------------------------------

    def handle_missing_and_feature_encoding(self, sparse_threshold=SPARSE_THRESHOLD):
        """Handle the missing values, then encode the categorical and array columns.

        Parameters
        ----------
        sparse_threshold : float, default=SPARSE_THRESHOLD
            The encoded matrix is sparse when the share of its non-zero cells is below this.

        Returns
        -------
        numpy.ndarray or scipy.sparse matrix
            The encoded matrix; ``X`` itself when it holds no cell.
        """
        if self._frame is not None:
            encoded = encode_frame_columns(self, sparse_threshold)
            if encoded is not None:
                return encoded
        if self.X.size == 0:
            return self.X
        self.handle_missing_values()
        return self.handle_feature_encoding(sparse_threshold)

    def handle_missing_values(self):
        """Drop the rows with a missing target, then remove, drop or fill the missing feature values.

        The result is in ``X_processed``, the rows dropped in ``removed_rows``, the columns removed in
        ``removed_features``.

        Raises
        ------
        ValueError
            When every column or every row was removed for missing values.
        """
        if self._is_y_provided():
            self._apply_missing_values_y()
        self._apply_missing_values_X()

    def handle_feature_encoding(self, sparse_threshold=SPARSE_THRESHOLD, predict_context=False):
        """Encode the categorical and array columns of ``X_processed`` with one weighted column transformer.

        The fitted transformer is kept in ``preprocessor``.

        Parameters
        ----------
        sparse_threshold : float, default=SPARSE_THRESHOLD
            The encoded matrix is sparse when the share of its non-zero cells is below this.
        predict_context : bool, default=False
            Whether the rows are encoded in a prediction's context: the one-hot encoder is then left out of the
            transformer.

        Returns
        -------
        numpy.ndarray or scipy.sparse matrix
            The encoded matrix; ``X_processed`` itself when nothing is encoded.

        Raises
        ------
        ValueError
            When the configuration holds the fitted state of earlier encoders (a prediction, refinement or
            resampling context) and the rows carry weights.
        """
        method, cfg_ohe, cfg_te, cfg_mixed, has_categories = self._cat_encoding_configs()
        if method == CategoricalEncoding.NOTHING:
            return self.X_processed
        if has_categories and self.weight is not None and len(self.weight) > 0:
            raise ValueError("Unexpected weight in prediction/refine/resample context(s).")
        if has_categories:
            cat_idxs = self.categorical_features
            self.cat_features_idxs_ohe = cfg_ohe["cat_features_idxs"]
            self.cat_features_idxs_te = cfg_te["cat_features_idxs"]
        else:
            excluded = set(self.array_features or ())
            cat_idxs = [i for i, t in enumerate(self.feature_types) if _is_categorical_dtype(t) and i not in excluded]
            self.cat_features_idxs_ohe, self.cat_features_idxs_te = _categorical_features_encoding_split(
                method, cat_idxs, cfg_mixed["favor_ohe_num_cats_thresh"], cfg_mixed["favor_ohe_vol_pct_thresh"],
                self.X_processed)
        if _is_empty(cat_idxs) and _is_empty(self.array_features):
            return self.X_processed
        transformers = []
        capped = False
        if not _is_empty(cat_idxs):
            if method in (CategoricalEncoding.OHE, CategoricalEncoding.MIXED) and not predict_context:
                init_cfg = {k: v for k, v in cfg_ohe.items() if k != "cat_features_idxs"}
                if not has_categories:
                    init_cfg, capped = self._capped_ohe_config(init_cfg)
                transformers.append(("cat_ohe", WeightedOHE(**init_cfg), self.cat_features_idxs_ohe))
            if method in (CategoricalEncoding.TE, CategoricalEncoding.MIXED):
                te_common = self._te_folds(cfg_te, self.X_processed.shape[0])
                te_pre_fit = {}
                if has_categories:
                    te_pre_fit = {"categories": cfg_te["categories"], "target_type": cfg_te["target_type"],
                                  "pre_fit_classes": cfg_te["classes"], "pre_fit_target_mean": cfg_te["target_mean"],
                                  "pre_fit_encodings": cfg_te["encodings"]}
                transformers.append(("cat_te", TargetEncoder(**te_common, **te_pre_fit), self.cat_features_idxs_te))
        if not _is_empty(self.array_features):
            names = list(np.array(self.feature_names, dtype=object)[self.array_features])
            array_cfg = self.array_encoding_config
            if array_cfg is not None and not isinstance(array_cfg, dict):
                array_cfg = dict(array_cfg)
            transformers.append(("array_enc", WeightedArrayEncoder(**array_cfg, array_columns=names),
                                 self.array_features))
        preprocessor = WeightedColumnTransformer(
            transformers=transformers,
            apply_sample_weight=None if has_categories else [t[0] for t in transformers],
            remainder="passthrough", sparse_threshold=sparse_threshold)
        replacement_weights = self._calc_replacement_weights()
        if self.removed_rows is not None and self.weight is not None:
            replacement_weights = np.delete(replacement_weights, self.removed_rows)
        if self._is_y_provided():
            y_removed = np.delete(self.y, self.removed_rows) if self.removed_rows is not None else self.y
            transformed = preprocessor.fit_transform(self.X_processed, y_removed, sample_weight=replacement_weights)
        else:
            transformed = preprocessor.fit_transform(self.X_processed, sample_weight=replacement_weights)
        self.preprocessor = preprocessor
        if capped:
            self._note_capped_columns()
        return transformed

    def _te_folds(self, cfg_te, n_rows):
        """The target encoder's folds and seed: the configured folds (or the default), no more than the rows nor
        the rows of the smallest class, and at least two."""
        config_val = cfg_te["cv"]
        cv_cands = [config_val if config_val is not None else CategoricalEncoding.TE_DEFAULT_CV, n_rows]
        if self._is_y_provided():
            cv_cands.extend(int(c) for c in unique(np.asarray(self.y), return_counts=True)[1])
        return {"cv": max(2, min(cv_cands)), "random_state": cfg_te.get("random_state")}

    def _capped_ohe_config(self, init_cfg, record=True):
        """(one-hot settings, whether the automatic category cap is in them): the cap
        (``ohe_auto_max_categories``) applies when the user chose no limit of their own.

        With ``record``, the cap is written into the processor's ``cat_encoding_config`` (a new dict; the caller's is
        not changed), so that the configuration kept with a fitted model says how its one-hot encoder was limited.
        """
        if init_cfg.get("max_categories") is not None or init_cfg.get("min_frequency") is not None:
            return init_cfg, False
        cap = int(self.ohe_auto_max_categories)
        init_cfg = dict(init_cfg, max_categories=cap)
        if not record:
            return init_cfg, True
        config = dict(self.cat_encoding_config)
        config[CategoricalEncoding.OHE] = dict(config[CategoricalEncoding.OHE], max_categories=cap)
        self.cat_encoding_config = config
        return init_cfg, True

    def _note_capped_columns(self):
        """Record in ``capped_columns`` the name of every column whose one-hot encoding the automatic cap limited
        (the caller that serves a user tells them, once per service)."""
        ohe = self._transformer_ohe()
        if ohe is None:
            return
        self.capped_columns = [str(self.feature_names[self.cat_features_idxs_ohe[j]])
                               for j, infrequent in enumerate(ohe.infrequent_categories_) if infrequent is not None]

    # -----------------------------------------------------------------------------------------------------------------
    # Processed arrays and names
    # -----------------------------------------------------------------------------------------------------------------

    def get_processed_arrays(self):
        """The targets, weights and row identifiers of the rows left in ``X_processed``.

        Returns
        -------
        y : numpy.ndarray or None
            The targets of the rows kept.
        weight : numpy.ndarray or None
            Their weights.
        ind : numpy.ndarray or None
            Their identifiers.
        """
        if self.removed_rows.size > 0:
            def cut(a):
                return np.delete(a, self.removed_rows) if a is not None else None
            return cut(self.y), cut(self.weight), cut(self.ind)
        return self.y, self.weight, self.ind

    def get_generated_array_feature_names(self):
        """The names of the columns the array encoding made.

        Returns
        -------
        list or numpy.ndarray
            One name per encoded array column; empty without array columns.
        """
        if not _is_empty(self.array_features):
            return self._transformer_array().get_feature_names_out()
        return []

    def get_generated_feature_names(self, non_existing_encoded_value, used_categories_names):
        """One name per column of the encoded matrix, one-hot categories decoded to the user's values.

        Parameters
        ----------
        non_existing_encoded_value : float
            The code that stands for the categories the fitted state does not know: its columns are named
            "<column>_infrequent".
        used_categories_names : dict
            For each categorical column (its position in the block as it came, as text), the mapping of its
            categories to the numeric codes the encoder saw.

        Returns
        -------
        list of str
            The one-hot columns, the target-encoded columns, the array columns and the numeric columns, in
            that order.

        Raises
        ------
        NotImplementedError
            When the target encoding made more than one column of a categorical column.
        """
        feature_names = [f if isinstance(f, str) else str(f) for f in self.feature_names]
        feature_names_original = [f if isinstance(f, str) else str(f) for f in self.feature_names_original]
        cat_set = self._categorical_positions()
        arr_set = set(self.array_features or ())
        numerical = [f for i, f in enumerate(feature_names) if i not in cat_set and i not in arr_set]
        array_names = list(self.get_generated_array_feature_names())
        if not cat_set:
            return array_names + numerical
        method, _, _, _, has_categories = self._cat_encoding_configs()
        if method == CategoricalEncoding.NOTHING:
            return feature_names  # nothing encoded: the columns of X_processed as they stand
        out_ohe = []
        if method in (CategoricalEncoding.OHE, CategoricalEncoding.MIXED) and self._transformer_ohe() is not None:
            names_in = [feature_names[i] for i in self.cat_features_idxs_ohe]
            out_ohe = [str(n) for n in self._transformer_ohe().get_feature_names_out(names_in)]
            if has_categories:
                marker = "_" + str(float(non_existing_encoded_value))
                out_ohe = [n.replace(marker, "_infrequent") for n in out_ohe]
            else:
                out_ohe = [n.replace("_infrequent_sklearn", "_infrequent") for n in out_ohe]
            processed = set()
            for column_name in list(out_ohe):
                if column_name.endswith("_infrequent"):
                    continue
                feature_name, _, encoded = column_name.rpartition("_")
                if (feature_name in processed or _encoded_number(encoded) is None
                        or feature_name not in feature_names_original):
                    continue  # text categories (also "a_12" of a column "c") are the user's own values
                idx_str = str(feature_names_original.index(feature_name))
                category = {v: k for k, v in used_categories_names[idx_str].items()}
                category.setdefault(0, np.nan)  # code 0 is a missing value unless the mapping names a category
                for j, cn in enumerate(out_ohe):
                    head, _, encoded = cn.rpartition("_")
                    v = _encoded_number(encoded)
                    if head == feature_name and not cn.endswith("_infrequent") and v is not None:
                        out_ohe[j] = feature_name + "_" + str(category.get(v, "nan"))
                processed.add(feature_name)
        out_te = []
        if method in (CategoricalEncoding.TE, CategoricalEncoding.MIXED) and self._transformer_te() is not None:
            names_in = [feature_names[i] for i in self.cat_features_idxs_te]
            out_te = list(self._transformer_te().get_feature_names_out(names_in))
            if not np.array_equal(np.asarray(names_in, dtype=object), np.asarray(out_te, dtype=object)):
                raise NotImplementedError("Unsupported Target Encoding for non-binary classification")
        return list(out_ohe) + list(out_te) + array_names + numerical

    def get_auto_preprocessing_params_values(self):
        """The fitted preprocessing state: the missing-value state and what each fitted encoder learned.

        Returns
        -------
        record of PreprocessingParams
            The state.
        """
        params = PreprocessingParams(missing_values_params=self.missing_values_params)
        # Categorical columns as the encoding found them: those listed and those detected by type or threshold.
        if self._categorical_positions():
            method, cfg_ohe, cfg_te, _, has_categories = self._cat_encoding_configs()
            if method in (CategoricalEncoding.OHE, CategoricalEncoding.MIXED) and self._transformer_ohe() is not None:
                params.ohe_cat_features_idxs = list(self.cat_features_idxs_ohe)
                if has_categories:
                    used = list(cfg_ohe["categories"])
                else:
                    used = []
                    for i, category in enumerate(self._transformer_ohe().categories_):
                        infrequent = self._transformer_ohe().infrequent_categories_[i]
                        if infrequent is None:
                            used.append(category)
                        else:
                            # the frequent categories in the encoder's own order (its output columns), then the
                            # column every infrequent or unseen value goes to
                            frequent = np.asarray(category, dtype=object)[column_codes(category, infrequent) < 0]
                            used.append(np.array(list(frequent) + [CATEGORICAL_INFREQUENT], dtype=object))
                params.ohe_used_categories = used
            if method in (CategoricalEncoding.TE, CategoricalEncoding.MIXED) and self._transformer_te() is not None:
                params.te_cat_features_idxs = list(self.cat_features_idxs_te)
                if has_categories:
                    params.te_used_categories = cfg_te["categories"]
                    params.te_target_type = cfg_te["target_type"]
                    params.te_classes = cfg_te["classes"]
                    params.te_target_mean = cfg_te["target_mean"]
                    params.te_encodings = cfg_te["encodings"]
                else:
                    te = self._transformer_te()
                    params.te_used_categories = te.categories_
                    params.te_target_type = te.target_type_
                    params.te_classes = te.classes_
                    params.te_target_mean = te.target_mean_
                    params.te_encodings = te.encodings_
        if not _is_empty(self.array_features):
            array_encoder = self._transformer_array()
            if array_encoder is not None:  # no encoder without a fitted column transformer
                params.ae_feature_classes = array_encoder.feature_classes_
        return params

    def get_fitted_encoding_configs(self):
        """What a new processor needs to encode other rows exactly as this one encoded its block.

        Positions count the columns of the block as it came, before any column was removed for missing values,
        as a new processor's configuration counts them. Call it after the encoding ran.

        Returns
        -------
        cat_encoding_config : dict
            This processor's categorical-encoding configuration with the fitted state of its encoders stored in
            it (the one-hot and target sub-configurations' "cat_features_idxs", "categories" and the target
            encoder's state).
        array_encoding_config : dict
            Its array-encoding configuration with the array encoder's "feature_classes".
        categorical_features : list
            The columns it treated as categorical.
        """
        params = self.get_auto_preprocessing_params_values()
        cat_cfg = _copy.deepcopy(self.cat_encoding_config)
        arrays = set(self.array_features or ())
        if _validated_cat_encoding_method(cat_cfg) != CategoricalEncoding.NOTHING:
            orig = self._original_column
            ohe, te = cat_cfg[CategoricalEncoding.OHE], cat_cfg[CategoricalEncoding.TE]
            ohe["cat_features_idxs"] = [orig(i) for i in params.ohe_cat_features_idxs or ()]
            ohe["categories"] = [np.asarray(c, dtype=object) for c in params.ohe_used_categories or ()]
            te["cat_features_idxs"] = [orig(i) for i in params.te_cat_features_idxs or ()]
            te["categories"] = [np.asarray(c, dtype=object) for c in params.te_used_categories or ()]
            te["target_type"] = params.te_target_type
            te["classes"] = params.te_classes
            te["target_mean"] = params.te_target_mean
            te["encodings"] = params.te_encodings
        array_cfg = dict(self.array_encoding_config or {})
        if params.ae_feature_classes is not None:
            array_cfg["feature_classes"] = dict(params.ae_feature_classes)
        categorical = sorted(self._original_column(i) for i in self._categorical_positions() if i not in arrays)
        return cat_cfg, array_cfg, categorical

    # -----------------------------------------------------------------------------------------------------------------
    # Columns
    # -----------------------------------------------------------------------------------------------------------------

    def _remove_features(self, features_to_remove):
        """Take the listed columns out of ``X_processed`` and every per-column list; renumber positions."""
        self.X_processed = np.delete(self.X_processed, features_to_remove, axis=1)
        self._forget_columns(features_to_remove)

    def _forget_columns(self, features_to_remove):
        """Take the listed columns out of every per-column list and renumber the positions (not the matrix)."""
        removed = {int(f) for f in features_to_remove}
        removed_sorted = np.sort(np.fromiter(removed, dtype=np.int64, count=len(removed)))

        def renumber(p):
            return int(p) - int(np.searchsorted(removed_sorted, p))

        # Missing-value handling runs before (and without) encoding: an empty configuration has nothing to adjust.
        method, cfg_ohe, cfg_te, _, has_categories = (self._cat_encoding_configs() if self.cat_encoding_config
                                                      else (None, None, None, None, False))
        if has_categories:
            # Stored encoder state follows the columns: entries of removed features go, the others renumber.
            ohe_idxs, te_idxs = cfg_ohe["cat_features_idxs"], cfg_te["cat_features_idxs"]
            if method in (CategoricalEncoding.OHE, CategoricalEncoding.MIXED):
                self._drop_stored(cfg_ohe, ohe_idxs, removed, ("categories",), renumber)
            if method in (CategoricalEncoding.TE, CategoricalEncoding.MIXED):
                self._drop_stored(cfg_te, te_idxs, removed, ("categories", "encodings"), renumber)

        def keep(values):
            if values is None:
                return None
            return [v for i, v in enumerate(values) if i not in removed]

        self.missing_replacement = keep(self.missing_replacement)
        self.feature_names = keep(self.feature_names)
        self.feature_types = keep(self.feature_types)
        if self._orig_columns is not None:
            self._orig_columns = keep(self._orig_columns)
        if self.categorical_features is not None:
            self.categorical_features = [p for p in self.categorical_features if p not in removed]
            self.categorical_features = [renumber(p) for p in self.categorical_features]
        if self.array_features is not None:
            self.array_features = [renumber(p) for p in self.array_features]

    @staticmethod
    def _drop_stored(cfg, idxs, removed, keys, renumber):
        if idxs is None:
            return
        kept = [k for k, f in enumerate(idxs) if f not in removed]
        if len(kept) == len(idxs):
            cfg["cat_features_idxs"] = [renumber(f) for f in idxs]
            return
        for key in keys:
            if cfg.get(key) is not None:
                cfg[key] = [cfg[key][k] for k in kept]
        cfg["cat_features_idxs"] = [renumber(idxs[k]) for k in kept]

    def _is_y_provided(self) -> bool:
        return self.y is not None and len(self.y) >= 1

    def _transformer(self, idxs, name):
        if _is_empty(idxs) or self.preprocessor is None:
            return None
        if name not in [t[0] for t in self.preprocessor.transformers]:
            return None
        return getattr(self.preprocessor.named_transformers_, name)

    def _transformer_ohe(self):
        return self._transformer(self.cat_features_idxs_ohe, "cat_ohe")

    def _transformer_te(self):
        return self._transformer(self.cat_features_idxs_te, "cat_te")

    def _transformer_array(self):
        return self._transformer(self.array_features, "array_enc")

    # -----------------------------------------------------------------------------------------------------------------
    # Missing values and infinities
    # -----------------------------------------------------------------------------------------------------------------

    def drop_indices(self, indices=None):
        """Cut rows out of ``X_processed`` and count them per target.

        Parameters
        ----------
        indices : array-like of int, optional
            The positions of the rows in ``X_processed``.
        """
        self.X_processed = np.delete(self.X_processed, indices, axis=0)
        if self._is_y_provided():
            self._update_n_represents_diff(indices)

    @staticmethod
    def adjust_array_features_mask(x_mask, array_features, X=None):
        """Widen a mask over the non-array columns to all columns.

        Parameters
        ----------
        x_mask : numpy.ndarray of shape (n_samples, n_features - len(array_features))
            The mask of the columns that are not array columns.
        array_features : list of int
            The positions of the array columns among all columns, ascending.
        X : numpy.ndarray, optional
            The rows: an array cell is marked where it is None. Without it, the array columns are not marked.

        Returns
        -------
        numpy.ndarray of shape (n_samples, n_features)
            The mask over every column.
        """
        for p in array_features:
            if X is not None:
                col = np.fromiter((c is None for c in X[:, p]), dtype=bool, count=X.shape[0])
            else:
                col = np.zeros(x_mask.shape[0], dtype=bool)
            x_mask = np.insert(x_mask, p, col, axis=1)
        return x_mask

    def _cat_encoding_configs(self):
        """(method, OHE settings, TE settings, MIXED settings, whether fitted categories are stored)."""
        cfg = self.cat_encoding_config
        method = _validated_cat_encoding_method(cfg)
        cfg_ohe = cfg[CategoricalEncoding.OHE]
        cfg_te = cfg[CategoricalEncoding.TE]
        cfg_mixed = cfg[CategoricalEncoding.MIXED]

        def stored(sub):
            cats = sub.get("categories")
            return cats is not None and len(cats) >= 1

        if method == CategoricalEncoding.MIXED:
            has_categories = stored(cfg_ohe) or stored(cfg_te)
        elif method == CategoricalEncoding.NOTHING:
            has_categories = False
        else:
            has_categories = stored(cfg[method])
        return method, cfg_ohe, cfg_te, cfg_mixed, has_categories



# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())