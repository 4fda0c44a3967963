"""Type stub of the compiled module ``veltrane.core.coreset.sens_pca``: its public names and signatures."""

from typing import Any
from veltrane.core.coreset._base import CoresetBase

class CoresetPCA(CoresetBase):
    def __init__(self, n_components=..., *, algorithm=..., random_state=..., **sensitivity_kwargs): ...
    def sensitivity(self, X, y=..., w=...): ...

def sensitivity_pca(X, w=..., *, svd_function=..., n_components=..., dtype=...): ...
