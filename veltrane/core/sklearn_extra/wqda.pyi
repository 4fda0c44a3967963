"""Type stub of the compiled module ``veltrane.core.sklearn_extra.wqda``: its public names and signatures."""

import numpy as np
from numpy.typing import ArrayLike
from sklearn.discriminant_analysis import QuadraticDiscriminantAnalysis
from typing import Any
from typing import Optional
from typing import Union
from typing_extensions import Self

class WQDA(QuadraticDiscriminantAnalysis):
    classes_: Any
    covariance_: Any
    means_: Any
    priors_: Any
    rotations_: Any
    scalings_: Any
    def fit(self, X: ArrayLike, y: ArrayLike, sample_weight: Optional[ArrayLike] = None, norm_S: Union[list, np.ndarray, None] = None) -> Self: ...
    def set_score_request(self, *args: Any, **kwargs: Any): ...  # Any: *args, **kwargs (no signature) (no annotation, documented type or usual type)
