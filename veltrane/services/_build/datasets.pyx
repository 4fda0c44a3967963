"""The datasets a build reads, normalised and checked: arrays as `Dataset` records, data frames (with their target
frames when apart) as a stream checked frame by frame, and each processed dataset checked on its way to the build
step. Every stream here is lazy: an item is converted and checked when the build draws it.

These are steps of the build road (``road``), functions of the service that builds; the refusals they
raise live in ``checks``.
"""

import difflib
import itertools
from typing import Iterable, Iterator

import pandas as pd

from veltrane.data import helpers as data_helpers
from veltrane.data.common import Dataset, TargetField, length_mismatch
from veltrane.services._build.checks import (
    MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE,
    _check_feature_range,
    _check_labels_order,
    _check_target_range,
    _converted,
    _float_columns,
    _no_features_message,
    _pair_frames,
    array_input,
    refuse_text_among_numbers,
)
from veltrane.utils import user_warning

__all__ = [
    "norm_datasets",
    "frame_stream",
    "checked_stream",
    "check_processed_dataset",
    "copy_datasets",
    "convert_build_params",
]


def norm_datasets(service, datasets):
    """The chunks of arrays ``datasets`` (one tuple in the order of the fields of `Dataset`, or an iterable of
    them) as a lazy stream of `Dataset` records of ``service``, each converted and checked as it is drawn."""
    if isinstance(datasets, tuple):
        datasets = [datasets]
    return map(to_dataset, itertools.repeat(service), datasets)


def to_dataset(service, d):
    """The tuple of arrays ``d`` as a checked `Dataset` of ``service`` (a column target made flat)."""
    dset = Dataset(*[_checked_array(item) for item in d])
    if service.is_supervised and dset.y is None:
        raise ValueError("Missing target (y). Please provide target data.")
    if dset.y is not None and dset.y.ndim == 2:
        dset = dset._replace(y=data_helpers.y_to1d(dset.y))
    if dset.X is None or len(dset.X.shape) != 2:
        raise ValueError("Feature data must have shape of (`n_samples`,`n_features`).")
    if dset.y is not None and dset.X.shape[0] != dset.y.shape[0]:
        raise length_mismatch("y", dset.y.shape[0], dset.X.shape[0])
    if dset.sample_weight is not None and dset.X.shape[0] != dset.sample_weight.shape[0]:
        raise length_mismatch("sample_weight", dset.sample_weight.shape[0], dset.X.shape[0])
    return dset


def _norm_frames(datasets, target_df_must_be_valid=False):
    if data_helpers.is_dataset(datasets):
        datasets = [datasets]
    if datasets is not None:
        def _verify_df(d):
            if target_df_must_be_valid and d is None:
                raise ValueError(MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE)
            return _checked_frame(d)

        return map(_verify_df, datasets)
    if target_df_must_be_valid:
        raise ValueError(MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE)
    return None


def _checked_frame(dataset):
    return _converted(dataset, data_helpers.is_pd_array, data_helpers.to_df, "pandas DataFrame or pandas Series")


def _checked_array(dataset):
    return _converted(array_input(dataset), data_helpers.is_ndarray, data_helpers.to_ndarray, "numpy arrays")


def prepare_datasets_from_df(service, datasets, target_datasets=None):
    datasets = _norm_frames(datasets)
    target_datasets = _norm_frames(target_datasets)
    if target_datasets is None:
        return datasets
    dp = service.data_manager.data_params
    if not dp.target:
        dp.target = TargetField("y")

    def joined():
        for frame, target in _pair_frames(datasets, target_datasets):
            values = target.iloc[:, 0] if isinstance(target, pd.DataFrame) and target.shape[1] == 1 else target
            frame[service.data_manager.data_params.target.name] = \
                values.to_numpy() if hasattr(values, "to_numpy") else values
            yield frame

    return joined()


def frame_stream(service, datasets, target_datasets):
    """The stream of data frames ``datasets``, each checked as it is drawn, paired with its target frame when
    ``target_datasets`` are given (refused at once where a target is needed and none is given)."""
    if datasets is None:
        raise ValueError("There is no data to build from: `datasets` is None")
    datasets = _norm_frames(datasets)
    dp = service.data_manager.data_params
    target_required = bool(service.is_supervised and dp is not None and dp.target is None)
    target_datasets = _norm_frames(target_datasets, target_required)
    return datasets if target_datasets is None else _pair_frames(datasets, target_datasets)


