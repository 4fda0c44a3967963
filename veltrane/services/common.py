"""Parameter records and constants shared by the services and the data layer."""

from dataclasses import dataclass, fields
from typing import Any, Dict, List, Optional

__all__ = ["CategoricalEncoding", "CATEGORICAL_INFREQUENT", "PreprocessingParams"]


class CategoricalEncoding:
    """Categorical encoding methods and the keys of an encoding configuration.

    A configuration is a dict holding the method under ``ENCODING_METHOD_KEY`` and one sub-dict of settings under
    each of ``OHE``, ``TE`` and ``MIXED`` (each method value doubles as the key of its own settings).
    """

    ENCODING_METHOD_KEY = "cat_encoding_method"
    OHE = "OHE"
    TE = "TE"
    MIXED = "MIXED"
    NOTHING = "NOTHING"
    TE_DEFAULT_CV = 5


# The category that stands for every infrequent or unseen category of a one-hot encoded feature.
CATEGORICAL_INFREQUENT = "infrequent"


@dataclass
class PreprocessingParams:
    """Fitted preprocessing state of one data block: what a later run needs to repeat the same preprocessing."""

    missing_values_params: Optional[Dict] = None
    ohe_cat_features_idxs: Optional[List] = None
    ohe_used_categories: Optional[List] = None
    te_cat_features_idxs: Optional[List] = None
    te_used_categories: Any = None
    te_target_type: Optional[str] = None
    te_classes: Any = None
    te_target_mean: Any = None
    te_encodings: Any = None
    ae_feature_classes: Optional[Dict] = None

    def to_dict(self) -> dict:
        """The fields as a new dict (values are shared, not copied)."""
        return {f.name: getattr(self, f.name) for f in fields(self)}
