"""The build road: every build of a service, whatever its source (arrays, data frames, files, Databricks queries,
tensors: ``sources``), runs `run_build`, which takes its steps in order: the keywords checked, the source opened,
its rows normalised and checked as they are drawn (``datasets``), the chunk-by rule resolved, the rows
pre-processed, checked once processed and fed to the build step of the service, `_build_internal`; a build that fails
is kept or undone whole by the context the build runs in (`BuildRoad.scope`).

The steps a kind of service takes its own way (the scope, the pre-processing, the size of the pieces a file is read
in, the check of a processed dataset) are those of its road: `BuildRoad` for a plain service, the tree services'
road (``tree``) for theirs. A service names its road's class (``_road_cls``); every build makes
one, which holds the state of that build and is the service's ``_road`` while it runs.

`BuildRoadMixin` is one of the concerns `CoresetServiceBase` (``_service_root``) is made of: `_build` (the array
road), `_build_from_df`, `_build_from_file`, `_build_from_databricks` and the tensor roads are the entries the public
builds of every service call: a service that extends one changes every public build from that kind of source.
"""

import contextlib
import pathlib
from typing import TYPE_CHECKING, Iterator, List, Union

import pandas as pd

from veltrane._argcheck import typed
from veltrane.services._build.checks import _check_build_params
from veltrane.services._build.datasets import check_processed_dataset, checked_stream, convert_build_params
from veltrane.services._build.datasets import copy_datasets, frame_stream, norm_datasets
from veltrane.services._build.sources import ArraySource, DatabricksSource, FileSource
from veltrane.services._build.sources import FrameSource, TensorflowSource, TensorSource
from veltrane.services._guard import changes_service
from veltrane.utils import user_warning

if TYPE_CHECKING:  # the annotations name the type variable of the service base
    from veltrane.services._service_root import CoresetServiceBaseT

__all__ = ["BuildRoad", "BuildRoadMixin"]


_ROAD_NAMES = ("datasets", "target_datasets", "frames")


@changes_service
def _run_build(service, source, **params):
    """Build ``service`` from ``source`` (arrays, frames, files, Databricks queries or tensors: ``sources``) with
    the build keywords ``params``, checked before anything is read. The one road of every build: the steps below run
    in this order, each defined once. A dataset is read, checked and processed when the build step draws it; of
    arrays, the first chunk is drawn before the build step starts.

    Parameters
    ----------
    service : CoresetServiceBase
        The service that builds.
    source : Source
        What the rows are read from.
    **params
        The build keywords (``partial``, ``n_jobs``, ``verbose``, ``seq`` or ``sequence`` ...), handed to the
        pre-processing and the build step with "chunk_by" set to the resolved rule; ``copy``: copy every dataset
        before it is pre-processed.

    Returns
    -------
    CoresetServiceBase
        The service itself.
    """
    taken = [name for name in _ROAD_NAMES if name in params]
    if taken:  # the names the road gives the rows themselves
        raise TypeError(f"run_build() got multiple values for keyword argument {taken[0]!r}")
    _check_build_params(params)
    frames = source.frames
    road = service._road_cls(service)  # the build's steps, and its state
    service._road = road
    try:
        with road.scope(params), source.opened(road, params) as (datasets, target_datasets):
            params = dict(params)
            copy = params.pop("copy", False)
            if not frames:
                datasets = norm_datasets(service, datasets)  # arrays that are no iterable are refused at once
            # the chunk-by rule (its sequence value stored) comes before any check of the rows; the array road names
            # the build's sequence value "sequence", the frame roads "seq"
            params["chunk_by"] = chunk_by_rule(service, params.get("seq" if frames else "sequence"))
            if frames:
                datasets = frame_stream(service, datasets, target_datasets)
            if copy:
                datasets = copy_datasets(datasets)
            processed = road.preprocess(datasets if frames else _first_drawn(datasets), frames=frames, **params)
            service._build_internal(checked_stream(road, processed), **params)
    finally:
        service.__dict__.pop("_road", None)
    return service


run_build = _run_build  # the guard names a call of a private function "a build" or "a partial build"


