"""Coreset tree services: the public base, its mix-ins and one service per model family.

Names are resolved on first access, so importing this package loads no service module; it does load the
scientific stack every service builds on, first (``veltrane._stack``).
"""

from veltrane import _stack
from veltrane._lazy import lazy_exports

_stack.load(_stack.SERVICES)

__all__, __getattr__, __dir__ = lazy_exports(
    __name__,
    {
        "CoresetTreeService": "_base",
        "DataManagerT": "_base",
        "CoresetTreeServiceSupervisedMixin": "_mixin",
        "CoresetTreeServiceUnsupervisedMixin": "_mixin",
        "CoresetTreeServiceClassifierMixin": "_mixin",
        "EstimationMixin": "_mixin",
        "ResampleMixin": "_mixin",
        "RefinementMixin": "_mixin",
    },
)
