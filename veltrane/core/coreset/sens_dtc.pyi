"""Type stub of the compiled module ``veltrane.core.coreset.sens_dtc``: its public names and signatures."""

from typing import Any
from veltrane.core.coreset.sens_lg import CoresetLG

def sensitivity_tree_pilot(X, y, w=..., *, pilot_size=..., ridge=..., class_weight: dict = ..., seed=...): ...

class CoresetDTC(CoresetLG):
    def __init__(self, *, algorithm=..., enable_estimation=..., random_state=..., **sensitivity_kwargs): ...
    def compute_sensitivities(self, X, y=..., w=..., estimate=...): ...
