"""Parameter records of the services.

The records are defined in the bottom layer, `veltrane._params`, so the data and core layers can use them without
importing the services; this module offers them under their public names (see that module for what each holds).
"""

from veltrane._params import (  # noqa: F401
    CATEGORICAL_INFREQUENT,
    CategoricalEncoding,
    CoresetParams,
    CoresetParamsDTC,
    CoresetParamsDTR,
    CoresetParamsKMeans,
    CoresetParamsLG,
    CoresetParamsLR,
    CoresetParamsPCA,
    CoresetParamsSVD,
    DataTuningParams,
    DataTuningParamsClassification,
    PreprocessingParams,
    SampleParams,
    SampleParamsClassification,
    __all__,
    check_size,
    coreset_params_record,
)
