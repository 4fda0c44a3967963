"""Local copies of streamed Databricks query results, as parquet chunk files.

`save_databricks_chunks` stores the feature chunks as ``PREFIX + "_chunk_<n>.parquet"`` and the target chunks
as ``TARGET_PREFIX + "_chunk_<n>.parquet"`` directly in a directory, numbered so that their names sort in
stream order. The files appear there only once every stream has been read to its end: a build that fails
or stops part-way leaves no partial copy that a later build would take for the whole result.
"""

import os
import pathlib
import shutil
import uuid

__all__ = ["PREFIX", "TARGET_PREFIX", "save_databricks_chunks"]

PREFIX = "databricks_data"
TARGET_PREFIX = "databricks_target"

_DIGITS = 9


def chunk_file_name(prefix, n):
    """Name of the ``n``-th chunk file of a stream (names sort in chunk order)."""
    return "%s_chunk_%0*d.parquet" % (prefix, _DIGITS, n)


def save_databricks_chunks(datasets, target_datasets, local_copy_dir):
    """Store streamed chunks as parquet files in ``local_copy_dir`` while they are passed on.

    Parameters
    ----------
    datasets : iterable of DataFrame
        The feature chunks.
    target_datasets : iterable of DataFrame, or None
        The target chunks (none when the build has no target query).
    local_copy_dir : path
        The directory of the copies; created when missing.

    Returns
    -------
    (features, targets) : pair of lazy streams yielding the same frames; ``targets`` is None when
        ``target_datasets`` is. Each frame is written as it passes; the files are moved into
        ``local_copy_dir`` once every stream has ended, replacing earlier chunk files there. The streams
        may be drawn one after the other or side by side (as ``zip`` does).
    """
    local_copy_dir = pathlib.Path(local_copy_dir)
    local_copy_dir.mkdir(parents=True, exist_ok=True)
    copy = _StagedCopy(local_copy_dir)
    features = copy.stream(datasets, PREFIX)
    targets = None if target_datasets is None else copy.stream(target_datasets, TARGET_PREFIX)
    return features, targets


class _Source:
    """One stream of chunks: its input, the frames read ahead of the consumer, the files written."""

    def __init__(self, frames, prefix):
        self.frames = iter(frames)
        self.prefix = prefix
        self.ahead = []
        self.files = []
        self.done = False


class _StagedCopy:
    """Chunk files written into a hidden staging directory and published together at the end."""

    def __init__(self, directory):
        self.directory = directory
        self.staging = directory / (".databricks_staging_" + uuid.uuid4().hex)
        self.sources = []
        self.failed = False
        self.published = False

    def stream(self, frames, prefix):
        source = _Source(frames, prefix)
        self.sources.append(source)
        return self._stream(source)

    def _stream(self, source):
        try:
            while True:
                if source.ahead:
                    frame = source.ahead.pop(0)
                else:
                    try:
                        frame = next(source.frames)
                    except StopIteration:
                        break
                self.staging.mkdir(exist_ok=True)
                path = self.staging / chunk_file_name(source.prefix, len(source.files))
                frame.to_parquet(path, index=False)
                source.files.append(path)
                yield frame
            source.done = True
            self._publish_when_complete(source)
        except BaseException:
            self.fail()
            raise

    def _publish_when_complete(self, ended):
        if self.failed or self.published:
            return
        for other in self.sources:
            if other.done:
                continue
            if len(other.files) < len(ended.files):
                return  # still to be drawn
            # Drawn side by side up to here: the copy is complete when the other stream ends here too.
            try:
                other.ahead.append(next(other.frames))
            except StopIteration:
                other.done = True
            else:
                return
        self._publish()

    def _publish(self):
        for prefix in (PREFIX, TARGET_PREFIX):  # an earlier copy goes whole, its targets too
            for old in self.directory.glob(prefix + "_chunk_*.parquet"):
                old.unlink()
        # Targets first: the presence of feature files is what marks a directory as holding a copy.
        for source in sorted(self.sources, key=lambda s: s.prefix == PREFIX):
            for path in source.files:
                os.replace(path, self.directory / path.name)
        self.published = True
        shutil.rmtree(self.staging, ignore_errors=True)

    def fail(self):
        if not self.published:
            self.failed = True
        shutil.rmtree(self.staging, ignore_errors=True)
