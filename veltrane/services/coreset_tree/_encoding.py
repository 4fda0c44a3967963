"""The encoding of a tree service's rows for a model: learned from the coreset at fit, applied unchanged at
predict, score and validation, and the helpers that restore numbers and matrix forms on the way.
"""

import copy

import numpy as np
import pandas as pd

from veltrane.data._feature_types import CATEGORY, TEXT, _is_missing_cell
from veltrane.data.common import SPARSE_THRESHOLD
from veltrane.data.helpers import check_no_dates, missing_as_nan
from veltrane.data.prep_engine import (
    CAT_T,
    MODEL_OHE_MAX_CATEGORIES,
    OHE_WIDE_MAX_CATEGORIES,
    DataAutoProcessor,
    _encoded_number,
    encode_frame_with_fit,
)
from veltrane.services.common import CATEGORICAL_INFREQUENT, CategoricalEncoding
from veltrane.services.helpers import code_labels_for, to_label_codes
from veltrane.utils import user_warning


class _EncodingMixin:
    """Automatic pre-processing of the rows a model is trained on or applied to."""

    def _get_default_preprocessing_stage(self, preprocessing_stage=None, model=None):
        """A given stage; else "user" for CatBoost models and "auto" for any other."""
        if preprocessing_stage is not None:
            if preprocessing_stage not in ("user", "auto"):
                raise ValueError(f"`preprocessing_stage` must be 'user' or 'auto', found {preprocessing_stage!r}")
            return preprocessing_stage
        m = model if model is not None else self.model_cls
        name = (m if isinstance(m, type) else type(m)).__name__ if m is not None else ""
        return "user" if name.startswith("CatBoost") else "auto"

    def _apply_auto_processing(
        self,
        ind=None,
        X=None,
        y=None,
        w=None,
        props=None,
        sparse_threshold=SPARSE_THRESHOLD,
        calc_replacements=False,
        allow_drop_rows=True,
        preprocessing_info=None,
        **kwargs,
    ):
        """Encode rows with the automatic pre-processing.

        Without ``preprocessing_info`` the encoders, replacement values and column layout are learned from these
        rows, and the returned description holds what they learned. With the ``preprocessing_info`` of a fit they
        are only applied: the rows are encoded exactly as the fit encoded its coreset (same columns, same order,
        same matrix form; a category the fit never saw goes where the fitted encoder sends unknown values).
        Returns (data, preprocessing_info, feature names); ``data`` holds "X_processed", "y_processed",
        "w_processed", "ind_processed", "props_processed".
        """
        dm = self.data_manager
        dp, dpi = dm.data_params, dm.data_params_internal
        info = preprocessing_info or {}
        fitted = info.get("cat_encoding_config") is not None and "categorical_features" in info
        cat_config = copy.deepcopy(info["cat_encoding_config"]) if fitted else dm.cat_encoding_config_clear()
        array_config = copy.deepcopy(info.get("array_encoding_config")) if fitted else dm.array_encoding_config()
        X = X if hasattr(X, "tocsr") else missing_as_nan(np.asarray(X))
        check_no_dates(X, [f.name for f in (dp.features or [])])
        arrays = _list(dpi.array_features_) or []
        categorical = list(info["categorical_features"]) if fitted else (_list(dpi.categorical_features_) or [])
        if fitted and info.get("n_features_in") is not None and X.shape[1] != info["n_features_in"]:
            raise ValueError(f"X has {X.shape[1]} features, but the model was fitted on {info['n_features_in']}")
        X = _restore_numbers(X, skip=set(categorical) | set(arrays), text=_text_columns(dm, X.shape[1]))
        n = X.shape[0]
        if fitted and n == 0 and info.get("feature_names_out") is not None:
            # no row to encode: the fit's columns, none of its rows
            empty = _in_form(np.empty((0, len(info["feature_names_out"])), dtype=np.float64), info.get("sparse_output"))
            data = {
                "X_processed": empty,
                "y_processed": None if y is None else np.asarray(y)[:0],
                "w_processed": None if w is None else np.asarray(w)[:0],
                "ind_processed": np.arange(0),
                "props_processed": None if props is None else np.asarray(props)[:0],
            }
            return data, dict(info), info["feature_names_out"]
        features = [f.name for f in (dp.features or [])]
        names = features if len(features) == X.shape[1] else list(range(X.shape[1]))
        # Applying a fit: the fit's categorical columns, and no column found categorical by these rows' own types.
        types = [CAT_T if i in categorical else float for i in range(X.shape[1])] if fitted else None
        proc = DataAutoProcessor(
            X=X,
            y=y,
            weight=None if fitted else w,
            ind=np.arange(n),
            props=props,
            feature_names=names,
            feature_types=types,
            categorical_features=categorical or None,
            array_features=arrays or None,
            cat_encoding_config=cat_config,
            array_encoding_config=array_config,
            missing_replacement=_list(getattr(dpi, "aggregated_missing_replacements", None)),
            drop_rows_below=float(dp.drop_rows_below or 0.0) if allow_drop_rows else 0.0,
            drop_cols_above=float(dp.drop_cols_above if dp.drop_cols_above is not None else 1.0),
            is_classification=bool(self.is_classification),
            missing_values_params=copy.deepcopy(info.get("missing_values_params")),
            calc_replacements=bool(calc_replacements or not info),
        )
        # the model's encoding keeps its own, narrower automatic cap (the leaves' encoding keeps every category a
        # model could weigh for the sensitivities)
        proc.ohe_auto_max_categories = MODEL_OHE_MAX_CATEGORIES
        X_out = proc.handle_missing_and_feature_encoding(sparse_threshold=sparse_threshold)
        if not fitted:
            self._report_capped_columns(proc.capped_columns)
        y_out, _, kept = proc.get_processed_arrays()  # positions of the rows left, in the rows given
        kept = np.asarray(kept, dtype=np.intp)
        if y_out is None and y is not None:
            y_out = np.asarray(y)[kept]

        def take(a):
            return None if a is None else np.asarray(a)[kept]

        w_out, props_out = take(w), take(props)
        ind_out = kept if ind is None else np.asarray(ind)[kept]
        if fitted:
            X_out = _in_form(X_out, info.get("sparse_output"))
            new_info = dict(info)
            names = info.get("feature_names_out")  # the fit's columns, in the fit's order
        else:
            cat_config, array_config, categorical = proc.get_fitted_encoding_configs()
            new_info = {
                "cat_encoding_config": cat_config,
                "array_encoding_config": array_config,
                "categorical_features": categorical,
                "missing_values_params": proc.missing_values_params,
                "encoding_method": cat_config.get(CategoricalEncoding.ENCODING_METHOD_KEY),
                "n_features_in": int(X.shape[1]),
                "sparse_output": bool(hasattr(X_out, "tocsr")),
            }
            names = list(
                proc.get_generated_feature_names(
                    non_existing_encoded_value=np.inf, used_categories_names=_categories_as_named(proc)
                )
            )
        new_info.setdefault("feature_names_out", names)
        data = {
            "X_processed": X_out,
            "y_processed": y_out,
            "w_processed": w_out,
            "ind_processed": ind_out,
            "props_processed": props_out,
        }
        return data, new_info, names

    def _report_capped_columns(self, columns):
        """Warn once per service and column whose one-hot encoding for the model the automatic cap limited."""
        reported = vars(self).setdefault("_ohe_capped_reported", set())
        cap = MODEL_OHE_MAX_CATEGORIES
        for name in columns:
            if name in reported:
                continue
            reported.add(name)
            user_warning(
                "Categorical column '" + name + "' has more than " + str(cap) + " categories: the model's one-hot "
                "encoding keeps the " + str(cap - 1) + " most frequent and groups the others into one infrequent "
                "column (half of the coreset's sampling saw up to "
                + str(OHE_WIDE_MAX_CATEGORIES)
                + "). Set ohe_max_categories or "
                "ohe_min_frequency in data_params to choose the limit, or use cat_encoding_method 'TE' or 'MIXED' "
                "to target-encode the column."
            )

    def _prepare_encoded_data(
        self,
        X,
        y,
        weights,
        params,
        model=None,
        calc_replacements=False,
        model_params=None,
        sparse_threshold=None,
        **kwargs,
    ):
        """Encode a coreset for training: automatic pre-processing under the "auto" stage, as is under "user";
        the labels become class codes 0..k-1 when the model's library takes nothing else."""
        params = params or {}
        stage = params.get("preprocessing_stage") or self._get_default_preprocessing_stage(None, model)
        model_params = dict(model_params or {})
        if stage == "auto":
            data, info, _ = self._apply_auto_processing(
                X=X,
                y=y,
                w=weights,
                sparse_threshold=SPARSE_THRESHOLD if sparse_threshold is None else sparse_threshold,
                calc_replacements=True,
                allow_drop_rows=True,
            )
            info["preprocessing_stage"] = "auto"
            ind, X, y, weights = data["ind_processed"], data["X_processed"], data["y_processed"], data["w_processed"]
        else:
            ind, info = np.arange(X.shape[0]), {"preprocessing_stage": "user"}
        if self.is_classification:
            y = code_labels_for(model if model is not None else self.model_cls, y, info)
        return {"data": (ind, X, y, weights), "preprocessing_info": info, "model_params": model_params}

    def _encode_rows(self, rows, preprocessing_info, allow_drop_rows, sparse_threshold):
        """(X, y, w) of rows as the model fitted with ``preprocessing_info`` takes them: encoded with the fit's
        encoders under the "auto" stage, labels coded as the fit coded them."""
        info = preprocessing_info or {}
        X, y, w = self._text_as_built(rows["X"], info), rows.get("y"), rows.get("w")
        encoded = self._encoded_frame(X, info, sparse_threshold) if y is None and w is None else None
        if encoded is not None:
            return encoded, None, None
        if isinstance(X, (pd.DataFrame, pd.Series)):
            X = self.data_manager._frames_to_dataset(X).X
        if info.get("preprocessing_stage") == "auto":
            data, _, _ = self._apply_auto_processing(
                X=X,
                y=y,
                w=w,
                preprocessing_info=info,
                allow_drop_rows=allow_drop_rows,
                sparse_threshold=SPARSE_THRESHOLD if sparse_threshold is None else sparse_threshold,
            )
            X, y, w = data["X_processed"], data["y_processed"], data["w_processed"]
        y, known = to_label_codes(y, info.get("label_classes"))
        if allow_drop_rows and known is not None and not known.all():
            # rows to train on whose label the fitted model does not know: such a model cannot learn them
            X, y, w = _at(X, known), y[known], _at(w, known)
        return X, y, w

    def _text_as_built(self, X, info):
        """Rows given to be encoded with the fit ``info``, with the columns built as text or categories that come as
        numbers (a zip code "02134" read by ``pd.read_csv`` as 2134, a category column given as its codes) turned
        back into the fit's categories where that is unambiguous: each number is the number exactly one category's
        text reads as. A number that matches no category, or several, stays as given (a category the fit never
        saw) and a warning names the column and says what to pass. The caller's rows are never changed: a column
        turned back is one of a copy."""
        if not info or info.get("preprocessing_stage") != "auto" or hasattr(X, "tocsr"):
            return X
        dm = self.data_manager
        names = [f.name for f in (dm.data_params.features or [])]
        is_frame = isinstance(X, pd.DataFrame)
        if not is_frame and not (isinstance(X, np.ndarray) and X.ndim == 2 and X.shape[1] == len(names)):
            return X
        columns = dm.dataset_schema.columns or []
        recorded = {str(c.name): c for c in columns}
        known = _fitted_categories(info)
        out = None
        for j, kind in enumerate(dm.dataset_schema.kinds(names)):
            if kind not in (TEXT, CATEGORY) or (is_frame and names[j] not in X.columns):
                continue
            values = X[names[j]] if is_frame else X[:, j]
            if not _given_as_numbers(values):
                continue
            column = recorded.get(str(names[j]))
            categories = column.categories if column is not None and column.categories is not None else known.get(j)
            if categories is None or not all(isinstance(c, str) for c in categories):
                continue  # numeric categories: numbers are their values
            turned, matched, unmatched = _numbers_as_categories(values, categories)
            if unmatched:
                _warn_numbers_for_text(names[j], kind, categories, unmatched)
            if not matched:
                continue
            if out is None:
                out = X.copy(deep=False) if is_frame else X.astype(object)
            if is_frame:
                out[names[j]] = turned
            else:
                out[:, j] = turned
        return X if out is None else out

    def _encoded_frame(self, X, info, sparse_threshold):
        """The rows of a data frame encoded with the state of the fit ``info`` column by column, without the matrix
        of every cell as an object (`encode_frame_with_fit`), in the form the fit gave its model; None when that
        road does not apply (then the rows take the processor's road)."""
        info = info or {}
        dp, dpi = self.data_manager.data_params, self.data_manager.data_params_internal
        if (
            not isinstance(X, pd.DataFrame)
            or info.get("preprocessing_stage") != "auto"
            or not dp.features
            or _list(dpi.array_features_)
            or "categorical_features" not in info
            or info.get("n_features_in") != len(dp.features)
        ):
            return None
        encoded = encode_frame_with_fit(
            X,
            [f.name for f in dp.features],
            info.get("cat_encoding_config"),
            info["categorical_features"],
            info.get("missing_values_params"),
            _list(getattr(dpi, "aggregated_missing_replacements", None)),
            SPARSE_THRESHOLD if sparse_threshold is None else sparse_threshold,
        )
        return None if encoded is None else _in_form(encoded, info.get("sparse_output"))

    def _encode_for_model(self, X):
        """User rows (array or data frame) encoded the way the last fit encoded its coreset."""
        return self._encode_rows(
            {"X": X}, self.preprocessing_info, allow_drop_rows=False, sparse_threshold=SPARSE_THRESHOLD
        )[0]

    def auto_preprocessing(self, X=None, sparse_threshold: float = SPARSE_THRESHOLD):
        """Encode rows the way the service encodes them for a model.

        Missing values are filled, categories one-hot or target encoded, with the encoders of the last fit when
        there was one.

        Parameters
        ----------
        X : array-like or DataFrame, optional
            Rows in the user's form; default: the top coreset of the first tree.
        sparse_threshold : float, default 0.01
            A result with a smaller share of non-zeros is returned as a sparse matrix.

        Returns
        -------
        ndarray or scipy.sparse matrix
            The encoded rows, one column per encoded feature.
        """
        if X is None:
            coreset = self._get_coreset_internal(tree_idx=0, level=0, purpose="auto_preprocessing")
            X = coreset["X"]
        info = self.preprocessing_info if (self.preprocessing_info or {}).get("preprocessing_stage") == "auto" else None
        X = self._text_as_built(X, info)
        encoded = self._encoded_frame(X, info, sparse_threshold)
        if encoded is not None:
            return encoded
        if isinstance(X, (pd.DataFrame, pd.Series)):
            X = self.data_manager._frames_to_dataset(X).X
        data, _, _ = self._apply_auto_processing(
            X=X, preprocessing_info=info, sparse_threshold=sparse_threshold, allow_drop_rows=False
        )
        return data["X_processed"]