def checked_stream(road, processed):
    """The processed datasets, each checked on its way to the tree by the build's ``road``
    (``road.check_processed_dataset``). Rows whose target is missing or infinite are left out by the leaves; their
    number over the whole build is told in one warning at its end."""
    n = 0
    missing_targets = 0
    for dataset in processed:
        dataset = road.check_processed_dataset(dataset)
        if dataset.y is not None:
            missing_targets += len(data_helpers._get_inf_nan_indexes(dataset.y))
        yield dataset
        n += 1
    if n == 0:
        raise ValueError("There is no data to build from: the stream of data frames is empty")
    if missing_targets:
        user_warning(f"{missing_targets} rows have a missing or infinite target: they were left out of the "
                     f"build")


def check_processed_dataset(road, dataset):
    """Refuse a processed dataset the service of the build's ``road`` cannot build from (returned as it is)."""
    service = road.service
    if service.is_supervised and dataset.y is None:
        target = service.data_manager.data_params.target
        columns = service.data_manager.features_cols
        if target is not None and target.name is not None and columns:
            # a target column named in data_params that the frame lacks: a misspelt name, most often
            near = difflib.get_close_matches(str(target.name), [str(c) for c in columns], n=1)
            raise ValueError("There is no column %r (the target column named in data_params); the frame has: "
                             "%s.%s" % (target.name, ", ".join(map(repr, columns[:50])),
                                        " Did you mean %r?" % near[0] if near else ""))
        raise ValueError(MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE)
    if dataset.y is not None and dataset.X.shape[0] != dataset.y.shape[0]:
        raise length_mismatch("y", dataset.y.shape[0], dataset.X.shape[0])
    if dataset.sample_weight is not None and dataset.X.shape[0] != dataset.sample_weight.shape[0]:
        raise length_mismatch("sample_weight", dataset.sample_weight.shape[0], dataset.X.shape[0])
    if len(dataset.X.shape) == 2 and dataset.X.shape[0] and not dataset.X.shape[1]:
        raise ValueError(_no_features_message(service.data_manager.data_params))
    if service._numeric_coreset and isinstance(dataset.X, data_helpers.FrameRows):
        # numbers of numpy's types beside text: no dates, no text among numbers; the numbers' size is checked
        _check_feature_range(dataset.X, service.data_manager.features_cols)
    elif service._numeric_coreset and road.range_checked_by_leaves(dataset):
        pass  # plain numbers, read by the leaves they fill (see ``range_checked_by_leaves``)
    elif service._numeric_coreset:
        data_helpers.check_no_dates(dataset.X, service.data_manager.features_cols)
        floats = _float_columns(dataset.X)  # one pass over the boxed numbers serves both checks
        refuse_text_among_numbers(service.data_manager, dataset.X, floats=floats)
        _check_feature_range(dataset.X, service.data_manager.features_cols, floats=floats)
    if dataset.y is not None and service.is_supervised:
        if service.is_classification:
            if service.data_manager.data_params_internal.y_mixed_types:
                _check_labels_order(dataset.y)
        else:
            _check_target_range(dataset.y)
    return dataset


def copy_datasets(datasets: Iterable[Iterable]) -> Iterator:
    for dataset in datasets:
        if isinstance(dataset, (list, tuple)):
            yield tuple(None if item is None else item.copy() for item in dataset)
        else:
            yield dataset.copy()


def convert_build_params(X, y, indices, sample_weight=None, props=None):
    """Convert parameters into a tuple([indices, X, y]) or iterator of tuple([indices, X, y]).

    Parameters
    ----------
    X : an array or an iterator of features
    y : an array or an iterator of targets
    indices : an array or an iterator of row identifiers
    sample_weight : an array or an iterator of weights
    props : an array or an iterator of row properties
    """
    X = array_input(X)  # a list of rows is one array; a list of arrays, chunks
    if data_helpers.is_dataset(X):
        return indices, X, y, sample_weight, props
    return itertools.zip_longest(
        [] if indices is None else indices,
        X,
        [] if y is None else y,
        [] if sample_weight is None else sample_weight,
        [] if props is None else props,
    )


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
