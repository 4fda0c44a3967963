"""Small data functions shared by the data managers, the leaf layer and the services."""

import collections.abc
import datetime
import numbers
import sys

import numpy as np
import pandas as pd

# the rows of a frame and the cells of pandas' missing markers, defined in the bottom layer and offered here
from veltrane._dataset import FrameRows, frame_column, frame_dtypes, text_shared_to_numpy
from veltrane._pandas_cells import missing_as_nan
from veltrane._saves.files import joblib_dumps, jsonobj_to_bytes  # the bytes of a save, kept here by name

# the byte streams of the storage back ends, defined beside them
from veltrane.data.storage.storage import bytes_to_bytestream, localpath_to_bytestream

__all__ = [
    "_get_inf_nan_indexes",
    "_update_n_represents",
    "get_feature_slice",
    "localpath_to_bytestream",
    "bytes_to_bytestream",
    "is_ndarray",
    "to_ndarray",
    "is_pd_array",
    "to_df",
    "is_dataset",
    "y_to1d",
    "arr_to_chunks",
    "joblib_dumps",
    "jsonobj_to_bytes",
]

# ---------------------------------------------------------------------------------------------------------------------
# Inputs of the build roads: arrays, frames and their checks.


def is_ndarray(item):
    """Tell whether ``item`` is a numpy array (the array build road's item type).

    Parameters
    ----------
    item : object
        The item.

    Returns
    -------
    bool
        Whether it is one.
    """
    return isinstance(item, np.ndarray)


def to_ndarray(item):
    """Give ``item`` as a plain numpy array (a ``np.matrix`` becomes an ``ndarray``).

    Parameters
    ----------
    item : array-like
        The item.

    Returns
    -------
    numpy.ndarray
        The array.
    """
    return np.asarray(item)


def is_pd_array(item):
    """Tell whether ``item`` is a pandas data frame or series.

    Parameters
    ----------
    item : object
        The item.

    Returns
    -------
    bool
        Whether it is one.
    """
    return isinstance(item, (pd.DataFrame, pd.Series))


def to_df(item):
    """Give ``item`` (a data frame or series) as a data frame; a series becomes its one column.

    Parameters
    ----------
    item : DataFrame or Series
        The item.

    Returns
    -------
    DataFrame
        The frame.
    """
    if isinstance(item, pd.Series):
        return item.to_frame()
    return item


_DATE_TYPES = (datetime.date, datetime.time, datetime.timedelta, np.datetime64, np.timedelta64, pd.Period)


def _first_present(col):
    """The first cell of an object column that is not missing (the first cell when every one is): looked for in a
    short head first, the whole column only when the head holds no present cell."""
    for head in (col[:64], col):
        present = np.flatnonzero(~pd.isna(head))
        if present.size:
            return head[present[0]]
    return col[0]


_UNIT_NAMES = {
    "Y": "years",
    "M": "months",
    "W": "weeks",
    "D": "days",
    "h": "hours",
    "m": "minutes",
    "s": "seconds",
    "ms": "milliseconds",
    "us": "microseconds",
    "ns": "nanoseconds",
}


def _unit_of(value):
    """The unit a date or duration counts in, as a word ("microseconds"), from a dtype or a cell of one; None when
    the value has no unit of its own (a ``datetime.datetime`` of an object column)."""
    dtype = getattr(value, "dtype", None)
    if isinstance(dtype, np.dtype) and dtype.kind in "mM":
        unit = np.datetime_data(dtype)[0]
    else:
        unit = getattr(value, "unit", None)  # pandas' Timestamp and Timedelta
    return _UNIT_NAMES.get(unit, unit)