def _fitted_categories(info):
    """{column position: the categories the fit's encoders know} of the one-hot and target-encoded columns."""
    config = info.get("cat_encoding_config") or {}
    known = {}
    for key in (CategoricalEncoding.OHE, CategoricalEncoding.TE):
        sub = config.get(key) if isinstance(config, dict) else None
        if not isinstance(sub, dict):
            continue
        for j, cats in zip(sub.get("cat_features_idxs") or (), sub.get("categories") or ()):
            known[int(j)] = [c for c in np.asarray(cats, dtype=object).tolist() if c != CATEGORICAL_INFREQUENT]
    return known


def _given_as_numbers(values):
    """Whether a column of given rows holds numbers (not flags) and no text: a frame column of a numeric dtype, or
    cells that are all numbers."""
    dtype = getattr(values, "dtype", None)
    if dtype is not None and dtype != np.dtype(object):
        return pd.api.types.is_numeric_dtype(dtype) and not pd.api.types.is_bool_dtype(dtype)
    return pd.api.types.infer_dtype(values, skipna=True) in ("integer", "floating", "mixed-integer-float", "decimal")


def _numbers_as_categories(values, categories):
    """(the numbers ``values`` as an object array, each number that exactly one of the text ``categories`` reads as
    replaced by that category, missing cells kept; how many were replaced; how many present numbers no category or
    several read as, which stay as given)."""
    by_number = {}
    for c in categories:
        try:
            number = float(c)
        except ValueError:
            continue
        by_number.setdefault(number, []).append(c)
    cells = np.asarray(values, dtype=object)
    out = cells.copy()
    matched = unmatched = 0
    for i, v in enumerate(cells):
        if _is_missing_cell(v):
            continue
        match = by_number.get(float(v))
        if match is None or len(match) != 1:
            unmatched += 1
        else:
            out[i] = match[0]
            matched += 1
    return out, matched, unmatched


