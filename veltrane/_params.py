"""Parameter records of the services, in the bottom layer: this module imports nothing from the package, so the data
and core layers take the records from here and the services offer them as `veltrane.services.common`.

Categorical encoding and fitted preprocessing state
    ``CategoricalEncoding`` names the encoding methods and the keys of an encoding configuration;
    ``PreprocessingParams`` holds what the data auto-processor learned from a block (``to_dict()`` gives its fields).

Coreset parameters
    ``CoresetParams`` and one form per model family: the constructor keywords of the coreset class that every chunk of
    a tree builds. ``to_dict()`` gives those keywords (fields left at None are left out, so the coreset class applies
    its own default); ``to_json()`` gives a form that survives a JSON round trip and that the record's constructor
    accepts again.

Data tuning parameters
    ``DataTuningParams`` lists the candidate sampling settings of a service (one coreset tree per combination);
    ``create_sample_params()`` expands them into ``SampleParams`` records. The classification form adds per-class
    sizes.
"""

import itertools
from dataclasses import dataclass, fields
from typing import Any, ClassVar, Dict, List, Optional, Union

import numpy as np

__all__ = [
    "CategoricalEncoding",
    "CATEGORICAL_INFREQUENT",
    "PreprocessingParams",
    "CoresetParams",
    "CoresetParamsLG",
    "CoresetParamsDTC",
    "CoresetParamsDTR",
    "CoresetParamsKMeans",
    "CoresetParamsLR",
    "CoresetParamsPCA",
    "CoresetParamsSVD",
    "SampleParams",
    "SampleParamsClassification",
    "DataTuningParams",
    "DataTuningParamsClassification",
    "coreset_params_record",
]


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
    """Fitted preprocessing state of one data block: what a later run needs to repeat the same preprocessing.

    Parameters
    ----------
    missing_values_params : dict, optional
        How missing cells were handled: the features and their fill values, and the features removed.
    ohe_cat_features_idxs : list, optional
        Positions of the features one-hot encoded.
    ohe_used_categories : list, optional
        The categories kept for each one-hot encoded feature.
    te_cat_features_idxs : list, optional
        Positions of the features target encoded.
    te_used_categories : optional
        The categories known to the target encoder, per feature.
    te_target_type : str, optional
        The kind of target the target encoder learned ("binary", "multiclass" or "continuous").
    te_classes : optional
        The target's classes, for a classification target.
    te_target_mean : optional
        The mean of the target, given to categories the encoder did not see.
    te_encodings : optional
        The learned encoding of each category, per feature.
    ae_feature_classes : dict, optional
        The classes of each array feature binned into classes, by column position.
    """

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
        """Give the fields as a new dict (values are shared, not copied).

        Returns
        -------
        dict
            Every field by name, None values included.
        """
        return {f.name: getattr(self, f.name) for f in fields(self)}


def _plain_key(key):
    """A label as a plain Python value (numpy scalars unwrapped), so it can stand in JSON."""
    return key.item() if isinstance(key, np.generic) else key


def _label_map_to_json(mapping):
    """A label-keyed mapping as a list of [label, value] pairs: JSON keeps the labels' types (0 stays 0, not "0")."""
    if mapping is None:
        return None
    return [[_plain_key(k), _plain_key(v)] for k, v in mapping.items()]


def _label_map_from_json(value, name):
    """Accept a label-keyed mapping or its saved list-of-pairs form; return a dict (or None)."""
    if value is None or isinstance(value, dict):
        return value
    if isinstance(value, (list, tuple)) and all(isinstance(p, (list, tuple)) and len(p) == 2 for p in value):
        return {(tuple(k) if isinstance(k, list) else k): v for k, v in value}
    raise TypeError(f"{name} must be a dict from class label to value, got {type(value).__name__}")


class _Record:
    """Shared behaviour of the parameter records (plain dataclasses)."""

    # Fields holding a mapping keyed by class label (saved as pairs so the labels keep their type).
    _label_maps: ClassVar[tuple] = ()

    def __post_init__(self):
        for name in self._label_maps:
            setattr(self, name, _label_map_from_json(getattr(self, name), name))

    def _items(self):
        return [(f.name, getattr(self, f.name)) for f in fields(self)]

    def to_dict(self):
        """Give the fields that are set, as constructor keywords (None values left out).

        Returns
        -------
        dict
            The fields.
        """
        return {k: v for k, v in self._items() if v is not None}

    def to_json(self):
        """Give a JSON-ready mapping of the set fields that the constructor accepts again.

        Returns
        -------
        dict
            The fields.
        """
        out = {}
        for k, v in self.to_dict().items():
            out[k] = _label_map_to_json(v) if k in self._label_maps else _plain_key(v)
        return out