def _date_advice(value):
    """How to make numbers of a date or time cell (or of a matrix of dates) with the installed pandas: its parts,
    its seconds, or the column's own integers in the unit it counts in."""
    unit = _unit_of(value)
    dtype = getattr(value, "dtype", None)
    if isinstance(value, (datetime.timedelta, np.timedelta64)) or (isinstance(dtype, np.dtype) and dtype.kind == "m"):
        if unit is None:  # Python's own durations in an object column: pandas' first
            return "its seconds, pd.to_timedelta(column).dt.total_seconds()"
        return f"its seconds, .dt.total_seconds(), or .astype('int64'), which counts {unit} for this column"
    if isinstance(value, datetime.time):
        return "its seconds since midnight, pd.to_timedelta(column.astype(str)).dt.total_seconds()"
    parts = "its parts (.dt.year, .dt.month, .dt.day_of_week)"
    if isinstance(value, pd.Period):
        return parts
    if unit is None:  # Python's own dates in an object column: pandas' first
        return f"pd.to_datetime(column) and then {parts}"
    return f"{parts}, or .astype('int64'), which counts {unit} since 1970-01-01 for this column"


def check_no_dates(X, names=None):
    """Refuse a matrix holding dates or times, naming the column: models take numbers only, and there is more than
    one way to make numbers of a date, so the user chooses. A column holds them when the matrix is of dates
    (``datetime64`` / ``timedelta64``) or, in an object matrix, when its first present cell is a date, a time, a
    duration or a period (what ``DataFrame.to_numpy`` gives for date columns). The advice names accessors of the
    installed pandas and the unit the column itself counts in."""
    if not isinstance(X, np.ndarray) or X.ndim != 2 or not X.size:
        return
    if X.dtype.kind in "mM":
        found = [(0, X)]
    elif X.dtype == object:
        first = [_first_present(X[:, j]) for j in range(X.shape[1])]
        found = [(j, v) for j, v in enumerate(first) if isinstance(v, _DATE_TYPES)]
    else:
        return
    if found:
        j, value = found[0]
        name = names[j] if names is not None and j < len(names) else j
        kind = value.dtype if value is X else type(value).__name__
        raise ValueError(
            f"Column {name!r} holds dates or times ({kind}), which the models take only as numbers: turn it into "
            f"numbers first, for example {_date_advice(value)}, or name it as the sequence column"
        )


def feature_matrix(df, columns):
    """The cells of ``columns`` of a frame as one matrix, every column checked and read as a number column when
    pandas holds it as one.

    * A column named that the frame lacks, a name given to more than one of its columns, or an empty name, is
      refused with ``ValueError`` naming them.
    * Nullable numbers and flags (``Int64``, ``Float64``, ``boolean`` ...) are numbers with missing cells: floats
      with NaN where pandas holds ``pd.NA`` (a flag is 1.0 or 0.0).
    * Other missing cells of pandas' own kind (``pd.NA`` of a ``string`` column) become NaN (``missing_as_nan``).
    """
    unnamed = [j for j, c in enumerate(columns) if isinstance(c, str) and not c.strip()]
    if unnamed:
        raise ValueError(f"The feature columns at positions {unnamed} have an empty name: every column needs a name")
    missing = [c for c in columns if c not in df.columns]
    if missing:
        raise ValueError(f"The data lacks the feature columns {missing} (it has {list(df.columns)})")
    repeated = sorted({str(c) for c in df.columns[df.columns.duplicated()] if c in set(columns)})
    if repeated:
        raise ValueError(f"The data names more than one column {repeated}: every column needs a name of its own")
    sub = df[list(columns)]
    numbers = {c: "float64" for j, c in enumerate(columns) if _nullable_number(sub.dtypes.iloc[j])}
    if numbers:
        sub = sub.astype(numbers)
    return missing_as_nan(text_shared_to_numpy(sub))


def frame_rows(df, columns):
    """The features ``columns`` of ``df`` as `FrameRows`, or None where the frame asks for the object matrix of
    `feature_matrix` itself. Taken when every column holds numbers of numpy's types (flags aside) or text, at least
    one of them text: a column of pandas' text type with a value present, or of objects whose first value present
    is a ``str``, which is what tells the leaves' pre-processing to read a column of the matrix as categories as
    it reads the frame's text columns (a column of objects mixing text with other values is read so on both
    roads)."""
    if not len(columns) or not df.shape[0] or len(set(columns)) != len(columns):
        return None
    if (
        any(c not in df.columns or (isinstance(c, str) and not c.strip()) for c in columns)
        or df.columns.duplicated().any()
    ):
        return None  # `feature_matrix` says what is wrong
    text = False
    dtypes = frame_dtypes(df)
    positions = [df.columns.get_loc(c) for c in columns]  # one each: the frame repeats no name
    for j in positions:  # each column by position: no series made
        dt = dtypes[j]
        if isinstance(dt, np.dtype) and dt.kind in "iuf":
            continue
        values = frame_column(df, j)
        if isinstance(dt, pd.StringDtype):
            if not _any_present(values, dt):
                return None
        elif not (isinstance(dt, np.dtype) and dt.kind == "O" and type(_first_present(values)) is str):
            return None
        text = True
    return FrameRows(df.take(positions, axis=1)) if text else None  # as df[columns], without a look at each name