def _warn_numbers_for_text(name, kind, categories, unmatched):
    shown = ", ".join(repr(c) for c in list(categories)[:3]) + (", ..." if len(categories) > 3 else "")
    what = "categories" if kind == CATEGORY else "text"
    user_warning(
        f"Column {name!r} was built as {what} ({shown}) and is given as numbers, {unmatched} of which "
        f"are the number of no category the model knows, or of several: they are encoded as categories "
        f"the model never saw. Pass the column as {what}, as it was built (its values, not codes; for a CSV "
        f"file, read it with dtype={{{name!r}: str}})."
    )


def _in_form(X, sparse_output):
    """An encoded matrix in the form the fit gave its model (CSR or dense): boosted trees read an entry absent
    from a sparse matrix as missing and a dense zero as zero, so the form is part of the encoding."""
    if sparse_output is None or bool(sparse_output) == hasattr(X, "tocsr"):
        return X
    if sparse_output:
        from scipy import sparse

        return sparse.csr_matrix(np.asarray(X, dtype=np.float64))
    return X.toarray()


def _number_column(col):
    """The object column ``col`` as float64 when every value is a number or a number's text, else None."""
    head = col[:50]
    if any(isinstance(v, (np.ndarray, list, bool, np.bool_)) for v in head):
        return None
    if all(isinstance(v, (int, float, np.integer, np.floating)) for v in head):
        try:
            return col.astype(np.float64)  # boxed numbers, as a frame's numbers come in a mixed matrix: one C loop
        except (ValueError, TypeError, OverflowError):
            pass  # a missing value or a text further down: read as pandas reads numbers
    try:
        return pd.to_numeric(pd.Series(col), errors="raise").to_numpy(dtype=np.float64)
    except (ValueError, TypeError):
        return None


