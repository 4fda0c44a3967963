"""Type stub of the compiled module ``veltrane.core.coreset.sens_gmm``: its public names and signatures."""

from typing import Any
from veltrane.core.coreset._base import CoresetBase

class CoresetGMM(CoresetBase):
    def __init__(self, *, algorithm=..., random_state=..., **sensitivity_kwargs): ...
    def sensitivity(self, X, y=..., w=...): ...

def sensitivity_gmm(X, w=..., *, k=..., random_state=...): ...