def _any_present(values, dtype):
    """Whether the array of a text column (of pandas' text ``dtype``) holds a value that is not missing: Arrow's own
    count of missing cells where Arrow keeps the column, no mask made."""
    if str(getattr(dtype, "storage", "")).startswith("pyarrow"):
        return values.__arrow_array__().null_count < len(values)
    return bool(pd.notna(values).any())


def column_values(series):
    """The cells of one column (a series, or a frame of one column) as ``feature_matrix`` reads a column."""
    if isinstance(series, pd.DataFrame) and series.shape[1] == 1:
        series = series.iloc[:, 0]
    if isinstance(series, pd.Series) and _nullable_number(series.dtype):
        series = series.astype("float64")
    return missing_as_nan(series.to_numpy())


def _nullable_number(dtype):
    """True for pandas' nullable numbers and flags (read as floats with NaN)."""
    return (
        pd.api.types.is_extension_array_dtype(dtype)
        and not isinstance(dtype, pd.CategoricalDtype)
        and (pd.api.types.is_numeric_dtype(dtype) or pd.api.types.is_bool_dtype(dtype))
    )


def is_dataset(value):
    """Tell whether ``value`` is one array or one frame (not None, nor a list or iterator of them).

    Parameters
    ----------
    value : object
        The value.

    Returns
    -------
    bool
        Whether it is one.
    """
    return isinstance(value, (np.ndarray, pd.DataFrame, pd.Series))


def y_to1d(y):
    """Give the one-dimensional form of a target of shape (n,) or (n, 1).

    Parameters
    ----------
    y : array-like
        The target.

    Returns
    -------
    numpy.ndarray of shape (n,)
        The target.

    Raises
    ------
    ValueError
        For a target with more than one column or more than two dimensions.
    """
    y = np.asarray(y)
    if y.ndim == 1:
        return y
    if y.ndim == 2 and y.shape[1] == 1:
        return y[:, 0]
    raise ValueError(f"Target data must have shape (n_samples,) or (n_samples, 1), got {y.shape}")


def arr_to_chunks(array, size):
    """Cut ``array`` into consecutive slices along its first axis, in order.

    Parameters
    ----------
    array : array-like
        The array.
    size : int
        The largest number of items of a slice.

    Returns
    -------
    list
        The slices.

    Raises
    ------
    ValueError
        For a size below 1.
    """
    size = int(size)
    if size < 1:
        raise ValueError(f"Chunk size must be a positive integer, got {size}")
    return [array[start : start + size] for start in range(0, len(array), size)]


# ---------------------------------------------------------------------------------------------------------------------
# Files read in pieces.

# Bytes read from a parquet file at a time, for each column (pyarrow reads a row group's column chunks whole
# without it, so that memory peaks with the size of the file's row groups instead of the pieces').
PARQUET_READ_BUFFER = 1 << 18
# The keywords of ``pandas.read_parquet`` that a file read by record batches honours as pandas would.
_PARQUET_BATCH_KEYWORDS = {"columns", "engine"}


