"""The sources a service builds from. A source holds what the user gave and nothing read from it yet; opened
(`Source.opened`), it gives its rows as streams read lazily: chunks of arrays, or data frames (files, Databricks query
results and tensors are read as frames) with their targets when apart. Every build of a service opens its source on
the one build road, ``road.run_build``, which takes the rows down the build's steps; a source calls no build of
the service.
"""

import contextlib
import json
import os
import pathlib
import re

import pandas as pd

from veltrane._argcheck import check_type
from veltrane.data import databricks  # its modules load when a Databricks source is opened
from veltrane.data import helpers as data_helpers

__all__ = [
    "Source",
    "ArraySource",
    "FrameSource",
    "FileSource",
    "DatabricksSource",
    "TensorSource",
    "TensorflowSource",
    "DATABRICKS_MANIFEST",
]

# The record of a complete download of Databricks queries, beside their chunk files.
DATABRICKS_MANIFEST = "databricks_chunks.json"


class Source:
    """What a build reads its rows from."""

    frames = True  # whether the rows are data frames (with their targets when apart), else chunks of arrays

    def opened(self, road, params):
        """A context manager that gives the rows of this source to the build ``road`` of a service, as
        ``(datasets, target_datasets or None)``: lazy streams, nothing read yet. What the source does once the
        build is over (letting readers go, recording a download as whole) runs as the context closes; what it
        does only after a build that succeeded, only when the context closes without an error.

        Parameters
        ----------
        road : BuildRoad
            The road of the build (``road.service``: the service that builds).
        params : dict
            The build keywords (read, not changed).
        """
        raise NotImplementedError


class ArraySource(Source):
    """Chunks of arrays: one tuple in the order of the fields of `Dataset` (identifiers, features, targets,
    weights, properties ...), or an iterable of them (``datasets.convert_build_params`` makes them)."""

    frames = False

    def __init__(self, datasets):
        self.datasets = datasets

    @contextlib.contextmanager
    def opened(self, road, params):
        yield self.datasets, None


class FrameSource(Source):
    """Data frames (one, or an iterable read one at a time), with their targets when apart."""

    def __init__(self, datasets, target_datasets=None):
        self.datasets, self.target_datasets = datasets, target_datasets

    @contextlib.contextmanager
    def opened(self, road, params):
        yield self.datasets, self.target_datasets


class TensorSource(FrameSource):
    """A torch tensor: a data frame whose columns are labelled 0, 1, ..."""

    def __init__(self, dataset):
        super().__init__([_tensor_to_df(dataset)])


class TensorflowSource(FrameSource):
    """A ``(tf.data.Dataset, tfds.core.DatasetInfo)`` pair, read as the frame ``tfds.as_dataframe`` makes."""

    def __init__(self, dataset):
        super().__init__([_tfds_to_df(dataset)])


class FileSource(Source):
    """Files or folders (local or cloud), read by ``reader_f`` a piece at a time where the leaves allow it."""

    def __init__(self, file_path, target_file_path=None, reader_f=pd.read_csv, reader_kwargs=None, local_copy_dir=None):
        self.file_path, self.target_file_path = file_path, target_file_path
        self.reader_f = reader_f
        self.reader_kwargs = check_type("reader_kwargs", reader_kwargs, dict)
        self.local_copy_dir = check_type("local_copy_dir", local_copy_dir, str)

    @contextlib.contextmanager
    def opened(self, road, params):
        service = road.service
        sort_by_name = self.target_file_path is not None
        file_path = _existing_files(service, self.file_path)
        target_file_path = None if self.target_file_path is None else _existing_files(service, self.target_file_path)
        batch_rows = road.file_batch_rows()
        read = dict(
            reader_f=self.reader_f,
            reader_kwargs=self.reader_kwargs,
            sort_by_name=sort_by_name,
            local_copy_dir=self.local_copy_dir,
            batch_rows=batch_rows,
        )
        datasets = service.data_manager.read_file(file_path, **read)
        target_datasets = None if target_file_path is None else service.data_manager.read_file(target_file_path, **read)
        try:
            yield datasets, target_datasets
        finally:
            data_helpers.release_reader_memory()  # the last pieces, let go by the build


