"""The JSON encoder of the refinement modules."""

import json
from datetime import date, datetime, timedelta

import numpy as np

__all__ = ["NpEncoder"]


class NpEncoder(json.JSONEncoder):
    """JSON encoder that also writes numpy scalars and arrays, dates and durations."""

    def default(self, obj):
        if isinstance(obj, np.bool_):
            return bool(obj)
        if isinstance(obj, (np.floating, np.complexfloating)):
            return float(obj)
        if isinstance(obj, np.integer):
            return int(obj)
        if isinstance(obj, np.ndarray):
            return obj.tolist()
        if isinstance(obj, np.bytes_):
            return str(obj)
        if isinstance(obj, (datetime, date)):
            return obj.isoformat()
        if isinstance(obj, timedelta):
            return str(obj)
        return json.JSONEncoder.default(self, obj)
