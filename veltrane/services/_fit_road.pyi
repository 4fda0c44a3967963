"""Type stub of the compiled module ``veltrane.services._fit_road``: its public names and signatures."""

from typing import Any

class FitRoadMixin:
    model: Any
    preprocessing_info: Any