def read_frames(source, reader_f, reader_kwargs, batch_rows=None):
    """The data frames of one file, read by ``reader_f(source, **reader_kwargs)``, one piece at a time.

    * ``pandas.read_parquet`` with ``batch_rows``: the file is read by record batches with pyarrow and handed on
      in frames of ``batch_rows`` rows (the last may hold fewer), each converted as ``read_parquet`` converts a
      table; only keywords it honours the same way (``columns``, ``engine="pyarrow"``) take this road, others read
      the file whole. Pieces of equal size make a file of features and one of targets meet row for row whatever
      their row groups.
    * A reader that returns an iterator of frames (``pandas.read_csv`` with ``chunksize``, a generator): its
      frames in order, and the reader is closed when they are read or the build stops.
    * Anything else is handed on as it is: one frame of the whole file.

    pyarrow keeps the memory of the pieces it decoded in its pool for reuse: what it does not hold any more goes
    back to the system once the file is read (`release_reader_memory`). Pieces are decoded on the calling thread:
    the pool keeps what other threads decoded in their own heaps, out of reach of a release.
    """
    try:
        if batch_rows and reader_f is pd.read_parquet and _reads_parquet_by_batches(reader_kwargs):
            yield from _parquet_frames(source, reader_kwargs.get("columns"), int(batch_rows))
            return
        result = reader_f(source, **reader_kwargs)
        if isinstance(result, (pd.DataFrame, pd.Series)) or not isinstance(result, collections.abc.Iterator):
            yield result
            return
        try:
            for frame in result:
                yield frame
        finally:
            close = getattr(result, "close", None)
            if close is not None:
                close()
    finally:
        release_reader_memory()


def release_reader_memory():
    """Give back to the system the memory pyarrow's pool holds and no longer uses (nothing when pyarrow was never
    loaded)."""
    pa = sys.modules.get("pyarrow")
    if pa is not None:
        pa.default_memory_pool().release_unused()


def _reads_parquet_by_batches(reader_kwargs):
    if set(reader_kwargs) - _PARQUET_BATCH_KEYWORDS or reader_kwargs.get("engine", "pyarrow") not in (
        "auto",
        "pyarrow",
    ):
        return False
    try:
        import pyarrow.parquet  # noqa: F401
        from pandas.io._util import arrow_table_to_pandas  # noqa: F401
    except ImportError:
        return False
    return True


def _parquet_frames(source, columns, batch_rows):
    """Frames of ``batch_rows`` rows of a parquet file (see ``read_frames``)."""
    import pyarrow as pa
    import pyarrow.parquet as pq
    from pandas.io._util import arrow_table_to_pandas

    # read through a small buffer, not a row group's column chunks at once: a row group of a million rows would
    # otherwise be in memory whole, however few rows a piece takes
    with pq.ParquetFile(source, pre_buffer=False, buffer_size=PARQUET_READ_BUFFER) as pf:
        pending, n_pending = [], 0
        for batch in pf.iter_batches(
            batch_size=batch_rows, columns=columns, use_pandas_metadata=True, use_threads=False
        ):
            pending.append(batch)
            n_pending += batch.num_rows
            while n_pending >= batch_rows:
                table = pa.Table.from_batches(pending)
                piece, rest = table.slice(0, batch_rows), table.slice(batch_rows)
                pending, n_pending = rest.to_batches(), rest.num_rows
                del table, rest
                yield arrow_table_to_pandas(piece)
                del piece
        if n_pending:
            yield arrow_table_to_pandas(pa.Table.from_batches(pending))
        elif pf.metadata.num_rows == 0:  # the columns of a file without rows
            yield arrow_table_to_pandas(pf.read(columns=columns, use_pandas_metadata=True))


# ---------------------------------------------------------------------------------------------------------------------
# Missing targets, dropped-row counts and feature columns (data auto-processor).


def _is_inf(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool) and abs(value) == float("inf")


def _get_inf_nan_indexes(y):
    """Find the rows of ``y`` that hold a missing (NaN, None, NaT) or infinite value.

    Parameters
    ----------
    y : array-like
        The target (or any column of values).

    Returns
    -------
    list of int
        The positions of those rows.
    """
    y = np.asarray(y)
    if y.size == 0:
        return []
    kind = y.dtype.kind
    if kind in "iub":
        return []
    if kind in "fc":
        bad = ~np.isfinite(y)
    elif kind in "mM":
        bad = np.isnat(y)
    else:
        bad = np.asarray(pd.isna(y), dtype=bool)
        if kind == "O":  # infinities held as objects; text and other objects never match
            flat = y.ravel()
            bad = bad | np.fromiter((_is_inf(v) for v in flat), dtype=bool, count=flat.size).reshape(y.shape)
    if bad.ndim > 1:
        bad = bad.reshape(bad.shape[0], -1).any(axis=1)
    return np.flatnonzero(bad).tolist()