class DatabricksSource(Source):
    """The results of Databricks SQL queries, streamed; with ``local_copy_dir`` kept there as parquet files that a
    later build of the same queries reads instead of querying again."""

    def __init__(self, query, target_query=None, catalog=None, schema=None, http_path=None, local_copy_dir=None):
        self.query, self.target_query = query, target_query
        self.catalog, self.schema, self.http_path = (
            check_type(name, value, str)
            for name, value in (("catalog", catalog), ("schema", schema), ("http_path", http_path))
        )
        self.local_copy_dir = None if local_copy_dir is None else pathlib.Path(local_copy_dir)

    @contextlib.contextmanager
    def opened(self, road, params):
        manifest = None
        local_copy_dir = self.local_copy_dir
        if local_copy_dir is not None:
            manifest = json.loads(json.dumps({"query": self.query, "target_query": self.target_query}))
            stored = _stored_databricks_chunks(local_copy_dir, manifest)
            if stored is not None:
                # the stored chunks are parquet files
                with FileSource(stored[0], stored[1], reader_f=pd.read_parquet).opened(road, params) as rows:
                    yield rows
                return

        connection = databricks.DatabricksConnection(catalog=self.catalog, schema=self.schema, http_path=self.http_path)
        query_manager = databricks.DatabricksQueryManager(connection=connection)
        chunk_size = params.get("chunk_size")

        def concatenate_generators(queries):
            if isinstance(queries, str):
                yield from query_manager.get_data(queries, chunk_size=chunk_size)
            else:
                for q in queries:
                    yield from query_manager.get_data(q, chunk_size=chunk_size)

        datasets = concatenate_generators(self.query)
        target_datasets = concatenate_generators(self.target_query) if self.target_query is not None else None
        if local_copy_dir is None:
            yield datasets, target_datasets
            return
        yield databricks.save_databricks_chunks(datasets, target_datasets, local_copy_dir)
        # Only a build that read every chunk marks the copy as reusable.
        _write_databricks_manifest(local_copy_dir, manifest)


def _tfds_to_df(dataset):
    import tensorflow_datasets as tfds

    return pd.DataFrame(tfds.as_dataframe(*dataset))


def _tensor_to_df(dataset):
    # A tensor may sit on a device or carry gradients: bring it to the host, detached, first.
    if hasattr(dataset, "detach") and hasattr(dataset, "cpu"):
        dataset = dataset.detach().cpu()
        if hasattr(dataset, "numpy"):
            dataset = dataset.numpy()
    return pd.DataFrame(dataset)


def _existing_files(service, path):
    """``path`` (a file or folder, or an iterable of them, made a list) once every path in it was found: a
    missing one is refused before the build reads anything, so it is not reported as something else."""
    single = isinstance(path, (str, os.PathLike))
    paths = [path] if single else list(path)
    for p in paths:
        if not service.store_router.exists(os.fspath(p) if isinstance(p, os.PathLike) else p):
            raise FileNotFoundError(f"The file {p} is missing: no such file or directory")
    return path if single else paths


def _natural_key(path):
    """Sort key that orders "x_chunk_2" before "x_chunk_10"."""
    return [int(t) if t.isdigit() else t for t in re.split(r"(\d+)", str(path))]


def _chunk_files(local_copy_dir, prefix):
    import glob

    return sorted((str(p) for p in local_copy_dir.glob(glob.escape(prefix) + "_chunk_*.parquet")), key=_natural_key)


def _stored_databricks_chunks(local_copy_dir, manifest):
    """(feature files, target files or None) of a complete earlier download of the same queries, else None.

    Chunk files without a manifest are the remains of an interrupted download: they are removed so the queries
    run again. A manifest of other queries is an error: the directory belongs to another build.
    """
    features = _chunk_files(local_copy_dir, databricks.PREFIX)
    targets = _chunk_files(local_copy_dir, databricks.TARGET_PREFIX)
    manifest_path = local_copy_dir / DATABRICKS_MANIFEST
    saved = None
    if manifest_path.is_file():
        with open(manifest_path, "r", encoding="utf-8") as f:
            saved = json.load(f)
        if saved.get("query") != manifest["query"] or saved.get("target_query") != manifest["target_query"]:
            raise ValueError(
                f"{local_copy_dir} holds the chunks of other queries ({saved.get('query')!r}); use another "
                f"`local_copy_dir` or empty it"
            )
        if saved.get("chunks") == len(features) and saved.get("target_chunks") == len(targets) and features:
            return features, (targets or None)
    for path in features + targets + ([str(manifest_path)] if saved is not None else []):
        os.remove(path)
    return None


def _write_databricks_manifest(local_copy_dir, manifest):
    record = dict(manifest)
    record["chunks"] = len(_chunk_files(local_copy_dir, databricks.PREFIX))
    record["target_chunks"] = len(_chunk_files(local_copy_dir, databricks.TARGET_PREFIX))
    tmp = local_copy_dir / (DATABRICKS_MANIFEST + ".tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(record, f)
    os.replace(tmp, local_copy_dir / DATABRICKS_MANIFEST)
