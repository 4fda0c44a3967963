"""Databricks queries streamed as pandas data frames."""

import numbers

import pandas as pd

from veltrane._argcheck import arg_type_error

__all__ = ["DatabricksQueryManager"]


class DatabricksQueryManager:
    """Runs SQL queries on a Databricks warehouse and yields their results chunk by chunk.

    Parameters
    ----------
    connection : DatabricksConnection
        The warehouse settings; each `get_data` opens its own connection through them and closes it when
        the stream ends (or is abandoned).
    """

    #: Rows per data frame when the caller names no chunk size.
    default_chunk_size = 100_000

    def __init__(self, connection):
        self.connection = connection

    def get_data(self, query, chunk_size=None):
        """Yield the result of ``query`` as data frames of at most ``chunk_size`` rows, in result order.

        ``query`` is SQL text from the caller and runs as given. ``chunk_size`` None (or not above 0, which
        the builds use for "no chunking") reads `default_chunk_size` rows per frame. Nothing runs until the
        first frame is drawn. An empty result yields no frame. Columns take the result's column names.

        Parameters
        ----------
        query : str
            The SQL query.
        chunk_size : int, optional
            Rows per frame.

        Returns
        -------
        iterator of DataFrame
            The frames of the result, in result order.

        Raises
        ------
        TypeError
            A ``query`` that is not text, or a ``chunk_size`` that is not an int.
        """
        if not isinstance(query, str):
            raise arg_type_error("query", str, query)
        if chunk_size is not None and (isinstance(chunk_size, bool) or not isinstance(chunk_size, numbers.Integral)):
            raise arg_type_error("chunk_size", int, chunk_size)
        size = int(chunk_size) if chunk_size is not None and chunk_size > 0 else self.default_chunk_size
        return self._stream(query, size)

    def _stream(self, query, size):
        with self.connection.get_connection() as conn:
            cursor = conn.cursor()
            try:
                cursor.execute(query)
                if hasattr(cursor, "fetchmany_arrow"):
                    yield from _arrow_frames(cursor, size)
                else:
                    yield from _row_frames(cursor, size)
            finally:
                cursor.close()


def _row_frames(cursor, size):
    columns = [d[0] for d in cursor.description or ()]
    while True:
        rows = cursor.fetchmany(size)
        if not rows:
            return
        yield pd.DataFrame.from_records([tuple(r) for r in rows], columns=columns)


def _arrow_frames(cursor, size):
    while True:
        table = cursor.fetchmany_arrow(size)
        if table is None or table.num_rows == 0:
            return
        yield table.to_pandas()