def _count_key(key):
    """One dict key per target value: numpy scalars become plain values, and every NaN becomes ``np.nan``.

    NaN differs from itself, so NaN keys made from separate array reads would each open a count of their own;
    mapping them all to the one ``np.nan`` object (dicts test identity first) keeps a single NaN count.
    """
    if isinstance(key, np.generic):
        key = key.item()
    if isinstance(key, float) and key != key:
        return np.nan
    return key


def _update_n_represents(n_represents, new_counts, is_classification):
    """Add the counts of one drop of rows to the running count.

    Parameters
    ----------
    n_represents : dict or int, optional
        The running count: for classification, a number of rows by target value (a value missing on one side
        counts as 0), else a number of rows.
    new_counts : dict or int, optional
        The counts of the drop, in the same form.
    is_classification : bool
        Whether the counts are by target value.

    Returns
    -------
    dict or int
        A new dict with NaN keys merged into one (classification), else the sum.
    """
    if not is_classification:
        return (n_represents or 0) + (new_counts or 0)
    result = {}
    for counts in (n_represents or {}, new_counts or {}):
        for key, value in counts.items():
            key = _count_key(key)
            result[key] = result.get(key, 0) + int(value)
    return result


def get_feature_slice(dataset, feature_id):
    """Give the values of feature ``feature_id`` of a matrix or data frame, one per row.

    Parameters
    ----------
    dataset : numpy.ndarray or DataFrame
        The rows.
    feature_id : int
        The position of the feature.

    Returns
    -------
    numpy.ndarray
        The column.
    """
    if isinstance(dataset, pd.DataFrame):
        return dataset.iloc[:, feature_id].to_numpy()
    return dataset[:, feature_id]


# ---------------------------------------------------------------------------------------------------------
# Transactions and the single-writer executor of the SQL data managers

import concurrent.futures  # noqa: E402
import functools  # noqa: E402
import queue  # noqa: E402
import threading  # noqa: E402

__all__ += ["transaction", "DMThreadPoolExecutor"]


def transaction(func):
    """Run a data-manager method as one transaction of the manager's database.

    A manager that offers ``_transaction()`` (a context manager) runs the call inside it: the writes of the
    call are committed together when it returns and rolled back together when it raises, and calls nested
    inside one another join the outermost transaction. The wrapped method receives its arguments unchanged
    and its result is returned; on an object without ``_transaction`` the method is simply called.

    Parameters
    ----------
    func : callable
        The method.

    Returns
    -------
    callable
        The method wrapped.
    """

    @functools.wraps(func)
    def wrapper(self, *args, **kwargs):
        scope = getattr(self, "_transaction", None)
        if scope is None:
            return func(self, *args, **kwargs)
        with scope():
            return func(self, *args, **kwargs)

    return wrapper


