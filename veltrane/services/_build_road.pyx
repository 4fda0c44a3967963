"""The build hand-off: every build of a service, whatever its source (arrays, data frames, files, Databricks
queries, tensors: ``_sources``), runs `_build_source`, which opens the source and takes its rows down one road,
`_build_rows`, to the build step `_build_internal`. The chunk-by rule of a build is resolved here
(`_make_chunk_by_params`).

`BuildRoadMixin` is one of the concerns `CoresetServiceBase` (``_service_root``) is made of: `_build` (the array
road), `_build_from_df`, `_build_from_file`, `_build_from_databricks` and the tensor roads are the hooks the public
builds of the services call.
"""

import contextlib
import pathlib
from typing import TYPE_CHECKING, Iterator, List, Union

import pandas as pd

from veltrane._argcheck import typed
from veltrane.services._guard import changes_service
from veltrane.services._input_checks import _check_build_params
from veltrane.services._sources import ArraySource, DatabricksSource, FileSource
from veltrane.services._sources import FrameSource, TensorflowSource, TensorSource
from veltrane.utils import user_warning

if TYPE_CHECKING:  # the annotations name the type variable of the service base
    from veltrane.services._service_root import CoresetServiceBaseT

__all__ = ["BuildRoadMixin"]


class BuildRoadMixin:
    """The build roads of the service base."""

    def _build(self, datasets: Union[Iterator[tuple], tuple] = None, copy: bool = False, **params):
        """The array road: `_build_source` of ``datasets``, one tuple in the order of the fields of `Dataset` or an
        iterable of them (one chunk each). The build keyword "sequence" is the build's sequence value."""
        return self._build_source(ArraySource(datasets), copy=copy, **params)

    def _build_rows(self, datasets, target_datasets=None, *, frames=False, copy=False, **params):
        """The road of every build, whatever its source (see `_build_source`): the rows normalised and checked as
        they are drawn (`_norm_datasets`, `_frame_stream`), copied when asked, pre-processed (`_preprocess`),
        checked once processed (`_checked_stream`) and handed to `_build_internal` with the build keywords,
        "chunk_by" set to the resolved rule (`_make_chunk_by_params`). A dataset is read, checked and processed
        when the build step draws it; of arrays, the first chunk is drawn before the build step starts.

        Parameters
        ----------
        datasets : iterable
            Chunks of arrays (tuples in the order of the fields of `Dataset`, or one such tuple), or data frames
            (or one frame) when ``frames`` is true.
        target_datasets : iterable of DataFrame or Series, optional
            The target of each data frame, when apart.
        frames : bool
            Whether ``datasets`` are data frames.
        copy : bool
            Copy every dataset before it is pre-processed.
        **params
            The build keywords.

        Returns
        -------
        CoresetServiceBase
            The service itself.
        """
        if not frames:
            datasets = self._norm_datasets(datasets)  # arrays that are no iterable are refused at once
        # the chunk-by rule (its sequence value stored) comes before any check of the rows; the array road names the
        # build's sequence value "sequence", the frame roads "seq"
        params["chunk_by"] = self._make_chunk_by_params(params.get("seq" if frames else "sequence"))
        if frames:
            datasets = self._frame_stream(datasets, target_datasets)
        if copy:
            datasets = self._copy_datasets(datasets)
        processed = self._preprocess(datasets if frames else _first_drawn(datasets), frames=frames, **params)
        self._build_internal(self._checked_stream(processed), **params)
        return self

    @changes_service
    def _build_source(self, source, **params):
        """Build from ``source`` (arrays, frames, files, Databricks queries or tensors: `veltrane.services._sources`)
        with the build keywords ``params``, checked before anything is read. Every build of a service comes here
        and takes the source's rows down one road, `_build_rows`.

        Parameters
        ----------
        source : Source
            What the rows are read from.
        **params
            The build keywords (``partial``, ``n_jobs``, ``verbose``, ``seq``, ``copy`` ...).

        Returns
        -------
        CoresetServiceBase
            The service itself.
        """
        _check_build_params(params)
        with self._build_scope(params), source.opened(self, params) as (datasets, target_datasets):
            self._build_rows(datasets, target_datasets, frames=source.frames, **params)
        return self

    def _build_scope(self, params):
        """The context a build with the keywords ``params`` runs in, once they are checked (none here)."""
        return contextlib.nullcontext()

    def _build_from_df(self, datasets, target_datasets=None, copy=False, **params) -> CoresetServiceBaseT:
        """The frame road: `_build_source` of data frames (one, or an iterable read one at a time), with their
        target frames when apart. The build keyword "seq" is the build's sequence value."""
        return self._build_source(FrameSource(datasets, target_datasets), copy=copy, **params)

    @typed
    def _build_from_file(self, file_path, target_file_path=None, *, reader_f=pd.read_csv,
                         reader_kwargs: dict = None, local_copy_dir: str = None, **params) -> CoresetServiceBaseT:
        """The file road: `_build_source` of files or folders (local or cloud), read by ``reader_f`` through the
        data manager, with their target files when apart. The build keyword "seq" is the build's sequence value."""
        return self._build_source(FileSource(file_path, target_file_path, reader_f=reader_f,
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
        return self._build_source(DatabricksSource(query, target_query, catalog=catalog, schema=schema,
                                                   http_path=http_path, local_copy_dir=local_copy_dir), **params)

    def _build_from_tensorflow_dataset(self, dataset, **params):
        """Process tf.data.Dataset

        dataset: tuple (tf.data.Dataset, tfds.core.DatasetInfo)
        """
        return self._build_source(TensorflowSource(dataset), partial=False, **params)

    def _partial_build_from_tensorflow_dataset(self, dataset, **params):
        """Process new samples based on the tf.data.Dataset

        dataset: tuple (tf.data.Dataset, tfds.core.DatasetInfo)
        """
        return self._build_source(TensorflowSource(dataset), partial=True, **params)

    def _build_from_tensor(self, dataset, **params):
        """Process torch.Tensor dataset.

        dataset: torch.Tensor
        """
        return self._build_source(TensorSource(dataset), **params)

    def _partial_build_from_tensor(self, dataset, **params):
        """Process new samples based the torch.Tensor dataset.

        dataset: torch.Tensor
        """
        return self._build_source(TensorSource(dataset), partial=True, **params)

    def _file_batch_rows(self):
        """Rows of each frame a parquet file is read in (see ``DataManagerBase.read_file``); None: a file is read
        whole."""
        return None

    def _preprocess(self, datasets, frames=False, **kwargs):
        """The lazy stream of processed datasets of a build (the data manager's ``init_and_preprocess``, which
        learns the columns from the first one) from ``datasets``: data frames or (frame, target) pairs when
        ``frames`` is true, else chunks of arrays. The one pre-processing call of the build road."""
        return self.data_manager.init_and_preprocess(datasets, **kwargs)

    def _preprocess_df(self, datasets, **kwargs):
        """`_preprocess` of data frames."""
        return self._preprocess(datasets, frames=True, **kwargs)

    def _preprocess_datasets(self, datasets, **kwargs):
        """`_preprocess` of chunks of arrays, the first one drawn at once (an empty stream is refused)."""
        return self._preprocess(_first_drawn(datasets), **kwargs)

    def _make_chunk_by_params(self, seq):
        def seq_column():
            return self.data_manager.data_params.seq_column

        sc = seq_column()
        if sc and sc.get("chunk_by") and self.chunk_by:
            raise ValueError("Both `chunk_by` and `seq_column.chunk_by` are defined. Please remove one of them.")
        sc = seq_column()
        every_build = (sc and sc.get("chunk_by") == "every_build") or \
            (isinstance(self.chunk_by, str) and self.chunk_by == "every_build")
        if every_build:
            sc = seq_column()
            fmt = sc.get("datetime_format") if sc is not None else None
            dpi = self.data_manager.data_params_internal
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
        sc = seq_column()
        if sc and sc.get("chunk_by") is True:
            return "seq_column"
        return self.chunk_by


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
