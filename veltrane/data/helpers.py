"""Helpers of the data layer."""

import io
import os

__all__ = ["localpath_to_bytestream", "bytes_to_bytestream", "arr_to_chunks"]


def localpath_to_bytestream(path):
    """The whole content of the local file ``path`` (text or path-like) as an ``io.BytesIO`` at position 0.

    The file is read in one call and the stream shares the bytes read (no second copy).
    """
    with open(os.fspath(path), "rb") as f:
        return io.BytesIO(f.read())


def bytes_to_bytestream(data):
    """``data`` (bytes) as an ``io.BytesIO`` at position 0."""
    return io.BytesIO(data)


def arr_to_chunks(array, size):
    """Consecutive slices of ``array`` of ``size`` items each (the last may be shorter), in order.

    Joined in order they give back ``array``; an empty array gives no slice.
    """
    if size < 1:
        raise ValueError("size must be at least 1, got %r" % (size,))
    return [array[start:start + size] for start in range(0, len(array), size)]
