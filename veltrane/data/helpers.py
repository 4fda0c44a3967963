"""Helpers of the data layer."""

import io
import os

__all__ = ["localpath_to_bytestream", "bytes_to_bytestream"]


def localpath_to_bytestream(path):
    """The whole content of the local file ``path`` (text or path-like) as an ``io.BytesIO`` at position 0.

    The file is read in one call and the stream shares the bytes read (no second copy).
    """
    with open(os.fspath(path), "rb") as f:
        return io.BytesIO(f.read())


def bytes_to_bytestream(data):
    """``data`` (bytes) as an ``io.BytesIO`` at position 0."""
    return io.BytesIO(data)