class DMThreadPoolExecutor(concurrent.futures.Executor):
    """A thread-pool executor whose queue of waiting calls is bounded.

    ``submit`` blocks while ``queue_maxsize`` calls are waiting (0: no bound), so a fast producer cannot
    hold an unbounded amount of pending work in memory. With ``max_workers=1`` calls run one at a time in
    the order they were submitted. Each call runs exactly once; the future's done-callbacks run on the worker
    thread before the call counts as finished, so `join` and `shutdown` return only after them. A worker
    thread that finds nothing to do for a short while ends (a later ``submit`` starts a new one), so an
    executor that is never shut down keeps no thread alive and never holds up the interpreter's exit.

    Parameters
    ----------
    max_workers : int
        Number of worker threads (at least 1).
    queue_maxsize : int
        Most calls waiting to run; 0 for no bound.
    thread_name_prefix : str, default="veltrane-dm"
        The start of its worker threads' names.
    """

    _IDLE_SECONDS = 0.5

    def __init__(self, max_workers=1, queue_maxsize=0, thread_name_prefix="veltrane-dm"):
        if type(max_workers) is not int or max_workers < 1:
            raise ValueError("max_workers must be a positive int, got %r" % (max_workers,))
        if type(queue_maxsize) is not int or queue_maxsize < 0:
            raise ValueError("queue_maxsize must be a non-negative int, got %r" % (queue_maxsize,))
        self._max_workers = max_workers
        self._name = thread_name_prefix
        self._queue = queue.Queue(maxsize=queue_maxsize)
        self._submit_lock = threading.Lock()  # orders submissions and shutdown
        self._state = threading.Condition()  # guards the counters and the worker list
        self._accepted = 0
        self._finished = 0
        self._workers = []
        self._shutdown = False

    def submit(self, fn, /, *args, **kwargs):
        """Queue ``fn(*args, **kwargs)``; blocks while the queue is full.

        Parameters
        ----------
        fn : callable
            The call.
        *args
            Its positional arguments.
        **kwargs
            Its keyword arguments.

        Returns
        -------
        concurrent.futures.Future
            The future of the call.

        Raises
        ------
        RuntimeError
            After a shutdown.
        """
        with self._submit_lock:
            if self._shutdown:
                raise RuntimeError("cannot schedule new futures after shutdown")
            future = concurrent.futures.Future()
            with self._state:
                self._accepted += 1
            self._queue.put((future, fn, args, kwargs))
            with self._state:
                if len(self._workers) < self._max_workers:
                    t = threading.Thread(target=self._work, name="%s-%d" % (self._name, self._accepted), daemon=False)
                    self._workers.append(t)
                    t.start()
            return future

    def _work(self):
        me = threading.current_thread()
        while True:
            try:
                item = self._queue.get(timeout=self._IDLE_SECONDS)
            except queue.Empty:
                with self._state:
                    if self._queue.empty():
                        self._workers.remove(me)
                        return
                continue
            if item is None:  # shutdown
                with self._state:
                    self._workers.remove(me)
                return
            future, fn, args, kwargs = item
            try:
                if future.set_running_or_notify_cancel():
                    try:
                        result = fn(*args, **kwargs)
                    except BaseException as exc:
                        future.set_exception(exc)
                    else:
                        future.set_result(result)
            finally:
                del item, future, fn, args, kwargs
                with self._state:
                    self._finished += 1
                    self._state.notify_all()

    def runs_here(self):
        """Tell whether this thread is one of this executor's worker threads.

        A call it runs, or a finaliser that a garbage collection runs on its thread, is there: waiting there for the
        executor's calls would wait for the running one.

        Returns
        -------
        bool
            Whether it is.
        """
        me = threading.current_thread()
        with self._state:
            return me in self._workers

    def waiting(self):
        """Count the calls queued and not started yet (a shutdown counts as one).

        Returns
        -------
        int
            The number of calls.
        """
        return self._queue.qsize()

    def unfinished(self):
        """Count the calls accepted and not finished yet: queued or running.

        Returns
        -------
        int
            The number of calls.
        """
        with self._state:
            return self._accepted - self._finished

    def join(self):
        """Wait until every call accepted so far has run (and its callbacks have been called).

        On a worker thread of this executor it returns at once: the call running there could never finish first.
        """
        if self.runs_here():
            return
        with self._state:
            target = self._accepted
            self._state.wait_for(lambda: self._finished >= target)

    def shutdown(self, wait=True, *, cancel_futures=False):
        """Refuse new calls, and wait for the accepted ones to run.

        Parameters
        ----------
        wait : bool, default=True
            Whether to return only once every accepted call has run (never waiting on a worker thread of this
            executor, see `join`).
        cancel_futures : bool, default=False
            Whether to cancel the calls that have not started yet.
        """
        with self._submit_lock:
            self._shutdown = True
            if cancel_futures:
                while True:
                    try:
                        item = self._queue.get_nowait()
                    except queue.Empty:
                        break
                    if item is None:
                        continue
                    item[0].cancel()
                    with self._state:
                        self._finished += 1
                        self._state.notify_all()
            with self._state:
                workers = list(self._workers)
            for _ in workers:
                self._queue.put(None)
        if wait and not self.runs_here():
            self.join()
            for t in workers:
                if t is not threading.current_thread():
                    t.join()
