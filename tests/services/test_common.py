import json

import numpy as np
import pytest

from veltrane.services import common
from veltrane.services.common import (
    CoresetParams,
    CoresetParamsDTC,
    CoresetParamsKMeans,
    CoresetParamsLG,
    DataTuningParams,
    DataTuningParamsClassification,
    SampleParams,
    SampleParamsClassification,
)
from veltrane.services.helpers import JSONEncoderExtra


def roundtrip(obj):
    return json.loads(json.dumps(obj, cls=JSONEncoderExtra))


@pytest.mark.parametrize("cls", [getattr(common, n) for n in common.__all__ if n.startswith("CoresetParams")])
def test_coreset_params_default_round_trips_through_json(cls):
    rec = cls()
    again = cls(**roundtrip(rec))
    assert again == rec
    assert None not in rec.to_dict().values()


def test_to_dict_leaves_unset_fields_out_so_the_coreset_class_default_applies():
    assert CoresetParams().to_dict() == {}
    assert CoresetParamsLG().to_dict() == {"algorithm": "unified", "enable_estimation": False}
    assert CoresetParamsKMeans(algorithm="practical", k=3).to_dict() == {
        "algorithm": "practical", "k": 3, "enable_estimation": False}


@pytest.mark.parametrize("labels", [[0, 1], [np.int64(0), np.int64(1)], ["a", "b"], [True, False]])
def test_class_weight_labels_keep_their_type_through_json(labels):
    rec = CoresetParamsDTC(class_weight={labels[0]: 2.0, labels[1]: 0.5})
    again = CoresetParamsDTC(**roundtrip(rec))
    assert again.class_weight == {lab.item() if isinstance(lab, np.generic) else lab: w
                                  for lab, w in zip(labels, [2.0, 0.5])}
    assert [type(k) for k in again.class_weight] == [type(k.item() if isinstance(k, np.generic) else k)
                                                     for k in labels]


def test_class_weight_of_wrong_type_is_refused():
    with pytest.raises(TypeError, match="class_weight"):
        CoresetParamsLG(class_weight=3)


def test_data_tuning_params_expand_to_every_combination():
    dtp = DataTuningParams(coreset_size=[100, 0.2], deterministic_size=[None, 0.5])
    got = [(s.coreset_size, s.deterministic_size) for s in dtp.create_sample_params()]
    assert got == [(100, None), (100, 0.5), (0.2, None), (0.2, 0.5)]
    assert all(type(s) is SampleParams for s in dtp.create_sample_params())
    assert DataTuningParams().create_sample_params() == [SampleParams()]
    assert DataTuningParams(coreset_size=50).create_sample_params() == [SampleParams(coreset_size=50)]


@pytest.mark.parametrize("bad", [0, -3, True, "10", 0.0])
def test_bad_coreset_size_is_refused_when_the_record_is_made(bad):
    with pytest.raises(ValueError, match="coreset_size"):
        DataTuningParams(coreset_size=[100, bad])


def test_classification_tuning_params_round_trip_and_expand():
    dtp = DataTuningParamsClassification(coreset_size=[10], class_size={1: 5, 2: "all"}, sample_all=[3])
    again = DataTuningParamsClassification(**roundtrip(dtp))
    assert again == dtp
    (sp,) = again.create_sample_params()
    assert sp == SampleParamsClassification(coreset_size=10, class_size={1: 5, 2: "all"}, sample_all=[3])
    assert SampleParamsClassification(**roundtrip(sp)) == sp
    assert DataTuningParamsClassification._sample_params_cls is SampleParamsClassification
