# cython: boundscheck=True, wraparound=True
"""Chunks cut off the leaf layer's buffer and built into leaves, on the calling thread or on the worker pool.

Nodes are built on the calling thread, or on the shared worker pool when the data manager asks for more than one job
(they then reach the tree through its callback): ``n_jobs`` chunks at most are built at a time and ``CHUNKS_AHEAD``
more wait cut and ready, so ``n_jobs`` workers build leaves whatever the size of the pool, and the chunks held in
memory stay few. A chunk's place among the chunks in flight is given back once the tree has recorded its leaf and
handed its rows to storage (`ChunkNode.release_slot`), so the next chunk is cut while the tree merges parents on that
worker; its worker is given back when its task ends, parents merged. Sampling, recording and merging take the
interpreter lock for many short steps, so more threads building than ``n_jobs`` would only make them all wait for it
(see bench/NOTES.md).
"""

import time

from veltrane.core.tree.utils import evaluate_max_batch_size
from veltrane.core.tree import utils
from veltrane.common import ThreadPoolManager

__all__ = ["CHUNKS_AHEAD", "LeafFeed"]

# How long a reading of the memory available serves the check that holds large chunks back (see
# ``LeafFeed._rows_that_fit``).
MEMORY_READING_SECONDS = 0.5
# Chunks cut and queued beyond the ``n_jobs`` the workers build: a worker that hands a leaf on takes the next chunk at
# once, instead of waiting for the feeding thread to wake, cut it and queue it.
CHUNKS_AHEAD = 1


class LeafFeed:
    """The chunks of a leaf layer on their way to leaves.

    The layer's state (``_in_flight``, ``_building``, ``_in_flight_lock``, ``_memory_reading``, ``chunk_index``,
    ``chunk_size`` and ``data_manager``) is set by the layer, which builds a chunk's node by ``_create_node``.
    """

    _building = 0  # leaves being built on the pool (a layer whose state was put back from an older record has none)

    def _uses_pool(self, after_create_leaf_node):
        n_jobs = self.data_manager.n_jobs
        if n_jobs is not None and n_jobs > 1:
            if after_create_leaf_node is None:
                raise ValueError(
                    "Building leaves on %d workers needs a callback (after_create_leaf_node) to receive "
                    "them" % n_jobs
                )
            return True
        return False

    def _memory_dtype(self):
        try:
            return self.chunk_coreset_params[0].coreset_params.get("dtype", "float32")
        except Exception:
            return "float32"

    def _pool_task(self, after_create_leaf_node, dtype):
        """The task that builds a leaf on a worker, and the memory check that gates it.

        Made here, not inside the generator `_get_from_buffer`: closures there would share the generator's
        frame, forming a reference cycle that keeps its last chunk alive until the cyclic garbage collector
        runs."""

        def _create_leaf_node(held, leaf_node_index):
            # the chunk comes in a list that this takes it out of: the pool holds the task's arguments until it
            # ends, and the receiver goes on after the leaf (merging parents) beside the next chunks
            release = _Once(self._leaf_done)
            try:
                node = self._create_node(held.pop(), leaf_node_index=leaf_node_index)
                node.release_slot = release
                if after_create_leaf_node is not None:
                    after_create_leaf_node(node, leaf_node_index)
            finally:
                release()
                self._worker_done()  # the leaf and the parents merged after it: the next chunk may start

        def _check_memory_available(held, leaf_node_index):
            try:
                with self._in_flight_lock:
                    if self._building >= (self.data_manager.n_jobs or 1):
                        return False
                if ThreadPoolManager().has_running_tasks():  # while nothing runs, a chunk may always start
                    X = held[0].X
                    if self._rows_that_fit(X.shape[1], dtype) < X.shape[0]:
                        return False
                with self._in_flight_lock:  # the pool starts the task once this answers true (under its lock)
                    self._building += 1
                return True
            except BaseException:
                self._leaf_done()  # the pool fails the task without running it
                raise

        return _create_leaf_node, _check_memory_available

    def _rows_that_fit(self, n_features, dtype):
        """Rows of ``n_features`` values of ``dtype`` that fit in the memory available, from a reading at most
        ``MEMORY_READING_SECONDS`` old. The pool asks before every chunk it starts, holding its lock, and reading
        the system's figure takes a few milliseconds on some systems: a fresh reading for every chunk made it a
        serial step of every leaf."""
        now = time.monotonic()
        key = (n_features, str(dtype))
        reading = self._memory_reading
        if reading is None or reading[0] != key or now - reading[1] > MEMORY_READING_SECONDS:
            reading = self._memory_reading = (key, now, evaluate_max_batch_size(n_features=n_features, available=True,
                                                                                dtype=dtype))
        return reading[2]

    def _worker_done(self):
        """A chunk's task on the pool ended (its leaf built and received, or failed): the next chunk may start (see
        `_take_leaf_slot`)."""
        with self._in_flight_lock:
            self._building -= 1
        ThreadPoolManager().notify()  # held tasks are asked again

    def _leaf_done(self):
        """A chunk given to the pool is done with: its leaf's rows are handed to storage, or it failed."""
        with self._in_flight_lock:
            self._in_flight -= 1
        ThreadPoolManager().notify()  # the producer waits in the pool for a free slot

    def _take_leaf_slot(self, pool, n_jobs):
        """Wait until fewer than ``n_jobs + CHUNKS_AHEAD`` chunks of this layer are queued or being built, then
        count one more: ``n_jobs`` tasks build chunks at a time (the pool's check holds the others; a task holds its
        worker until it ends, see `_worker_done`), the next chunks wait ready for them, and they stay few. A chunk
        counts until its leaf's rows are handed to storage."""
        pool.wait_until(lambda: self._in_flight < n_jobs + CHUNKS_AHEAD)
        with self._in_flight_lock:
            self._in_flight += 1

    def _get_from_buffer(self, after_create_leaf_node=None):
        """Cut every full chunk off the buffer; yield its node (or None for a chunk given to the pool)."""
        chunk_size = self.chunk_size
        if not (utils.is_simple_chunk_size(chunk_size) or chunk_size == 0):
            return
        whole = chunk_size == 0
        use_pool = self._uses_pool(after_create_leaf_node)
        if use_pool:
            task, check = self._pool_task(after_create_leaf_node, self._memory_dtype())

        while self.has_buffer() and (whole or self.get_buffer_size() >= chunk_size):
            if whole:
                chunk, rest = self.buffer, [None]
            else:
                chunk, rest = self._cut(chunk_size)
            if use_pool:
                pool = ThreadPoolManager()
                self._take_leaf_slot(pool, self.data_manager.n_jobs)
                self._buffer, self._pieces = rest[0], rest[1:]
                pool.add_to_queue(task, check, 0, [chunk], self.chunk_index)
                chunk = rest = None  # held by its task alone
                self.chunk_index += 1
                yield None
            else:
                # the rows leave the buffer only once their leaf is built
                node = self._create_node(chunk, leaf_node_index=self.chunk_index)
                self._buffer, self._pieces = rest[0], rest[1:]
                if after_create_leaf_node is not None:
                    after_create_leaf_node(node, None)
                self.chunk_index += 1
                yield node
        if not whole:  # rows left, or none: an empty slice still holds its array
            self._own_rest()


class _Once:
    """Calls ``fn`` on its first call only (a leaf's slot is given back by its receiver or, at the latest, when the
    task that built the leaf ends)."""

    def __init__(self, fn):
        self._fn = fn

    def __call__(self):
        fn, self._fn = self._fn, None
        if fn is not None:
            fn()