# ---------------------------------------------------------------------------------------------------------------------
# Coreset parameters


@dataclass
class CoresetParams(_Record):
    """Parameters of the coreset built on each chunk.

    Parameters
    ----------
    algorithm : str, optional
        The sensitivity algorithm; None takes the coreset class's default.
    """

    algorithm: Optional[str] = None


# The fields of the logistic-regression coreset parameters, shared by the decision-tree classification form.
_LG_FIELDS = """\
    algorithm : str
        "unified", "qda", "lightweight" or "lightweight_per_feature".
    enable_estimation : bool
        Build sensitivity estimators so new rows can be scored without a full rebuild.
    class_weight : dict, optional
        A weight per class label, applied in the sensitivities."""


@dataclass
class CoresetParamsLG(CoresetParams):
    __doc__ = f"""Logistic-regression coreset parameters.

    Parameters
    ----------
{_LG_FIELDS}
    """

    _label_maps: ClassVar[tuple] = ("class_weight",)

    algorithm: str = "unified"
    enable_estimation: bool = False
    class_weight: Optional[dict] = None


@dataclass
class CoresetParamsDTC(CoresetParamsLG):
    __doc__ = f"""Decision-tree classification coreset parameters (the fields of the logistic-regression form).

    Parameters
    ----------
{_LG_FIELDS}
    """


@dataclass
class CoresetParamsDTR(CoresetParams):
    """Decision-tree regression coreset parameters.

    Parameters
    ----------
    algorithm : str, default "dtr_method_1"
        "dtr_method_1", "dtr_method_2" or "dtr_method_4".
    """

    algorithm: str = "dtr_method_1"


@dataclass
class CoresetParamsKMeans(CoresetParams):
    """K-means coreset parameters.

    Parameters
    ----------
    algorithm : str
        "lightweight", "lightweight_per_feature", "practical" or "offline".
    k : int
        Number of clusters the sensitivities are computed for.
    enable_estimation : bool
        Build sensitivity estimators (lightweight algorithms only).
    """

    algorithm: str = "lightweight"
    k: int = 8
    enable_estimation: bool = False


@dataclass
class CoresetParamsLR(CoresetParams):
    """Linear-regression coreset parameters.

    Parameters
    ----------
    algorithm : str, default "svd"
        "svd" or "dm".
    """

    algorithm: str = "svd"


@dataclass
class CoresetParamsPCA(CoresetParams):
    """PCA coreset parameters.

    Parameters
    ----------
    algorithm : str, default "svd"
        The sensitivity algorithm.
    n_components : int, optional
        The number of components the sensitivities are computed for; None: all.
    """

    algorithm: str = "svd"
    n_components: Optional[int] = None


@dataclass
class CoresetParamsSVD(CoresetParams):
    """SVD coreset parameters.

    Parameters
    ----------
    algorithm : str, default "svd"
        The sensitivity algorithm.
    """

    algorithm: str = "svd"


def record_dict(record):
    """A parameter record (or a mapping, or None) as a plain dict."""
    if record is None:
        return {}
    return dict(record) if isinstance(record, dict) else record.to_dict()


def coreset_params_record(cls, mapping, elsewhere):
    """``cls(**mapping)``: the coreset parameter record of a flat mapping of its fields.

    Sampling settings (the coreset size and the like) are not coreset parameters; ``elsewhere`` maps each one the
    service takes in another place to that place, a text with ``{value}`` where the given value goes. A mapping
    holding one of them raises a ``TypeError`` that shows the right form, in place of the record's "unexpected
    keyword argument".
    """
    for name, form in elsewhere.items():
        if name in mapping:
            raise TypeError(
                f"`{name}` is not a coreset parameter ({cls.__name__}): the service takes it as "
                + form.format(value=repr(mapping[name]))
            )
    return cls(**mapping)


# ---------------------------------------------------------------------------------------------------------------------
# Data tuning parameters


def check_size(value, name, share_of="the chunk"):
    """A size is a number of rows (an int of at least 1) or a share of ``share_of`` (a float in (0, 1]); None
    passes. Anything else raises ``ValueError`` naming the parameter and what it accepts."""
    if value is None:
        return
    is_int = isinstance(value, (int, np.integer)) and not isinstance(value, bool)
    is_share = isinstance(value, (float, np.floating)) and 0.0 < value <= 1.0
    if not ((is_int and value >= 1) or is_share):
        raise ValueError(
            f"`{name}` must be an int of at least 1 (rows) or a float in (0, 1] (a share of {share_of}), got {value!r}"
        )


