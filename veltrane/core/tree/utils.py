"""Helpers of the coreset tree: chunk sizes, the memory a batch of rows may take, and handing freed memory back."""

import ctypes
import functools
import os

import numpy as np

__all__ = ["is_simple_chunk_size", "evaluate_max_batch_size", "available_memory_bytes", "release_free_memory"]


def is_simple_chunk_size(chunk_size):
    """Tell whether ``chunk_size`` is a plain row count by which the leaf layer cuts chunks itself.

    Parameters
    ----------
    chunk_size : object
        The chunk size given: a row count, None, or a rule such as a column name or a function.

    Returns
    -------
    bool
        True for a positive integer (not a bool); False for None, 0 and a rule.
    """
    return bool(
        isinstance(chunk_size, (int, np.integer)) and not isinstance(chunk_size, (bool, np.bool_)) and chunk_size > 0
    )


def _meminfo():
    """Fields of /proc/meminfo in bytes, or None where it does not exist."""
    try:
        with open("/proc/meminfo") as f:
            out = {}
            for line in f:
                key, _, rest = line.partition(":")
                parts = rest.split()
                if parts:
                    out[key] = int(parts[0]) * (1024 if len(parts) > 1 and parts[1] == "kB" else 1)
            return out
    except (OSError, ValueError):
        return None


def available_memory_bytes(available=True):
    """Tell how much memory the machine has, in bytes.

    Parameters
    ----------
    available : bool, default=True
        Whether to give what is available now rather than the machine's total.

    Returns
    -------
    int
        The bytes (0 where the system cannot be asked).
    """
    info = _meminfo()
    if info is not None:
        key = "MemAvailable" if available else "MemTotal"
        if key in info:
            return info[key]
        if available and "MemFree" in info:
            return info["MemFree"] + info.get("Cached", 0) + info.get("Buffers", 0)
    try:
        import psutil

        vm = psutil.virtual_memory()
        return vm.available if available else vm.total
    except ImportError:
        pass
    try:
        pages = os.sysconf("SC_AVPHYS_PAGES" if available else "SC_PHYS_PAGES")
        return pages * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):  # pragma: no cover - no way to ask
        return 0


def evaluate_max_batch_size(n_features, available=True, dtype="float32"):
    """Count how many rows of ``n_features`` values of ``dtype`` fit in memory.

    Parameters
    ----------
    n_features : int
        The values of a row; at least one is assumed, so the result is finite.
    available : bool, default=True
        Whether to count in the memory available now rather than the machine's total.
    dtype : str or numpy.dtype, default="float32"
        The type of a value.

    Returns
    -------
    int
        The number of rows.
    """
    itemsize = np.dtype(dtype).itemsize
    row_bytes = max(int(n_features), 1) * itemsize
    return int(available_memory_bytes(available) // row_bytes)


@functools.lru_cache(maxsize=None)
def _malloc_trim():
    """glibc's ``malloc_trim``, or None where the C library has none (macOS, musl, Windows)."""
    try:
        fn = ctypes.CDLL(None).malloc_trim
    except (OSError, AttributeError, TypeError):
        return None
    fn.argtypes = [ctypes.c_size_t]
    fn.restype = ctypes.c_int
    return fn


def release_free_memory():
    """Give the memory that the C allocator holds free back to the system.

    A chunk's arrays are freed once its leaf is recorded, but glibc keeps freed blocks of its heaps for later
    requests; arrays of the next chunk rarely fit the same holes, so a long build left tens of megabytes of free
    memory in the process (more the more chunks it read). ``malloc_trim(0)`` returns the free pages of every heap
    (a few milliseconds for a chunk's worth); where the C library has no such call this does nothing.

    Returns
    -------
    bool
        Whether the C library could be asked.
    """
    fn = _malloc_trim()
    if fn is None:
        return False
    fn(0)
    return True