def _text_columns(dm, n_features):
    """Positions of the feature columns the data manager ``dm`` records as text or categories: they stay as given
    (text whose every value is a number's text, "02134", is text). Empty for columns without a recorded kind
    (a save made before kinds were recorded): those are read as they were then."""
    names = [f.name for f in (dm.data_params.features or [])]
    if len(names) != n_features:
        return set()
    return {j for j, kind in enumerate(dm.dataset_schema.kinds(names)) if kind in (TEXT, CATEGORY)}


def _restore_numbers(X, skip=(), text=()):
    """Object columns whose every value is a number (or its text, as a text store returns a column of numbers)
    become float columns; other columns, and the columns in ``skip`` and ``text``, stay as they are (with a column
    of ``text``, the matrix stays one of objects: its cells are never read as numbers)."""
    if not isinstance(X, np.ndarray) or X.dtype != object or X.ndim != 2:
        return X
    out = None
    for j in range(X.shape[1]):
        if j in skip or j in text:
            continue
        num = _number_column(X[:, j])
        if num is None:
            continue
        if out is None:
            out = X.copy()
        out[:, j] = num
    if out is None or text:
        return X if out is None else out
    try:
        return out.astype(np.float64)
    except (ValueError, TypeError):
        return out


def _list(v):
    if v is None:
        return None
    return list(v)


def _at(a, pos):
    if a is None:
        return None
    return a[pos] if not hasattr(a, "iloc") else a.iloc[pos]


def _categories_as_named(proc):
    """The category mapping under which a processor's one-hot names keep the categories as the encoder wrote them.

    The services hand the encoders the user's own values, not codes: each one-hot name's category text maps to the
    number the processor reads from it (``int(float(text))``), so decoding gives back the same text.
    """
    encoder = proc._transformer_ohe()
    if encoder is None:
        return {}
    names = [str(f) for f in proc.feature_names]
    original = [str(f) for f in proc.feature_names_original]
    mapping = {}
    for out in encoder.get_feature_names_out([names[i] for i in proc.cat_features_idxs_ohe]):
        column, _, text = str(out).rpartition("_")
        code = _encoded_number(text)
        if code is not None and column in original:  # other categories are not decoded
            mapping.setdefault(str(original.index(column)), {}).setdefault(text, code)
    return mapping