# The fields of a sampling setting, shared by the classification form.
_SAMPLE_FIELDS = """\
    coreset_size : int or float, optional
        Rows per node coreset (an int), or a share of the chunk size (a float in (0, 1]); None: the tree's default.
    deterministic_size : float, optional
        Share of the coreset taken by the highest sensitivities instead of by sampling."""


@dataclass
class SampleParams(_Record):
    __doc__ = f"""One sampling setting of a coreset tree.

    Parameters
    ----------
{_SAMPLE_FIELDS}
    """

    coreset_size: Optional[Union[int, float]] = None
    deterministic_size: Optional[float] = None

    def __post_init__(self):
        super().__post_init__()
        check_size(self.coreset_size, "coreset_size")
        if self.deterministic_size is not None and not 0 <= self.deterministic_size <= 1:
            raise ValueError(f"`deterministic_size` must be between 0 and 1, got {self.deterministic_size!r}")


@dataclass
class SampleParamsClassification(SampleParams):
    __doc__ = f"""One sampling setting of a classification tree.

    Parameters
    ----------
{_SAMPLE_FIELDS}
    class_size : dict, optional
        Rows per class label.
    sample_all : list, optional
        Class labels whose rows are all kept.
    """

    _label_maps: ClassVar[tuple] = ("class_size",)

    class_size: Optional[dict] = None
    sample_all: Optional[list] = None


def _as_list(value):
    if value is None:
        return [None]
    if isinstance(value, (list, tuple)):
        return list(value) if len(value) else [None]
    return [value]


# The fields of the candidate sampling settings, shared by the classification form.
_TUNING_FIELDS = """\
    coreset_size : list of int or float, optional
        Candidate coreset sizes: rows per node coreset (an int), or a share of the chunk size (a float in (0, 1]).
    deterministic_size : list of float, optional
        Candidate shares of the coreset taken by the highest sensitivities instead of by sampling."""


@dataclass
class DataTuningParams(_Record):
    __doc__ = f"""Candidate sampling settings: each field lists its candidate values; one tree is built per combination.

    A single value counts as a one-item list; None (or an empty list) as [None], the tree's default.

    Parameters
    ----------
{_TUNING_FIELDS}
    """

    _sample_params_cls: ClassVar[type] = SampleParams

    coreset_size: Optional[List[Union[int, float]]] = None
    deterministic_size: Optional[List[float]] = None

    def __post_init__(self):
        super().__post_init__()
        self.create_sample_params()  # every combination must be a valid setting

    def _candidates(self):
        return {f.name: _as_list(getattr(self, f.name)) for f in fields(self)}

    def create_sample_params(self):
        """Make one sample-parameter record per combination of the candidate values, the first field varying slowest.

        Returns
        -------
        list
            The records.
        """
        candidates = self._candidates()
        names = list(candidates)
        return [
            self._sample_params_cls(**dict(zip(names, combo)))
            for combo in itertools.product(*(candidates[n] for n in names))
        ]

    def to_json(self):
        """Give a JSON-ready mapping of the set fields that the constructor accepts again.

        Returns
        -------
        dict
            The fields.
        """
        out = {}
        for k, v in self.to_dict().items():
            if k in self._sample_params_cls._label_maps:
                v = [_label_map_to_json(m) for m in v]
            out[k] = v if not isinstance(v, (list, tuple)) else [_plain_key(x) for x in v]
        return out


@dataclass
class DataTuningParamsClassification(DataTuningParams):
    __doc__ = f"""Candidate sampling settings of a classification service.

    Each field lists its candidate values; one tree is built per combination. A single value counts as a
    one-item list; None (or an empty list) as [None], the tree's default.

    Parameters
    ----------
{_TUNING_FIELDS}
    class_size : list of dict, optional
        Candidate sizes per class label (a single mapping counts as a one-item list).
    sample_all : list of list, optional
        Candidate lists of class labels whose rows are all kept (a single list of labels counts as one candidate).
    """

    _sample_params_cls: ClassVar[type] = SampleParamsClassification

    class_size: Optional[List[dict]] = None
    sample_all: Optional[List[list]] = None

    def __post_init__(self):
        if self.class_size is not None:
            if isinstance(self.class_size, dict):
                self.class_size = [self.class_size]
            self.class_size = [_label_map_from_json(m, "class_size") for m in self.class_size]
        if self.sample_all is not None and len(self.sample_all) and not isinstance(self.sample_all[0], (list, tuple)):
            self.sample_all = [list(self.sample_all)]
        super().__post_init__()


# The records' public home is `veltrane.services.common`: pickles name them there, as saves made before they moved
# here do, so a save reads the same whichever version wrote it.
for _name in __all__:
    _obj = globals()[_name]
    if isinstance(_obj, type):
        _obj.__module__ = "veltrane.services.common"
del _name, _obj