def chunk_by_rule(service, seq):
    """The chunk-by rule of a build of ``service`` whose sequence value is ``seq``: "every_build" (the build's
    sequence value stored in the data manager), "seq_column" or the service's ``chunk_by``; refused where both
    the service and the sequence column name one, or where the value does not fit the column's format."""
    sc = service.data_manager.data_params.seq_column
    if sc and sc.get("chunk_by") and service.chunk_by:
        raise ValueError("Both `chunk_by` and `seq_column.chunk_by` are defined. Please remove one of them.")
    every_build = (sc and sc.get("chunk_by") == "every_build") or \
        (isinstance(service.chunk_by, str) and service.chunk_by == "every_build")
    if every_build:
        fmt = sc.get("datetime_format") if sc is not None else None
        dpi = service.data_manager.data_params_internal
        current = dpi.seq_every_build
        if fmt:
            if not seq:
                raise ValueError(
                    "When using 'every_build' chunking together with a 'datetime_format', a 'seq' must be "
                    "passed for every build call."
                )
            if pd.to_datetime(seq, format=fmt, errors="coerce") is pd.NaT:
                raise ValueError(
                    "Invalid 'seq' passed for 'every_build' chunking with 'granularity' defined. Expected "
                    "format: " + str(fmt) + ", value passed: " + str(seq)
                )
            value = seq
        elif not seq and not current:
            value = 1
            user_warning("No 'sequence' defined for 'every_build' chunking. Defaulting to 'sequence' = 1.")
        elif not seq:
            try:
                value = current + 1
            except TypeError:
                raise TypeError("Invalid 'sequence' passed for 'every_build' chunking. Expected integer.") \
                    from None
        else:
            value = seq
        dpi.seq_every_build = value
        return "every_build"
    if sc and sc.get("chunk_by") is True:
        return "seq_column"
    return service.chunk_by


class BuildRoad:
    """The steps of one build of a plain service that a kind of service may take its own way, and the state of
    that build (none here). `run_build` makes one for every build, of the class the service names
    (``_road_cls``).

    Parameters
    ----------
    service : CoresetServiceBase
        The service that builds.
    """

    def __init__(self, service):
        self.service = service

    def scope(self, params):
        """The context the build with the keywords ``params`` runs in, once they are checked (none here)."""
        return contextlib.nullcontext()

    def file_batch_rows(self):
        """Rows of each frame a parquet file is read in (see ``DataManagerBase.read_file``); None: a file is read
        whole."""
        return None

    def preprocess(self, datasets, frames=False, **kwargs):
        """The lazy stream of processed datasets of the build (the data manager's ``init_and_preprocess``, which
        learns the columns from the first one) from ``datasets``: data frames or (frame, target) pairs when
        ``frames`` is true, else chunks of arrays. The one pre-processing call of the build road."""
        return self.service.data_manager.init_and_preprocess(datasets, **kwargs)

    def check_processed_dataset(self, dataset):
        """Refuse a processed ``dataset`` the build cannot take (`check_processed_dataset`); returned as it is."""
        return check_processed_dataset(self, dataset)

    def range_checked_by_leaves(self, dataset):
        """Whether the size of ``dataset``'s features is checked by the leaves its rows fill, as they are built,
        instead of by `check_processed_dataset` (a road whose leaves read the rows as they take them says so)."""
        return False


