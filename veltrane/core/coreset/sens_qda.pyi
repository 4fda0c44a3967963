"""Type stub of the compiled module ``veltrane.core.coreset.sens_qda``: its public names and signatures."""

from typing import Any
from veltrane.core.coreset._base import CoresetBase

class CoresetQDA(CoresetBase):
    def __init__(self, algorithm=..., *, random_state=..., **sensitivity_kwargs): ...
    def sensitivity(self, X, y=..., w=...): ...

def sensitivity_qda(X, y, w=..., svd_function=..., n_components=..., priors=..., class_weight=..., dtype=...): ...