class BuildRoadMixin:
    """The build roads of the service base."""

    _road_cls = BuildRoad  # the class of the road of every build of the service
    _road = None  # the road of the running build (see `run_build`)

    def _build(self, datasets: Union[Iterator[tuple], tuple] = None, copy: bool = False, **params):
        """The array road: `run_build` of ``datasets``, one tuple in the order of the fields of `Dataset` or an
        iterable of them (one chunk each). The build keyword "sequence" is the build's sequence value."""
        return _run_build(self, ArraySource(datasets), copy=copy, **params)

    _convert_build_params = staticmethod(convert_build_params)
    def _build_from_df(self, datasets, target_datasets=None, copy=False, **params) -> CoresetServiceBaseT:
        """The frame road: `run_build` of data frames (one, or an iterable read one at a time), with their
        target frames when apart. The build keyword "seq" is the build's sequence value."""
        return _run_build(self, FrameSource(datasets, target_datasets), copy=copy, **params)

    @typed
    def _build_from_file(self, file_path, target_file_path=None, *, reader_f=pd.read_csv,
                         reader_kwargs: dict = None, local_copy_dir: str = None, **params) -> CoresetServiceBaseT:
        """The file road: `run_build` of files or folders (local or cloud), read by ``reader_f`` through the
        data manager, with their target files when apart. The build keyword "seq" is the build's sequence value."""
        return _run_build(self, FileSource(file_path, target_file_path, reader_f=reader_f,
                                             reader_kwargs=reader_kwargs, local_copy_dir=local_copy_dir), **params)

    @typed
    def _build_from_databricks(
        self,
        query: Union[str, List[str]],
        target_query: Union[str, List[str]] = None,
        *,
        catalog: str = None,
        schema: str = None,
        http_path: str = None,
        local_copy_dir: pathlib.Path = None,
        **params,
    ):
        """Create a coreset tree from a Databricks SQL query.

        Parameters
        ----------
        query : str or list of str
            A SQL query or a list of SQL queries.
        target_query : str or list of str, optional
            A SQL query or a list of SQL queries for the target data.
        catalog : str, optional
            The catalog to use for the query.
        schema : str, optional
            The schema to use for the query.
        http_path : str, optional
            The connector url to use for the query. Can be either an sql warehouse or a spark cluster.
        local_copy_dir : path, optional
            The directory to save the local copy of the query. A later build naming the same directory and the same
            queries builds from the saved chunks without querying again.
        """
        return _run_build(self, DatabricksSource(query, target_query, catalog=catalog, schema=schema,
                                                   http_path=http_path, local_copy_dir=local_copy_dir), **params)

    def _build_from_tensorflow_dataset(self, dataset, **params):
        """Process tf.data.Dataset

        dataset: tuple (tf.data.Dataset, tfds.core.DatasetInfo)
        """
        return _run_build(self, TensorflowSource(dataset), partial=False, **params)

    def _partial_build_from_tensorflow_dataset(self, dataset, **params):
        """Process new samples based on the tf.data.Dataset

        dataset: tuple (tf.data.Dataset, tfds.core.DatasetInfo)
        """
        return _run_build(self, TensorflowSource(dataset), partial=True, **params)

    def _build_from_tensor(self, dataset, **params):
        """Process torch.Tensor dataset.

        dataset: torch.Tensor
        """
        return _run_build(self, TensorSource(dataset), **params)

    def _partial_build_from_tensor(self, dataset, **params):
        """Process new samples based the torch.Tensor dataset.

        dataset: torch.Tensor
        """
        return _run_build(self, TensorSource(dataset), partial=True, **params)

    _make_chunk_by_params = chunk_by_rule


def _first_drawn(datasets):
    """The stream ``datasets`` with its first item drawn now (so converted, checked and copied on the way), not
    when the build step starts; an empty stream is refused."""
    first, datasets = _drawn_ahead(datasets)
    if first is None:
        raise ValueError("There is no data to build from: the dataset stream is empty")
    return datasets


def _drawn_ahead(datasets):
    """``(first, stream)``: the first item of ``datasets``, drawn now (None when there is none), and the stream of
    the items, that one first. The stream keeps no item it has handed on (see `_popped`)."""
    datasets = iter(datasets)
    head = [next(datasets, None)]
    if head[0] is None:
        return None, datasets
    return head[0], _popped(head, datasets)


def _popped(head, rest):
    """The items of ``head`` (a list, emptied as it goes), then those of ``rest``. Items of ``head`` are popped off
    it, so the stream never keeps an item it has handed on (a chain over ``[first]`` would keep the first one until
    the whole stream is drawn)."""
    while head:
        yield head.pop(0)
    yield from rest


# help() and inspect.signature show the annotations above as they are written
from veltrane._annotations import readable_annotations as _readable_annotations
_readable_annotations(globals())
